// JUnit XML as GitLab and Jenkins read it: testsuites, a testsuite per unit (its socket
// and serial as the name, unique in the file; its first step's start as its timestamp), a
// testcase per step with classname "wxtest.STATION", a failure whose message is the step's
// message and whose text says it again with the counters that broke a limit and the limits,
// an error for an interrupted step and a skipped case for each step of the interrupted
// iteration that was not reached. Each testcase is written to its suite's spool file
// (beside the target, already unlinked) as its step ends, so the memory a run takes does
// not grow with it; the document is put together aside at the run's end and renamed, so
// the file is whole or absent.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "platform/output_target.h"
#include "platform/pipe_writer.h"
#include "report/results.h"

namespace report {

class JUnitSink final : public ReportSink {
public:
    explicit JUnitSink(std::string path);
    // A target report/targets.h accepted; a pipe waited for as pipe_waits say.
    explicit JUnitSink(output_target::Target target,
                       const output_target::WaitEnds& pipe_waits = output_target::waits_for_the_reader());
    ~JUnitSink() override;

    void run_start(const RunInfo& run) override;
    void adapter(const AdapterRecord& adapter) override;
    void step(const AdapterRecord& adapter, const StepRecord& step) override;
    void not_reached(const AdapterRecord& adapter, const StepRecord& step,
                     const std::string& reason) override;
    void unit_end(const UnitRecord& unit) override;
    void run_end(const RunEnd& end) override;
    bool ok() const override { return error_.empty(); }
    std::string error() const override { return error_; }

private:
    struct Suite {
        AdapterRecord adapter;
        std::FILE* spool = nullptr;   // its testcases so far
        size_t tests = 0, failures = 0, errors = 0, skipped = 0;
        double seconds = 0;
        bool started = false;
        Clock::time_point first_step;
    };
    Suite* suite_of(const AdapterRecord& adapter);
    void spool_case(Suite& suite, const std::string& xml);
    void fail(const std::string& why);

    std::string path_;
    output_target::Target target_;
    output_target::WaitEnds pipe_waits_ = output_target::waits_for_the_reader();
    RunInfo run_;
    std::vector<Suite> suites_;
    std::string error_;
};

// The name a step has as a testcase: "advanced mode 4 size 60-1514/1 #1".
std::string step_case_name(const StepRecord& step);

// The failure's text: the message, the counters that broke a limit, and the limits.
std::string failure_text(const StepRecord& step);

}   // namespace report
