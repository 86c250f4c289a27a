// Forwarding a station's backlog: a spool holding one run of 10^4 and one of 10^5 advanced
// steps (each with its counters and measurements), handed to a PostgreSQL server of the
// benchmark's own by `wxtest-batch --forward` on one connection. The figures are steps a
// second (the process's whole life: its start, the schema, every batch and the spool's
// deletions) and the forwarder's peak resident size, which must not grow with the backlog.
// The bounds are about half (steps/s) and twice (memory) what the host they were tuned on
// measured: 8,500-15,000 steps/s (23-40 in the reference's time) and 25 MB at either length.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "report/results/support.h"

#ifndef WXTEST_BATCH_BINARY
#define WXTEST_BATCH_BINARY "wxtest-batch"
#endif

namespace {

using report_test::PostgresServer;

// About half (steps in the reference's time, bench_support.h) and twice (memory) the worst
// seen on the host the bounds were tuned on, the server on a Unix socket.
constexpr double steps_per_reference = 11;
constexpr double max_resident_mb = 50;
constexpr double max_resident_growth = 1.5;   // 10^5 against 10^4

struct Forwarded {
    double steps_per_s = 0;
    double resident_mb = 0;
    bool all_stored = false;
};

Forwarded forward_backlog(PostgresServer& server, int steps) {
    report_test::TempDir dir;
    const std::string database = server.new_database();
    const std::string spool = dir.file("spool.sqlite");
    report_test::spool_backlog(WXTEST_BATCH_BINARY, spool, server.uri(database), steps);
    const std::string target = server.uri(database, PostgresServer::password);
    const uint64_t start = wall_ns();
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
        execl(WXTEST_BATCH_BINARY, "wxtest-batch", "--db", target.c_str(), "--spool", spool.c_str(),
              "--forward", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    Forwarded out;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return out;
    const double seconds = double(wall_ns() - start) / 1e9;
    out.steps_per_s = steps / seconds;
    out.resident_mb = double(usage.ru_maxrss) / 1024;
    out.all_stored = server.rows(database, "SELECT COUNT(DISTINCT seq) FROM steps") ==
                     std::vector<std::string>{std::to_string(steps)};
    return out;
}

}   // namespace

int main() {
    print_host("bench_forwarding");
    std::printf(
        "bench_forwarding: wxtest-batch --forward of one run's backlog to PostgreSQL, one connection\n");
    PostgresServer* server = nullptr;
    try {
        server = &PostgresServer::instance();
    } catch (const std::exception& e) {
        std::printf("  skipped: no PostgreSQL server could be started here (%s)\n", e.what());
        return 0;
    }
    const Forwarded small = forward_backlog(*server, 10000);
    const Forwarded large = forward_backlog(*server, 100000);
    report("every step stored once, 10^4 and 10^5 steps", small.all_stored && large.all_stored, "",
           "bound: yes (1)", small.all_stored && large.all_stored);
    report_rate("forwarding, 10^4 steps", small.steps_per_s, "steps/s", steps_per_reference);
    report_rate("forwarding, 10^5 steps", large.steps_per_s, "steps/s", steps_per_reference);
    report("forwarder's peak resident size, 10^4 steps", small.resident_mb, "MB", "bound: at most 50",
           small.resident_mb > 0 && small.resident_mb <= max_resident_mb);
    report("forwarder's peak resident size, 10^5 steps", large.resident_mb, "MB", "bound: at most 50",
           large.resident_mb > 0 && large.resident_mb <= max_resident_mb);
    const double growth = small.resident_mb > 0 ? large.resident_mb / small.resident_mb : 1e9;
    report("its growth, 10^5 against 10^4 steps", growth, "times", "bound: at most 1.5",
           growth <= max_resident_growth);
    return bench_exit_code();
}
