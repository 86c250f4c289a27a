// A fixture's sockets tested at once: the wall time of wxtest-batch on a bench of 4 and of 8
// sockets, each on a PC of its own, over its wall time on a bench of one socket. In virtual
// time (as fast as the host allows) each socket needs a core of its own, so the bound is
// judged only when that many are free, and the figure is printed with the cores either way;
// in real time the sockets' steps take their simulated time side by side.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"

#ifndef WXTEST_BATCH_BINARY
#define WXTEST_BATCH_BINARY "wxtest-batch"
#endif

namespace {

constexpr int ROUNDS = 3;
constexpr double VIRTUAL_BOUND = 1.3;
constexpr double REAL_BOUND = 1.1;
// One socket's wall time in virtual time at most this many references (bench_support.h):
// about twice the worst seen on the host the bounds were tuned on.
constexpr double one_socket_references = 480;
// Simulated seconds of the step in virtual time: long enough that the simulation, not the
// start of the processes, is what is timed.
constexpr const char* VIRTUAL_SECONDS = "60";

std::string bench_of(unsigned sockets) {
    std::string bases;
    for (unsigned s = 0; s < sockets; ++s) {
        char base[8];
        std::snprintf(base, sizeof base, "%s%X", s == 0 ? "" : ",", 0x300 + 0x10 * s);
        bases += base;
    }
    return "base=" + bases;
}

// The run's wall time in seconds, or a negative one when it did not pass.
double run_seconds(unsigned sockets, const char* clock, const char* seconds) {
    const std::string bench = bench_of(sockets);
    const std::string parallel = std::to_string(sockets);
    std::fflush(stdout);   // the child's copy of what is buffered is never written
    const uint64_t start = wall_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || setenv("WXTEST_SIM", bench.c_str(), 1) != 0)
            _exit(127);
        execl(WXTEST_BATCH_BINARY, "wxtest-batch", "--parallel", parallel.c_str(), "--clock", clock,
              "--tests", "advanced", "--modes", "4", "--seconds", seconds, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return double(wall_ns() - start) / 1e9;
}

double best_of(unsigned sockets, const char* clock, const char* seconds) {
    double best = 1e9;
    for (int round = 0; round < ROUNDS; ++round) {
        const double s = run_seconds(sockets, clock, seconds);
        if (s < 0) return -1;
        best = std::min(best, s);
    }
    return best;
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1;
}

// The cores the other work of the machine leaves, by its load over the last minute.
double free_cores() {
    double load[1] = {0};
    if (getloadavg(load, 1) != 1) load[0] = 0;
    return std::max(0.0, double(usable_cores()) - load[0]);
}

}   // namespace

int main() {
    print_host("bench_fixture");
    const double free = free_cores();
    std::printf(
        "bench_fixture: one advanced step a socket (mode 4, the sweep; %s s in virtual time, 5 s in real\n"
        "  time), each socket on a PC of its own; %s, about %.1f free\n",
        VIRTUAL_SECONDS, host_cpu_description().c_str(), free);
    const double one = best_of(1, "virtual", VIRTUAL_SECONDS);
    report_time("virtual time, 1 socket: wall time", one * 1e9, "s", 1e9, one_socket_references);
    for (unsigned sockets : {4u, 8u}) {
        const double all = best_of(sockets, "virtual", VIRTUAL_SECONDS);
        const double ratio = one > 0 && all > 0 ? all / one : 1e9;
        const bool judged = free >= double(sockets);
        char name[64], bound[96];
        std::snprintf(name, sizeof name, "virtual time, %u sockets / 1 socket", sockets);
        if (judged) std::snprintf(bound, sizeof bound, "bound: at most %.2f", VIRTUAL_BOUND);
        else std::snprintf(bound, sizeof bound, "not judged: fewer than %u cores free", sockets);
        report(name, ratio, "", bound, all > 0 && (!judged || ratio <= VIRTUAL_BOUND));
    }
    const double real_one = best_of(1, "real", "5");
    const double real_four = best_of(4, "real", "5");
    // The step's 5 s of real time, and about twice the start and end seen.
    report("real time, 1 socket: wall time", real_one, "s", "bound: at most 6.2",
           real_one > 0 && real_one <= 6.2);
    report("real time, 4 sockets: wall time", real_four, "s", "bound: at most 6.2",
           real_four > 0 && real_four <= 6.2);
    const double real_ratio = real_one > 0 && real_four > 0 ? real_four / real_one : 1e9;
    report("real time, 4 sockets / 1 socket", real_ratio, "", "bound: at most 1.10",
           real_ratio <= REAL_BOUND);
    return bench_exit_code();
}
