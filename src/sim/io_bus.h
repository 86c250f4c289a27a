// The PC's I/O space: 64K byte-wide ports. A device claims a range of ports and sees each
// access as an offset from the start of its range. Ports nobody claims float high: they
// read 0xFF (0xFFFF for a 16-bit read) and ignore writes.
#pragma once
#include <array>
#include <cstdint>

class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual uint8_t io_read8(uint16_t offset, uint64_t now_ns) = 0;
    virtual void io_write8(uint16_t offset, uint8_t value, uint64_t now_ns) = 0;
    // A byte-wide device answers a 16-bit access at offset and offset + 1, low byte first
    // (what an ISA bus does for an 8-bit card); a device with a 16-bit port overrides these.
    virtual uint16_t io_read16(uint16_t offset, uint64_t now_ns);
    virtual void io_write16(uint16_t offset, uint16_t value, uint64_t now_ns);
};

class IoBus {
public:
    // Gives ports first .. first + count - 1 to device. False (and nothing claimed) when
    // the range is empty, runs past 0xFFFF, overlaps a claimed port, or the bus is full.
    bool claim(uint16_t first, uint32_t count, IoDevice& device);
    bool claimed(uint16_t port) const { return slot_of_[port] != 0; }
    // The decode itself, for a caller that keeps something of its own per claim: the
    // claim a port falls in (0: none; the claims are numbered from 1 in the order they
    // were made, at most 255) and the port's offset from the start of its range.
    uint8_t slot(uint16_t port) const { return slot_of_[port]; }
    uint16_t offset(uint8_t slot, uint16_t port) const { return uint16_t(port - slots_[slot].first); }

    uint8_t read8(uint16_t port, uint64_t now_ns) {
        const Slot& s = slots_[slot_of_[port]];
        return s.device ? s.device->io_read8(uint16_t(port - s.first), now_ns) : 0xFF;
    }
    void write8(uint16_t port, uint8_t value, uint64_t now_ns) {
        const Slot& s = slots_[slot_of_[port]];
        if (s.device) s.device->io_write8(uint16_t(port - s.first), value, now_ns);
    }
    // A 16-bit access goes to the device that claims its first port.
    uint16_t read16(uint16_t port, uint64_t now_ns) {
        const Slot& s = slots_[slot_of_[port]];
        return s.device ? s.device->io_read16(uint16_t(port - s.first), now_ns) : 0xFFFF;
    }
    void write16(uint16_t port, uint16_t value, uint64_t now_ns) {
        const Slot& s = slots_[slot_of_[port]];
        if (s.device) s.device->io_write16(uint16_t(port - s.first), value, now_ns);
    }

private:
    struct Slot {
        IoDevice* device = nullptr;
        uint16_t first = 0;
    };
    // Slot 0 is the empty slot of every unclaimed port, so dispatch is one table lookup
    // and one test, whatever the port.
    std::array<uint8_t, 0x10000> slot_of_{};
    std::array<Slot, 256> slots_{};
    unsigned used_ = 1;   // slots_[0] and the claims
};
