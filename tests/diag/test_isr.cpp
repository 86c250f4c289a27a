// The interrupt service, the hook and the statistics panel refresh. The service is run on
// a scripted chip whose receive memory holds exactly the frames each case needs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "app/settings.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "diag/advanced.h"
#include "diag/isr.h"
#include "platform/headless.h"
#include "platform/machine.h"
#include "sim/pic8259.h"
#include "support/diag_support.h"
#include "support/sim_bench.h"
#include "support/test_devices.h"

namespace {

// The scripted chip is attached at this address and adapter_info.io_base is set to it; the two
// must agree or the service would talk to empty ports.
constexpr uint16_t BASE = 0x300;

using Field32 = uint32_t RunCounters::*;
using Field16 = uint16_t RunCounters::*;

// Names paired with member pointers, so one loop can visit the counters. A counter left out of
// these two tables would escape the comparisons built on nonzero_counters.
const std::pair<const char*, Field32> fields32[] = {
    {"tx_done_count", &RunCounters::tx_done_count},
    {"rx_frame_count", &RunCounters::rx_frame_count},
    {"tx_length", &RunCounters::tx_length},
    {"tx_collision_count", &RunCounters::tx_collision_count},
    {"excess_collision_count", &RunCounters::excess_collision_count},
    {"soft_crc_error_count", &RunCounters::soft_crc_error_count},
    {"tx_kbytes", &RunCounters::tx_kbytes},
    {"rx_kbytes", &RunCounters::rx_kbytes},
    {"hw_crc_error_count", &RunCounters::hw_crc_error_count},
    {"fifo_overflow_count", &RunCounters::fifo_overflow_count},
    {"alignment_error_count", &RunCounters::alignment_error_count},
    {"physical_error_count", &RunCounters::physical_error_count},
    {"watchdog_count", &RunCounters::watchdog_count},
    {"late_collision_count", &RunCounters::late_collision_count},
    {"multicast_count", &RunCounters::multicast_count},
    {"runt_count", &RunCounters::runt_count},
};
// The 16-bit counters need a table of their own because a member pointer carries the type of its
// field.
const std::pair<const char*, Field16> fields16[] = {
    {"interrupt_count", &RunCounters::interrupt_count},
    {"tx_credits", &RunCounters::tx_credits},
    {"last_rx_length", &RunCounters::last_rx_length},
    {"tx_byte_remainder", &RunCounters::tx_byte_remainder},
    {"rx_byte_remainder", &RunCounters::rx_byte_remainder},
};

// Every field that is not zero, by name, so a comparison names what differs.
std::string nonzero_counters(const RunCounters& c) {
    // The 32-bit fields come first, then the 16-bit ones, each in table order and followed by a
    // space. Expected strings written by hand have to match that, as "tx_done_count=1
    // interrupt_count=1 tx_credits=1 " does.
    std::string text;
    for (const auto& [name, field] : fields32)
        if (c.*field != 0) text += std::string(name) + "=" + std::to_string(c.*field) + " ";
    for (const auto& [name, field] : fields16)
        if (c.*field != 0) text += std::string(name) + "=" + std::to_string(c.*field) + " ";
    return text;
}

// A frame of n bytes with its correct FCS, or a damaged one.
std::vector<uint8_t> frame_with_fcs(size_t n, bool intact = true) {
    std::vector<uint8_t> bytes(n);
    // The bytes run 1, 14, 27 and so on, wrapping at 256, so neighbouring bytes differ.
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 13 + 1);
    // Damage means flipping the lowest bit of the check sequence; the data bytes stay as they are.
    const uint32_t fcs = crc32_buffer(bytes.data(), uint16_t(n)) ^ (intact ? 0u : 1u);
    // The check sequence is appended low byte first, so the result is n + 4 bytes long: 60 gives
    // 64.
    for (int b = 0; b < 4; ++b) bytes.push_back(uint8_t(fcs >> (8 * b)));
    return bytes;
}

