// JUnit XML as GitLab and Jenkins read it: testsuites, a testsuite per unit (its socket
// and serial as the name), a testcase per step, a failure whose message is the screen's message.
// The file is written at the end of the run, aside and then renamed, so it is whole or
// absent.
#pragma once
#include <string>
#include <vector>

#include "report/results.h"

namespace report {

class JUnitSink final : public ReportSink {
public:
    explicit JUnitSink(std::string path);

    void run_start(const RunInfo& run) override;
    void adapter(const AdapterRecord& adapter) override;
    void step(const AdapterRecord& adapter, const StepRecord& step) override;
    void unit_end(const UnitRecord& unit) override;
    void run_end(const RunEnd& end) override;
    bool ok() const override { return error_.empty(); }
    std::string error() const override { return error_; }

private:
    struct Suite {
        AdapterRecord adapter;
        std::vector<StepRecord> steps;
    };
    Suite& suite_of(const AdapterRecord& adapter);

    std::string path_;
    RunInfo run_;
    std::vector<Suite> suites_;
    std::string error_;
};

// The name a step has as a testcase: "advanced mode 4 size 60-1514/1 #1".
std::string step_case_name(const StepRecord& step);

}   // namespace report
