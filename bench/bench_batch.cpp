// What the batch costs on top of the diagnostic it runs: a virtual-time advanced step at
// 100 Mbit/s (mode 4, the default sweep, one frame in flight, the loopback plug) through
// wxtest-batch with a JSON Lines report, against the same run called directly on the
// headless console. Host processor time, the best of a few alternating rounds of each,
// so that the other work on a shared machine counts as little as it can.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "app/settings.h"
#include "batch/batch.h"
#include "bench_support.h"
#include "diag/advanced.h"
#include "diag/isr.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "platform/machine_sim.h"

namespace {

constexpr uint32_t STEP_SECONDS = 5;
constexpr uint32_t PROGRAMMING_MS = 200;   // the run's two 100 ms waits before its loop
constexpr int ROUNDS = 3;
constexpr double BOUND = 1.10;
// The direct run's host time at most this many references: about twice the worst seen on
// the host the bounds were tuned on.
constexpr double direct_references = 40;

// The run as wxtest's own direct test makes it, stopped after the same simulated time.
uint64_t direct_run(uint32_t& frames) {
    attach_bench("", TimeMode::Virtual);
    HeadlessConsole con;
    prepare_program();
    test_settings.direct_test = true;
    test_settings.operation_mode = 4;
    con.key_after_ms(PC_ESC, PROGRAMMING_MS + STEP_SECONDS * 1000);
    con.key(PC_ESC);
    const uint64_t start = process_cpu_ns();
    run_advanced_diagnostic(1);
    const uint64_t spent = process_cpu_ns() - start;
    frames = run_counters.tx_done_count;
    machine_attach(nullptr);
    return spent;
}

uint64_t batch_run(const std::string& report, uint32_t& frames) {
    const std::string seconds = std::to_string(STEP_SECONDS);
    const char* argv[] = {"wxtest-batch", "--tests",       "advanced", "--modes",     "4",
                          "--seconds",    seconds.c_str(), "--json",   report.c_str()};
    std::FILE* table = std::fopen("/dev/null", "w");
    const uint64_t start = process_cpu_ns();
    const int code = batch::batch_main(int(std::size(argv)), argv, {table, stderr});
    const uint64_t spent = process_cpu_ns() - start;
    std::fclose(table);
    frames = code == 0 ? run_counters.tx_done_count : 0;
    return spent;
}

}   // namespace

int main() {
    char dir_pattern[] = "/tmp/bench-batch-XXXXXX";
    const char* dir = mkdtemp(dir_pattern);
    const std::string report_path = std::string(dir != nullptr ? dir : "/tmp") + "/run.jsonl";

    uint64_t best_direct = UINT64_MAX, best_batch = UINT64_MAX;
    uint32_t direct_frames = 0, batch_frames = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        best_direct = std::min(best_direct, direct_run(direct_frames));
        best_batch = std::min(best_batch, batch_run(report_path, batch_frames));
    }
    std::remove(report_path.c_str());
    if (dir != nullptr) rmdir(dir);

    const double ratio = double(best_batch) / double(best_direct);
    print_host("bench_batch");
    std::printf("bench_batch: mode 4, sweep 60-1514/1, 1 frame in flight, %u s of virtual time, best of %d\n",
                STEP_SECONDS, ROUNDS);
    report_time("direct run: host time", double(best_direct), "ms", 1e6, direct_references);
    report("direct run: frames completed", direct_frames, "", "", true);
    report_time("through wxtest-batch --json: host time", double(best_batch), "ms", 1e6,
                direct_references * BOUND);
    report("through wxtest-batch --json: frames", batch_frames, "", "bound: the direct run's, within 1%",
           batch_frames > 0 && std::abs(double(batch_frames) / double(direct_frames) - 1) <= 0.01);
    report("batch / direct host time", ratio, "", "bound: at most 1.10", ratio <= BOUND);
    return bench_exit_code();
}
