/*
 * Turns figures already read from the database into text: HTML pages with an inline SVG chart, a
 * JSON object of page fragments and Prometheus metrics. It reads no database itself; each function
 * builds a string from the snapshot, units or counters it is given. The line page is made of
 * sections, and figures_json calls the same section functions, so the browser script can swap a
 * fresh fragment for the old element of the same id. Yields come from yield_of, which sums the
 * hourly counts that a filter picks. Outside text is escaped where it enters the markup, by
 * html_escaped, or by label_value for metrics.
 */
#include "line/pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "report/html_report.h"

namespace line {
namespace {

using report::html_escaped;

// Fixed decimals, so coordinates and figures have a steady form: number(61.458, 1) gives "61.5".
// snprintf cuts a longer text at the buffer's end instead of writing past it.
std::string number(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A dash for a share that does not exist, as 0 % would say that units were tested and none passed.
// A share of 0.95 gives "95.0 %".
std::string percent(const std::optional<double>& share) {
    return share ? number(100.0 * *share, 1) + " %" : "-";
}

// A time as the line reads it, in the server's local time.
std::string local_time(Clock::time_point time, const char* format) {
    std::time_t seconds = Clock::to_time_t(time);
    std::tm fields{};
    localtime_r(&seconds, &fields);
    char text[64];
    std::strftime(text, sizeof text, format, &fields);
    return text;
}

// The midnight that began the current local day. tm_isdst is set to -1 so that mktime works out
// whether summer time held at midnight, which on the day of a change can differ from now.
Clock::time_point local_midnight(Clock::time_point now) {
    std::time_t seconds = Clock::to_time_t(now);
    std::tm fields{};
    localtime_r(&seconds, &fields);
    fields.tm_hour = fields.tm_min = fields.tm_sec = 0;
    fields.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&fields));
}

// Hours are cut in UTC, as the epoch's hours are, not in local time. A time compared with
// HourCount::hour must be cut the same way.
Clock::time_point hour_start(Clock::time_point time) { return std::chrono::floor<std::chrono::hours>(time); }

// Escapes the text itself, so callers pass it as it is; escaping it beforehand would show the
// entities on the page.
std::string cell(std::string_view text, std::string_view cls = "") {
    return (cls.empty() ? "<td>" : "<td class=\"" + std::string(cls) + "\">") + html_escaped(text) + "</td>";
}

// A unit without a verdict is as its run is: testing while the run runs, lost when the run
// is lost, interrupted when the run ended without the unit's verdict.
std::string verdict_cell(const Unit& unit) {
    if (unit.verdict) return cell(*unit.verdict, *unit.verdict);
    if (unit.run_state == "running") return cell("testing", "testing");
    if (unit.run_state == "lost") return cell("lost", "lost");
    return cell("interrupted", "interrupted");
}

// Opens the document as far as the navigation and leaves body open, so each page must end with
// page_end. With refresh_seconds 0 both the script and the data-refresh attribute it reads are
// left out, and the page stays as loaded.
std::string head(std::string_view title, int refresh_seconds) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
           html_escaped(title) + "</title>\n" + head_links() +
           (refresh_seconds > 0 ? "<script src=\"/refresh.js\" defer></script>\n" : "") + "</head>\n<body" +
           (refresh_seconds > 0 ? " data-refresh=\"" + std::to_string(refresh_seconds) + "\"" : "") + ">\n" +
           navigation();
}

// Closes the body and html elements that head opens.
constexpr std::string_view page_end = "</body>\n</html>\n";

std::string run_link(int64_t run_id) {
    return "<a href=\"/run/" + std::to_string(run_id) + "\">run " + std::to_string(run_id) + "</a>";
}

// Links to the search by serial, or by MAC when the unit has no serial. Bytes other than letters,
// digits, '-', '_' and '.' are percent-encoded, so "A:1 2" becomes "A%3A1%202" and no character of
// the key can end the query or start another parameter.
std::string unit_link(const Unit& unit) {
    std::string key = unit.serial.empty() ? unit.mac : unit.serial;
    std::string query;
    // Unsigned, because isalnum is undefined for negative values, and a negative char would print
    // as more than two hex digits.
    for (unsigned char c : key) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') query += static_cast<char>(c);
        else {
            // Room for the percent sign, two digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            query += hex;
        }
    }
    return "<a href=\"/unit?q=" + html_escaped(query) + "\">" + html_escaped(key.empty() ? "(none)" : key) +
           "</a>";
}

