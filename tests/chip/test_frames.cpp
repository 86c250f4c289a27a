// Frame transfer between the program's buffers and the chip, in both data-port widths,
// and CRC-32.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "app/settings.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "platform/machine.h"
#include "sim/board.h"
#include "support/diag_support.h"
#include "support/sim_bench.h"

namespace {

constexpr uint16_t BASE = 0x300;
// A register is reached in two steps: its number is written to the port at BASE, then its value
// passes through this one. Frame data uses the same port.
constexpr uint16_t DATA = BASE + 4;

// What the pattern carries at byte i of a frame, also past its 2048 bytes.
uint8_t expected_frame_byte(size_t i) { return i < frame_buffer_size ? tx_pattern[i] : uint8_t(i & 0xFF); }

// The chip as the loopback test sets it: reset, PHY reset, interrupts masked, receiver on
// and promiscuous (plus extra receive control bits).
void loopback_setup(uint8_t extra_rx_control = 0) {
    // The reset comes first, and the rest of the setup follows after 100 ms on the PC's clock.
    reg_write(BASE, 0x00, 0x01);
    delay_ms(100);
    phy_write(BASE, 0, 0x8000);
    reg_write(BASE, 0xFF, 0x80);
    reg_write(BASE, 0x02, 0x00);
    // The extra bits are added to the two that switch the receiver on and make it promiscuous:
    // 0x40 gives 0x43.
    reg_write(BASE, 0x05, uint16_t(0x03 | extra_rx_control));
    reg_write(BASE, 0x1F, 0x00);
}

// io_mode is handed to send_frame directly and does not come from the adapter that was found.
// data_writes counts accesses to the data port: one per byte in mode 2, otherwise one per two
// bytes, rounded up.
struct SendCase {
    const char* sim;
    int16_t io_mode;
    uint16_t length;
    size_t data_writes;
    bool wide;
};

TEST(SendFrame, StreamsThePatternThenProgramsLengthAndRequest) {
    // In 16-bit transfers 5 bytes take 3 writes, 7 take 4 and 2049 take 1025; in byte transfers
    // 2100 bytes take 2100.
    const SendCase cases[] = {
        {"", 0, 64, 32, true},
        {"", 0, 5, 3, true},           // odd: one byte more, the exact length programmed
        {"", 0, 0, 0, true},           // nothing streamed, still a request
        {"io=dword", 1, 7, 4, true},   // double-word strap moves 16-bit words too
        {"", 3, 2, 1, true},
        {"io=byte", 2, 3, 3, false},
        {"io=byte", 2, 0, 0, false},
        {"", 0, 2049, 1025, true},   // past the pattern's 2048 bytes
        {"io=byte", 2, 2100, 2100, false},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(std::string(c.sim) + " length " + std::to_string(c.length) + " mode " +
                     std::to_string(c.io_mode));
        SimBench bench(c.sim);
        start_program();
        // The transmit request is this image with bit 0 set, so a known 0x06 makes the last
        // register write 0x07.
        test_settings.reg02_image = 0x06;
        std::vector<PortEvent> trace;
        // Tracing starts after the program has, so the first event recorded is send_frame's own.
        bench.pc.set_trace(&trace);
        send_frame(c.length, BASE, c.io_mode);

        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace[0], (PortEvent{PortEvent::Out8, BASE, 0xF8}))
            << "the window is selected without a gap";
        const auto data_kind = c.wide ? PortEvent::Out16 : PortEvent::Out8;
        // Stops the test before the loop would index past the end of a trace that is too short.
        ASSERT_GE(trace.size(), 1 + c.data_writes);
        for (size_t k = 0; k < c.data_writes; ++k) {
            const PortEvent& e = trace[1 + k];
            ASSERT_EQ(e.kind, data_kind) << "write " << k;
            ASSERT_EQ(e.port, DATA);
            // The lower byte of each word is the earlier byte of the frame. For length 2049 the
            // last write, k = 1024, carries bytes 2048 and 2049, which are 0x00 and 0x01, so the
            // word is 0x0100. Its upper half is the extra byte of an odd length.
            const uint16_t expected =
                c.wide ? uint16_t(expected_frame_byte(2 * k) | expected_frame_byte(2 * k + 1) << 8)
                       : expected_frame_byte(k);
            ASSERT_EQ(e.value, expected) << "write " << k;
        }
        const std::vector<PortEvent> tail(trace.begin() + 1 + long(c.data_writes), trace.end());
        const std::vector<RegOp> ops = register_ops(trace, BASE);
        // The register operations are taken from the whole trace, window selection included, so
        // only the last three belong to the end of the send.
        const std::vector<RegOp> control(ops.end() - 3, ops.end());
        // The length goes in before the request, since the request is what starts the
        // transmission. For 2049, which is 0x0801, register 0xFC gets 0x01 and 0xFD gets 0x08: the
        // odd length itself, not the rounded one.
        EXPECT_EQ(control, (std::vector<RegOp>{{RegOp::Write, 0xFC, uint16_t(c.length & 0xFF), false},
                                               {RegOp::Write, 0xFD, uint16_t(c.length >> 8), false},
                                               {RegOp::Write, 0x02, 0x07, false}}));
        // Four events for each of the three writes. A stray access between the data and the length
        // would raise the count.
        EXPECT_EQ(tail.size(), 12u) << "three register writes with their gaps\n" << describe(tail);
    }
}

