// The advanced diagnostic in real time, as the user runs it: mode 4 (100 Mbit/s full
// duplex), the default sweep (60 to 1514 bytes in steps of 1, one frame in flight), the
// loopback plug, for a few seconds of wall time; then the same with two frames in flight. The frames on the wire are timed with
// the PC's clock and compared with what the line carries at 100 Mbit/s for the same
// frames: 8 bytes of preamble, the frame, 4 bytes of FCS and 12 of inter-frame gap.
#include <cstdio>
#include <span>
#include <vector>

#include "app/settings.h"
#include "bench_support.h"
#include "diag/advanced.h"
#include "diag/isr.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "sim/wx7300.h"

namespace {

constexpr uint32_t RUN_SECONDS = 3;
constexpr uint32_t PROGRAMMING_MS = 200;   // the run's two 100 ms waits before its loop
constexpr double NS_PER_BYTE = 80.0;       // 100 Mbit/s
constexpr double OVERHEAD_BYTES = 8 + 12;  // preamble and inter-frame gap (the FCS is in the frame)

struct WireFrame {
    size_t bytes;   // FCS included
    uint64_t at_ns;
};

struct Direction {
    std::vector<WireFrame> frames;
    double bytes = 0;          // frame bytes, FCS included
    double line_ns = 0;        // what they take at the line rate
    double window_ns = 0;      // from the start of the first to the end of the last

    void sum()
    {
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

// One run of the advanced loop for RUN_SECONDS; true unless it failed grossly.
bool measure(uint16_t credits, TimeMode time)
{
    SimPc& pc = attach_bench("", time);
    HeadlessConsole con;
    prepare_program();
    test_settings.direct_test = true;
    test_settings.operation_mode = 4;
    test_settings.packets_per_transmit = credits;

    Direction tx, rx;
    pc.chip(0).add_wire_observer([&](WireDirection d, std::span<const uint8_t> bytes, uint64_t at_ns) {
        (d == WireDirection::Tx ? tx : rx).frames.push_back({bytes.size(), at_ns});
    });
    tx.frames.reserve(200'000);
    rx.frames.reserve(200'000);

    con.key_after_ms(PC_ESC, PROGRAMMING_MS + RUN_SECONDS * 1000);
    con.key('x');
    const uint64_t accesses_before = pc.port_access_count();
    run_advanced_diagnostic(1);
    const uint64_t accesses = pc.port_access_count() - accesses_before;
    tx.sum();
    rx.sum();

    const RunCounters& rc = run_counters;
    const double counted_rx = double(rc.rx_kbytes) * 1024 + rc.rx_byte_remainder;
    const double frames = double(tx.frames.size());
    const double gap_ns = frames > 0 ? (tx.window_ns - tx.line_ns) / frames : 0;
    const double per_frame_accesses = frames > 0 ? double(accesses) / frames : 0;

    std::printf("bench_advanced_run: mode 4, sweep %u-%u step %u, %u frame(s) in flight, loopback plug, %u s of %s\n",
                unsigned(test_settings.start_length), unsigned(test_settings.end_length),
                unsigned(test_settings.length_step), unsigned(credits), RUN_SECONDS,
                time == TimeMode::Real ? "wall time" : "virtual time, 10 ns a port access");
    report("TX frames on the wire", frames, "", "", true);
    report("TX bytes per second", tx.window_ns > 0 ? tx.bytes / (tx.window_ns / 1e9) : 0, "B/s", "", true);
    report("TX ratio to the line rate for the same frames", tx.ratio(), "", "bound: at least 0.97", tx.ratio() >= 0.97);
    report("RX bytes per second", rx.window_ns > 0 ? rx.bytes / (rx.window_ns / 1e9) : 0, "B/s", "", true);
    report("RX ratio to the line rate for the same frames", rx.ratio(), "", "bound: at least 0.97", rx.ratio() >= 0.97);
    report("RX bytes counted by the service / bytes sent", tx.bytes > 0 ? counted_rx / tx.bytes : 0, "",
           "bound: 1.000, every frame back and counted", tx.bytes > 0 && counted_rx / tx.bytes > 0.999);
    report("idle wire between frames, mean", gap_ns / 1000.0, "us", "what the ratio loses", true);
    report("port accesses per frame (copy, drain, service)", per_frame_accesses, "", "", true);
    report("idle wire per port access of a frame", frames > 0 && gap_ns > 0 ? gap_ns / per_frame_accesses : 0, "ns",
           "", true);

    // A gross failure: hardly anything went out, or frames went missing.
    return frames >= 1000 && tx.ratio() >= 0.3 && counted_rx >= 0.99 * tx.bytes;
}

}  // namespace

int main()
{
    // The run as the user starts it: every setting at its default, one frame in flight.
    bool ok = measure(1, TimeMode::Real);
    std::printf("  What limits it: with one frame in flight the chip's wire is idle from the end of each\n"
                "  frame until the next is in its memory: the completion interrupt drains the frame that\n"
                "  came back (receive, half a port access a byte) and returns the credit, and only then\n"
                "  does the loop copy the next frame in (send, half a port access a byte). The idle time is\n"
                "  the simulated port path's cost per access times those accesses.\n");
    // Two frames in flight (the chip's two transmit buffers): the copy of the next frame
    // overlaps the transmission of the one before.
    ok = measure(2, TimeMode::Real) && ok;
    std::printf("  With two frames in flight the copy of the next frame overlaps the wire; what is left\n"
                "  is the host's time for a frame's port accesses against the frame's time on the wire.\n");
    // The program's own share: the default run again in virtual time, where a port
    // access costs 10 ns; the idle wire is then the accesses at that price and nothing
    // more.
    measure(1, TimeMode::Virtual);
    return ok ? 0 : 1;
}
