// The advanced diagnostic run on the simulated bench, in virtual time: mode choice, chip
// programming, the length sweep, pacing and credits, the panel refresh rule, the
// throughput lines, and the protection of its units against the interrupt service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "app/settings.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "diag/advanced.h"
#include "diag/isr.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "platform/machine.h"
#include "sim/wx7300.h"
#include "support/diag_support.h"
#include "support/sim_bench.h"
#include "support/test_devices.h"
#include "support/ui_test_support.h"

namespace {

constexpr uint16_t BASE = 0x300;
// Chip programming at run start takes two 100 ms waits; a stop key queued before the
// run becomes ready this long after the loop has started.
constexpr uint32_t PROGRAMMING_MS = 200;

std::string perf_line(const char* what, uint32_t value) {
    char text[64];
    std::snprintf(text, sizeof text, "%s Perf       %08u KB", what, unsigned(value));
    return text;
}

// The result lines are on the screen: four cells.
bool result_lines_shown(const HeadlessConsole& c) {
    return c.ch(4, 9) == 'R' && c.ch(5, 9) == 'X' && c.ch(6, 9) == ' ' && c.ch(7, 9) == 'P';
}

// Rows 1 to 24 as text and attributes: what the run puts back (row 25 keeps its status
// line).
std::string rows_above_status_line(const HeadlessConsole& c) {
    std::string text;
    for (int row = 1; row <= 24; ++row) {
        text += c.row(row) + "\n";
        for (int column = 1; column <= 80; ++column) text += char(c.attr(column, row));
    }
    return text;
}

// The program on a simulated bench, ready for a run, with the frames on the wire kept.
struct RunBench {
    explicit RunBench(std::string_view sim = "") : bench(sim) {
        start_program();
        if (bench.pc.adapter_count() > 0) {
            bench.pc.chip(0).add_wire_observer(
                [this](WireDirection d, std::span<const uint8_t> bytes, uint64_t) {
                    (d == WireDirection::Tx ? tx_frames : rx_frames).emplace_back(bytes.begin(), bytes.end());
                });
        }
    }
    // A direct run in mode, stopped by ESC after about run_ms of the loop; the result
    // lines stay up for 5 ms, until one more key.
    void direct_run(uint16_t mode, uint32_t run_ms) {
        test_settings.direct_test = true;
        test_settings.operation_mode = mode;
        con.key_after_ms(PC_ESC, PROGRAMMING_MS + run_ms);
        con.key_after_ms('x', 5);
        run_advanced_diagnostic(1);
    }
    std::vector<RegOp> ops() const { return register_ops(trace, BASE); }
    void trace_ports() { bench.pc.set_trace(&trace); }