// Checks three bytes against plain numbers, independently of the helper that the test above uses
// to work out its expectations.
TEST(SendFrame, BytesPastThePatternFollowItsRule) {
    SimBench bench("io=byte");
    start_program();
    std::vector<PortEvent> trace;
    bench.pc.set_trace(&trace);
    send_frame(2100, BASE, 2);
    // Bytes 2047, 2048 and 2099 of the frame.
    EXPECT_EQ(trace[1 + 2047].value, 0xFF);
    // Byte transfers give one event per frame byte, shifted by one for the window selection. Past
    // the pattern a byte is the low half of its index: 2048 is 0x800 and gives 0x00, 2099 is 0x833
    // and gives 0x33.
    EXPECT_EQ(trace[1 + 2048].value, 0x00);
    EXPECT_EQ(trace[1 + 2099].value, 0x33);
}

struct LoopCase {
    const char* sim;
    uint16_t length;
};

TEST(FrameLoop, FramesComeBackWithStatusLengthAndFcs) {
    const LoopCase cases[] = {
        {"", 64},        {"", 65},          {"", 1514},        {"io=byte", 64},
        {"io=byte", 65}, {"io=byte", 1514}, {"io=dword", 101},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(std::string(c.sim) + " length " + std::to_string(c.length));
        SimBench bench(c.sim);
        start_program();
        loopback_setup();
        // The width the program found on the simulated board, so each sim string decides which
        // branch below is checked.
        const int16_t io_mode = adapter_info.io_mode;
        send_frame(c.length, BASE, io_mode);
        ASSERT_EQ(wait_tx_done(BASE), 0);

        // A filler that shows, after the read, where storing stopped.
        std::memset(rx_buffer, 0xA5, sizeof rx_buffer);
        std::vector<PortEvent> trace;
        bench.pc.set_trace(&trace);
        uint16_t length = 0;
        // The ready byte is the low half and the status the high half: 0x01 and 0x40.
        EXPECT_EQ(receive_frame(BASE, io_mode, length), 0x4001);
        // The chip counts the four FCS bytes in the length it reports: 64 sent bytes come back as
        // 68.
        const uint16_t fcs_length = uint16_t(c.length + 4);
        EXPECT_EQ(length, fcs_length);
        EXPECT_EQ(std::memcmp(rx_buffer, tx_pattern, c.length), 0);
        // The FCS follows the data with its least significant byte first. Putting it together byte
        // by byte keeps the check independent of the host's byte order and of the alignment when
        // the length is odd.
        const uint32_t stored = uint32_t(rx_buffer[c.length]) | uint32_t(rx_buffer[c.length + 1]) << 8 |
                                uint32_t(rx_buffer[c.length + 2]) << 16 |
                                uint32_t(rx_buffer[c.length + 3]) << 24;
        EXPECT_EQ(crc32_buffer(rx_buffer, c.length), stored);
        if (io_mode == 2) {
            // reg_read of 0xF0, the ready byte, then each header byte pair through 0xF2.
            ASSERT_GE(trace.size(), 15u);
            const std::vector<PortEvent> head(trace.begin(), trace.begin() + 15);
            EXPECT_EQ(head, (std::vector<PortEvent>{{PortEvent::Delay, 0, 0},
                                                    {PortEvent::Out8, BASE, 0xF0},
                                                    {PortEvent::Delay, 0, 0},
                                                    {PortEvent::In8, DATA, 0x01},
                                                    {PortEvent::In8, DATA, 0x01},
                                                    {PortEvent::Delay, 0, 0},
                                                    {PortEvent::Out8, BASE, 0xF2},
                                                    {PortEvent::Delay, 0, 0},
                                                    {PortEvent::In8, DATA, 0x01},
                                                    {PortEvent::In8, DATA, 0x40},
                                                    {PortEvent::Delay, 0, 0},
                                                    {PortEvent::Out8, BASE, 0xF2},
                                                    {PortEvent::Delay, 0, 0},
                                                    {PortEvent::In8, DATA, uint16_t(fcs_length & 0xFF)},
                                                    {PortEvent::In8, DATA, uint16_t(fcs_length >> 8)}}))
                << describe(head);
            // The data follows with one read per byte and no further selection or delay.
            EXPECT_EQ(trace.size(), 15u + fcs_length);
            EXPECT_EQ(count_events(trace, PortEvent::In8, DATA), 6u + fcs_length)
                << "two for 0xF0, four header bytes, the data";
        } else {
            ASSERT_GE(trace.size(), 10u);
            const std::vector<PortEvent> head(trace.begin(), trace.begin() + 10);
            // Here 0xF2 is selected once and two word reads fetch the whole header, status with
            // ready byte first, then the length.
            EXPECT_EQ(head, (std::vector<PortEvent>{{PortEvent::Delay, 0, 0},
                                                    {PortEvent::Out8, BASE, 0xF0},
                                                    {PortEvent::Delay, 0, 0},
                                                    {PortEvent::In8, DATA, 0x01},
                                                    {PortEvent::In8, DATA, 0x01},
                                                    {PortEvent::Delay, 0, 0},
                                                    {PortEvent::Out8, BASE, 0xF2},
                                                    {PortEvent::Delay, 0, 0},
                                                    {PortEvent::In16, DATA, 0x4001},
                                                    {PortEvent::In16, DATA, fcs_length}}))
                << describe(head);
            // For 65 sent bytes the length is 69, which takes 35 word reads, 45 events in all.
            EXPECT_EQ(trace.size(), 10u + (fcs_length + 1) / 2) << "odd lengths read one byte more";
        }
        // A word read of an odd length stores one byte beyond it, so the first untouched byte is
        // one further on: index 70 for a length of 69, but 69 in byte mode.
        EXPECT_EQ(rx_buffer[fcs_length + (io_mode == 2 ? 0 : fcs_length % 2)], 0xA5)
            << "nothing stored past the frame";
    }
}

