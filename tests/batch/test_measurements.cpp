// Measurements against their limits: each kind of bound decides exactly at its value, and a
// step's verdict, marginal mark, message and exit bits follow from its measurements.
#include <gtest/gtest.h>

#include "batch/measurements.h"

namespace {

using report::Bounds;
using report::Outcome;

Bounds bounds(std::optional<double> low, std::optional<double> marginal_low,
              std::optional<double> marginal_high, std::optional<double> high) {
    Bounds b;
    b.low = low;
    b.marginal_low = marginal_low;
    b.marginal_high = marginal_high;
    b.high = high;
    return b;
}

struct BoundCase {
    const char* kind;
    Bounds bounds;
    double value;
    Outcome outcome;
};

const std::nullopt_t none = std::nullopt;

const BoundCase bound_cases[] = {
    {"low", bounds(0.99, none, none, none), 0.98999, Outcome::Fail},
    {"low", bounds(0.99, none, none, none), 0.99, Outcome::Pass},   // equal passes
    {"low", bounds(0.99, none, none, none), 1.0, Outcome::Pass},
    {"high", bounds(none, none, none, 10), 11, Outcome::Fail},
    {"high", bounds(none, none, none, 10), 10, Outcome::Pass},
    {"high", bounds(none, none, none, 0), 0, Outcome::Pass},
    {"marginal_low", bounds(0.99, 0.995, none, none), 0.989, Outcome::Fail},
    {"marginal_low", bounds(0.99, 0.995, none, none), 0.99, Outcome::Marginal},   // the band includes low
    {"marginal_low", bounds(0.99, 0.995, none, none), 0.9949, Outcome::Marginal},
    {"marginal_low", bounds(0.99, 0.995, none, none), 0.995, Outcome::Pass},
    {"marginal_low alone", bounds(none, 0.995, none, none), 0.1, Outcome::Marginal},
    {"marginal_high", bounds(none, none, 2, 10), 2, Outcome::Pass},
    {"marginal_high", bounds(none, none, 2, 10), 3, Outcome::Marginal},
    {"marginal_high", bounds(none, none, 2, 10), 10, Outcome::Marginal},
    {"marginal_high", bounds(none, none, 2, 10), 10.5, Outcome::Fail},
    {"none", bounds(none, none, none, none), -1e9, Outcome::Pass},
};

TEST(Measurement, EachBoundDecidesExactlyAtItsValue) {
    for (const BoundCase& c : bound_cases) {
        SCOPED_TRACE(std::string(c.kind) + " at " + std::to_string(c.value));
        EXPECT_EQ(batch::judge_value(c.value, c.bounds), c.outcome);
    }
}

report::StepRecord advanced_step(uint64_t crc, uint64_t collisions, double ratio, double bytes_per_s) {
    report::StepRecord s;
    s.test = "advanced";
    s.counters = {{"TX Size", 60},    {"TX Count", 100},        {"RX Size", 64},    {"RX Count", 100},
                  {"HW CRC", crc},    {"TX Colli", collisions}, {"Exce Col", 0},    {"SOFT CRC", 0},
                  {"FIFO Over", 0},   {"AligmentErr", 0},       {"PhysicalErr", 0}, {"WatchDog", 0},
                  {"Late Collis", 0}, {"Multicast F", 100},     {"Runt Frame", 0}};
    s.ratio = ratio;
    s.bytes_per_s = bytes_per_s;
    return s;
}

batch::NamedLimit limit(const std::string& name, Bounds b) { return {name, b}; }

// The example plan's limits.
const std::vector<batch::NamedLimit> plan_limits = {
    limit("ratio", bounds(0.99, 0.995, none, none)),
    limit("bytes_per_s", bounds(1e6, none, none, none)),
    limit("HW CRC", bounds(none, none, none, 0)),
    limit("TX Colli", bounds(none, none, 2, 10)),
};

struct VerdictCase {
    const char* what;
    report::StepRecord step;
    report::Verdict verdict;
    bool marginal;
    uint32_t bits;
    const char* message;
};

TEST(Measurement, StepVerdictFollowsItsMeasurements) {
    const VerdictCase cases[] = {
        {"all inside", advanced_step(0, 0, 0.999, 2e6), report::Verdict::Pass, false, 0, "PASS"},
        {"ratio in its marginal band", advanced_step(0, 0, 0.992, 2e6), report::Verdict::Pass, true, 0,
         "marginal: ratio 0.992 below marginal 0.995"},
        {"collisions in theirs", advanced_step(0, 5, 0.999, 2e6), report::Verdict::Pass, true, 0,
         "marginal: TX Colli 5 above marginal 2"},
        {"collisions at their high limit", advanced_step(0, 10, 0.999, 2e6), report::Verdict::Pass, true, 0,
         "marginal: TX Colli 10 above marginal 2"},
        {"ratio below low", advanced_step(0, 0, 0.98, 2e6), report::Verdict::Fail, false, 32,
         "ratio 0.980 below 0.99"},
        {"rate below low", advanced_step(0, 0, 0.999, 999999), report::Verdict::Fail, false, 16,
         "bytes_per_s 999999 below 1000000"},
        {"a CRC error", advanced_step(1, 0, 0.999, 2e6), report::Verdict::Fail, false, 16,
         "HW CRC 1 above 0"},
        {"a failure outweighs a marginal", advanced_step(1, 5, 0.992, 2e6), report::Verdict::Fail, false, 16,
         "HW CRC 1 above 0"},
    };
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.what);
        report::StepRecord step = c.step;
        batch::judge_advanced(step, plan_limits);
        EXPECT_EQ(step.verdict, c.verdict);
        EXPECT_EQ(step.marginal, c.marginal);
        EXPECT_EQ(step.exit_bits, c.bits);
        EXPECT_EQ(step.message, c.message);
    }
}

TEST(Measurement, EveryFigureAndCounterIsRecordedWithTheLimitsThatApplied) {
    report::StepRecord step = advanced_step(0, 5, 0.992, 2e6);
    step.limits.max_errors = 3;
    batch::judge_advanced(step, plan_limits);
    // ratio, bytes_per_s and the thirteen counting rows of the panel, not the two sizes.
    ASSERT_EQ(step.measurements.size(), 15u);
    const report::Measurement& ratio = step.measurements[0];
    EXPECT_EQ(ratio.name, "ratio");
    EXPECT_EQ(ratio.unit, "ratio");
    EXPECT_EQ(ratio.outcome, Outcome::Marginal);
    EXPECT_EQ(ratio.limits, bounds(0.99, 0.995, none, none));
    EXPECT_EQ(step.measurements[1].unit, "B/s");
    for (const report::Measurement& m : step.measurements) {
        SCOPED_TRACE(m.name);
        if (m.name == "ratio" || m.name == "bytes_per_s") continue;
        EXPECT_EQ(m.unit, "frames");
        EXPECT_EQ(m.name.find("  "), std::string::npos);
        // An error counter without a limit of its own keeps the command line's rule; the
        // counts and the software check (not asked for) have none.
        Bounds expected = bounds(none, none, none, 3);
        if (m.name == "TX Count" || m.name == "RX Count" || m.name == "Multicast F" || m.name == "SOFT CRC")
            expected = Bounds{};
        if (m.name == "HW CRC") expected = bounds(none, none, none, 0);   // the plan's
        if (m.name == "TX Colli") expected = bounds(none, none, 2, 10);   // the plan's
        EXPECT_EQ(m.limits, expected);
    }
}

}   // namespace