    HeadlessConsole con;
    SimBench bench;
    std::vector<PortEvent> trace;
    std::vector<std::vector<uint8_t>> tx_frames;
    std::vector<std::vector<uint8_t>> rx_frames;
};

std::vector<RegOp> register_writes(const std::vector<RegOp>& ops) {
    std::vector<RegOp> writes;
    for (const RegOp& op : ops)
        if (op.kind == RegOp::Write && op.reg != 0xF8) writes.push_back(op);
    return writes;
}

RegOp w(uint8_t reg, uint16_t value) { return {RegOp::Write, reg, value, false}; }

// What the run writes to the chip before its loop, in order.
std::vector<RegOp> programming(uint16_t phy, uint16_t reg00, uint16_t reg05 = 0x03) {
    const TestSettings& s = test_settings;
    return {w(0x1F, 0x00),
            w(0x00, 0x01),
            w(0x0C, 0x40),
            w(0x0D, uint16_t(phy & 0xFF)),
            w(0x0E, uint16_t(phy >> 8)),
            w(0x0B, 0x0A),
            w(0x0B, 0x00),
            w(0x1E, 0x01),
            w(0x1F, 0x00),
            w(0xFF, 0x80),
            w(0x00, uint16_t(reg00 & 0xFF)),
            w(0x08, uint16_t(s.reg08_image & 0xFF)),
            w(0x09, uint16_t(s.reg09_image & 0xFF)),
            w(0x0A, uint16_t(s.reg0a_image & 0xFF)),
            w(0x0F, uint16_t(s.reg0f_image & 0xFF)),
            w(0xFF, 0x83),
            w(0x05, reg05)};
}

struct ModeCase {
    uint16_t mode;
    uint16_t reg00_before;
    uint16_t phy;
    uint16_t reg00_after;
    const char* heading;
};

TEST(AdvancedRun, ModeTableProgramsPhyAndRegister0) {
    const ModeCase cases[] = {
        {1, 0x0080, 0x0000, 0x0000, " 10M HF "},  {2, 0x0000, 0x0100, 0x0000, " 10M FD "},
        {3, 0x00C0, 0x2000, 0x0040, " 100M HF "}, {4, 0x0000, 0x2100, 0x0000, " 100M FD "},
        {5, 0x0000, 0x0000, 0x0080, " 1M HPNA "}, {6, 0x0010, 0x0000, 0x0098, " 1M EXT  "},
        {4, 0x0088, 0x2100, 0x0008, " 100M FD "},   // bit 3 from an earlier mode 6 stays
        {0, 0x0011, 0x8000, 0x0011, nullptr},       // none of the six: PHY reset, no heading
        {4, 0x0086, 0x0100, 0x0006, " 10M FD "},    // PHY analog loopback runs as mode 2
        {5, 0x01FF, 0x0100, 0x017F, " 10M FD "},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " reg00 " + std::to_string(c.reg00_before));
        RunBench t;
        test_settings.reg00_image = c.reg00_before;
        t.trace_ports();
        ScreenWatch watch(t.con, t.bench.pc);
        const int panel = watch.when_shown("Now issue the advance diagonostic function");
        t.direct_run(c.mode, 1);

        EXPECT_EQ(test_settings.reg00_image, c.reg00_after);
        const std::vector<RegOp> writes = register_writes(t.ops());
        const std::vector<RegOp> expected = programming(c.phy, c.reg00_after);
        ASSERT_GE(writes.size(), expected.size());
        EXPECT_EQ(std::vector<RegOp>(writes.begin(), writes.begin() + long(expected.size())), expected);
        // At the end: reception off, then the chip's interrupts, and no frame after.
        const std::vector<RegOp> ops = t.ops();
        const std::vector<uint16_t> rx_control = writes_to(ops, 0x05), mask = writes_to(ops, 0xFF);
        EXPECT_EQ(rx_control.back(), 0);
        EXPECT_EQ(mask.back(), 0);
        size_t last_rx_off = 0, last_data = 0;
        for (size_t i = 0; i < ops.size(); ++i) {
            if (ops[i].kind == RegOp::Write && ops[i].reg == 0x05) last_rx_off = i;
            if (ops[i].kind == RegOp::Write && ops[i].reg == 0x02) last_data = i;
        }
        EXPECT_LT(last_data, last_rx_off);

        ASSERT_TRUE(watch.taken(panel).has_value());
        const Snapshot& shot = *watch.taken(panel);
        if (c.heading) {
            EXPECT_EQ(shot.cols(6, 3, 2 + int(std::strlen(c.heading))), c.heading);
        } else {
            EXPECT_EQ(shot.cols(6, 3, 16), std::string(14, ' '));
        }
    }
}

TEST(AdvancedRun, InterruptIsHookedBeforeTheChipIsProgrammedAndPutBackAfter) {
    RunBench t;
    const InterruptHandler before = get_vector(0x0B);
    t.trace_ports();
    t.direct_run(4, 1);
    size_t mask_write = t.trace.size(), first_chip = t.trace.size();
    for (size_t i = 0; i < t.trace.size(); ++i) {
        if (mask_write == t.trace.size() && t.trace[i].kind == PortEvent::Out8 && t.trace[i].port == 0x21)
            mask_write = i;
        if (first_chip == t.trace.size() && (t.trace[i].port == BASE || t.trace[i].port == BASE + 4))
            first_chip = i;
    }
    EXPECT_LT(mask_write, first_chip);
    EXPECT_EQ(t.trace[mask_write].value & 0x08, 0) << "IRQ 3 opened";
    EXPECT_EQ(get_vector(0x0B), before);
    EXPECT_EQ(port_in8(0x21) & 0x08, 0) << "the line stays open after the run";
    EXPECT_EQ(reg_read(BASE, 0x05), 0);
    EXPECT_EQ(reg_read(BASE, 0xFF), 0);
}

TEST(AdvancedRun, RegisterImagesReachTheChipAsLowBytes) {
    RunBench t;
    test_settings.reg05_image = 0x1F2;
    test_settings.reg08_image = 0x131;
    test_settings.reg09_image = 0x22;
    test_settings.reg0a_image = 0x10;
    test_settings.reg0f_image = 0x01;
    test_settings.reg02_image = 0x06;
    t.trace_ports();
    t.direct_run(4, 1);
    const std::vector<RegOp> writes = register_writes(t.ops());
    const std::vector<RegOp> expected = programming(0x2100, 0x00, 0xF3);
    ASSERT_GE(writes.size(), expected.size());
    EXPECT_EQ(std::vector<RegOp>(writes.begin(), writes.begin() + long(expected.size())), expected);
    const std::vector<uint16_t> controls = writes_to(t.ops(), 0x02);
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.front(), 0x07) << "reg02_image with the transmit request";
}

