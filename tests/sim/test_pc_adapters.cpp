// The bench's adapters on the simulated PC, reached through the machine services as the
// program reaches them.
#include <gtest/gtest.h>

#include <array>
#include <vector>
#include "platform/machine.h"
#include "sim/board.h"
#include "sim/eeprom.h"
#include "sim/pic8259.h"
#include "sim/wx7300.h"
#include "support/sim_bench.h"

namespace {

uint8_t reg_in(uint16_t base, uint8_t reg) {
    port_out8(base, reg);
    return port_in8(uint16_t(base + 4));
}

void reg_out(uint16_t base, uint8_t reg, uint8_t value) {
    port_out8(base, reg);
    port_out8(uint16_t(base + 4), value);
}

uint16_t identity(uint16_t base, uint8_t low_reg) {
    const uint8_t low = reg_in(base, low_reg);
    return uint16_t(low | (reg_in(base, uint8_t(low_reg + 1)) << 8));
}

// An EEPROM word through the access window, polling the busy bit every 100 ms.
uint16_t eeprom_word(uint16_t base, uint8_t word, int* polls) {
    reg_out(base, 0x0C, word);
    port_out8(base, 0x0B);
    port_out8(uint16_t(base + 4), 0x00);
    port_out8(uint16_t(base + 4), 0x04);
    *polls = 0;
    do {
        delay_ms(100);
        ++*polls;
    } while ((port_in8(uint16_t(base + 4)) & 1) && *polls < 10);
    port_out8(uint16_t(base + 4), 0x00);
    return uint16_t(reg_in(base, 0x0D) | (reg_in(base, 0x0E) << 8));
}

std::array<uint8_t, 6> mac_of(uint16_t base) {
    std::array<uint8_t, 6> mac{};
    for (uint8_t w = 0; w < 3; ++w) {
        int polls = 0;
        const uint16_t v = eeprom_word(base, w, &polls);
        EXPECT_EQ(polls, 1) << "the busy bit clears within the first 100 ms";
        mac[2 * w] = uint8_t(v);
        mac[2 * w + 1] = uint8_t(v >> 8);
    }
    return mac;
}

TEST(SimPcAdapters, DefaultBenchHasOneAdapterAt300) {
    SimBench bench;
    ASSERT_EQ(bench.pc.adapter_count(), 1u);
    EXPECT_EQ(identity(0x300, 0x28), 0x5758);
    EXPECT_EQ(identity(0x300, 0x2A), 0x7300);
    for (uint16_t base = 0x310; base <= 0x370; base += 0x10)
        EXPECT_EQ(identity(base, 0x28), 0xFFFF) << std::hex << base;
    // The window's undecoded ports float; the index port still holds its selection.
    port_out8(0x300, 0x28);
    for (uint16_t port : {0x301, 0x302, 0x303, 0x305, 0x307, 0x30F}) {
        port_out8(port, 0x00);
        EXPECT_EQ(port_in8(port), 0xFF) << std::hex << port;
    }
    EXPECT_EQ(port_in8(0x304), 0x58);
}

TEST(SimPcAdapters, SeveralAdaptersEachAnswerWithTheirOwnAddress) {
    SimBench bench("base=300,340,370 mac=02:00:57:58:73:ff");
    ASSERT_EQ(bench.pc.adapter_count(), 3u);
    for (uint16_t base : {0x300, 0x340, 0x370}) EXPECT_EQ(identity(base, 0x28), 0x5758) << std::hex << base;
    EXPECT_EQ(identity(0x310, 0x28), 0xFFFF);

    const std::array<uint8_t, 6> first = mac_of(0x300);
    EXPECT_EQ(first, (std::array<uint8_t, 6>{0x02, 0x00, 0x57, 0x58, 0x73, 0xFF}));
    // The next ones count on in the low 24 bits, carrying across bytes.
    EXPECT_EQ(mac_of(0x340), (std::array<uint8_t, 6>{0x02, 0x00, 0x57, 0x58, 0x74, 0x00}));
    EXPECT_EQ(mac_of(0x370), (std::array<uint8_t, 6>{0x02, 0x00, 0x57, 0x58, 0x74, 0x01}));
}

TEST(SimPcAdapters, MacNumberingWrapsInsideTheMakersPart) {
    const std::array<uint8_t, 6> mac{0x02, 0x11, 0x22, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(mac_plus(mac, 0), mac);
    EXPECT_EQ(mac_plus(mac, 1), (std::array<uint8_t, 6>{0x02, 0x11, 0x22, 0x00, 0x00, 0x00}));
}

TEST(SimPcAdapters, NoAdapterBenchAnswersNowhere) {
    SimBench bench("none");
    EXPECT_EQ(bench.pc.adapter_count(), 0u);
    for (uint16_t base = 0x300; base <= 0x370; base += 0x10) EXPECT_EQ(identity(base, 0x28), 0xFFFF);
}

TEST(SimPcAdapters, DataPortWidthStrapShowsInRegisterFE) {
    struct Case {
        const char* bench;
        uint8_t strap;
    };
    for (const Case& c : {Case{"io=word", 0}, Case{"io=dword", 1}, Case{"io=byte", 2}}) {
        SimBench bench(c.bench);
        EXPECT_EQ(reg_in(0x300, 0xFE) >> 6, c.strap) << c.bench;
    }
}

// The adapter's interrupt reaches the vector of the line it is wired to, once that line
// is open.
int isr_calls = 0;
uint16_t isr_base = 0x300;
bool isr_on_slave = false;   // a slave line's handler ends the interrupt at both controllers
void adapter_isr() {
    ++isr_calls;
    const uint8_t status = reg_in(isr_base, 0xFE);
    reg_out(isr_base, 0xFE, status);
    if (isr_on_slave) port_out8(0xA0, 0x20);
    port_out8(0x20, 0x20);
}

void send_one_frame(uint16_t base) {
    reg_out(base, 0xFF, 0x02);   // transmit-complete interrupt only
    port_out8(base, 0xF8);
    for (int i = 0; i < 60; ++i) port_out8(uint16_t(base + 4), uint8_t(i));
    reg_out(base, 0xFC, 60);
    reg_out(base, 0xFD, 0);
    reg_out(base, 0x02, 0x01);
}

TEST(SimPcAdapters, InterruptArrivesOnTheWiredLineOnly) {
    struct Case {
        const char* bench;
        uint8_t vector;
        uint16_t mask_port;
        uint8_t mask_bit;
    };
    const Case cases[] = {
        {"irq=3", 0x0B, 0x21, 0x08},
        {"irq=5", 0x0D, 0x21, 0x20},
        {"irq=10", 0x72, 0xA1, 0x04},
    };
    for (const Case& c : cases) {
        SimBench bench(c.bench);
        isr_calls = 0;
        isr_on_slave = c.vector >= 0x70;
        for (uint8_t v : {0x0B, 0x0D, 0x72}) set_vector(v, &adapter_isr);

        send_one_frame(0x300);
        delay_ms(10);
        EXPECT_EQ(isr_calls, 0) << c.bench << ": the line starts masked";

        // Opening the line delivers the request latched meanwhile, on the right vector.
        for (uint8_t v : {0x0B, 0x0D, 0x72}) set_vector(v, nullptr);
        set_vector(c.vector, &adapter_isr);
        port_out8(c.mask_port, uint8_t(port_in8(c.mask_port) & ~c.mask_bit));
        EXPECT_EQ(isr_calls, 1) << c.bench;

        send_one_frame(0x300);
        delay_ms(10);
        EXPECT_EQ(isr_calls, 2) << c.bench;
    }
}

TEST(SimPcAdapters, QuiescedAdapterRaisesNothing) {
    SimBench bench;
    isr_calls = 0;
    isr_on_slave = false;
    set_vector(0x0B, &adapter_isr);
    port_out8(0x21, uint8_t(port_in8(0x21) & ~0x08));
    send_one_frame(0x300);
    bench.pc.quiesce();
    delay_ms(10);
    EXPECT_EQ(isr_calls, 0);
}

// A bench of different cards: each answers with its own strap and reset values and
// raises its own line, and only its own.
TEST(SimPcAdapters, DifferentCardsEachOnTheirOwnLine) {
    SimBench bench("base=300 irq=5; base=320 irq=10 io=byte fault=reset:08=36; base=340 irq=3 io=dword");
    ASSERT_EQ(bench.pc.adapter_count(), 3u);
    EXPECT_EQ(reg_in(0x300, 0xFE) >> 6, 0);
    EXPECT_EQ(reg_in(0x320, 0xFE) >> 6, 2);
    EXPECT_EQ(reg_in(0x340, 0xFE) >> 6, 1);
    EXPECT_EQ(reg_in(0x300, 0x08), 0x37);
    EXPECT_EQ(reg_in(0x320, 0x08), 0x36);
    EXPECT_EQ(reg_in(0x340, 0x08), 0x37);
    EXPECT_EQ(mac_of(0x340), mac_plus(default_mac, 2));

    struct Case {
        uint16_t base;
        uint8_t master_irr;   // the request each card's frame leaves at the 8259s (line
        uint8_t slave_irr;    // 10 stays on the slave: it starts masked there)
    };
    for (const Case& c : {Case{0x300, 0x20, 0x00}, Case{0x320, 0x00, 0x04}, Case{0x340, 0x08, 0x00}}) {
        SimBench one("base=300 irq=5; base=320 irq=10 io=byte; base=340 irq=3 io=dword");
        send_one_frame(c.base);
        delay_ms(10);
        EXPECT_EQ(one.pc.pics().master().irr(), c.master_irr) << std::hex << c.base;
        EXPECT_EQ(one.pc.pics().slave().irr(), c.slave_irr) << std::hex << c.base;
    }
}

}   // namespace
