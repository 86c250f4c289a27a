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

// The host's speed in a figure of its own: the time of a fixed piece of work (sorting 65,536
// pseudo-random integers), the best of several rounds, measured once on first use. A figure
// that is a time is bounded as a multiple of it, so that its bound follows the host it runs
// on, and a regression shows as the multiple growing whatever the host.
double reference_ns();
// "bench_NAME: host ..., reference ... (bounds tuned on ...)": the line each benchmark
// begins with, so that every figure is read beside the host and the reference it came from.
void print_host(const char* bench);
// The host the bounds were tuned on.
inline constexpr const char* bounds_tuned_on = "AMD EPYC, 15 usable";
// A time figure of `ns`, shown in `unit` (ns_per_unit nanoseconds each), within its bound
// when at most `references` times the reference.
void report_time(const char* name, double ns, const char* unit, double ns_per_unit, double references);
// A rate (things a second), within its bound when at least `per_reference` things are done
// in the reference's time.
void report_rate(const char* name, double per_second, const char* unit, double per_reference);
