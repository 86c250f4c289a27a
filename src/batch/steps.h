// One step of the plan on one adapter: the program's own routine on a fresh headless
// screen, with the settings record at its defaults changed only as the options say, and
// its result turned into a verdict.
#pragma once
#include <csignal>
#include <functional>

#include "batch/options.h"
#include "batch/plan.h"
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
    const Options& options;
    const AdapterInfo& adapter;
    uint32_t iteration = 1;
    const volatile std::sig_atomic_t* stop = nullptr;   // non-zero: a signal asks the step to end
    std::function<void(const report::IntervalRecord&)> interval;
};

report::StepRecord run_step(const PlannedStep& planned, const StepContext& context);

// A step's record with its identity only (iteration, test, mode, lengths).
report::StepRecord step_identity(const PlannedStep& planned, uint32_t iteration);

// What an advanced step is judged by, from its counters: lost frames, error counters
// above the limit, a ratio below the limit. Sets verdict, message and exit_bits.
void judge_advanced(report::StepRecord& step);

}   // namespace batch
