// The adapter card: a WX7300 on a 16-port window, its index port at the base and its data
// port at base + 4, with the data-width strap that makes it a 16- or an 8-bit card, its
// serial EEPROM (behind the chip's access window) and the cable plugged into it. The
// EEPROM and the cable are the card's: they last across chip resets, and a cable can be
// changed without touching the chip's state.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include "sim/cable.h"
#include "sim/device.h"
#include "sim/eeprom.h"
#include "sim/io_bus.h"
#include "sim/wx7300.h"

// What a card is built with: the MAC address in its EEPROM, the kind of cable plugged in
// (a cable from a host interface is plugged in later, by name: until then, none), and its
// chip with the strap it is wired to.
struct BoardConfig {
    std::array<uint8_t, 6> mac{};
    CableKind cable = CableKind::Plug;
    ChipConfig chip;
};

class Wx7300Board final : public SimDevice {
public:
    static constexpr uint16_t window_ports = 16;
    static constexpr uint16_t index_offset = 0;
    static constexpr uint16_t data_offset = 4;

    explicit Wx7300Board(const BoardConfig& config);
    Wx7300Board(const Wx7300Board&) = delete;
    Wx7300Board& operator=(const Wx7300Board&) = delete;

    Wx7300& chip() { return chip_; }
    Eeprom& eeprom() { return eeprom_; }
    Cable& cable() { return *cable_; }
    // Plugs another cable in (nullptr: nothing plugged in); the one before is let go.
    void set_cable(std::unique_ptr<Cable> cable);
    // An 8-bit board (the byte strap): the bus splits each 16-bit access into two byte
    // accesses, at the port and the one after it.
    bool eight_bit() const { return eight_bit_; }

    // The chip answers at its two ports; the rest of the window is not decoded and floats.
    // Inline: the PC calls a board directly (the class is final) on its port paths.
    uint8_t io_read8(uint16_t offset, uint64_t now_ns) override {
        return decoded(offset) ? chip_.read8(offset, now_ns) : 0xFF;
    }
    void io_write8(uint16_t offset, uint8_t value, uint64_t now_ns) override {
        if (decoded(offset)) chip_.write8(offset, value, now_ns);
    }
    uint16_t io_read16(uint16_t offset, uint64_t now_ns) override {
        if (eight_bit_) return SimDevice::io_read16(offset, now_ns);
        return decoded(offset) ? chip_.read16(offset, now_ns) : 0xFFFF;
    }
    void io_write16(uint16_t offset, uint16_t value, uint64_t now_ns) override {
        if (eight_bit_) SimDevice::io_write16(offset, value, now_ns);
        else if (decoded(offset)) chip_.write16(offset, value, now_ns);
    }
    // The words that stream a frame through the data port of a 16-bit card, for a caller
    // that knows no event is due now: the chip's stream accesses (io_read16 and
    // io_write16 there, word after word, without the catch-up with time). False, having
    // done nothing, at any other port, on an 8-bit card, and where the chip refuses.
    bool stream_read16(uint16_t offset, uint16_t& word) {
        return streams(offset) && chip_.stream_read16(word);
    }
    bool stream_write16(uint16_t offset, uint16_t word) {
        return streams(offset) && chip_.stream_write16(word);
    }
    bool stream_read(uint16_t offset, std::span<uint8_t> words) {
        return streams(offset) && chip_.stream_read(words);
    }
    bool stream_write(uint16_t offset, std::span<const uint8_t> words) {
        return streams(offset) && chip_.stream_write(words);
    }

    void advance_to(uint64_t now_ns) override { chip_.advance_to(now_ns); }
    uint64_t next_event_ns() const override { return chip_.next_event_ns(); }
    bool irq_line() const override { return chip_.irq_line(); }
    void quiesce() override { chip_.quiesce(); }
    void poll(uint64_t now_ns) override {
        if (cable_polled_) cable_->poll(now_ns);
    }
    bool polled() const override { return cable_polled_; }
    RestWatch prepare_rest(uint64_t now_ns) override { return cable_->prepare_rest(now_ns); }
    void set_listener(DeviceListener* listener) override { chip_.set_listener(listener); }

private:
    static bool decoded(uint16_t offset) { return offset == index_offset || offset == data_offset; }
    bool streams(uint16_t offset) const { return offset == data_offset && !eight_bit_; }
    // In this order: the chip is built on the EEPROM and the cable, and goes first.
    Eeprom eeprom_;
    std::unique_ptr<Cable> cable_;   // never null
    bool cable_polled_;              // cable_->polled(), kept for the interrupt points
    Wx7300 chip_;
    bool eight_bit_;
};
