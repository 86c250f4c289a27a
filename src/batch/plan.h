// The run plan of one adapter in one iteration.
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

}   // namespace batch
