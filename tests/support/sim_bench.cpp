/*
 * Builds a simulated PC from a text and keeps it attached while the fixture lives.
 */
#include "support/sim_bench.h"

#include <gtest/gtest.h>
#include <string>
#include "platform/machine_sim.h"

BenchConfig sim_bench_config(std::string_view wxtest_sim) {
    BenchConfig config;
    std::string error;
    if (!parse_bench_config(wxtest_sim, config, error)) {
        ADD_FAILURE() << "SimBench: " << error;
        return BenchConfig{};
    }
    return config;
}

// previous_ is read before the body attaches pc, so nested benches unwind correctly.
SimBench::SimBench(std::string_view wxtest_sim, TimeMode mode)
    : pc(sim_bench_config(wxtest_sim), mode), previous_(machine_pc()) {
    machine_attach(&pc);
}

SimBench::~SimBench() { machine_attach(previous_); }
