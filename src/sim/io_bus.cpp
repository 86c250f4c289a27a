/*
 * Splits a 16-bit access into two byte accesses at the same time stamp, and fills the port table
 * the bus dispatches through.
 */
#include "sim/io_bus.h"

uint16_t IoDevice::io_read16(uint16_t offset, uint64_t now_ns) {
    uint8_t low = io_read8(offset, now_ns);
    uint8_t high = io_read8(uint16_t(offset + 1), now_ns);
    return uint16_t(low | (high << 8));
}

void IoDevice::io_write16(uint16_t offset, uint16_t value, uint64_t now_ns) {
    io_write8(offset, uint8_t(value), now_ns);
    io_write8(uint16_t(offset + 1), uint8_t(value >> 8), now_ns);
}

bool IoBus::claim(uint16_t first, uint32_t count, IoDevice& device) {
    // First 0xFFF0 with count 0x10 sums to 0x10000 and still fits.
    if (count == 0 || first + count > 0x10000u || used_ == slots_.size()) return false;
    for (uint32_t p = first; p < first + count; ++p)
        if (slot_of_[p] != 0) return false;
    // At most 255 once the full check has passed, so it fits a byte.
    const auto index = uint8_t(used_++);
    slots_[index] = Slot{&device, first};
    for (uint32_t p = first; p < first + count; ++p) slot_of_[p] = index;
    return true;
}
