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

constexpr const char* PROGRAM_NAME = "wxtest-line";

std::atomic<bool> stop_signalled{false};

void on_stop_signal(int) { stop_signalled = true; }

}   // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    std::string target, listen = "127.0.0.1:8073";
    line::ServerSettings settings;
    int lost_after = static_cast<int>(line::view_lost_after.count());
    CLI::App app{
        "Serves the line's view of the results database: stations, yield, failures, units and\n"
        "runs as pages for a browser, and /metrics for Prometheus. It only reads the database.",
        PROGRAM_NAME};
    app.set_help_flag("--help", "Print this help and exit");
    // One version for the station's programs: the batch's, which its records carry.
    app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + batch::PROGRAM_VERSION);
    app.add_option("--db", target,
                   "the results database, as wxtest-batch takes it: a SQLite file or a "
                   "postgresql:// URI")
        ->required()
        ->option_text("TARGET");
    app.add_option("--listen", listen, "address and port to serve on (0.0.0.0:8073 for the line's network)")
        ->option_text("ADDR:PORT")
        ->capture_default_str();
    app.add_option("--refresh", settings.pages.refresh_seconds, "seconds between the pages' refreshes")
        ->option_text("SECONDS")
        ->check(CLI::Range(1, 3600).description(""))
        ->capture_default_str();
    app.add_option(
           "--lost-after", lost_after,
           "seconds without a heartbeat after which a running run is lost\n(the run_states view's: 60)")
        ->option_text("SECONDS")
        ->check(CLI::Range(1, 86400).description(""))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    report::hide_db_passwords(argc, argv);
    std::string reason;
    if (!line::parse_listen_address(listen, settings.listen, reason)) {
        std::cerr << PROGRAM_NAME << ": --listen: " << report::visible(reason) << "\n";
        return 1;
    }
    // A name is outside text: shown escaped, never as control bytes.
    const std::string shown = report::visible(report::redact_password(target));
    line::LineDb db({target, std::chrono::seconds(lost_after)});

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (auto why = db.health())
        std::cerr << PROGRAM_NAME << ": " << shown << ": " << report::visible(why->reason)
                  << " (serving the page that says so until it answers)\n";
    // A stop is done within a second: a connection still busy then (a client slow to send
    // its request) is cut off; the server only reads, so nothing is lost with it.
    std::thread deadline([] {
        while (!stop_signalled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        std::_Exit(0);
    });
    deadline.detach();
    bool served = line::serve(
        db, settings,
        [&](int port) {
            // An IPv6 address goes in brackets in a URL.
            const std::string& host = settings.listen.host;
            std::cout << PROGRAM_NAME << ": serving " << shown << " on http://"
                      << (host.find(':') != std::string::npos ? "[" + host + "]" : host) << ":" << port << "/"
                      << std::endl;
        },
        [] { return stop_signalled.load(); }, reason);
    if (!served) {
        std::cerr << PROGRAM_NAME << ": " << report::visible(reason) << "\n";
        return 1;
    }
    return 0;
}