int chained_calls = 0;
// The length of the port trace at the moment the chained handler ran. If it equals the final
// length, the service made no port access after chaining.
size_t chained_at_trace_size = 0;
// Null means the trace length is not recorded; a test that needs it points this at its own vector.
std::vector<PortEvent>* chained_trace = nullptr;
// An interrupt handler takes no arguments, so it leaves its findings in the globals above.
void counting_handler() {
    ++chained_calls;
    if (chained_trace) chained_at_trace_size = chained_trace->size();
}

// The scripted chip at 0x300, the program's globals fresh, the service chained to a
// handler that counts.
struct IsrBench {
    // io_mode ends up in adapter_info; the tests here use 0 and 2.
    explicit IsrBench(int16_t io_mode = 0) : bench("none") {
        // The -1 stands where the hooked-line test passes IRQ 3. This chip raises no line, and the
        // service runs when serve calls it. EXPECT is used because ASSERT cannot return out of a
        // constructor.
        EXPECT_TRUE(bench.pc.attach_device(BASE, 16, -1, chip));
        start_program();
        // Set after start_program, which would otherwise replace these values with its own.
        adapter_info.io_base = BASE;
        adapter_info.io_mode = uint8_t(io_mode);
        chip.ops.clear();   // the probe's identity reads
        chained_calls = 0;
        chained_trace = nullptr;
        // Stands in for the hook: the service chains through previous_vector, so it needs a
        // handler here before the first call.
        previous_vector = counting_handler;
    }
    // One interrupt, as the machine delivers it: with the flag clear.
    void serve() {
        // The earlier state of the flag is kept and put back afterwards, so serve can be called
        // with interrupts on or off.
        bool enabled = interrupts_disable();
        nic_isr();
        interrupts_restore(enabled);
    }
    SimBench bench;
    ScriptedChip chip;
};

struct ClassifyCase {
    uint8_t status;
    // The counters expected to go up by one; empty when the status has no bit set.
    std::vector<Field32> counted;
};

TEST(NicIsr, ClassifiesEachFrameByItsStatusBits) {
    // Each of the eight status bits has its own counter, and the bits are handled independently:
    // 0x82 raises both the hardware CRC and the runt counter, and 0xFF raises all eight.
    const ClassifyCase cases[] = {
        {0x00, {}},
        {0x01, {&RunCounters::fifo_overflow_count}},
        {0x02, {&RunCounters::hw_crc_error_count}},
        {0x04, {&RunCounters::alignment_error_count}},
        {0x08, {&RunCounters::physical_error_count}},
        {0x10, {&RunCounters::watchdog_count}},
        {0x20, {&RunCounters::late_collision_count}},
        {0x40, {&RunCounters::multicast_count}},
        {0x80, {&RunCounters::runt_count}},
        {0x82, {&RunCounters::hw_crc_error_count, &RunCounters::runt_count}},
        {0xFF,
         {&RunCounters::fifo_overflow_count, &RunCounters::hw_crc_error_count,
          &RunCounters::alignment_error_count, &RunCounters::physical_error_count,
          &RunCounters::watchdog_count, &RunCounters::late_collision_count, &RunCounters::multicast_count,
          &RunCounters::runt_count}},
    };
    // Both I/O modes must give the same counts, so the whole table runs once for each.
    for (int16_t io_mode : {0, 2}) {
        for (const ClassifyCase& c : cases) {
            SCOPED_TRACE("status " + std::to_string(c.status) + " io_mode " + std::to_string(io_mode));
            IsrBench t(io_mode);
            // 64 data bytes plus the 4-byte check sequence make the length field of 68.
            t.chip.add_frame(c.status, frame_with_fcs(64), 68);
            // Bit 0 of the interrupt status announces a received frame, bit 1 a finished
            // transmission.
            t.chip.interrupt_status = 0x01;
            t.serve();

            RunCounters expected{};
            expected.interrupt_count = 1;
            expected.rx_frame_count = 1;
            expected.last_rx_length = 68;
            // 68 is below 1024, so it stays in the remainder and no kilobyte is counted.
            expected.rx_byte_remainder = 68;
            for (Field32 f : c.counted) expected.*f += 1;
            // Comparing the text of the nonzero counters also catches one that rose without being
            // expected.
            EXPECT_EQ(nonzero_counters(run_counters), nonzero_counters(expected));
        }
    }
}

