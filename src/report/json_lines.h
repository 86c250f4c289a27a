// JSON Lines: one object per event, each with "v" and "event", flushed as it is written,
// so a reader can follow a run live and a killed run leaves every finished line.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "report/results.h"

namespace report {

class JsonLinesSink final : public ReportSink {
public:
    // path "-" is standard output. A file that cannot be created makes a sink that is
    // not ok() from the start and says why.
    explicit JsonLinesSink(const std::string& path);
    ~JsonLinesSink() override;

    void run_start(const RunInfo& run) override;
    void adapter(const AdapterRecord& adapter) override;
    void step(const AdapterRecord& adapter, const StepRecord& step) override;
    void interval(const AdapterRecord& adapter, const IntervalRecord& interval) override;
    void unit_end(const UnitRecord& unit) override;
    void run_end(const RunEnd& end) override;
    bool ok() const override { return error_.empty(); }
    std::string error() const override { return error_; }

private:
    void write_line(const std::string& text);

    std::string path_;
    std::FILE* file_ = nullptr;
    bool owned_ = false;
    std::string error_;
};

}   // namespace report
