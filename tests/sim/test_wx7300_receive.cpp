// Receive side: the ring and its header, reads in bytes and words, room, filters.
#include <gtest/gtest.h>
#include "test_wx7300_driver.h"

namespace {

// A frame from the far end, arriving now.
void inject(ChipDriver& d, const std::vector<uint8_t>& wire_bytes) {
    // Advancing by 0 runs the arrival due at this very moment, so the frame is stored or dropped
    // when inject returns and the clock has not moved.
    d.chip.receive_from_cable(wire_bytes, d.now);
    d.advance(0);
}

// The number goes in before the FCS is computed, so the frame stays valid. The length must be at
// least 4, or the unsigned subtraction wraps; frames of 10 bytes or less, FCS included, carry no
// number.
std::vector<uint8_t> numbered_frame(size_t length_with_fcs, uint8_t number) {
    auto f = pattern_frame(length_with_fcs - 4);
    if (f.size() > 6) f[6] = number;
    return with_fcs(f);
}

// Where the next read from the ring takes its byte, low byte in the first register: 0x34 and 0x02
// give 0x0234.
uint16_t read_position(ChipDriver& d) { return uint16_t(d.read(0x22) | (d.read(0x23) << 8)); }
// Where the next frame will be stored. It equals the read position when the ring is empty.
uint16_t write_position(ChipDriver& d) { return uint16_t(d.read(0x26) | (d.read(0x27) << 8)); }

// A stored frame starts with a 4-byte header: the marker 0x01, the status, then the length with
// its low byte first. Read as words this is 0x4001 and 0x0044, read as bytes 01 40 44 00. The data
// follows with its FCS.
TEST(Wx7300Receive, LoopedBroadcastFrameHeaderInWordsAndBytes) {
    for (bool words : {true, false}) {
        SCOPED_TRACE(words ? "16-bit" : "8-bit");
        ChipDriver d;
        d.write(0xFF, 0x80);
        d.write(0x05, 0x03);
        const auto sent = pattern_frame(64);
        d.send(sent);
        // 0xF0 shows the byte at the read position without moving it; 0 means that no frame is
        // there.
        EXPECT_EQ(d.read(0xF0), 0x00) << "nothing before the frame's end on the wire";
        d.settle(1'000'000);
        d.select(0xF0);
        EXPECT_EQ(d.data8(), 0x01);
        EXPECT_EQ(d.data8(), 0x01) << "0xF0 does not advance";
        d.select(0xF2);
        if (words) {
            EXPECT_EQ(d.data16(), 0x4001);
            EXPECT_EQ(d.data16(), 0x0044);
        } else {
            EXPECT_EQ(d.data8(), 0x01);
            EXPECT_EQ(d.data8(), 0x40);
            EXPECT_EQ(d.data8(), 0x44);
            EXPECT_EQ(d.data8(), 0x00);
        }
        std::vector<uint8_t> data;
        for (int i = 0; i < 68; ++i) data.push_back(d.data8());
        EXPECT_EQ(data, with_fcs(sent));
        EXPECT_EQ(d.read(0xF0), 0x00) << "no second frame";
        EXPECT_EQ(read_position(d), write_position(d));
    }
}

// In words a 65-byte frame takes 33 reads, one byte more than it has. The next frame's header must
// still be found, so each frame's number and length are checked after the one before.
TEST(Wx7300Receive, OddLengthsKeepFramesApartInBothWidths) {
    for (bool words : {true, false}) {
        SCOPED_TRACE(words ? "16-bit" : "8-bit");
        ChipDriver d(test_board_config(CableKind::None));
        d.write(0x05, 0x03);
        const size_t lengths[] = {65, 67, 64, 69};
        for (size_t i = 0; i < 4; ++i) inject(d, numbered_frame(lengths[i], uint8_t(i)));
        EXPECT_EQ(d.read(0x06), 4);
        for (size_t i = 0; i < 4; ++i) {
            const Received r = d.receive(words);
            ASSERT_EQ(r.status_word, 0x4001) << "frame " << i;
            EXPECT_EQ(r.length, lengths[i]);
            EXPECT_EQ(r.data, numbered_frame(lengths[i], uint8_t(i)));
        }
        EXPECT_EQ(d.receive(words).status_word, 0);
    }
}

TEST(Wx7300Receive, LastWordOfAnOddFrameCarriesZeroNotTheNextHeader) {
    ChipDriver d(test_board_config(CableKind::None));
    d.write(0x05, 0x03);
    inject(d, numbered_frame(65, 1));
    inject(d, numbered_frame(64, 2));
    d.select(0xF2);
    d.data16();
    d.data16();
    // After two header words, 32 words carry 64 of the 65 bytes. The next word holds the last byte
    // in its low half and a zero above it.
    for (int i = 0; i < 32; ++i) d.data16();
    EXPECT_EQ(d.data16() >> 8, 0x00);
    EXPECT_EQ(d.data16(), 0x4001) << "the next frame's header is whole";
}

TEST(Wx7300Receive, RingWrapsWithFramesIntact) {
    ChipDriver d(test_board_config(CableKind::None));
    d.write(0x05, 0x03);
    // 1000-byte frames take 1004 bytes of ring each; keeping two stored at a time walks
    // the ring round several times, with frames split across its end.
    uint8_t sent = 0, taken = 0;
    inject(d, numbered_frame(1000, sent++));
    for (int round = 0; round < 60; ++round) {
        inject(d, numbered_frame(1000, sent++));
        // Rounds take turns between word and byte reads, so the ring's end is crossed in both
        // widths. The 61 frames number 0 to 60, so no number repeats.
        const Received r = d.receive(round % 2 == 0);
        ASSERT_EQ(r.status_word, 0x4001) << "round " << round;
        ASSERT_EQ(r.data, numbered_frame(1000, taken++)) << "round " << round;
    }
    EXPECT_LT(read_position(d), Wx7300::rx_ring_size);
    EXPECT_EQ(d.read(0x07), 0) << "nothing dropped";
}

// Fills the ring, loses two frames, then makes room for one. The loss is counted in register 0x07
// at once, but the overflow bit 0x01 shows only in the status of the next frame that is stored.
TEST(Wx7300Receive, FrameFindingNoRoomIsDroppedAndTheNextStoredCarriesOverflow) {
    ChipDriver d(test_board_config(CableKind::None));
    d.write(0x05, 0x03);
    const unsigned fit = Wx7300::rx_ring_size / 1524;   // 1518 bytes and the header
    for (unsigned i = 0; i < fit; ++i) inject(d, numbered_frame(1518, uint8_t(i)));
    EXPECT_EQ(d.read(0x06), fit);
    inject(d, numbered_frame(1518, 0xEE));   // no room
    inject(d, numbered_frame(1518, 0xEF));   // no room either
    EXPECT_EQ(d.read(0x06), fit);
    EXPECT_EQ(d.read(0x07), 2);
    EXPECT_EQ(d.read(0x07), 0) << "clears on read";
    EXPECT_EQ(d.read(0x01) & 0x02, 0x02);

    // Taking one frame leaves fit - 1 stored. The two added next therefore sit at indexes fit - 1
    // and fit of what receive_all returns.
    EXPECT_EQ(d.receive().status(), 0x40) << "frames stored before the loss are clean";
    inject(d, numbered_frame(1518, 0xF0));
    inject(d, numbered_frame(64, 0xF1));
    auto all = d.receive_all();
    ASSERT_EQ(all.size(), fit + 1);
    // 0x41 is the group address bit 0x40 with the overflow bit 0x01.
    EXPECT_EQ(all[fit - 1].status(), 0x41);
    EXPECT_EQ(all[fit - 1].data[6], 0xF0);
    EXPECT_EQ(all[fit].status(), 0x40) << "only the first frame after the loss";
}

TEST(Wx7300Receive, FramesLongerThanTheWatchdogOrTheMemory) {
    ChipDriver d(test_board_config(CableKind::None));
    d.write(0x05, 0x03);
    // Of 3000 bytes the first 2048 are stored and the header gives the cut length. The status is
    // 0x40 with the watchdog bit 0x10; the CRC error bit stays clear although the FCS was cut off.
    inject(d, numbered_frame(3000, 1));
    Received r = d.receive();
    EXPECT_EQ(r.status(), 0x50) << "cut by the watchdog";
    EXPECT_EQ(r.length, Wx7300::watchdog_bytes);
    const auto whole = numbered_frame(3000, 1);
    EXPECT_EQ(r.data, std::vector<uint8_t>(whole.begin(), whole.begin() + 2048));

    // 0x43 is the usual 0x03 with bit 0x40, which lets the whole 3000 bytes in.
    d.write(0x05, 0x43);   // watchdog off
    inject(d, numbered_frame(3000, 2));
    r = d.receive();
    EXPECT_EQ(r.status(), 0x40);
    EXPECT_EQ(r.length, 3000);
    // A frame larger than the empty ring counts as a loss like any other, so the 64-byte frame
    // after it carries the overflow bit.
    inject(d, numbered_frame(Wx7300::rx_ring_size + 100, 3));   // can never fit
    inject(d, numbered_frame(64, 4));
    r = d.receive();
    EXPECT_EQ(r.status(), 0x41);
    EXPECT_EQ(r.data[6], 4);
    // One byte over the limit is turned away before anything is scheduled, so no event is pending.
    d.chip.receive_from_cable(std::vector<uint8_t>(Wx7300::max_cable_frame + 1, 0), d.now);
    EXPECT_EQ(d.chip.next_event_ns(), UINT64_MAX) << "an absurd length is refused at the wire";
}

// A program that reads too far must not push the read position beyond the write position, or the
// next frame's header would be missed. This is tried on a ring never used and on one just emptied.
TEST(Wx7300Receive, ReadingPastTheStoredDataGivesZerosAndKeepsThePosition) {
    ChipDriver d(test_board_config(CableKind::None));
    d.write(0x05, 0x03);
    d.select(0xF2);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(d.data16(), 0);
    EXPECT_EQ(read_position(d), 0);

    inject(d, numbered_frame(64, 1));
    d.select(0xF2);
    // 34 words are 68 bytes: 4 of header and the 64-byte frame.
    for (int i = 0; i < 34; ++i) d.data16();   // the header and the frame
    for (int i = 0; i < 100; ++i) ASSERT_EQ(d.data16(), 0);
    EXPECT_EQ(read_position(d), write_position(d));
    // Stored where the read position stopped, so it must come out whole after the 100 reads too
    // many.
    inject(d, numbered_frame(70, 2));
    const Received r = d.receive();
    EXPECT_EQ(r.length, 70);
    EXPECT_EQ(r.data, numbered_frame(70, 2));
}

TEST(Wx7300Receive, PeekWordDoesNotAdvance) {
    ChipDriver d(test_board_config(CableKind::None));
    d.write(0x05, 0x03);
    inject(d, numbered_frame(64, 1));
    d.select(0xF0);
    EXPECT_EQ(d.data16(), 0x4001);
    EXPECT_EQ(d.data16(), 0x4001);
    // Taking the whole frame after two peeks shows that the header is still unread.
    EXPECT_EQ(d.receive().length, 64);
}

// 0x02 clears the enable bit 0x01 and leaves promiscuous mode on. Reading the ring does not need
// the receiver: the first frame still comes out.
TEST(Wx7300Receive, DisabledReceiverStoresNothingAndKeepsWhatItHas) {
    ChipDriver d(test_board_config(CableKind::None));
    d.write(0x05, 0x03);
    inject(d, numbered_frame(64, 1));
    d.write(0x05, 0x02);
    inject(d, numbered_frame(64, 2));
    EXPECT_EQ(d.read(0x06), 1);
    EXPECT_EQ(d.receive().data[6], 1);
    EXPECT_EQ(d.receive().status_word, 0);
}

// ---------------------------------------------------------------------------------------
// Filters

std::vector<uint8_t> addressed(std::array<uint8_t, 6> dest, size_t length_with_fcs, bool good_crc = true) {
    // The destination is written before the FCS is computed, so the CRC matches unless a bad one
    // is asked for; then the last FCS byte is inverted and the data stays as it was.
    auto f = pattern_frame(length_with_fcs - 4);
    std::copy(dest.begin(), dest.end(), f.begin());
    f = with_fcs(f);
    if (!good_crc) f.back() ^= 0xFF;
    return f;
}

constexpr std::array<uint8_t, 6> broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The low bit of the first byte marks a group address. It is clear in 0x02, so this is a unicast
// address, and set in the other two.
constexpr std::array<uint8_t, 6> other{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::array<uint8_t, 6> group{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

TEST(Wx7300Filters, WhatIsStoredAndWithWhichStatus) {
    struct Case {
        const char* what;
        // Bits as the rows use them: 0x01 receiver on, 0x02 promiscuous, 0x04 pass runts, 0x08
        // pass all multicast, 0x10 discard CRC errors, 0x20 discard long frames.
        uint8_t control;   // register 0x05
        std::array<uint8_t, 6> dest;
        size_t length;   // with FCS
        bool good_crc;
        // Bits add up: 0x40 group address, 0x80 runt, 0x02 CRC error. A broadcast runt gives 0xC0,
        // a unicast runt with a bad CRC 0x82.
        int status;   // -1: not stored
    };
    const Case cases[] = {
        {"promiscuous takes any unicast", 0x03, other, 64, true, 0x00},
        {"others' unicast is filtered", 0x01, other, 64, true, -1},
        {"own address", 0x01, test_mac, 64, true, 0x00},
        {"broadcast is a group address", 0x01, broadcast, 64, true, 0x40},
        {"multicast needs pass-all", 0x01, group, 64, true, -1},
        {"pass all multicast", 0x09, group, 64, true, 0x40},
        {"runt dropped", 0x03, broadcast, 63, true, -1},
        {"runt passed", 0x07, broadcast, 63, true, 0xC0},
        {"64 is no runt", 0x01, broadcast, 64, true, 0x40},
        {"long kept", 0x03, broadcast, 1600, true, 0x40},
        {"long discarded", 0x23, broadcast, 1523, true, -1},
        {"1522 is not long", 0x23, broadcast, 1522, true, 0x40},
        {"CRC error kept and flagged", 0x03, broadcast, 64, false, 0x42},
        {"CRC error discarded", 0x13, broadcast, 64, false, -1},
        {"runt with a CRC error", 0x07, other, 40, false, 0x82},
        {"receiver off", 0x02, broadcast, 64, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChipDriver d(test_board_config(CableKind::None));
        d.write(0x05, c.control);
        inject(d, addressed(c.dest, c.length, c.good_crc));
        const Received r = d.receive();
        if (c.status < 0) {
            EXPECT_EQ(r.status_word, 0);
            // A filtered frame must not set the receive bit in the interrupt status either.
            EXPECT_EQ(d.read(0xFE) & 0x01, 0);
            continue;
        }
        // The status is the high byte over the marker 0x01, so 0x42 is expected as 0x4201.
        EXPECT_EQ(r.status_word, uint16_t(0x0001 | c.status << 8));
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.data, addressed(c.dest, c.length, c.good_crc));
    }
}

TEST(Wx7300Filters, MulticastHashFilter) {
    ChipDriver d(test_board_config(CableKind::None));
    d.write(0x05, 0x01);
    // The top six bits of the address's CRC pick one of 64 filter bits, spread over registers 0x16
    // to 0x1D. Bit 29, for example, would be register 0x19, value 0x20.
    const unsigned bit = ethernet_crc32(group) >> 26;
    d.write(uint8_t(0x16 + bit / 8), uint8_t(1u << (bit % 8)));
    inject(d, addressed(group, 64));
    EXPECT_EQ(d.receive().status(), 0x40);
    // With the bit cleared the same frame is dropped, so it was the filter that let it in.
    d.write(uint8_t(0x16 + bit / 8), 0x00);
    inject(d, addressed(group, 64));
    EXPECT_EQ(d.receive().status_word, 0);
}

TEST(Wx7300Filters, StationAddressRegistersDecideWhatIsOwn) {
    ChipDriver d(test_board_config(CableKind::None));
    d.write(0x05, 0x01);
    // The new address replaces the old one: the frame for test_mac is now somebody else's and is
    // dropped, as promiscuous mode is off.
    for (unsigned i = 0; i < 6; ++i) d.write(uint8_t(0x10 + i), other[i]);
    inject(d, addressed(test_mac, 64));
    inject(d, addressed(other, 64));
    const auto all = d.receive_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].data[0], other[0]);
}

}   // namespace
