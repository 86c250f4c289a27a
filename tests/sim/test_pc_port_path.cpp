// The PC's short cuts on the port path: interrupt points that pass without looking at the
// devices while nothing can be due, and the frame's words handed straight to the chip, one
// at a time or a string instruction's run of them at once.
// They must change nothing a program or a test can see: the same interrupts at the same
// points and times, the same frames, the same figures, as the long way (a traced run,
// which takes every point the long way), and in real time the chip's events must still
// come while the program does nothing but port accesses or short delays.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include "platform/machine.h"
#include "sim/cable.h"
#include "sim/wx7300.h"
#include "support/sim_bench.h"

namespace {

// The card the accesses go to: the one at 300 unless a run says otherwise.
uint16_t card_base = 0x300;
uint16_t data_port() { return uint16_t(card_base + 4); }

void reg_out(uint8_t reg, uint8_t value) {
    port_out8(card_base, reg);
    port_out8(data_port(), value);
}

uint8_t reg_in(uint8_t reg) {
    port_out8(card_base, reg);
    return port_in8(data_port());
}

// A broadcast frame from the far end, with its FCS.
std::vector<uint8_t> far_end_frame() {
    std::vector<uint8_t> f(64, 0xA5);
    for (int i = 0; i < 6; ++i) f[size_t(i)] = 0xFF;
    const uint32_t fcs = ethernet_crc32(std::span<const uint8_t>(f).first(60));
    for (int k = 0; k < 4; ++k) f[size_t(60 + k)] = uint8_t(fcs >> (8 * k));
    return f;
}

// What the handler saw, one entry per interrupt.
struct Served {
    uint64_t at_ns;
    uint64_t accesses;
    uint8_t status;
    uint8_t sent = 0;              // register 0x01 after a transmission
    std::vector<uint16_t> words;   // every word of every frame drained, headers included
    bool operator==(const Served&) const = default;
};

struct Log {
    SimPc* pc = nullptr;
    bool strings = false;   // frames copied and drained by the string instructions
    std::vector<Served> served;
    // A chip the handler hands a frame from the far end to, behind the PC's back, after
    // its last access (once; nullptr: none).
    Wx7300* hand_over_to = nullptr;
} g;

// The data words of a frame of length bytes, a word at a time or as one string.
void drain_words(std::vector<uint16_t>& words, uint16_t length) {
    const size_t count = (size_t(length) + 1) / 2;
    if (!g.strings) {
        for (size_t k = 0; k < count; ++k) words.push_back(port_in16(data_port()));
        return;
    }
    std::vector<uint8_t> bytes(2 * count);
    port_ins16(data_port(), bytes.data(), count);
    for (size_t k = 0; k < count; ++k) words.push_back(uint16_t(bytes[2 * k] | bytes[2 * k + 1] << 8));
}

void write_words(const std::vector<uint16_t>& words) {
    if (!g.strings) {
        for (const uint16_t w : words) port_out16(data_port(), w);
        return;
    }
    std::vector<uint8_t> bytes;
    for (const uint16_t w : words) {
        bytes.push_back(uint8_t(w));
        bytes.push_back(uint8_t(w >> 8));
    }
    port_outs16(data_port(), bytes.data(), words.size());
}

// Drains every stored frame a word at a time (header word, length word, data words) and
// reads which buffers were sent.
void handler() {
    Served s{g.pc->now_ns(), g.pc->port_access_count(), 0, 0, {}};
    reg_out(0xFF, 0x80);
    s.status = reg_in(0xFE);
    reg_out(0xFE, s.status);
    if (s.status & 0x01) {
        while (reg_in(0x06) != 0) {
            port_out8(card_base, 0xF2);
            const uint16_t header = port_in16(data_port());
            const uint16_t length = port_in16(data_port());
            s.words.push_back(header);
            s.words.push_back(length);
            drain_words(s.words, length);
        }
    }
    if (s.status & 0x02) s.sent = reg_in(0x01);
    reg_out(0xFF, 0x83);
    port_out8(0x20, 0x20);
    g.served.push_back(std::move(s));
    if (g.hand_over_to) {
        std::exchange(g.hand_over_to, nullptr)->receive_from_cable(far_end_frame(), g.pc->now_ns() + 100);
    }
}

// Copies a frame of length bytes into transmit memory and requests it; the interrupts
// stay enabled throughout, so a point inside the copy may serve one.
void send(uint16_t length) {
    port_out8(card_base, 0xF8);
    std::vector<uint16_t> words;
    for (uint32_t k = 0; k < (uint32_t(length) + 1) / 2; ++k) words.push_back(uint16_t(0xFFFF - k * 0x0101));
    write_words(words);
    reg_out(0xFC, uint8_t(length));
    reg_out(0xFD, uint8_t(length >> 8));
    reg_out(0x02, 0x01);
}

// A bench and the card of it that a run tests (on IRQ 3, the handler's line). On a bench
// of several, one other card, the neighbour, sends frames of its own through its plug
// meanwhile, its interrupts masked, so that the next event is now the tested card's and
// now another's; the rest sit idle.
struct TestedCard {
    const char* bench;   // WXTEST_SIM
    uint16_t base;
    size_t index;             // among the bench's cards
    uint16_t neighbour = 0;   // its base (0: none)
    size_t neighbour_index = 0;
};
constexpr const char* eight_cards = "base=300,310,320,330,340,350,360,370";
const TestedCard one_card{"", 0x300, 0};
const TestedCard tested_cards[] = {
    one_card,
    {eight_cards, 0x300, 0, 0x340, 4},
    {eight_cards, 0x370, 7, 0x300, 0},
    // Neither the first card nor the lowest base, beside an 8-bit card.
    {"base=340 irq=5; base=360 io=byte irq=6; base=320", 0x320, 2, 0x340, 0},
};

// The card the accesses go to while it lives.
struct CardUnderTest {
    explicit CardUnderTest(const TestedCard& tested) { card_base = tested.base; }
    ~CardUnderTest() { card_base = one_card.base; }
    CardUnderTest(const CardUnderTest&) = delete;
    CardUnderTest& operator=(const CardUnderTest&) = delete;
};

std::string describe(const TestedCard& t) {
    char text[120];
    std::snprintf(text, sizeof text, "bench \"%s\", card at %x", t.bench, unsigned(t.base));
    return text;
}

// The neighbour's frame of length bytes, its words one at a time; while both its buffers
// wait, the chip refuses them, as it would any program's.
void neighbour_send(uint16_t base, uint16_t length) {
    port_out8(base, 0xF8);
    for (uint32_t k = 0; k < (uint32_t(length) + 1) / 2; ++k) port_out16(uint16_t(base + 4), uint16_t(k));
    const uint8_t writes[][2] = {{0xFC, uint8_t(length)}, {0xFD, uint8_t(length >> 8)}, {0x02, 0x01}};
    for (const auto& w : writes) {
        port_out8(base, w[0]);
        port_out8(uint16_t(base + 4), w[1]);
    }
}

// The handler serves the card under test: its vector set, IRQ 3 opened at the 8259 and
// the card's receiver on (promiscuous).
void serve_the_card(SimPc& pc) {
    g = Log{};
    g.pc = &pc;
    set_vector(0x0B, &handler);
    port_out8(0x21, uint8_t(port_in8(0x21) & ~0x08));
    reg_out(0x05, 0x03);
}

struct Outcome {
    std::vector<Served> served;
    uint64_t end_ns;
    uint64_t accesses;
    std::vector<std::vector<uint8_t>> wire;
    std::vector<uint64_t> neighbour_wire;   // when the neighbour's frames ended
    bool operator==(const Outcome&) const = default;
};

// Two frames in flight through the loopback plug, so that completions, returns and their
// interrupts fall inside the copies and the drains; a frame from the far end is slipped in
// through a reference to the chip taken before the run, behind the PC's back; and the
// chip's interrupts are held off around a stretch of copying, so a request waits for the
// flag; and a handler hands one to a chip after its last access. traced: the same run with every access recorded (every point the long way).
// key_polls: the program waits for a completion by polling for a key, as the advanced
// run does, rather than with a delay of its own. strings: the copies and drains go by the
// string instructions.
Outcome run_scenario(const TestedCard& tested, bool traced, uint32_t port_cost_ns, bool key_polls,
                     bool strings) {
    SimBench bench(tested.bench);
    SimPc& pc = bench.pc;
    const CardUnderTest card(tested);
    g = Log{};
    g.pc = &pc;
    g.strings = strings;
    std::vector<PortEvent> trace;
    if (traced) pc.set_trace(&trace);
    pc.set_port_cost_ns(port_cost_ns);
    Wx7300& chip = pc.chip(tested.index);
    Outcome out;
    chip.add_wire_observer([&](WireDirection d, std::span<const uint8_t> b, uint64_t) {
        if (d == WireDirection::Tx) out.wire.emplace_back(b.begin(), b.end());
    });
    if (tested.neighbour) {
        pc.chip(tested.neighbour_index)
            .add_wire_observer([&](WireDirection d, std::span<const uint8_t>, uint64_t at) {
                if (d == WireDirection::Tx) out.neighbour_wire.push_back(at);
            });
        port_out8(tested.neighbour, 0x05);
        port_out8(uint16_t(tested.neighbour + 4), 0x03);   // receive on: its arrivals are stored
    }

    set_vector(0x0B, &handler);
    port_out8(0x21, uint8_t(port_in8(0x21) & ~0x08));
    reg_out(0x00, 0x01);
    delay_ms(1);
    reg_out(0x05, 0x03);   // receive on, promiscuous
    reg_out(0xFF, 0x83);

    uint16_t length = 60;
    for (size_t frame = 0; frame < 40; ++frame) {
        // Two frames in flight at most: the next waits for a completion.
        for (uint32_t polls = 0; frame - out.wire.size() >= 2 && polls < 100'000; ++polls) {
            delay_ms(0);
            if (key_polls) pc.key_poll();
            else pc.wait_ns(300);
        }
        EXPECT_LT(frame - out.wire.size(), 2u) << "frame " << frame;
        if (frame == 10) {
            // A foreign frame due a few accesses from now.
            chip.receive_from_cable(far_end_frame(), pc.now_ns() + 3 * port_cost_ns);
        }
        if (frame == 30) g.hand_over_to = &pc.chip(tested.neighbour ? tested.neighbour_index : tested.index);
        if (frame == 20) {
            // The next buffer filled past its end, round to its start (or refused while
            // it still waits for the wire): the next frame starts where this ends.
            const bool was = interrupts_disable();
            send(length);
            port_out8(card_base, 0xF8);
            std::vector<uint16_t> words(2100);
            for (size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(i);
            write_words(words);
            interrupts_restore(was);
        } else {
            send(length);
        }
        if (tested.neighbour && frame % 3 == 0)
            neighbour_send(tested.neighbour, uint16_t(1514 - 3 * length / 4));
        // As the advanced run does, a look at the keyboard between frames: the accesses
        // after it start from the time it moved to.
        if (key_polls) pc.key_poll();
        length = uint16_t(length + 37);
    }
    delay_ms(5);
    out.served = g.served;
    out.end_ns = pc.now_ns();
    out.accesses = pc.port_access_count();
    if (traced) pc.set_trace(nullptr);
    return out;
}

// Waiting with a delay, and waiting by polling for a key (which has a short cut of its own);
// the frames' words one access at a time, and by the string instructions, whose runs go to
// the board at once but whose accesses must each still be a point; on one card, and on a
// card of a bench of several, first or not, while another card has events of its own.
TEST(SimPcQuietPoints, VirtualRunIsTheSameAsTheLongWay) {
    for (const TestedCard& tested : tested_cards)
        for (bool strings : {false, true})
            for (bool key_polls : {false, true})
                for (uint32_t cost : {default_bus_ns, 10u, 0u, 1000u}) {
                    const Outcome quick = run_scenario(tested, false, cost, key_polls, strings);
                    const Outcome traced = run_scenario(tested, true, cost, key_polls, false);
                    const std::string what = describe(tested) + ", cost " + std::to_string(cost) +
                                             ", key polls " + std::to_string(key_polls) + ", strings " +
                                             std::to_string(strings);
                    ASSERT_FALSE(quick.served.empty()) << what;
                    EXPECT_EQ(quick.wire.size(), 40u) << what;
                    EXPECT_GE(quick.neighbour_wire.size(), tested.neighbour ? 5u : 0u) << what;
                    EXPECT_EQ(quick.served.size(), traced.served.size()) << what;
                    EXPECT_TRUE(quick == traced)
                        << what << ": the same interrupts at the same points and times, the same frames";
                }
}

// A change the chip sees between two accesses (here a frame handed to it directly) is
// acted on at the very next access, as it was before any short cut: that access runs the
// due event and its point serves the interrupt.
TEST(SimPcQuietPoints, ChangeBehindThePcsBackIsSeenAtTheNextAccess) {
    for (const TestedCard& tested : tested_cards) {
        SimBench bench(tested.bench);
        const CardUnderTest card(tested);
        Wx7300& chip = bench.pc.chip(tested.index);
        serve_the_card(bench.pc);
        reg_out(0xFF, 0x81);
        port_out8(card_base, 0xF8);
        for (int i = 0; i < 100; ++i) port_out16(data_port(), 0x1234);   // quiet points
        ASSERT_TRUE(g.served.empty()) << describe(tested);

        chip.receive_from_cable(far_end_frame(), bench.pc.now_ns());
        EXPECT_TRUE(g.served.empty())
            << describe(tested) << ": handing a frame over is not an interrupt point";
        const uint64_t before = bench.pc.port_access_count();
        port_out16(data_port(), 0x1234);
        ASSERT_EQ(g.served.size(), 1u) << describe(tested) << ": served at the point after the next access";
        EXPECT_EQ(g.served[0].accesses, before + 1) << describe(tested);
        EXPECT_EQ(g.served[0].status & 0x01, 0x01) << describe(tested);
    }
}

// The platform's signal check at the points of a string: a flag raised before it is
// attended at the point after its first word, as it would be between single accesses.
volatile std::sig_atomic_t attention = 0;
uint64_t attended_at = 0;

TEST(SimPcQuietPoints, SignalFlagIsAttendedAtTheFirstPointOfAString) {
    for (bool strings : {false, true}) {
        SimBench bench;
        g = Log{};
        g.strings = strings;
        attention = 0;
        attended_at = 0;
        bench.pc.set_attention(&attention, [] {
            attention = 0;
            attended_at = g.pc->port_access_count();
        });
        g.pc = &bench.pc;
        port_out8(card_base, 0xF8);
        write_words(std::vector<uint16_t>(100, 0x1234));   // quiet points
        const uint64_t before = bench.pc.port_access_count();
        attention = 1;
        write_words(std::vector<uint16_t>(100, 0x1234));
        EXPECT_EQ(attended_at, before + 1) << "strings " << strings;
        EXPECT_EQ(bench.pc.port_access_count(), before + 100);
        bench.pc.set_attention(nullptr, nullptr);
    }
}

// A request latched while the flag was clear is taken at the first point after the flag
// comes back, even in the middle of a stream of the frame's words.
TEST(SimPcQuietPoints, RequestWaitingForTheFlagIsTakenAtTheNextPoint) {
    for (const TestedCard& tested : tested_cards) {
        SimBench bench(tested.bench);
        const CardUnderTest card(tested);
        serve_the_card(bench.pc);
        reg_out(0xFF, 0x81);
        bench.pc.chip(tested.index).receive_from_cable(far_end_frame(), bench.pc.now_ns() + 50);
        const bool was = interrupts_disable();
        port_out8(card_base, 0xF8);
        for (int i = 0; i < 100; ++i) port_out16(data_port(), 0x1234);
        EXPECT_TRUE(g.served.empty()) << describe(tested) << ": the flag is clear";
        interrupts_restore(was);
        EXPECT_TRUE(g.served.empty()) << describe(tested) << ": restoring is not itself an interrupt point";
        const uint64_t before = bench.pc.port_access_count();
        port_out16(data_port(), 0x1234);
        ASSERT_EQ(g.served.size(), 1u) << describe(tested);
        EXPECT_EQ(g.served[0].accesses, before + 1) << describe(tested);
    }
}

// Both buffers waiting and the frame on the wire ending while words keep coming: the
// words are refused until the end, and the first word at or after it goes into the
// buffer the next frame has just left, as on the long way.
TEST(SimPcQuietPoints, WordAtTheEndOfAFrameGoesIntoTheBufferItLeaves) {
    auto run = [](const TestedCard& tested, bool traced, uint32_t cost, bool strings) {
        SimBench bench(tested.bench);
        const CardUnderTest card(tested);
        g = Log{};
        g.strings = strings;
        std::vector<PortEvent> trace;
        if (traced) bench.pc.set_trace(&trace);
        bench.pc.set_port_cost_ns(cost);
        send(1500);   // on the wire for 120 us or more
        send(100);    // waits in the other buffer
        send(100);    // waits in the first one
        port_out8(card_base, 0xF8);
        std::vector<uint16_t> words(1'500'001 / cost);   // 1.5 ms of them
        for (size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(i);
        write_words(words);
        const uint16_t position = uint16_t(reg_in(0x20) | (reg_in(0x21) << 8));
        bench.pc.set_trace(nullptr);
        return position;
    };
    for (const TestedCard& tested : tested_cards)
        for (bool strings : {false, true})
            for (uint32_t cost : {10u, 7u, 3u}) {
                const std::string what = describe(tested) + ", cost " + std::to_string(cost);
                const uint16_t quick = run(tested, false, cost, strings);
                EXPECT_NE(quick, 0) << what << ": some words went in after the first frame ended";
                EXPECT_EQ(quick, run(tested, true, cost, false)) << what << ", strings " << strings;
            }
}

// Transmit memory is a ring: a word written at its last byte puts its high byte at the
// start, whichever way the word goes in.
TEST(SimPcQuietPoints, WordAtTheLastByteOfTransmitMemoryWrapsToItsStart) {
    for (bool strings : {false, true}) {
        SimBench bench;
        g = Log{};
        g.strings = strings;
        std::vector<uint8_t> sent;
        bench.pc.chip(0).add_wire_observer([&](WireDirection d, std::span<const uint8_t> b, uint64_t) {
            if (d == WireDirection::Tx) sent.assign(b.begin(), b.end());
        });
        port_out8(card_base, 0xF8);
        port_out8(data_port(), 0xAB);   // an odd position from here on
        std::vector<uint16_t> words(2048);
        for (uint32_t k = 0; k < 2048; ++k) words[k] = uint16_t(0x0102 + k * 0x0202);
        write_words(words);
        reg_out(0xFC, 0x00);
        reg_out(0xFD, 0x10);   // 4096 bytes: the whole buffer
        reg_out(0x02, 0x01);
        delay_ms(5);
        ASSERT_EQ(sent.size(), 4096u + 4) << "strings " << strings;
        std::vector<uint8_t> expected(4096);
        expected[0] = 0xAB;
        for (uint32_t k = 0; k < 2048; ++k) {
            expected[(1 + 2 * k) % 4096] = uint8_t(words[k]);
            expected[(2 + 2 * k) % 4096] = uint8_t(words[k] >> 8);
        }
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sent.begin())) << "strings " << strings;
        EXPECT_EQ(sent[0], uint8_t(words[2047] >> 8)) << "the last word's high byte, strings " << strings;
    }
}

// Receive memory is a ring too: frames read out a word at a time come back whole as
// they wrap round its end, odd lengths included.
TEST(SimPcQuietPoints, FramesReadOutRoundTheEndOfReceiveMemoryComeBackWhole) {
    for (bool strings : {false, true}) {
        SimBench bench;
        g = Log{};
        g.strings = strings;
        reg_out(0x05, 0x03);
        uint32_t seed = 1;
        for (int n = 0; n < 40; ++n) {
            const size_t length = 1001 + size_t(n) * 37 % 500;   // with the FCS
            std::vector<uint8_t> frame(length);
            for (uint8_t& b : frame) {
                seed = seed * 1103515245u + 12345u;
                b = uint8_t(seed >> 16);
            }
            frame[0] = 0xFF;   // broadcast: nothing but promiscuous reception depends on it
            bench.pc.chip(0).receive_from_cable(frame, bench.pc.now_ns());
            delay_ms(1);
            ASSERT_EQ(reg_in(0x06), 1) << "frame " << n;
            port_out8(card_base, 0xF2);
            EXPECT_EQ(port_in16(data_port()) & 0xFF, 0x01) << "frame " << n;
            ASSERT_EQ(port_in16(data_port()), length) << "frame " << n;
            // One word more than the frame holds: after its end comes the next frame's
            // header, or 0 with none stored.
            std::vector<uint16_t> words;
            drain_words(words, uint16_t(length + 2));
            std::vector<uint8_t> got;
            for (size_t k = 0; k < (length + 1) / 2; ++k) {
                got.push_back(uint8_t(words[k]));
                if (got.size() < length) got.push_back(uint8_t(words[k] >> 8));
            }
            EXPECT_EQ(got, frame) << "frame " << n << ", strings " << strings;
            if (length % 2) {
                EXPECT_EQ(words[length / 2] >> 8, 0) << "after an odd last byte comes 0x00";
            }
            EXPECT_EQ(words.back(), 0) << "nothing stored past the frame, strings " << strings;
        }
    }
}

// A frame the jabber timer cuts short no longer ends in its FCS: the receiver at the
// other end of the plug must find the CRC error (the chip's own FCS is trusted only on a
// frame that arrives as it was sent).
TEST(SimPcQuietPoints, JabberCutFrameComesBackWithACrcError) {
    SimBench bench;
    reg_out(0x00, 0x80);          // the 1 Mbit/s home-network PHY: 4096 bytes outlast the timer
    reg_out(0x05, 0x03 | 0x40);   // receive everything, no watchdog cut
    port_out8(card_base, 0xF8);
    for (uint32_t k = 0; k < 2048; ++k) port_out16(data_port(), 0xFFFF);
    reg_out(0xFC, 0x00);
    reg_out(0xFD, 0x10);
    reg_out(0x02, 0x01);
    delay_ms(40);
    ASSERT_EQ(reg_in(0x04) & 0x02, 0x02) << "the jabber timer cut it";
    ASSERT_EQ(reg_in(0x06), 1);
    port_out8(card_base, 0xF2);
    EXPECT_EQ(port_in16(data_port()) >> 8 & 0x02, 0x02) << "status: CRC error";
}

// A request the chip raises through a register write (here its mask opened on a frame
// already stored) is served at the point after that very write.
TEST(SimPcQuietPoints, LineRaisedByARegisterWriteIsServedAtThatAccess) {
    for (const TestedCard& tested : tested_cards) {
        SimBench bench(tested.bench);
        const CardUnderTest card(tested);
        serve_the_card(bench.pc);
        bench.pc.chip(tested.index).receive_from_cable(far_end_frame(), bench.pc.now_ns() + 50);
        port_out8(card_base, 0xF8);
        for (int i = 0; i < 100; ++i) port_out16(data_port(), 0x1234);
        ASSERT_TRUE(g.served.empty()) << describe(tested) << ": the chip's mask is closed";
        port_out8(card_base, 0xFF);
        const uint64_t before = bench.pc.port_access_count();
        port_out8(data_port(), 0x81);
        ASSERT_EQ(g.served.size(), 1u) << describe(tested);
        EXPECT_EQ(g.served[0].accesses, before + 1) << describe(tested);
    }
}

// Real time: the accesses' bus cost moves the chip on even when the program only makes
// quiet points and reaches no wait point. (delay_ms(0) is neither an access nor a wait:
// a loop of nothing else would wait for ever, on a PC too.) The loops give up after a
// generous number of rounds rather than hang.
TEST(SimPcQuietPoints, RealTimeEventsComeDuringBusyLoops) {
    struct Case {
        const char* name;
        uint8_t index;   // the register selected during the loop
        void (*step)();
    };
    const Case cases[] = {
        {"register reads", 0x28, [] { (void)port_in8(data_port()); }},
        {"words into transmit memory", 0xF8, [] { port_out16(data_port(), 0x5555); }},
        {"words out of receive memory", 0xF2, [] { (void)port_in16(data_port()); }},
    };
    for (const TestedCard& tested : tested_cards)
        for (const Case& c : cases) {
            SimBench bench(tested.bench, TimeMode::Real);
            const CardUnderTest card(tested);
            delay_ms(1);   // a wait before any access, as a program starts
            serve_the_card(bench.pc);
            reg_out(0xFF, 0x83);
            send(60);   // through the plug: done and back within a millisecond
            port_out8(card_base, c.index);
            for (uint64_t i = 0; i < 2'000'000'000 && g.served.empty(); ++i) c.step();
            ASSERT_FALSE(g.served.empty()) << describe(tested) << " " << c.name;
            EXPECT_EQ(g.served[0].status & 0x03, 0x03) << c.name << ": the frame went and came back";
        }
}

TEST(EthernetCrc32, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    auto bitwise = [](const uint8_t* p, size_t n) {
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            crc ^= p[i];
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        return crc ^ 0xFFFFFFFFu;
    };
    std::vector<uint8_t> bytes(4200);
    uint32_t seed = 0x7300;
    for (uint8_t& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    for (size_t start = 0; start < 8; ++start) {
        for (size_t n = 0; n <= 80; ++n)
            ASSERT_EQ(ethernet_crc32(std::span<const uint8_t>(bytes.data() + start, n)),
                      bitwise(bytes.data() + start, n))
                << "start " << start << " length " << n;
        for (size_t n : {1514u, 1518u, 4096u})
            ASSERT_EQ(ethernet_crc32(std::span<const uint8_t>(bytes.data() + start, n)),
                      bitwise(bytes.data() + start, n))
                << "start " << start << " length " << n;
    }
}

}   // namespace
