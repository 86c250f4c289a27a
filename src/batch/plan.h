// The run plan of one adapter in one iteration.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "batch/options.h"

namespace batch {

enum class TestKind { ResetValues, Loopback, Advanced };
const char* test_name(TestKind test);   // "reset-values", "loopback", "advanced"

struct PlannedStep {
    TestKind test;
    uint16_t mode = 0;   // advanced: 1-6
    SizeSweep size;      // advanced
};

// The basic tests first, then for each mode each size: one adapter, one iteration.
std::vector<PlannedStep> make_plan(const Options& options);

}   // namespace batch
