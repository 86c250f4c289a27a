#include "batch/table.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "report/text.h"

namespace batch {

namespace {

// What waits for a slow reader of a pipe before the run waits for it.
constexpr size_t table_backlog_bytes = 1024 * 1024;

const char* verdict_column(report::Verdict verdict) {
    switch (verdict) {
    case report::Verdict::Pass: return "pass";
    case report::Verdict::Fail: return "FAIL";
    case report::Verdict::Interrupted: return "interrupted";
    }
    return "FAIL";
}

std::string figures(const report::StepRecord& step) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f MB/s, ratio %.3f", step.bytes_per_s / 1e6, step.ratio);
    return text;
}

// The result column is what is left of 80 columns; a longer message is cut with "..."
// (the reports carry it whole).
constexpr size_t result_columns = 80 - 2 - 5 - 14 - 5 - 11 - 12;

std::string fit_result(const std::string& text) {
    return report::fit_columns(report::visible(text), result_columns);
}

// Text from outside (a serial number, the station's name) in a line of the table.
constexpr size_t name_columns = 24;
std::string shown_name(const std::string& text) {
    return report::fit_columns(report::visible(text), name_columns);
}

}   // namespace

TableSink::TableSink(std::FILE* file, const output_target::WaitEnds& pipe_waits)
    : file_(file), pipe_waits_(pipe_waits) {
    const int fd = ::fileno(file);
    pipe_fd_ = fd < 0 ? -1 : output_target::own_pipe_without_waiting(fd);
    if (pipe_fd_ < 0) return;
    std::fflush(file);   // what the stream holds goes first
    pipe_.emplace(pipe_fd_, table_backlog_bytes);
}

TableSink::~TableSink() {
    if (pipe_fd_ >= 0) ::close(pipe_fd_);
}

void TableSink::put(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if (size_t(n) < sizeof line) {
        lines_.append(line, size_t(n));
        return;
    }
    std::string longer(size_t(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(longer.data(), longer.size(), format, args);
    va_end(args);
    lines_.append(longer.data(), size_t(n));
}

void TableSink::run_start(const report::RunInfo& run) {
    if (!ok()) return;
    put("%s on %s, %s\n", run.program_version.c_str(), shown_name(run.station).c_str(),
        report::visible(run.plan.title()).c_str());
    put("  %-5s%-14s%-5s%-11s%-12s%s\n", "run", "test", "mode", "size", "verdict", "result");
    flush();
}

// An adapter's line stands above its steps, each time its steps begin.
void TableSink::adapter(const report::AdapterRecord&) {}

void TableSink::heading(const report::AdapterRecord& adapter) {
    // An absent card has no MAC and no width: the probe found none.
    put("adapter %X  MAC %s  %s  serial %s\n", adapter.base, adapter.mac.empty() ? "-" : adapter.mac.c_str(),
        adapter.width.empty() ? "-" : adapter.width.c_str(),
        adapter.serial.empty() ? "-" : shown_name(adapter.serial).c_str());
    last_base_ = adapter.base;
}

void TableSink::step(const report::AdapterRecord& adapter, const report::StepRecord& step) {
    count(step);
    if (!ok()) return;
    if (adapter.base != last_base_) heading(adapter);
    const bool advanced = step.test == "advanced";
    const std::string mode = advanced ? std::to_string(step.mode) : "-";
    // A length sequence is too long for its column; the reports carry it whole.
    const std::string size = !advanced              ? "-"
                             : step.lengths.empty() ? report::size_text(step)
                                                    : std::to_string(step.lengths.size()) + " lengths";
    const bool show_figures = advanced && step.verdict == report::Verdict::Pass && !step.marginal;
    put("  %-5u%-14s%-5s%-11s%-12s%s\n", step.iteration, step.test.c_str(), mode.c_str(), size.c_str(),
        step.marginal ? "marginal" : verdict_column(step.verdict),
        fit_result(show_figures ? figures(step) : step.message).c_str());
    flush();
}

void TableSink::count(const report::StepRecord& step) {
    passed_ += step.verdict == report::Verdict::Pass;
    failed_ += step.verdict == report::Verdict::Fail;
    interrupted_ += step.verdict == report::Verdict::Interrupted;
    marginal_ += step.marginal;
}

void TableSink::unit_end(const report::UnitRecord& unit) {
    if (!ok()) return;
    put("unit %X  serial %s  MAC %s: %s%s\n", unit.base,
        unit.serial.empty() ? "-" : shown_name(unit.serial).c_str(),
        unit.mac.empty() ? "-" : unit.mac.c_str(), report::unit_verdict_name(unit.verdict),
        unit.cause.empty() ? "" : (" (" + unit.cause + ")").c_str());
    flush();
}

// A table nobody can read any more (the reader of a pipe gone, a full device, a stop that
// came while its reader took nothing) stops; the run goes on.
void TableSink::flush() {
    std::string lines;
    lines.swap(lines_);
    if (pipe_) {
        const output_target::Waited waited = pipe_->write(lines.data(), lines.size(), pipe_waits_);
        if (waited != output_target::Waited::Done && waited != output_target::Waited::GaveWay)
            stop(output_target::why_not_taken(waited, pipe_->error()));
        return;
    }
    errno = 0;
    if (std::fwrite(lines.data(), 1, lines.size(), file_) == lines.size() && std::fflush(file_) == 0 &&
        std::ferror(file_) == 0)
        return;
    stop(std::strerror(errno != 0 ? errno : EIO));
}

void TableSink::stop(const std::string& why) {
    error_ = std::string("cannot write the table to ") +
             (file_ == stderr ? "standard error" : "standard output") + ": " + why;
    if (pipe_) pipe_->release();
    pipe_.reset();
}

void TableSink::run_end(const report::RunEnd& end) {
    if (!ok()) return;
    const char* word = end.interrupted                        ? "INTERRUPTED"
                       : end.verdict == report::Verdict::Pass ? "PASS"
                                                              : "FAIL";
    const std::string marginal = marginal_ == 0 ? "" : " (" + std::to_string(marginal_) + " marginal)";
    put("%s: %u steps, %u passed%s, %u failed, %u interrupted; exit code %d%s\n", word,
        passed_ + failed_ + interrupted_, passed_, marginal.c_str(), failed_, interrupted_, end.exit_code,
        end.stored.empty() ? "" : ("; " + report::visible(end.stored)).c_str());
    flush();
    // The last line: a pipe's reader is given all that waits.
    if (!ok() || !pipe_) return;
    const output_target::Waited waited = pipe_->wait(0, pipe_waits_);
    if (waited != output_target::Waited::Done) stop(output_target::why_not_taken(waited, pipe_->error()));
}

}   // namespace batch
