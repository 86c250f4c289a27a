// The simulated chip driven by arbitrary port sequences: whatever a program writes to
// the index and data ports, at whatever times, the model must neither crash nor lose
// track of time. The first bytes choose the chip's configuration (MAC, port width,
// cable, faults); the rest is a list of port operations with time passing between them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sim/board.h"
#include "sim/wx7300.h"

namespace {

struct Input {
    const uint8_t* p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
};

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "wx7300: %s\n", what);
        abort();
    }
}

Fault make_fault(Input& in) {
    Fault f{FaultKind::TxStuck};
    const uint8_t kind = in.byte() % 9;
    f.kind = static_cast<FaultKind>(kind);
    f.reg = in.byte();
    f.value = in.byte();
    f.every = 1 + in.byte() % 8;
    f.from_frame = in.byte() % 4 == 0 ? in.byte() : 0;
    return f;
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    BoardConfig config;
    for (uint8_t& b : config.mac) b = in.byte();
    config.chip.io = static_cast<IoStrap>(in.byte() % 3);
    config.cable = in.byte() & 1 ? CableKind::None : CableKind::Plug;
    const int faults = in.byte() % 4;
    for (int i = 0; i < faults; ++i) config.chip.faults.push_back(make_fault(in));

    Wx7300Board board(config);   // the chip with its EEPROM and cable; ports straight to the chip
    Wx7300& chip = board.chip();
    uint64_t now = 0;
    while (!in.empty()) {
        const uint8_t op = in.byte();
        const unsigned offset = (op & 0x08) ? 4 : 0;
        switch (op & 0x07) {
        case 0: (void)chip.read8(offset, now); break;
        case 1: chip.write8(offset, in.byte(), now); break;
        case 2: (void)chip.read16(offset, now); break;
        case 3: chip.write16(offset, in.word(), now); break;
        case 4: {
            // Time passes: from nanoseconds to seconds, on a logarithmic scale.
            const uint8_t t = in.byte();
            now += static_cast<uint64_t>(t & 0x0F) << ((t >> 4) * 2);
            chip.advance_to(now);
            const uint64_t next = chip.next_event_ns();
            check(next == UINT64_MAX || next > now, "an event due now is still pending after advance_to");
            break;
        }
        case 5: {
            // Run to the next event, as the PC's clock does while it waits.
            const uint64_t next = chip.next_event_ns();
            if (next != UINT64_MAX && next >= now && next - now < 10'000'000'000ull) {
                now = next;
                chip.advance_to(now);
                check(chip.next_event_ns() > now, "advance_to left the event it was given");
            }
            break;
        }
        case 6: (void)chip.irq_line(); break;
        case 7:
            if ((op & 0xF0) == 0xF0) {
                chip.quiesce();
                check(!chip.irq_line(), "a quiet chip still requests an interrupt");
            } else {
                // A register write in one go: index, then data.
                chip.write8(0, in.byte(), now);
                chip.write8(4, in.byte(), now);
            }
            break;
        }
        now += 10;   // every access takes a little time
    }
    return 0;
}
