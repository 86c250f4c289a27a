// The table a person reads: a line per adapter, one per step (test, mode, size, verdict,
// the screen's message or the figures) and a summary line that says PASS or FAIL once.
// Fits in 80 columns.
#pragma once
#include <cstdio>
#include <string>

#include "report/results.h"

namespace batch {

class TableSink final : public report::ReportSink {
public:
    explicit TableSink(std::FILE* file) : file_(file) {}

    void run_start(const report::RunInfo& run) override;
    void adapter(const report::AdapterRecord& adapter) override;
    void step(const report::AdapterRecord& adapter, const report::StepRecord& step) override;
    void unit_end(const report::UnitRecord& unit) override;
    void run_end(const report::RunEnd& end) override;
    bool ok() const override { return true; }
    std::string error() const override { return {}; }

private:
    void heading(const report::AdapterRecord& adapter);

    std::FILE* file_;
    uint16_t last_base_ = 0;
    unsigned passed_ = 0, failed_ = 0, interrupted_ = 0, marginal_ = 0;
};

}   // namespace batch
