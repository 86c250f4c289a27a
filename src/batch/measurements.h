// What an advanced step measured, judged: each figure and counter against the limits that
// apply to it (the plan's own, or the command line's rule for error counters), with its
// outcome pass, marginal or fail, and the step's verdict following from them.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "batch/test_plan.h"
#include "report/results.h"
#include "report/text.h"

namespace batch {

// How a panel counter is judged when no limit names it.
enum class CounterRole {
    Count,     // frames counted; no rule
    Error,     // at most max_errors
    SoftCrc,   // an error counter when the software check is on
};

// The panel's rows that count, by label with runs of blanks collapsed ("HW CRC"), in panel
// order. The two size rows are lengths, not counts, and are no measurement.
struct CounterRow {
    std::string name;
    CounterRole role;
};
std::vector<CounterRow> panel_counter_rows();

// "HW   CRC" -> "HW CRC": runs of blanks become one, none at either end.
using report::collapse_blanks;

// True for "ratio", "bytes_per_s" and the counters of panel_counter_rows().
bool is_measurement_name(const std::string& name);
std::string measurement_names_text();   // those names, for a message

// A value against its bounds: below low or above high fails; inside those and below
// marginal_low or above marginal_high is marginal; a value equal to a bound passes.
report::Outcome judge_value(double value, const report::Bounds& bounds);

// Fills the step's measurements from its counters and figures and sets verdict, marginal,
// message and exit_bits. The plan's limits name measurements; the step's Limits record
// holds the command line's rules (max_errors, min_ratio, in_flight, soft_crc).
void judge_advanced(report::StepRecord& step, const std::vector<NamedLimit>& limits = {});

}   // namespace batch
