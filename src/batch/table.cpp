#include "batch/table.h"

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

std::string fit_result(std::string text) {
    if (text.size() > result_columns) text = text.substr(0, result_columns - 3) + "...";
    return text;
}

}   // namespace

void TableSink::run_start(const report::RunInfo& run) {
    std::fprintf(file_, "%s on %s, %s\n", run.program_version.c_str(), run.station.c_str(),
                 run.plan.title().c_str());
    std::fprintf(file_, "  %-5s%-14s%-5s%-11s%-12s%s\n", "run", "test", "mode", "size", "verdict", "result");
    std::fflush(file_);
}

// An adapter's line stands above its steps, each time its steps begin.
void TableSink::adapter(const report::AdapterRecord&) {}

void TableSink::heading(const report::AdapterRecord& adapter) {
    std::fprintf(file_, "adapter %X  MAC %s  %s  serial %s\n", adapter.base, adapter.mac.c_str(),
                 adapter.width.c_str(), adapter.serial.empty() ? "-" : adapter.serial.c_str());
    last_base_ = adapter.base;
}

void TableSink::step(const report::AdapterRecord& adapter, const report::StepRecord& step) {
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
    std::fflush(file_);
    passed_ += step.verdict == report::Verdict::Pass;
    failed_ += step.verdict == report::Verdict::Fail;
    interrupted_ += step.verdict == report::Verdict::Interrupted;
    marginal_ += step.marginal;
}

void TableSink::unit_end(const report::UnitRecord& unit) {
    std::fprintf(file_, "unit %X  serial %s  MAC %s: %s\n", unit.base,
                 unit.serial.empty() ? "-" : unit.serial.c_str(), unit.mac.c_str(),
                 report::unit_verdict_name(unit.verdict));
    std::fflush(file_);
}

void TableSink::run_end(const report::RunEnd& end) {
    const char* word = end.interrupted                        ? "INTERRUPTED"
                       : end.verdict == report::Verdict::Pass ? "PASS"
                                                              : "FAIL";
    const std::string marginal = marginal_ == 0 ? "" : " (" + std::to_string(marginal_) + " marginal)";
    std::fprintf(file_, "%s: %u steps, %u passed%s, %u failed, %u interrupted; exit code %d%s\n", word,
                 passed_ + failed_ + interrupted_, passed_, marginal.c_str(), failed_, interrupted_,
                 end.exit_code, end.stored.empty() ? "" : ("; " + end.stored).c_str());
    std::fflush(file_);
}

}   // namespace batch
