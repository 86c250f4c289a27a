#include "batch/plan.h"

#include "batch/test_plan.h"

namespace batch {

namespace {

// What the chip puts on the wire around the bytes it is given: preamble and start
// delimiter before, FCS after, then the gap before the next frame may start; a shorter
// frame is padded to the minimum before its FCS.
constexpr uint64_t preamble_bytes = 8;
constexpr uint64_t fcs_bytes = 4;
constexpr uint64_t gap_bytes = 12;
constexpr uint64_t padded_length = 60;

struct ModeRate {
    uint16_t mode;
    uint32_t ns_per_byte;
};
constexpr ModeRate mode_rates[] = {
    {1, 800}, {2, 800}, {3, 80}, {4, 80}, {5, 8000}, {6, 8000},
};

uint64_t frame_wire_bytes(uint64_t length) {
    return preamble_bytes + (length < padded_length ? padded_length : length) + fcs_bytes + gap_bytes;
}

}   // namespace

std::vector<PlannedStep> make_plan(const TestPlan& plan) {
    std::vector<PlannedStep> planned;
    for (const PlanStep& step : plan.steps) {
        if (step.test != TestKind::Advanced) {
            planned.push_back({step.test, 0, {}, &step});
            continue;
        }
        for (uint16_t mode : step.modes) {
            if (!step.lengths.empty()) planned.push_back({step.test, mode, {}, &step});
            for (const SizeSweep& size : step.lengths.empty() ? step.sizes : std::vector<SizeSweep>{})
                planned.push_back({step.test, mode, size, &step});
        }
    }
    return planned;
}

uint32_t wire_ns_per_byte(uint16_t mode) {
    for (const ModeRate& r : mode_rates)
        if (r.mode == mode) return r.ns_per_byte;
    return mode_rates[0].ns_per_byte;
}

uint64_t sweep_wire_ns(const SizeSweep& size, uint64_t frames, uint16_t mode) {
    // The sweep exactly as the run walks it: 32-bit length, back to the start past the end.
    const uint64_t ns_per_byte = wire_ns_per_byte(mode);
    uint64_t bytes = 0;
    uint32_t length = size.start;
    for (uint64_t i = 0; i < frames; ++i) {
        bytes += frame_wire_bytes(length & 0xFFFF);
        length += size.step;
        if (length > size.end) length = size.start;
    }
    return bytes * ns_per_byte;
}

}   // namespace batch

namespace batch {

uint64_t sequence_wire_ns(const std::vector<uint16_t>& lengths, uint64_t frames, uint16_t mode) {
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < frames && !lengths.empty(); ++i)
        bytes += frame_wire_bytes(lengths[i % lengths.size()]);
    return bytes * wire_ns_per_byte(mode);
}

}   // namespace batch