// Keeps the snapshot's order. The pointers lead into snapshot.units, so the result must not
// outlive the snapshot or a change to that vector.
std::vector<const Unit*> units_where(const LineSnapshot& snapshot, auto keep) {
    std::vector<const Unit*> out;
    for (const Unit& unit : snapshot.units)
        if (keep(unit)) out.push_back(&unit);
    return out;
}

// The same for the hourly counts, and the usual way to feed yield_of; its pointers are bound to
// snapshot.hours in the same way.
std::vector<const HourCount*> hours_where(const LineSnapshot& snapshot, auto keep) {
    std::vector<const HourCount*> out;
    for (const HourCount& hour : snapshot.hours)
        if (keep(hour)) out.push_back(&hour);
    return out;
}

// The id and data-live mark the section for the refresh script, and the id must equal the key in
// figures_json. The early return for no stations still gives a complete section, so a later
// refresh can put the table in its place.
std::string stations_section(const LineSnapshot& snapshot) {
    const Clock::time_point midnight = local_midnight(snapshot.now);
    std::string out = "<section id=\"stations\" data-live>\n<h2>Stations</h2>\n";
    if (snapshot.stations.empty()) return out + "<p>No station has stored a run.</p>\n</section>\n";
    out +=
        "<table class=\"stations\">\n<tr><th>Station</th><th>State</th><th>Operator</th><th>Product</th>"
        "<th>Units today</th><th>Last seen</th><th>Latest run</th></tr>\n";
    for (const Station& station : snapshot.stations) {
        int64_t today = 0;
        // Midnight is cut to its UTC hour because the counts exist per whole hour. At UTC+5:30
        // midnight is 18:30 UTC, so counting starts with the 18:00 hour, and that hour counts as
        // today in full.
        for (const HourCount* hour : hours_where(snapshot, [&](const HourCount& h) {
                 return h.station == station.name && h.hour >= hour_start(midnight);
             }))
            today += hour->units;
        out += "<tr>" + cell(station.name) + cell(state_name(station.state), state_name(station.state)) +
               cell(station.operator_id) + cell(station.product) + cell(std::to_string(today), "number") +
               cell(station.last_seen ? local_time(*station.last_seen, "%Y-%m-%d %H:%M:%S") : "") + "<td>" +
               run_link(station.latest_run) + "</td></tr>\n";
    }
    return out + "</table>\n</section>\n";
}

// The yield chart: the last 24 hours across, 0-100 % up; per station its first-pass yield
// as a solid line and its final yield dashed, one point per hour that tested units.
constexpr int yield_width = 760, YIELD_HEIGHT = 240;
// The plot's edges in SVG units: 550 wide and 188 high. The space right of YIELD_RIGHT holds the
// legend, the space left of yield_left the percentages and the space below YIELD_BOTTOM the hours.
constexpr int yield_left = 50, YIELD_RIGHT = 600, YIELD_TOP = 12, YIELD_BOTTOM = 200;
// Also the length of the vectors that yield_series reads, so the two must change together, and
// with the span of first_hour_shown.
constexpr int hours_shown = 24;
// Height of one station's legend row. It must stay a whole number, as yield_chart casts it to int
// for the figure's height.
constexpr double legend_row = 18;

// The middle of the hour's column: hour 0 lies at 50 + 550 * 0.5 / 24 = 61.5 and hour 23 at 588.5,
// so no point sits on the plot's edge.
double yield_x(int hour) { return yield_left + (YIELD_RIGHT - yield_left) * (hour + 0.5) / hours_shown; }
// SVG's y grows downwards, so the share is taken off the bottom edge: 0 gives 200, 0.5 gives 106
// and 1 gives 12. The clamp keeps a share outside 0 to 1 within the plot.
double yield_y(double share) {
    return YIELD_BOTTOM - (YIELD_BOTTOM - YIELD_TOP) * std::clamp(share, 0.0, 1.0);
}

// The stations' colours: twelve of Kelly's colours of maximum contrast, all legible on
// white. Beyond twelve stations the colours come round again with other dashes and marks.
constexpr const char* station_colours[] = {"#0067a5", "#be0032", "#008856", "#f38400", "#875692", "#222222",
                                           "#a1caf1", "#e68fac", "#c2b280", "#848482", "#f3c300", "#882d17"};
