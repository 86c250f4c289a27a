// The memory a long batch run takes: wxtest-batch --tests basic with every report on (JSON
// Lines, JUnit, HTML, a SQLite file, written into the build tree), its peak resident size
// after 10,000 iterations and after 30,000. The reports stream or keep aggregates, so the
// difference per step is what leaks; by 10,000 iterations the databases' page caches are
// full (from 2,000 they still grow by some 4 MB). The host the bound was tuned on measured
// -2 to 24 bytes a step (the peaks vary by about half a megabyte); the bound is 48. The steps are counted in
// the run's own JSON Lines, so a plan that gains a step changes no constant here.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

#ifndef WXTEST_BATCH_BINARY
#define WXTEST_BATCH_BINARY "wxtest-batch"
#endif
#ifndef BENCH_OUTPUT_DIR
#define BENCH_OUTPUT_DIR "."
#endif

namespace {

constexpr unsigned BASE_ITERATIONS = 10000;
constexpr unsigned ITERATIONS = 30000;
constexpr double BOUND_BYTES = 48;
constexpr double PEAK_BOUND_MB = 54;   // twice the 27 MB measured

const std::string run_dir = std::string(BENCH_OUTPUT_DIR) + "/memory-run";

// The step events of the last run's JSON Lines.
unsigned steps_recorded() {
    std::ifstream in(run_dir + "/r.jsonl");
    unsigned steps = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("\"event\":\"step\"") != std::string::npos) ++steps;
    return steps;
}

// The child's peak resident size in bytes, or 0 when it did not pass; its steps in *steps.
long peak_resident(unsigned iterations, unsigned* steps) {
    const std::string& dir = run_dir;
    mkdir(dir.c_str(), 0755);
    for (const char* name : {"/r.jsonl", "/r.xml", "/r.html", "/r.sqlite", "/r.sqlite-wal", "/r.sqlite-shm",
                             "/spool.sqlite", "/spool.sqlite-wal", "/spool.sqlite-shm"})
        std::remove((dir + name).c_str());
    const std::string repeat = std::to_string(iterations);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !std::freopen("/dev/null", "w", stdout)) _exit(127);
        execl(WXTEST_BATCH_BINARY, "wxtest-batch", "--tests", "basic", "--repeat", repeat.c_str(), "--json",
              "r.jsonl", "--junit", "r.xml", "--html", "r.html", "--db", "r.sqlite", "--spool",
              "spool.sqlite", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    *steps = steps_recorded();
    return usage.ru_maxrss * 1024;
}

}   // namespace

int main() {
    print_host("bench_batch_memory");
    unsigned base_steps = 0, full_steps = 0;
    const long base = peak_resident(BASE_ITERATIONS, &base_steps);
    const long full = peak_resident(ITERATIONS, &full_steps);
    const double steps = double(full_steps) - double(base_steps);
    const double per_step = base > 0 && full > 0 && steps > 0 ? double(full - base) / steps : 1e9;
    std::printf("bench_batch_memory: --tests basic, every report on, %u against %u iterations\n", ITERATIONS,
                BASE_ITERATIONS);
    report("peak resident size, 10000 iterations", double(base) / 1e6, "MB", "bound: at most 54",
           base > 0 && double(base) / 1e6 <= PEAK_BOUND_MB);
    report("peak resident size, 30000 iterations", double(full) / 1e6, "MB", "bound: at most 54",
           full > 0 && double(full) / 1e6 <= PEAK_BOUND_MB);
    report("steps recorded, 30000 iterations", full_steps, "", "bound: three times the 10000's",
           full_steps == 3 * base_steps && base_steps > 0);
    report("growth per step", per_step, "bytes", "bound: at most 48", per_step <= BOUND_BYTES);
    return bench_exit_code();
}
