// The advanced run against the wire's own pace: frames from the host over a TAP cable come
// no faster than the link carries them, and frames of length 0 take a minimum frame's time,
// so neither the counters nor the throughput lines ever show more than the wire can carry.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/settings.h"
#include "chip/registers.h"
#include "diag/advanced.h"
#include "diag/isr.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "sim/tap_cable.h"
#include "support/diag_support.h"
#include "support/sim_bench.h"
#include "support/test_devices.h"
#include "support/ui_test_support.h"

namespace {

constexpr uint16_t BASE = 0x300;
// Programming the chip at a run's start takes two waits of 100 ms.
constexpr uint32_t programming_ms = 200;

bool result_lines_shown(const HeadlessConsole& c) { return shows_at(c, 4, 9, "RX Perf"); }

// The figure of a throughput line, "RX Perf       00000099 KB".
long perf_figure(const Snapshot& shot, int row) { return std::stol(shot.cols(row, 18, 25)); }

// The host's end of a stand-in interface (a SOCK_SEQPACKET socket pair, one frame per
// read and write, as a TAP), sending a burst of frames into it as soon as the run's window
// has opened: as fast as the interface takes them, at every point of the PC. What the
// adapter sends to the host is read off and dropped.
class HostBurst : public SimDevice {
public:
    HostBurst(SimPc& pc, unsigned frames, size_t length) : frames_(frames), frame_(length, 0x5A) {
        int fds[2] = {-1, -1};
        ok_ = ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0;
        host_ = fds[0];
        pc.board(0).set_cable(TapSegment::over_descriptor(fds[1], "fake0")->make_cable());
        std::fill_n(frame_.begin(), 6, uint8_t(0xFF));   // broadcast: every receiver takes it
        for (uint16_t port = 0x0F00; port < 0x0FFF && !pc.attach_device(port, 1, -1, *this); ++port) {}
    }
    ~HostBurst() override {
        if (host_ >= 0) ::close(host_);
    }
    HostBurst(const HostBurst&) = delete;
    HostBurst& operator=(const HostBurst&) = delete;

    bool ok() const { return ok_; }
    unsigned sent() const { return sent_; }

    uint8_t io_read8(uint16_t, uint64_t) override { return 0xFF; }
    void io_write8(uint16_t, uint8_t, uint64_t) override {}
    void advance_to(uint64_t now) override {
        last_ns_ = now;
        uint8_t drain[2048];
        while (::read(host_, drain, sizeof drain) > 0) {}
        if (!run_record.window_opened) return;
        while (sent_ < frames_) {
            frame_[14] = uint8_t(sent_);
            if (::write(host_, frame_.data(), frame_.size()) != ssize_t(frame_.size())) return;
            ++sent_;
        }
    }
    uint64_t next_event_ns() const override {
        return sent_ < frames_ ? last_ns_ + 10'000 : std::numeric_limits<uint64_t>::max();
    }
    bool irq_line() const override { return false; }
    void quiesce() override {}

private:
    unsigned frames_;
    std::vector<uint8_t> frame_;
    int host_ = -1;
    bool ok_ = false;
    unsigned sent_ = 0;
    uint64_t last_ns_ = 0;
};

// In 1 Mbit/s mode a thousand frames sent by the host at once: each arrives a whole
// frame's time after the one before, the program counts every one as received or the chip
// counts it dropped, and RX Perf stays under the wire's ceiling (125,000 bytes a second,
// 122 KB).
TEST(WireRate, HostBurstOverATapCableComesAtTheWiresRate) {
    constexpr unsigned burst = 1000;
    constexpr size_t length = 200;   // 204 bytes with the FCS: the burst takes 1.8 s
    constexpr uint32_t run_ms = 2000;
    constexpr long ceiling_kb = 125'000 / 1024;

    SimBench bench("cable=none");
    HeadlessConsole con;
    start_program();
    HostBurst host(bench.pc, burst, length);
    ASSERT_TRUE(host.ok());
    std::vector<uint64_t> arrivals;
    bench.pc.chip(0).add_wire_observer([&](WireDirection d, std::span<const uint8_t>, uint64_t at) {
        if (d == WireDirection::Rx) arrivals.push_back(at);
    });
    ScreenProbe result(bench.pc, con, result_lines_shown);

    test_settings.direct_test = true;
    test_settings.operation_mode = 5;   // 1M HOMENET
    test_settings.start_length = 60;
    test_settings.end_length = 60;
    con.key_after_ms(PC_ESC, programming_ms + run_ms);
    con.key_after_ms('x', 5);
    run_advanced_diagnostic(1);

    EXPECT_EQ(host.sent(), burst);
    ASSERT_EQ(arrivals.size(), size_t(burst)) << "every frame sent reached the wire";
    const uint64_t period = (8 + length + 4 + 12) * 8000;
    for (size_t k = 1; k < arrivals.size(); ++k)
        ASSERT_GE(arrivals[k] - arrivals[k - 1], period) << "frame " << k;

    const uint32_t dropped = reg_read(BASE, 0x07);   // the chip's count, since no one read it
    EXPECT_LT(dropped, 255u) << "the count saturates there";
    EXPECT_EQ(run_counters.rx_frame_count + dropped, burst);
    ASSERT_TRUE(result.shot.has_value());
    EXPECT_GT(perf_figure(*result.shot, 9), 0);
    EXPECT_LE(perf_figure(*result.shot, 9), ceiling_kb) << result.shot->row(9);
}

// Frames of length 0 are padded to the minimum like any short frame: at 100 Mbit/s no
// more of them complete than minimum frames would (one per 84 byte times, 6.72 us).
TEST(WireRate, ZeroLengthFramesTakeAMinimumFramesTime) {
    SimBench bench;
    HeadlessConsole con;
    start_program();
    constexpr uint32_t run_ms = 100;
    test_settings.direct_test = true;
    test_settings.operation_mode = 4;   // 100M Full Duplex
    test_settings.start_length = 0;
    test_settings.end_length = 0;
    con.key_after_ms(PC_ESC, programming_ms + run_ms);
    con.key_after_ms('x', 5);
    run_advanced_diagnostic(1);

    const uint64_t window_ns = run_window_us(run_record) * 1000;
    const uint64_t most = window_ns / ((8 + 64 + 12) * 80) + 1;
    EXPECT_GT(run_counters.tx_done_count, most / 2);
    EXPECT_LE(run_counters.tx_done_count, most);
    EXPECT_EQ(run_counters.rx_frame_count, run_counters.tx_done_count) << "each padded frame came back";
}

}   // namespace
