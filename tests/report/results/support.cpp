/*
 * Runs programs and private PostgreSQL servers for the tests and reads back what they produced. A
 * program is forked, its output goes to files in a temporary directory, and its end is reported as
 * a shell-like status with the text of those files. Database contents are read through sqlite3 and
 * psql, which print rows in the same form, one line per row with columns parted by a bar. A server
 * belongs to a forked watchdog process, which takes one-byte commands over a pipe and cleans up
 * when the pipe closes. The constructor returns only once the server accepts connections, so
 * callers can query it at once.
 */
#include "report/results/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace report_test {

namespace {
// Initialising this constant makes the call run during static initialisation; the value itself is
// not read afterwards.
const bool state_of_its_own = keep_state_in_this_process();
}   // namespace
namespace {

// A file that cannot be opened gives an empty string, which lets callers poll for output that does
// not exist yet. Reading to the end of the stream also suits /proc, whose files do not report
// their size.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final newline adds no extra row, but an empty line in between stays as an empty string, as a
// row with one empty column is printed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void apply(const Environment& environment) {
    for (const std::string& change : environment) {
        // Only the first '=' splits, so "WXTEST_SIM=base=300" sets WXTEST_SIM to "base=300". An
        // entry without '=' removes that variable.
        size_t equals = change.find('=');
        if (equals == std::string::npos) unsetenv(change.c_str());
        else setenv(change.substr(0, equals).c_str(), change.substr(equals + 1).c_str(), 1);
    }
}

// In the child after fork: standard streams set up, then the program.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const Environment& environment, int in_fd,
                             const std::string& out_path, const std::string& err_path) {
    // A program a test started never outlives the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Without a given input the program reads end-of-file at once instead of waiting on the test's
    // own terminal.
    int in = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    apply(environment);
    // The pointers refer into argv's strings, which stay alive until execvp replaces the process;
    // the list has to end with a null pointer.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Standard error is the err file by now, so the reason reaches the test in Finished::err.
    // Leaving with _exit keeps the forked copy from running the test program's exit handlers.
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

// Folds both ways of ending into one number as a shell does: exit code 3 gives 3, a kill by
// SIGKILL (9) gives 137.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

struct Account {
    uid_t uid;
    gid_t gid;
};

// The user an unprivileged process runs as when the tests run as root.
Account unprivileged_account(const char* name) {
    const passwd* user = getpwnam(name);
    if (!user) user = getpwnam("nobody");
    if (!user) throw std::runtime_error("no unprivileged user to run as");
    return {user->pw_uid, user->pw_gid};
}

void become(const Account& account) {
    if (getuid() != 0) return;
    // The user goes last: once it is changed, the process may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) _exit(125);
}

// Runs as the server's user, its output to a log in the directory.
Finished run_as(const Account& account, const std::vector<std::string>& argv, const std::string& log) {
    pid_t child = fork();
    if (child == 0) {
        // Has to come before exec_child: Linux clears the parent-death signal when a process
        // changes its user or group, so one set earlier would be lost. The logs are also opened as
        // this account, which therefore needs write access to their directory.
        become(account);
        exec_child(argv, {}, -1, log, log + ".err");
    }
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    return {status_of(wait_status), file_text(log), file_text(log + ".err")};
}

// Bounds the waits for a server's start, its stop and a standby's replay alike.
constexpr auto SERVER_START_TIMEOUT = std::chrono::seconds(60);

}   // namespace

Finished run_program(const std::vector<std::string>& argv, const Environment& environment) {
    Started started(argv, environment);
    return started.wait();
}

Started::Started(const std::vector<std::string>& argv, const Environment& environment, int stdin_fd) {
    std::string out = outputs_.file("out"), err = outputs_.file("err");
    pid_ = fork();
    if (pid_ == 0) exec_child(argv, environment, stdin_fd, out, err);
}

