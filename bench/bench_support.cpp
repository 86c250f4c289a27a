/*
 * Attaches a simulated PC for a benchmark to run on, and prints its figures against their bounds.
 * One PC at a time is held in a file-level pointer, and attach_bench has to run before
 * prepare_program, whose probe needs a machine to answer it. Every figure ends in report, which
 * records a miss in a shared flag that bench_exit_code turns into the exit code. Bounds on times
 * and rates are scaled by reference_ns, measured once per process.
 */
#include "bench_support.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "diag/isr.h"
#include "platform/machine_sim.h"
#include "sim/wire_setup.h"

namespace {
std::unique_ptr<SimPc> bench_pc;
// Goes from false to true and is never cleared, so a later figure within its bound cannot hide an
// earlier miss.
bool any_miss = false;
}   // namespace

// Built as the programs build theirs, a capture file or a host interface included.
SimPc& attach_bench(std::string_view wxtest_sim, TimeMode mode) {
    // The machine lets go of the previous PC before it is destroyed (which also closes its
    // capture file).
    machine_attach(nullptr);
    bench_pc.reset();
    std::string error;
    bench_pc = build_sim_bench(wxtest_sim, mode, error);
    // The programs make the capture file only once they know they will run; a benchmark
    // runs at once.
    if (!bench_pc || !start_wire_capture(error)) {
        // A failed setup exits with 2, which keeps it apart from the 1 of a missed bound.
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        std::exit(2);
    }
    machine_attach(bench_pc.get());
    return *bench_pc;
}

void detach_bench() {
    machine_attach(nullptr);
    bench_pc.reset();
}

void prepare_program(uint16_t base) {
    // Just a program name, so the benchmark's own arguments never reach the settings.
    const char* argv[] = {"wxtest"};
    parse_command_line(1, argv);
    adapter_info = AdapterInfo{};
    run_counters = RunCounters{};
    adapter_info.adapter_count = probe_adapters();
    if (adapter_info.adapter_count == 0) {
        std::fprintf(stderr, "bench: no adapter answered the probe\n");
        std::exit(2);
    }
    if (base != 0 && !probe_adapter_at(base)) {
        std::fprintf(stderr, "bench: no adapter answered at %x\n", unsigned(base));
        std::exit(2);
    }
    // Comes after the last probe because it reads the address from adapter_info, which was cleared
    // above.
    fill_tx_pattern(adapter_info.mac_address);
}

void report(const char* name, double value, const char* unit, const char* bound, bool within) {
    std::printf("  %-44s %14.3f %-10s (%s)%s\n", name, value, unit, bound,
                within ? "" : "  <-- outside its bound");
    any_miss = any_miss || !within;
}

int bench_exit_code() { return any_miss ? 1 : 0; }

uint64_t wall_ns() {
    // A steady clock has no meaningful zero: only the difference of two readings is a time, and
    // setting the system's clock does not disturb it.
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

uint64_t process_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

std::string host_cpu_description() {
    std::string model = "an unnamed processor";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        const size_t colon = line.find(':');
        if (line.rfind("model name", 0) == 0 && colon != std::string::npos) {
            model = line.substr(colon + 2);
            break;
        }
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors in the affinity mask, not those installed: a process pinned to 2 of 16
    // reports 2. A 0 means the call failed.
    const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    return model + ", " + std::to_string(usable) + " usable";
}

double reference_ns() {
    static const double measured = [] {
        constexpr size_t count = 65536;
        constexpr int rounds = 9;
        std::vector<uint32_t> values(count);
        double best = 0;
        for (int round = 0; round < rounds; ++round) {
            // Seeded again in each round, since the sort leaves the values ordered and a second
            // sort of them would measure different work. The refill stays outside the timed part.
            uint32_t x = 2463534242u;   // xorshift32: the same values every round and every run
            for (uint32_t& v : values) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                v = x;
            }
            const uint64_t start = wall_ns();
            std::sort(values.begin(), values.end());
            const double spent = double(wall_ns() - start);
            // The shortest round is kept because other load on the host can only lengthen one; 0
            // marks that no round has been timed yet.
            if (best == 0 || spent < best) best = spent;
        }
        return best;
    }();
    return measured;
}

void print_host(const char* bench) {
    // Line by line, also into a pipe or a file: a long benchmark shows how far it is.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%s: host %s; reference %.3f ms (sorting 65,536 integers, best of 9); bounds tuned on %s\n",
                bench, host_cpu_description().c_str(), reference_ns() / 1e6, bounds_tuned_on);
}

void report_time(const char* name, double ns, const char* unit, double ns_per_unit, double references) {
    // With a reference of 4 ms and 450 references the bound is 1.8 s. A negative time counts as a
    // miss.
    const double bound = references * reference_ns();
    char text[96];
    std::snprintf(text, sizeof text, "bound: at most %.4g %s, %.4g x the reference", bound / ns_per_unit,
                  unit, references);
    report(name, ns / ns_per_unit, unit, text, ns >= 0 && ns <= bound);
}

void report_rate(const char* name, double per_second, const char* unit, double per_reference) {
    // A rate has a lower bound: 17 things in a reference of 4 ms make 17 / 0.004 = 4,250 a second,
    // and a slower host lowers that.
    const double bound = per_reference / (reference_ns() / 1e9);
    char text[96];
    std::snprintf(text, sizeof text, "bound: at least %.4g %s, %.4g in the reference's time", bound, unit,
                  per_reference);
    report(name, per_second, unit, text, per_second >= bound);
}
