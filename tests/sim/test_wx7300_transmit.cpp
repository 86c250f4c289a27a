// Transmit side: buffers, pad and FCS, time on the wire, completion reporting.
#include <gtest/gtest.h>
#include "test_wx7300_driver.h"

namespace {

void set_rate(ChipDriver& d, uint32_t mbps) {
    if (mbps == 100) d.phy_write(0, 0x2000);
    if (mbps == 1) d.write(0x00, 0x80);
}

bool fcs_ok(const std::vector<uint8_t>& wire) {
    if (wire.size() < 4) return false;
    const size_t n = wire.size() - 4;
    const uint32_t fcs = wire[n] | wire[n + 1] << 8 | wire[n + 2] << 16 | uint32_t(wire[n + 3]) << 24;
    return ethernet_crc32(std::span<const uint8_t>(wire).first(n)) == fcs;
}

// A frame completes when its last FCS bit has left: (8 preamble + frame) byte times,
// the gap of 12 byte times after it kept before the next frame starts.
TEST(Wx7300Transmit, TimeOnTheWireAndWhatGoesOut) {
    struct Case {
        uint32_t mbps;
        size_t length;
        uint8_t control;
        size_t wire_length;   // 0: nothing on the wire
        uint64_t ns;          // request to completion
        bool fcs_appended;
    };
    const Case cases[] = {
        {100, 1514, 0x00, 1518, 122'080, true},   // (8 + 1514 + 4) x 80 ns
        {10, 1514, 0x00, 1518, 1'220'800, true},
        {1, 1514, 0x00, 1518, 12'208'000, true},
        {100, 60, 0x00, 64, 5'760, true},
        {100, 20, 0x00, 64, 5'760, true},   // padded to 60, then the FCS
        // Short of the minimum, padding off or not: a minimum frame's time all the same.
        {100, 20, 0x04, 24, 5'760, true},    // P1 pad off
        {100, 20, 0x02, 60, 5'760, false},   // P1 CRC off: padded, no FCS
        {100, 64, 0x02, 64, 5'760, false},   // as written, its last four bytes as FCS
        {100, 20, 0x06, 20, 5'760, false},
        {10, 64, 0x18, 68, 60'800, true},   // P2's controls do not touch P1
        {100, 2101, 0x00, 2105, 169'040, true},
        {100, 0, 0x00, 64, 5'760, true},   // nothing written: padded all the same
        {1, 0, 0x00, 64, 576'000, true},
        {100, 0, 0x06, 0, 5'760, false},            // pad and CRC off: nothing on the wire, in as long
        {100, 5000, 0x00, 4100, 328'640, true},     // longer than the buffer: the whole buffer
        {1, 4096, 0x00, 2492, 20'000'000, false},   // the jabber timer cuts it at 20 ms
        {1, 4096, 0x40, 4100, 32'864'000, true},    // jabber timer off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mbps << " Mbit/s, length " << c.length << ", control "
                                        << std::hex << int(c.control));
        ChipDriver d(test_board_config(CableKind::None));
        set_rate(d, c.mbps);
        const std::vector<uint8_t> frame = pattern_frame(c.length);
        const uint64_t t0 = d.now;
        d.send(frame, c.control);
        EXPECT_EQ(d.chip.next_event_ns(), t0 + c.ns);
        d.advance(c.ns - 1);
        EXPECT_EQ(d.read(0x01) & 0x0C, 0);
        d.advance(1);
        EXPECT_EQ(d.read(0x01) & 0x0C, 0x04);

        // The same frame asked for at once (from P2, so with the controls moved to P2's
        // bits) goes out one gap later, even when there was nothing to put on the wire.
        const uint64_t gap = 12 * (8000 / c.mbps);
        const auto p2_control =
            uint8_t((c.control & 0x06) << 2 | (c.control & 0x18) >> 2 | (c.control & 0x60));
        d.send(frame, p2_control);
        EXPECT_EQ(d.chip.next_event_ns(), t0 + c.ns + gap + c.ns);
        d.settle(100'000'000);
        EXPECT_EQ(d.read(0x01) & 0x0C, 0x08);
        if (c.wire_length == 0) {
            EXPECT_EQ(d.count(WireDirection::Tx), 0u);
            continue;
        }
        const auto tx = d.sent_on_wire();
        ASSERT_EQ(tx.size(), 2u);
        const WireRecord& w = tx[0];
        EXPECT_EQ(w.at_ns, t0 + c.ns);
        EXPECT_EQ(tx[1].at_ns, t0 + c.ns + gap + c.ns);
        ASSERT_EQ(w.bytes.size(), c.wire_length);
        const size_t data = std::min({c.length, w.bytes.size(), size_t(Wx7300::tx_buffer_size)});
        if (c.length <= Wx7300::tx_buffer_size) {
            EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + data, w.bytes.begin()));
        }
        for (size_t i = c.length; i < 60 && i < w.bytes.size() - (c.fcs_appended ? 4 : 0); ++i)
            EXPECT_EQ(w.bytes[i], 0x00) << "pad byte " << i;
        EXPECT_EQ(fcs_ok(w.bytes), c.fcs_appended);
    }
}

TEST(Wx7300Transmit, ControlsFollowTheBufferTheFrameIsIn) {
    ChipDriver d(test_board_config(CableKind::None));
    const auto frame = pattern_frame(40);
    // Both sends ask for P2's pad and CRC off; only the second frame is in P2.
    d.send(frame, 0x18);
    d.settle();
    d.send(frame, 0x18);
    d.settle();
    const auto tx = d.sent_on_wire();
    ASSERT_EQ(tx.size(), 2u);
    EXPECT_EQ(tx[0].bytes.size(), 64u);
    EXPECT_EQ(tx[1].bytes.size(), 40u);
}

TEST(Wx7300Transmit, SentBitsAlternateAndClearOnRead) {
    ChipDriver d(test_board_config(CableKind::None));
    const uint8_t expected[] = {0x04, 0x08, 0x04, 0x08};
    for (uint8_t bit : expected) {
        d.send(pattern_frame(64));
        EXPECT_EQ(d.read(0x01) & 0x0D, 0x01) << "busy, not yet sent";
        d.settle(1'000'000);
        EXPECT_EQ(d.read(0x01) & 0x0D, bit);
        EXPECT_EQ(d.read(0x01) & 0x0C, 0) << "reading clears the sent bits";
    }
}

TEST(Wx7300Transmit, RequestingABufferAgainClearsItsSentBit) {
    ChipDriver d(test_board_config(CableKind::None));
    d.send(pattern_frame(64));   // P1
    d.settle(1'000'000);
    d.send(pattern_frame(64));   // P2
    d.settle(1'000'000);
    d.send(pattern_frame(64));   // P1 again, while both bits are still set
    EXPECT_EQ(d.read(0x01) & 0x0C, 0x08);
}

TEST(Wx7300Transmit, RequestsWhileTheWireIsBusyQueueAndGoOutInOrder) {
    ChipDriver d(test_board_config(CableKind::None));
    d.phy_write(0, 0x2000);
    std::vector<std::vector<uint8_t>> frames;
    for (uint8_t k = 0; k < 4; ++k) {
        auto f = pattern_frame(100 + 10 * k);
        f[6] = k;
        frames.push_back(f);
    }
    const uint64_t t0 = d.now;
    for (const auto& f : frames) d.send(f);
    // The first is on the wire, the second and third wait in the two buffers; the
    // fourth finds no buffer free.
    EXPECT_EQ(d.read(0x04), 0x08);
    d.settle();
    ASSERT_EQ(d.wire.size(), 3u);
    // Each completes at the end of its FCS; the next starts a gap later.
    uint64_t t = t0;
    for (size_t k = 0; k < 3; ++k) {
        t += (8 + frames[k].size() + 4) * 80;
        EXPECT_EQ(d.wire[k].at_ns, t) << "frame " << k;
        t += 12 * 80;
        EXPECT_TRUE(std::equal(frames[k].begin(), frames[k].end(), d.wire[k].bytes.begin())) << "frame " << k;
    }
}

TEST(Wx7300Transmit, WritePositionStartsAgainForEachFrameAndWraps) {
    ChipDriver d(test_board_config(CableKind::None));
    // An odd length written in words leaves one byte more in the buffer; the next frame
    // still starts at its buffer's first byte.
    d.send(pattern_frame(61));
    EXPECT_EQ(d.read(0x20) | (d.read(0x21) << 8), 0) << "the next buffer is filled from 0";
    auto second = pattern_frame(64);
    second[12] = 0xAB;
    d.send(second);
    d.settle();
    ASSERT_EQ(d.sent_on_wire().size(), 2u);
    EXPECT_EQ(d.sent_on_wire()[1].bytes[12], 0xAB);

    // Writing more than the buffer holds wraps to its start.
    std::vector<uint8_t> big(Wx7300::tx_buffer_size + 10, 0x11);
    for (size_t i = Wx7300::tx_buffer_size; i < big.size(); ++i) big[i] = 0x22;
    d.select(0xF8);
    for (uint8_t b : big) d.chip.write8(4, b, d.now);
    EXPECT_EQ(d.read(0x20) | (d.read(0x21) << 8), 10);
    d.write(0xFC, 20);
    d.write(0xFD, 0);
    d.write(0x02, 0x01);
    d.settle();
    const auto tx = d.sent_on_wire();
    ASSERT_EQ(tx.size(), 3u);
    EXPECT_EQ(tx[2].bytes[9], 0x22);
    EXPECT_EQ(tx[2].bytes[10], 0x11);
}

TEST(Wx7300Transmit, ByteAndWordWritesGiveTheSameFrame) {
    ChipDriver bytes(test_board_config(CableKind::None));
    ChipDriver words(test_board_config(CableKind::None));
    const auto f = pattern_frame(77);
    bytes.send(f, 0, false);
    words.send(f, 0, true);
    bytes.settle();
    words.settle();
    ASSERT_EQ(bytes.sent_on_wire().size(), 1u);
    ASSERT_EQ(words.sent_on_wire().size(), 1u);
    EXPECT_EQ(bytes.sent_on_wire()[0].bytes, words.sent_on_wire()[0].bytes);
}

TEST(Wx7300Transmit, ForcedCollisionGivesUpAfterSixteenAttempts) {
    auto run = [](uint8_t control) {
        ChipDriver d;
        d.write(0x05, 0x03);
        d.write(0x00, 0x10);
        const uint64_t t0 = d.now;
        d.send(pattern_frame(64), control);
        const uint64_t took = d.chip.next_event_ns() - t0;
        d.settle(took);
        EXPECT_EQ(d.read(0x01) & 0x0C, 0x04) << "the transmission still reports its end";
        EXPECT_EQ(d.read(0xFE) & 0x02, 0x02);
        EXPECT_EQ(d.read(0x03), 16);
        EXPECT_EQ(d.read(0x04) & 0x01, 0x01);
        EXPECT_EQ(d.read(0x03), 0) << "clears on read";
        EXPECT_EQ(d.read(0x04), 0);
        EXPECT_EQ(d.wire.size(), 0u) << "no frame reaches the wire or the receiver";
        EXPECT_EQ(d.read(0x06), 0);
        return took;
    };
    const uint64_t standard = run(0x00);
    const uint64_t enhanced = run(0x20);
    EXPECT_EQ(standard, run(0x00)) << "back-off is deterministic";
    EXPECT_GT(standard, enhanced);
    EXPECT_GE(enhanced, 16u * (8 + 4 + 12) * 800);
}

}   // namespace