TEST(NicIsr, DrainsEveryWaitingFrameInOneInterrupt) {
    IsrBench t;
    // The three frames differ in length, 64, 65 and 66, so last_rx_length shows that the last one
    // was really read.
    for (int i = 0; i < 3; ++i) t.chip.add_frame(0x40, frame_with_fcs(60 + i), uint16_t(64 + i));
    t.chip.interrupt_status = 0x01;
    t.serve();
    EXPECT_EQ(run_counters.rx_frame_count, 3u);
    EXPECT_EQ(run_counters.multicast_count, 3u);
    EXPECT_EQ(run_counters.interrupt_count, 1);
    EXPECT_EQ(run_counters.last_rx_length, 66);
    size_t peeks = 0;
    // Three frames give 4 attempts and 8 reads, because the loop has to try once more to learn
    // that nothing is left.
    for (const RegOp& op : t.chip.ops)
        if (op.reg == 0xF0 && op.kind == RegOp::Read) ++peeks;
    EXPECT_EQ(peeks, 2u * 4) << "two reads of 0xF0 per attempt, the fourth finding nothing";
}

TEST(NicIsr, KilobyteAccountingCarriesTheRemainder) {
    struct Case {
        uint16_t remainder_before;
        std::vector<uint16_t> lengths;
        // The expected kilobyte count and remainder after each frame, not just at the end, so a
        // wrong carry is pinned to its frame.
        std::vector<std::pair<uint32_t, uint16_t>> after;   // rx_kbytes, remainder
    } cases[] = {
        {0, {1514, 1514, 1514}, {{1, 490}, {2, 980}, {4, 446}}},
        {0, {1024}, {{1, 0}}},
        {0, {1023, 1}, {{0, 1023}, {1, 0}}},
        // A length field near 64 KiB on top of a remainder does not fit in 16 bits.
        {1000, {65535}, {{64, 999}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lengths.front());
        IsrBench t;
        // Has to follow the construction of the bench, which resets the counters.
        run_counters.rx_byte_remainder = c.remainder_before;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            t.chip.add_frame(0x40, std::vector<uint8_t>(c.lengths[i], 0x55), c.lengths[i]);
            // Set again for each frame, because the service clears the request when it
            // acknowledges it.
            t.chip.interrupt_status = 0x01;
            t.serve();
            // With frames of 1514: the first leaves 1 KiB and 490, the second makes 2004, which is
            // 1 KiB and 980, and the third makes 2494, which is 2 KiB and 446, for a total of 4.
            // In the last case 1000 + 65535 = 66535, which is 64 KiB and 999; a 16-bit sum would
            // have lost the 64.
            EXPECT_EQ(run_counters.rx_kbytes, c.after[i].first) << "frame " << i;
            EXPECT_EQ(run_counters.rx_byte_remainder, c.after[i].second) << "frame " << i;
        }
    }
}

TEST(NicIsr, StatusWithNeitherBitStillAcknowledgesEndsAndChains) {
    IsrBench t;
    std::vector<PortEvent> trace;
    t.bench.pc.set_trace(&trace);
    // From here on the chained handler notes how long the trace is when it runs.
    chained_trace = &trace;
    t.chip.interrupt_status = 0x00;
    t.serve();

    // The frame around every service run: register 0xFF gets 0x80 on entry, the status is read
    // from 0xFE and written back to acknowledge it, and 0xFF gets 0x83 on the way out. With
    // neither bit set, nothing comes in between.
    EXPECT_EQ(t.chip.ops, (std::vector<RegOp>{{RegOp::Write, 0xFF, 0x80, false},
                                              {RegOp::Read, 0xFE, 0x00, false},
                                              {RegOp::Write, 0xFE, 0x00, false},
                                              {RegOp::Write, 0xFF, 0x83, false}}));
    EXPECT_EQ(nonzero_counters(run_counters), "interrupt_count=1 ");
    // back() on an empty vector is undefined, so the test stops here if nothing was recorded.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), (PortEvent{PortEvent::Out8, 0x20, 0x20})) << "end of interrupt, master only";
    // Port 0xA0 belongs to the second interrupt controller, which must receive no command.
    EXPECT_EQ(count_events(trace, PortEvent::Out8, 0xA0), 0u);
    EXPECT_EQ(chained_calls, 1);
    EXPECT_EQ(chained_at_trace_size, trace.size()) << "the previous handler runs after the end of interrupt";
}

