#include "batch/table.h"

#include <cerrno>
#include <cstring>

#include "report/text.h"

namespace batch {

namespace {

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

void TableSink::run_start(const report::RunInfo& run) {
    if (!ok()) return;
    std::fprintf(file_, "%s on %s, %s\n", run.program_version.c_str(), shown_name(run.station).c_str(),
                 report::visible(run.plan.title()).c_str());
    std::fprintf(file_, "  %-5s%-14s%-5s%-11s%-12s%s\n", "run", "test", "mode", "size", "verdict", "result");
    flush();
}

// An adapter's line stands above its steps, each time its steps begin.
void TableSink::adapter(const report::AdapterRecord&) {}

void TableSink::heading(const report::AdapterRecord& adapter) {
    // An absent card has no MAC and no width: the probe found none.
    std::fprintf(file_, "adapter %X  MAC %s  %s  serial %s\n", adapter.base,
                 adapter.mac.empty() ? "-" : adapter.mac.c_str(),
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
    std::fprintf(file_, "  %-5u%-14s%-5s%-11s%-12s%s\n", step.iteration, step.test.c_str(), mode.c_str(),
                 size.c_str(), step.marginal ? "marginal" : verdict_column(step.verdict),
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
    std::fprintf(file_, "unit %X  serial %s  MAC %s: %s%s\n", unit.base,
                 unit.serial.empty() ? "-" : shown_name(unit.serial).c_str(),
                 unit.mac.empty() ? "-" : unit.mac.c_str(), report::unit_verdict_name(unit.verdict),
                 unit.cause.empty() ? "" : (" (" + unit.cause + ")").c_str());
    flush();
}

// A table nobody can read any more (the reader of a pipe gone, a full device) stops; the
// run goes on.
void TableSink::flush() {
    errno = 0;
    if (std::fflush(file_) == 0 && std::ferror(file_) == 0) return;
    const int error = errno != 0 ? errno : EIO;
    error_ = std::string("cannot write the table to ") +
             (file_ == stderr ? "standard error" : "standard output") + ": " + std::strerror(error);
}

void TableSink::run_end(const report::RunEnd& end) {
    if (!ok()) return;
    const char* word = end.interrupted                        ? "INTERRUPTED"
                       : end.verdict == report::Verdict::Pass ? "PASS"
                                                              : "FAIL";
    const std::string marginal = marginal_ == 0 ? "" : " (" + std::to_string(marginal_) + " marginal)";
    std::fprintf(file_, "%s: %u steps, %u passed%s, %u failed, %u interrupted; exit code %d%s\n", word,
                 passed_ + failed_ + interrupted_, passed_, marginal.c_str(), failed_, interrupted_,
                 end.exit_code, end.stored.empty() ? "" : ("; " + report::visible(end.stored)).c_str());
    flush();
}

}   // namespace batch
