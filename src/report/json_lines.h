// JSON Lines: one object per event, each with "v" and "event", each line one write of its
// own, so a reader can follow a run live and a killed run leaves every finished line. A
// write that fails (a full disk, the file-size limit, the reader gone) stops the file at
// its last whole line, and the sink says so once.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

#include "platform/output_target.h"
#include "report/results.h"

namespace report {

class JsonLinesSink final : public ReportSink {
public:
    // path "-" is standard output. A file that cannot be created makes a sink that is
    // not ok() from the start and says why.
    explicit JsonLinesSink(const std::string& path);
    // The file a check accepted (report/targets.h); opened here, in place.
    explicit JsonLinesSink(output_target::Target target);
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
    void open(output_target::Target& target);
    void write_line(const std::string& text);
    void stop(int error);

    std::string shown_;   // the file's name, or "standard output"
    int fd_ = -1;
    bool regular_ = false;       // a regular file, which can be cut back to its last whole line
    uint64_t whole_bytes_ = 0;   // the bytes of the lines written whole
    uint64_t lines_ = 0;
    std::string error_;
};

}   // namespace report
