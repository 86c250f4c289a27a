// Devices the diagnostics tests put on the simulated PC's bus in place of an adapter.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "sim/board.h"
#include "support/diag_support.h"
#include "support/sim_bench.h"
#include "support/ui_test_support.h"

// A stand-in for the chip whose receive memory the test fills: frames with any status
// byte and any length field, delivered through registers 0xF0/0xF2 as the WX7300 lays
// them out ([0x01][status][length low][length high][data]); register 0xFE reads what the
// test sets, and writing it acknowledges those bits. Every data-port access is logged as
// a register operation. Other registers hold what is written to them.
class ScriptedChip : public SimDevice {
public:
    void add_frame(uint8_t status, const std::vector<uint8_t>& data, uint16_t length_field) {
        std::vector<uint8_t> bytes = {0x01, status, uint8_t(length_field & 0xFF), uint8_t(length_field >> 8)};
        bytes.insert(bytes.end(), data.begin(), data.end());
        frames.push_back(bytes);
    }

    uint8_t io_read8(uint16_t offset, uint64_t) override {
        if (offset != 4) return 0xFF;
        uint8_t value;
        switch (index_) {
        case 0xF0: value = frames.empty() ? 0x00 : frames.front()[cursor_]; break;
        case 0xF2: value = next_byte(); break;
        case 0xFE: value = interrupt_status; break;
        default: value = regs[index_]; break;
        }
        ops.push_back({RegOp::Read, index_, value, false});
        return value;
    }
    uint16_t io_read16(uint16_t offset, uint64_t) override {
        if (offset != 4) return 0xFFFF;
        uint16_t value;
        if (index_ == 0xF2) {
            bool ended = false;
            uint8_t low = next_byte(&ended);
            uint8_t high = ended ? 0 : next_byte();
            value = uint16_t(high << 8 | low);
        } else {
            value = regs[index_];
        }
        ops.push_back({RegOp::Read, index_, value, true});
        return value;
    }
    void io_write8(uint16_t offset, uint8_t value, uint64_t) override {
        if (offset == 0) {
            index_ = value;
            return;
        }
        if (offset != 4) return;
        ops.push_back({RegOp::Write, index_, value, false});
        if (index_ == 0xFE) interrupt_status = uint8_t(interrupt_status & ~value);
        else regs[index_] = value;
    }
    void io_write16(uint16_t offset, uint16_t value, uint64_t now) override {
        io_write8(offset, uint8_t(value), now);
    }

    void advance_to(uint64_t) override {}
    uint64_t next_event_ns() const override { return std::numeric_limits<uint64_t>::max(); }
    bool irq_line() const override { return (interrupt_status & regs[0xFF] & 0x03) != 0; }
    void quiesce() override {}

    uint8_t interrupt_status = 0;
    uint8_t regs[256] = {};
    std::deque<std::vector<uint8_t>> frames;
    std::vector<RegOp> ops;

private:
    uint8_t next_byte(bool* ended = nullptr) {
        if (frames.empty()) return 0x00;
        uint8_t value = frames.front()[cursor_++];
        if (cursor_ == frames.front().size()) {
            frames.pop_front();
            cursor_ = 0;
            if (ended) *ended = true;
        }
        return value;
    }

    uint8_t index_ = 0;
    size_t cursor_ = 0;
};

// A real WX7300 on its own board, between the bus and the chip: every access is logged
// with the PC's time, so a test can see when the program did what.
class TimedAdapter : public SimDevice {
public:
    struct Access {
        uint64_t at_ns;
        bool write;
        uint16_t offset;
        uint16_t value;
    };

    explicit TimedAdapter(std::string_view sim)
        : board(board_config_for(sim_bench_config(sim).cards.at(0))), chip(board.chip()) {}

    uint8_t io_read8(uint16_t offset, uint64_t now) override {
        uint8_t v = chip.read8(offset, now);
        log.push_back({now, false, offset, v});
        return v;
    }
    uint16_t io_read16(uint16_t offset, uint64_t now) override {
        uint16_t v = chip.read16(offset, now);
        log.push_back({now, false, offset, v});
        return v;
    }
    void io_write8(uint16_t offset, uint8_t value, uint64_t now) override {
        chip.write8(offset, value, now);
        log.push_back({now, true, offset, value});
    }
    void io_write16(uint16_t offset, uint16_t value, uint64_t now) override {
        chip.write16(offset, value, now);
        log.push_back({now, true, offset, value});
    }
    void advance_to(uint64_t now) override { chip.advance_to(now); }
    uint64_t next_event_ns() const override { return chip.next_event_ns(); }
    bool irq_line() const override { return chip.irq_line(); }
    void quiesce() override { chip.quiesce(); }

    // Times of the index writes selecting reg, in order.
    std::vector<uint64_t> selections_of(uint8_t reg) const {
        std::vector<uint64_t> times;
        for (const Access& a : log)
            if (a.write && a.offset == 0 && a.value == reg) times.push_back(a.at_ns);
        return times;
    }
    // Times of the data-port writes of value to reg.
    std::vector<uint64_t> writes_of(uint8_t reg, uint16_t value) const {
        std::vector<uint64_t> times;
        int selected = -1;
        for (const Access& a : log) {
            if (a.write && a.offset == 0) selected = a.value;
            else if (a.write && a.offset == 4 && selected == reg && a.value == value)
                times.push_back(a.at_ns);
        }
        return times;
    }

    Wx7300Board board;   // the chip's EEPROM and cable; its ports are reached through chip
    Wx7300& chip;
    std::vector<Access> log;
};

// Photographs the screen the first time a condition holds, looking once a period of
// machine time (so a screen must stay up at least that long, e.g. by a key that comes
// after a delay). It is a device without ports or request line that the PC brings up to
// date at its interrupt points, so it needs no interrupt of its own and holds up none of
// the program's.
class ScreenProbe : public SimDevice {
public:
    ScreenProbe(SimPc& pc, const HeadlessConsole& con, std::function<bool(const HeadlessConsole&)> condition,
                uint64_t period_ns = 1'000'000)
        : period_ns(period_ns), con_(con), condition_(std::move(condition)) {
        // One port of its own, any that is free: it is never accessed.
        for (uint16_t port = 0x0F00; port < 0x0FFF && !pc.attach_device(port, 1, -1, *this); ++port) {}
    }
    uint8_t io_read8(uint16_t, uint64_t) override { return 0xFF; }
    void io_write8(uint16_t, uint8_t, uint64_t) override {}
    void advance_to(uint64_t now) override {
        last_ns_ = now;
        if (!shot && condition_(con_)) shot = take_snapshot(con_);
    }
    uint64_t next_event_ns() const override {
        return shot ? std::numeric_limits<uint64_t>::max() : last_ns_ + period_ns;
    }
    bool irq_line() const override { return false; }
    void quiesce() override {}

    const uint64_t period_ns;
    std::optional<Snapshot> shot;

private:
    const HeadlessConsole& con_;
    std::function<bool(const HeadlessConsole&)> condition_;
    uint64_t last_ns_ = 0;
};