// How one round of the colours is drawn: the dash patterns are values of stroke-dasharray, and
// yield_series draws a circle for any mark but "rect".
struct SeriesStyle {
    const char* first_pass_dashes;   // "": solid
    const char* final_dashes;
    const char* mark;   // "circle" or "rect"
};
// The first entry serves stations 1 to 12, the second the next twelve.
constexpr SeriesStyle series_styles[] = {{"", "6 3", "circle"}, {"2 2", "10 3 2 3", "rect"}};

// What tells one station's series from another's: the colour and the style of its round.
struct StationLook {
    const char* colour;
    SeriesStyle style;
};
// The index runs through the colours first, then through the styles. Index 13 gives colour 13 % 12
// = 1 and style 13 / 12 = 1, the square marks. There are 24 different looks, so index 24 looks
// like index 0 again.
StationLook station_look(size_t index) {
    constexpr size_t colours = std::size(station_colours);
    return {station_colours[index % colours], series_styles[index / colours % std::size(series_styles)]};
}

// y is the text's baseline, not its middle. The anchor says which part of the text lies at x:
// "start", "middle" or "end".
std::string svg_text(double x, double y, std::string_view anchor, std::string_view text) {
    return "<text x=\"" + number(x, 1) + "\" y=\"" + number(y, 1) + "\" text-anchor=\"" +
           std::string(anchor) + "\">" + html_escaped(text) + "</text>\n";
}

// No attribute at all for an empty pattern, which SVG draws as a solid line.
std::string dash_attribute(std::string_view dashes) {
    return dashes.empty() ? "" : " stroke-dasharray=\"" + std::string(dashes) + "\"";
}

// Draws a mark for each hour that has a share, then one line through them. An hour without a share
// is skipped, not drawn as 0, so the line runs straight from the hour before the gap to the one
// after it. shares must hold hours_shown entries.
std::string yield_series(const std::vector<std::optional<double>>& shares, const StationLook& look,
                         std::string_view dashes, std::string_view cls) {
    std::string out, points;
    for (int hour = 0; hour < hours_shown; ++hour) {
        if (!shares[static_cast<size_t>(hour)]) continue;
        const double x = yield_x(hour), y = yield_y(*shares[static_cast<size_t>(hour)]);
        points += (points.empty() ? "" : " ") + number(x, 1) + "," + number(y, 1);
        // Both marks are centred on the point: the square starts 3 to the left and above and is 6
        // wide, the circle has radius 3.
        out += std::string_view(look.style.mark) == "rect"
                   ? "<rect class=\"" + std::string(cls) + "\" x=\"" + number(x - 3, 1) + "\" y=\"" +
                         number(y - 3, 1) + "\" width=\"6\" height=\"6\" fill=\"" + look.colour + "\"/>\n"
                   : "<circle class=\"" + std::string(cls) + "\" cx=\"" + number(x, 1) + "\" cy=\"" +
                         number(y, 1) + "\" r=\"3\" fill=\"" + look.colour + "\"/>\n";
    }
    // No line element when no hour had a share. A single point makes a line of no length, so there
    // it is the mark that shows the value.
    if (!points.empty())
        out += "<polyline fill=\"none\" stroke=\"" + std::string(look.colour) + "\" stroke-width=\"2\"" +
               dash_attribute(dashes) + " points=\"" + points + "\"/>\n";
    return out;
}