TEST(OperationModeMenu, SixModesChosenWithTheArrows) {
    RunBench t;
    t.con.keys({PC_DOWN, PC_DOWN, PC_DOWN, PC_ENTER, PC_ESC, 'x'});
    ScreenWatch watch(t.con, t.bench.pc);
    const int menu = watch.when_shown(" Operation Mode ");
    t.trace_ports();
    run_advanced_diagnostic(1);

    ASSERT_TRUE(watch.taken(menu).has_value());
    const Snapshot& shot = *watch.taken(menu);
    const char* items[] = {"10M  Half Duplex", "10M  Full Duplex", "100M Half Duplex",
                           "100M Full Duplex", "1M   HOMENET    ", "1M   HOMENET EXT"};
    EXPECT_EQ(shot.cols(8, 25, 25), "\u2554");
    EXPECT_EQ(shot.cols(8, 44, 44), "\u2557");
    EXPECT_EQ(shot.cols(15, 25, 25), "\u255a");
    for (int i = 0; i < 6; ++i) EXPECT_EQ(shot.cols(9 + i, 27, 42), items[i]);
    EXPECT_EQ(shot.attr(27, 9), 0x70);
    EXPECT_EQ(shot.attr(27, 10), 0x4E);
    EXPECT_EQ(shot.attr(30, 8), 0x4F) << "title";

    const std::vector<RegOp> writes = register_writes(t.ops());
    ASSERT_GE(writes.size(), 5u);
    EXPECT_EQ(writes[4], w(0x0E, 0x21)) << "mode 4: PHY control 0x2100";
    EXPECT_EQ(t.con.keys_left(), 0u);
}

TEST(OperationModeMenu, AnalogLoopbackOffersOneItemAndRunsMode2) {
    RunBench t;
    test_settings.reg00_image = 0x0006;
    t.con.keys({PC_DOWN, PC_ENTER, PC_ESC, 'x'});
    ScreenWatch watch(t.con, t.bench.pc);
    const int menu = watch.when_shown("PHY_Analog Loopback");
    const int panel = watch.when_shown("Now issue the advance diagonostic function");
    run_advanced_diagnostic(1);

    ASSERT_TRUE(watch.taken(menu).has_value());
    const Snapshot& shot = *watch.taken(menu);
    EXPECT_EQ(shot.cols(9, 27, 45), "PHY_Analog Loopback");
    EXPECT_EQ(shot.cols(10, 25, 25), "\u255a") << "one item";
    EXPECT_EQ(shot.cols(8, 47, 47), "\u2557");
    EXPECT_EQ(shot.attr(27, 9), 0x70) << "Down on the only item stays on it";
    ASSERT_TRUE(watch.taken(panel).has_value());
    EXPECT_EQ(watch.taken(panel)->cols(6, 3, 10), " 10M FD ");
    EXPECT_EQ(test_settings.reg00_image, 0x0006);
}

TEST(OperationModeMenu, EscLeavesChipSettingsAndScreenAlone) {
    RunBench t;
    test_settings.reg00_image = 0x0080;
    const std::string screen = t.con.screen();
    const std::string attributes = t.con.attributes();
    t.con.key(PC_ESC);
    t.trace_ports();
    run_advanced_diagnostic(1);
    for (const PortEvent& e : t.trace)
        EXPECT_TRUE(e.port != BASE && e.port != BASE + 4 && e.port != 0x21) << describe({e});
    EXPECT_EQ(test_settings.reg00_image, 0x0080);
    EXPECT_EQ(t.con.screen(), screen);
    EXPECT_EQ(t.con.attributes(), attributes);
    EXPECT_EQ(t.con.keys_left(), 0u);
    EXPECT_FALSE(t.con.ran_out_of_keys());
}

struct SweepCase {
    uint16_t start, end, step;
    uint32_t run_ms;
    std::vector<uint16_t> lengths;   // the first frames handed over
};

