// The HTML report: one self-contained page of the run (no network, no outside scripts or
// fonts) with its verdict as a banner, the verdicts per adapter, per mode the transmit
// side's ratio and the receive side's rate against frame size on the wire as inline SVG
// figures scaled to their data (line rate, limits and marginal band drawn, failing and
// marginal points marked), and the counters of the steps that failed.
#pragma once
#include <memory>
#include <string>

#include "report/results.h"

namespace report {

// The chart's colours, fixed so that a rendering of the page can be checked for them.
constexpr const char* LINE_RATE_COLOUR = "#d00000";
constexpr const char* LIMIT_COLOUR = "#e0007a";
constexpr const char* MARGINAL_BAND_COLOUR = "#fff0c0";
constexpr const char* FAIL_POINT_COLOUR = "#ff2a2a";
constexpr const char* MARGINAL_POINT_COLOUR = "#e08000";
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
// Where the page is shown: the file --html writes carries its style sheet and nothing else;
// the line view links its served style sheet (its pages' policy allows no inline style) and
// puts its links on top.
struct PageOptions {
    std::string head;         // HTML for the head in place of the inline style sheet ("": inline)
    std::string navigation;   // HTML put first in the body
};
std::string html_page(const RunRecord& record, const PageOptions& options = {});

// Text for HTML (content or attribute value) with &, <, >, " and ' escaped.
std::string html_escaped(std::string_view text);
// The page's style sheet, for a server that serves it.
std::string_view html_style_sheet();

}   // namespace report
