// A stop at the end of a long run: wxtest-batch testing 8 cards at once with the basic tests
// in virtual time, JSON Lines, JUnit and HTML on, stopped by SIGTERM once it has done more
// than 10^6 steps. Its reports must be whole within the completion limit (5 s): JUnit's
// document closed, HTML's page closed, JSON Lines ending with its run-end, the exit code
// 128 + 15. The figures are the steps done, the time from the signal to the process's end
// and the reports' sizes; the JSON Lines file is read whole to count the steps. Then the
// same stop with a spool holding a backlog of 10^6 steps (built directly: a run of the basic
// tests spooled while its database was away, its step copied in SQL), stopped while that
// backlog goes to PostgreSQL: the stopped run's reports whole within the limit, and no step
// of the backlog stored twice.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

struct Stopped {
    double stop_s = 0;
    int status = -1;
    bool junit_whole = false, html_whole = false, run_end = false;
};

// Sends SIGTERM to `run` and reads its reports once it has ended.
Stopped stop(Started& run, const std::string& json, const std::string& junit, const std::string& html,
             int64_t* steps) {
    Stopped out;
    const uint64_t signalled = wall_ns();
    run.signal(SIGTERM);
    const bool ended = run.ends_within(std::chrono::seconds(60));
    out.stop_s = ended ? double(wall_ns() - signalled) / 1e9 : 1e9;
    if (!ended) run.signal(SIGKILL);
    out.status = run.wait().status;
    std::string last;
    const int64_t done = step_lines(json, last);
    if (steps) *steps = done;
    out.junit_whole = tail_of(junit, 64).find("</testsuites>") != std::string::npos;
    out.html_whole = tail_of(html, 64).find("</html>") != std::string::npos;
    out.run_end = last.find("\"event\":\"run-end\"") != std::string::npos &&
                  last.find("\"exit_code\":143") != std::string::npos;
    return out;
}

void report_stopped(const Stopped& s) {
    char bound[64];
    std::snprintf(bound, sizeof bound, "bound: within the completion limit, %.0f s", COMPLETION_LIMIT_S);
    report("from SIGTERM to the process's end", s.stop_s, "s", bound, s.stop_s <= COMPLETION_LIMIT_S);
    report("exit code", s.status, "", "bound: 143, 128 + SIGTERM", s.status == 128 + SIGTERM);
    report("JUnit whole", s.junit_whole, "", "bound: yes (1)", s.junit_whole);
    report("HTML whole", s.html_whole, "", "bound: yes (1)", s.html_whole);
    report("JSON Lines ending with run-end, exit code 143", s.run_end, "", "bound: yes (1)", s.run_end);
}

// A spool holding one ended run of STEPS basic steps that waits for `target`.
bool spool_backlog(const std::string& spool, const std::string& target) {
    const report_test::Finished spooled =
        report_test::run_program({WXTEST_BATCH_BINARY, "--tests", "basic", "--station", "backlog", "--spool",
                                  spool, "--db", "postgresql://wx@/results?host=/nonexistent"},
                                 {"WXTEST_SIM=base=300", "WXTEST_BATCH_TIMING=retry=100"});
    if (spooled.status != 0) return false;
    // The copies go between the run's steps and its end, numbered on from its last step.
    report_test::sqlite_rows(
        spool, "UPDATE spool_runs SET target = '" + target +
                   "'; UPDATE spool_events SET seq = seq + 2000000000 WHERE kind IN ('unit-end', 'run-end'); "
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(STEPS - 3) +
                   ") INSERT INTO spool_events SELECT e.uuid, 1000000000 + n.i, 'step', json_set(e.body, "
                   "'$.step.seq', 3 + n.i) FROM n, (SELECT * FROM spool_events WHERE kind = 'step' ORDER BY "
                   "length(body) DESC LIMIT 1) e");
    return report_test::sqlite_rows(spool, "SELECT COUNT(*) FROM spool_events WHERE kind = 'step'") ==
           std::vector<std::string>{std::to_string(STEPS)};
}

void stop_during_backlog() {
    report_test::PostgresServer* server = nullptr;
    try {
        server = &report_test::PostgresServer::instance();
    } catch (const std::exception& e) {
        std::printf(
            "bench_run_end: no stop during a backlog: no PostgreSQL server could be started here (%s)\n",
            e.what());
        return;
    }
    report_test::TempDir dir;
    const std::string database = server->new_database();
    const std::string spool = dir.file("spool.sqlite");
    const uint64_t built = wall_ns();
    if (!spool_backlog(spool, server->uri(database))) {
        report("spool of a 10^6-step backlog built", 0, "", "", false);
        return;
    }
    const double built_s = double(wall_ns() - built) / 1e9;
    const std::string json = dir.file("run.jsonl"), junit = dir.file("run.xml"), html = dir.file("run.html");
    Started run({WXTEST_BATCH_BINARY, "--tests", "advanced", "--seconds", "86400", "--station", "line-1",
                 "--json", json, "--junit", junit, "--html", html, "--spool", spool, "--db",
                 server->uri(database, report_test::PostgresServer::password)},
                {"WXTEST_SIM=base=300", "WXTEST_BATCH_SIGNAL_MS", "WXTEST_BATCH_TIMING"});
    // Until the backlog is being forwarded.
    const auto forwarding = [&] {
        return server->rows(database, "SELECT to_regclass('steps') IS NOT NULL") ==
                   std::vector<std::string>{"t"} &&
               server->rows(database, "SELECT COUNT(*) > 0 FROM steps") == std::vector<std::string>{"t"};
    };
    const uint64_t asked = wall_ns();
    while (!forwarding() && double(wall_ns() - asked) / 1e9 < 120)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Stopped stopped = stop(run, json, junit, html, nullptr);
    const std::vector<std::string> once =
        server->rows(database, "SELECT COUNT(*) = COUNT(DISTINCT (run_id, seq)), COUNT(*) FROM steps");
    std::printf(
        "bench_run_end: a run stopped by SIGTERM while a 10^6-step backlog in its spool goes to PostgreSQL "
        "(spool built in %.1f s)\n",
        built_s);
    report_stopped(stopped);
    const bool no_twice = !once.empty() && once[0].rfind("t|", 0) == 0;
    report("backlog steps stored by then, none twice", no_twice ? std::stod(once[0].substr(2)) : 0, "",
           "bound: none twice", no_twice);
}

}   // namespace

int main() {
    print_host("bench_run_end");
    report_test::TempDir dir;
    const std::string json = dir.file("run.jsonl"), junit = dir.file("run.xml"), html = dir.file("run.html");
    // More iterations than it is given the time for: the signal ends it.
    Started run({WXTEST_BATCH_BINARY, "--tests", "basic", "--repeat", "100000", "--json", json, "--junit",
                 junit, "--html", html},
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
    int64_t steps = 0;
    const Stopped stopped = stop(run, json, junit, html, &steps);
    std::printf(
        "bench_run_end: wxtest-batch --tests basic on 8 cards at once, virtual time, JSON Lines, JUnit and "
        "HTML, "
        "SIGTERM after %.1f s\n",
        run_s);
    report("steps done before the stop", double(steps), "", "bound: at least 10^6", steps >= STEPS);
    report_stopped(stopped);
    report("JUnit", file_bytes(junit) / 1e6, "MB", "", true);
    report("JSON Lines", file_bytes(json) / 1e6, "MB", "", true);
    stop_during_backlog();
    return bench_exit_code();
}