TEST(AdvancedRun, LengthSweepClimbsAndStartsAgain) {
    const SweepCase cases[] = {
        {60, 62, 1, 1, {60, 61, 62, 60, 61, 62, 60}},
        {100, 60, 1, 1, {100, 100, 100, 100}},
        {60, 1514, 0x200, 1, {60, 572, 1084, 60, 572}},
        {64, 64, 0, 1, {64, 64, 64}},
        // The 32-bit length: a step that carries past 0xFFFF starts the sweep again
        // instead of going on from a small wrapped length.
        {0xFFE0, 0xFFFF, 0x20, 1, {0xFFE0, 0xFFE0, 0xFFE0}},
    };
    for (const SweepCase& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " end " + std::to_string(c.end));
        RunBench t;
        test_settings.start_length = c.start;
        test_settings.end_length = c.end;
        test_settings.length_step = c.step;
        test_settings.packets_per_transmit = 8;
        t.trace_ports();
        t.direct_run(4, c.run_ms);
        const std::vector<uint16_t> sent = programmed_lengths(t.ops());
        ASSERT_GE(sent.size(), c.lengths.size());
        EXPECT_EQ(std::vector<uint16_t>(sent.begin(), sent.begin() + long(c.lengths.size())), c.lengths);
    }
}

struct RecordCase {
    uint16_t mode;
    uint16_t start, end, step;
    uint16_t in_flight;
    uint16_t ns_per_byte;   // the link's: 8 bits at 100, 10 or 1 Mbit/s; 0: none known
};

// The run's own record: its window from the end of the chip's programming to the key,
// and the wire time of the frames whose transmission completed, whatever lengths the
// sweep gives them. The expected wire time is the frames as they went out (padded, with
// their frame check sequence), with preamble and gap, in the order they completed.
TEST(AdvancedRun, RecordsItsWindowAndTheWireTimeOfTheFramesItCompleted) {
    constexpr uint32_t run_ms = 40;
    constexpr uint64_t preamble = 8, gap = 12;
    const RecordCase cases[] = {
        {4, 7, 1514, 523, 2, 80},   // 7 (padded), 530, 1053, then 7 again
        {3, 60, 1514, 1, 1, 80},     {1, 1, 200, 77, 3, 800}, {2, 60, 62, 1, 1, 800},
        {5, 100, 60, 1, 1, 8000},                              // starts above its end: every frame 100 long
        {6, 1500, 1514, 7, 2, 8000}, {0, 60, 1514, 1, 1, 0},   // the PHY left to itself: no rate, no wire time
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " " + std::to_string(c.start) + "-" +
                     std::to_string(c.end) + "/" + std::to_string(c.step));
        RunBench t;
        test_settings.start_length = c.start;
        test_settings.end_length = c.end;
        test_settings.length_step = c.step;
        test_settings.packets_per_transmit = c.in_flight;
        run_record.wire_ns = 12345;   // nothing of an earlier run stays
        const uint64_t before_us = clock_us();
        t.direct_run(c.mode, run_ms);

        const RunRecord& r = run_record;
        EXPECT_EQ(r.mode, c.mode);
        EXPECT_EQ(r.ns_per_byte, c.ns_per_byte);
        ASSERT_TRUE(r.window_opened && r.window_closed);
        EXPECT_GE(r.start_us - before_us, uint64_t{PROGRAMMING_MS} * 1000) << "opens after the programming";
        EXPECT_GE(run_window_us(r), uint64_t{run_ms} * 1000);
        EXPECT_LE(run_window_us(r), uint64_t{run_ms + 5} * 1000);

        const uint32_t completed = run_counters.tx_done_count;
        ASSERT_GT(completed, 0u);
        ASSERT_GE(t.tx_frames.size(), completed);
        uint64_t wire_ns = 0;
        for (uint32_t i = 0; i < completed; ++i)
            wire_ns += (preamble + t.tx_frames[i].size() + gap) * c.ns_per_byte;
        EXPECT_EQ(r.wire_ns, wire_ns) << completed << " frames";
        EXPECT_LE(r.pending_count, c.in_flight) << "frames handed over and not reported complete";
    }
}

// A run on a timed adapter whose transmissions never complete, port accesses costing no
// time: only the loop's key polls move the clock. Returns the adapter's log.
struct PacedRun {
    uint64_t programmed_ns;         // the last write of the chip programming
    std::vector<uint64_t> frames;   // each frame's selection of the transmit memory
};

PacedRun paced_run(uint32_t delay, uint16_t credits) {
    HeadlessConsole con;
    SimBench bench("none");
    TimedAdapter adapter("fault=tx-stuck");
    EXPECT_TRUE(bench.pc.attach_device(BASE, 16, 3, adapter));
    bench.pc.set_port_cost_ns(0);
    start_program();
    test_settings.direct_test = true;
    test_settings.tx_delay_count = delay;
    test_settings.packets_per_transmit = credits;
    con.key_after_ms(PC_ESC, PROGRAMMING_MS + 1);
    con.key('x');
    run_advanced_diagnostic(1);
    const std::vector<uint64_t> programmed = adapter.writes_of(0x05, 0x03);
    EXPECT_EQ(programmed.size(), 1u);
    return {programmed.empty() ? 0 : programmed[0], adapter.selections_of(0xF8)};
}