TEST(NicIsr, TransmitDoneReturnsACreditAndReadsTheTransmitStatus) {
    IsrBench t;
    // Starting from no credit, the 1 expected below can only come from this completion.
    run_counters.tx_credits = 0;
    t.chip.interrupt_status = 0x02;
    t.serve();
    // Registers 0x03 and 0x04 are read after the acknowledge and before 0xFF is restored. Bit 0 is
    // clear, so the receive memory is not touched.
    EXPECT_EQ(t.chip.ops, (std::vector<RegOp>{{RegOp::Write, 0xFF, 0x80, false},
                                              {RegOp::Read, 0xFE, 0x02, false},
                                              {RegOp::Write, 0xFE, 0x02, false},
                                              {RegOp::Read, 0x03, 0x00, false},
                                              {RegOp::Read, 0x04, 0x00, false},
                                              {RegOp::Write, 0xFF, 0x83, false}}));
    EXPECT_EQ(nonzero_counters(run_counters), "tx_done_count=1 interrupt_count=1 tx_credits=1 ");
    // Writing 0x02 back to register 0xFE cleared that bit in the chip.
    EXPECT_EQ(t.chip.interrupt_status, 0) << "acknowledged";
}

TEST(NicIsr, ReceiveIsServedBeforeTransmitCompletion) {
    IsrBench t;
    t.chip.add_frame(0x40, frame_with_fcs(60), 64);
    t.chip.interrupt_status = 0x03;
    t.serve();
    // 0 doubles as "not found". That works because the first operation is the write to 0xFF, so a
    // real read of 0x03 has a higher index. If register 0x03 were never read, the comparison below
    // would fail.
    size_t last_receive = 0, first_tx_status = 0;
    for (size_t i = 0; i < t.chip.ops.size(); ++i) {
        if (t.chip.ops[i].reg == 0xF0) last_receive = i;
        if (t.chip.ops[i].reg == 0x03 && first_tx_status == 0) first_tx_status = i;
    }
    EXPECT_LT(last_receive, first_tx_status);
    // Both requests are acknowledged in one write before either is served.
    EXPECT_EQ(t.chip.ops[2], (RegOp{RegOp::Write, 0xFE, 0x03, false}));
    EXPECT_EQ(t.chip.ops.back(), (RegOp{RegOp::Write, 0xFF, 0x83, false}));
    EXPECT_EQ(run_counters.rx_frame_count, 1u);
    EXPECT_EQ(run_counters.tx_done_count, 1u);
}

struct SoftCrcCase {
    const char* name;
    uint16_t rx_check_mode;
    std::vector<uint8_t> data;
    // The length the chip reports for the frame. It is given separately from the data, so a case
    // can choose it freely.
    uint16_t length_field;
    uint8_t status;
    // Expected mismatches found by the software check; the next field holds those flagged by the
    // chip. The two are counted independently, so one frame can raise both.
    uint32_t soft;
    uint32_t hw;
};

