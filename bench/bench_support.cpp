#include "bench_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/settings.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "diag/isr.h"
#include "platform/machine_sim.h"
#include "sim/bench_config.h"

namespace {
std::unique_ptr<SimPc> bench_pc;
bool any_miss = false;
}   // namespace

SimPc& attach_bench(std::string_view wxtest_sim, TimeMode mode) {
    BenchConfig config;
    std::string error;
    if (!parse_bench_config(wxtest_sim, config, error)) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        std::exit(2);
    }
    // The machine lets go of the previous PC before it is destroyed.
    machine_attach(nullptr);
    bench_pc = std::make_unique<SimPc>(config, mode);
    machine_attach(bench_pc.get());
    return *bench_pc;
}

void prepare_program() {
    const char* argv[] = {"wxtest"};
    parse_command_line(1, argv);
    adapter_info = AdapterInfo{};
    run_counters = RunCounters{};
    adapter_info.adapter_count = probe_adapters();
    if (adapter_info.adapter_count == 0) {
        std::fprintf(stderr, "bench: no adapter answered the probe\n");
        std::exit(2);
    }
    fill_tx_pattern(adapter_info.mac_address);
}

void report(const char* name, double value, const char* unit, const char* bound, bool within) {
    std::printf("  %-44s %14.3f %-10s (%s)%s\n", name, value, unit, bound,
                within ? "" : "  <-- outside its bound");
    any_miss = any_miss || !within;
}

int bench_exit_code() { return any_miss ? 1 : 0; }

uint64_t wall_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}