// The machine time of one loop pass: with no pacing a frame goes out on every pass.
uint64_t pass_ns() {
    const PacedRun run = paced_run(0, 2);
    return run.frames.size() == 2 ? run.frames[1] - run.frames[0] : 0;
}

// Passes from the end of the chip programming to the first frame and from one frame to
// the next, for each pacing count.
TEST(AdvancedRun, PacingCountsLoopPasses) {
    struct Case {
        uint32_t delay;
        uint64_t first;   // passes before the first frame
        uint64_t gap;     // passes from one frame to the next
    } cases[] = {{0, 0, 1}, {1, 1, 1}, {3, 3, 3}, {7, 7, 7}};

    const uint64_t pass = pass_ns();
    ASSERT_GT(pass, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        const PacedRun run = paced_run(c.delay, 5);
        ASSERT_EQ(run.frames.size(), 5u) << "credits for five frames and none returned";
        EXPECT_EQ(run.frames[0] - run.programmed_ns, c.first * pass);
        for (size_t i = 1; i < run.frames.size(); ++i)
            EXPECT_EQ(run.frames[i] - run.frames[i - 1], c.gap * pass) << "frame " << i;
    }
}

// Passes made while waiting for a credit count towards the pacing: once a transmission
// completes, the next frame goes out on the next pass.
TEST(AdvancedRun, PassesWaitingForACreditCountTowardsThePacing) {
    const uint64_t pass = pass_ns();
    ASSERT_GT(pass, 0u);

    HeadlessConsole con;
    SimBench bench("none");
    TimedAdapter adapter("");
    ASSERT_TRUE(bench.pc.attach_device(BASE, 16, 3, adapter));
    bench.pc.set_port_cost_ns(0);
    start_program();
    test_settings.direct_test = true;
    test_settings.tx_delay_count = 3;
    test_settings.start_length = 60;
    test_settings.end_length = 60;
    con.key_after_ms(PC_ESC, PROGRAMMING_MS + 1);
    con.key('x');
    run_advanced_diagnostic(1);

    // The service reads register 0x04 once per completed transmission.
    const std::vector<uint64_t> completions = adapter.selections_of(0x04);
    const std::vector<uint64_t> frames = adapter.selections_of(0xF8);
    ASSERT_GT(completions.size(), 10u);
    ASSERT_GE(frames.size(), completions.size());
    uint64_t longest = 0, shortest_gap = UINT64_MAX;
    for (size_t i = 0; i + 1 < completions.size(); ++i) {
        ASSERT_GE(frames[i + 1], completions[i]);
        longest = std::max(longest, frames[i + 1] - completions[i]);
        shortest_gap = std::min(shortest_gap, frames[i + 1] - frames[i]);
    }
    EXPECT_LE(longest, pass) << "the next frame waited for further passes after its credit came back";
    EXPECT_GE(shortest_gap, 3 * pass) << "and the frames are still three passes apart at least";
    EXPECT_EQ(frames.size() - run_counters.tx_done_count, 1u - run_counters.tx_credits);
}

TEST(AdvancedRun, AdapterOnAnotherLineSendsOnlyItsCredits) {
    RunBench t("irq=5");
    test_settings.packets_per_transmit = 3;
    ScreenProbe probe(t.bench.pc, t.con, result_lines_shown);
    t.direct_run(4, 20);

    EXPECT_EQ(t.tx_frames.size(), 3u);
    EXPECT_EQ(run_counters.tx_done_count, 0u);
    EXPECT_EQ(run_counters.rx_frame_count, 0u);
    EXPECT_EQ(run_counters.interrupt_count, 0);
    EXPECT_EQ(run_counters.tx_credits, 0);
    EXPECT_EQ(run_counters.tx_length, 63u);
    ASSERT_TRUE(probe.shot.has_value());
    EXPECT_EQ(probe.shot->cols(11, 18, 25), "00000000") << "never refreshed";
    EXPECT_EQ(probe.shot->cols(8, 4, 28), perf_line("TX", 0));
}

TEST(AdvancedRun, TransmitKilobytesKeepEveryByteOfLongFrames) {
    RunBench t("irq=5");
    test_settings.start_length = 0xFFFF;
    test_settings.end_length = 0xFFFF;
    test_settings.packets_per_transmit = 2;
    ScreenProbe probe(t.bench.pc, t.con, result_lines_shown);
    t.direct_run(4, 1);
    EXPECT_EQ(run_counters.tx_kbytes, 127u);
    EXPECT_EQ(run_counters.tx_byte_remainder, 1022);
    ASSERT_TRUE(probe.shot.has_value());
    EXPECT_EQ(probe.shot->cols(8, 4, 28), perf_line("TX", 127));
}

