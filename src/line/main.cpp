// wxtest-line: the line's view of the results database in a browser, and its metrics.
#include <CLI/CLI.hpp>
#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "batch/options.h"
#include "line/server.h"
#include "report/db_target.h"
#include "report/text.h"

namespace {

// Also opens each message main prints to standard error and the line that --version prints.
constexpr const char* PROGRAM_NAME = "wxtest-line";

// The first two codes are main's own returns. The codes above 100 come from CLI11, through
// app.exit in the parse's handler.
constexpr const char* EXIT_CODES =
    "Exit codes:\n"
    "  0    ended by SIGTERM or SIGINT\n"
    "  1    it cannot serve: an address it cannot bind (a port another program holds),\n"
    "       a --listen it does not read, an empty --db, a --web-config that does not\n"
    "       read or whose certificate does not serve\n"
    "  above 100  an option it does not take, a value out of range or no --db\n";

// Set by the signal handler and read by two threads: the deadline thread and the one in
// line::serve, which asks for it through a callback. It goes from false to true once and is not
// reset.
std::atomic<bool> stop_signalled{false};

// Does no more than store the flag, since little else is allowed inside a signal handler. The
// threads that poll the flag do the rest.
void on_stop_signal(int) { stop_signalled = true; }

}   // namespace

// Options are parsed and checked first, and a bad one returns before any signal handler or thread
// exists. The handlers are in place before the deadline thread and the server start, so a stop
// that comes during startup is kept in the flag.
int main(int argc, char** argv) {
    line::bound_memory();
    // pages.cpp formats SVG coordinates and metric values with snprintf, which takes its decimal
    // mark from the locale. Both formats need a point.
    std::setlocale(LC_ALL, "C");
    std::string target, listen = "127.0.0.1:8073", web_config;
    line::ServerSettings settings;
    // The view's own limit is the default, and capture_default_str prints it in the help.
    int lost_after = static_cast<int>(line::view_lost_after.count());
    CLI::App app{
        "Serves the line's view of the results database: stations, yield, failures, units and\n"
        "runs as pages for a browser, and /metrics for Prometheus. It only reads the database.",
        PROGRAM_NAME};
    app.set_help_flag("--help", "Print this help and exit");
    app.get_formatter()->column_width(30);
    app.footer(EXIT_CODES);
    // One version for the station's programs: the batch's, which its records carry.
    app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + batch::PROGRAM_VERSION);
    app.add_option("--db", target,
                   "the results database, as wxtest-batch takes it: a SQLite\n"
                   "file, a postgresql:// URI or a libpq key=value string")
        ->required()
        ->type_name("TARGET");
    app.add_option("--listen", listen,
                   "address and port to serve on (0.0.0.0:8073 for the line's\n"
                   "network, [::1]:8073 for IPv6, port 0 for any free port)")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    // The empty description keeps CLI11 from adding the range to the help, where the text already
    // gives it.
    app.add_option("--refresh", settings.pages.refresh_seconds,
                   "seconds between the pages' refreshes and the server's reads of\n"
                   "the figures of /metrics and /healthz, 1-3600")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 3600).description(""))
        ->capture_default_str();
    app.add_option("--lost-after", lost_after,
                   "seconds without a heartbeat after which a running run is lost,\n"
                   "1-86400 (the run_states view's: 60)")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 86400).description(""))
        ->capture_default_str();
    app.add_option("--web-config", web_config,
                   "TLS, passwords and headers, in the web configuration format of\n"
                   "Prometheus's exporters (YAML); read again when it changes")
        ->type_name("FILE");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version also end here, as CLI11 throws for them too. app.exit prints what
        // is due and gives the code, 0 for those two.
        return app.exit(e);
    }
    // Has to follow the parse: by then target holds its own copy of the name.
    report::hide_db_passwords(argc, argv);
    // An empty name would serve nothing but pages that say the database is away.
    if (target.empty()) {
        std::cerr << PROGRAM_NAME << ": --db: an empty name names no database\n";
        return 1;
    }
    std::string reason;
    if (!line::parse_listen_address(listen, settings.listen, reason)) {
        std::cerr << PROGRAM_NAME << ": --listen: " << report::visible(reason) << "\n";
        return 1;
    }
    line::WebAccess access;
    if (!web_config.empty() && !access.load(web_config, reason)) {
        std::cerr << PROGRAM_NAME << ": --web-config: " << report::visible(reason) << "\n";
        return 1;
    }
    // A name is outside text: shown escaped, never as control bytes.
    const std::string shown = report::visible(report::redact_password(target));
    // The connection gets the name as given, while messages and pages use the redacted one.
    line::LineDb db({target, std::chrono::seconds(lost_after)});

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writing to a connection the client has closed would otherwise end the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    // Not fatal: the server starts all the same, so it can be started before its database.
    if (auto why = db.health())
        std::cerr << PROGRAM_NAME << ": " << shown << ": " << report::visible(why->reason)
                  << " (serving the page that says so until it answers)\n";
    // A stop is done within a second: a connection still busy then (a client slow to send
    // its request) is cut off; the server only reads, so nothing is lost with it.
    std::thread deadline([] {
        while (!stop_signalled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // With the 20 ms poll this comes to about 920 ms after the signal, within the second.
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        // Ends the process without running destructors or waiting for threads that are still busy.
        std::_Exit(0);
    });
    // When serve returns in time, main ends the process with this thread still asleep. Destroying
    // a joinable thread would call std::terminate instead.
    deadline.detach();
    bool served = line::serve(
        db, settings, access,
        [&](int port) {
            // An IPv6 address goes in brackets in a URL.
            const std::string& host = settings.listen.host;
            // The port comes from the callback because with port 0 it is not known until the
            // address is bound. std::endl flushes, so a program reading through a pipe sees the
            // line at once.
            std::cout << PROGRAM_NAME << ": serving " << shown << " on " << (access.tls() ? "https" : "http")
                      << "://" << (host.find(':') != std::string::npos ? "[" + host + "]" : host) << ":"
                      << port << "/" << std::endl;
        },
        [] { return stop_signalled.load(); }, reason);
    if (!served) {
        std::cerr << PROGRAM_NAME << ": " << report::visible(reason) << "\n";
        return 1;
    }
    return 0;
}
