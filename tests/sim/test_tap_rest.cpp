// A key wait in real time with a TAP cable plugged in: the host rests until a key, the
// next event or a frame on the interface's descriptor, and a frame that comes is taken at
// its time and off the descriptor, wanted or not. The interface is a SOCK_SEQPACKET
// socket pair (one frame per read and write, as a TAP), the host's clock the test's own.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "sim/tap_cable.h"
#include "support/sim_bench.h"

namespace {

constexpr uint16_t BASE = 0x300;
constexpr uint64_t forever = std::numeric_limits<uint64_t>::max();

void reg_out(uint8_t reg, uint8_t value) {
    port_out8(BASE, reg);
    port_out8(BASE + 4, value);
}

uint8_t reg_in(uint8_t reg) {
    port_out8(BASE, reg);
    return port_in8(BASE + 4);
}

// A host clock that moves only when the test moves it (or the PC sleeps on it).
struct StillClock final : HostClock {
    uint64_t now = 0;
    uint64_t now_ns() override { return now; }
    void sleep_until(uint64_t ns) override {
        if (ns > now) now = ns;
    }
};

// The bench's cards (one or two, base 300 and 340) all on one stand-in interface, in
// real time on the test's clock, their receivers open to everything (or off).
struct TapRestBench {
    explicit TapRestBench(const char* bench_text, bool receiver_on = true)
        : bench(bench_text, TimeMode::Real) {
        int fds[2] = {-1, -1};
        ok = ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0;
        host = fds[0];
        segment_fd = fds[1];
        segment = TapSegment::over_descriptor(fds[1], "fake0");
        for (size_t i = 0; i < bench.pc.adapter_count(); ++i)
            bench.pc.board(i).set_cable(segment->make_cable());
        bench.pc.set_host_clock(&clock);
        bench.pc.set_pacing_observer([this](uint64_t, bool resting) { ++(resting ? rests : runs); });
        bench.pc.chip(0).add_wire_observer([this](WireDirection d, std::span<const uint8_t>, uint64_t at) {
            if (d == WireDirection::Rx) arrivals.push_back(at);
        });
        reg_out(0x05, receiver_on ? 0x03 : 0x00);
        clock.now = bench.pc.now_ns();
    }
    ~TapRestBench() {
        bench.pc.set_host_clock(nullptr);
        close_host();
    }
    TapRestBench(const TapRestBench&) = delete;
    TapRestBench& operator=(const TapRestBench&) = delete;

    void send(uint8_t fill) {
        std::vector<uint8_t> frame(60, fill);
        std::fill_n(frame.begin(), 6, uint8_t(0xFF));
        ASSERT_EQ(::write(host, frame.data(), frame.size()), ssize_t(frame.size()));
    }
    void close_host() {
        if (host >= 0) ::close(host);
        host = -1;
    }
    // What the console's wait does with what the PC asked: true when one of the rest's
    // descriptors is readable within the time given.
    bool rest_woken(int timeout_ms) {
        std::vector<pollfd> p;
        for (const int fd : bench.pc.rest_descriptors()) p.push_back({fd, POLLIN, 0});
        return !p.empty() && ::poll(p.data(), p.size(), timeout_ms) > 0;
    }
    std::vector<int> descriptors() const {
        const auto fds = bench.pc.rest_descriptors();
        return {fds.begin(), fds.end()};
    }

