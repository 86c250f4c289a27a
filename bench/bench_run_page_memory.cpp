// The memory of wxtest-line serving the page of a long run: a SQLite results database of one
// run of 100,000 steps (each advanced step with its 15 counters and its ratio measured), the
// server's resident size once it serves, the growth of its peak over one request to the
// run's page, and its resident size after 100 requests from 8 clients at once. The page
// reads the steps one at a time into its summaries, so neither grows with the run's
// length; the bounds are near what they measure (about 3 MB and 20 MB on a 15-core host).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "bench_long_run_db.h"
#include "bench_support.h"

#ifndef WXTEST_LINE_BINARY
#define WXTEST_LINE_BINARY "wxtest-line"
#endif
#ifndef BENCH_OUTPUT_DIR
#define BENCH_OUTPUT_DIR "."
#endif

namespace {

constexpr uint32_t RUN_STEPS = 100000;
constexpr int REQUESTS = 100;
constexpr int CLIENTS = 8;
// About twice the worst seen on the host the bounds were tuned on, times in the reference's
// (bench_support.h).
constexpr double SERVING_BOUND_MB = 20, PEAK_GROWTH_BOUND_MB = 6, RESIDENT_BOUND_MB = 36;
constexpr double made_references = 450, page_references = 450;

const std::string database = std::string(BENCH_OUTPUT_DIR) + "/run-page-memory.sqlite";

// A figure of /proc/PID/status in bytes ("VmRSS", "VmHWM"), 0 when it has none.
double status_bytes(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1)) * 1024;
    return 0;
}

// Resets the peak resident size the kernel keeps of `pid`, so VmHWM is the peak from now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct Server {
    pid_t pid = -1;
    int port = 0;
};

Server start_server() {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(WXTEST_LINE_BINARY, "wxtest-line", "--db", database.c_str(), "--listen", "127.0.0.1:0",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string said;
    char buffer[256];
    std::smatch port;
    for (ssize_t got; !std::regex_search(said, port, std::regex("127\\.0\\.0\\.1:([0-9]+)/")) &&
                      (got = read(out[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    return {pid, port.empty() ? 0 : std::stoi(port[1])};
}

}   // namespace

int main() {
    print_host("bench_run_page_memory");
    std::printf("bench_run_page_memory: wxtest-line, the page of a run of %u steps\n", RUN_STEPS);
    const uint64_t made = wall_ns();
    if (!make_long_run(database, RUN_STEPS)) {
        report("database of the long run made", 0, "", "", false);
        return bench_exit_code();
    }
    report_time("database of the long run made in", double(wall_ns() - made), "s", 1e9, made_references);
    const Server server = start_server();
    if (server.port == 0) {
        report("wxtest-line started", 0, "", "", false);
        return bench_exit_code();
    }
    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(120, 0);
    const double serving = status_bytes(server.pid, "VmRSS");
    reset_peak(server.pid);
    const uint64_t asked = wall_ns();
    const auto first = client.Get("/run/1");
    const double first_seconds = double(wall_ns() - asked) / 1e9;
    const bool answered =
        first && first->status == 200 && first->body.find("100000 steps") != std::string::npos;
    const double peak_growth = status_bytes(server.pid, "VmHWM") - serving;
    // The others from several clients at once, so that every thread of the server's pool
    // serves some and keeps whatever peak it had.
    std::atomic<int> answered_pages{answered ? 1 : 0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
        clients.emplace_back([&, c] {
            httplib::Client own("127.0.0.1", server.port);
            own.set_read_timeout(120, 0);
            for (int i = 1 + c; i < REQUESTS; i += CLIENTS) {
                const auto page = own.Get("/run/1");
                if (page && page->status == 200) ++answered_pages;
            }
        });
    for (std::thread& thread : clients) thread.join();
    const bool all_answered = answered_pages == REQUESTS;
    const double resident = status_bytes(server.pid, "VmRSS");
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
    report("run page answered with every step counted", answered, "", "", answered);
    report_time("time of one page", first_seconds * 1e9, "s", 1e9, page_references);
    report("resident size, serving", serving / 1e6, "MB", "bound: at most 20",
           serving > 0 && serving <= SERVING_BOUND_MB * 1e6);
    report("peak growth over one request", peak_growth / 1e6, "MB", "bound: at most 6",
           peak_growth > 0 && peak_growth <= PEAK_GROWTH_BOUND_MB * 1e6);
    report("resident size after 100 requests", resident / 1e6, "MB", "bound: at most 36",
           all_answered && resident <= RESIDENT_BOUND_MB * 1e6);
    return bench_exit_code();
}
