// The chip driven by the port sequences of the bench program: the polled loopback of the
// basic diagnostic and the interrupt-driven traffic of an advanced run.
#include <gtest/gtest.h>
#include "test_wx7300_driver.h"

namespace {

// The simulated clock counts nanoseconds.
constexpr uint64_t ms = 1'000'000;

// Two resets, because the one in register 0x00 does not touch the PHY. Afterwards the PHY is at 10
// half, whatever mode was set before.
void program_reset(ChipDriver& d) {
    d.write(0x00, 0x01);
    d.advance(100 * ms);
    d.phy_write(0, 0x8000);
    d.advance(100 * ms);
}

// Polls register 0x01 every 10 ms, at most 100 times, for a sent bit.
bool wait_sent(ChipDriver& d) {
    // The hundredth poll gives up before its value is looked at, so the bit has to show by the
    // 99th, 990 ms after the call.
    for (int n = 1; n <= 100; ++n) {
        d.advance(10 * ms);
        const uint8_t v = d.read(0x01);
        if (n == 100) return false;
        if (v & 0x0C) return true;
    }
    return false;
}

TEST(Wx7300Program, PolledLoopbackOf256FramesPassesWithPlugOrNothing) {
    struct Case {
        CableKind cable;
        IoStrap io;
    };
    // Nothing plugged in works as well, because program_reset leaves the PHY at 10 half, where the
    // transceiver echoes each frame.
    for (const Case c : {Case{CableKind::Plug, IoStrap::Word}, Case{CableKind::None, IoStrap::Word},
                         Case{CableKind::Plug, IoStrap::Byte}}) {
        BoardConfig config = test_board_config(c.cable);
        config.chip.io = c.io;
        ChipDriver d(config);
        // The top two bits of 0xFE hold the strap. Byte mode reads 0x80, which shifts down to 2,
        // and the data port is then used in bytes only.
        const bool words = (d.read(0xFE) >> 6) != 2;
        program_reset(d);
        d.write(0xFF, 0x80);
        d.write(0x02, 0x00);
        d.write(0x05, 0x03);
        d.write(0x1F, 0x00);
        auto frame = pattern_frame(64);
        for (unsigned counter = 0; counter < 256; ++counter) {
            frame[6] = uint8_t(counter);
            frame[7] = uint8_t(counter >> 8);
            d.send(frame, 0x00, words);
            // A sent bit is enough to know that the frame is back. At 10 Mbit/s its 8 + 64 + 4
            // bytes take 60.8 us, far less than the 10 ms before the first poll.
            ASSERT_TRUE(wait_sent(d)) << "frame " << counter;
            const Received r = d.receive(words);
            ASSERT_EQ(r.status_word, 0x4001) << "frame " << counter;
            ASSERT_EQ(r.length, 0x44);
            ASSERT_EQ(r.data[6], uint8_t(counter));
            ASSERT_EQ(r.data[7], 0);
        }
        // Mask 0x80 enables neither source, so the line stays low although frames came and went.
        EXPECT_FALSE(d.chip.irq_line());
        EXPECT_EQ(d.read(0x06), 0) << "every frame came back exactly once";
    }
}

struct RunCounts {
    uint32_t tx_handed = 0, tx_done = 0, rx = 0, bad_status = 0, bad_frame = 0, interrupts = 0;
    uint8_t tx_errors = 0;
};

// One interrupt as the service routine takes it.
void service(ChipDriver& d, RunCounts& n, uint16_t& credits, const std::vector<std::vector<uint8_t>>& sent) {
    // The mask closes first, which drops the line. The status is acknowledged before the ring is
    // emptied, so a frame arriving later sets its bit again and is not lost. The mask opens last;
    // any bit set by then raises the line as a new edge.
    ++n.interrupts;
    d.write(0xFF, 0x80);
    const uint8_t status = d.read(0xFE);
    d.write(0xFE, status);
    if (status & 0x01) {
        // One interrupt may stand for several frames, so it reads until a zero status word says
        // that the ring is empty.
        for (;;) {
            const Received r = d.receive();
            if (r.status_word == 0) break;
            if (r.status_word != 0x4001) ++n.bad_status;
            // Frames must come back in the order sent, so the receive count is the index into
            // sent. The bound is tested first, as an extra frame would read past the end.
            if (n.rx >= sent.size() || r.data != with_fcs(sent[n.rx])) ++n.bad_frame;
            ++n.rx;
        }
    }
    // One interrupt gives back one credit, even with several frames in flight.
    if (status & 0x02) {
        ++n.tx_done;
        ++credits;
        d.read(0x03);
        n.tx_errors |= d.read(0x04);
    }
    d.write(0xFF, 0x83);
}

TEST(Wx7300Program, InterruptDrivenRunDeliversEveryFrameIntactInOrder) {
    struct Case {
        const char* mode;
        uint16_t phy;
        uint8_t reg00;
        uint16_t credits;
    };
    const Case cases[] = {
        {"10 half", 0x0000, 0x00, 1},  {"10 full", 0x0100, 0x00, 2},      {"100 half", 0x2000, 0x00, 3},
        {"100 full", 0x2100, 0x00, 3}, {"home network", 0x0000, 0x80, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ChipDriver d;
        d.write(0x1F, 0x00);
        program_reset(d);
        d.phy_write(0, c.phy);
        d.write(0x1E, 0x01);
        d.write(0x1F, 0x00);
        d.write(0xFF, 0x80);
        d.write(0x00, c.reg00);
        d.write(0x08, 0x37);
        d.write(0x09, 0x38);
        d.write(0x0A, 0x00);
        d.write(0x0F, 0x00);
        d.write(0xFF, 0x83);
        d.write(0x05, 0x03);

        RunCounts n;
        // Credits limit the frames handed over and not yet reported done: one is spent per send
        // and service returns it.
        uint16_t credits = c.credits;
        std::vector<std::vector<uint8_t>> sent;
        uint16_t length = 60;
        const uint64_t end = d.now + 60 * ms;
        while (d.now < end) {
            if (credits) {
                auto f = pattern_frame(length);
                f[6] = uint8_t(sent.size());
                d.send(f);
                sent.push_back(f);
                --credits;
                // Lengths run 60, 157, 254 and so on in steps of 97 up to 1515, then start at 60
                // again, which mixes odd and even sizes.
                length = length >= 1514 ? 60 : uint16_t(length + 97);
            }
            d.advance(700);
            // The 8259 takes rising edges. The service holds the line low with the mask,
            // so a line high again after it (a completion waiting) is a new edge.
            if (d.chip.irq_line()) service(d, n, credits, sent);
        }
        d.write(0x05, 0x00);
        d.write(0xFF, 0x00);
        EXPECT_GT(n.tx_done, 5u);
        // An interrupt may be for receive alone, so there are at least as many as completions.
        EXPECT_GE(n.interrupts, n.tx_done);
        EXPECT_LE(sent.size() - n.tx_done, c.credits) << "never more in flight than the credits";
        // A frame not yet received can only be one still in flight when the time ran out.
        EXPECT_GE(n.rx + c.credits, sent.size());
        EXPECT_EQ(n.bad_status, 0u);
        EXPECT_EQ(n.bad_frame, 0u);
        EXPECT_EQ(n.tx_errors, 0) << "no request refused, no collision";
    }
}

}   // namespace