// The throughput lines over the panel, then the screen put back.
TEST(AdvancedRun, ThroughputLinesAndScreenRestored) {
    RunBench t;
    const std::string before = rows_above_status_line(t.con);
    ScreenProbe probe(t.bench.pc, t.con, result_lines_shown);
    t.direct_run(4, 50);

    ASSERT_TRUE(probe.shot.has_value());
    const Snapshot& shot = *probe.shot;
    // A run shorter than a second divides by one.
    EXPECT_GT(run_counters.tx_kbytes, 200u);
    EXPECT_EQ(shot.cols(8, 4, 28), perf_line("TX", run_counters.tx_kbytes));
    EXPECT_EQ(shot.cols(9, 4, 28), perf_line("RX", run_counters.rx_kbytes));
    EXPECT_EQ(attr_runs(shot, 8, 4, 28), attr_run(4, 28, 0x4A));
    EXPECT_EQ(attr_runs(shot, 9, 4, 28), attr_run(4, 28, 0x4A));
    EXPECT_EQ(shot.cols(8, 29, 33), "    0") << "the rest of the row keeps the panel";
    EXPECT_EQ(shot.cols(10, 4, 14), "RX  Size   ");
    EXPECT_EQ(shot.cols(11, 18, 25).size(), 8u);
    EXPECT_EQ(shot.cols(25, 8, 71), "Now issue the advance diagonostic function, press <ESC> to quit.");

    EXPECT_EQ(rows_above_status_line(t.con), before);
    EXPECT_EQ(t.con.keys_left(), 0u);
    EXPECT_FALSE(t.con.ran_out_of_keys());
}

// The throughput lines: kilobytes x 1000 / the run's milliseconds, truncated, a run under
// a second counted as one. Whatever the run's length, the figure never exceeds what the
// wire carries: frames of the largest length, three in flight, are the hardest case (the
// frames handed over but not yet sent count too).
struct ThroughputCase {
    const char* name;
    uint16_t mode;
    uint32_t wire_kb_per_s;   // the link's bit rate in kilobytes (1024 bytes) per second
    uint32_t run_ms;
    uint16_t length;   // 0: the default sweep
    uint16_t in_flight;
};

std::ostream& operator<<(std::ostream& out, const ThroughputCase& c) { return out << c.name; }

class Throughput : public testing::TestWithParam<ThroughputCase> {};

TEST_P(Throughput, IsKilobytesPerSecondAndNeverAboveTheWire) {
    const ThroughputCase& c = GetParam();
    RunBench t;
    test_settings.packets_per_transmit = c.in_flight;
    if (c.length != 0) test_settings.start_length = test_settings.end_length = c.length;
    ScreenProbe probe(t.bench.pc, t.con, result_lines_shown);
    t.direct_run(c.mode, c.run_ms);
    ASSERT_TRUE(probe.shot.has_value());
    const std::string tx = probe.shot->cols(8, 4, 28);
    const std::string rx = probe.shot->cols(9, 4, 28);

    // The loop sees the key at its first poll after the key's time: a few milliseconds
    // at most after run_ms.
    auto figure = [](uint32_t kbytes, uint32_t ms) {
        return uint32_t(uint64_t(kbytes) * 1000 / std::max(ms, 1000u));
    };
    bool matched = false;
    for (uint32_t ms = c.run_ms; ms <= c.run_ms + 5 && !matched; ++ms)
        matched = tx == perf_line("TX", figure(run_counters.tx_kbytes, ms)) &&
                  rx == perf_line("RX", figure(run_counters.rx_kbytes, ms));
    EXPECT_TRUE(matched) << tx << " / " << rx << " for " << run_counters.tx_kbytes << " and "
                         << run_counters.rx_kbytes << " KB in about " << c.run_ms << " ms";
    EXPECT_GT(run_counters.rx_kbytes, 0u);
    EXPECT_LE(std::stoul(tx.substr(14, 8)), c.wire_kb_per_s) << tx;
    EXPECT_LE(std::stoul(rx.substr(14, 8)), c.wire_kb_per_s) << rx;
}

