#include <gtest/gtest.h>

#include <vector>
#include "sim/io_bus.h"
#include "sim/pic8259.h"

namespace {

// The pair on its own bus, driven through the ports as the program drives it.
struct PicBench {
    PicBench() { pics.attach(bus); }
    uint8_t in(uint16_t port) { return bus.read8(port, 0); }
    void out(uint16_t port, uint8_t value) { bus.write8(port, value, 0); }
    void open_all() {
        out(0x21, 0x00);
        out(0xA1, 0x00);
    }
    void eoi_master() { out(0x20, 0x20); }
    void eoi_slave() { out(0xA0, 0x20); }
    // Acknowledges and ends (slave first, as a complete handler does) every request, and
    // returns the vectors in the order they were taken.
    std::vector<int> drain() {
        std::vector<int> vectors;
        for (int v; (v = pics.acknowledge()) >= 0 && vectors.size() < 32;) {
            vectors.push_back(v);
            if (v >= 0x70) eoi_slave();
            eoi_master();
        }
        return vectors;
    }

    IoBus bus;
    Pic8259Pair pics;
};

struct Pics : PicBench, ::testing::Test {};

TEST_F(Pics, PowerOnMasksLeaveTheAdapterLinesClosedAndTheCascadeOpen) {
    EXPECT_EQ(in(0x21), 0xB8);
    EXPECT_EQ(in(0xA1), 0x8D);
    EXPECT_TRUE(in(0x21) & 0x08) << "IRQ 3 starts masked";
    EXPECT_FALSE(in(0x21) & 0x04) << "the cascade line starts open";
    EXPECT_TRUE(in(0xA1) & 0x04) << "IRQ 10 starts masked";
    EXPECT_EQ(pics.master().isr(), 0);
    EXPECT_EQ(pics.master().irr(), 0);
    EXPECT_FALSE(pics.interrupt_pending());
}

TEST_F(Pics, MaskRegistersReadBackAndGateTheirLines) {
    // Opening IRQ 3 the way the program does it: read, clear one bit, write back.
    out(0x21, uint8_t(in(0x21) & ~0x08));
    EXPECT_EQ(in(0x21), 0xB0);
    out(0xA1, uint8_t(in(0xA1) & ~0x04));
    EXPECT_EQ(in(0xA1), 0x89);

    out(0x21, 0xFF);
    pics.set_irq(3, true);
    EXPECT_FALSE(pics.interrupt_pending()) << "masked line";
    EXPECT_EQ(pics.master().irr(), 0x08) << "the request is latched while masked";
    out(0x21, 0xF7);
    EXPECT_EQ(pics.acknowledge(), 0x0B) << "and delivered once the line opens";
}

TEST_F(Pics, RisingEdgesLatchRequestsAndAHeldLineRaisesOnlyOne) {
    open_all();
    pics.set_irq(3, true);
    EXPECT_EQ(drain(), std::vector<int>{0x0B});
    pics.set_irq(3, true);   // still high: no edge
    EXPECT_EQ(drain(), std::vector<int>{});
    pics.set_irq(3, false);
    EXPECT_EQ(drain(), std::vector<int>{}) << "a falling edge requests nothing";
    pics.set_irq(3, true);
    EXPECT_EQ(drain(), std::vector<int>{0x0B});
}

// A device that raises its line and drops it again while the processor has interrupts
// disabled leaves a request that is gone by the acknowledge: the master answers with line
// 7's vector and puts nothing in service, so no handler is left owing an end of interrupt
// (one that did not send it would block the line for good). On the slave the same gives
// its line 7's vector with only the master's cascade line in service.
TEST_F(Pics, RequestWhoseLineFellBeforeTheAcknowledgeIsSpurious) {
    open_all();
    pics.set_irq(3, true);
    pics.set_irq(3, false);
    EXPECT_TRUE(pics.interrupt_pending()) << "the edge was latched";
    EXPECT_EQ(pics.acknowledge(), 0x0F);
    EXPECT_EQ(pics.master().isr(), 0x00);
    EXPECT_FALSE(pics.interrupt_pending()) << "the request went with its spurious vector";
    pics.set_irq(3, true);
    EXPECT_EQ(drain(), std::vector<int>{0x0B}) << "the next edge is served as ever";

    pics.set_irq(11, true);
    pics.set_irq(11, false);
    EXPECT_EQ(pics.acknowledge(), 0x77);
    EXPECT_EQ(pics.slave().isr(), 0x00);
    EXPECT_EQ(pics.master().isr(), 0x04);
    eoi_master();

    // A spike is a request held until it is taken.
    pics.pulse_irq(5);
    EXPECT_EQ(drain(), std::vector<int>{0x0D});
}

TEST_F(Pics, VectorsAndPriorityOrder) {
    struct Case {
        std::vector<unsigned> raised;
        std::vector<int> vectors;   // in the order taken
    };
    const Case cases[] = {
        {{0}, {0x08}},
        {{7}, {0x0F}},
        {{8}, {0x70}},
        {{15}, {0x77}},
        {{2}, {0x71}},   // bus IRQ 2 arrives as IRQ 9
        {{5, 3, 1}, {0x09, 0x0B, 0x0D}},
        {{15, 8, 12}, {0x70, 0x74, 0x77}},
        {{3, 10, 1}, {0x09, 0x72, 0x0B}},   // slave lines rank at line 2
        {{7, 15, 0, 9}, {0x08, 0x71, 0x77, 0x0F}},
    };
    for (const Case& c : cases) {
        PicBench fresh;
        fresh.open_all();
        for (unsigned irq : c.raised) fresh.pics.set_irq(irq, true);
        std::string raised;
        for (unsigned irq : c.raised) raised += std::to_string(irq) + " ";
        EXPECT_EQ(fresh.drain(), c.vectors) << "lines raised: " << raised;
    }
}

TEST_F(Pics, InServiceBlocksEqualAndLowerPriorityButNotHigher) {
    open_all();
    pics.set_irq(3, true);
    ASSERT_EQ(pics.acknowledge(), 0x0B);   // in service, no EOI yet
    EXPECT_EQ(pics.master().isr(), 0x08);

    pics.set_irq(5, true);
    EXPECT_FALSE(pics.interrupt_pending()) << "line 5 waits for line 3's EOI";
    pics.set_irq(3, false);
    pics.set_irq(3, true);
    EXPECT_FALSE(pics.interrupt_pending()) << "line 3 again waits too";

    pics.set_irq(1, true);
    EXPECT_EQ(pics.acknowledge(), 0x09) << "a higher line nests";
    EXPECT_EQ(pics.master().isr(), 0x0A);

    eoi_master();   // non-specific: the highest in service (line 1) ends
    EXPECT_EQ(pics.master().isr(), 0x08);
    EXPECT_FALSE(pics.interrupt_pending());
    eoi_master();
    EXPECT_EQ(pics.master().isr(), 0x00);
    EXPECT_EQ(drain(), (std::vector<int>{0x0B, 0x0D}));
}

TEST_F(Pics, EndOfInterruptCommands) {
    open_all();
    pics.set_irq(1, true);
    pics.set_irq(4, true);
    ASSERT_EQ(pics.acknowledge(), 0x09);
    // Line 4 is blocked by line 1; take it out of the way by a specific EOI of line 1...
    out(0x20, 0x61);
    EXPECT_EQ(pics.master().isr(), 0x00);
    ASSERT_EQ(pics.acknowledge(), 0x0C);
    // ...an EOI with nothing (else) in service is harmless...
    out(0x20, 0x20);
    out(0x20, 0x20);
    EXPECT_EQ(pics.master().isr(), 0x00);
    // ...and a specific EOI of a line not in service leaves the others.
    pics.set_irq(6, true);
    ASSERT_EQ(pics.acknowledge(), 0x0E);
    out(0x20, 0x63);
    EXPECT_EQ(pics.master().isr(), 0x40);
}

TEST_F(Pics, SlaveLinesNeedTheCascadeAndBothEndsOfInterrupt) {
    out(0xA1, uint8_t(in(0xA1) & ~0x04));   // open IRQ 10 only; master line 2 is open
    pics.set_irq(10, true);
    ASSERT_EQ(pics.acknowledge(), 0x72);
    EXPECT_EQ(pics.master().isr(), 0x04);
    EXPECT_EQ(pics.slave().isr(), 0x04);

    // The master alone is told the interrupt ended: the slave still has line 10 in
    // service, so the next edge on it goes nowhere.
    eoi_master();
    pics.set_irq(10, false);
    pics.set_irq(10, true);
    EXPECT_FALSE(pics.interrupt_pending());
    // The slave's own EOI lets it through.
    eoi_slave();
    EXPECT_EQ(drain(), std::vector<int>{0x72});

    // The master's cascade bit masks the whole slave.
    out(0x21, uint8_t(in(0x21) | 0x04));
    pics.set_irq(10, false);
    pics.set_irq(10, true);
    EXPECT_FALSE(pics.interrupt_pending());
    out(0x21, uint8_t(in(0x21) & ~0x04));
    EXPECT_EQ(drain(), std::vector<int>{0x72});
}

TEST_F(Pics, SlaveRequestGoneBeforeTheAcknowledgeIsSpurious) {
    open_all();
    pics.set_irq(12, true);
    EXPECT_TRUE(pics.interrupt_pending());
    pics.slave().set_imr(0xFF);   // masked behind the master's back
    EXPECT_EQ(pics.acknowledge(), 0x77);
    EXPECT_EQ(pics.slave().isr(), 0x00) << "no in-service bit for a spurious request";
    EXPECT_EQ(pics.master().isr(), 0x04);
}

TEST_F(Pics, CommandPortReadsRequestsOrInServiceAsSelected) {
    open_all();
    pics.set_irq(3, true);
    pics.set_irq(5, true);
    EXPECT_EQ(in(0x20), 0x28) << "IRR by default";
    ASSERT_EQ(pics.acknowledge(), 0x0B);
    out(0x20, 0x0B);   // OCW3: read ISR
    EXPECT_EQ(in(0x20), 0x08);
    out(0x20, 0x0A);   // OCW3: read IRR
    EXPECT_EQ(in(0x20), 0x20);
    EXPECT_EQ(in(0x21), 0x00) << "the data port still reads the mask";
}

TEST_F(Pics, InitialisationSequenceIsTakenAsSuchNotAsMasks) {
    open_all();
    pics.set_irq(3, true);
    ASSERT_EQ(pics.acknowledge(), 0x0B);
    // The AT BIOS sequence for the master: ICW1 (edge, cascade, ICW4), ICW2 vector base,
    // ICW3 slave on line 2, ICW4 8086 mode.
    out(0x20, 0x11);
    out(0x21, 0x50);
    out(0x21, 0x04);
    out(0x21, 0x01);
    EXPECT_EQ(in(0x21), 0x00) << "ICW1 clears the mask; ICW2-4 do not land in it";
    EXPECT_EQ(pics.master().isr(), 0x00);
    out(0x21, 0xF7);
    EXPECT_EQ(in(0x21), 0xF7) << "after ICW4 the data port is the mask again";
    // The line is still high: it must fall and rise to request again.
    pics.set_irq(3, true);
    EXPECT_FALSE(pics.interrupt_pending());
    pics.set_irq(3, false);
    pics.set_irq(3, true);
    EXPECT_EQ(pics.acknowledge(), 0x53) << "vectors from the new base";

    // Single mode without ICW4: only ICW2 follows.
    out(0xA0, 0x12);
    out(0xA1, 0x70);
    out(0xA1, 0xAA);
    EXPECT_EQ(in(0xA1), 0xAA);
}

}   // namespace

