// A stop at the end of a long run: wxtest-batch testing 8 cards at once with the basic tests
// in virtual time, JSON Lines, JUnit and HTML on, stopped by SIGTERM once it has done more
// than 10^6 steps. Its reports must be whole within the completion limit (5 s): JUnit's
// document closed, HTML's page closed, JSON Lines ending with its run-end, the exit code
// 128 + 15. The figures are the steps done, the time from the signal to the process's end
// and the reports' sizes; the JSON Lines file is read whole to count the steps.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "report/results/support.h"

#ifndef WXTEST_BATCH_BINARY
#define WXTEST_BATCH_BINARY "wxtest-batch"
#endif

namespace {

using report_test::Started;

constexpr int64_t STEPS = 1000000;
constexpr double COMPLETION_LIMIT_S = 5;
const char* const eight_cards = "WXTEST_SIM=base=300,310,320,330,340,350,360,370";

double file_bytes(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? double(st.st_size) : 0;
}

// The step lines of a JSON Lines file, and its last line.
int64_t step_lines(const std::string& path, std::string& last) {
    std::ifstream in(path);
    int64_t steps = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"event\":\"step\"") != std::string::npos) ++steps;
        last = line;
    }
    return steps;
}

// The last `bytes` of a file.
std::string tail_of(const std::string& path, size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(size > std::streamoff(bytes) ? size - std::streamoff(bytes) : 0);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}   // namespace

int main() {
    print_host("bench_run_end");
    report_test::TempDir dir;
    const std::string json = dir.file("run.jsonl"), junit = dir.file("run.xml"), html = dir.file("run.html");
    // More iterations than it is given the time for: the signal ends it.
    Started run({WXTEST_BATCH_BINARY, "--tests", "basic", "--repeat", "100000", "--json", json, "--junit", junit,
                 "--html", html},
                {eight_cards, "WXTEST_BATCH_SIGNAL_MS"});
    // The steps done so far, from the JSON Lines file's size and its first lines' bytes a step (a
    // later line has longer numbers: the margin)
    double bytes_per_step = 0;
    const uint64_t started = wall_ns();
    while (double(wall_ns() - started) / 1e9 < 300) {
        const double size = file_bytes(json);
        if (bytes_per_step == 0 && size > 4e6) {
            std::string last;
            std::ifstream in(json);
            int64_t steps = 0;
            double bytes = 0;
            for (std::string line; bytes < 2e6 && std::getline(in, line); bytes += double(line.size() + 1))
                steps += line.find("\"event\":\"step\"") != std::string::npos;
            bytes_per_step = steps > 0 ? bytes / double(steps) : 0;
        }
        if (bytes_per_step > 0 && size / bytes_per_step > 1.06 * STEPS) break;
        if (run.ends_within(std::chrono::milliseconds(50))) break;
    }
    const double run_s = double(wall_ns() - started) / 1e9;
    const uint64_t signalled = wall_ns();
    run.signal(SIGTERM);
    const bool ended = run.ends_within(std::chrono::seconds(60));
    const double stop_s = double(wall_ns() - signalled) / 1e9;
    if (!ended) run.signal(SIGKILL);
    const report_test::Finished done = run.wait();

    std::string last;
    const int64_t steps = step_lines(json, last);
    const bool junit_whole = tail_of(junit, 64).find("</testsuites>") != std::string::npos;
    const bool html_whole = tail_of(html, 64).find("</html>") != std::string::npos;
    const bool run_end = last.find("\"event\":\"run-end\"") != std::string::npos &&
                         last.find("\"exit_code\":143") != std::string::npos;
    std::printf(
        "bench_run_end: wxtest-batch --tests basic on 8 cards at once, virtual time, JSON Lines, JUnit and HTML, "
        "SIGTERM after %.1f s\n",
        run_s);
    report("steps done before the stop", double(steps), "", "bound: at least 10^6", steps >= STEPS);
    char bound[64];
    std::snprintf(bound, sizeof bound, "bound: within the completion limit, %.0f s", COMPLETION_LIMIT_S);
    report("from SIGTERM to the process's end", stop_s, "s", bound, ended && stop_s <= COMPLETION_LIMIT_S);
    report("exit code", done.status, "", "bound: 143, 128 + SIGTERM", done.status == 128 + SIGTERM);
    report("JUnit whole", junit_whole, "", "bound: yes (1)", junit_whole);
    report("HTML whole", html_whole, "", "bound: yes (1)", html_whole);
    report("JSON Lines ending with run-end, exit code 143", run_end, "", "bound: yes (1)", run_end);
    report("JUnit", file_bytes(junit) / 1e6, "MB", "", true);
    report("JSON Lines", file_bytes(json) / 1e6, "MB", "", true);
    return bench_exit_code();
}
