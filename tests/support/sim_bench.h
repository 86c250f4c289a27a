// A simulated bench for tests: parses a WXTEST_SIM text (a bad text fails the test),
// builds the PC and attaches it to the machine services for the fixture's lifetime.
//
//   SimBench bench("base=300,340 fault=tx-stuck");
//   EXPECT_EQ(port_in8(0x21), 0xB8);
//   bench.pc.chip(1) ...
#pragma once
#include <string_view>
#include "sim/bench_config.h"
#include "sim/pc.h"

// The bench a WXTEST_SIM text describes; a text that does not parse adds a test failure
// with the parser's message and gives the defaults.
BenchConfig sim_bench_config(std::string_view wxtest_sim);

struct SimBench {
    explicit SimBench(std::string_view wxtest_sim = "", TimeMode mode = TimeMode::Virtual);
    ~SimBench();   // detaches (puts back whatever PC was attached before)
    SimBench(const SimBench&) = delete;
    SimBench& operator=(const SimBench&) = delete;

    SimPc pc;

private:
    SimPc* previous_ = nullptr;
};
