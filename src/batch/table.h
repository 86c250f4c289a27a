// The table a person reads: a line per adapter, one per step (test, mode, size, verdict,
// the screen's message or the figures) and a summary line that says PASS or FAIL once.
// Fits in 80 columns.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/pipe_writer.h"
#include "report/results.h"

namespace batch {

class TableSink final : public report::ReportSink {
public:
    // A stream that is a pipe is written without waiting for its reader, through a
    // description of its own, waiting as pipe_waits say; any other as the stream it is.
    explicit TableSink(std::FILE* file,
                       const output_target::WaitEnds& pipe_waits = output_target::waits_for_the_reader());
    ~TableSink() override;

    void run_start(const report::RunInfo& run) override;
    void adapter(const report::AdapterRecord& adapter) override;
    void step(const report::AdapterRecord& adapter, const report::StepRecord& step) override;
    void unit_end(const report::UnitRecord& unit) override;
    void run_end(const report::RunEnd& end) override;
    bool ok() const override { return error_.empty(); }
    std::string error() const override { return error_; }

private:
    void heading(const report::AdapterRecord& adapter);
    void count(const report::StepRecord& step);
    [[gnu::format(printf, 2, 3)]] void put(const char* format, ...);
    void flush();
    void stop(const std::string& why);

    std::FILE* file_;
    int pipe_fd_ = -1;
    std::optional<output_target::PipeWriter> pipe_;
    output_target::WaitEnds pipe_waits_;
    std::string lines_;   // what put() made since the last flush
    uint16_t last_base_ = 0;
    unsigned passed_ = 0, failed_ = 0, interrupted_ = 0, marginal_ = 0;
    std::string error_;
};

}   // namespace batch