// Draws the grid and axis labels first and then the stations, so the series lie on top. The legend
// needs 12 + 14 + 18 per station: eleven stations take 224 and fit in the usual 240, twelve take
// 242 and make the figure taller.
std::string yield_chart(const LineSnapshot& snapshot) {
    const Clock::time_point first_hour = first_hour_shown(snapshot.now);
    // The legend, a row per station, makes the figure taller when it does not fit.
    const int height =
        std::max(YIELD_HEIGHT,
                 YIELD_TOP + 14 + static_cast<int>(legend_row) * static_cast<int>(snapshot.stations.size()));
    std::string out = "<svg class=\"yield\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(yield_width) + "\" height=\"" + std::to_string(height) +
                      "\" viewBox=\"0 0 " + std::to_string(yield_width) + " " + std::to_string(height) +
                      "\" role=\"img\">\n<title>First-pass and final yield per station and hour</title>\n";
    // The label's baseline is 4 below the grid line, which brings the digits level with it.
    for (double share : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        out += "<line x1=\"" + number(yield_left, 1) + "\" y1=\"" + number(yield_y(share), 1) + "\" x2=\"" +
               number(YIELD_RIGHT, 1) + "\" y2=\"" + number(yield_y(share), 1) + "\" stroke=\"#dddddd\"/>\n";
        out += svg_text(yield_left - 6, yield_y(share) + 4, "end", number(100 * share, 0) + " %");
    }
    // A label for every third hour, eight in all, under the middle of that hour's column. The
    // hours are counted in UTC steps and turned into local time only for the label.
    for (int hour = 0; hour < hours_shown; hour += 3)
        out += svg_text(yield_x(hour), YIELD_BOTTOM + 16, "middle",
                        local_time(first_hour + std::chrono::hours(hour), "%H:00"));
    // The dotted first-pass line belongs to the second style, which comes into use with the
    // thirteenth station, so the caption names it only then.
    out += svg_text((yield_left + YIELD_RIGHT) / 2.0, YIELD_HEIGHT - 8, "middle",
                    snapshot.stations.size() > std::size(station_colours)
                        ? "hour (server's local time); solid or dotted: first-pass yield, dashed: final yield"
                        : "hour (server's local time); solid: first-pass yield, dashed: final yield");
    // The station's place in snapshot.stations, which sets both its look and its legend row. A
    // station keeps its colour as long as its place stays the same.
    size_t index = 0;
    for (const Station& station : snapshot.stations) {
        std::vector<std::optional<double>> first(hours_shown), final(hours_shown);
        for (int hour = 0; hour < hours_shown; ++hour) {
            const Clock::time_point from = first_hour + std::chrono::hours(hour);
            // An hour can have several counts, one per product and verdict, and yield_of adds them
            // up. The comparison is exact, which works because both sides are starts of whole
            // hours.
            Yield y = yield_of(hours_where(
                snapshot, [&](const HourCount& h) { return h.station == station.name && h.hour == from; }));
            first[static_cast<size_t>(hour)] = y.first_pass();
            final[static_cast<size_t>(hour)] = y.final();
        }
        const StationLook look = station_look(index);
        out += "<g class=\"station\">\n" +
               yield_series(first, look, look.style.first_pass_dashes, "first-pass") +
               yield_series(final, look, look.style.final_dashes, "final");
        // Row centres at 20, 38, 56 and so on, 18 apart.
        double legend_y = YIELD_TOP + 8 + legend_row * static_cast<double>(index);
        out += "<line x1=\"" + number(YIELD_RIGHT + 10, 1) + "\" y1=\"" + number(legend_y, 1) + "\" x2=\"" +
               number(YIELD_RIGHT + 30, 1) + "\" y2=\"" + number(legend_y, 1) + "\" stroke=\"" + look.colour +
               "\" stroke-width=\"3\"" + dash_attribute(look.style.first_pass_dashes) + "/>\n" +
               svg_text(YIELD_RIGHT + 36, legend_y + 4, "start", station.name) + "</g>\n";
        ++index;
    }
    return out + "</svg>\n";
}

// Yields over the whole span above the chart that splits them by hour. The table's figures are
// computed from summed units, not as a mean of the hourly yields, so a busy hour weighs more than
// a quiet one.
std::string yield_section(const LineSnapshot& snapshot) {
    std::string out = "<section id=\"yield\" data-live>\n<h2>Yield, last 24 hours</h2>\n";
    out +=
        "<table class=\"yield\">\n<tr><th>Station</th><th>Units</th><th>First-pass yield</th>"
        "<th>Final yield</th></tr>\n";
    for (const Station& station : snapshot.stations) {
        // The Units column counts interrupted units too, while the two yields leave them out, so a
        // yield cannot be worked back from that column.
        const Yield y = yield_of(hours_where(snapshot, [&](const HourCount& h) {
            return h.station == station.name && h.hour >= first_hour_shown(snapshot.now);
        }));
        out += "<tr>" + cell(station.name) + cell(std::to_string(y.units), "number") +
               cell(percent(y.first_pass()), "number first-pass") + cell(percent(y.final()), "number final") +
               "</tr>\n";
    }
    return out + "</table>\n" + yield_chart(snapshot) + "</section>\n";
}

