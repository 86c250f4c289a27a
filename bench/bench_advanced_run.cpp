// The advanced diagnostic as the user runs it: mode 4 (100 Mbit/s full duplex), the
// default sweep (60 to 1514 bytes in steps of 1), the loopback plug, for a few seconds,
// with one, two and three frames in flight, in real time and in virtual time; then on an
// ISA-like bus (bus=1000), where the port accesses set the pace, against the ratio they
// predict; then how fast virtual time runs. The frames on the wire are timed with the
// PC's clock and compared with what the line carries at 100 Mbit/s for the same frames:
// 8 bytes of preamble, the frame, 4 bytes of FCS and 12 of inter-frame gap.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "bench_support.h"
#include "diag/advanced.h"
#include "diag/isr.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "platform/machine.h"
#include "sim/wx7300.h"

namespace {

constexpr uint32_t RUN_SECONDS = 3;
constexpr uint32_t PROGRAMMING_MS = 200;    // the run's two 100 ms waits before its loop
constexpr double NS_PER_BYTE = 80.0;        // 100 Mbit/s
constexpr double OVERHEAD_BYTES = 8 + 12;   // preamble and inter-frame gap (the FCS is in the frame)
constexpr double GAP_NS = 12 * NS_PER_BYTE;

struct WireFrame {
    size_t bytes;   // FCS included
    uint64_t at_ns;
};

struct Direction {
    std::vector<WireFrame> frames;
    double bytes = 0;       // frame bytes, FCS included
    double line_ns = 0;     // what they take at the line rate
    double window_ns = 0;   // from the start of the first to the end of the last

