// JSON Lines: one object per event, each with "v" and "event", each line one write of its
// own, so a reader can follow a run live and a killed run leaves every finished line. A
// write that fails (a full disk, the file-size limit, the reader gone) stops the file at
// its last whole line, and the sink says so once.
//
// A pipe (a named pipe, a standard output that is one) is written without waiting: what
// its reader has not taken waits in the sink, up to pipe_backlog_bytes, and is offered
// again at each line. Past that, and for the run's end, the sink waits as long as the
// reader takes something; a reader that takes nothing for reader_stall stops the output
// (the lines it holds are those it can read whole), and a stop request ends every wait at
// once, so a reader that stopped reading never holds the run.
#pragma once
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/output_target.h"
#include "platform/pipe_writer.h"
#include "report/results.h"

namespace report {

class JsonLinesSink final : public ReportSink {
public:
    // path "-" is standard output. A file that cannot be created makes a sink that is
    // not ok() from the start and says why.
    explicit JsonLinesSink(const std::string& path);
    // The file a check accepted (report/targets.h); opened here, in place. A non-zero
    // *stop (a stop asked by a signal) ends the waits for a pipe's reader.
    explicit JsonLinesSink(output_target::Target target, const volatile std::sig_atomic_t* stop = nullptr);
    ~JsonLinesSink() override;

    static constexpr size_t pipe_backlog_bytes = 1024 * 1024;
    static constexpr std::chrono::milliseconds reader_stall{1000};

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
    void hand_to_pipe(const std::string& line);
    output_target::WaitEnds pipe_waits() const;
    void stop(int error);
    void stop_pipe(output_target::Waited why);
    void end_with(const std::string& reason);

    std::string shown_;   // the file's name, or "standard output"
    int fd_ = -1;
    bool regular_ = false;       // a regular file, which can be cut back to its last whole line
    uint64_t whole_bytes_ = 0;   // the bytes of the lines written whole
    uint64_t lines_ = 0;         // the lines that reached the target whole
    std::optional<output_target::PipeWriter> pipe_writer_;   // a pipe: written without waiting
    const volatile std::sig_atomic_t* stop_ = nullptr;
    std::string error_;
};

}   // namespace report