// Per product, its failed units by cause, most frequent first: a row per cause with the
// cause, the latest message it failed with as an example, its count and its bar. The text
// is the table's, so a label of any length is shown whole; the bar is drawn to scale.
std::string pareto_section(const LineSnapshot& snapshot) {
    std::string out = "<section id=\"pareto\" data-live>\n<h2>Failed units by cause, last 24 hours</h2>\n";
    if (snapshot.failures.empty()) return out + "<p>No unit failed.</p>\n</section>\n";
    // The map puts the products in alphabetical order and keeps each one's causes in the order of
    // snapshot.failures. The pointers lead into the snapshot.
    std::map<std::string, std::vector<const FailureCount*>> products;
    for (const FailureCount& failure : snapshot.failures) products[failure.product].push_back(&failure);
    constexpr int bar_width = 300, bar_height = 16;
    for (const auto& [product, failures] : products) {
        out += "<h3>" + html_escaped(product.empty() ? "(no product)" : product) + "</h3>\n" +
               "<table class=\"pareto\">\n<tr><th>cause</th><th>failed units</th><th></th></tr>\n";
        // The first cause is the most frequent, as the snapshot lists them in that order, and its
        // count sets the scale. Each product has its own scale, so bars of different products do
        // not compare.
        const int64_t most = failures.front()->count;
        for (const FailureCount* failure : failures) {
            // With 12 units for the first cause, a cause with 3 gets 300 * 3 / 12 = 75. The max
            // keeps the divisor from being 0. When drawn, the bar is at least 1 wide, so a rare
            // cause beside a very frequent one stays visible.
            const double width = bar_width * static_cast<double>(failure->count) /
                                 static_cast<double>(std::max<int64_t>(most, 1));
            out += "<tr><td class=\"cause\"><code>" + html_escaped(failure->cause) + "</code>" +
                   (failure->example.empty()
                        ? ""
                        : " <span class=\"example\">e.g. " + html_escaped(failure->example) + "</span>") +
                   "</td>" + cell(std::to_string(failure->count), "number") + "<td><svg width=\"" +
                   std::to_string(bar_width) + "\" height=\"" + std::to_string(bar_height) +
                   "\" role=\"img\" aria-label=\"" + std::to_string(failure->count) + "\"><rect width=\"" +
                   number(std::max(width, 1.0), 1) + "\" height=\"" + std::to_string(bar_height) +
                   "\" fill=\"#d00000\"/></svg></td></tr>\n";
        }
        out += "</table>\n";
    }
    return out + "</section>\n";
}

// The cells must follow the headings of the table they go into: last_hour_section has eight
// columns, unit_page ten, with product and plan version after the retest number.
std::string unit_row(const Unit& unit, bool with_history) {
    return "<tr>" + cell(local_time(unit.started, "%Y-%m-%d %H:%M:%S")) + "<td>" + unit_link(unit) + "</td>" +
           cell(unit.mac) + verdict_cell(unit) + cell(std::to_string(unit.retest), "number") +
           (with_history ? cell(unit.product) + cell(unit.plan_version) : "") + cell(unit.station) +
           cell(unit.operator_id) + "<td>" + run_link(unit.run_id) + "</td></tr>\n";
}

// The count is refreshed with the figures; the list of units is the page's as it was loaded.
std::string last_hour_count(size_t count) {
    return "<span id=\"last-hour-count\" class=\"count\" data-live>" + std::to_string(count) + "</span>";
}

// The section itself carries no data-live; just the count in its heading does. A refresh therefore
// leaves the list alone, and the count can run ahead of the rows below it.
std::string last_hour_section(const LineSnapshot& snapshot) {
    // figures_json repeats this condition for its count, and the two must stay the same, or the
    // number would jump at the first refresh.
    auto units = units_where(
        snapshot, [&](const Unit& u) { return u.started >= snapshot.now - std::chrono::hours(1); });
    std::string out =
        "<section id=\"last-hour\">\n<h2>Units tested in the last hour: " + last_hour_count(units.size()) +
        "</h2>\n";
    if (units.empty()) return out + "</section>\n";
    out +=
        "<table class=\"units\">\n<tr><th>Started</th><th>Serial</th><th>MAC</th><th>Verdict</th>"
        "<th>Retest</th><th>Station</th><th>Operator</th><th>Run</th></tr>\n";
    // Backwards, as the snapshot has the oldest first and the page shows the newest on top.
    for (auto at = units.rbegin(); at != units.rend(); ++at) out += unit_row(**at, false);
    return out + "</table>\n</section>\n";
}

