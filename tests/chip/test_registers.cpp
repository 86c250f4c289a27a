// The register protocol, the EEPROM and PHY window and the adapter probe, checked at the
// ports of the simulated PC.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "chip/registers.h"
#include "platform/machine.h"
#include "support/diag_support.h"
#include "support/sim_bench.h"

namespace {

// An expected port event; a read's value is not compared unless given.
struct Expect {
    PortEvent::Kind kind;
    uint16_t port;
    // Left empty as {}, this skips the value check but not the kind and port checks, which suits
    // reads whose data depends on the simulated chip.
    std::optional<uint16_t> value;
};

constexpr auto In8 = PortEvent::In8;
constexpr auto Out8 = PortEvent::Out8;
constexpr auto In16 = PortEvent::In16;
constexpr auto Delay = PortEvent::Delay;

// Compares two event lists position by position. For a Delay the port is 0 and the value is the
// wait in milliseconds, so {Delay, 0, 0} is a bare gap and {Delay, 0, 100} a 100 ms wait.
void expect_trace(const std::vector<PortEvent>& trace, const std::vector<Expect>& expected) {
    // The loop indexes both lists with the same i, so unequal lengths must stop here. The ASSERT
    // returns from this helper only; the calling test carries on.
    ASSERT_EQ(trace.size(), expected.size()) << describe(trace);
    for (size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].kind, expected[i].kind) << "event " << i << "\n" << describe(trace);
        EXPECT_EQ(trace[i].port, expected[i].port) << "event " << i << "\n" << describe(trace);
        if (expected[i].value) {
            EXPECT_EQ(trace[i].value, *expected[i].value) << "event " << i << "\n" << describe(trace);
        }
    }
}

struct SequenceCase {
    const char* name;
    // Held as a callable so that the port accesses happen inside the loop below, after the trace
    // has been attached.
    std::function<void()> operation;
    std::vector<Expect> expected;
};

TEST(RegisterProtocol, PortSequencesWithTheirGaps) {
    // The register number goes to the base port and the data to base + 4. A write has its gaps
    // after each access, a read before each. In the phy_write case 0x2100 is split into 0x00 for
    // register 0x0D and 0x21 for 0x0E.
    const std::vector<SequenceCase> cases = {
        {"reg_write sends the low byte only",
         [] { reg_write(0x300, 0x05, 0x1FF); },
         {{Out8, 0x300, 0x05}, {Delay, 0, 0}, {Out8, 0x304, 0xFF}, {Delay, 0, 0}}},
        {"reg_read",
         [] { EXPECT_EQ(reg_read(0x300, 0x28), 0x58); },
         {{Delay, 0, 0}, {Out8, 0x300, 0x28}, {Delay, 0, 0}, {In8, 0x304, 0x58}}},
        {"reg_read_word is one 16-bit data read",
         [] { reg_read_word(0x300, 0xF2); },
         {{Delay, 0, 0}, {Out8, 0x300, 0xF2}, {Delay, 0, 0}, {In16, 0x304, {}}}},
        {"phy_write goes through the window, 100 ms, no poll",
         [] { phy_write(0x300, 0, 0x2100); },
         {{Out8, 0x300, 0x0C}, {Delay, 0, 0},       {Out8, 0x304, 0x40}, {Delay, 0, 0},
          {Out8, 0x300, 0x0D}, {Delay, 0, 0},       {Out8, 0x304, 0x00}, {Delay, 0, 0},
          {Out8, 0x300, 0x0E}, {Delay, 0, 0},       {Out8, 0x304, 0x21}, {Delay, 0, 0},
          {Out8, 0x300, 0x0B}, {Delay, 0, 0},       {Out8, 0x304, 0x0A}, {Delay, 0, 0},
          {Delay, 0, 100},     {Out8, 0x300, 0x0B}, {Delay, 0, 0},       {Out8, 0x304, 0x00},
          {Delay, 0, 0}}},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimBench bench;
        std::vector<PortEvent> trace;
        // Attached after the bench is built, so the trace holds only what the operation itself
        // does.
        bench.pc.set_trace(&trace);
        c.operation();
        expect_trace(trace, c.expected);
        EXPECT_TRUE(bench.pc.interrupts_enabled()) << "the interrupt flag is put back";
    }
}

// Each operation has to put back the interrupt state it found. If one simply enabled interrupts on
// its way out, the flag would be set here although the caller had cleared it.
TEST(RegisterProtocol, OperationsNestInsideAHandlerWithoutSettingTheFlag) {
    SimBench bench;
    bool was = interrupts_disable();
    reg_write(0x300, 0x1F, 0);
    reg_read(0x300, 0x28);
    reg_read_word(0x300, 0x28);
    EXPECT_FALSE(bench.pc.interrupts_enabled());
    interrupts_restore(was);
}