    SimBench bench;
    StillClock clock;
    bool ok = false;
    int host = -1;
    int segment_fd = -1;
    std::shared_ptr<TapSegment> segment;
    unsigned rests = 0, runs = 0;   // pacing points where the program rests, and others
    std::vector<uint64_t> arrivals;
};

// An idle menu rests until a key however long it stays: with one card or two on the
// interface, one descriptor to wait on, and no pacing point between the rests.
TEST(TapKeyWait, IdleWaitRestsUntilAKeyOrAFrame) {
    for (const char* text : {"", "base=300,340"}) {
        TapRestBench t(text);
        ASSERT_TRUE(t.ok);
        t.clock.now += 1'000'000;
        EXPECT_EQ(t.bench.pc.key_wait(), forever) << text;
        EXPECT_EQ(t.descriptors(), std::vector<int>{t.segment_fd}) << text;
        EXPECT_FALSE(t.rest_woken(0)) << text;

        t.clock.now += 10'000'000'000;   // ten seconds at the menu
        const unsigned runs_before = t.runs;
        EXPECT_EQ(t.bench.pc.key_wait(), forever) << text;
        EXPECT_EQ(t.rests, 2u) << text << ": one resting point for each wait";
        EXPECT_EQ(t.runs, runs_before) << text << ": none on the way up to the host's clock";
        EXPECT_EQ(t.bench.pc.now_ns(), t.clock.now) << text;
    }
}

// A frame sent while the host rests wakes it; the next wait brings simulated time up to
// the host's clock, the frame starts on the wire then and reaches the receiver a frame's
// time later, and the descriptor is quiet.
TEST(TapKeyWait, FrameDuringTheRestWakesItAndArrivesAtItsTime) {
    TapRestBench t("");
    ASSERT_TRUE(t.ok);
    t.clock.now += 1'000'000;
    ASSERT_EQ(t.bench.pc.key_wait(), forever);
    EXPECT_NE(reg_in(0xF0), 0x01) << "nothing received yet";

    t.send(0x5A);
    ASSERT_TRUE(t.rest_woken(10'000)) << "the frame ends the rest";
    t.clock.now += 3'000'000;   // the host woke 3 ms into the rest
    const uint64_t woken_at = t.clock.now;
    uint64_t rest = t.bench.pc.key_wait();
    // The receiver's own events (the frame taken into memory, its interrupt) may follow.
    for (int n = 0; n < 10 && rest != forever; ++n) {
        t.clock.now += rest;
        rest = t.bench.pc.key_wait();
    }
    EXPECT_EQ(rest, forever);
    ASSERT_EQ(t.arrivals.size(), 1u);
    const uint64_t frame_time = (8 + 64) * t.bench.pc.chip(0).wire_byte_ns();   // padded, with its FCS
    EXPECT_EQ(t.arrivals[0], woken_at + frame_time) << "put on the wire at the host's time of the wake";
    EXPECT_EQ(reg_in(0xF0), 0x01) << "a frame is waiting in receive memory";
    EXPECT_EQ(t.descriptors(), std::vector<int>{t.segment_fd});
    EXPECT_FALSE(t.rest_woken(0)) << "the frame was read off the descriptor";
}

// Frames nobody takes (the receiver off) are read off all the same, however many: the
// waits that follow read them as the wire carries them, one after the other, and then
// rest again, with the descriptor quiet. A far end that goes (end of file, readable for
// ever) ends the watch.
TEST(TapKeyWait, FramesNobodyTakesAndAGoneHostDoNotKeepTheWaitAwake) {
    struct Case {
        unsigned frames;
        bool close_host;
    };
    for (const Case c : {Case{1, false}, Case{TapSegment::frames_per_poll + 36, false}, Case{0, true}}) {
        const std::string what = std::to_string(c.frames) + " frames" + (c.close_host ? ", host gone" : "");
        TapRestBench t("", false);
        ASSERT_TRUE(t.ok);
        t.clock.now += 1'000'000;
        ASSERT_EQ(t.bench.pc.key_wait(), forever) << what;
        for (unsigned i = 0; i < c.frames; ++i) t.send(uint8_t(i));
        if (c.close_host) t.close_host();
        ASSERT_TRUE(t.rest_woken(10'000)) << what;

        unsigned waits = 0;
        uint64_t rest = 0;
        do {
            t.clock.now += rest == 0 ? 10'000 : rest;
            rest = t.bench.pc.key_wait();
            ++waits;
        } while (rest != forever && waits < 1000);
        // A wait for each frame's arrival at most, and the last one rests until a key.
        EXPECT_LE(waits, c.frames + 1) << what;
        EXPECT_EQ(rest, forever) << what;
        EXPECT_EQ(t.segment->counters().from_host, c.frames) << what;
        ASSERT_EQ(t.arrivals.size(), c.frames) << what << ": every one on the wire";
        const uint64_t period = (8 + 64 + 12) * t.bench.pc.chip(0).wire_byte_ns();
        for (size_t k = 1; k < t.arrivals.size(); ++k)
            EXPECT_GE(t.arrivals[k] - t.arrivals[k - 1], period) << what << ", frame " << k;
        EXPECT_NE(reg_in(0xF0), 0x01) << what << ": and the receiver off took none";
        EXPECT_EQ(t.descriptors(), c.close_host ? std::vector<int>{} : std::vector<int>{t.segment_fd})
            << what;
        EXPECT_FALSE(t.rest_woken(0)) << what;
    }
}

}   // namespace
