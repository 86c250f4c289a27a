// The plan and how an advanced step is judged.
#include <gtest/gtest.h>

#include "batch/measurements.h"
#include "batch/plan.h"
#include "batch/test_plan.h"

namespace {

// Checks how options become an ordered list of steps, and how one advanced step is judged. The
// first test builds a plan with command_line_plan and expands it with make_plan. The second needs
// no run: it feeds judge_advanced hand-built records, whose counters and ratio stand for a
// finished step. The judge writes exit bits, verdict and message back into the record; in these
// cases 16 marks lost frames, counted errors or nothing sent, and 32 a ratio under its limit.
TEST(BatchPlan, IdentityAndTheBasicTestsFirstThenEachModeWithEachSize) {
    batch::Options o;
    o.modes = {1, 4};
    o.sizes = {{60, 60, 1}, {1514, 1514, 1}};
    const batch::TestPlan command_line = batch::command_line_plan(o);
    EXPECT_EQ(command_line.info.name, "command line");
    EXPECT_EQ(command_line.info.sha256, batch::sha256_hex(command_line.info.text));
    const std::vector<batch::PlannedStep> plan = batch::make_plan(command_line);
    // Identity, two basic tests and 2 modes times 2 sizes give 7. Sizes vary fastest, so index 4
    // is mode 1 with 1514 and index 6 is mode 4 with 1514. A wrong count must end the test here,
    // since the lines below index into the plan.
    ASSERT_EQ(plan.size(), 7u);
    EXPECT_EQ(plan[0].test, batch::TestKind::Identity);
    EXPECT_EQ(plan[1].test, batch::TestKind::ResetValues);
    EXPECT_EQ(plan[2].test, batch::TestKind::Loopback);
    EXPECT_EQ(plan[3].mode, 1);
    EXPECT_EQ(plan[4].size.start, 1514);
    EXPECT_EQ(plan[6].mode, 4);
    o.basic = false;
    const batch::TestPlan advanced_only = batch::command_line_plan(o);
    EXPECT_EQ(batch::make_plan(advanced_only).size(), 5u);   // identity still comes first
    // Another plan, another text and hash.
    EXPECT_NE(advanced_only.info.sha256, command_line.info.sha256);
}

report::StepRecord advanced(uint64_t tx, uint64_t rx, uint64_t crc, uint64_t soft, uint64_t multicast,
                            double ratio) {
    report::StepRecord s;
    s.test = "advanced";
    s.counters = {{"TX Size", 60},    {"TX Count", tx},
                  {"RX Size", 64},    {"RX Count", rx},
                  {"HW CRC", crc},    {"TX Colli", 0},
                  {"Exce Col", 0},    {"SOFT CRC", soft},
                  {"FIFO Over", 0},   {"AligmentErr", 0},
                  {"PhysicalErr", 0}, {"WatchDog", 0},
                  {"Late Collis", 0}, {"Multicast F", multicast},
                  {"Runt Frame", 0}};
    s.ratio = ratio;
    return s;
}

struct JudgeCase {
    const char* what;
    report::StepRecord step;
    // Filled in the order maximum errors, minimum ratio, frames in flight, soft CRC checked. An
    // empty {} takes the defaults, which forgive one frame in flight: 99 of 100 passes, while 98
    // fails and is reported as 2 lost, not 1.
    report::Limits limits;
    uint32_t bits;
    const char* message;   // part of it
};

TEST(BatchVerdict, AdvancedStepsAreJudgedByTheirLimits) {
    const JudgeCase cases[] = {
        {"all back, no errors", advanced(100, 100, 0, 0, 100, 0.9), {}, 0, "PASS"},
        {"one short, one in flight", advanced(100, 99, 0, 0, 99, 0.9), {}, 0, "PASS"},
        {"two short, one in flight", advanced(100, 98, 0, 0, 98, 0.9), {}, 16, "lost 2 frames"},
        {"two short, two in flight", advanced(100, 98, 0, 0, 98, 0.9), {0, 0, 2, false}, 0, "PASS"},
        {"nothing sent", advanced(0, 0, 0, 0, 0, 0), {}, 16, "no frame sent"},
        {"a CRC error", advanced(100, 100, 1, 0, 100, 0.9), {}, 16, "HW CRC 1 above 0"},
        {"CRC errors within the limit", advanced(100, 100, 3, 0, 100, 0.9), {3, 0, 1, false}, 0, "PASS"},
        {"soft CRC not checked", advanced(100, 100, 0, 5, 100, 0.9), {}, 0, "PASS"},
        {"soft CRC checked", advanced(100, 100, 0, 5, 100, 0.9), {0, 0, 1, true}, 16, "SOFT CRC 5 above 0"},
        {"multicast is no error", advanced(100, 100, 0, 0, 100, 0.9), {}, 0, "PASS"},
        {"ratio below the limit",
         advanced(100, 100, 0, 0, 100, 0.9),
         {0, 0.95, 1, false},
         32,
         "ratio 0.900 below 0.95"},
        {"ratio at the limit", advanced(100, 100, 0, 0, 100, 0.95), {0, 0.95, 1, false}, 0, "PASS"},
        // The figure and its limit to the digits at which they differ.
        {"ratio just below",
         advanced(100, 100, 0, 0, 100, 0.9966),
         {0, 0.997, 1, false},
         32,
         "ratio 0.9966 below 0.997"},
        {"ratio a hair below 1",
         advanced(100, 100, 0, 0, 100, 0.99999),
         {0, 1.0, 1, false},
         32,
         "ratio 0.99999 below 1"},
        {"ratio equal to its limit", advanced(100, 100, 0, 0, 100, 0.997), {0, 0.997, 1, false}, 0, "PASS"},
        {"errors and ratio",
         advanced(100, 90, 1, 0, 90, 0.5),
         {0, 0.95, 1, false},
         48,
         "lost 10 frames; ratio 0.500 below 0.95; HW CRC 1 above 0"},
    };
    for (const JudgeCase& c : cases) {
        // The judge changes the record it is given, so it works on a copy of the constant case.
        report::StepRecord step = c.step;
        step.limits = c.limits;
        batch::judge_advanced(step);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(step.exit_bits, c.bits);
        EXPECT_EQ(step.verdict, c.bits == 0 ? report::Verdict::Pass : report::Verdict::Fail);
        // Only a part is looked for, but its order counts: the last case, bits 16 + 32 = 48,
        // expects loss, then ratio, then CRC.
        EXPECT_NE(step.message.find(c.message), std::string::npos) << step.message;
    }
}

}   // namespace
