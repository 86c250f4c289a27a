// Arbitrary port sequences: whatever a program writes, the chip stays sane.
#include <gtest/gtest.h>
#include <random>
#include "test_wx7300_driver.h"

namespace {

// Registers a program is likely to touch, so the sequence reaches deep state often.
constexpr uint8_t busy_registers[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0D,
                                      0x0E, 0x16, 0x22, 0x26, 0xF0, 0xF2, 0xF8, 0xFC, 0xFD, 0xFE, 0xFF};

// Each step draws a number from 0 to 99 and the bands pick the action: index writes 20 in 100,
// data writes 25, data reads 25, time 12, cable frames 8, sends 7, PHY writes 3. The generator is
// seeded by the caller, so a failing step comes back with the same seed and configuration.
void fuzz(const BoardConfig& config, uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    ChipDriver d(config);
    for (int step = 0; step < steps; ++step) {
        const uint32_t op = pick(100);
        if (op < 20) {
            // Three draws in four take a listed register, the rest any of the 256. The entries are
            // one byte each, so sizeof is also their count.
            d.select(pick(4) ? busy_registers[pick(sizeof busy_registers)] : uint8_t(rng()));
        } else if (op < 45) {
            uint8_t v = uint8_t(rng());
            // Mostly no reset, so state builds up between resets.
            if (d.chip.read8(0, d.now) == 0x00 && pick(8)) v &= 0xFE;
            if (pick(2)) d.chip.write8(4, v, d.now);
            else d.chip.write16(4, uint16_t(v | (rng() << 8)), d.now);
        } else if (op < 70) {
            if (pick(2)) d.data8();
            else d.data16();
        } else if (op < 82) {
            // Mostly under 20 us, so events stay pending across steps; one advance in four can run
            // up to 5 ms.
            d.advance(pick(4) ? pick(20'000) : pick(5'000'000));
        } else if (op < 90) {
            // The size may be 0, and one frame in four may reach 19,999 bytes.
            std::vector<uint8_t> f(pick(4) ? pick(1600) : pick(20'000));
            uint32_t x = rng();
            for (auto& b : f) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
            // Half of the larger frames get a valid FCS. Taking 4 off first keeps the chosen
            // length: 7 bytes become a 3-byte pattern plus 4.
            if (pick(2) && f.size() > 6) f = with_fcs(pattern_frame(f.size() - 4));
            const uint64_t at = d.now + pick(100'000);
            // One arrival in eight lies up to 999 ns in the past. The min keeps the unsigned
            // subtraction from wrapping when the clock is still near zero.
            d.chip.receive_from_cable(f, pick(8) ? at : d.now - std::min<uint64_t>(d.now, pick(1000)));
        } else if (op < 97) {
            d.send(pattern_frame(pick(3000)), uint8_t(rng() & 0x7E), pick(2));
        } else {
            d.phy_write(uint8_t(pick(32)), uint16_t(rng()));
        }
        // Events due by now must run before the check below, which wants the next one strictly
        // later. With nothing pending the chip gives UINT64_MAX, which passes too.
        if (d.now >= d.chip.next_event_ns()) d.chip.advance_to(d.now);
        ASSERT_GT(d.chip.next_event_ns(), d.now) << "step " << step << ": an event left due after running";
        // The checks read through the index port, so the program's selection is saved first and
        // put back last; otherwise the next data access would go elsewhere.
        if (step % 64 == 0) {
            const uint8_t index = d.chip.read8(0, d.now);
            const bool line = (d.read(0xFE) & d.read(0xFF) & 0x03) != 0;
            ASSERT_EQ(d.chip.irq_line(), line) << "step " << step;
            ASSERT_LT(d.read(0x22) | (d.read(0x23) << 8), int(Wx7300::rx_ring_size));
            ASSERT_LT(d.read(0x26) | (d.read(0x27) << 8), int(Wx7300::rx_ring_size));
            d.select(index);
        }
    }
    // Whatever happened, a reset gives a working chip back.
    d.settle();
    // The chip reset leaves the PHY settings alone, so the PHY gets its own reset. It then runs at
    // 10 half, where a frame comes back even with nothing plugged in.
    d.reset();
    d.phy_write(0, 0x8000);
    d.write(0x05, 0x03);
    d.receive_all();
    d.send(pattern_frame(64));
    d.settle();
    const Received r = d.receive();
    // With faults configured the last frame may rightly be damaged or missing, so only the checks
    // inside the loop count.
    if (config.chip.faults.empty()) {
        EXPECT_EQ(r.status_word, 0x4001);
        EXPECT_EQ(r.length, 68);
    }
}

TEST(Wx7300Fuzz, RandomPortSequences) {
    fuzz(test_board_config(CableKind::Plug), 1, 40'000);
    fuzz(test_board_config(CableKind::None), 2, 40'000);
}

TEST(Wx7300Fuzz, RandomPortSequencesWithFaults) {
    Fault noise{FaultKind::WireNoise};
    noise.every = 2;
    Fault sram{FaultKind::SramCorrupt};
    sram.every = 3;
    Fault stuck{FaultKind::TxStuck};
    stuck.from_frame = 200;
    Fault status{FaultKind::RxStatus};
    status.value = 0xFF;
    fuzz(test_board_config(CableKind::Plug,
                           {noise, sram, stuck, status, Fault{FaultKind::RxNoFcs}, Fault{FaultKind::RxData},
                            Fault{FaultKind::EepromBusy}, Fault{FaultKind::ResetValue, 0x08, 0x36}}),
         3, 40'000);
}

}   // namespace
