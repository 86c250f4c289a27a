// Register file, identity, reset, EEPROM and PHY window, interrupt line.
#include <gtest/gtest.h>
#include "test_wx7300_driver.h"

namespace {

// Rows with a partial mask leave out bits that depend on the surroundings. Register 0x01 has mask
// 0x2E, which skips the link bit 0x40, and register 0x00 has 0xD7, which skips the duplex bit
// 0x20.
struct ResetRow {
    uint8_t reg;
    uint8_t mask;   // the value read must have no bit of mask set (0xFF: must equal expect)
    uint8_t expect;
};

// What a freshly reset chip must read back: the register and its test, in the order a
// reset-value check reads them.
constexpr ResetRow reset_table[] = {
    {0x00, 0xD7, 0x00}, {0x01, 0x2E, 0x00}, {0x02, 0xFF, 0x00}, {0x03, 0xFF, 0x00}, {0x04, 0xFF, 0x00},
    {0x05, 0xFF, 0x00}, {0x07, 0xFF, 0x00}, {0x08, 0xFF, 0x37}, {0x09, 0xFF, 0x38}, {0x0A, 0xF9, 0x00},
    {0x0B, 0xFF, 0x00}, {0x0F, 0xD7, 0x00}, {0x22, 0xFF, 0x00}, {0x23, 0xFF, 0x00}, {0x24, 0xFF, 0x04},
    {0x25, 0xFF, 0x0C}, {0x2F, 0xFF, 0x00},
};

void expect_reset_values(ChipDriver& d, const char* when) {
    for (const ResetRow& row : reset_table) {
        const uint8_t v = d.read(row.reg);
        // With a partial mask expect is not used: the masked bits must be zero.
        if (row.mask == 0xFF) EXPECT_EQ(v, row.expect) << when << ": register " << std::hex << int(row.reg);
        else
            EXPECT_EQ(v & row.mask, 0)
                << when << ": register " << std::hex << int(row.reg) << " = " << int(v);
    }
}

// Leaves as much behind as it can: registers written, frames sent and waiting, an EEPROM
// read under way, a transmission on the wire.
void dirty(ChipDriver& d) {
    // 0xFE has bit 0 clear, so writing it to register 0x00 starts no reset.
    for (uint8_t r : {0x00, 0x05, 0x08, 0x09, 0x0A, 0x0F, 0x2F, 0xFF}) d.write(r, 0xFE);
    // Takes back the loopback and home network bits that 0xFE set, so that the frames below go
    // over the wire.
    d.write(0x00, 0x00);
    d.write(0x05, 0x03);
    d.send(pattern_frame(64));
    // Long enough for the first frame to come back and wait in the ring. The second is sent
    // without waiting and is still on its way when the function returns.
    d.settle(1'000'000);
    d.send(pattern_frame(1514));
    d.write(0x0C, 0x01);
    d.write(0x0B, 0x04);
    d.write(0x02, 0x7E);
}

TEST(Wx7300Registers, ResetValuesHoldAtPowerOnAndAfterEverySoftwareReset) {
    ChipDriver d;
    expect_reset_values(d, "power-on");
    dirty(d);
    // The sequence a reset-value test runs: 0x1F, reset, wait, PHY reset, read.
    d.write(0x1F, 0x00);
    // The PHY needs the reset of its own below, since this one leaves it alone and its duplex and
    // link show in registers 0x00 and 0x01.
    d.reset();
    d.settle(100'000'000);
    d.phy_write(0, 0x8000);
    expect_reset_values(d, "after reset");
    EXPECT_EQ(d.read(0x06), 0) << "receive memory emptied by the reset";
    EXPECT_FALSE(d.chip.irq_line());
}

// At 10 half the 1514-byte frame needs about 1.2 ms, so the reset falls in the middle of it. The
// pending event must go with it, or the transmission would complete later on a chip that has just
// been reset.
TEST(Wx7300Registers, ResetBitSelfClearsAndTheResetCancelsTheTransmission) {
    ChipDriver d;
    d.phy_write(0, 0x0000);
    d.send(pattern_frame(1514));
    ASSERT_NE(d.chip.next_event_ns(), UINT64_MAX);
    d.reset();
    EXPECT_EQ(d.read(0x00) & 0x01, 0);
    EXPECT_EQ(d.chip.next_event_ns(), UINT64_MAX);
    d.settle();
    EXPECT_EQ(d.read(0x01) & 0x0C, 0) << "a transmission cut by the reset never reports";
    // The cut frame leaves no Tx record at all.
    EXPECT_EQ(d.count(WireDirection::Tx), 0u);
}

TEST(Wx7300Registers, IdentityAndStrap) {
    struct Case {
        IoStrap strap;
        uint8_t bits;
    };
    // The strap shows in the top two bits of 0xFE, next to the interrupt bits, which are 0 on a
    // new chip; so the whole register can be compared.
    for (const Case c : {Case{IoStrap::Word, 0x00}, Case{IoStrap::Dword, 0x40}, Case{IoStrap::Byte, 0x80}}) {
        BoardConfig config = test_board_config();
        config.chip.io = c.strap;
        ChipDriver d(config);
        EXPECT_EQ(d.read(0x28), 0x58);
        EXPECT_EQ(d.read(0x29), 0x57);
        EXPECT_EQ(d.read(0x2A), 0x00);
        EXPECT_EQ(d.read(0x2B), 0x73);
        EXPECT_EQ(d.read(0xFE), c.bits);
        // Writing ones acknowledges interrupts in this register, and the strap bits must not be
        // cleared along with them.
        d.write(0xFE, 0xFF);   // the strap is read-only
        d.write(0x28, 0x00);
        EXPECT_EQ(d.read(0xFE), c.bits);
        EXPECT_EQ(d.read(0x28), 0x58);
    }
}

TEST(Wx7300Registers, IndexSelectsUntilTheNextIndexWrite) {
    ChipDriver d;
    d.select(0x2F);
    // Goes straight to the data port at offset 4 with no new index write, to show that the
    // selection at offset 0 holds over several accesses.
    d.chip.write8(4, 0x5A, d.now);
    EXPECT_EQ(d.data8(), 0x5A);
    EXPECT_EQ(d.data8(), 0x5A);
    EXPECT_EQ(d.chip.read8(0, d.now), 0x2F) << "the index port reads back the selection";
    // Of 0x1234 only 0x34 is kept, and a word read gives zero in its high half.
    d.chip.write16(4, 0x1234, d.now);   // a word to a plain register: its low byte
    EXPECT_EQ(d.data16(), 0x0034);
}

// The fault names a register and the value it shows after a reset. It is no stuck register: a
// write replaces the value until the next reset.
TEST(Wx7300Registers, ForcedResetValueReadsUntilWrittenAndReturnsAfterReset) {
    ChipDriver d(test_board_config(CableKind::Plug, {Fault{FaultKind::ResetValue, 0x08, 0x36}}));
    EXPECT_EQ(d.read(0x08), 0x36);
    d.write(0x08, 0x37);
    EXPECT_EQ(d.read(0x08), 0x37);
    d.reset();
    EXPECT_EQ(d.read(0x08), 0x36);
}

TEST(Wx7300Registers, ForcedValueOnALiveRegisterWins) {
    // Register 0x01 computes its value; the fault still shows exactly the value given.
    ChipDriver d(test_board_config(CableKind::Plug, {Fault{FaultKind::ResetValue, 0x01, 0x04}}));
    EXPECT_EQ(d.read(0x01), 0x04);
    // Read twice, as reading must not clear the forced value.
    EXPECT_EQ(d.read(0x01), 0x04);
}

TEST(Wx7300Registers, ForcedResetValueFromTheNthFrame) {
    Fault f{FaultKind::ResetValue, 0x2F, 0x99};
    // The fault starts when the second frame is handed over. The test never waits for a
    // transmission to end, so it is the hand-over that counts.
    f.from_frame = 2;
    ChipDriver d(test_board_config(CableKind::Plug, {f}));
    EXPECT_EQ(d.read(0x2F), 0x00);
    d.send(pattern_frame(64));
    EXPECT_EQ(d.read(0x2F), 0x00);
    d.send(pattern_frame(64));
    EXPECT_EQ(d.read(0x2F), 0x99);
    d.reset();
    EXPECT_EQ(d.read(0x2F), 0x00) << "the count of frames starts again at the reset";
}

TEST(Wx7300Registers, StationAddressComesFromTheEepromAtReset) {
    ChipDriver d;
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(d.read(uint8_t(0x10 + i)), test_mac[i]);
    // Changes the EEPROM behind the chip's back. The address registers are loaded at reset only,
    // so the new word shows after the reset and also replaces the 0x00 written to 0x10. Word 0 has
    // the first address byte in its low half: 0xBBAA gives 0xAA in 0x10 and 0xBB in 0x11.
    d.board.eeprom().write(0, 0xBBAA);
    d.write(0x10, 0x00);
    d.reset();
    EXPECT_EQ(d.read(0x10), 0xAA);
    EXPECT_EQ(d.read(0x11), 0xBB);
}

// ---------------------------------------------------------------------------------------
// EEPROM window

uint16_t eeprom_read_as_program(ChipDriver& d, uint8_t word, int* polls) {
    // The word number must be in 0x0C before the command 0x04 starts the read. Bit 0 of 0x0B is
    // then polled every 100 ms, at least once and at most ten times. If it never clears, the data
    // registers are still read and return what they held before. The caller may pass null for
    // polls.
    d.write(0x0C, word);
    d.select(0x0B);
    d.chip.write8(4, 0x00, d.now);
    d.chip.write8(4, 0x04, d.now);
    int n = 0;
    uint8_t v;
    do {
        d.advance(100'000'000);
        v = d.data8();
        ++n;
    } while ((v & 1) && n < 10);
    d.chip.write8(4, 0x00, d.now);
    if (polls) *polls = n;
    return uint16_t(d.read(0x0D) | (d.read(0x0E) << 8));
}

TEST(Wx7300Eeprom, MacWordsLowByteFirstWithinOnePoll) {
    ChipDriver d;
    for (uint8_t w = 0; w < 3; ++w) {
        int polls = 0;
        // Word w holds address bytes 2w and 2w + 1, the first in the low half.
        EXPECT_EQ(eeprom_read_as_program(d, w, &polls),
                  uint16_t(test_mac[2 * w] | (test_mac[2 * w + 1] << 8)));
        EXPECT_EQ(polls, 1);
    }
    EXPECT_EQ(d.read(0x0B), 0x00);
}

TEST(Wx7300Eeprom, BusyBitClearsAfterAFewMilliseconds) {
    ChipDriver d;
    // Values unlike the address bytes, so that data arriving too early would show.
    d.write(0x0D, 0x11);
    d.write(0x0E, 0x22);
    d.write(0x0C, 0x01);
    d.write(0x0B, 0x04);
    // 0x05 is the command 0x04 with the busy bit 0x01.
    EXPECT_EQ(d.read(0x0B), 0x05);
    d.advance(Wx7300::eeprom_read_ns - 1);
    EXPECT_EQ(d.read(0x0B), 0x05);
    EXPECT_EQ(d.read(0x0D), 0x11) << "data registers keep their value while busy";
    // The exact nanosecond at which the read ends: busy clears and both data bytes change
    // together, while the command bit stays until the program clears it.
    d.advance(1);
    EXPECT_EQ(d.read(0x0B), 0x04);
    EXPECT_EQ(d.read(0x0D), test_mac[2]);
    EXPECT_EQ(d.read(0x0E), test_mac[3]);
    d.write(0x0B, 0x00);
    EXPECT_EQ(d.read(0x0B), 0x00);
}

TEST(Wx7300Eeprom, WordNumbersWrapWithin64Words) {
    ChipDriver d;
    // Bit 6 of the address selects the PHY; bit 7 means nothing to the EEPROM.
    EXPECT_EQ(eeprom_read_as_program(d, 0x81, nullptr), eeprom_read_as_program(d, 0x01, nullptr));
    // 0x3F is the last of the 64 words, and it reads as all ones.
    EXPECT_EQ(eeprom_read_as_program(d, 0x3F, nullptr), 0xFFFF);
}

TEST(Wx7300Eeprom, WriteThroughTheWindowSurvivesReset) {
    ChipDriver d;
    d.write(0x0C, 0x20);
    d.write(0x0D, 0xCD);
    d.write(0x0E, 0xAB);
    // Starts the write of 0xABCD to word 0x20, so the address and both data bytes must be in place
    // before it.
    d.write(0x0B, 0x0A);
    EXPECT_EQ(d.read(0x0B) & 1, 1);
    d.settle(Wx7300::eeprom_write_ns);
    EXPECT_EQ(d.read(0x0B) & 1, 0);
    // Read from the board directly, past the chip's window. The EEPROM belongs to the board, which
    // is why the chip's reset below cannot undo the write.
    EXPECT_EQ(d.board.eeprom().read(0x20), 0xABCD) << "the word is in the board's EEPROM";
    d.reset();
    EXPECT_EQ(eeprom_read_as_program(d, 0x20, nullptr), 0xABCD);
}

TEST(Wx7300Eeprom, StuckBusyNeverClearsAndDataHolds) {
    ChipDriver d(test_board_config(CableKind::Plug, {Fault{FaultKind::EepromBusy}}));
    // Put in beforehand to show that the stuck read never delivers: the same 0x1234 comes back
    // after all ten polls.
    d.write(0x0D, 0x34);
    d.write(0x0E, 0x12);
    int polls = 0;
    EXPECT_EQ(eeprom_read_as_program(d, 0, &polls), 0x1234);
    EXPECT_EQ(polls, 10);
    EXPECT_EQ(d.read(0x0B) & 1, 1) << "ending the command does not free a stuck part";
    // A read that will never end schedules no event, so the simulation is not left waiting for
    // one.
    EXPECT_EQ(d.chip.next_event_ns(), UINT64_MAX);
    d.reset();
    EXPECT_EQ(d.read(0x0B), 0x00) << "a reset clears the window as for any chip";
}

TEST(Wx7300Eeprom, StuckBusyFromTheNthFrame) {
    Fault f{FaultKind::EepromBusy};
    // The fault begins with the first frame sent. The read before it is normal and ends within one
    // poll; the one after it uses up all ten.
    f.from_frame = 1;
    ChipDriver d(test_board_config(CableKind::Plug, {f}));
    int polls = 0;
    EXPECT_EQ(eeprom_read_as_program(d, 0, &polls), uint16_t(test_mac[0] | (test_mac[1] << 8)));
    EXPECT_EQ(polls, 1);
    d.send(pattern_frame(64));
    eeprom_read_as_program(d, 1, &polls);
    EXPECT_EQ(polls, 10);
}

// ---------------------------------------------------------------------------------------
// PHY

TEST(Wx7300Phy, ControlRegisterSetsTheLink) {
    // In the control values 0x2000 is 100 Mbit/s, 0x0100 full duplex, 0x1000 auto-negotiation and
    // 0x8000 reset.
    struct Case {
        uint16_t control;
        uint32_t mbps;
        bool full;
    };
    const Case cases[] = {
        {0x0000, 10, false}, {0x0100, 10, true},           {0x2000, 100, false},
        {0x2100, 100, true}, {0x8000 | 0x2100, 10, false},   // reset: the other bits of the write are lost
        {0x1000, 100, true},   // auto-negotiation against a plug: best common mode
    };
    for (const Case& c : cases) {
        ChipDriver d;
        // Starts from 100 full, so a write that should slow the link down cannot pass by having no
        // effect.
        d.phy_write(0, 0x2100);
        d.phy_write(0, c.control);
        const LinkState l = d.chip.link();
        EXPECT_EQ(l.mbps, c.mbps) << std::hex << c.control;
        EXPECT_EQ(l.full_duplex, c.full) << std::hex << c.control;
        EXPECT_EQ(d.phy_read(0) & 0x8000, 0) << "reset bit self-clears";
        EXPECT_EQ(bool(d.read(0x00) & 0x20), c.full) << "register 0x00 shows the duplex";
    }
}

TEST(Wx7300Phy, ResetGivesTenHalfAndDefaultRegisters) {
    ChipDriver d;
    // Both registers are moved off their defaults first, so that the reset has something to undo.
    d.phy_write(0, 0x3100);
    d.phy_write(4, 0x0021);
    d.phy_write(0, 0x8000);
    EXPECT_EQ(d.phy_read(0), 0x0000);
    EXPECT_EQ(d.phy_read(4), 0x01E1);
    EXPECT_EQ(d.chip.link().mbps, 10u);
    EXPECT_FALSE(d.chip.link().full_duplex);
}

TEST(Wx7300Phy, StatusShowsLinkOnlyWithSomethingPluggedIn) {
    ChipDriver plug(test_board_config(CableKind::Plug));
    ChipDriver none(test_board_config(CableKind::None));
    EXPECT_EQ(plug.phy_read(1) & 0x0004, 0x0004);
    EXPECT_EQ(none.phy_read(1) & 0x0004, 0);
    // The link bit of the PHY status is also shown as bit 0x40 of register 0x01.
    EXPECT_EQ(plug.read(0x01) & 0x40, 0x40);
    EXPECT_EQ(none.read(0x01) & 0x40, 0);
    EXPECT_EQ(plug.phy_read(2), 0x0057) << "the PHY identifier, whatever the cable";
    EXPECT_EQ(none.phy_read(2), 0x0057);
    plug.phy_write(1, 0x0000);   // read-only
    // The ability bits stay set although zero was written.
    EXPECT_EQ(plug.phy_read(1) & 0x7800, 0x7800);
}

TEST(Wx7300Phy, MacResetLeavesThePhyAlone) {
    ChipDriver d;
    d.phy_write(0, 0x2100);
    d.reset();
    EXPECT_EQ(d.chip.link().mbps, 100u);
}

TEST(Wx7300Phy, HomeNetworkPhyRunsAtOneMegabitHalfDuplex) {
    ChipDriver d;
    d.phy_write(0, 0x2100);
    d.write(0x00, 0x80);
    EXPECT_EQ(d.chip.link().mbps, 1u);
    EXPECT_FALSE(d.chip.link().full_duplex);
    // Bit 0x08 does not change the speed while 0x80 selects the home network PHY.
    d.write(0x00, 0x88);
    EXPECT_EQ(d.chip.link().mbps, 1u);
    // Back on the ordinary PHY, the 100 Mbit/s set before is still in force: switching does not
    // lose its settings.
    d.write(0x00, 0x00);
    EXPECT_EQ(d.chip.link().mbps, 100u);
}

// ---------------------------------------------------------------------------------------
// Interrupt line

TEST(Wx7300Interrupt, LineIsStatusAndMask) {
    // The line is high while status and mask share one of the two low bits. Mask 0x02 gives a high
    // line after the frame and a low one once transmit is acknowledged; mask 0x80 alone lets
    // nothing through.
    struct Case {
        uint8_t mask;
        bool rx_line;
        bool both_line;
    };
    // Status after one looped frame holds both sources; after acknowledging transmit,
    // only receive.
    const Case cases[] = {
        {0x00, false, false}, {0x80, false, false}, {0x01, true, true},
        {0x02, false, true},  {0x03, true, true},   {0x83, true, true},
    };
    for (const Case& c : cases) {
        ChipDriver d;
        d.write(0x05, 0x03);
        d.write(0xFF, c.mask);
        EXPECT_FALSE(d.chip.irq_line());
        d.send(pattern_frame(64));
        EXPECT_FALSE(d.chip.irq_line()) << "nothing before the frame's time on the wire";
        d.settle(1'000'000);
        EXPECT_EQ(d.read(0xFE) & 0x03, 0x03);
        EXPECT_EQ(d.chip.irq_line(), c.both_line) << "mask " << std::hex << int(c.mask);
        // Writing a one clears that status bit and leaves the others, so the receive bit survives.
        d.write(0xFE, 0x02);
        EXPECT_EQ(d.read(0xFE) & 0x03, 0x01);
        EXPECT_EQ(d.chip.irq_line(), c.rx_line) << "mask " << std::hex << int(c.mask);
        // Also writes back the strap bits, which does no harm as they are read-only.
        d.write(0xFE, d.read(0xFE));   // the service writes back what it read
        EXPECT_FALSE(d.chip.irq_line());
        EXPECT_EQ(d.read(0xFF), c.mask);
    }
}

// Closing the mask lowers the line but does not stop the status from collecting events. The first
// frame's bits are acknowledged, then the second sets them again while the mask is closed.
TEST(Wx7300Interrupt, MaskToggleAroundTheServiceRaisesTheLineAgainForNewEvents) {
    ChipDriver d;
    d.write(0x05, 0x03);
    d.write(0xFF, 0x83);
    d.send(pattern_frame(64));
    d.settle(1'000'000);
    ASSERT_TRUE(d.chip.irq_line());
    d.write(0xFF, 0x80);
    EXPECT_FALSE(d.chip.irq_line());
    d.write(0xFE, d.read(0xFE));
    d.send(pattern_frame(64));   // completes while the service runs
    d.settle(1'000'000);
    // Emptying the ring does not clear the receive status bit; only a write to 0xFE does.
    d.receive_all();
    EXPECT_FALSE(d.chip.irq_line());
    d.write(0xFF, 0x83);
    EXPECT_TRUE(d.chip.irq_line()) << "events during service show when the mask opens";
}

TEST(Wx7300Interrupt, QuiesceStopsInterruptsAndTransmissions) {
    ChipDriver d;
    d.write(0x05, 0x03);
    d.write(0xFF, 0x83);
    d.send(pattern_frame(64));
    d.settle(1'000'000);
    ASSERT_TRUE(d.chip.irq_line());
    // Still on the wire when quiesce is called, so a pending event exists for it to cancel.
    d.send(pattern_frame(1514));
    d.chip.quiesce();
    EXPECT_FALSE(d.chip.irq_line());
    EXPECT_EQ(d.chip.next_event_ns(), UINT64_MAX);
    // Opening the mask and sending once more must not bring the chip back to life. The one Tx
    // record is the very first frame: neither the cut one nor this one reaches the wire.
    d.write(0xFF, 0x83);
    d.send(pattern_frame(64));
    d.settle();
    EXPECT_FALSE(d.chip.irq_line());
    EXPECT_EQ(d.count(WireDirection::Tx), 1u);
}

TEST(Wx7300Registers, OddAccessesAreLoggedAndIgnored) {
    ChipDriver d;
    d.write(0x28, 0x00);
    d.write(0x0B, 0x77);
    d.chip.write8(2, 0x00, d.now);
    EXPECT_EQ(d.chip.read8(2, d.now), 0xFF);
    EXPECT_EQ(d.chip.odd_access_count(), 3u);
    EXPECT_EQ(d.chip.log().size(), 3u);
    // A program may repeat a refused write without end, so the log must stop growing; the identity
    // byte stays as it was.
    for (int i = 0; i < 1000; ++i) d.write(0x29, 0x00);
    EXPECT_LE(d.chip.log().size(), 64u) << "the log is bounded";
    EXPECT_EQ(d.read(0x29), 0x57);
}

}   // namespace
