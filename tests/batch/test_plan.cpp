// The plan, the wire arithmetic behind the ratio, and how an advanced step is judged.
#include <gtest/gtest.h>

#include "batch/plan.h"
#include "batch/steps.h"

namespace {

using batch::SizeSweep;

TEST(BatchPlan, BasicTestsFirstThenEachModeWithEachSize) {
    batch::Options o;
    o.modes = {1, 4};
    o.sizes = {{60, 60, 1}, {1514, 1514, 1}};
    const std::vector<batch::PlannedStep> plan = batch::make_plan(o);
    ASSERT_EQ(plan.size(), 6u);
    EXPECT_EQ(plan[0].test, batch::TestKind::ResetValues);
    EXPECT_EQ(plan[1].test, batch::TestKind::Loopback);
    EXPECT_EQ(plan[2].mode, 1);
    EXPECT_EQ(plan[3].size.start, 1514);
    EXPECT_EQ(plan[5].mode, 4);
    o.basic = false;
    EXPECT_EQ(batch::make_plan(o).size(), 4u);
}

struct WireCase {
    SizeSweep size;
    uint64_t frames;
    uint16_t mode;
    uint64_t ns;
};

// Preamble 8, the frame padded to 60, FCS 4, gap 12 bytes; 80 ns a byte at 100 Mbit/s,
// 800 at 10, 8000 at 1.
const WireCase wire_cases[] = {
    {{60, 60, 1}, 1, 4, (8 + 60 + 4 + 12) * 80},
    {{20, 20, 1}, 1, 4, (8 + 60 + 4 + 12) * 80},   // padded
    {{1514, 1514, 1}, 2, 3, 2 * (8 + 1514 + 4 + 12) * 80},
    {{60, 60, 1}, 1, 1, (8 + 60 + 4 + 12) * 800},
    {{60, 60, 1}, 1, 2, (8 + 60 + 4 + 12) * 800},
    {{60, 60, 1}, 1, 5, (8 + 60 + 4 + 12) * 8000},
    {{60, 60, 1}, 1, 6, (8 + 60 + 4 + 12) * 8000},
    // The sweep 60, 61, 62, then 60 again.
    {{60, 62, 1}, 4, 4, ((84) + (85) + (86) + (84)) * 80},
    {{60, 1514, 100}, 16, 4, 0},   // filled in below: the sum walks back to 60 after 1460
    {{60, 60, 1}, 0, 4, 0},
};

TEST(BatchPlan, WireTimeOfTheSweepsFrames) {
    for (const WireCase& c : wire_cases) {
        uint64_t expected = c.ns;
        if (c.size.step == 100) {
            uint64_t bytes = 0;
            for (int i = 0; i < 16; ++i) bytes += 8 + (i < 15 ? 60 + 100 * i : 60) + 4 + 12;
            expected = bytes * 80;
        }
        EXPECT_EQ(batch::sweep_wire_ns(c.size, c.frames, c.mode), expected)
            << c.size.start << "-" << c.size.end << "/" << c.size.step << " x" << c.frames << " mode "
            << c.mode;
    }
}

report::StepRecord advanced(uint64_t tx, uint64_t rx, uint64_t crc, uint64_t soft, uint64_t multicast,
                            double ratio) {
    report::StepRecord s;
    s.test = "advanced";
    s.counters = {{"TX  Size", 60},   {"TX  Count", tx},          {"RX  Size", 64},
                  {"RX  Count", rx},  {"HW   CRC", crc},          {"TX Colli", 0},
                  {"Exce Col", 0},    {"SOFT CRC", soft},         {"FIFO Over", 0},
                  {"AligmentErr", 0}, {"PhysicalErr", 0},         {"WatchDog", 0},
                  {"Late Collis", 0}, {"Multicast F", multicast}, {"Runt Frame", 0}};
    s.ratio = ratio;
    return s;
}

struct JudgeCase {
    const char* what;
    report::StepRecord step;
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
        {"a CRC error", advanced(100, 100, 1, 0, 100, 0.9), {}, 16, "HW   CRC 1"},
        {"CRC errors within the limit", advanced(100, 100, 3, 0, 100, 0.9), {3, 0, 1, false}, 0, "PASS"},
        {"soft CRC not checked", advanced(100, 100, 0, 5, 100, 0.9), {}, 0, "PASS"},
        {"soft CRC checked", advanced(100, 100, 0, 5, 100, 0.9), {0, 0, 1, true}, 16, "SOFT CRC 5"},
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
         "lost 10 frames; HW   CRC 1; ratio"},
    };
    for (const JudgeCase& c : cases) {
        report::StepRecord step = c.step;
        step.limits = c.limits;
        batch::judge_advanced(step);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(step.exit_bits, c.bits);
        EXPECT_EQ(step.verdict, c.bits == 0 ? report::Verdict::Pass : report::Verdict::Fail);
        EXPECT_NE(step.message.find(c.message), std::string::npos) << step.message;
    }
}

}   // namespace
