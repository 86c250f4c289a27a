/*
 * Flattens a test plan into single diagnostic runs in plan order; each entry points into the plan
 * passed in, so that plan must outlive the list with its steps unmoved.
 */
#include "batch/plan.h"

#include "batch/test_plan.h"

namespace batch {

std::vector<PlannedStep> make_plan(const TestPlan& plan) {
    std::vector<PlannedStep> planned;
    for (const PlanStep& step : plan.steps) {
        if (step.test != TestKind::Advanced) {
            planned.push_back({step.test, 0, {}, &step});
            continue;
        }
        for (uint16_t mode : step.modes) {
            // A length sequence takes the place of the sizes: two modes give two entries with it,
            // but six with three sizes.
            if (!step.lengths.empty()) planned.push_back({step.test, mode, {}, &step});
            for (const SizeSweep& size : step.lengths.empty() ? step.sizes : std::vector<SizeSweep>{})
                planned.push_back({step.test, mode, size, &step});
        }
    }
    return planned;
}

}   // namespace batch