TEST(FrameLoop, NothingWaitingReadsOnlyTheReadyByte) {
    for (const char* sim : {"", "io=byte"}) {
        SCOPED_TRACE(sim);
        SimBench bench(sim);
        start_program();
        loopback_setup();
        std::memset(rx_buffer, 0xA5, sizeof rx_buffer);
        std::vector<PortEvent> trace;
        bench.pc.set_trace(&trace);
        // Any value but 0, to show that the length is cleared and not merely left alone.
        uint16_t length = 0x1234;
        EXPECT_EQ(receive_frame(BASE, adapter_info.io_mode, length), 0);
        EXPECT_EQ(length, 0);
        // Register 0xF2 must not be selected here: reading on without a waiting frame would take
        // bytes that belong to no frame.
        EXPECT_EQ(trace, (std::vector<PortEvent>{{PortEvent::Delay, 0, 0},
                                                 {PortEvent::Out8, BASE, 0xF0},
                                                 {PortEvent::Delay, 0, 0},
                                                 {PortEvent::In8, DATA, 0x00},
                                                 {PortEvent::In8, DATA, 0x00}}))
            << describe(trace);
        EXPECT_EQ(rx_buffer[0], 0xA5);
    }
}

// A frame whose length field is beyond rx_buffer is read out of the chip whole: the
// buffer keeps its first 2048 bytes, and the next frame is read from its own header.
TEST(FrameLoop, LongFrameIsDrainedPastTheBuffer) {
    for (const char* sim : {"", "io=byte"}) {
        SCOPED_TRACE(sim);
        SimBench bench(sim);
        start_program();
        loopback_setup(0x40);   // no receive watchdog: long frames are kept whole
        const int16_t io_mode = adapter_info.io_mode;
        send_frame(2101, BASE, io_mode);
        ASSERT_EQ(wait_tx_done(BASE), 0);
        uint16_t length = 0;
        // Only the ready byte is compared; the status of a frame this long is left open.
        EXPECT_EQ(receive_frame(BASE, io_mode, length) & 0xFF, 0x01);
        // The length reported is the whole one, 2101 + 4, although the buffer holds no more than
        // 2048 bytes of it. Code that walks rx_buffer by this length has to stop at the buffer's
        // end.
        EXPECT_EQ(length, 2105);
        EXPECT_EQ(std::memcmp(rx_buffer, tx_pattern, frame_buffer_size), 0);

        // Marks the second frame, so the check at the end cannot be met by bytes left over from
        // the first.
        tx_pattern[6] = 0x5A;
        send_frame(64, BASE, io_mode);
        ASSERT_EQ(wait_tx_done(BASE), 0);
        // A correct header here shows that all 2105 bytes were read out before. With some left
        // behind, they would be taken for this header.
        EXPECT_EQ(receive_frame(BASE, io_mode, length), 0x4001);
        EXPECT_EQ(length, 68);
        EXPECT_EQ(rx_buffer[6], 0x5A);
    }
}