Started::~Started() {
    // wait() sets pid_ to -1, so this reaches only a program whose end was never collected; the
    // waitpid keeps it from staying a zombie.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Started::wait_for_output(const std::string& text, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        bool shown = file_text(outputs_.file("out")).find(text) != std::string::npos;
        siginfo_t ended{};
        // WNOWAIT looks at the child's end without collecting it, so wait() can still fetch the
        // status. With WNOHANG, si_pid stays 0 while the child runs. Once it has ended the file is
        // read again, because the text may have been written between the first read and the exit.
        if (shown || waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            ended.si_pid != 0)
            return shown || file_text(outputs_.file("out")).find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> headless_chromium(const std::string& profile_dir,
                                           const std::vector<std::string>& what, const std::string& url) {
    // This only builds the command line. The timeout command ends a browser that hangs after 120
    // seconds, and the caller's options go before the URL.
    std::vector<std::string> argv = {"timeout",
                                     "120",
                                     "chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile_dir};
    argv.insert(argv.end(), what.begin(), what.end());
    if (getuid() == 0) argv.push_back("--no-sandbox");   // its sandbox refuses root
    argv.push_back(url);
    return argv;
}

bool Started::ends_within(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        siginfo_t ended{};
        // The end is only observed, not collected, as in wait_for_output. It is checked before the
        // deadline, so a timeout of zero still makes one check.
        if (waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            ended.si_pid != 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Started::output() const { return file_text(outputs_.file("out")); }

void Started::signal(int number) {
    if (pid_ > 0) kill(pid_, number);
}

Finished Started::wait() {
    int wait_status = 0;
    waitpid(pid_, &wait_status, 0);
    // The process ID may be reused once collected; -1 makes signal() and the destructor leave it
    // alone.
    pid_ = -1;
    return {status_of(wait_status), file_text(outputs_.file("out")), file_text(outputs_.file("err"))};
}

std::string writer_program() { return WX_REPORT_WRITER; }
std::string source_dir() { return WX_SOURCE_DIR; }

std::vector<std::string> unprivileged_prefix() {
    // Meant to stand in front of a command's arguments; it is empty for an ordinary user, so
    // callers can prepend it in either case.
    if (getuid() != 0) return {};
    return {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
}

// Output is turned off around the .filectrl command, whose reply would otherwise appear as a row.
// -bail ends at the first failing statement, which becomes an exception here.
std::vector<std::string> sqlite_rows(const std::string& file, const std::string& sql) {
    // The file's -wal and -shm stay, as the stations keep them for the line view's reader.
    Finished done = run_program({"sqlite3", "-batch", "-bail", "-noheader", "-list", "-separator", "|",
                                 "-cmd", ".output /dev/null", "-cmd", ".filectrl persist_wal on", "-cmd",
                                 ".output stdout", file, sql});
    if (done.status != 0) throw std::runtime_error("sqlite3 failed: " + done.err);
    return lines_of(done.out);
}

std::string spool_backlog(const std::string& batch_program, const std::string& spool,
                          const std::string& target, int steps) {
    // The socket directory named in --db does not exist, so no event can be delivered and the
    // run's events remain in the spool.
    Finished spooled = run_program({batch_program, "--tests", "advanced", "--station", "backlog", "--spool",
                                    spool, "--db", "postgresql://wx@/results?host=/nonexistent"},
                                   {"WXTEST_SIM=base=300", "WXTEST_BATCH_TIMING=retry=100"});
    if (spooled.status != 0) throw std::runtime_error("the backlog's run failed: " + spooled.err);
    const std::vector<std::string> spooled_steps =
        sqlite_rows(spool, "SELECT COUNT(*) FROM spool_events WHERE kind = 'step'");
    // With 10 steps from the run and 100 wanted, 90 copies of the longest step are inserted: body
    // numbers 11 to 100, sequence keys from 1000000001. The end events move up by 2000000000 and
    // so still sort last. The wanted number has to exceed the run's own, since the recursion
    // yields at least one row.
    const int have = spooled_steps.empty() ? 0 : std::stoi(spooled_steps[0]);
    // The copies go between the run's steps and its end, numbered on from its last step.
    sqlite_rows(spool,
                "UPDATE spool_runs SET target = '" + target +
                    "'; UPDATE spool_events SET seq = seq + 2000000000 WHERE kind IN ('unit-end', "
                    "'run-end'); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(steps - have) +
                    ") INSERT INTO spool_events SELECT e.uuid, 1000000000 + n.i, 'step', json_set(e.body, "
                    "'$.step.seq', " +
                    std::to_string(have) +
                    " + n.i) FROM n, (SELECT * FROM spool_events WHERE kind = 'step' ORDER BY "
                    "length(body) DESC LIMIT 1) e");
    return sqlite_rows(spool, "SELECT uuid FROM spool_runs").at(0);
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which asks the kernel to pick a free one; getsockname then reads back
    // which it was. The socket is closed before the return, so the caller can bind the port
    // itself.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Gives an empty string if nothing matches, which the server's constructor turns into an
// exception.
std::string find_program(const std::string& name) {
    glob_t found{};
    std::string pattern = "/usr/lib/postgresql/*/bin/" + name;
    std::string path;
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[found.gl_pathc - 1];   // the newest version
    globfree(&found);
    return path;
}

PostgresServer& PostgresServer::instance() {
    // The first call starts the server and later calls share it; its destructor runs at normal
    // process exit.
    static PostgresServer server(nullptr);
    return server;
}

std::unique_ptr<PostgresServer> PostgresServer::standby_of(const PostgresServer& primary) {
    return std::unique_ptr<PostgresServer>(new PostgresServer(&primary));
}

// The server listens on no network address, so the port only names the socket file in its own
// directory. A standby of the server on 5432 uses 5433.
PostgresServer::PostgresServer(const PostgresServer* primary) : port_(primary ? primary->port_ + 1 : 5432) {
    std::string initdb = find_program("initdb"), postgres = find_program("postgres"),
                basebackup = find_program("pg_basebackup");
    if (initdb.empty() || postgres.empty() || basebackup.empty())
        throw std::runtime_error("PostgreSQL server programs not found under /usr/lib/postgresql");
    char name[] = "/tmp/wxreport-pg.XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    dir_ = name;
    Account account = unprivileged_account("postgres");
    // mkdtemp gives access to its creator alone, so under root the directory must pass to the
    // account that the server and its tools run as.
    if (getuid() == 0 && chown(name, account.uid, account.gid) != 0)
        throw std::runtime_error("cannot hand the server directory over");
    std::string data = dir_ + "/data";
    if (primary) {
        // A copy of the primary that follows it (-R: its settings for streaming from it),
        // which takes read-only sessions while it replays.
        Finished copied = run_as(account,
                                 {basebackup, "-D", data, "-R", "-X", "stream", "--checkpoint=fast", "-h",
                                  primary->dir_, "-p", std::to_string(primary->port_), "-U", "wxadmin"},
                                 dir_ + "/basebackup.log");
        if (copied.status != 0) throw std::runtime_error("pg_basebackup failed: " + copied.out + copied.err);
    } else {
        // initdb refuses to run as root, hence run_as. The pg_hba.conf it writes is replaced
        // below, before the server first reads it. The first matching line there decides, so the
        // wxadmin lines have to precede the one for all users.
        Finished made = run_as(
            account, {initdb, "-D", data, "-N", "-A", "trust", "-U", "wxadmin", "-E", "UTF8", "--locale=C"},
            dir_ + "/initdb.log");
        if (made.status != 0) throw std::runtime_error("initdb failed: " + made.out + made.err);
        // The administrator of the tests without a password (a standby's copy too); the line's
        // user with its own.
        std::ofstream(data + "/pg_hba.conf")
            << "local all wxadmin trust\nlocal replication wxadmin trust\nlocal all all scram-sha-256\n";
    }

    // The watchdog holds the server and stops it when the pipe from this process closes:
    // at stop(), or when this process ends in any way.
    int keepalive[2];
    // Close-on-exec keeps the write end out of the programs the tests start; one that held it
    // would delay the end-of-file the watchdog waits for.
    if (pipe2(keepalive, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    watchdog_ = fork();
    if (watchdog_ == 0) {
        // A session of its own: a timeout that kills the test's process group leaves the
        // watchdog to stop the server and clear its directory.
        setsid();
        // The watchdog's own copy of the write end has to go, or its read would never see the end
        // of the pipe.
        close(keepalive[1]);
        // The server is a process group of its own, which freeze() stops and thaw() continues.
        auto start_server = [&] {
            pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                become(account);
                exec_child({postgres, "-D", data, "-k", dir_, "-p", std::to_string(port_), "-c",
                            "listen_addresses=", "-c", "fsync=off", "-c", "shared_buffers=16MB", "-c",
                            "max_connections=60"},
                           {}, -1, dir_ + "/server.log", dir_ + "/server.err");
            }
            // Set in parent and child alike, since either may run first: the group then exists
            // before a signal is sent to it.
            if (pid > 0) setpgid(pid, pid);
            return pid;
        };
        // A frozen server takes no shutdown request: it is continued first.
        auto stop_server = [](pid_t server) {
            killpg(server, SIGCONT);
            kill(server, SIGINT);   // fast shutdown
            // Waiting here means the data directory is free before the server is started again or
            // the directory is removed.
            waitpid(server, nullptr, 0);
        };
        pid_t server = start_server();
        // The test's commands: 'd' stops the server (a fast shutdown, as pg_ctl -m fast),
        // 'u' starts it again; the end of the pipe stops it for good.
        for (;;) {
            char byte;
            ssize_t got = read(keepalive[0], &byte, 1);
            if (got == 0 || (got < 0 && errno != EINTR))
                break;   // this process is gone, or stop was asked for
            // server doubles as the state: a process ID while it runs, -1 once stopped. A repeated
            // 'd' or 'u' therefore does nothing.
            if (got == 1 && byte == 'd' && server > 0) {
                stop_server(server);
                server = -1;
            } else if (got == 1 && byte == 'u' && server < 0) {
                server = start_server();
            }
        }
        if (server > 0) stop_server(server);
        std::error_code ignored;
        // The form with an error code does not throw, so the watchdog gets to its _exit even if
        // something cannot be removed.
        std::filesystem::remove_all(dir_, ignored);
        _exit(0);
    }
    close(keepalive[0]);
    keepalive_fd_ = keepalive[1];

    wait_until_up();
    // A standby is read-only and already has the role from the primary's copy.
    if (!primary) rows("postgres", std::string("CREATE ROLE wx LOGIN PASSWORD '") + password + "'");
}

void PostgresServer::wait_for_replay_of(const PostgresServer& primary) const {
    // The position is taken once, so this covers what the primary wrote before the call, not later
    // writes.
    const std::vector<std::string> written = primary.rows("postgres", "SELECT pg_current_wal_lsn()");
    const std::string replayed_all = "SELECT pg_last_wal_replay_lsn() >= '" + written.at(0) + "'::pg_lsn";
    auto deadline = std::chrono::steady_clock::now() + SERVER_START_TIMEOUT;
    // psql prints a true comparison as "t". A null position prints as an empty row and so counts
    // as not replayed yet.
    while (rows("postgres", replayed_all) != std::vector<std::string>{"t"}) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the standby did not replay the primary's writes");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PostgresServer::wait_until_up() const {
    std::string admin = "host=" + dir_ + " port=" + std::to_string(port_) + " dbname=postgres user=wxadmin";
    auto deadline = std::chrono::steady_clock::now() + SERVER_START_TIMEOUT;
    // PQping needs no valid login and gives PQPING_OK only when connections are accepted; a server
    // still starting up keeps the loop going.
    while (PQping(admin.c_str()) != PQPING_OK) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("PostgreSQL server did not start: " + file_text(dir_ + "/server.err"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PostgresServer::stop() {
    // The watchdog acts on the byte in its own time, so the loop below waits until connections are
    // no longer accepted. A start() right after is still in order: its byte is read only once the
    // old server has ended.
    if (write(keepalive_fd_, "d", 1) != 1) throw std::runtime_error("the server's watchdog is gone");
    std::string admin = "host=" + dir_ + " port=" + std::to_string(port_) + " dbname=postgres user=wxadmin";
    auto deadline = std::chrono::steady_clock::now() + SERVER_START_TIMEOUT;
    while (PQping(admin.c_str()) == PQPING_OK && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void PostgresServer::start() {
    if (write(keepalive_fd_, "u", 1) != 1) throw std::runtime_error("the server's watchdog is gone");
    wait_until_up();
}

namespace {

// The postmaster's process ID, from the first line of its postmaster.pid.
pid_t postmaster_of(const std::string& dir) {
    std::ifstream in(dir + "/data/postmaster.pid");
    long pid = 0;
    if (!(in >> pid) || pid <= 0) throw std::runtime_error("no postmaster.pid in " + dir);
    return static_cast<pid_t>(pid);
}

// A process's state letter from /proc ('T' once stopped).
char process_state(pid_t pid) {
    std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is searched for. In "123 (postgres) S 1" the state is two characters after it. A process
    // that is gone gives '?'.
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}   // namespace

void PostgresServer::freeze() {
    const pid_t postmaster = postmaster_of(dir_);
    // The postmaster leads its own process group, so its ID names the group too. The signal takes
    // effect a little later, hence the wait for state 'T'.
    if (killpg(postmaster, SIGSTOP) != 0) throw std::runtime_error("cannot stop the server's processes");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_state(postmaster) != 'T' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void PostgresServer::thaw() {
    // Reads the file itself instead of calling postmaster_of, which throws: the destructor comes
    // through here, and a stopped server has no postmaster.pid. In that case nothing is done.
    std::ifstream in(dir_ + "/data/postmaster.pid");
    long pid = 0;
    if (in >> pid && pid > 0) killpg(static_cast<pid_t>(pid), SIGCONT);
}

std::string PostgresServer::new_database() {
    // Numbers the databases results1, results2 and so on, unique within this server. The role wx
    // owns them, so a writer logging in as wx can create its tables.
    std::string name = "results" + std::to_string(++databases_);
    rows("postgres", "CREATE DATABASE " + name + " OWNER wx");
    return name;
}

std::string PostgresServer::uri(const std::string& database, const std::string& with_password) const {
    // The part after '@' names no host, because the socket directory goes in the host parameter.
    // The port is left out when it is 5432, the client library's default.
    std::string user = with_password.empty() ? "wx" : "wx:" + with_password;
    return "postgresql://" + user + "@/" + database + "?host=" + dir_ +
           (port_ == 5432 ? "" : "&port=" + std::to_string(port_));
}

// -X skips the user's psqlrc, and the password settings are removed from the environment, so the
// caller's own setup does not change the result. Times print in UTC for the same reason.
std::vector<std::string> PostgresServer::rows(const std::string& database, const std::string& sql) const {
    Finished done =
        run_program({"psql", "-X", "-q", "-A", "-t", "-F", "|", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-p",
                     std::to_string(port_), "-U", "wxadmin", "-d", database, "-c", sql},
                    {"PGPASSWORD", "PGPASSFILE", "PGTZ=UTC"});
    if (done.status != 0) throw std::runtime_error("psql failed: " + done.err);
    return lines_of(done.out);
}

PostgresServer::~PostgresServer() {
    thaw();
    // Closing comes before waiting: the watchdog ends only when the pipe does, and by then it has
    // stopped the server and cleared the directory.
    close(keepalive_fd_);
    waitpid(watchdog_, nullptr, 0);
}

// Whole lines only: a line without its newline is one its station is still writing.
std::vector<nlohmann::json> json_lines(const std::string& path) {
    const std::string text = file_text(path);
    std::vector<nlohmann::json> out;
    // Each round takes the text up to the next newline and goes on one character after it; a rest
    // without a newline ends the loop. A complete line that is not valid JSON, even an empty one,
    // throws.
    for (size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        out.push_back(nlohmann::json::parse(text.substr(from, end - from)));
    return out;
}

std::vector<nlohmann::json> events(const std::vector<nlohmann::json>& lines, const std::string& name) {
    std::vector<nlohmann::json> out;
    // Keeps the lines' order and copies the matches. A line without an "event" member throws
    // instead of being skipped.
    for (const nlohmann::json& line : lines)
        if (line.at("event") == name) out.push_back(line);
    return out;
}

}   // namespace report_test
