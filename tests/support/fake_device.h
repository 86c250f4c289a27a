// A small device for tests of the PC itself: one byte register at every port of its
// window, a request line the test sets, and events at times the test schedules (each one
// raises the line, or pulses it when the device is set to).
#pragma once
#include <cstdint>
#include <limits>
#include <vector>
#include "sim/board.h"

class FakeDevice : public SimDevice {
public:
    struct Access {
        bool write;
        uint16_t offset;
        uint16_t value;
        uint64_t now_ns;
    };

    uint8_t io_read8(uint16_t offset, uint64_t now_ns) override {
        accesses.push_back({false, offset, reg, now_ns});
        return reg;
    }
    void io_write8(uint16_t offset, uint8_t value, uint64_t now_ns) override {
        accesses.push_back({true, offset, value, now_ns});
        reg = value;
        // Writing 0 to offset 1 acknowledges: the line drops.
        if (offset == 1 && value == 0) line = false;
    }

    void advance_to(uint64_t now_ns) override {
        while (!events.empty() && events.front() <= now_ns) {
            events.erase(events.begin());
            line = true;
            ran_at.push_back(now_ns);
        }
    }
    uint64_t next_event_ns() const override {
        return events.empty() ? std::numeric_limits<uint64_t>::max() : events.front();
    }
    bool irq_line() const override { return line && !quiet; }
    void quiesce() override { quiet = true; }

    uint8_t reg = 0x5A;
    bool line = false;
    bool quiet = false;
    std::vector<uint64_t> events;   // times, rising
    std::vector<uint64_t> ran_at;   // when each event ran
    std::vector<Access> accesses;
};
