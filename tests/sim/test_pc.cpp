/*
 * Exercises a simulated PC from the outside: port routing, the clock, the vector table and the
 * path of an interrupt from a device line to a handler. A test raises a fake device's line or
 * schedules an event. The next port access, delay or interrupt_point() samples the line into the
 * 8259 pair, and with the interrupt flag set and the line unmasked the installed handler runs
 * inside that call. Handlers report through the global log, so its pc pointer must be set before
 * counting_handler can run. Most tests use virtual time, which makes the expected times exact.
 */
#include <gtest/gtest.h>

#include <vector>
#include "sim/pc.h"
#include "sim/pic8259.h"
#include "support/fake_device.h"

namespace {

// With the card list emptied no adapter claims ports, so tests can attach fake devices wherever
// they need them.
BenchConfig empty_bench() {
    BenchConfig bench;
    bench.cards.clear();
    return bench;
}

// What the handlers saw. Handlers are plain functions, so they reach the test through
// these globals; the fixture resets them.
struct HandlerLog {
    SimPc* pc = nullptr;
    FakeDevice* device = nullptr;
    int calls = 0;
    int depth = 0;
    int max_depth = 0;
    std::vector<uint64_t> at_ns;
    std::vector<bool> flag_inside;
    bool eoi = true;           // the handler ends with a non-specific EOI to the master
    bool acknowledge = true;   // and first drops the device's line (write 0 to offset 1)
} log;

// Dereferences log.pc without a check. The time and flag are recorded before the handler touches a
// port, because its own accesses also cost virtual time and would shift the logged value.
void counting_handler() {
    ++log.calls;
    ++log.depth;
    log.max_depth = std::max(log.max_depth, log.depth);
    log.at_ns.push_back(log.pc->now_ns());
    log.flag_inside.push_back(log.pc->interrupts_enabled());
    // Dropping the line before the EOI matters because requests are edge-triggered: the line has
    // to be seen low before a later raise counts as a new interrupt.
    if (log.acknowledge) log.pc->out8(0x301, 0);
    log.pc->delay_ms(0);   // the handler's own interrupt points must not nest it
    if (log.eoi) log.pc->out8(0x20, 0x20);
    --log.depth;
}

// A PC with no adapter and a fake device at 0x300-0x30F on IRQ 3, with IRQ 3 opened and
// counting_handler on its vector.
struct PcWithDevice : ::testing::Test {
    PcWithDevice() : pc(empty_bench(), TimeMode::Virtual) {
        log = HandlerLog{};
        log.pc = &pc;
        log.device = &device;
        // EXPECT rather than ASSERT, since the ASSERT macros return from the enclosing function
        // and cannot be used in a constructor.
        EXPECT_TRUE(pc.attach_device(0x300, 16, 3, device));
        // Clears only bit 3 of the master mask and keeps the rest: the initial 0xB8 becomes 0xB0.
        // These two accesses also advance the clock, so a fixture test does not start at time
        // zero.
        pc.out8(0x21, uint8_t(pc.in8(0x21) & ~0x08));
        pc.set_vector(0x0B, &counting_handler);
    }
    // Members are destroyed in reverse order, so the device outlives the pc it is attached to.
    FakeDevice device;
    SimPc pc;
};

TEST(SimPcPorts, UnclaimedPortsFloatHigh) {
    SimPc pc(empty_bench(), TimeMode::Virtual);
    FakeDevice device;
    ASSERT_TRUE(pc.attach_device(0x300, 16, -1, device));
    // The list probes both edges of each claimed range: 0x1F and 0x22 around the master 8259, 0x9F
    // and 0xA2 around the slave, 0x2FF and 0x310 around the device.
    for (uint16_t port : {0x000, 0x1F, 0x22, 0x2FF, 0x310, 0x370, 0x9F, 0xA2, 0xFFFF}) {
        pc.out8(port, 0x12);
        // A word access is routed by its first port alone. At 0x2FF the high byte would fall on
        // 0x300, yet the device must see nothing and the read must give 0xFFFF.
        pc.out16(port, 0x3456);
        EXPECT_EQ(pc.in8(port), 0xFF) << std::hex << port;
        EXPECT_EQ(pc.in16(port), 0xFFFF) << std::hex << port;
    }
    EXPECT_EQ(pc.in8(0x300), 0x5A);
    EXPECT_EQ(pc.in8(0x30F), 0x5A);
    EXPECT_EQ(device.accesses.size(), 2u) << "nothing else reached the device";
}

TEST(SimPcPorts, DevicesSeeOffsetsAndByteDevicesSplitWordAccesses) {
    SimPc pc(empty_bench(), TimeMode::Virtual);
    FakeDevice device;
    ASSERT_TRUE(pc.attach_device(0x340, 8, -1, device));
    // The low byte goes first: 0xEF to offset 4, then 0xBE to offset 5. The fake device answers
    // reads with the last byte written, so the word read below returns 0xBE twice.
    pc.out16(0x344, 0xBEEF);
    ASSERT_EQ(device.accesses.size(), 2u);
    EXPECT_EQ(device.accesses[0].offset, 4);
    EXPECT_EQ(device.accesses[0].value, 0xEF);
    EXPECT_EQ(device.accesses[1].offset, 5);
    EXPECT_EQ(device.accesses[1].value, 0xBE);
    EXPECT_EQ(pc.in16(0x340), 0xBEBE);
}

TEST(SimPcPorts, OverlappingClaimsAreRefused) {
    SimPc pc(empty_bench(), TimeMode::Virtual);
    FakeDevice a, b, c;
    ASSERT_TRUE(pc.attach_device(0x300, 16, -1, a));
    // Shares just port 0x30F with the first claim; one common port is enough for refusal. The
    // claim at 0x310 further down is adjacent, not overlapping, and succeeds.
    EXPECT_FALSE(pc.attach_device(0x30F, 2, -1, b));
    EXPECT_FALSE(pc.attach_device(0x21, 1, -1, b)) << "the 8259's ports are taken";
    EXPECT_FALSE(pc.attach_device(0xFFFF, 2, -1, b)) << "past the end of I/O space";
    EXPECT_TRUE(pc.attach_device(0x310, 16, -1, c));
    EXPECT_EQ(pc.in8(0x310), 0x5A);
    EXPECT_TRUE(c.accesses.size() == 1 && b.accesses.empty());
}

TEST(SimPcPorts, AdapterWindowsThatOverlapAreRefused) {
    BenchConfig bench;
    bench.cards.resize(2);
    bench.cards[1].base = 0x308;
    EXPECT_THROW(SimPc(bench, TimeMode::Virtual), std::invalid_argument);
    // Back to a single card, so the overlap between cards is gone and only the clash with the 8259
    // at 0x20 can cause the second throw.
    bench.cards.resize(1);
    bench.cards[0].base = 0x20;
    EXPECT_THROW(SimPc(bench, TimeMode::Virtual), std::invalid_argument);
}

TEST(SimPcPorts, TraceRecordsEveryAccessAndDelayInOrder) {
    SimPc pc(empty_bench(), TimeMode::Virtual);
    FakeDevice device;
    ASSERT_TRUE(pc.attach_device(0x300, 16, -1, device));
    std::vector<PortEvent> trace;
    pc.set_trace(&trace);
    pc.out8(0x300, 0x28);
    pc.delay_ms(0);
    EXPECT_EQ(pc.in8(0x304), 0x28);
    // Traced as one Out16 event although the device receives two bytes, 0x34 then 0x12. The last
    // one stays behind, which is why the following word read is expected as 0x1212.
    pc.out16(0x304, 0x1234);
    pc.in16(0x304);
    pc.delay_ms(100);
    pc.in8(0x21);
    pc.set_trace(nullptr);
    // Made after the trace is detached, so it is absent from the expected list but still counted:
    // five traced accesses plus this one make 6.
    pc.in8(0x300);
    const std::vector<PortEvent> expected = {
        {PortEvent::Out8, 0x300, 0x28},    {PortEvent::Delay, 0, 0},         {PortEvent::In8, 0x304, 0x28},
        {PortEvent::Out16, 0x304, 0x1234}, {PortEvent::In16, 0x304, 0x1212}, {PortEvent::Delay, 0, 100},
        {PortEvent::In8, 0x21, 0xB8},
    };
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(pc.port_access_count(), 6u) << "delays are not port accesses";
}

TEST(SimPcClock, VirtualTimeMovesByAccessesAndDelaysOnly) {
    SimPc pc(empty_bench(), TimeMode::Virtual);
    EXPECT_TRUE(pc.virtual_time());
    EXPECT_EQ(pc.now_ns(), 0u);
    const uint32_t start_seconds = pc.clock_seconds();

    pc.in8(0x80);
    pc.out8(0x80, 1);
    EXPECT_EQ(pc.now_ns(), 2u * default_bus_ns) << "the default cost of an access";
    pc.set_port_cost_ns(1000);
    // A word access costs the same as a byte access, 1000 ns here and not 2000.
    pc.in16(0x80);
    const uint64_t t = 2u * default_bus_ns + 1000;
    EXPECT_EQ(pc.now_ns(), t);

    pc.delay_ms(0);
    EXPECT_EQ(pc.now_ns(), t) << "delay_ms(0) takes no time";
    pc.delay_ms(25);
    EXPECT_EQ(pc.now_ns(), t + 25'000'000u);
    pc.wait_ns(5);
    EXPECT_EQ(pc.now_ns(), t + 25'000'005u);
    pc.interrupt_point();
    EXPECT_EQ(pc.now_ns(), t + 25'000'005u);

    EXPECT_EQ(pc.clock_seconds(), start_seconds);
    pc.delay_ms(1000);
    EXPECT_EQ(pc.clock_seconds(), start_seconds + 1);
    // Whole seconds are counted from the running total: about 1.025 s after the previous delay
    // plus 65.535 s gives about 66.56 s, hence 66.
    pc.delay_ms(65535);
    EXPECT_EQ(pc.clock_seconds(), start_seconds + 66);
}

TEST(SimPcClock, TheBenchSetsTheCostOfAnAccess) {
    for (uint32_t ns : {1u, 250u, 1000u}) {
        BenchConfig bench;
        bench.bus_ns = ns;
        SimPc pc(bench, TimeMode::Virtual);
        const uint64_t start = pc.now_ns();
        for (int i = 0; i < 100; ++i) pc.in8(0x80);
        EXPECT_EQ(pc.now_ns() - start, 100u * ns);
    }
}

TEST(SimPcClock, RealTimeFollowsTheWallClock) {
    SimPc pc(empty_bench(), TimeMode::Real);
    EXPECT_FALSE(pc.virtual_time());
    const uint64_t before = pc.now_ns();
    pc.delay_ms(2);
    // Only a lower bound can be checked, as the host may wake the thread later than asked.
    EXPECT_GE(pc.now_ns() - before, 2'000'000u) << "delay_ms waits at least that long";
    const uint32_t seconds = pc.clock_seconds();
    EXPECT_GT(seconds, 1'600'000'000u) << "calendar time";
}

TEST(SimPcVectors, EveryVectorHoldsACallableHandler) {
    SimPc pc(empty_bench(), TimeMode::Virtual);
    // Taken before anything is installed, to show later that untouched vectors share one default
    // handler and that setting nullptr brings it back.
    const SimHandler empty = pc.get_vector(0x0B);
    for (int v = 0; v < 256; ++v) {
        ASSERT_NE(pc.get_vector(uint8_t(v)), nullptr);
        pc.get_vector(uint8_t(v))();   // chaining to an untouched vector is safe
    }
    pc.set_vector(0x0B, &counting_handler);
    EXPECT_EQ(pc.get_vector(0x0B), &counting_handler);
    EXPECT_EQ(pc.get_vector(0x0C), empty);
    pc.set_vector(0x0B, nullptr);
    EXPECT_EQ(pc.get_vector(0x0B), empty) << "an emptied vector still chains safely";
}

TEST_F(PcWithDevice, DeviceEventRunsAtItsTimeAndIsDeliveredWithTheFlagClear) {
    // Event times are absolute, not relative to the wait. The handler's own port accesses use up
    // part of the wait instead of extending it, so the end is still exactly start + 10 ms.
    device.events = {5'000'000};
    const uint64_t start = pc.now_ns();
    pc.delay_ms(10);
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(device.ran_at, std::vector<uint64_t>{5'000'000});
    EXPECT_EQ(log.at_ns[0], 5'000'000u) << "served when it happened, not at the end of the wait";
    EXPECT_FALSE(log.flag_inside[0]);
    EXPECT_TRUE(pc.interrupts_enabled()) << "the flag is back after the handler";
    EXPECT_EQ(pc.now_ns(), start + 10'000'000);
    EXPECT_EQ(pc.pics().master().isr(), 0);
}

TEST_F(PcWithDevice, PeriodicEventsInOneLongWaitAreEachServed) {
    // The wait begins slightly after zero because of the fixture's accesses, so the tenth event at
    // 10 ms still falls inside it.
    for (uint64_t ms = 1; ms <= 10; ++ms) device.events.push_back(ms * 1'000'000);
    pc.delay_ms(10);
    EXPECT_EQ(log.calls, 10);
    ASSERT_EQ(log.at_ns.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(log.at_ns[i], (i + 1) * 1'000'000) << i;
    EXPECT_EQ(log.max_depth, 1);
}

TEST_F(PcWithDevice, EventsAreRunByPortAccessesToo) {
    pc.set_port_cost_ns(1000);
    // At 1000 ns per access the clock stands at 1000, 2000 and 3000 past the start, so the third
    // read is the first to pass 2500.
    device.events = {pc.now_ns() + 2500};
    pc.in8(0x80);
    pc.in8(0x80);
    EXPECT_EQ(log.calls, 0);
    pc.in8(0x80);   // the time passes 2500 ns here
    EXPECT_EQ(log.calls, 1);
}

TEST_F(PcWithDevice, NoDeliveryWhileDisabledThePendingOneAtTheNextPointAfterRestore) {
    EXPECT_TRUE(pc.interrupts_disable());
    EXPECT_FALSE(pc.interrupts_disable()) << "returns the previous state";
    device.line = true;
    // The line is sampled even with the flag clear, which is how the request gets into the IRR
    // while delivery is held back.
    pc.in8(0x80);
    pc.delay_ms(5);   // waits work with interrupts disabled and do not deliver
    pc.interrupt_point();
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(pc.pics().master().irr(), 0x08) << "latched meanwhile";

    pc.interrupts_restore(false);
    pc.in8(0x80);
    EXPECT_EQ(log.calls, 0);
    pc.interrupts_restore(true);
    EXPECT_EQ(log.calls, 0) << "restoring is not itself an interrupt point";
    pc.in8(0x80);
    EXPECT_EQ(log.calls, 1);
}

TEST_F(PcWithDevice, HeldLineIsOneInterruptAndAMissingEoiBlocksTheLine) {
    log.acknowledge = false;   // the handler leaves the device's line high
    device.line = true;
    pc.delay_ms(1);
    pc.delay_ms(1);
    EXPECT_EQ(log.calls, 1) << "a level held high is one edge";

    device.line = false;
    // This access lets the 8259 see the line low. Without it the next raise would look like the
    // same held level and make no new edge.
    pc.in8(0x80);
    log.eoi = false;
    device.line = true;
    pc.in8(0x80);
    EXPECT_EQ(log.calls, 2);
    device.line = false;
    pc.in8(0x80);
    device.line = true;
    pc.delay_ms(1);
    EXPECT_EQ(log.calls, 2) << "line 3 still in service without the EOI";
    // The EOI write is itself an interrupt point, so the waiting request is delivered before out8
    // returns.
    pc.out8(0x20, 0x20);
    EXPECT_EQ(log.calls, 3) << "the latched request goes once the EOI is given";
}

TEST_F(PcWithDevice, MaskedLineIsNotDelivered) {
    pc.out8(0x21, 0xFF);
    device.line = true;
    pc.delay_ms(1);
    EXPECT_EQ(log.calls, 0);
    pc.out8(0x21, 0xF7);
    EXPECT_EQ(log.calls, 1);
}

TEST_F(PcWithDevice, ForcedInterruptsSplitAnUnprotectedUnitButNotAProtectedOne) {
    pc.force_interrupt_every_point(3);
    // Unprotected: every access of the unit is followed by an interrupt.
    const int before = log.calls;
    pc.out8(0x300, 1);
    pc.out8(0x304, 2);
    EXPECT_EQ(log.calls - before, 2);

    // Protected: nothing runs inside; the request waits for the restore's next point.
    const int protected_start = log.calls;
    const bool was = pc.interrupts_disable();
    // Four interrupt points pass before the restore, but the IRR has one bit per line, so they
    // merge into a single pending request and one call afterwards.
    pc.out8(0x300, 1);
    pc.delay_ms(0);
    pc.out8(0x304, 2);
    pc.in8(0x304);
    EXPECT_EQ(log.calls, protected_start);
    pc.interrupts_restore(was);
    pc.delay_ms(0);
    EXPECT_EQ(log.calls, protected_start + 1);
    EXPECT_EQ(log.max_depth, 1);

    pc.force_interrupt_every_point(-1);
    const int stopped = log.calls;
    pc.in8(0x80);
    pc.delay_ms(2);
    EXPECT_EQ(log.calls, stopped);
}

TEST_F(PcWithDevice, QuiesceQuietensEveryDevice) {
    device.line = true;
    // Disabled before quiesce() so the raised line cannot reach the handler first; the wait after
    // the restore then shows that no request was left over.
    pc.interrupts_disable();
    pc.quiesce();
    EXPECT_TRUE(device.quiet);
    pc.interrupts_restore(true);
    pc.delay_ms(1);
    EXPECT_EQ(log.calls, 0);
}

// Two devices on one line: the line is high while either drives it.
TEST(SimPcWiring, SharedLineIsTheOrOfItsDevices) {
    SimPc pc(empty_bench(), TimeMode::Virtual);
    FakeDevice a, b;
    ASSERT_TRUE(pc.attach_device(0x300, 16, 5, a));
    ASSERT_TRUE(pc.attach_device(0x310, 16, 5, b));
    // With the flag clear no handler consumes the request, so the IRR can be inspected directly.
    // The test plays the processor's part itself with acknowledge() and an EOI.
    pc.interrupts_disable();
    pc.out8(0x21, 0x00);
    a.line = true;
    pc.interrupt_point();
    EXPECT_EQ(pc.pics().master().irr(), 0x20);
    pc.pics().acknowledge();
    pc.out8(0x20, 0x20);
    b.line = true;   // no edge: a already holds the line
    pc.interrupt_point();
    EXPECT_EQ(pc.pics().master().irr(), 0x00);
    a.line = false;
    b.line = false;
    // Samples the line with both devices low, which re-arms the edge for b's next raise.
    pc.interrupt_point();
    b.line = true;
    pc.interrupt_point();
    EXPECT_EQ(pc.pics().master().irr(), 0x20);
}

// A device on a slave line goes through the cascade to vector 0x70 + line - 8.
TEST(SimPcWiring, SlaveLineReachesItsVector) {
    SimPc pc(empty_bench(), TimeMode::Virtual);
    FakeDevice device;
    ASSERT_TRUE(pc.attach_device(0x300, 16, 10, device));
    // There is no fixture here, so the log is reset by hand; its device pointer stays null, which
    // counting_handler never uses.
    log = HandlerLog{};
    log.pc = &pc;
    pc.set_vector(0x72, &counting_handler);
    pc.out8(0xA1, uint8_t(pc.in8(0xA1) & ~0x04));
    device.line = true;
    pc.in8(0x80);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(pc.pics().master().isr(), 0x00) << "the handler's EOI went to the master";
    EXPECT_EQ(pc.pics().slave().isr(), 0x04) << "the slave never got one";
}

}   // namespace
