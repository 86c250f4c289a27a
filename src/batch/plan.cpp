#include "batch/plan.h"

namespace batch {

const char* test_name(TestKind test) {
    switch (test) {
    case TestKind::ResetValues: return "reset-values";
    case TestKind::Loopback: return "loopback";
    case TestKind::Advanced: return "advanced";
    }
    return "advanced";
}

std::vector<PlannedStep> make_plan(const Options& options) {
    std::vector<PlannedStep> plan;
    if (options.basic) {
        plan.push_back({TestKind::ResetValues, 0, {}});
        plan.push_back({TestKind::Loopback, 0, {}});
    }
    if (options.advanced)
        for (uint16_t mode : options.modes)
            for (const SizeSweep& size : options.sizes) plan.push_back({TestKind::Advanced, mode, size});
    return plan;
}

}   // namespace batch