// Prometheus's text format: a label value escapes backslash, double quote and newline.
std::string label_value(std::string_view text) {
    std::string out;
    // One pass over the characters, so a backslash written as an escape is not escaped again.
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// One metric family: its name, its Prometheus type and its help text. The help is written
// unescaped, so it must hold no newline or backslash.
struct MetricHead {
    const char* name;
    const char* type;
    const char* help;
};

// The families /metrics shows, each with its labels beside `station`.
constexpr MetricHead database_up_metric = {"wxtest_database_up", "gauge",
                                           "1 when the latest read of the results database was whole, 0 when "
                                           "it failed (the counts are the last read)."};
constexpr MetricHead units_metric = {
    "wxtest_units_total", "counter",
    "Units tested to a verdict, by product and verdict (pass, marginal, fail)."};
constexpr MetricHead first_tests_metric = {
    "wxtest_first_tests_total", "counter",
    "First tests of a serial for its product that reached a verdict, by product and verdict."};
constexpr MetricHead failures_metric = {
    "wxtest_unit_failures_total", "counter",
    "Units that failed, by product and the cause of their first failing step."};
constexpr MetricHead heartbeat_metric = {
    "wxtest_station_heartbeat_timestamp_seconds", "gauge",
    "When the station was last heard of (its latest heartbeat, by the database's clock), in Unix time."};
constexpr MetricHead state_metric = {
    "wxtest_station_state", "gauge",
    "1 for the state the station is in (testing, idle or lost), 0 for the others."};
// Must list each StationState: metrics_text writes one sample per entry, and a state left out
// would show a station with no 1 at all.
constexpr StationState station_states[] = {StationState::Testing, StationState::Idle, StationState::Lost};
// Every verdict of a station and product that tested units is shown, 0 until it is counted,
// so that a rate sees the first unit of each.
constexpr const char* counted_verdicts[] = {"pass", "marginal", "fail"};

// Goes once before the samples of its family, which must follow it without those of another family
// in between.
std::string metric_head(const MetricHead& metric) {
    return std::string("# HELP ") + metric.name + " " + metric.help + "\n# TYPE " + metric.name + " " +
           metric.type + "\n";
}

// One line of the format, for example wxtest_station_state{station="A",state="idle"} 1. Without
// labels the braces are left out. Values are escaped here, label names are not, as they are
// constants.
std::string sample(const MetricHead& metric, const std::vector<std::pair<const char*, std::string>>& labels,
                   const std::string& value) {
    std::string out = metric.name;
    for (size_t i = 0; i < labels.size(); ++i)
        out += (i == 0 ? "{" : ",") + std::string(labels[i].first) + "=\"" + label_value(labels[i].second) +
               "\"";
    return out + (labels.empty() ? " " : "} ") + value + "\n";
}

// Writes three samples for each station and product in tested, whether counted or not, so a series
// exists at 0 before its first unit.
std::string verdict_family(const MetricHead& metric, const Counters& counters,
                           const std::set<std::pair<std::string, std::string>>& tested) {
    std::string out = metric_head(metric);
    for (const auto& [station, product] : tested)
        for (const char* verdict : counted_verdicts) {
            // Looks the key up without adding it; a verdict not found counts as 0.
            const auto at = counters.find({station, product, verdict});
            out += sample(metric, {{"station", station}, {"product", product}, {"verdict", verdict}},
                          std::to_string(at == counters.end() ? 0 : at->second));
        }
    return out;
}

}   // namespace

// None when no first test reached a verdict, which avoids dividing by zero and lets percent show a
// dash and the chart skip the hour.
std::optional<double> Yield::first_pass() const {
    if (first_tested == 0) return std::nullopt;
    return static_cast<double>(first_passed) / static_cast<double>(first_tested);
}

// The same rule for final tests. The two counts are apart because a serial's first and final test
// can fall in different hours, so one yield can exist without the other.
std::optional<double> Yield::final() const {
    if (final_tested == 0) return std::nullopt;
    return static_cast<double>(final_passed) / static_cast<double>(final_tested);
}

// Pass and marginal count as passed. With a pass count of 40 units, 36 first and 38 final tests,
// and a fail count of 6 units, 4 first and 2 final, the result is 46 units, a first-pass yield of
// 36 / 40 = 90 % and a final yield of 38 / 40 = 95 %.
Yield yield_of(const std::vector<const HourCount*>& hours) {
    Yield yield;
    for (const HourCount* hour : hours) {
        yield.units += hour->units;
        // Placed after the sum of units: an interrupted unit was started but has no verdict, so it
        // must enter neither side of a yield.
        if (hour->verdict == "interrupted") continue;
        const bool passed = good_verdict(hour->verdict);
        yield.first_tested += hour->first_tests;
        yield.final_tested += hour->final_tests;
        if (passed) {
            yield.first_passed += hour->first_tests;
            yield.final_passed += hour->final_tests;
        }
    }
    return yield;
}