// Register 0x01 shows a completion bit from a chosen read on; nothing else answers.
class CompletionAt : public SimDevice {
public:
    // Reads are counted from 1; 0 stands for a completion that never comes.
    explicit CompletionAt(int first_read) : first_read_(first_read) {}
    uint8_t io_read8(uint16_t offset, uint64_t) override {
        // Offsets are relative to the base port: 0 takes the register number and 4 gives its
        // value. Other reads answer 0 and are not counted.
        if (offset != 4 || index_ != 0x01) return 0;
        ++reads;
        return first_read_ > 0 && reads >= first_read_ ? 0x04 : 0x00;
    }
    void io_write8(uint16_t offset, uint8_t value, uint64_t) override {
        if (offset == 0) index_ = value;
    }
    void advance_to(uint64_t) override {}
    // The largest time there is means that the device never has an event of its own to wait for.
    uint64_t next_event_ns() const override { return std::numeric_limits<uint64_t>::max(); }
    bool irq_line() const override { return false; }
    void quiesce() override {}
    int reads = 0;

private:
    int first_read_;
    uint8_t index_ = 0;
};

TEST(WaitTxDone, CountsACompletionOnlyInTheFirst99Reads) {
    struct Case {
        int first_read;   // 0: never
        int16_t result;
        int reads;
    } cases[] = {{1, 0, 1}, {2, 0, 2}, {99, 0, 99}, {100, 1, 100}, {0, 1, 100}};
    // The hundredth read is still made, but a completion first seen there counts as a timeout, as
    // the rows for 99 and 100 show.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_read);
        SimBench bench("none");
        CompletionAt device(c.first_read);
        // The device takes the 16 ports from BASE, where wait_tx_done expects the chip.
        ASSERT_TRUE(bench.pc.attach_device(BASE, 16, -1, device));
        const uint64_t before = bench.pc.now_ns();
        EXPECT_EQ(wait_tx_done(BASE), c.result);
        EXPECT_EQ(device.reads, c.reads);
        EXPECT_GE(bench.pc.now_ns() - before, uint64_t(c.reads) * 10'000'000u) << "10 ms before each read";
        // Less than one more wait: 99 reads take at least 990 ms and must end before 1 s, so no
        // delay follows the last read.
        EXPECT_LT(bench.pc.now_ns() - before, uint64_t(c.reads + 1) * 10'000'000u);
    }
}

