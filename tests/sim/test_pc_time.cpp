// The PC's one model of time and what the chip's timing means for the program: wait
// points in virtual and real time, real time against a host clock of the test's own,
// queued completions through the program's own service, and the 8-bit board.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "app/settings.h"
#include "chip/registers.h"
#include "chip/wx7300_regs.h"
#include "diag/advanced.h"
#include "diag/isr.h"
#include "platform/headless.h"
#include "platform/host.h"
#include "platform/keys.h"
#include "platform/machine.h"
#include "platform/machine_sim.h"
#include "sim/device.h"
#include "sim/wx7300.h"
#include "support/diag_support.h"
#include "support/sim_bench.h"

namespace {

constexpr uint16_t BASE = 0x300;
constexpr uint16_t DATA = BASE + 4;

uint8_t reg_in(uint8_t reg) {
    port_out8(BASE, reg);
    return port_in8(DATA);
}

void reg_out(uint8_t reg, uint8_t value) {
    port_out8(BASE, reg);
    port_out8(DATA, value);
}

// A frame of length bytes into the buffer being filled, and its request.
void send(uint16_t length) {
    port_out8(BASE, 0xF8);
    for (uint16_t i = 0; i < length; i += 2) port_out16(DATA, i);
    reg_out(0xFC, uint8_t(length));
    reg_out(0xFD, uint8_t(length >> 8));
    reg_out(0x02, 0x01);
}

// A device whose only event is at a time the test sets.
struct OneEvent final : SimDevice {
    uint64_t at = UINT64_MAX;
    uint64_t ran_at = 0;
    uint8_t io_read8(uint16_t, uint64_t) override { return 0xFF; }
    void io_write8(uint16_t, uint8_t, uint64_t) override {}
    void advance_to(uint64_t now) override {
        if (now >= at) {
            ran_at = now;
            at = UINT64_MAX;
        }
    }
    uint64_t next_event_ns() const override { return at; }
    bool irq_line() const override { return false; }
    void quiesce() override {}
};

// A host clock that stands still unless the PC sleeps on it, or the test moves it.
struct TestClock final : HostClock {
    uint64_t now = 0;
    std::vector<uint64_t> sleeps;   // what each sleep waited for
    uint64_t now_ns() override { return now; }
    void sleep_until(uint64_t ns) override {
        sleeps.push_back(ns);
        if (ns > now) now = ns;
    }
};

TEST(SimPcWaitPoints, VirtualKeyPollMovesToTheNextEventOrBySmallStep) {
    SimBench bench("none");
    OneEvent device;
    ASSERT_TRUE(bench.pc.attach_device(0x200, 1, -1, device));
    const uint64_t t0 = bench.pc.now_ns();
    device.at = t0 + 300;
    machine_key_poll_point();
    EXPECT_EQ(bench.pc.now_ns(), t0 + 300) << "no further than the event";
    EXPECT_EQ(device.ran_at, t0 + 300) << "which runs at its own time";
    // With nothing due, a poll is a small step: a poll loop always moves the clock.
    const uint64_t t1 = bench.pc.now_ns();
    machine_key_poll_point();
    const uint64_t step = bench.pc.now_ns() - t1;
    EXPECT_GT(step, 0u);
    EXPECT_LE(step, 100'000u);
}

// Real time is virtual time paced: a key poll moves the clock as in virtual time, and
// only at the pacing points does the host look at its clock, sleeping while simulated
// time is ahead of it.
TEST(SimPcWaitPoints, RealKeyPollMovesAsInVirtualTimeAndThePacingPointsSleep) {
    SimBench bench("none", TimeMode::Real);
    TestClock clock;   // a host infinitely fast: its clock moves only when it sleeps
    bench.pc.set_host_clock(&clock);
    OneEvent device;
    ASSERT_TRUE(bench.pc.attach_device(0x200, 1, -1, device));
    const uint64_t t0 = bench.pc.now_ns();

    device.at = t0 + 300;
    machine_key_poll_point();
    EXPECT_EQ(bench.pc.now_ns(), t0 + 300) << "no further than the event";
    EXPECT_EQ(device.ran_at, t0 + 300) << "which runs at its own time";
    const uint64_t t1 = bench.pc.now_ns();
    machine_key_poll_point();
    EXPECT_EQ(bench.pc.now_ns() - t1, 1000u) << "the same step as in virtual time";

    // A polling loop over 25 ms of simulated time: the host sleeps at two pacing points
    // (one at most every 10 ms), each time until the PC's clock.
    while (bench.pc.now_ns() < t0 + 25'000'000) machine_key_poll_point();
    ASSERT_EQ(clock.sleeps.size(), 2u);
    EXPECT_GE(clock.sleeps[0], 10'000'000u);
    EXPECT_LE(clock.sleeps[0], 10'001'000u);
    EXPECT_GE(clock.sleeps[1] - clock.sleeps[0], 10'000'000u);
    EXPECT_LE(clock.sleeps[1] - clock.sleeps[0], 10'001'000u);

    // A delay waits out its time on the host's clock, event by event and pacing point by
    // pacing point; its end is one.
    clock.sleeps.clear();
    const uint64_t before = bench.pc.now_ns();
    device.at = before + 3'000'000;
    delay_ms(25);
    EXPECT_EQ(bench.pc.now_ns(), before + 25'000'000);
    EXPECT_EQ(device.ran_at, before + 3'000'000);
    ASSERT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(clock.sleeps.back(), before + 25'000'000) << "the host slept to the delay's end";
    for (size_t i = 1; i < clock.sleeps.size(); ++i)
        EXPECT_LE(clock.sleeps[i] - clock.sleeps[i - 1], 10'000'000u);

    // A host that lags: simulated time behind its clock stays behind, and polls still
    // stop at every event.
    clock.now = bench.pc.now_ns() + 50'000'000;
    clock.sleeps.clear();
    const uint64_t lagging = bench.pc.now_ns();
    device.at = lagging + 2'000;
    machine_key_poll_point();
    machine_key_poll_point();
    EXPECT_EQ(device.ran_at, lagging + 2'000);
    EXPECT_EQ(bench.pc.now_ns(), lagging + 2'000) << "the poll's own step, never a jump to the host";
    EXPECT_TRUE(clock.sleeps.empty());
}

// A key wait: simulated time comes up to the host's clock, every event in between at its
// own time, and the host may then rest until the next event is due.
TEST(SimPcWaitPoints, RealKeyWaitCatchesUpAndRestsUntilTheNextEvent) {
    SimBench bench("none", TimeMode::Real);
    TestClock clock;
    bench.pc.set_host_clock(&clock);
    OneEvent device;
    ASSERT_TRUE(bench.pc.attach_device(0x200, 1, -1, device));
    std::vector<std::pair<uint64_t, bool>> points;
    bench.pc.set_pacing_observer([&](uint64_t host, bool resting) { points.emplace_back(host, resting); });
    const uint64_t t0 = bench.pc.now_ns();

    clock.now = t0 + 40'000'000;
    device.at = t0 + 2'000'000;
    EXPECT_EQ(machine_key_wait_point(), UINT64_MAX) << "nothing pending: rest until a key";
    EXPECT_EQ(device.ran_at, t0 + 2'000'000);
    EXPECT_EQ(bench.pc.now_ns(), t0 + 40'000'000);
    EXPECT_TRUE(clock.sleeps.empty());
    ASSERT_FALSE(points.empty());
    EXPECT_EQ(points.back(), std::make_pair(t0 + 40'000'000, true))
        << "a pacing point where the program rests";

    device.at = t0 + 47'000'000;
    EXPECT_EQ(machine_key_wait_point(), 7'000'000u) << "until the event is due";
    EXPECT_EQ(bench.pc.now_ns(), t0 + 40'000'000) << "the host's clock has not moved";

    // Virtual time does not follow the host: a key wait is a key poll.
    SimBench virtual_bench("none");
    const uint64_t v0 = virtual_bench.pc.now_ns();
    machine_key_wait_point();
    EXPECT_EQ(virtual_bench.pc.now_ns() - v0, 1000u);
}

// The program's own service and two completions latched before it runs: each write-back
// of status bit 1 acknowledges one, so two credits come back and TX Count steps twice.
TEST(SimPcCompletions, TwoCompletionsBeforeTheServiceGiveTwoCredits) {
    SimBench bench;
    start_program();
    ASSERT_EQ(adapter_info.adapter_count, 1);
    hook_nic_interrupt(3);
    port_out8(0x21, uint8_t(port_in8(0x21) & ~0x08));
    reg_out(0xFF, wx_mask_running);

    const bool was = interrupts_disable();
    send(60);
    send(100);
    delay_ms(1);   // both on the wire and done while the service cannot run
    EXPECT_EQ(run_counters.tx_done_count, 0u);
    interrupts_restore(was);
    delay_ms(1);
    EXPECT_EQ(run_counters.tx_done_count, 2u);
    EXPECT_EQ(run_counters.tx_credits, 2u);
    EXPECT_EQ(run_counters.interrupt_count, 2u);
    EXPECT_EQ(reg_in(0xFE) & 0x02, 0) << "nothing left to acknowledge";
}

// An 8-bit board on the 16-bit bus: a word access is two byte accesses, at the port and
// the one after it (which the board does not decode); so is each word of a string.
TEST(SimPcBoards, SixteenBitAccessOnAnEightBitBoardIsTwoByteAccesses) {
    struct Case {
        const char* bench;
        uint16_t vendor_word;      // a word read of register 0x28 at the data port
        uint8_t write_position;    // after one word written into transmit memory
        uint8_t string_position;   // after a string of three more
    };
    const Case cases[] = {
        {"io=word", 0x0058, 2, 8},   // the register's byte in the low half; two bytes of memory
        {"io=byte", 0xFF58, 1, 4},   // the byte, then the floating port above it; one byte
    };
    for (const Case& c : cases) {
        SimBench bench(c.bench);
        port_out8(BASE, 0x28);
        EXPECT_EQ(port_in16(DATA), c.vendor_word) << c.bench;
        uint8_t read[4];
        const uint64_t before = bench.pc.port_access_count();
        port_ins16(DATA, read, 2);
        EXPECT_EQ(bench.pc.port_access_count() - before, 2u) << c.bench << ": the processor's accesses";
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(read[2 * k], uint8_t(c.vendor_word)) << c.bench;
            EXPECT_EQ(read[2 * k + 1], uint8_t(c.vendor_word >> 8)) << c.bench;
        }
        port_out8(BASE, 0xF8);
        port_out16(DATA, 0x1234);
        EXPECT_EQ(reg_in(0x20), c.write_position) << c.bench;
        port_out8(BASE, 0xF8);
        const uint8_t words[6] = {1, 2, 3, 4, 5, 6};
        port_outs16(DATA, words, 3);
        EXPECT_EQ(reg_in(0x20), c.string_position) << c.bench;
    }
}

// The advanced run in real time against a host clock that charges 10 ns for every port
// access and every look at the clock (a host ten times slower than the bus): the wire
// carries the same frames at the same simulated times as in virtual time. Nothing sleeps
// and nothing is timed.
struct SlowHost final : HostClock {
    SimPc* pc = nullptr;
    uint64_t reads = 0;
    uint64_t slept = 0;
    uint64_t now_ns() override { return (pc->port_access_count() + ++reads) * 10 + slept; }
    void sleep_until(uint64_t ns) override {
        const uint64_t now = now_ns();
        if (ns > now) slept += ns - now;
    }
};

std::vector<std::pair<size_t, uint64_t>> advanced_run_on_the_wire(TimeMode mode, uint16_t credits) {
    SimBench bench("", mode);
    SlowHost host;
    host.pc = &bench.pc;
    bench.pc.set_host_clock(&host);
    HeadlessConsole con;
    start_program();
    test_settings.direct_test = true;
    test_settings.operation_mode = 4;
    test_settings.packets_per_transmit = credits;

    std::vector<std::pair<size_t, uint64_t>> wire;
    bench.pc.chip(0).add_wire_observer([&](WireDirection d, std::span<const uint8_t> bytes, uint64_t at) {
        if (d == WireDirection::Tx) wire.emplace_back(bytes.size(), at);
    });
    con.key_after_ms(PC_ESC, 230);
    con.key('x');
    run_advanced_diagnostic(1);
    bench.pc.set_host_clock(nullptr);
    return wire;
}

TEST(SimPcRealTime, SlowHostShowsTheSameWireTimingAsVirtualTime) {
    for (uint16_t credits : {1, 2}) {
        const auto virtual_wire = advanced_run_on_the_wire(TimeMode::Virtual, credits);
        const auto real_wire = advanced_run_on_the_wire(TimeMode::Real, credits);
        EXPECT_GT(virtual_wire.size(), 100u) << credits;
        EXPECT_EQ(real_wire, virtual_wire) << credits << " frame(s) in flight";
    }
}

}   // namespace

namespace {

// A host infinitely fast: its clock moves only when the PC sleeps on it. Every sleep is
// the host resting while simulated time is ahead of it.
struct RestingHost final : HostClock {
    uint64_t now = 0;
    struct Sleep {
        uint64_t from, until;
    };
    std::vector<Sleep> sleeps;
    uint64_t now_ns() override { return now; }
    void sleep_until(uint64_t ns) override {
        sleeps.push_back({now, ns});
        if (ns > now) now = ns;
    }
};

struct PacedRun {
    std::vector<std::tuple<WireDirection, size_t, uint64_t>> wire;
    std::vector<uint32_t> counters;
    uint64_t loop_start_ns = 0, loop_end_ns = 0;   // the run's own window, as it recorded it
    std::vector<RestingHost::Sleep> sleeps;
    uint64_t host_end_ns = 0;
};

PacedRun paced_run(TimeMode time, uint16_t mode, uint16_t credits) {
    SimBench bench("", time);
    RestingHost host;
    bench.pc.set_host_clock(&host);
    HeadlessConsole con;
    start_program();
    test_settings.direct_test = true;
    test_settings.operation_mode = mode;
    test_settings.packets_per_transmit = credits;
    PacedRun run;
    bench.pc.chip(0).add_wire_observer([&](WireDirection d, std::span<const uint8_t> bytes, uint64_t at) {
        run.wire.emplace_back(d, bytes.size(), at);
    });
    con.key_after_ms(PC_ESC, 260);
    con.key('x');
    run_advanced_diagnostic(1);
    bench.pc.set_host_clock(nullptr);
    run.loop_start_ns = run_record.start_us * 1000;
    run.loop_end_ns = run_record.end_us * 1000;
    const RunCounters& c = run_counters;
    run.counters = {
        c.tx_done_count,      c.rx_frame_count,       c.tx_length,           c.tx_kbytes,      c.rx_kbytes,
        c.hw_crc_error_count, c.soft_crc_error_count, c.fifo_overflow_count, c.runt_count,     c.tx_credits,
        c.last_rx_length,     c.tx_byte_remainder,    c.rx_byte_remainder,   c.interrupt_count};
    run.sleeps = host.sleeps;
    run.host_end_ns = host.now;
    return run;
}

}   // namespace

// The advanced run in real time on a host that is always ahead: it sleeps at every pacing
// point, each time until the PC's clock, at most a pacing interval of simulated time
// apart, and the run reaches the same frames at the same times, the same counters and
// the same end as in virtual time.
TEST(SimPcRealTime, HostSleepsWhileAheadAndTheRunIsTheVirtualOne) {
    struct Case {
        uint16_t mode, credits;
    };
    for (const Case c : {Case{2, 1}, Case{4, 1}, Case{4, 2}, Case{5, 3}, Case{2, 3}, Case{5, 1}}) {
        const std::string what =
            "mode " + std::to_string(c.mode) + ", " + std::to_string(c.credits) + " in flight";
        const PacedRun virtual_run = paced_run(TimeMode::Virtual, c.mode, c.credits);
        const PacedRun real_run = paced_run(TimeMode::Real, c.mode, c.credits);
        EXPECT_GT(virtual_run.wire.size(), 20u) << what;
        EXPECT_EQ(real_run.wire, virtual_run.wire) << what;
        EXPECT_EQ(real_run.counters, virtual_run.counters) << what;
        EXPECT_EQ(real_run.loop_start_ns, virtual_run.loop_start_ns) << what;
        EXPECT_EQ(real_run.loop_end_ns, virtual_run.loop_end_ns) << what;
        EXPECT_TRUE(virtual_run.sleeps.empty()) << what;

        // 260 ms of simulated time: a sleep at least every 10 ms of it.
        ASSERT_GE(real_run.sleeps.size(), 26u) << what;
        for (size_t i = 0; i < real_run.sleeps.size(); ++i) {
            const RestingHost::Sleep& s = real_run.sleeps[i];
            EXPECT_GT(s.until, s.from) << what << ": a sleep only while ahead";
            if (i > 0)
                EXPECT_LE(s.until - real_run.sleeps[i - 1].until, 10'001'000u) << what << ", sleep " << i;
        }
        EXPECT_GE(real_run.host_end_ns, real_run.loop_end_ns)
            << what << ": the host followed the run to its end";
    }
}