std::string head_links() {
    return "<link rel=\"stylesheet\" href=\"/style.css\">\n<link rel=\"icon\" href=\"/icon.svg\" "
           "type=\"image/svg+xml\">\n";
}

// A plain GET form, so a search leads to /unit?q=..., the same address unit_link makes, and works
// without the script.
std::string navigation() {
    return "<nav><a href=\"/\">Line</a> <form action=\"/unit\" method=\"get\"><label>Serial or MAC <input "
           "name=\"q\" maxlength=\"200\"></label> <button type=\"submit\">Find</button></form></nav>\n";
}

// The status element lies inside the part that is replaced, so the note of a failed refresh goes
// away with the next one that succeeds.
std::string updated_line(const LineSnapshot& snapshot) {
    return "<p id=\"updated\" data-live>As of " +
           html_escaped(local_time(snapshot.now, "%Y-%m-%d %H:%M:%S")) +
           " <span id=\"refresh-status\"></span></p>\n";
}

// The whole page with current figures, so a browser without the script shows them too. The
// sections with data-live are the ones figures_json can renew later.
std::string line_page(const LineSnapshot& snapshot, const PageSettings& settings) {
    std::string out = head("WXTEST line", settings.refresh_seconds);
    out += "<h1>The line</h1>\n" + updated_line(snapshot);
    out += stations_section(snapshot) + yield_section(snapshot) + pareto_section(snapshot) +
           last_hour_section(snapshot);
    return out + std::string(page_end);
}

// Each key is the id of an element on the line page, and each value that element whole, its own
// tag included, because the script replaces the element and not its content. A new live section
// needs data-live, an id and an entry here.
std::string figures_json(const LineSnapshot& snapshot) {
    // Counts the same units as last_hour_section without building their rows, as the list is not
    // sent again.
    const size_t last_hour = units_where(snapshot, [&](const Unit& u) {
                                 return u.started >= snapshot.now - std::chrono::hours(1);
                             }).size();
    const nlohmann::json live = {
        {"updated", updated_line(snapshot)},
        {"stations", stations_section(snapshot)},
        {"yield", yield_section(snapshot)},
        {"pareto", pareto_section(snapshot)},
        {"last-hour-count", last_hour_count(last_hour)},
    };
    // The fragments sit under "live", where the script looks them up by id.
    return nlohmann::json{{"live", live}}.dump();
}

// Three outcomes: a hint when nothing was asked for, a note when nothing was found, otherwise the
// table. The query goes back into the page escaped, in the title and the heading. No refresh, as
// the page is the answer to one search.
std::string unit_page(const std::string& query, const std::vector<Unit>& units) {
    std::string out = head("WXTEST unit " + query, 0);
    out += "<h1>Unit " + html_escaped(query) + "</h1>\n";
    if (query.empty()) return out + "<p>Give a serial or a MAC to find.</p>\n" + std::string(page_end);
    if (units.empty())
        return out + "<p class=\"none\">No unit has that serial or MAC.</p>\n" + std::string(page_end);
    out +=
        "<table class=\"units\">\n<tr><th>Started</th><th>Serial</th><th>MAC</th><th>Verdict</th>"
        "<th>Retest</th><th>Product</th><th>Plan "
        "version</th><th>Station</th><th>Operator</th><th>Run</th></tr>\n";
    // In the order given, unlike the last hour's list, so a history that comes oldest first reads
    // downwards from the first test.
    for (const Unit& unit : units) out += unit_row(unit, true);
    return out + "</table>\n" + std::string(page_end);
}

// Escapes the target's name for HTML but does not hide a password in it; the caller passes a name
// fit to be shown.
std::string unavailable_page(const Unavailable& unavailable, const std::string& shown_target) {
    std::string out = head("WXTEST line: results database unavailable", 0);
    out += "<h1>The results database is unavailable</h1>\n<p class=\"unavailable\">" +
           html_escaped(shown_target + ": " + unavailable.reason) + "</p>\n";
    // Tests for presence, not for a value other than 0, so a database where no version was found
    // shows 0.
    if (unavailable.schema_version)
        out += "<p>Schema version found: <span class=\"schema-version\">" +
               std::to_string(*unavailable.schema_version) + "</span>.</p>\n";
    return out + "<p>The page answers again as soon as the database does.</p>\n" + std::string(page_end);
}

std::string not_found_page(const std::string& what) {
    return head("WXTEST line: not found", 0) + "<h1>Not found</h1>\n<p>" + html_escaped(what) + "</p>\n" +
           std::string(page_end);
}

