// Who may reach wxtest-line, and that no one can keep the others out: TLS, passwords and
// headers from a web configuration file as curl, headless Chromium and a real Prometheus
// meet them, a certificate renewed while it serves, files it refuses with their line; and
// connections that send slowly, or nothing, or frame a request two ways.
#include <crypt.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "report/results/support.h"

namespace line_access_test {
namespace {

using namespace report_test;
using namespace std::chrono_literals;

// A results database holding one run of station st-1.
std::string database_with_a_run(const TempDir& dir) {
    const std::string target = dir.file("results.sqlite");
    Finished run = run_program({WXTEST_BATCH_PROGRAM, "--tests", "basic", "--station", "st-1", "--serial",
                                "SN-A", "--db", target, "--spool", dir.file("spool.sqlite")},
                               {"WXTEST_SIM=base=300"});
    if (run.status != 0) throw std::runtime_error("the run was not stored: " + run.err);
    return target;
}

// A wxtest-line on a free port of 127.0.0.1.
class Server {
public:
    explicit Server(const std::string& target, const std::vector<std::string>& options = {})
        : started_(argv(target, options)) {
        if (!started_.wait_for_output("/\n", 60s)) throw std::runtime_error("wxtest-line did not start");
        std::smatch port;
        const std::string out = started_.output();
        if (!std::regex_search(out, port, std::regex("(https?)://127\\.0\\.0\\.1:([0-9]+)/")))
            throw std::runtime_error("no address in: " + out);
        scheme_ = port[1];
        port_ = std::stoi(port[2]);
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Whether it says `text` (on standard output or error) within 30 s.
    bool says(const std::string& text) { return started_.wait_for_output(text, 30s); }

private:
    static std::vector<std::string> argv(const std::string& target, const std::vector<std::string>& options) {
        // Its standard error with its standard output, to be read while it runs.
        std::vector<std::string> out = {"/bin/sh",           "-c",         "exec \"$0\" \"$@\" 2>&1",
                                        WXTEST_LINE_PROGRAM, "--db",       target,
                                        "--listen",          "127.0.0.1:0"};
        out.insert(out.end(), options.begin(), options.end());
        return out;
    }
    Started started_;
    std::string scheme_;
    int port_ = 0;
};

template <class Condition>
bool eventually(Condition done, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// A bcrypt hash of `password`, as htpasswd -B makes them.
std::string bcrypt_hash(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2y$", 5, nullptr, 0, salt, sizeof salt))
        throw std::runtime_error("no bcrypt salt");
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof(crypt_data));
    if (!hash || hash[0] == '*') throw std::runtime_error("no bcrypt");
    return hash;
}

void openssl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Finished done = run_program(argv);
    if (done.status != 0) throw std::runtime_error("openssl " + arguments[0] + ": " + done.err);
}

const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A self-signed certificate for 127.0.0.1 named `common_name`: NAME.pem and NAME.key in `dir`.
void server_certificate(const TempDir& dir, const std::string& name, const std::string& common_name) {
    openssl(joined(joined({"req", "-x509"}, new_key),
                   {"-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".pem"), "-days", "2",
                    "-subj", "/CN=" + common_name, "-addext", "subjectAltName=IP:127.0.0.1"}));
}

// A certificate authority (ca.pem) and a client certificate it signed (client.pem, .key).
void client_certificates(const TempDir& dir) {
    openssl(joined(
        joined({"req", "-x509"}, new_key),
        {"-keyout", dir.file("ca.key"), "-out", dir.file("ca.pem"), "-days", "2", "-subj", "/CN=line-ca"}));
    openssl(joined(joined({"req"}, new_key), {"-keyout", dir.file("client.key"), "-out",
                                              dir.file("client.csr"), "-subj", "/CN=prometheus"}));
    openssl({"x509", "-req", "-in", dir.file("client.csr"), "-CA", dir.file("ca.pem"), "-CAkey",
             dir.file("ca.key"), "-CAcreateserial", "-out", dir.file("client.pem"), "-days", "2"});
}

void write_file(const std::string& path, const std::string& text) {
    // Written beside and renamed over, as a certificate's renewal does, so that the server
    // never reads half a file.
    { std::ofstream(path + ".new") << text; }
    std::filesystem::rename(path + ".new", path);
}

constexpr const char* PASSWORD = "line s3cret";

// TLS with the certificate server.pem beside the file, alice's password, a header.
std::string web_config(const std::string& more_tls = "") {
    return "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n" + more_tls +
           "basic_auth_users:\n  alice: '" + bcrypt_hash(PASSWORD) +
           "'\nhttp_server_config:\n  headers:\n    Strict-Transport-Security: max-age=63072000\n";
}

std::string contents_of(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

struct Curl {
    int exit = 0;
    int status = 0;
    std::string headers, subject;
};

// curl of `url`, trusting the server's certificate only, with `options` added.
Curl curl(const std::string& url, const TempDir& dir, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {
        "curl", "-sv", "--max-time", "20", "--cacert", dir.file("server.pem"), "-D", "-", "-o", "/dev/null"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    Finished done = run_program(argv);
    Curl out;
    out.exit = done.status;
    out.headers = done.out;
    std::smatch found;
    if (std::regex_search(done.out, found, std::regex("^HTTP/1\\.1 ([0-9]{3})")))
        out.status = std::stoi(found[1]);
    if (std::regex_search(done.err, found, std::regex("subject: ([^\r\n]*)"))) out.subject = found[1];
    return out;
}

// Over TLS with a password: the right one gets the pages, every other answer is 401 with the
// realm to ask it for; each answer carries the file's header beside the server's own.
TEST(LineAccess, TlsAndPasswordsWithCurl) {
    TempDir dir;
    const std::string target = database_with_a_run(dir);
    server_certificate(dir, "server", "line");
    write_file(dir.file("web.yml"), web_config());
    Server server(target, {"--web-config", dir.file("web.yml")});
    ASSERT_EQ(server.url("/"), "https://127.0.0.1:" + std::to_string(server.port()) + "/");
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int status;
    };
    const std::string right = std::string("alice:") + PASSWORD;
    const Case cases[] = {
        {"the right password", {"-u", right}, 200},
        {"the right password again (from the cache)", {"-u", right}, 200},
        {"a wrong password", {"-u", "alice:wrong"}, 401},
        {"the password of another user", {"-u", std::string("bob:") + PASSWORD}, 401},
        {"no password", {}, 401},
        {"a password that is no Basic one", {"-H", "Authorization: Bearer abc"}, 401},
    };
    for (const char* path : {"/", "/healthz", "/metrics", "/run/1"}) {
        for (const Case& c : cases) {
            Curl answer = curl(server.url(path), dir, c.options);
            ASSERT_EQ(answer.exit, 0) << path << ": " << c.what;
            EXPECT_EQ(answer.status, c.status) << path << ": " << c.what << "\n" << answer.headers;
            EXPECT_NE(answer.headers.find("Strict-Transport-Security: max-age=63072000\r\n"),
                      std::string::npos)
                << path << ": " << c.what;
            EXPECT_NE(answer.headers.find(
                          "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"),
                      std::string::npos)
                << path << ": " << c.what;
            EXPECT_EQ(
                answer.headers.find("WWW-Authenticate: Basic realm=\"wxtest-line\"\r\n") != std::string::npos,
                c.status == 401)
                << path << ": " << c.what;
        }
    }
    // Plain HTTP on the TLS port gets no page.
    Finished plain = run_program({"curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                                  "-u", right, "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
    EXPECT_NE(plain.out, "200");
}

// With client certificates required and verified, only a client with one the CA signed is
// answered; the password is still asked of it.
TEST(LineAccess, ClientCertificatesRequiredAndVerified) {
    TempDir dir;
    const std::string target = database_with_a_run(dir);
    server_certificate(dir, "server", "line");
    server_certificate(dir, "stranger", "stranger");
    client_certificates(dir);
    write_file(dir.file("web.yml"),
               web_config("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n"
                          "  min_version: TLS13\n"));
    Server server(target, {"--web-config", dir.file("web.yml")});
    const std::string right = std::string("alice:") + PASSWORD;
    struct Case {
        const char* what;
        std::vector<std::string> options;
        int status;   // 0: no answer (the handshake refused)
    };
    const Case cases[] = {
        {"the CA's client",
         {"--cert", dir.file("client.pem"), "--key", dir.file("client.key"), "-u", right},
         200},
        {"the CA's client without the password",
         {"--cert", dir.file("client.pem"), "--key", dir.file("client.key")},
         401},
        {"no client certificate", {"-u", right}, 0},
        {"a certificate of no one the CA knows",
         {"--cert", dir.file("stranger.pem"), "--key", dir.file("stranger.key"), "-u", right},
         0},
        {"TLS 1.2 only",
         {"--tls-max", "1.2", "--cert", dir.file("client.pem"), "--key", dir.file("client.key"), "-u", right},
         0},
    };
    for (const Case& c : cases) {
        Curl answer = curl(server.url("/healthz"), dir, c.options);
        EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.headers;
        EXPECT_EQ(answer.exit != 0, c.status == 0) << c.what;
    }
}

// A certificate renewed under the server is the one the next connection gets, without a
// restart; a file that no longer reads leaves it serving as before, and says so with its line.
TEST(LineAccess, ARenewedCertificateServesWithoutARestart) {
    TempDir dir;
    const std::string target = database_with_a_run(dir);
    server_certificate(dir, "server", "first");
    write_file(dir.file("web.yml"), web_config());
    Server server(target, {"--web-config", dir.file("web.yml")});
    const std::vector<std::string> password = {"-u", std::string("alice:") + PASSWORD};
    Curl before = curl(server.url("/healthz"), dir, password);
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.subject, "CN=first");

    // The renewal: a new key and certificate, each put in place whole.
    TempDir renewal;
    server_certificate(renewal, "server", "second");
    write_file(dir.file("server.key"), contents_of(renewal.file("server.key")));
    write_file(dir.file("server.pem"), contents_of(renewal.file("server.pem")));
    // Between the two a look may find the key not the certificate's, and say so.
    ASSERT_TRUE(server.says(dir.file("web.yml") + " read again\n"));
    Curl renewed = curl(server.url("/healthz"), dir, password);
    EXPECT_EQ(renewed.status, 200);
    EXPECT_EQ(renewed.subject, "CN=second");

    // A broken file: still the second certificate, still the password.
    write_file(dir.file("web.yml"), "tls_server_config:\n  cert_file: server.pem\n  kee_file: server.key\n");
    ASSERT_TRUE(
        server.says(dir.file("web.yml") +
                    ":3: unknown key \"kee_file\" in tls_server_config (serving with the configuration "
                    "read before)\n"));
    Curl after = curl(server.url("/healthz"), dir, {});
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.subject, "CN=second");
    EXPECT_EQ(curl(server.url("/healthz"), dir, password).status, 200);
}

// A file that does not read, or asks for what the server cannot do, is refused at the start
// with its line: exit 1, nothing served.
TEST(LineAccess, AConfigurationThatDoesNotReadIsRefusedWithItsLine) {
    TempDir dir;
    const std::string target = database_with_a_run(dir);
    server_certificate(dir, "server", "line");
    const std::string tls = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n";
    struct Case {
        std::string text;
        std::string said;   // after "FILE:"
    };
    const Case cases[] = {
        {"basic_auth_users: [alice\n", "2: end of sequence flow not found"},
        {tls + "  client_auth_type: Sometimes\n", "4: client_auth_type is \"Sometimes\", not one of"},
        {tls + "  min_version: TLS14\n",
         "4: min_version is \"TLS14\", not one of TLS10, TLS11, TLS12, TLS13"},
        {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
         "2: client_auth_type RequireAndVerifyClientCert needs a client_ca_file"},
        {"tls_server_config:\n  cert_file: missing.pem\n  key_file: server.key\n",
         "2: cert_file \"" + dir.file("missing.pem") + "\": No such file or directory"},
        {"tls_server_config:\n  cert_file: server.key\n  key_file: server.key\n",
         " tls_server_config: cert_file \"" + dir.file("server.key") + "\": "},
        {"basic_auth_users:\n  alice: secret\n", "2: the password of \"alice\" is not a bcrypt hash"},
        {"web_listen: 1\n", "1: unknown key \"web_listen\" in the file"},
        {"http_server_config:\n  headers:\n    Server: me\n", "3: unknown key \"Server\" in headers"},
        {"http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
         "3: X-Frame-Options is \"allow\", not one of deny|sameorigin"},
        {"rate_limit:\n  interval: 1s\n", "2: rate_limit is not supported by wxtest-line"},
    };
    for (const Case& c : cases) {
        write_file(dir.file("web.yml"), c.text);
        Finished done = run_program({WXTEST_LINE_PROGRAM, "--db", target, "--listen", "127.0.0.1:0",
                                     "--web-config", dir.file("web.yml")});
        EXPECT_EQ(done.status, 1) << c.text;
        EXPECT_EQ(done.out, "") << c.text;
        EXPECT_EQ(done.err.rfind("wxtest-line: --web-config: " + dir.file("web.yml") + ":" + c.said, 0), 0u)
            << c.text << "\n"
            << done.err;
    }
    Finished missing =
        run_program({WXTEST_LINE_PROGRAM, "--db", target, "--web-config", dir.file("none.yml")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "wxtest-line: --web-config: " + dir.file("none.yml") + ": No such file or directory\n");
}

// Headless Chromium gets the line page over TLS with the password in the address, and no page
// without it.
TEST(LineAccess, ChromiumWithAndWithoutThePassword) {
    TempDir dir;
    const std::string target = database_with_a_run(dir);
    server_certificate(dir, "server", "line");
    write_file(dir.file("web.yml"), web_config());
    Server server(target, {"--web-config", dir.file("web.yml")});
    const std::string address = "127.0.0.1:" + std::to_string(server.port()) + "/";
    std::string password = PASSWORD;
    password.replace(password.find(' '), 1, "%20");
    TempDir with, without;
    Finished page = run_program(headless_chromium(with.path(), {"--ignore-certificate-errors", "--dump-dom"},
                                                  "https://alice:" + password + "@" + address));
    EXPECT_NE(page.out.find("<title>WXTEST line</title>"), std::string::npos) << page.out << page.err;
    EXPECT_NE(page.out.find("<td>st-1</td>"), std::string::npos);
    Finished refused = run_program(headless_chromium(
        without.path(), {"--ignore-certificate-errors", "--dump-dom"}, "https://" + address));
    EXPECT_EQ(refused.out.find("WXTEST line"), std::string::npos) << refused.out;
    EXPECT_NE(refused.err.find("ERR_INVALID_AUTH_CREDENTIALS"), std::string::npos) << refused.err;
}

// A real Prometheus scrapes over TLS with basic_auth and tls_config, and is kept out
// without the password.
TEST(LineAccess, PrometheusScrapesOverTlsWithAPassword) {
    const std::string prometheus = "/usr/bin/prometheus";
    ASSERT_EQ(access(prometheus.c_str(), X_OK), 0) << "prometheus is not installed (tools/ensure-deps tests)";
    TempDir dir;
    const std::string target = database_with_a_run(dir);
    server_certificate(dir, "server", "line");
    write_file(dir.file("web.yml"), web_config());
    Server server(target, {"--web-config", dir.file("web.yml")});
    auto job = [&](const std::string& name, const std::string& password) {
        return "  - job_name: " + name +
               "\n    scheme: https\n    tls_config:\n      ca_file: " + dir.file("server.pem") +
               "\n    basic_auth:\n      username: alice\n      password: '" + password +
               "'\n    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(server.port()) +
               "']\n";
    };
    write_file(dir.file("prometheus.yml"), "global:\n  scrape_interval: 1s\nscrape_configs:\n" +
                                               job("with-password", PASSWORD) +
                                               job("wrong-password", "guess"));
    const std::string port = std::to_string(free_port());
    Started scraper({prometheus, "--config.file=" + dir.file("prometheus.yml"),
                     "--storage.tsdb.path=" + dir.file("tsdb"), "--web.listen-address=127.0.0.1:" + port});
    auto value_of = [&](const std::string& query) {
        Finished done = run_program({"curl", "-s", "--max-time", "5", "-G", "--data-urlencode",
                                     "query=" + query, "http://127.0.0.1:" + port + "/api/v1/query"});
        std::smatch value;
        if (!std::regex_search(done.out, value, std::regex("\"value\":\\[[0-9.]+,\"([^\"]+)\"\\]")))
            return std::string();
        return std::string(value[1]);
    };
    EXPECT_TRUE(eventually([&] { return value_of("up{job=\"with-password\"}") == "1"; }, 90s));
    EXPECT_TRUE(eventually([&] { return value_of("up{job=\"wrong-password\"}") == "0"; }, 30s));
    EXPECT_NE(value_of("scrape_samples_scraped{job=\"with-password\"}"), "0");
}

// A connection to the server from the test, sending what it is given.
struct Client {
    explicit Client(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval wait{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Client() { ::close(fd); }
    bool send(std::string_view bytes) const {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // All the server sends until it closes the connection (or 20 s pass: closed stays false).
    std::string received() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return out;
    }
    int fd = -1;
    bool connected = false, closed = false;
};

// The status lines of `answers`, in order.
std::vector<std::string> status_lines(const std::string& answers) {
    std::vector<std::string> out;
    const std::regex status("HTTP/1\\.1 [0-9]{3} [^\r]*");
    for (auto line = std::sregex_iterator(answers.begin(), answers.end(), status);
         line != std::sregex_iterator(); ++line)
        out.push_back(line->str());
    return out;
}

// A request a server and a proxy in front of it could frame differently is refused, and the
// connection with it: what follows is never taken as a request of its own. Requests one
// after the other on a connection are each answered.
TEST(LineConnections, AmbiguousFramingIsRefused) {
    TempDir dir;
    Server server(database_with_a_run(dir));
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string smuggled = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {"two Content-Lengths",
         head + "Content-Length: 0\r\nContent-Length: 44\r\n\r\n" + smuggled,
         {"HTTP/1.1 400 Bad Request"}},
        {"two equal Content-Lengths",
         head + "Content-Length: 0\r\ncontent-length: 0\r\n\r\n" + smuggled,
         {"HTTP/1.1 400 Bad Request"}},
        {"a Transfer-Encoding with a Content-Length",
         head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
         {"HTTP/1.1 400 Bad Request"}},
        {"a Content-Length that is no number",
         head + "Content-Length: +5\r\n\r\n" + smuggled,
         {"HTTP/1.1 400 Bad Request"}},
        {"a folded header line",
         head + "X-A: 1\r\n Content-Length: 44\r\n\r\n" + smuggled,
         {"HTTP/1.1 400 Bad Request"}},
        {"a Transfer-Encoding alone (a body of unknown length)",
         head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         {"HTTP/1.1 413 Payload Too Large"}},
        {"three requests at once",
         head + "\r\n" + head + "Content-Length: 3\r\n\r\nabc" + head + "Connection: close\r\n\r\n",
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
    };
    for (const Case& c : cases) {
        Client client(server.port());
        ASSERT_TRUE(client.connected && client.send(c.bytes)) << c.what;
        const std::string answers = client.received();
        EXPECT_EQ(status_lines(answers), c.answers) << c.what << "\n" << answers;
        if (c.answers.front() != "HTTP/1.1 200 OK") {
            EXPECT_NE(answers.find("Connection: close\r\n"), std::string::npos) << c.what;
        }
    }
}

// 200 connections that have sent half a request, and go on sending a header line now and
// then, starve no one: every health probe meanwhile is answered (503 while the bound is
// full), the server closes each of them once its deadline passes, and then answers 200.
TEST(LineConnections, HalfSentRequestsStarveNoOne) {
    TempDir dir;
    Server server(database_with_a_run(dir));
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 200; ++i) {
        held.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(held.back()->connected && held.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"))
            << i;
    }
    std::atomic<bool> holding{true};
    std::thread dribble([&] {
        while (holding) {
            for (const auto& client : held) client->send("X-Wait: 1\r\n");
            std::this_thread::sleep_for(300ms);
        }
    });
    std::vector<std::string> probes;
    EXPECT_TRUE(eventually([&] {
        Client probe(server.port());
        probe.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        std::vector<std::string> answer = status_lines(probe.received());
        probes.push_back(answer.empty() ? "no answer" : answer.front());
        return probes.back() == "HTTP/1.1 200 OK";
    }));
    holding = false;
    dribble.join();
    for (const std::string& probe : probes)
        EXPECT_TRUE(probe == "HTTP/1.1 200 OK" || probe == "HTTP/1.1 503 Service Unavailable") << probe;
    // Every one of the 200 was closed by the server, with a 503 if any answer.
    for (const auto& client : held) {
        const std::vector<std::string> answer = status_lines(client->received());
        EXPECT_TRUE(client->closed);
        EXPECT_TRUE(answer.empty() || answer == std::vector<std::string>{"HTTP/1.1 503 Service Unavailable"});
    }
}

}   // namespace
}   // namespace line_access_test