TEST(NicIsr, SoftwareCrcCheckOnlyInModeOne) {
    // Status 0x42 is the usual 0x40 plus the CRC bit 0x02, hence a count in both columns. The
    // upper edge is tested from both sides: a length of 2048 is still verified and 2100 is not.
    const SoftCrcCase cases[] = {
        {"intact, mode 1", 1, frame_with_fcs(60), 64, 0x40, 0, 0},
        {"damaged, mode 1", 1, frame_with_fcs(60, false), 64, 0x40, 1, 0},
        {"damaged, mode 0", 0, frame_with_fcs(60, false), 64, 0x40, 0, 0},
        {"damaged, mode 2", 2, frame_with_fcs(60, false), 64, 0x40, 0, 0},
        {"damaged and flagged by the chip, mode 1", 1, frame_with_fcs(60, false), 64, 0x42, 1, 1},
        {"intact odd length, mode 1", 1, frame_with_fcs(61), 65, 0x40, 0, 0},
        {"intact 2044 + 4 bytes, mode 1", 1, frame_with_fcs(2044), 2048, 0x40, 0, 0},
        // Too short to hold a check sequence, or with it beyond the 2048 bytes kept:
        // cannot be verified, counted as a mismatch.
        {"length 3, mode 1", 1, {1, 2, 3}, 3, 0x40, 1, 0},
        {"length 0, mode 1", 1, {}, 0, 0x40, 1, 0},
        {"length 2100, mode 1", 1, frame_with_fcs(2096), 2100, 0x40, 1, 0},
        {"length 3, mode 0", 0, {1, 2, 3}, 3, 0x40, 0, 0},
    };
    for (const SoftCrcCase& c : cases) {
        SCOPED_TRACE(c.name);
        IsrBench t;
        // Set after the bench is built, because start_program gives the settings fresh values.
        test_settings.rx_check_mode = c.rx_check_mode;
        t.chip.add_frame(c.status, c.data, c.length_field);
        t.chip.interrupt_status = 0x01;
        t.serve();
        // The frame counts as received whether or not its check sequence could be verified.
        EXPECT_EQ(run_counters.rx_frame_count, 1u);
        EXPECT_EQ(run_counters.soft_crc_error_count, c.soft);
        EXPECT_EQ(run_counters.hw_crc_error_count, c.hw);
    }
}

TEST(NicIsr, CountersWrapAtTheirWidth) {
    IsrBench t;
    // Each counter starts at its highest value, so a single step must bring it to 0: 0xFFFFFFFF
    // for the 32-bit ones, 0xFFFF for the 16-bit ones. One frame with status 0x40 and one
    // completion move all five in a single interrupt.
    run_counters.rx_frame_count = 0xFFFFFFFFu;
    run_counters.multicast_count = 0xFFFFFFFFu;
    run_counters.tx_done_count = 0xFFFFFFFFu;
    run_counters.tx_credits = 0xFFFF;
    run_counters.interrupt_count = 0xFFFF;
    t.chip.add_frame(0x40, frame_with_fcs(60), 64);
    t.chip.interrupt_status = 0x03;
    t.serve();
    EXPECT_EQ(run_counters.rx_frame_count, 0u);
    EXPECT_EQ(run_counters.multicast_count, 0u);
    EXPECT_EQ(run_counters.tx_done_count, 0u);
    // The credit count has no upper limit of its own in the service; one more on top of 0xFFFF
    // gives 0.
    EXPECT_EQ(run_counters.tx_credits, 0);
    EXPECT_EQ(run_counters.interrupt_count, 0);
}

// The service reached through the interrupt controller: the chip's request on IRQ 3,
// the hooked vector, the end of interrupt that lets the next request through.
TEST(NicIsr, ServesTheChipThroughTheHookedLine) {
    SimBench bench("none");
    ScriptedChip chip;
    // The 3 connects the chip to IRQ 3, so its requests arrive through the interrupt controller
    // instead of a direct call.
    ASSERT_TRUE(bench.pc.attach_device(BASE, 16, 3, chip));
    start_program();
    adapter_info.io_base = BASE;
    chained_calls = 0;
    // Must come before the hook, which saves whatever handler it finds as previous_vector and so
    // makes this the chained one.
    set_vector(0x0B, counting_handler);
    const uint16_t vector = hook_nic_interrupt(3);
    EXPECT_EQ(vector, 0x0B);
    // The same value the service writes on its way out; here it is set by hand so that the first
    // request gets through as well.
    chip.regs[0xFF] = 0x83;

    for (int n = 1; n <= 3; ++n) {
        chip.interrupt_status = 0x02;
        // Nothing calls the service here; the interrupt is delivered while the simulated machine
        // lets this millisecond pass.
        delay_ms(1);
        EXPECT_EQ(run_counters.tx_done_count, uint32_t(n));
        EXPECT_EQ(chained_calls, n);
        EXPECT_EQ(chip.interrupt_status, 0);
    }
    // Puts the handler that was there before the hook back in place.
    set_vector(0x0B, previous_vector);
}