// Writes the families one after another, each head followed by all its samples. The figures may be
// older than the request: when the latest read failed, wxtest_database_up is 0 and the counts are
// those of the last good read.
std::string metrics_text(const MetricsFigures& figures) {
    std::string out =
        metric_head(database_up_metric) + sample(database_up_metric, {}, figures.database_up ? "1" : "0");
    // Pairs of station and product from both counters, so the two verdict families show the same
    // series even when one of them has no count yet for a pair. The set drops duplicates and fixes
    // the order of the output.
    std::set<std::pair<std::string, std::string>> tested;
    for (const Counters* counters : {&figures.units, &figures.first_tests})
        for (const auto& [key, count] : *counters) tested.insert({std::get<0>(key), std::get<1>(key)});
    out += verdict_family(units_metric, figures.units, tested);
    out += verdict_family(first_tests_metric, figures.first_tests, tested);
    out += metric_head(failures_metric);
    // Causes are not known beforehand, so there is no row of zeros here: a cause appears with its
    // first count.
    for (const auto& [key, count] : figures.failures)
        out += sample(
            failures_metric,
            {{"station", std::get<0>(key)}, {"product", std::get<1>(key)}, {"cause", std::get<2>(key)}},
            std::to_string(count));
    // A station without a heartbeat gets no sample, as 0 would read as a time in 1970. Times are
    // written in seconds with three decimals, down to the millisecond.
    out += metric_head(heartbeat_metric);
    for (const Station& station : figures.stations)
        if (station.last_seen)
            out += sample(
                heartbeat_metric, {{"station", station.name}},
                number(std::chrono::duration<double>(station.last_seen->time_since_epoch()).count(), 3));
    out += metric_head(state_metric);
    // Three samples per station, of which the one for its current state is 1, so a change of state
    // moves the 1 from one series to another.
    for (const Station& station : figures.stations)
        for (StationState state : station_states)
            out += sample(state_metric, {{"station", station.name}, {"state", state_name(state)}},
                          state == station.state ? "1" : "0");
    return out;
}

// Puts the line's rules after the report's, so that between rules of equal weight these win. The
// classes testing and lost are the ones verdict_cell writes, and a new state there needs its
// colour here.
std::string style_sheet() {
    return std::string(report::html_style_sheet()) + R"CSS(
nav { margin-bottom: 1em; padding: 0.3em 0.5em; background: #eeeeee; }
nav a { margin-right: 1.5em; font-weight: bold; }
nav form { display: inline; }
.testing { background: #d8f0d8; }
.idle { background: #e8e8e8; }
.lost { background: #f6d0d0; }
.unavailable { font-weight: bold; color: #a00000; }
#refresh-status { color: #a00000; }
.pareto .example { color: #555555; }
)CSS";
}

// The pages' icon: a green bar over a red one, yield and failures.
const char* const icon_svg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\"><rect x=\"1\" y=\"2\" width=\"14\" "
    "height=\"6\" fill=\"#1a8a3a\"/><rect x=\"1\" y=\"10\" width=\"5\" height=\"4\" "
    "fill=\"#d00000\"/></svg>\n";

// Fetches the line's figures (not the page) and puts them in place of the old ones: each
// element marked data-live by the one of its id the figures carry. Without the script the
// page is whole, only not refreshed.
const char* const refresh_script = R"JS('use strict';
(function () {
  var seconds = Number(document.body.getAttribute('data-refresh')) || 5;
  function status(text) {
    var element = document.getElementById('refresh-status');
    if (element) element.textContent = text;
  }
  function refresh() {
    fetch('/figures.json', { cache: 'no-store', credentials: 'same-origin' })
      .then(function (response) {
        if (!response.ok) throw new Error('HTTP ' + response.status);
        return response.json();
      })
      .then(function (figures) {
        document.querySelectorAll('[data-live]').forEach(function (old) {
          if (!Object.prototype.hasOwnProperty.call(figures.live, old.id)) return;
          var fresh = document.createElement('template');
          fresh.innerHTML = figures.live[old.id];
          if (fresh.content.firstElementChild) old.replaceWith(fresh.content.firstElementChild);
        });
        status('');
      })
      .catch(function (error) {
        status('(not refreshed: ' + error.message + ')');
      })
      .finally(function () {
        window.setTimeout(refresh, seconds * 1000);
      });
  }
  window.setTimeout(refresh, seconds * 1000);
})();
)JS";

}   // namespace line
