// How frames sent come back: internal loopbacks, the transceiver's echo, the cable.
#include <gtest/gtest.h>
#include "test_wx7300_driver.h"

namespace {

// Every row sends one 64-byte frame and counts what returns to the receiver and what leaves on the
// wire. The rows that matter most have two possible ways back, such as the 10 half echo with a
// plug fitted, where the frame must still be stored once.
TEST(Wx7300Loopback, EachPathReturnsAFrameAtMostOnce) {
    struct Case {
        const char* what;
        CableKind cable;
        uint16_t phy_control;
        uint8_t control;   // register 0x00
        size_t returned;
        // Number of Tx records in the wire log: 0 for loopbacks inside the chip and for a PHY that
        // is powered down.
        size_t on_wire;
    };
    const Case cases[] = {
        {"10 half echo, nothing plugged in", CableKind::None, 0x0000, 0x00, 1, 1},
        {"100 half has no echo", CableKind::None, 0x2000, 0x00, 0, 1},
        {"10 full has no echo", CableKind::None, 0x0100, 0x00, 0, 1},
        {"echo and plug together: once", CableKind::Plug, 0x0000, 0x00, 1, 1},
        {"plug at 100 full", CableKind::Plug, 0x2100, 0x00, 1, 1},
        {"plug, auto-negotiated", CableKind::Plug, 0x1000, 0x00, 1, 1},
        {"home network with plug", CableKind::Plug, 0x0000, 0x80, 1, 1},
        {"home network, nothing plugged in", CableKind::None, 0x0000, 0x80, 0, 1},
        {"MAC loopback", CableKind::None, 0x2100, 0x02, 1, 0},
        {"PHY digital loopback", CableKind::None, 0x2100, 0x04, 1, 0},
        {"PHY analog loopback with plug", CableKind::Plug, 0x2100, 0x06, 1, 0},
        {"PHY loopback bit", CableKind::None, 0x6100, 0x00, 1, 0},
        {"PHY powered down", CableKind::Plug, 0x0800, 0x00, 0, 0},
        {"PHY isolated, MAC loopback still works", CableKind::Plug, 0x0400, 0x02, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChipDriver d(test_board_config(c.cable));
        d.phy_write(0, c.phy_control);
        d.write(0x00, c.control);
        d.write(0x05, 0x03);
        const auto sent = pattern_frame(64);
        d.send(sent);
        EXPECT_EQ(d.read(0x06), 0) << "never inside the transmit write";
        d.settle();
        const auto back = d.receive_all();
        // An assertion that stops the test, since back[0] is read below.
        ASSERT_EQ(back.size(), c.returned);
        if (c.returned) {
            EXPECT_EQ(back[0].status_word, 0x4001);
            // 0x44 is 68: the 64 bytes sent and 4 of FCS.
            EXPECT_EQ(back[0].length, 0x44);
            EXPECT_EQ(back[0].data, with_fcs(sent));
        }
        EXPECT_EQ(d.count(WireDirection::Tx), c.on_wire);
        // An Rx record is made for a looped frame too, so MAC loopback logs one Rx and no Tx.
        EXPECT_EQ(d.count(WireDirection::Rx), c.returned);
        // The mask covers both sent bits. After a single frame only 0x04 may be set, even when the
        // PHY is powered down and nothing left the chip.
        EXPECT_EQ(d.read(0x01) & 0x0C, 0x04) << "the transmission completes on every path";
    }
}

// The frame is back when its last FCS bit has left: (8 + 1514 + 4) x 80 ns.
TEST(Wx7300Loopback, ReturnArrivesAtTheEndOfTheFramesTimeOnTheWire) {
    // PHY control 0x2100 sets 100 full, where a byte takes 80 ns. Stopping at 122,079 ns and then
    // going 1 ns further pins the arrival to the exact nanosecond.
    ChipDriver d;
    d.phy_write(0, 0x2100);
    d.write(0x05, 0x03);
    const uint64_t t0 = d.now;
    d.send(pattern_frame(1514));
    d.advance(122'080 - 1);
    EXPECT_EQ(d.read(0x06), 0);
    d.advance(1);
    EXPECT_EQ(d.read(0x06), 1);
    ASSERT_EQ(d.wire.size(), 2u);
    EXPECT_EQ(d.wire[0].direction, WireDirection::Tx);
    EXPECT_EQ(d.wire[1].direction, WireDirection::Rx);
    EXPECT_EQ(d.wire[1].at_ns, t0 + 122'080);
    EXPECT_EQ(d.wire[0].bytes, d.wire[1].bytes);
}

// The same frame is offered twice, with MAC loopback on and then off. A final count of 1 shows
// that the first was dropped for good and not held back until loopback ended.
TEST(Wx7300Loopback, InLoopbackTheReceiverDoesNotHearTheCable) {
    ChipDriver d(test_board_config(CableKind::None));
    d.write(0x00, 0x02);
    d.write(0x05, 0x03);
    d.chip.receive_from_cable(with_fcs(pattern_frame(64)), d.now);
    d.settle();
    EXPECT_EQ(d.read(0x06), 0);
    d.write(0x00, 0x00);
    d.chip.receive_from_cable(with_fcs(pattern_frame(64)), d.now);
    d.settle();
    EXPECT_EQ(d.read(0x06), 1);
}

// The later frame is queued first, so a queue in call order would fail. The clock stops at 1500
// ns, between the two arrivals, and then at 2500 ns, past both. Byte 6, the first after the
// destination address, tells them apart.
TEST(Wx7300Loopback, InjectedFramesArriveInTimeOrder) {
    ChipDriver d(test_board_config(CableKind::None));
    d.write(0x05, 0x03);
    auto a = pattern_frame(64), b = pattern_frame(64);
    a[6] = 0xA;
    b[6] = 0xB;
    d.chip.receive_from_cable(with_fcs(b), d.now + 2000);
    d.chip.receive_from_cable(with_fcs(a), d.now + 1000);
    EXPECT_EQ(d.chip.next_event_ns(), d.now + 1000);
    d.advance(1500);
    EXPECT_EQ(d.read(0x06), 1);
    d.advance(1000);
    const auto all = d.receive_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].data[6], 0xA);
    EXPECT_EQ(all[1].data[6], 0xB);
}

// A far end of its own: records what reaches it and answers each frame with one of its
// own after a delay, as a station on a real network might.
class AnsweringCable : public Cable {
public:
    // The span is copied into heard, so the record does not depend on the caller's buffer. The
    // answer is queued for 5 us after the frame's end. Byte 6 is changed without a bounds check,
    // so frames must have at least 7 bytes.
    bool transmit(std::span<const uint8_t> frame, uint64_t, uint64_t end_ns) override {
        heard.emplace_back(frame.begin(), frame.end());
        auto answer = heard.back();
        // The FCS at the end is left as it was, so the chip sees a CRC error in the answer.
        answer[6] ^= 0xFF;
        endpoint_->receive_from_cable(answer, end_ns + 5000);
        return false;
    }
    LinkPartner partner() const override { return LinkPartner::Station; }
    std::vector<std::vector<uint8_t>> heard;
};

TEST(Wx7300Loopback, ACablePluggedInLaterCarriesFramesBothWays) {
    ChipDriver d(test_board_config(CableKind::None));
    auto cable = std::make_unique<AnsweringCable>();
    // The raw pointer is taken before ownership moves to the board. It stays valid only while the
    // board keeps this cable.
    AnsweringCable* far = cable.get();
    d.board.set_cable(std::move(cable));
    d.phy_write(0, 0x1000);   // negotiates 100 full with the station
    EXPECT_EQ(d.chip.link().mbps, 100u);
    EXPECT_TRUE(d.chip.link().full_duplex);
    d.write(0x05, 0x03);
    d.send(pattern_frame(64));
    d.settle();
    ASSERT_EQ(far->heard.size(), 1u);
    EXPECT_EQ(far->heard[0], with_fcs(pattern_frame(64)));
    const auto all = d.receive_all();
    // One frame, the answer: what the chip sent does not come back as well.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].data[6], uint8_t(pattern_frame(64)[6] ^ 0xFF));
    // 0x42 is the group address bit 0x40, as the destination is still broadcast, with the CRC
    // error bit 0x02.
    EXPECT_EQ(all[0].status(), 0x42) << "the answer's FCS no longer matches its bytes";
}

}   // namespace