struct HookCase {
    int16_t irq;
    // IRQ 0-7 map to 0x08 plus the number, IRQ 8-15 to 0x70 plus the number less 8: IRQ 3 gives
    // 0x0B and IRQ 10 gives 0x72.
    uint16_t vector;
    // The mask register that holds the line: 0x21 on the master controller for IRQ 0-7, 0xA1 on
    // the slave for IRQ 8-15.
    uint16_t opened_port;
    uint8_t bit;
};

TEST(HookNicInterrupt, OpensTheLineAndInstallsTheService) {
    // The cases include the first and last line of each controller, where a wrong split between
    // the two would show.
    const HookCase cases[] = {
        {3, 0x0B, 0x21, 0x08},  {0, 0x08, 0x21, 0x01}, {7, 0x0F, 0x21, 0x80},
        {10, 0x72, 0xA1, 0x04}, {8, 0x70, 0xA1, 0x01}, {15, 0x77, 0xA1, 0x80},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(c.irq);
        SimBench bench("none");
        start_program();
        // A set bit masks a line, so starting from 0xFF the opened line appears as the single
        // cleared bit.
        port_out8(0x21, 0xFF);
        port_out8(0xA1, 0xFF);
        set_vector(uint8_t(c.vector), counting_handler);
        std::vector<PortEvent> trace;
        bench.pc.set_trace(&trace);

        EXPECT_EQ(hook_nic_interrupt(c.irq), c.vector);
        // These reads land in the trace too, but behind the hook's own accesses, so the first two
        // events still belong to the hook.
        const uint8_t master = port_in8(0x21), slave = port_in8(0xA1);
        // For IRQ 3 the master must read 0xF7 and the slave must stay 0xFF. The cast is needed
        // because ~ widens the bit to int.
        EXPECT_EQ(master, c.opened_port == 0x21 ? uint8_t(0xFF & ~c.bit) : 0xFF);
        EXPECT_EQ(slave, c.opened_port == 0xA1 ? uint8_t(0xFF & ~c.bit) : 0xFF);
        // The mask is read and then written back with one bit cleared, on the port of the line's
        // own controller.
        EXPECT_EQ(trace.front(), (PortEvent{PortEvent::In8, c.opened_port, 0xFF}));
        EXPECT_EQ(trace[1], (PortEvent{PortEvent::Out8, c.opened_port, uint16_t(0xFF & ~c.bit)}));
        EXPECT_EQ(get_vector(uint8_t(c.vector)), &nic_isr);
        // The handler found on the vector is kept for chaining.
        EXPECT_EQ(previous_vector, &counting_handler);
    }
}

TEST(HookNicInterrupt, ChangesOnlyTheLinesBit) {
    SimBench bench("none");
    start_program();
    // The masks are taken as start-up leaves them, so the test shows that the other lines keep
    // their state.
    const uint8_t master = port_in8(0x21), slave = port_in8(0xA1);
    hook_nic_interrupt(3);
    EXPECT_EQ(port_in8(0x21), uint8_t(master & ~0x08));
    EXPECT_EQ(port_in8(0xA1), slave);
    hook_nic_interrupt(10);
    // The slave reports through IRQ 2 of the master, bit 0x04 of port 0x21, and hooking IRQ 10
    // does not open that bit. The line opened for IRQ 3 also has to stay open.
    EXPECT_EQ(port_in8(0x21), uint8_t(master & ~0x08)) << "the cascade line is left alone";
    EXPECT_EQ(port_in8(0xA1), uint8_t(slave & ~0x04));
}

std::string hex8(uint32_t v) {
    char text[16];
    // The cast gives %08x the unsigned int it expects; eight digits and the terminator fit well
    // within the 16 bytes.
    std::snprintf(text, sizeof text, "%08x", unsigned(v));
    return text;
}

