// The HTML report: one self-contained page of the run (no network, no outside scripts or
// fonts) with the verdicts per adapter, the throughput ratio against frame size per mode as
// an inline SVG chart with the line rate drawn, and the counters of the steps that failed.
#pragma once
#include <memory>
#include <string>

#include "report/results.h"

namespace report {

// The chart's colours, fixed so that a rendering of the page can be checked for them.
constexpr const char* LINE_RATE_COLOUR = "#d00000";
constexpr const char* mode_colours[] = {"#1f4fbf", "#1a8a3a", "#b86e00", "#7a2fb5", "#008c8c", "#5a5a5a"};

// The page is written at the run's end, beside `path` first and then renamed onto it, so
// it is whole or absent.
std::unique_ptr<ReportSink> open_html_report(const std::string& path);

// The page itself, for the sink and its tests.
struct RunRecord {
    RunInfo run;
    std::vector<AdapterRecord> adapters;
    std::vector<std::pair<uint16_t, StepRecord>> steps;   // the unit's socket, step
    RunEnd end;
};
std::string html_page(const RunRecord& record);

}   // namespace report
