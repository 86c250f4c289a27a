// Helpers for the tests of the chip access and the diagnostics: the program's globals on
// a fresh simulated bench, and the PC's port trace read back as register operations.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/headless.h"
#include "sim/pc.h"

// Defaults of the settings record, every global of the chip and diagnostics code back to
// its program-start value, then what the entry routine does before its menu: the probe
// (its result in adapter_count) and the transmit pattern. The bench must be attached.
void start_program();

// One register operation as the chip sees it: the register selected at the index port
// when the data port was accessed.
struct RegOp {
    enum Kind : uint8_t { Read, Write } kind;
    uint8_t reg;
    uint16_t value;
    bool wide;   // a 16-bit data-port access
    bool operator==(const RegOp&) const = default;
};

// The data-port accesses of the chip at base, each with the register selected then.
// Index writes themselves are not listed.
std::vector<RegOp> register_ops(const std::vector<PortEvent>& trace, uint16_t base);

// Writes to register reg, in order.
std::vector<uint16_t> writes_to(const std::vector<RegOp>& ops, uint8_t reg);

// The frame lengths programmed into registers 0xFC/0xFD, in order.
std::vector<uint16_t> programmed_lengths(const std::vector<RegOp>& ops);

// Port events of one kind at one port.
size_t count_events(const std::vector<PortEvent>& trace, PortEvent::Kind kind, uint16_t port);

// delay_ms calls of ms milliseconds.
size_t count_delays(const std::vector<PortEvent>& trace, uint16_t ms);

// The screen holds the ASCII text from column, row on. Cheap enough for a condition
// looked at on every interrupt point of a long run.
bool shows_at(const HeadlessConsole& con, int column, int row, std::string_view text);

std::string describe(const std::vector<PortEvent>& trace);