TEST(StatsRefresh, WritesTheFirstAdapterColumn) {
    HeadlessConsole con;
    SimBench bench;
    start_program();
    // The refresh writes numbers into a panel that this call has drawn first, so the order
    // matters.
    stats_panel_layout(1, 4);

    // Exactly one of the two member pointers is set in each row, according to the width of the
    // counter; the other is null.
    struct Cell {
        int row;
        Field32 field32;
        Field16 field16;
        uint32_t value;
        std::string shown;
    };
    // The rows hold different values, so two counters swapped on screen would be noticed.
    const Cell cells[] = {
        {8, &RunCounters::tx_length, nullptr, 0x000105EA, "000005ea"},   // low 16 bits
        {9, &RunCounters::tx_done_count, nullptr, 0x89ABCDEF, "89abcdef"},
        {10, nullptr, &RunCounters::last_rx_length, 0x44, "00000044"},
        {11, &RunCounters::rx_frame_count, nullptr, 0x00012345, "00012345"},
        {12, &RunCounters::hw_crc_error_count, nullptr, 12, "0000000c"},
        {13, &RunCounters::tx_collision_count, nullptr, 13, "0000000d"},
        {14, &RunCounters::excess_collision_count, nullptr, 14, "0000000e"},
        {15, &RunCounters::soft_crc_error_count, nullptr, 15, "0000000f"},
        {16, &RunCounters::fifo_overflow_count, nullptr, 16, "00000010"},
        {17, &RunCounters::alignment_error_count, nullptr, 17, "00000011"},
        {18, &RunCounters::physical_error_count, nullptr, 18, "00000012"},
        {19, &RunCounters::watchdog_count, nullptr, 19, "00000013"},
        {20, &RunCounters::late_collision_count, nullptr, 20, "00000014"},
        {21, &RunCounters::multicast_count, nullptr, 0xFFFFFFFF, "ffffffff"},
        {22, &RunCounters::runt_count, nullptr, 0, "00000000"},
    };
    for (const Cell& c : cells) {
        if (c.field32) {
            run_counters.*c.field32 = c.value;
        } else {
            run_counters.*c.field16 = uint16_t(c.value);
        }
    }
    // A nonzero start, so that the 0 expected further down shows that the refresh cleared it.
    run_counters.interrupt_count = 40;
    stats_refresh();

    for (const Cell& c : cells) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(con.cols(c.row, 18, 25), c.shown);
        EXPECT_EQ(attr_runs(con, c.row, 18, 25), attr_run(18, 25, 0x4F));
        // The columns of the other three adapters, 15 apart, keep the zeros drawn by the layout.
        for (int column : {33, 48, 63}) EXPECT_EQ(con.cols(c.row, column, column + 7), "00000000");
    }
    EXPECT_EQ(run_counters.interrupt_count, 0);

    // A counter that wraps shows zeros at the next refresh.
    run_counters.multicast_count += 1;
    // The counter stood at 0xFFFFFFFF, so adding 1 made it 0.
    stats_refresh();
    EXPECT_EQ(con.cols(21, 18, 25), "00000000");
    // The second refresh still shows the frame count in step with the counter.
    EXPECT_EQ(hex8(run_counters.rx_frame_count), con.cols(11, 18, 25));
}

struct HeadingCase {
    int16_t mode;
    const char* heading;
};