    void sum() {
        for (const WireFrame& f : frames) {
            bytes += double(f.bytes);
            line_ns += (double(f.bytes) + OVERHEAD_BYTES) * NS_PER_BYTE;
        }
        if (!frames.empty())
            window_ns = double(frames.back().at_ns - frames.front().at_ns) +
                        (double(frames.front().bytes) + OVERHEAD_BYTES) * NS_PER_BYTE;
    }
    double ratio() const { return window_ns > 0 ? line_ns / window_ns : 0; }
};

struct Run {
    uint16_t credits;
    TimeMode time;
    uint32_t bus_ns;
    bool print = true;   // its figures (a run timed only for its speed prints none)
};

struct Outcome {
    bool sane = false;         // no gross failure
    double host_ns = 0;        // the run loop's host time
    double simulated_ns = 0;   // and its simulated time
};

// The ratio the port accesses predict on a slow bus. With one frame in flight every
// access of a frame falls in the wire's idle time, which is then the accesses' time or
// the gap, whichever is longer; with more in flight the copy overlaps the wire, and the
// wire or the accesses set the pace, whichever is slower.
double predicted_ratio(const Direction& tx, double frames, double accesses, const Run& run) {
    const double access_ns = accesses * run.bus_ns;
    if (frames == 0) return 0;
    if (run.credits == 1) {
        const double busy_ns = tx.line_ns - frames * GAP_NS;
        return tx.line_ns / (busy_ns + std::max(frames * GAP_NS, access_ns));
    }
    return tx.line_ns / std::max(tx.line_ns, access_ns);
}

// The figures of one run, each with its bound.
void print_figures(const Run& run, const Direction& tx, const Direction& rx, double frames, double accesses,
                   double counted_rx) {
    const double gap_ns = frames > 0 ? (tx.window_ns - tx.line_ns) / frames : 0;
    const double per_frame_accesses = frames > 0 ? accesses / frames : 0;
    std::printf(
        "bench_advanced_run: mode 4, sweep %u-%u step %u, %u frame(s) in flight, loopback plug, %u s of %s, "
        "bus=%u\n",
        unsigned(test_settings.start_length), unsigned(test_settings.end_length),
        unsigned(test_settings.length_step), unsigned(run.credits), RUN_SECONDS,
        run.time == TimeMode::Real ? "real time" : "virtual time", unsigned(run.bus_ns));
    report("TX frames on the wire", frames, "", "", true);
    report("TX bytes per second", tx.window_ns > 0 ? tx.bytes / (tx.window_ns / 1e9) : 0, "B/s", "", true);
    if (run.bus_ns <= 1) {
        const double bound = run.credits == 1 ? 0.98 : 0.99;
        char text[40];
        std::snprintf(text, sizeof text, "bound: at least %.2f", bound);
        report("TX ratio to the line rate for the same frames", tx.ratio(), "", text, tx.ratio() >= bound);
        report("RX ratio to the line rate for the same frames", rx.ratio(), "", text, rx.ratio() >= bound);
    } else {
        const double predicted = predicted_ratio(tx, frames, accesses, run);
        char text[64];
        std::snprintf(text, sizeof text, "bound: within 2%% of %.3f, predicted", predicted);
        const bool within = predicted > 0 && std::abs(tx.ratio() / predicted - 1) <= 0.02;
        report("TX ratio to the line rate for the same frames", tx.ratio(), "", text, within);
        report("RX ratio to the line rate for the same frames", rx.ratio(), "", "", true);
    }
    report("RX bytes counted by the service / bytes sent", tx.bytes > 0 ? counted_rx / tx.bytes : 0, "",
           "bound: 1.000, every frame back and counted", tx.bytes > 0 && counted_rx / tx.bytes > 0.999);
    report("idle wire between frames, mean", gap_ns / 1000.0, "us", "what the ratio loses", true);
    report("port accesses per frame (copy, drain, service)", per_frame_accesses, "", "", true);
}

// One run of the advanced loop for RUN_SECONDS.
Outcome measure(const Run& run) {
    char wxtest_sim[32];
    std::snprintf(wxtest_sim, sizeof wxtest_sim, "bus=%u", unsigned(run.bus_ns));
    SimPc& pc = attach_bench(wxtest_sim, run.time);
    HeadlessConsole con;
    prepare_program();
    test_settings.direct_test = true;
    test_settings.operation_mode = 4;
    test_settings.packets_per_transmit = run.credits;

    Direction tx, rx;
    pc.chip(0).add_wire_observer([&](WireDirection d, std::span<const uint8_t> bytes, uint64_t at_ns) {
        (d == WireDirection::Tx ? tx : rx).frames.push_back({bytes.size(), at_ns});
    });
    tx.frames.reserve(200'000);
    rx.frames.reserve(200'000);

    con.key_after_ms(PC_ESC, PROGRAMMING_MS + RUN_SECONDS * 1000);
    con.key('x');
    const uint64_t accesses_before = pc.port_access_count();
    const uint64_t host_before = wall_ns();
    const uint64_t simulated_before = pc.now_ns();
    run_advanced_diagnostic(1);
    Outcome out;
    out.host_ns = double(wall_ns() - host_before);
    out.simulated_ns = double(pc.now_ns() - simulated_before);
    const uint64_t accesses = pc.port_access_count() - accesses_before;
    tx.sum();
    rx.sum();

    const RunCounters& rc = run_counters;
    const double counted_rx = double(rc.rx_kbytes) * 1024 + rc.rx_byte_remainder;
    const double frames = double(tx.frames.size());
    if (run.print) print_figures(run, tx, rx, frames, double(accesses), counted_rx);

    // A gross failure: hardly anything went out, or frames went missing.
    out.sane = frames >= 1000 && tx.ratio() >= 0.01 && counted_rx >= 0.99 * tx.bytes;
    return out;
}

// Host nanoseconds per word streamed into transmit memory through the data port, one
// access at a time and as the program's frames go, by strings of a frame's words (a
// 1514-byte frame here): what most of a frame's accesses are.
double host_ns_per_streamed_word(bool strings) {
    SimPc& pc = attach_bench("", TimeMode::Virtual);
    const uint16_t base = 0x300;
    constexpr uint32_t words = 4'000'000;
    constexpr uint32_t frame_words = 757;
    static uint8_t frame[2 * frame_words];
    pc.out8(base, 0xF8);
    const uint64_t start = wall_ns();
    if (strings) {
        for (uint32_t i = 0; i < words / frame_words; ++i)
            port_outs16(uint16_t(base + 4), frame, frame_words);
    } else {
        for (uint32_t i = 0; i < words; ++i) port_out16(uint16_t(base + 4), uint16_t(i));
    }
    const uint32_t done = strings ? words / frame_words * frame_words : words;
    return double(wall_ns() - start) / done;
}

}   // namespace

// With the argument "speed", only the last figure (for profiling).
int main(int argc, char** argv) {
    const bool speed_only = argc > 1 && std::string_view(argv[1]) == "speed";
    bool sane = true;
    // The run as the user starts it, then with the chip's two buffers both in use (two
    // frames in flight) and with a frame waiting in the program as well (three).
    for (TimeMode time : {TimeMode::Real, TimeMode::Virtual})
        for (uint16_t credits : {1, 2, 3})
            if (!speed_only) sane = measure(Run{credits, time, default_bus_ns}).sane && sane;
    // An ISA-like bus: the port accesses, not the wire, set the pace.
    for (uint16_t credits : {1, 2})
        if (!speed_only) sane = measure(Run{credits, TimeMode::Virtual, 1000}).sane && sane;

    // How fast virtual time runs: the default run's simulated seconds per host second,
    // the best of three runs (a shared host's other work only ever slows a run down).
    double per_host_second = 0;
    for (int round = 0; round < 3; ++round) {
        const Outcome speed = measure(Run{1, TimeMode::Virtual, default_bus_ns, false});
        sane = speed.sane && sane;
        if (speed.host_ns > 0)
            per_host_second = std::max(per_host_second, speed.simulated_ns / speed.host_ns);
    }
    std::printf("bench_advanced_run: virtual time's speed, mode 4, 1 frame in flight, best of 3\n");
    report("simulated seconds per host second", per_host_second, "", "bound: at least 30",
           per_host_second >= 30);
    report("host time per streamed word, by strings", host_ns_per_streamed_word(true), "ns",
           "no bound: it explains the figure above", true);
    report("host time per streamed word, one access", host_ns_per_streamed_word(false), "ns", "no bound",
           true);
    return sane ? bench_exit_code() : 1;
}
