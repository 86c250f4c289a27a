// The shipped plans' steps, each run in its plan's order (and the first ones again after
// the last) and each run alone on a fresh bench, at bus costs from a modern bus to a slow
// ISA one: a step gives the same counters and verdict whatever ran before it. A run's end that leaves the PC or the chip in a state the next run inherits
// (an interrupt left in service, a completion or a transmission carried over a reset)
// shows here as a step that differs from itself alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "batch/plan.h"
#include "batch/steps.h"
#include "batch/test_plan.h"
#include "chip/registers.h"
#include "platform/batch_bench.h"

#ifndef WX_SOURCE_DIR
#define WX_SOURCE_DIR "."
#endif

namespace {

batch::TestPlan read_plan(const std::string& name) {
    const std::string path = std::string(WX_SOURCE_DIR) + "/plans/" + name;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    batch::TestPlan plan;
    std::vector<std::string> faults;
    EXPECT_TRUE(batch::parse_test_plan(path, text.str(), plan, faults)) << path;
    batch::shorten_plan(plan, 1);   // one simulated second per advanced step
    return plan;
}

// The bench opened and its card probed, as the batch does before its first step.
class Bench {
public:
    explicit Bench(const std::string& wxtest_sim) {
        std::string error;
        opened_ = batch_bench::open(wxtest_sim, batch_bench::Time::Virtual, error);
        EXPECT_TRUE(opened_) << error;
        adapter_info = AdapterInfo{};
        EXPECT_TRUE(opened_ && probe_adapter_at(0x300));
        adapter_info.adapter_count = 1;
        adapter_ = adapter_info;
        batch::BenchCard card{adapter_.io_base, {}};
        std::copy_n(adapter_.mac_address, card.mac.size(), card.mac.begin());
        cards_.push_back(card);
    }
    ~Bench() { batch_bench::close(); }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    bool opened() const { return opened_; }
    report::StepRecord run(const batch::TestPlan& plan, const batch::PlannedStep& step, uint32_t iteration) {
        return batch::run_step(step, batch::StepContext{plan, cards_, adapter_, iteration, nullptr, {}});
    }

private:
    bool opened_ = false;
    AdapterInfo adapter_{};
    std::vector<batch::BenchCard> cards_;
};

std::string counters_text(const report::StepRecord& step) {
    std::string text;
    for (const report::Counter& c : step.counters) text += c.name + "=" + std::to_string(c.value) + " ";
    return text;
}

void expect_same_step(const report::StepRecord& in_order, const report::StepRecord& alone) {
    EXPECT_EQ(in_order.verdict, alone.verdict);
    EXPECT_EQ(in_order.message, alone.message);
    EXPECT_EQ(counters_text(in_order), counters_text(alone));
    EXPECT_EQ(in_order.tx_bytes, alone.tx_bytes);
    EXPECT_EQ(in_order.rx_bytes, alone.rx_bytes);
    EXPECT_EQ(in_order.elapsed_ms, alone.elapsed_ms);
    // The program times its window in whole microseconds of the PC's clock: a step that
    // starts at another fraction of a microsecond has a window one microsecond longer or
    // shorter, and nothing else.
    constexpr double one_microsecond_of_the_window = 1e-6;
    EXPECT_NEAR(in_order.ratio, alone.ratio, 2 * one_microsecond_of_the_window * alone.ratio);
}

struct SequenceCase {
    const char* plan;
    const char* bench;   // WXTEST_SIM without its bus= word
    uint32_t bus_ns;
};

std::ostream& operator<<(std::ostream& out, const SequenceCase& c) {
    return out << c.plan << " at bus=" << c.bus_ns;
}

// The plan's steps in order, and then again up to its first advanced step, so that the
// first steps follow the last as they do from one iteration (or unit) to the next.
std::vector<size_t> step_order(const std::vector<batch::PlannedStep>& steps) {
    std::vector<size_t> order;
    for (size_t k = 0; k < steps.size(); ++k) order.push_back(k);
    for (size_t k = 0; k < steps.size(); ++k) {
        order.push_back(k);
        if (steps[k].test == batch::TestKind::Advanced) break;
    }
    return order;
}

class StepSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(StepSequence, EveryStepOfAShippedPlanGivesWhatItGivesAlone) {
    const SequenceCase& c = GetParam();
    const batch::TestPlan plan = read_plan(c.plan);
    const std::vector<batch::PlannedStep> steps = batch::make_plan(plan);
    ASSERT_FALSE(steps.empty());
    const std::vector<size_t> order = step_order(steps);
    const std::string wxtest_sim = std::string(c.bench) + " bus=" + std::to_string(c.bus_ns);
    std::vector<report::StepRecord> in_order;
    {
        Bench bench(wxtest_sim);
        ASSERT_TRUE(bench.opened());
        for (size_t n = 0; n < order.size(); ++n)
            in_order.push_back(bench.run(plan, steps[order[n]], n < steps.size() ? 1 : 2));
    }
    std::vector<report::StepRecord> alone;
    for (const batch::PlannedStep& step : steps) {
        Bench bench(wxtest_sim);
        ASSERT_TRUE(bench.opened());
        alone.push_back(bench.run(plan, step, 1));
    }
    for (size_t n = 0; n < order.size(); ++n) {
        const report::StepRecord& step = in_order[n];
        SCOPED_TRACE("iteration " + std::to_string(step.iteration) + " step " + std::to_string(order[n] + 1) +
                     " (" + step.test + " mode " + std::to_string(step.mode) + " " + report::size_text(step) +
                     ")");
        expect_same_step(step, alone[order[n]]);
        if (step.test == "advanced") {
            EXPECT_NE(step.message, "no frame sent");
        }
    }
}

std::vector<SequenceCase> sequence_cases() {
    std::vector<SequenceCase> cases;
    for (uint32_t bus : {1, 100, 200, 250, 1000}) {
        cases.push_back({"wx7300-isa16.toml", "", bus});
        cases.push_back({"wx7300-isa8-homenet.toml", "io=byte", bus});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Plans, StepSequence, testing::ValuesIn(sequence_cases()),
                         [](const testing::TestParamInfo<SequenceCase>& i) {
                             std::string name = i.param.plan;
                             name = name.substr(0, name.find('.'));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + "_bus" + std::to_string(i.param.bus_ns);
                         });

}   // namespace
