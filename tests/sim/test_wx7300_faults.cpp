// Faults of a misbehaving adapter, each from its first frame or from the N-th.
#include <gtest/gtest.h>
#include <functional>
#include "test_wx7300_driver.h"

namespace {

// Gives a simulated adapter one or two faults and checks what they do to the frames it receives,
// mostly its own coming back. round_trip sends one numbered frame and gathers the result in an
// Outcome; intact recognises a good trip, and fault_cases pairs each fault with a check for a
// spoilt one. A new ChipDriver starts the fault's frame count afresh, and its receiver is set up
// through register 0x05 before the first frame.
struct Outcome {
    bool completed = false;
    bool received = false;
    Received frame;
    std::vector<uint8_t> sent;   // with FCS
};

// Sends frame k (its byte 6 carries k), waits for it and takes it back, as a loopback
// test does.
Outcome round_trip(ChipDriver& d, uint8_t k) {
    Outcome o;
    auto f = pattern_frame(64);
    // Byte 6 is the first of the source address, so the destination stays broadcast while each
    // numbered frame differs from the others.
    f[6] = k;
    o.sent = with_fcs(f);
    d.send(f);
    d.settle(10'000'000);
    // Bit 2 or bit 3 set counts as a finished transmission; a stuck transmitter shows neither.
    o.completed = (d.read(0x01) & 0x0C) != 0;
    o.frame = d.receive();
    o.received = o.frame.status_word != 0;
    return o;
}

// 0x4001 is status 0x40 above ready byte 0x01, and 68 is the 64 bytes sent plus 4 of FCS.
bool intact(const Outcome& o) {
    return o.completed && o.received && o.frame.status_word == 0x4001 && o.frame.length == 68 &&
           o.frame.data == o.sent;
}

// Judges the frame without the chip's status: the last four bytes, low byte first as with_fcs
// appends them, against a CRC over the rest. With fewer than four bytes n would wrap round, hence
// the early return.
bool software_crc_ok(const Received& r) {
    if (r.data.size() < 4) return false;
    const size_t n = r.data.size() - 4;
    const uint32_t fcs = r.data[n] | r.data[n + 1] << 8 | r.data[n + 2] << 16 | uint32_t(r.data[n + 3]) << 24;
    return ethernet_crc32(std::span<const uint8_t>(r.data).first(n)) == fcs;
}

size_t bytes_differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Unequal lengths give SIZE_MAX, so they can't pass for a small count of damaged bytes.
    if (a.size() != b.size()) return SIZE_MAX;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

struct FaultCase {
    const char* name;
    Fault fault;
    std::function<bool(const Outcome&)> affected;   // what an affected frame looks like
};

Fault make(FaultKind kind, uint8_t value = 0, uint32_t every = 0) {
    Fault f{kind};
    f.value = value;
    f.every = every;
    return f;
}

// Status faults add to the usual 0x40: value 0x20 gives 0x60, read as 0x6001 with the ready byte.
const FaultCase fault_cases[] = {
    {"tx-stuck", make(FaultKind::TxStuck), [](const Outcome& o) { return !o.completed && !o.received; }},
    {"rx-lost", make(FaultKind::RxLost), [](const Outcome& o) { return o.completed && !o.received; }},
    {"rx-status:20", make(FaultKind::RxStatus, 0x20),
     [](const Outcome& o) { return o.received && o.frame.status_word == 0x6001 && o.frame.data == o.sent; }},
    {"rx-nofcs", make(FaultKind::RxNoFcs),
     [](const Outcome& o) {
         return o.received && o.frame.status_word == 0x4001 && o.frame.length == 64 &&
                o.frame.data == std::vector<uint8_t>(o.sent.begin(), o.sent.end() - 4);
     }},
    {"rx-data", make(FaultKind::RxData),
     [](const Outcome& o) {
         // Bit 0 of byte 6 is flipped, so frame 1 comes back marked 0 under a status that shows no
         // error.
         auto expect = o.sent;
         expect[6] ^= 0x01;
         return o.received && o.frame.status_word == 0x4001 && o.frame.data == expect;
     }},
    {"wire-noise:1", make(FaultKind::WireNoise, 0, 1),
     [](const Outcome& o) {
         // Status 0x42 is the usual 0x40 with the CRC error bit, and the software check must agree
         // with it.
         return o.received && o.frame.status_word == 0x4201 && !software_crc_ok(o.frame);
     }},
    {"sram-corrupt:1", make(FaultKind::SramCorrupt, 0, 1),
     [](const Outcome& o) {
         // The status shows no error, so only the software check finds the damage. Byte 6 must
         // survive, which leaves the frame's number readable.
         return o.received && o.frame.status_word == 0x4001 && bytes_differing(o.frame.data, o.sent) == 1 &&
                !software_crc_ok(o.frame) && o.frame.data[6] == o.sent[6];
     }},
};

TEST(Wx7300Faults, EachFaultFromTheFirstFrameOrTheNth) {
    struct Link {
        const char* name;
        uint16_t phy_control;
    };
    // At 10 half the frame returns by the echo, at 100 full through the plug.
    for (const Link link : {Link{"echo", 0x0000}, Link{"plug", 0x2100}}) {
        for (const FaultCase& c : fault_cases) {
            // 0 spoils all five frames; 3 leaves frames 1 and 2 intact and spoils 3, 4 and 5.
            for (uint32_t from : {0u, 3u}) {
                SCOPED_TRACE(testing::Message() << c.name << "@" << from << " via " << link.name);
                Fault f = c.fault;
                f.from_frame = from;
                ChipDriver d(test_board_config(CableKind::Plug, {f}));
                d.phy_write(0, link.phy_control);
                d.write(0x05, 0x03);
                for (uint8_t k = 1; k <= 5; ++k) {
                    const Outcome o = round_trip(d, k);
                    if (from == 0 || k >= from) EXPECT_TRUE(c.affected(o)) << "frame " << int(k);
                    else EXPECT_TRUE(intact(o)) << "frame " << int(k);
                }
            }
        }
    }
}

TEST(Wx7300Faults, EveryNthFrame) {
    for (FaultKind kind : {FaultKind::WireNoise, FaultKind::SramCorrupt}) {
        ChipDriver d(test_board_config(CableKind::Plug, {make(kind, 0, 3)}));
        d.write(0x05, 0x03);
        for (uint8_t k = 1; k <= 9; ++k) {
            const Outcome o = round_trip(d, k);
            ASSERT_TRUE(o.received);
            EXPECT_EQ(software_crc_ok(o.frame), k % 3 != 0) << "frame " << int(k);
            // With every at 3, frames 3, 6 and 9 are damaged. Wire noise shows in the status as
            // 0x42, memory corruption does not, though the software CRC fails for both.
            EXPECT_EQ(o.frame.status() == 0x42, kind == FaultKind::WireNoise && k % 3 == 0);
        }
    }
}

TEST(Wx7300Faults, CountsStartAgainAfterAReset) {
    Fault f = make(FaultKind::RxLost);
    f.from_frame = 2;
    ChipDriver d(test_board_config(CableKind::Plug, {f}));
    d.write(0x05, 0x03);
    EXPECT_TRUE(round_trip(d, 1).received);
    EXPECT_FALSE(round_trip(d, 2).received);
    d.reset();
    // The receiver has to be set up again after a reset, while the fault stays configured and
    // spares frame 1 once more.
    d.write(0x05, 0x03);
    EXPECT_TRUE(round_trip(d, 1).received);
    EXPECT_FALSE(round_trip(d, 2).received);
}

TEST(Wx7300Faults, WireNoiseIsOnTheWayBack) {
    ChipDriver d(test_board_config(CableKind::Plug, {make(FaultKind::WireNoise, 0, 1)}));
    d.phy_write(0, 0x2100);
    d.write(0x05, 0x03);
    const Outcome o = round_trip(d, 1);
    ASSERT_EQ(d.wire.size(), 2u);
    EXPECT_EQ(d.wire[0].bytes, o.sent) << "what left the chip is what was asked for";
    EXPECT_EQ(bytes_differing(d.wire[1].bytes, o.sent), 1u) << "what reached the receiver is not";
    // Receive memory holds just what the wire record shows, so the damage was done before the
    // frame was stored.
    EXPECT_EQ(d.wire[1].bytes, o.frame.data);
}

TEST(Wx7300Faults, DiscardedWhenTheChipSeesTheCrcError) {
    ChipDriver d(test_board_config(CableKind::Plug, {make(FaultKind::WireNoise, 0, 1)}));
    // 0x13 is the usual 0x03 plus bit 4, which makes the chip drop frames with a CRC error instead
    // of delivering them with status 0x42.
    d.write(0x05, 0x13);
    EXPECT_FALSE(round_trip(d, 1).received);
    ChipDriver s(test_board_config(CableKind::Plug, {make(FaultKind::SramCorrupt, 0, 1)}));
    s.write(0x05, 0x13);
    EXPECT_TRUE(round_trip(s, 1).received) << "memory damage comes after the chip's check";
}

TEST(Wx7300Faults, StuckTransmitterHoldsEverythingBehindIt) {
    Fault f = make(FaultKind::TxStuck);
    f.from_frame = 2;
    ChipDriver d(test_board_config(CableKind::Plug, {f}));
    d.write(0x05, 0x03);
    EXPECT_TRUE(intact(round_trip(d, 1)));
    // Frame 2 sticks in the transmitter, and 3 and 4 fill the buffers behind it. The overrun bit
    // must still be clear here, so it is read before frame 5 is requested.
    for (uint8_t k = 2; k <= 4; ++k) round_trip(d, k);
    EXPECT_EQ(d.read(0x04) & 0x08, 0) << "frames 3 and 4 wait in the two buffers";
    round_trip(d, 5);
    EXPECT_EQ(d.read(0x01) & 0x0D, 0x01) << "busy for good";
    EXPECT_EQ(d.read(0x04) & 0x08, 0x08) << "the fifth request found both buffers waiting";
    // UINT64_MAX means that no event is due, so passing time alone can't free the transmitter.
    EXPECT_EQ(d.chip.next_event_ns(), UINT64_MAX);
    d.reset();
    d.write(0x05, 0x03);
    EXPECT_TRUE(intact(round_trip(d, 1))) << "a reset frees the transmitter";
}

TEST(Wx7300Faults, ForeignFramesTakeStatusFaultsButAreNeverLost) {
    ChipDriver d(
        test_board_config(CableKind::None, {make(FaultKind::RxLost), make(FaultKind::RxStatus, 0x08)}));
    d.write(0x05, 0x03);
    // Handed straight to the receiver, with no transmission by this chip: RxLost leaves the frame
    // alone, while RxStatus turns 0x40 into 0x48.
    d.chip.receive_from_cable(with_fcs(pattern_frame(64)), d.now);
    d.settle(1000);
    const Received r = d.receive();
    EXPECT_EQ(r.status_word, 0x4801);
}

}   // namespace