namespace {

// Whatever reaches the ports, in whatever order: the pair stays consistent. A request is
// pending exactly when an acknowledge would take one, every vector is one of the sixteen
// lines' (or a controller's spurious one), and a taken request shows in service.
TEST(PicsFuzz, AnyPortSequenceKeepsThePairConsistent) {
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (int run = 0; run < 200; ++run) {
        PicBench b;
        for (int step = 0; step < 200; ++step) {
            const unsigned r = next();
            switch (r % 6) {
            case 0: b.pics.set_irq(next() % 20, next() & 1); break;
            case 1: b.pics.pulse_irq(next() % 20); break;
            case 2: {
                static constexpr uint16_t ports[] = {0x20, 0x21, 0xA0, 0xA1, 0x22, 0xA2};
                b.out(ports[next() % 6], uint8_t(next()));
                break;
            }
            case 3: b.in(uint16_t(next() % 2 ? 0x20 + next() % 2 : 0xA0 + next() % 2)); break;
            default: {
                const bool pending = b.pics.interrupt_pending();
                const int line = b.pics.master().highest_request();
                const uint8_t mb = b.pics.master().vector_base(), sb = b.pics.slave().vector_base();
                const int v = b.pics.acknowledge();
                ASSERT_EQ(pending, v >= 0) << "run " << run << " step " << step;
                if (v < 0) break;
                if (v == mb + 7 && !(b.pics.master().isr() & (1u << line))) break;   // spurious
                ASSERT_TRUE(b.pics.master().isr() & (1u << line));
                if (line != 2) {
                    EXPECT_EQ(v, mb + line);
                } else {
                    ASSERT_TRUE(v >= sb && v < sb + 8) << std::hex << v;
                    EXPECT_TRUE(b.pics.slave().isr() & (1u << (v - sb)) || v == sb + 7);
                }
                break;
            }
            }
        }
    }
}

}   // namespace
