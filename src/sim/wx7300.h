// The WX7300 Ethernet controller: registers, transmit and receive memory, EEPROM, PHY,
// interrupt line. The chip knows nothing of its I/O base or its interrupt jumper; the
// board places it on the bus. Time is the PC's clock in nanoseconds, given with every
// access; the chip acts on its own only through the events that advance_to() runs.
#pragma once
#include <array>
#include <cstdint>
#include <vector>
#include "sim/bench_config.h"

struct ChipConfig {
    std::array<uint8_t, 6> mac{};
    IoStrap io = IoStrap::Word;
    std::vector<Fault> faults;
    CableKind cable = CableKind::Plug;
};

class Wx7300 {
public:
    explicit Wx7300(const ChipConfig& config);

    // The two ports: offset 0 is the index port, offset 4 the data port.
    uint8_t read8(unsigned offset, uint64_t now_ns);
    void write8(unsigned offset, uint8_t value, uint64_t now_ns);
    uint16_t read16(unsigned offset, uint64_t now_ns);
    void write16(unsigned offset, uint16_t value, uint64_t now_ns);

    void advance_to(uint64_t now_ns);    // runs every internal event due by now
    uint64_t next_event_ns() const;      // UINT64_MAX when nothing is pending
    bool irq_line() const;               // interrupt request: status AND mask
    void quiesce();                      // stop transmitting and interrupting (shutdown)

    // (The model's state and private helpers follow; see wx7300.cpp.)
};