TEST(StatsPanelLayout, PanelRowsColumnsAndAttributes) {
    // Modes 1 to 6 have a heading; 0 and 9 lie outside that range and must draw none.
    const HeadingCase headings[] = {
        {1, " 10M HF "},  {2, " 10M FD "},  {3, " 100M HF "}, {4, " 100M FD "},
        {5, " 1M HPNA "}, {6, " 1M EXT  "}, {0, ""},          {9, ""},
    };
    const char* labels[] = {
        "TX  Size   ", "TX  Count  ", "RX  Size   ", "RX  Count  ", "HW   CRC   ",
        "TX Colli   ", "Exce Col   ", "SOFT CRC   ", "FIFO Over  ", "AligmentErr",
        "PhysicalErr", "WatchDog   ", "Late Collis", "Multicast F", "Runt Frame ",
    };
    for (const HeadingCase& h : headings) {
        SCOPED_TRACE(h.mode);
        HeadlessConsole con;
        SimBench bench;
        // Read before the panel is drawn, to prove later that a mode without a heading leaves
        // these cells alone.
        const std::string row6_before = con.cols(6, 3, 16);
        stats_panel_layout(1, h.mode);

        const std::string heading = h.heading;
        if (heading.empty()) {
            EXPECT_EQ(con.cols(6, 3, 16), row6_before) << "no heading";
        } else {
            // The heading starts in column 3, so its last column is 2 plus its length: eight
            // characters end in column 10.
            EXPECT_EQ(con.cols(6, 3, 2 + int(heading.size())), heading);
            EXPECT_EQ(attr_runs(con, 6, 3, 2 + int(heading.size())),
                      attr_run(3, 2 + int(heading.size()), 0x4F));
        }
        for (int i = 0; i < 4; ++i) {
            // The number columns start at 18, 33, 48 and 63. Each title begins one column further
            // left and is ten wide.
            const int x = 18 + 15 * i;
            EXPECT_EQ(con.cols(6, x - 1, x + 8), " Adapter" + std::to_string(i + 1) + " ");
            // With an adapter count of 1, the first column is bright white on red (0x4F) and the
            // other three are light grey on red (0x47).
            EXPECT_EQ(attr_runs(con, 6, x - 1, x + 8), attr_run(x - 1, x + 8, i == 0 ? 0x4F : 0x47));
            for (int row = 8; row <= 22; ++row) {
                EXPECT_EQ(con.cols(row, x, x + 7), "00000000");
                EXPECT_EQ(attr_runs(con, row, x, x + 7), attr_run(x, x + 7, i == 0 ? 0x4F : 0x47));
            }
        }
        for (int row = 8; row <= 22; ++row) {
            // Fifteen labels of eleven characters each, for rows 8 to 22 in order.
            EXPECT_EQ(con.cols(row, 4, 14), labels[row - 8]);
            EXPECT_EQ(attr_runs(con, row, 4, 14), attr_run(4, 14, 0x4F));
            EXPECT_EQ(con.cols(row, 2, 2), "\u2551");
            EXPECT_EQ(con.cols(row, 76, 76), "\u2551");
        }
        EXPECT_EQ(con.cols(7, 2, 2), "\u2554");
        EXPECT_EQ(con.cols(23, 76, 76), "\u255d");
        EXPECT_EQ(attr_runs(con, 7, 2, 76), attr_run(2, 76, 0x42));
        EXPECT_EQ(attr_runs(con, 23, 2, 76), attr_run(2, 76, 0x42));
        // Column 15 lies between the labels, which end at 14, and the first numbers at 18, so it
        // shows the fill that no text has covered.
        EXPECT_EQ(con.attr(15, 8), 0x42) << "the box's own fill";
        EXPECT_EQ(con.cols(25, 8, 71), "Now issue the advance diagonostic function, press <ESC> to quit.");
        // The layout leaves this attribute set for whatever is written next.
        EXPECT_EQ(con.current_attr(), 0x70);
    }
}

TEST(StatsPanelLayout, ColumnsBeyondTheAdapterCountAreGrey) {
    HeadlessConsole con;
    SimBench bench;
    // Two adapters in mode 4: the first two titles are bright, the third is grey.
    stats_panel_layout(2, 4);
    EXPECT_EQ(attr_runs(con, 6, 17, 26), attr_run(17, 26, 0x4F));
    EXPECT_EQ(attr_runs(con, 6, 32, 41), attr_run(32, 41, 0x4F));
    EXPECT_EQ(attr_runs(con, 6, 47, 56), attr_run(47, 56, 0x47));
    // The last row of the fourth column, which shows that the grey reaches from the titles down to
    // the numbers.
    EXPECT_EQ(attr_runs(con, 22, 63, 70), attr_run(63, 70, 0x47));
}

}   // namespace