TEST(Eeprom, ReadWordSequenceWithOnePollWhenTheBusyBitClears) {
    SimBench bench("mac=02:00:00:12:34:ab");
    std::vector<PortEvent> trace;
    bench.pc.set_trace(&trace);
    // Word 2 holds the fifth and sixth address bytes, 0x34 and 0xab; the low byte comes first,
    // giving 0xAB34.
    EXPECT_EQ(eeprom_read_word(0x300, 2), 0xAB34);
    // Unlike the reg_ operations, this sequence has no zero-length gaps. Register 0x0B is selected
    // once and stays selected for both command writes, the poll and the closing write of 0x00.
    expect_trace(trace, {{Out8, 0x300, 0x0C},
                         {Out8, 0x304, 0x02},
                         {Out8, 0x300, 0x0B},
                         {Out8, 0x304, 0x00},
                         {Out8, 0x304, 0x04},
                         {Delay, 0, 100},
                         {In8, 0x304, {}},
                         {Out8, 0x304, 0x00},
                         {Out8, 0x300, 0x0D},
                         {In8, 0x304, 0x34},
                         {Out8, 0x300, 0x0E},
                         {In8, 0x304, 0xAB}});
    EXPECT_EQ(trace[6].value & 1, 0) << "the busy bit cleared within the first 100 ms";
}

TEST(Eeprom, StuckBusyBitEndsAfterTenPollsAndReadsTheDataRegistersAnyway) {
    SimBench bench("fault=eeprom-busy");
    std::vector<PortEvent> trace;
    bench.pc.set_trace(&trace);
    const uint64_t before = bench.pc.now_ns();
    eeprom_read_word(0x300, 0);
    // Ten waits of 100 ms make 1,000,000,000 ns of virtual time; port accesses may add to it, so
    // this is a lower bound.
    EXPECT_GE(bench.pc.now_ns() - before, 1'000'000'000u);
    EXPECT_EQ(count_delays(trace, 100), 10u);
    // The count goes by port and bit 0, not by the selected register, so a data byte with bit 0
    // set would be counted as well.
    size_t polls = 0;
    for (const PortEvent& e : trace)
        if (e.kind == In8 && e.port == 0x304 && (e.value & 1) != 0) ++polls;
    EXPECT_EQ(polls, 10u) << "ten reads, each still busy";
    // Then the command ends and both data registers are read.
    ASSERT_GE(trace.size(), 5u);
    // Counted from the end, the five last events are the closing write, then a select and a read
    // for each data register; the two reads are at n - 3 and n - 1.
    const size_t n = trace.size();
    EXPECT_EQ(trace[n - 5], (PortEvent{Out8, 0x304, 0x00}));
    EXPECT_EQ(trace[n - 4], (PortEvent{Out8, 0x300, 0x0D}));
    EXPECT_EQ(trace[n - 2], (PortEvent{Out8, 0x300, 0x0E}));
}

struct ProbeCase {
    const char* sim;
    // Stays 1 when two bases answer, as the "base=300,340" case shows.
    int16_t result;
    uint16_t io_base;
    uint8_t io_mode;
};

TEST(Probe, FindsTheHighestAnsweringBase) {
    // Bases 0x380 and 0x2f0 lie just outside the probed range of 0x300 to 0x370, so an adapter
    // there goes unfound.
    const ProbeCase cases[] = {
        {"", 1, 0x300, 0},         {"base=300,340", 1, 0x340, 0},
        {"base=370", 1, 0x370, 0}, {"base=310 io=byte", 1, 0x310, 2},
        {"io=dword", 1, 0x300, 1}, {"base=380", 0, 0, 0},
        {"base=2f0", 0, 0, 0},     {"none", 0, 0, 0},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.sim);
        SimBench bench(c.sim);
        // The record is global and a failed probe leaves it untouched, so without this reset the
        // cases expecting zeros would see the previous adapter.
        adapter_info = AdapterInfo{};
        EXPECT_EQ(probe_adapters(), c.result);
        EXPECT_EQ(adapter_info.io_base, c.io_base);
        EXPECT_EQ(adapter_info.io_mode, c.io_mode);
        EXPECT_EQ(adapter_info.vendor_id, c.result ? chip_vendor_code : 0);
        EXPECT_EQ(adapter_info.adapter_count, 0) << "the caller stores the result";
    }
}

