// The run plan of one adapter in one iteration, and the arithmetic of the wire that the
// advanced steps' ratio is measured by.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "batch/options.h"

namespace batch {

enum class TestKind { Identity, ResetValues, Loopback, Advanced };
constexpr const char* test_name(TestKind test) {
    switch (test) {
    case TestKind::Identity: return "identity";
    case TestKind::ResetValues: return "reset-values";
    case TestKind::Loopback: return "loopback";
    case TestKind::Advanced: return "advanced";
    }
    return "advanced";
}

struct PlanStep;
struct TestPlan;

// One run of a diagnostic: a plan step, and for an advanced step one of its modes with one
// of its sizes, or with its length sequence.
struct PlannedStep {
    TestKind test;
    uint16_t mode = 0;   // advanced: 1-6
    SizeSweep size;      // advanced, without a length sequence
    const PlanStep* step = nullptr;
};

// The plan's steps in order, each advanced step for each mode and each size: one adapter,
// one iteration.
std::vector<PlannedStep> make_plan(const TestPlan& plan);

// Nanoseconds a byte takes on the wire in an operation mode: 10 Mbit/s for modes 1-2, 100
// for 3-4, 1 for the home-network modes 5-6.
uint32_t wire_ns_per_byte(uint16_t mode);

// The wire time of the first `frames` frames of the run's length sweep, each with its
// preamble, padding to the minimum frame, FCS and inter-frame gap.
uint64_t sweep_wire_ns(const SizeSweep& size, uint64_t frames, uint16_t mode);
// The same for a fixed length sequence, sent in order again and again.
uint64_t sequence_wire_ns(const std::vector<uint16_t>& lengths, uint64_t frames, uint16_t mode);

}   // namespace batch
