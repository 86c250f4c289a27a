// Cards on the PC's bus. A SimDevice is anything the PC places in its I/O space that also
// keeps its own time and drives an interrupt request line; the PC brings it up to date and
// samples its line at every interrupt point. Wx7300Board is the adapter card: a WX7300 on
// a 16-port window, its index port at the base and its data port at base + 4.
#pragma once
#include <cstddef>
#include <cstdint>
#include "sim/io_bus.h"
#include "sim/wx7300.h"

class SimDevice : public IoDevice {
public:
    virtual void advance_to(uint64_t now_ns) = 0;   // runs every event due by now
    virtual uint64_t next_event_ns() const = 0;     // UINT64_MAX when nothing is pending
    virtual bool irq_line() const = 0;
    virtual void quiesce() = 0;
};

class Wx7300Board final : public SimDevice {
public:
    static constexpr uint16_t window_ports = 16;
    static constexpr uint16_t index_offset = 0;
    static constexpr uint16_t data_offset = 4;

    explicit Wx7300Board(const ChipConfig& config);

    Wx7300& chip() { return chip_; }

    // The chip answers at its two ports; the rest of the window is not decoded and floats.
    // Inline: the PC calls a board directly (the class is final) on its port paths.
    uint8_t io_read8(uint16_t offset, uint64_t now_ns) override {
        return decoded(offset) ? chip_.read8(offset, now_ns) : 0xFF;
    }
    void io_write8(uint16_t offset, uint8_t value, uint64_t now_ns) override {
        if (decoded(offset)) chip_.write8(offset, value, now_ns);
    }
    uint16_t io_read16(uint16_t offset, uint64_t now_ns) override {
        return decoded(offset) ? chip_.read16(offset, now_ns) : 0xFFFF;
    }
    void io_write16(uint16_t offset, uint16_t value, uint64_t now_ns) override {
        if (decoded(offset)) chip_.write16(offset, value, now_ns);
    }

    void advance_to(uint64_t now_ns) override { chip_.advance_to(now_ns); }
    uint64_t next_event_ns() const override { return chip_.next_event_ns(); }
    bool irq_line() const override { return chip_.irq_line(); }
    void quiesce() override { chip_.quiesce(); }

private:
    static bool decoded(uint16_t offset) { return offset == index_offset || offset == data_offset; }
    Wx7300 chip_;
};

// What the chip of a card is built with.
ChipConfig chip_config_for(const CardConfig& card);