TEST(Probe, OneBaseAtATimeFillsTheRecordOnlyWhereAnAdapterAnswers) {
    SimBench bench("base=300 mac=02:00:00:00:00:01; base=340 io=byte mac=02:00:00:00:00:02");
    adapter_info = AdapterInfo{};
    EXPECT_FALSE(probe_adapter_at(0x320));
    EXPECT_EQ(adapter_info.io_base, 0);
    ASSERT_TRUE(probe_adapter_at(0x300));
    EXPECT_EQ(adapter_info.io_base, 0x300);
    EXPECT_EQ(adapter_info.mac_address[5], 0x01);
    EXPECT_EQ(adapter_info.io_mode, 0);
    EXPECT_FALSE(probe_adapter_at(0x310));
    EXPECT_EQ(adapter_info.io_base, 0x300) << "a base without an adapter leaves the record alone";
    // A later success overwrites the record. Since the scan climbs through the bases, this is how
    // the highest answering one ends up in it.
    ASSERT_TRUE(probe_adapter_at(0x340));
    EXPECT_EQ(adapter_info.mac_address[5], 0x02);
    EXPECT_EQ(adapter_info.io_mode, 2);
    EXPECT_EQ(adapter_info.adapter_count, 0) << "the caller stores the count";
}

TEST(Probe, RecordsIdentityAndMacAddressInStoredOrder) {
    SimBench bench("mac=02:00:00:12:34:ab");
    adapter_info = AdapterInfo{};
    ASSERT_EQ(probe_adapters(), 1);
    EXPECT_EQ(adapter_info.product_id, 0x7300);
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0xAB};
    EXPECT_EQ(std::memcmp(adapter_info.mac_address, mac, 6), 0);
}

TEST(Probe, NoChipReadsOnlyTheIdentityAtEightBasesWithoutGaps) {
    SimBench bench("none");
    std::vector<PortEvent> trace;
    bench.pc.set_trace(&trace);
    adapter_info = AdapterInfo{};
    EXPECT_EQ(probe_adapters(), 0);

    std::vector<Expect> expected;
    // Eight bases with four events each make 32 events. Registers 0x2A and 0x2B are not read once
    // the identity comes back as 0xFF, and a Delay anywhere would break the match.
    for (uint16_t base = 0x300; base <= 0x370; base += 0x10) {
        expected.push_back({Out8, base, 0x28});
        expected.push_back({In8, uint16_t(base + 4), 0xFF});
        expected.push_back({Out8, base, 0x29});
        expected.push_back({In8, uint16_t(base + 4), 0xFF});
    }
    expect_trace(trace, expected);
    const AdapterInfo zero{};
    EXPECT_EQ(std::memcmp(&adapter_info, &zero, sizeof zero), 0);
}

TEST(Probe, ReadsProductThenEepromWordsThenIoMode) {
    SimBench bench("base=340");
    std::vector<PortEvent> trace;
    bench.pc.set_trace(&trace);
    adapter_info = AdapterInfo{};
    ASSERT_EQ(probe_adapters(), 1);
    std::vector<uint8_t> reads;
    // Reads of 0x0B are left out because they are busy polls, not data.
    for (const RegOp& op : register_ops(trace, 0x340))
        if (op.kind == RegOp::Read && op.reg != 0x0B) reads.push_back(op.reg);
    // Two identity bytes, two product bytes, a 0x0D and 0x0E pair for each of three EEPROM words,
    // and last the register that gives the I/O mode.
    EXPECT_EQ(reads,
              (std::vector<uint8_t>{0x28, 0x29, 0x2A, 0x2B, 0x0D, 0x0E, 0x0D, 0x0E, 0x0D, 0x0E, 0xFE}));
    EXPECT_EQ(writes_to(register_ops(trace, 0x340), 0x0C), (std::vector<uint16_t>{0, 1, 2}));
}

TEST(Probe, StuckEepromCostsTenPollsPerWord) {
    SimBench bench("fault=eeprom-busy");
    std::vector<PortEvent> trace;
    bench.pc.set_trace(&trace);
    adapter_info = AdapterInfo{};
    const uint64_t before = bench.pc.now_ns();
    // A busy bit that never clears slows the probe but does not fail it.
    EXPECT_EQ(probe_adapters(), 1);
    // Three address words at ten polls each give 30 waits, or 3 seconds of virtual time.
    EXPECT_EQ(count_delays(trace, 100), 30u);
    EXPECT_GE(bench.pc.now_ns() - before, 3'000'000'000u);
}

}   // namespace
