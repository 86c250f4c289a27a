// One step of the plan on one adapter: the program's own routine on a fresh headless
// screen, with the settings record at its defaults changed only as the plan's step says,
// and its result turned into a verdict.
#pragma once
#include <csignal>
#include <functional>
#include <vector>

#include "batch/identity.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/test_plan.h"
#include "report/results.h"

struct AdapterInfo;

namespace batch {

// The exit-code bits of the kinds of failure.
constexpr uint32_t exit_reset_values = 4;
constexpr uint32_t exit_loopback = 8;
constexpr uint32_t exit_advanced = 16;
constexpr uint32_t exit_ratio = 32;
constexpr uint32_t exit_report = 64;

struct StepContext {
    const TestPlan& plan;
    const std::vector<BenchCard>& bench;   // every card found, for the identity step
    const AdapterInfo& adapter;
    uint32_t iteration = 1;
    const volatile std::sig_atomic_t* stop = nullptr;   // non-zero: a signal asks the step to end
    std::function<void(const report::IntervalRecord&)> interval;
};

report::StepRecord run_step(const PlannedStep& planned, const StepContext& context);

// A step's record with its identity only (iteration, test, mode, lengths).
report::StepRecord step_identity(const PlannedStep& planned, uint32_t iteration);

}   // namespace batch
