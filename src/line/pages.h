// The line view's pages and metrics, rendered from what line_db read: the line (stations,
// yields per station and hour, a Pareto of failure messages, the last hour's units), one
// unit's history, the page that says the database is away, and Prometheus's text format.
#pragma once
#include <string>
#include <vector>

#include "line/line_db.h"
#include "line/snapshot.h"

namespace line {

// First-pass yield: of the units tested for the first time (retest 0), the share that
// passed (a marginal pass is a pass). Final yield: of the units whose test is their serial's
// latest, the share that passed. `units` counts the interrupted ones too.
struct Yield {
    int64_t units = 0;
    int64_t first_tested = 0, first_passed = 0;
    int64_t final_tested = 0, final_passed = 0;
    std::optional<double> first_pass() const;
    std::optional<double> final() const;
};
Yield yield_of(const std::vector<const HourCount*>& hours);

struct PageSettings {
    int refresh_seconds = 5;   // how often the page's script fetches its figures again
};

std::string line_page(const LineSnapshot& snapshot, const PageSettings& settings);
// What the line page's script refreshes, as JSON: {"live": {ID: HTML}}, the fresh element of
// each id the page marks data-live (the stations, the yields and their chart, the failures by
// cause, the count of the last hour's units), rendered as the page renders them.
std::string figures_json(const LineSnapshot& snapshot);
std::string unit_page(const std::string& query, const std::vector<Unit>& units);
std::string unavailable_page(const Unavailable& unavailable, const std::string& shown_target);
std::string not_found_page(const std::string& what);
// Prometheus's text format of the figures the server last read.
std::string metrics_text(const MetricsFigures& figures);

// The served stylesheet (the run report's and the line view's) and the refreshing script.
std::string style_sheet();
extern const char* const refresh_script;
extern const char* const icon_svg;

// The links on top of every page, and the served style sheet and icon in its head.
std::string navigation();
std::string head_links();

}   // namespace line
