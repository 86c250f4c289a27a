// The HTML report: one self-contained page of the run (no network, no outside scripts or
// fonts) with its verdict as a banner, the verdicts per adapter, per mode the transmit
// side's ratio and the receive side's rate against frame size on the wire as inline SVG
// figures scaled to their data (line rate, limits and marginal band drawn, failing and
// marginal points marked), and the counters of the steps that failed.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/output_target.h"
#include "platform/pipe_writer.h"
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
// it is whole or absent; to a pipe, waiting for its reader as pipe_waits say.
std::unique_ptr<ReportSink> open_html_report(const std::string& path);
std::unique_ptr<ReportSink> open_html_report(   // a target report/targets.h accepted
    output_target::Target target,
    const output_target::WaitEnds& pipe_waits = output_target::waits_for_the_reader());

// The steps of one adapter that share a test, mode and lengths, summed up: what the chart
// and the summary table show, however long the run.
struct StepSummary {
    uint16_t socket = 0;   // the unit's
    std::string test;
    uint16_t mode = 0, size_start = 0, size_end = 0, size_step = 0;
    uint64_t steps = 0, passed = 0, failed = 0, interrupted = 0;
    uint64_t marginal = 0;   // passed, with a measurement in its marginal band
    double ratio_sum = 0, ratio_min = 0, ratio_max = 0;
    double received_per_s_sum = 0;                         // bytes received per second, summed over the steps
    std::optional<double> ratio_low, ratio_marginal_low;   // the ratio's limits, as the last step had them
    void add(const StepRecord& step);
    bool same_kind(uint16_t socket, const StepRecord& step) const;
};

// The page itself, for the sink and its tests. The sink keeps the first kept_steps steps
// whole (their rows, the counters of those that failed) and the summaries of all; a record
// made without summaries has them made from its steps.
inline constexpr size_t kept_steps = 200;
struct RunRecord {
    RunInfo run;
    std::vector<AdapterRecord> adapters;
    std::vector<std::pair<uint16_t, StepRecord>> steps;   // the unit's socket, step
    std::vector<StepSummary> summaries;
    uint64_t steps_left_out = 0;   // steps beyond kept_steps, in the summaries only
    RunEnd end;
    // A stored run as its database has it now: "running", "ended", "interrupted" or "lost"
    // ("": the page a run writes at its end). A run without an end has no end time, exit
    // code or verdict to show: the page says its state in their place.
    std::string state;
    bool ended = true;
};

// Adds a step to the summary of its kind (made when it is the first).
void summarise(std::vector<StepSummary>& summaries, uint16_t socket, const StepRecord& step);

// Where the page is shown: the file --html writes carries its style sheet and nothing else;
// the line view links its served style sheet (its pages' policy allows no inline style) and
// puts its links on top.
struct PageOptions {
    std::string head;         // HTML for the head in place of the inline style sheet ("": inline)
    std::string navigation;   // HTML put first in the body
};
std::string html_page(const RunRecord& record, const PageOptions& options = {});

// Text for HTML (content or attribute value) with &, <, >, " and ' as references and
// everything that is not printable UTF-8 as \xNN (report/text.h's visible()).
std::string html_escaped(std::string_view text);
// The page's style sheet, for a server that serves it.
std::string_view html_style_sheet();

}   // namespace report
