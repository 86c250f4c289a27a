#include "line/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "report/db_target.h"

namespace line {
namespace {

// Every response, error pages too: the page's own server is the only source of anything it
// loads, and a browser takes each response as the type it says.
const httplib::Headers security_headers = {
    {"Content-Security-Policy", "default-src 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

constexpr const char* HTML = "text/html; charset=utf-8";
constexpr const char* PROMETHEUS_TEXT = "text/plain; version=0.0.4; charset=utf-8";
constexpr size_t max_query_bytes = 200;   // a serial or MAC searched
// How long /metrics and /healthz wait for the snapshot's first read, just after the start.
constexpr std::chrono::milliseconds first_read_wait{1500};

// Whether the connection this worker serves is beyond the bound of connections at once.
thread_local bool over_the_bound = false;

// The connections: each one a task of a pool with spare workers, so that one beyond the
// bound is answered 503 at once (and closed) rather than left waiting unseen.
class BoundedConnections final : public httplib::TaskQueue {
public:
    explicit BoundedConnections(size_t max_connections)
        : max_connections_(max_connections), pool_(max_connections + 4) {}

    void enqueue(std::function<void()> connection) override {
        pool_.enqueue([this, connection = std::move(connection)] {
            over_the_bound = active_.fetch_add(1) >= max_connections_;
            connection();
            over_the_bound = false;
            active_.fetch_sub(1);
        });
    }
    void shutdown() override { pool_.shutdown(); }

private:
    size_t max_connections_;
    std::atomic<size_t> active_{0};
    httplib::ThreadPool pool_;
};

// The request line's and headers' bytes.
size_t header_bytes(const httplib::Request& request) {
    size_t bytes = request.method.size() + request.target.size() + request.version.size() + 4;
    for (const auto& [name, value] : request.headers) bytes += name.size() + value.size() + 4;
    return bytes;
}

// The body's bytes as the request declares them: the HTTP library does not hold the body of
// a GET or HEAD to its limit. A length that is no number, or a body of unknown length
// (chunked), counts as too large.
size_t body_bytes(const httplib::Request& request) {
    if (request.has_header("Transfer-Encoding")) return SIZE_MAX;
    const std::string declared = request.get_header_value("Content-Length");
    size_t body = 0;
    if (!declared.empty()) {
        const auto [end, error] = std::from_chars(declared.data(), declared.data() + declared.size(), body);
        if (error != std::errc() || end != declared.data() + declared.size()) return SIZE_MAX;
    }
    return std::max(body, request.body.size());
}

void unavailable(httplib::Response& response, const Unavailable& why, const LineDb& db) {
    response.status = 503;
    response.set_header("Retry-After", "5");
    response.set_content(unavailable_page(why, report::redact_password(db.settings().target)), HTML);
}

void add_routes(httplib::Server& server, const LineDb& db, const MetricsSnapshot& snapshot,
                const ServerSettings& settings) {
    server.Get("/", [&db, &settings](const httplib::Request&, httplib::Response& response) {
        LineSnapshot snapshot;
        if (auto why = db.line(snapshot)) return unavailable(response, *why, db);
        response.set_content(line_page(snapshot, settings.pages), HTML);
    });
    server.Get("/unit", [&db](const httplib::Request& request, httplib::Response& response) {
        std::string query = request.get_param_value("q");
        if (query.size() > max_query_bytes) {
            response.status = 400;
            response.set_content(not_found_page("A serial or MAC is at most 200 characters."), HTML);
            return;
        }
        std::vector<Unit> units;
        if (!query.empty())
            if (auto why = db.unit_history(query, units)) return unavailable(response, *why, db);
        response.set_content(unit_page(query, units), HTML);
    });
    server.Get(R"(/run/([0-9]{1,18}))", [&db](const httplib::Request& request, httplib::Response& response) {
        int64_t id = std::stoll(request.matches[1]);
        report::RunRecord record;
        bool found = false;
        if (auto why = db.run(id, record, found)) return unavailable(response, *why, db);
        if (!found) {
            response.status = 404;
            response.set_content(not_found_page("No run " + std::to_string(id) + " is stored."), HTML);
            return;
        }
        response.set_content(report::html_page(record, {head_links(), navigation()}), HTML);
    });
    // Both from the figures the snapshot last read, at once: a scrape tells the server that
    // is up from a database that is away, and a probe is never held by the database.
    server.Get("/metrics", [&snapshot](const httplib::Request&, httplib::Response& response) {
        response.set_content(metrics_text(snapshot.figures(first_read_wait)), PROMETHEUS_TEXT);
    });
    server.Get("/healthz", [&snapshot](const httplib::Request&, httplib::Response& response) {
        const MetricsFigures figures = snapshot.figures(first_read_wait);
        if (!figures.database_up) {
            response.status = 503;
            response.set_content("unavailable: " + figures.reason + "\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_content("ok\n", "text/plain; charset=utf-8");
    });
    server.Get("/style.css", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(style_sheet(), "text/css; charset=utf-8");
    });
    server.Get("/icon.svg", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(icon_svg, "image/svg+xml");
    });
    server.Get("/refresh.js", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(refresh_script, "text/javascript; charset=utf-8");
    });
}

void add_guards(httplib::Server& server, const ServerSettings& settings) {
    server.set_default_headers(security_headers);
    server.set_payload_max_length(settings.max_request_bytes);
    server.set_pre_routing_handler([&settings](const httplib::Request& request, httplib::Response& response) {
        if (over_the_bound) {
            response.status = 503;
            response.set_header("Connection", "close");
            response.set_header("Retry-After", "1");
            response.set_content("too many connections at once\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.method != "GET" && request.method != "HEAD") {
            response.status = 405;
            response.set_header("Allow", "GET, HEAD");
            response.set_content("only GET and HEAD\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        const size_t headers = header_bytes(request);
        if (headers > settings.max_request_bytes ||
            body_bytes(request) > settings.max_request_bytes - headers) {
            response.status = headers > settings.max_request_bytes ? 431 : 413;
            response.set_content("request too large\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
        if (!response.body.empty()) return;
        if (response.status == 404)
            response.set_content(not_found_page("Nothing is served at " + request.path + "."), HTML);
        else
            response.set_content("HTTP " + std::to_string(response.status) + "\n",
                                 "text/plain; charset=utf-8");
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            response.status = 500;
            response.set_content("internal error\n", "text/plain; charset=utf-8");
        });
    // Short waits, so that a slow or idle client holds a connection briefly and a stop is quick.
    server.set_read_timeout(5);
    server.set_write_timeout(5);
    server.set_keep_alive_timeout(1);
    server.set_keep_alive_max_count(100);
}

// The listening socket's options: SO_REUSEADDR only, so that a restart binds at once while the
// last run's connections linger, but never SO_REUSEPORT (the HTTP library's default), with which
// a second server on the same port would bind too and the kernel would share the connections
// out between the two.
void port_of_its_own(socket_t socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}   // namespace

bool parse_listen_address(const std::string& text, ListenAddress& out, std::string& reason) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        reason = "\"" + text + "\" is not ADDR:PORT (as 127.0.0.1:8073)";
        return false;
    }
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoi(port) > 65535) {
        reason = "\"" + port + "\" is not a port (0-65535)";
        return false;
    }
    out.host = host;
    out.port = std::stoi(port);
    return true;
}

bool serve(const LineDb& db, const ServerSettings& settings, const std::function<void(int port)>& listening,
           const std::function<bool()>& stop_requested, std::string& reason) {
    httplib::Server server;
    server.new_task_queue = [max = settings.max_connections] { return new BoundedConnections(max); };
    add_guards(server, settings);
    MetricsSnapshot snapshot(db, std::chrono::seconds(settings.pages.refresh_seconds));
    add_routes(server, db, snapshot, settings);
    server.set_socket_options(port_of_its_own);
    int port = settings.listen.port;
    if (port == 0) port = server.bind_to_any_port(settings.listen.host);
    else if (!server.bind_to_port(settings.listen.host, port)) port = -1;
    if (port < 0) {
        reason = "cannot listen on " + settings.listen.host + ":" + std::to_string(settings.listen.port) +
                 ": " + std::strerror(errno);
        return false;
    }
    snapshot.start();
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        while (!finished && !stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server.stop();
    });
    listening(port);
    server.listen_after_bind();
    finished = true;
    watcher.join();
    return true;
}

}   // namespace line
