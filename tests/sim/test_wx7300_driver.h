// Drives a lone WX7300 through its two ports on a clock of the test's own, the way the
// board does: index write, data read or write, time moves, due events run.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>
#include "sim/board.h"
#include "sim/cable.h"
#include "sim/wx7300.h"

inline constexpr std::array<uint8_t, 6> test_mac{0x02, 0x00, 0x57, 0x58, 0x73, 0x01};

inline BoardConfig test_board_config(CableKind cable = CableKind::Plug, std::vector<Fault> faults = {}) {
    BoardConfig c;
    c.mac = test_mac;
    c.cable = cable;
    c.chip.faults = std::move(faults);
    return c;
}

// A frame as the program builds it: broadcast destination, the chip's address, then the
// low byte of each byte's index. Without FCS.
inline std::vector<uint8_t> pattern_frame(size_t length) {
    std::vector<uint8_t> f(length);
    for (size_t i = 0; i < length; ++i) f[i] = uint8_t(i);
    for (size_t i = 0; i < 6 && i < length; ++i) f[i] = 0xFF;
    for (size_t i = 6; i < 12 && i < length; ++i) f[i] = test_mac[i - 6];
    return f;
}

inline std::vector<uint8_t> with_fcs(std::vector<uint8_t> f) {
    const uint32_t fcs = ethernet_crc32(f);
    for (int k = 0; k < 4; ++k) f.push_back(uint8_t(fcs >> (8 * k)));
    return f;
}

struct Received {
    uint16_t status_word = 0;   // ready byte in bits 7:0, status byte in bits 15:8
    uint16_t length = 0;
    std::vector<uint8_t> data;
    uint8_t status() const { return uint8_t(status_word >> 8); }
};

struct WireRecord {
    WireDirection direction;
    std::vector<uint8_t> bytes;
    uint64_t at_ns;
};

struct ChipDriver {
    // The chip on its board, which gives it its EEPROM and its cable; the driver talks to
    // the chip's ports directly, as the board would pass them on.
    explicit ChipDriver(const BoardConfig& config = test_board_config()) : board(config), chip(board.chip()) {
        chip.add_wire_observer([this](WireDirection d, std::span<const uint8_t> b, uint64_t t) {
            wire.push_back(WireRecord{d, std::vector<uint8_t>(b.begin(), b.end()), t});
        });
    }

    Wx7300Board board;
    Wx7300& chip;
    uint64_t now = 1'000'000;
    std::vector<WireRecord> wire;

    void select(uint8_t reg) { chip.write8(0, reg, now); }
    uint8_t read(uint8_t reg) {
        select(reg);
        return chip.read8(4, now);
    }
    void write(uint8_t reg, uint8_t value) {
        select(reg);
        chip.write8(4, value, now);
    }
    uint8_t data8() { return chip.read8(4, now); }
    uint16_t data16() { return chip.read16(4, now); }

    // Time passes; every event due by then runs.
    void advance(uint64_t ns) {
        now += ns;
        if (now >= chip.next_event_ns()) chip.advance_to(now);
    }
    // Runs events one by one up to the given time from now (the chip's idea of "later").
    void settle(uint64_t ns = 100'000'000) {
        const uint64_t end = now + ns;
        while (chip.next_event_ns() <= end) {
            now = std::max(now, chip.next_event_ns());
            chip.advance_to(now);
        }
        now = end;
    }

    void reset() { write(0x00, 0x01); }

    void phy_write(uint8_t reg, uint16_t value) {
        write(0x0C, uint8_t(reg | 0x40));
        write(0x0D, uint8_t(value));
        write(0x0E, uint8_t(value >> 8));
        write(0x0B, 0x0A);
        write(0x0B, 0x00);
    }
    uint16_t phy_read(uint8_t reg) {
        write(0x0C, uint8_t(reg | 0x40));
        write(0x0B, 0x04);
        write(0x0B, 0x00);
        return uint16_t(read(0x0D) | (read(0x0E) << 8));
    }

    // Fills the transmit buffer, programs the length and requests transmission.
    void send(std::span<const uint8_t> bytes, uint8_t control = 0, bool words = true) {
        select(0xF8);
        if (words) {
            for (size_t i = 0; i < bytes.size(); i += 2) {
                const uint8_t hi = i + 1 < bytes.size() ? bytes[i + 1] : 0xEE;
                chip.write16(4, uint16_t(bytes[i] | (hi << 8)), now);
            }
        } else {
            for (uint8_t b : bytes) chip.write8(4, b, now);
        }
        write(0xFC, uint8_t(bytes.size()));
        write(0xFD, uint8_t(bytes.size() >> 8));
        write(0x02, uint8_t(control | 0x01));
    }

    // Takes one frame out of receive memory as the program does; status 0 when none.
    Received receive(bool words = true) {
        Received r;
        select(0xF0);
        if (data8() != 0x01) return r;
        select(0xF2);
        if (words) {
            r.status_word = data16();
            r.length = data16();
            for (unsigned i = 0; i < (r.length + 1u) / 2; ++i) {
                const uint16_t w = data16();
                r.data.push_back(uint8_t(w));
                r.data.push_back(uint8_t(w >> 8));
            }
            r.data.resize(r.length);
        } else {
            r.status_word = uint16_t(data8() | (data8() << 8));
            r.length = uint16_t(data8() | (data8() << 8));
            for (unsigned i = 0; i < r.length; ++i) r.data.push_back(data8());
        }
        return r;
    }

    std::vector<Received> receive_all(bool words = true) {
        std::vector<Received> all;
        for (;;) {
            Received r = receive(words);
            if (r.status_word == 0) return all;
            all.push_back(std::move(r));
        }
    }

    std::vector<WireRecord> sent_on_wire() const {
        std::vector<WireRecord> tx;
        for (const WireRecord& w : wire)
            if (w.direction == WireDirection::Tx) tx.push_back(w);
        return tx;
    }

    size_t count(WireDirection d) const {
        size_t n = 0;
        for (const WireRecord& w : wire) n += w.direction == d;
        return n;
    }
};
