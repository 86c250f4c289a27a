/*
 * Resets the program's globals for a test and turns recorded port traffic into values a test can
 * compare. register_ops pairs index writes with data accesses, and writes_to and
 * programmed_lengths filter its result. The counters and describe take the raw trace, while
 * shows_at reads the console.
 */
#include "support/diag_support.h"

#include <cstdio>

#include "app/settings.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "chip/wx7300_regs.h"
#include "diag/isr.h"

void start_program() {
    const char* argv[] = {"wxtest"};
    parse_command_line(1, argv);
    // Cleared before the probe, whose count is stored in this same record and would otherwise be
    // wiped.
    adapter_info = AdapterInfo{};
    run_counters = RunCounters{};
    previous_vector = nullptr;
    isr_exit_mask = wx_mask_running;
    adapter_info.adapter_count = probe_adapters();
    fill_tx_pattern(adapter_info.mac_address);
}

std::vector<RegOp> register_ops(const std::vector<PortEvent>& trace, uint16_t base) {
    std::vector<RegOp> ops;
    // Stays -1 until the first index write; data accesses before that are dropped, their register
    // being unknown.
    int selected = -1;
    for (const PortEvent& e : trace) {
        if (e.kind == PortEvent::Out8 && e.port == base) {
            selected = e.value;
            continue;
        }
        // With base 0x300, a byte 0xFC to 0x300 and then 0x40 to 0x304 gives a write of 0x40 to
        // register 0xFC.
        if (e.port != base + 4 || selected < 0) continue;
        switch (e.kind) {
        case PortEvent::In8: ops.push_back({RegOp::Read, uint8_t(selected), e.value, false}); break;
        case PortEvent::In16: ops.push_back({RegOp::Read, uint8_t(selected), e.value, true}); break;
        case PortEvent::Out8: ops.push_back({RegOp::Write, uint8_t(selected), e.value, false}); break;
        case PortEvent::Out16: ops.push_back({RegOp::Write, uint8_t(selected), e.value, true}); break;
        default: break;
        }
    }
    return ops;
}

std::vector<uint16_t> writes_to(const std::vector<RegOp>& ops, uint8_t reg) {
    std::vector<uint16_t> values;
    for (const RegOp& op : ops)
        if (op.kind == RegOp::Write && op.reg == reg) values.push_back(op.value);
    return values;
}

std::vector<uint16_t> programmed_lengths(const std::vector<RegOp>& ops) {
    std::vector<uint16_t> lengths;
    int low = -1;
    for (const RegOp& op : ops) {
        if (op.kind != RegOp::Write) continue;
        if (op.reg == 0xFC) low = op.value;
        else if (op.reg == 0xFD && low >= 0) {
            // Low 0xEA then high 0x05 gives 0x05EA, 1514. Forgetting the low byte afterwards means
            // a repeated high byte alone adds no length.
            lengths.push_back(uint16_t(op.value << 8 | low));
            low = -1;
        }
    }
    return lengths;
}

size_t count_events(const std::vector<PortEvent>& trace, PortEvent::Kind kind, uint16_t port) {
    size_t n = 0;
    for (const PortEvent& e : trace)
        if (e.kind == kind && e.port == port) ++n;
    return n;
}

size_t count_delays(const std::vector<PortEvent>& trace, uint16_t ms) {
    size_t n = 0;
    for (const PortEvent& e : trace)
        if (e.kind == PortEvent::Delay && e.value == ms) ++n;
    return n;
}

bool shows_at(const HeadlessConsole& con, int column, int row, std::string_view text) {
    // Column 80 is the last one accepted; the bound is tested first, so ch is not called beyond
    // it. Empty text matches.
    for (size_t i = 0; i < text.size(); ++i)
        if (column + int(i) > 80 || con.ch(column + int(i), row) != uint8_t(text[i])) return false;
    return true;
}

std::string describe(const std::vector<PortEvent>& trace) {
    // Indexed by the event's kind, so the order must follow PortEvent::Kind.
    static const char* names[] = {"in8", "out8", "in16", "out16", "delay"};
    std::string text;
    for (const PortEvent& e : trace) {
        char line[48];
        std::snprintf(line, sizeof line, "%s %03x %04x\n", names[e.kind], unsigned(e.port),
                      unsigned(e.value));
        text += line;
    }
    return text;
}