INSTANTIATE_TEST_SUITE_P(Runs, Throughput,
                         testing::Values(ThroughputCase{"Fast_0_3s", 4, 12207, 300, 1514, 3},
                                         ThroughputCase{"Fast_0_999s", 4, 12207, 999, 1514, 3},
                                         ThroughputCase{"Fast_1s", 4, 12207, 1000, 1514, 3},
                                         ThroughputCase{"Fast_1_001s", 4, 12207, 1001, 1514, 3},
                                         ThroughputCase{"Fast_1_5s", 4, 12207, 1500, 1514, 3},
                                         ThroughputCase{"Fast_1_999s", 4, 12207, 1999, 1514, 3},
                                         ThroughputCase{"Fast_2_3s", 4, 12207, 2300, 1514, 3},
                                         ThroughputCase{"Fast_3_7s", 4, 12207, 3700, 1514, 3},
                                         ThroughputCase{"FastSweep_1_9s", 4, 12207, 1900, 0, 1},
                                         ThroughputCase{"FastHalf_1_6s", 3, 12207, 1600, 0, 1},
                                         ThroughputCase{"Ten_1_9s", 1, 1220, 1900, 1514, 3},
                                         ThroughputCase{"Ten_2_3s", 2, 1220, 2300, 0, 1},
                                         ThroughputCase{"Home_1_9s", 5, 122, 1900, 1514, 3}),
                         [](const testing::TestParamInfo<ThroughputCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(AdvancedRun, ExtendedKeyStopsTheRunAndItsScanCodeClosesTheResult) {
    RunBench t;
    const std::string before = rows_above_status_line(t.con);
    test_settings.direct_test = true;
    t.con.key_after_ms(PC_F1, PROGRAMMING_MS + 2);
    run_advanced_diagnostic(1);
    EXPECT_EQ(t.con.keys_left(), 0u);
    EXPECT_FALSE(t.con.ran_out_of_keys()) << "the scan code was the second key read";
    EXPECT_EQ(rows_above_status_line(t.con), before);
    EXPECT_GT(run_counters.rx_frame_count, 0u);
}

// Every interrupt handled, the panel rewritten after more than stats_interval of them.
// A handler chained behind the service looks at the panel's RX Count cell each time.
HeadlessConsole* watched_console = nullptr;
std::vector<std::string> rx_cells;
void record_rx_cell() { rx_cells.push_back(watched_console->cols(11, 18, 25)); }

TEST(AdvancedRun, PanelRefreshRule) {
    struct Case {
        uint16_t enable;
        uint16_t interval;
        size_t min_interrupts_between_changes;
        bool refreshed;
    } cases[] = {{1, 15, 16, true}, {1, 0, 1, true}, {1, 3, 4, true}, {1, 65535, 0, false}, {0, 0, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("enable " + std::to_string(c.enable) + " interval " + std::to_string(c.interval));
        RunBench t;
        test_settings.stats_enable = c.enable;
        test_settings.stats_interval = c.interval;
        watched_console = &t.con;
        rx_cells.clear();
        set_vector(0x0B, record_rx_cell);
        t.direct_run(4, 3);

        ASSERT_GT(rx_cells.size(), 100u);
        EXPECT_GT(run_counters.rx_frame_count, 100u);
        size_t changes = 0, since_change = 0, shortest = rx_cells.size();
        for (size_t i = 1; i < rx_cells.size(); ++i) {
            ++since_change;
            if (rx_cells[i] != rx_cells[i - 1]) {
                ++changes;
                shortest = std::min(shortest, since_change);
                since_change = 0;
            }
        }
        if (!c.refreshed) {
            EXPECT_EQ(changes, 0u);
            EXPECT_EQ(rx_cells.back(), "00000000");
            continue;
        }
        EXPECT_GE(shortest, c.min_interrupts_between_changes);
        // A refresh comes within a pass or two of the interrupt that allows it.
        EXPECT_GE(changes, rx_cells.size() / (c.min_interrupts_between_changes + 2));
        size_t first_change = 1;
        while (first_change < rx_cells.size() && rx_cells[first_change] == "00000000") ++first_change;
        EXPECT_GE(first_change, c.interval + 1u)
            << "the first refresh needs more than stats_interval interrupts";
    }
    set_vector(0x0B, nullptr);
}

struct SoftCrcRunCase {
    const char* sim;
    bool soft_check;
    bool hw_counts;
    bool soft_counts;
};

TEST(AdvancedRun, SoftwareCrcCheckOnADamagingBench) {
    const SoftCrcRunCase cases[] = {
        {"fault=sram-corrupt:10", true, false, true},
        {"fault=wire-noise:10", true, true, true},
        {"fault=sram-corrupt:10", false, false, false},
        {"", true, false, false},
    };
    for (const SoftCrcRunCase& c : cases) {
        SCOPED_TRACE(std::string(c.sim) + (c.soft_check ? " -S" : ""));
        RunBench t(c.sim);
        test_settings.rx_check_mode = c.soft_check ? 1 : 0;
        t.direct_run(4, 20);
        const RunCounters& rc = run_counters;
        ASSERT_GT(rc.rx_frame_count, 100u);
        if (c.hw_counts) {
            EXPECT_NEAR(double(rc.hw_crc_error_count), rc.rx_frame_count / 10.0, 2.0);
        } else {
            EXPECT_EQ(rc.hw_crc_error_count, 0u);
        }
        if (c.soft_counts) {
            EXPECT_NEAR(double(rc.soft_crc_error_count), rc.rx_frame_count / 10.0, 2.0);
        } else {
            EXPECT_EQ(rc.soft_crc_error_count, 0u);
        }
        if (c.hw_counts && c.soft_counts) {
            EXPECT_EQ(rc.soft_crc_error_count, rc.hw_crc_error_count);
        }
        EXPECT_EQ(rc.multicast_count, rc.rx_frame_count);
    }
}

// What a PC's firmware leaves on an interrupt vector: a handler that ends the interrupt.
void end_of_interrupt_handler() { port_out8(0x20, 0x20); }

// Interrupts forced at every interrupt point of the run: each frame that reaches the wire
// is exactly the frame the run asked for, and the counters add up.
TEST(AdvancedRun, UnitsStayWholeUnderInterruptsAtEveryPoint) {
    // One frame in flight, or two: the chip has two transmit buffers, and more frames
    // than that handed over at once would overrun them whatever the program does.
    for (uint16_t credits : {1, 2}) {
        for (const char* sim : {"", "io=byte"}) {
            SCOPED_TRACE(std::string(sim) + " credits " + std::to_string(credits));
            RunBench t(sim);
            test_settings.packets_per_transmit = credits;
            test_settings.direct_test = true;
            // The line is opened before the service is installed: a request in between
            // goes to the handler already there.
            set_vector(0x0B, end_of_interrupt_handler);
            t.bench.pc.force_interrupt_every_point(3);
            t.con.key_after_ms(PC_ESC, PROGRAMMING_MS + 2);
            t.con.key('x');
            run_advanced_diagnostic(1);
            t.bench.pc.force_interrupt_every_point(-1);

            const RunCounters& rc = run_counters;
            const uint32_t handed = rc.tx_length - test_settings.start_length;   // no wrap in 2 ms
            ASSERT_GT(handed, 20u);
            ASSERT_LE(t.tx_frames.size(), handed);
            ASSERT_GE(t.tx_frames.size() + credits, handed);
            uint64_t tx_bytes = 0;
            for (uint32_t i = 0; i < handed; ++i) tx_bytes += test_settings.start_length + i;
            EXPECT_EQ(uint64_t(rc.tx_kbytes) * 1024 + rc.tx_byte_remainder, tx_bytes);
            for (size_t i = 0; i < t.tx_frames.size(); ++i) {
                const std::vector<uint8_t>& frame = t.tx_frames[i];
                const size_t length = test_settings.start_length + i;
                ASSERT_EQ(frame.size(), length + 4) << "frame " << i;
                ASSERT_EQ(std::memcmp(frame.data(), tx_pattern, length), 0) << "frame " << i;
                ASSERT_EQ(crc32_buffer(frame.data(), uint16_t(frame.size())), 0x2144DF1Cu) << "frame " << i;
            }
            // Credits: taken one per frame, returned one per completion.
            EXPECT_EQ(uint32_t(credits) - rc.tx_credits, handed - rc.tx_done_count);
            EXPECT_LE(rc.tx_done_count, t.tx_frames.size());
            // Every frame counted on the receive side came back intact and in order.
            ASSERT_LE(rc.rx_frame_count, t.rx_frames.size());
            EXPECT_GE(rc.rx_frame_count + credits + 1, handed);
            uint64_t rx_bytes = 0;
            for (uint32_t i = 0; i < rc.rx_frame_count; ++i) rx_bytes += t.rx_frames[i].size();
            EXPECT_EQ(uint64_t(rc.rx_kbytes) * 1024 + rc.rx_byte_remainder, rx_bytes);
            EXPECT_EQ(rc.multicast_count, rc.rx_frame_count);
            EXPECT_EQ(rc.hw_crc_error_count + rc.fifo_overflow_count + rc.runt_count, 0u);
            EXPECT_EQ(reg_read(BASE, 0xFF), 0) << "the chip's interrupts stay off after the run";
        }
    }
}

}   // namespace
