// One advanced step of the batch on the bench, its figures checked against the capture of
// the same run: the ratio comes from the frames that went out, whatever their lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "batch/steps.h"
#include "chip/registers.h"
#include "diag/isr.h"
#include "platform/batch_bench.h"
#include "support/test_capture_support.h"

namespace {

struct RatioCase {
    uint16_t mode;
    batch::SizeSweep size;
    std::vector<uint16_t> lengths;   // a fixed length sequence in place of the sweep
    uint16_t in_flight;
    uint64_t ns_per_byte;              // the link's: 8 bits at 100, 10 or 1 Mbit/s
    std::set<uint32_t> wire_lengths;   // the sweep's frames as the capture has them
};

const RatioCase ratio_cases[] = {
    // Padded to 60 bytes (64 with the FCS), then two longer ones, then back to 7.
    {4, {7, 1514, 523}, {}, 2, 80, {64, 534, 1057}},
    {1, {1, 1514, 997}, {}, 1, 800, {64, 1002}},
    {5, {1000, 1514, 300}, {}, 3, 8000, {1004, 1304}},
    // A plan's sequence, a short frame between long ones, in its order again and again.
    {4, {}, {1514, 20, 1000, 1514}, 1, 80, {1518, 64, 1004}},
    {2, {}, {300}, 2, 800, {304}},
};

uint64_t counter(const report::StepRecord& step, const std::string& name) {
    for (const report::Counter& c : step.counters)
        if (c.name == name) return c.value;
    ADD_FAILURE() << "no counter " << name;
    return 0;
}

TEST(BatchStep, RatioIsTheWireTimeOfTheCapturedFramesOverTheWindow) {
    for (const RatioCase& c : ratio_cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " " + std::to_string(c.size.start) + "-" +
                     std::to_string(c.size.end) + "/" + std::to_string(c.size.step) + " sequence of " +
                     std::to_string(c.lengths.size()));
        ScratchDir dir;
        const std::string pcap = dir.file("run.pcap");
        std::string error;
        ASSERT_TRUE(batch_bench::open("pcap=" + pcap, batch_bench::Time::Virtual, error)) << error;
        ASSERT_TRUE(batch_bench::start_capture(error)) << error;   // made once the run will run
        adapter_info = AdapterInfo{};
        ASSERT_TRUE(probe_adapter_at(0x300));
        adapter_info.adapter_count = 1;
        const AdapterInfo adapter = adapter_info;

        batch::TestPlan plan;
        batch::PlanStep advanced;
        advanced.seconds = 1;
        advanced.in_flight = c.in_flight;
        advanced.lengths = c.lengths;
        plan.steps.push_back(advanced);
        const std::vector<batch::BenchCard> bench;
        const batch::PlannedStep planned{batch::TestKind::Advanced, c.mode, c.size, &plan.steps[0]};
        const report::StepRecord step =
            batch::run_step(planned, batch::StepContext{plan, bench, adapter, 1, nullptr, {}});
        const uint64_t window_us = run_window_us(run_record);
        batch_bench::close();   // the capture is complete

        // Each frame is in the file twice, as it went out and as the plug brought it back.
        const capture_test::File file = capture_test::read_capture(pcap);
        ASSERT_TRUE(file.opened) << file.error;
        const uint64_t completed = counter(step, "TX Count");
        ASSERT_GT(completed, 0u);
        ASSERT_GE(file.records.size(), 2 * completed);
        uint64_t wire_ns = 0;
        std::set<uint32_t> lengths;
        for (uint64_t k = 0; k < completed; ++k) {
            const capture_test::Record& sent = file.records[2 * k];
            ASSERT_EQ(sent.bytes, file.records[2 * k + 1].bytes) << "frame " << k << " and its echo";
            wire_ns += (8 + uint64_t{sent.wire_length} + 12) * c.ns_per_byte;   // preamble, frame, gap
            lengths.insert(sent.wire_length);
            // A sequence goes out in its order: frame k is the sequence's k-th, round and round.
            if (!c.lengths.empty()) {
                EXPECT_EQ(sent.wire_length, std::max<uint32_t>(60, c.lengths[k % c.lengths.size()]) + 4)
                    << "frame " << k;
            }
        }
        EXPECT_EQ(lengths, c.wire_lengths);

        ASSERT_GE(window_us, 1'000'000u);
        EXPECT_EQ(step.elapsed_ms, window_us / 1000);
        const double ratio = double(wire_ns) / (double(window_us) * 1000);
        EXPECT_LT(ratio, 1.0);
        EXPECT_NEAR(step.ratio, ratio, 1e-12) << wire_ns << " ns on the wire in " << window_us << " us";
    }
}

}   // namespace
