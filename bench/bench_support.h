// What the benchmarks share: a simulated bench attached as the machine, the program's
// globals as the entry routine leaves them before its menu, and figures printed with
// their bounds. The figures depend on the host, so the benchmarks stay out of the CI run.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sim/pc.h"

// Builds the PC for a WXTEST_SIM text and attaches it; exits on a text that does not
// parse. Lives until the next one is attached, detach_bench or the end of the benchmark.
SimPc& attach_bench(std::string_view wxtest_sim, TimeMode mode);
void detach_bench();   // and the PC is gone, its capture file closed

// Settings defaults, the probe and the transmit pattern; exits when no adapter answers.
// The adapter tested is the one at base, or with base 0 the probe's choice.
void prepare_program(uint16_t base = 0);

// One figure: "name: value unit (bound)" and whether it kept its bound. A figure outside
// its bound is marked, and remembered for the exit code.
void report(const char* name, double value, const char* unit, const char* bound, bool within);
// 0 when every figure reported so far kept its bound, 1 otherwise: what main returns, so
// that nobody mistakes a miss for a pass.
int bench_exit_code();

uint64_t wall_ns();
uint64_t process_cpu_ns();   // this process's processor time, user and system
// The host's processor as /proc/cpuinfo names it, and how many the process may use: the
// figures are the host's, so they are reported with it.
std::string host_cpu_description();