TEST(WaitTxDone, RealChipCompletesOrTimesOut) {
    {
        SimBench bench;
        start_program();
        loopback_setup();
        send_frame(64, BASE, 0);
        const uint64_t before = bench.pc.now_ns();
        EXPECT_EQ(wait_tx_done(BASE), 0);
        // One wait of 10 ms, with 1 ms left for the port accesses around it.
        EXPECT_LT(bench.pc.now_ns() - before, 11'000'000u) << "seen at the first read";
    }
    {
        SimBench bench("fault=tx-stuck");
        start_program();
        loopback_setup();
        send_frame(64, BASE, 0);
        const uint64_t before = bench.pc.now_ns();
        EXPECT_EQ(wait_tx_done(BASE), 1);
        // A transmitter that never finishes uses up all 100 reads at 10 ms each, which is one
        // second.
        EXPECT_GE(bench.pc.now_ns() - before, 1'000'000'000u);
    }
}

TEST(Crc32, PublishedCheckValues) {
    struct Case {
        const char* text;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // strlen leaves out the closing zero byte, so the empty text really is a CRC over no
        // bytes. That gives 0, as the starting value and the final inversion cancel out.
        EXPECT_EQ(crc32_buffer(reinterpret_cast<const uint8_t*>(c.text), uint16_t(std::strlen(c.text))),
                  c.crc);
    }
}

TEST(Crc32, FrameWithItsFcsAppendedLeavesTheResidue) {
    uint8_t frame[1518];
    for (size_t i = 0; i < 1514; ++i) frame[i] = uint8_t(i * 7 + 3);
    const uint32_t fcs = crc32_buffer(frame, 1514);
    // Least significant byte first, the order in which the FCS follows a received frame. In the
    // opposite order the residue would not come out.
    for (int b = 0; b < 4; ++b) frame[1514 + b] = uint8_t(fcs >> (8 * b));
    // The CRC over data and FCS together is the constant residue of the reflected CRC-32.
    EXPECT_EQ(crc32_buffer(frame, 1518), 0x2144DF1Cu);
}

TEST(TxPattern, BroadcastThenMacThenIndexBytes) {
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0xAB};
    fill_tx_pattern(mac);
    const uint8_t head[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x12, 0x34, 0xAB};
    EXPECT_EQ(std::memcmp(tx_pattern, head, 12), 0);
    // From byte 12 on each byte is the low half of its own index, so the values start again at
    // 0x00 every 256 bytes. The header is laid over this count without shifting it: byte 12 is
    // 0x0C, not 0x00.
    EXPECT_EQ(tx_pattern[12], 0x0C);
    EXPECT_EQ(tx_pattern[255], 0xFF);
    EXPECT_EQ(tx_pattern[256], 0x00);
    EXPECT_EQ(tx_pattern[2047], 0xFF);
}

}   // namespace
