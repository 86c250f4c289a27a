/*
 * Turns a run's record into an HTML page: a verdict banner, the run's data and a section for each
 * unit with tables and two SVG figures. A sink gathers the record while the run reports its events
 * and writes the page once, at the run's end; html_page makes the same page from a record filled
 * elsewhere. Steps are folded into summaries by kind as they come: the banner, the summary table
 * and the figures draw on those, while the step tables, counters and measurements use the kept
 * steps, whose number is bounded. For a figure, summaries become points, the points fix a scale,
 * and axes, limits and series are drawn on it in that order, since SVG paints later elements over
 * earlier ones.
 */
#include "report/html_report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "report/targets.h"
#include "report/text.h"

namespace report {
namespace {

std::string escaped(std::string_view text) { return html_escaped(text); }

// Fixed notation without an exponent, for coordinates and table cells alike; the buffer holds 47
// characters and snprintf cuts what is longer.
std::string number(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The class names are tied to strings in the code below: verdict_banner picks pass, marginal,
// fail, interrupted or lost, and step_table uses verdict_name's text as a class. A name changed on
// one side alone loses its colour without any error. `white-space: pre` keeps runs of blanks in a
// cell as they were given.
constexpr std::string_view style_sheet = R"CSS(
body { font-family: sans-serif; margin: 1.5em; color: #111; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #999; padding: 0.15em 0.5em; text-align: left; white-space: pre; }
td.number { text-align: right; }
.pass { background: #d8f0d8; }
.fail { background: #f6d0d0; }
.interrupted { background: #f6ecc8; }
.marginal { background: #f6e0b0; }
.banner { font-size: 2em; font-weight: bold; padding: 0.3em 0.6em; margin: 0.3em 0 0.8em; border: 3px solid; }
.banner.pass { background: #1a8a3a; color: #ffffff; border-color: #0d5a22; }
.banner.marginal { background: #e08000; color: #111111; border-color: #8a4f00; }
.banner.fail { background: #c00000; color: #ffffff; border-color: #700000; }
.banner.interrupted { background: #f6ecc8; color: #111111; border-color: #8a7a30; }
.banner.lost { background: #5a5a5a; color: #ffffff; border-color: #2a2a2a; }
.figures { display: flex; flex-wrap: wrap; gap: 1em; }
figure { margin: 0; width: 470px; }
figcaption { font-size: 0.85em; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0.1em 1em; }
dt { font-weight: bold; }
dd { margin: 0; }
svg text { font-family: sans-serif; font-size: 11px; }
)CSS";

// The figures' geometry: frame sizes on the wire (the length handed to the chip plus the
// 4-byte FCS) from 0 to 1536 across; up, the figure's values, scaled to the data shown.
constexpr int chart_width = 470, CHART_HEIGHT = 320;
// The space around the plot is in use: grid labels end left of 62, the labels of the limits start
// right of 370, and below 255 come the tick labels (+18), the axis title (+34) and the legend, 10
// above the bottom edge. Moving one of these bounds means checking what is drawn beyond it.
constexpr int plot_left = 62, PLOT_RIGHT = 370, PLOT_TOP = 15, PLOT_BOTTOM = 255;
constexpr double chart_size_end = 1536;
constexpr int size_ticks[] = {64, 512, 1024, 1518};
// Grid lines up a figure fall on multiples of a round step, 1, 2 or 5 times a power of
// ten, the smallest that gives at most this many lines over the figure's range.
constexpr int most_grid_lines = 6;
// In rising order, because round_scale takes the first step that fits and relies on that being the
// smallest.
constexpr int step_mantissas[] = {1, 2, 5};

// Maps a frame size to a pixel, linearly over the 308 pixels of the plot: 0 gives 62, 768 gives
// 216, 1536 gives 370. Sizes outside 0 to 1536 are held at the edge, so nothing is drawn past the
// frame.
double chart_x(double frame_size) {
    return plot_left +
           (PLOT_RIGHT - plot_left) * std::clamp(frame_size, 0.0, chart_size_end) / chart_size_end;
}

// The values a figure shows up its axis, from one multiple of its grid step to another:
// a grid line at each multiple from first to last.
struct Scale {
    // Kept as whole multiples of the step, not as values, so that grid lines can be counted and
    // stepped through without rounding errors adding up. `last` has to be above `first`, since y()
    // divides by the distance between them.
    int64_t first = 0, last = 4;       // the multiples of the step at the bottom and the top
    int mantissa = 1, exponent = -1;   // the step: mantissa times ten to the exponent
    double step() const {
        // Divided rather than multiplied by a power of ten below 1, so 0.005 is the nearest double.
        return exponent < 0 ? mantissa / std::pow(10.0, -exponent) : mantissa * std::pow(10.0, exponent);
    }
    // Multiplies in whole numbers first and rounds once at the division: multiple 47 of the step
    // 0.02 is 94 / 100, the double nearest 0.94, where 47 times an already rounded 0.02 could be a
    // neighbour of it.
    double grid(int64_t multiple) const {
        return exponent < 0 ? static_cast<double>(multiple * mantissa) / std::pow(10.0, -exponent)
                            : static_cast<double>(multiple * mantissa) * std::pow(10.0, exponent);
    }
    double low() const { return grid(first); }
    double high() const { return grid(last); }
    // The decimals that show a grid value exactly, in units of ten to `unit_exponent`.
    int decimals(int unit_exponent = 0) const { return std::max(0, unit_exponent - exponent); }
    // SVG's y grows downwards, so low() lies at 255 and high() at 15. On a scale from 0.94 to 1.02
    // the value 0.97 is 3/8 of the way up: 255 - 240 * 0.375 = 165. A value outside the scale is
    // held at its edge.
    double y(double value) const {
        return PLOT_BOTTOM -
               (PLOT_BOTTOM - PLOT_TOP) * (std::clamp(value, low(), high()) - low()) / (high() - low());
    }
};

// The scale over low-high (low below high) with the smallest round step that makes at
// most most_grid_lines lines from low rounded down to high rounded up to its multiples,
// none finer than ten to least_exponent.
Scale round_scale(double low, double high, int least_exponent) {
    // Tries the steps from the finest up (1, 2, 5, 10, 20, ... times the least power), so the
    // first that fits is the smallest. For 0.945 to 1.005 the step 0.01 needs the multiples 94 to
    // 101, eight lines; 0.02 needs 47 to 51, five lines, and is taken, giving an axis from 0.94 to
    // 1.02.
    for (int exponent = least_exponent; exponent <= 15; ++exponent)
        for (int mantissa : step_mantissas) {
            Scale scale;
            scale.mantissa = mantissa;
            scale.exponent = exponent;
            const double step = scale.step();
            // The 1e-9 absorbs the division's rounding: 0.3 / 0.1 comes out just below 3, and a
            // plain floor would add a grid interval below a bound that already lies on a line. The
            // ceil of the upper bound is eased the same way.
            scale.first = static_cast<int64_t>(std::floor(low / step + 1e-9));
            scale.last = static_cast<int64_t>(std::ceil(high / step - 1e-9));
            // A range that falls on a single multiple still gets one interval, or y() would divide
            // by zero.
            if (scale.last == scale.first) ++scale.last;
            if (scale.last - scale.first + 1 <= most_grid_lines) return scale;
        }
    // Reached when not even 5 times ten to the 15 is coarse enough; the default scale, 0 to 0.4 in
    // steps of 0.1, is still one that y() can work with.
    return {};
}

// Modes count from 1, the table from 0. Mode 0 and modes past the table's end share its last
// colour instead of reading outside it.
const char* mode_colour(uint16_t mode) {
    constexpr size_t count = sizeof mode_colours / sizeof mode_colours[0];
    return mode >= 1 && mode <= count ? mode_colours[mode - 1] : mode_colours[count - 1];
}

// `attributes` goes into the tag as it stands, so callers must pass finished markup. Coordinates
// are rounded to a tenth of a pixel.
std::string svg_line(double x1, double y1, double x2, double y2, std::string_view attributes) {
    return "<line x1=\"" + number(x1, 1) + "\" y1=\"" + number(y1, 1) + "\" x2=\"" + number(x2, 1) +
           "\" y2=\"" + number(y2, 1) + "\" " + std::string(attributes) + "/>\n";
}

// Escapes `text` but neither `anchor` nor `cls`; those two must be plain words from the code. The
// y given is the text's baseline, which is why callers add 4 to centre a label on a line.
std::string svg_text(double x, double y, std::string_view anchor, std::string_view text,
                     std::string_view cls = "") {
    return "<text" + (cls.empty() ? std::string() : " class=\"" + std::string(cls) + "\"") + " x=\"" +
           number(x, 1) + "\" y=\"" + number(y, 1) + "\" text-anchor=\"" + std::string(anchor) + "\">" +
           escaped(text) + "</text>\n";
}

// What the figures take of one kind of advanced step: its frame sizes on the wire, its
// figures (the mean over its steps), how its worst step was judged and the ratio's limits
// that applied.
struct ChartPoint {
    // A summary reduced to what is drawn. `first` equal to `last` makes it a point, a range makes
    // it a bar; chart_series tells them apart by that alone.
    uint16_t mode = 0;
    int first = 0, last = 0;   // on the wire
    double steps = 1;          // how many steps the figures are the mean of
    double ratio = 0;
    double received_per_s = 0;
    Outcome outcome = Outcome::Pass;
    std::optional<double> low, marginal_low;   // of the ratio
};

// Gives nothing for a basic test, a kind without a frame size or one without steps; the last check
// also keeps the means below from dividing by zero. A size_end below size_start counts as a single
// size: start 60 and end 0 give 64 to 64 on the wire. One failed step marks the whole kind as
// failed, however many passed, and failed outweighs marginal.
std::optional<ChartPoint> chart_point(const StepSummary& kind) {
    if (kind.test != "advanced" || kind.size_start == 0 || kind.steps == 0) return std::nullopt;
    ChartPoint point;
    point.mode = kind.mode;
    point.first = kind.size_start + fcs_bytes;
    point.last = std::max(kind.size_start, kind.size_end) + fcs_bytes;
    point.steps = static_cast<double>(kind.steps);
    point.ratio = kind.ratio_sum / point.steps;
    point.received_per_s = kind.received_per_s_sum / point.steps;
    point.outcome = kind.failed ? Outcome::Fail : kind.marginal ? Outcome::Marginal : Outcome::Pass;
    point.low = kind.ratio_low;
    point.marginal_low = kind.ratio_marginal_low;
    return point;
}

// The ratio's limits of a step: --min-ratio, or its plan's measurement of the ratio.
void ratio_limits_of(const StepRecord& step, std::optional<double>& low,
                     std::optional<double>& marginal_low) {
    // Cleared first, because the caller's variables may still hold the limits of an earlier step.
    // A min_ratio of 0 means no limit, and so no line in the figure.
    low.reset();
    marginal_low.reset();
    if (step.limits.min_ratio > 0) low = step.limits.min_ratio;
    for (const Measurement& m : step.measurements)
        if (m.name == "ratio") {
            // The plan's own lower limit replaces min_ratio when it is above 0; otherwise
            // min_ratio stays. The marginal limit has no other source, so it follows the
            // measurement even when that has none.
            if (m.limits.low && *m.limits.low > 0) low = m.limits.low;
            marginal_low = m.limits.marginal_low;
        }
}

// One figure: what it plots of a point, its title and how its values read.
struct Figure {
    // Used as the class of the <svg> element; the title becomes its <title>, which viewers show as
    // a tooltip and read aloud.
    const char* cls;
    const char* title;
    // Plain function pointers, so that the two figures can be constexpr; lambdas without captures
    // convert to them.
    double (*value)(const ChartPoint&);
    // A grid value with the digits that show it exactly, and a point's value as it reads.
    std::string (*grid_shown)(double value, const Scale& scale);
    // Apart from grid_shown because a point's value rarely falls on a grid line: it gets a fixed
    // precision instead of the digits of the grid step.
    std::string (*point_shown)(double value);
    bool ratio;           // the line rate and the ratio's limits belong in it
    int least_exponent;   // of its grid step: no fraction of a byte per second
};

std::string ratio_grid_shown(double value, const Scale& scale) { return number(value, scale.decimals()); }
std::string ratio_point_shown(double value) { return number(value, 3); }

// A rate in MB/s, kB/s or B/s, the unit taken by the size of `top`.
struct RateUnit {
    // The smallest value that is shown in this unit; `exponent` is the power of ten a value is
    // divided by.
    double from;
    int exponent;
    const char* name;
};
// Largest first, since rate_unit takes the first unit whose `from` is reached. The last one starts
// at 0 and so takes whatever is left.
constexpr RateUnit rate_units[] = {{1e6, 6, " MB/s"}, {1e3, 3, " kB/s"}, {0, 0, " B/s"}};

const RateUnit& rate_unit(double top) {
    for (const RateUnit& unit : rate_units)
        if (top >= unit.from) return unit;
    return rate_units[std::size(rate_units) - 1];
}

// The unit comes from the top of the axis and not from the value, so that the labels of one axis
// share a unit. With a top of 1,500,000 and a step of 500,000 (5 times ten to the 5) the unit is
// MB/s with 6 - 5 = 1 decimal: 0.0, 0.5, 1.0 and 1.5 MB/s.
std::string rate_grid_shown(double value, const Scale& scale) {
    const RateUnit& unit = rate_unit(scale.high());
    return number(value / std::pow(10.0, unit.exponent), scale.decimals(unit.exponent)) + unit.name;
}

// Here the value picks its own unit, so a tooltip may use another than the axis: 11,900,000 reads
// 11.90 MB/s, 45,600 reads 45.6 kB/s and 820 reads 820 B/s.
std::string rate_point_shown(double value) {
    const RateUnit& unit = rate_unit(value);
    return number(value / std::pow(10.0, unit.exponent), unit.exponent == 6   ? 2
                                                         : unit.exponent == 3 ? 1
                                                                              : 0) +
           unit.name;
}

// A limit as it was given, with as many decimals as it needs (0.95, 0.9525).
std::string limit_shown(double limit) {
    // Prints with ever more decimals until the text reads back as the same number to within 1e-9:
    // 0.95 fails with none and with one, and is shown with two. A limit that needs more than five
    // falls through to six.
    for (int decimals = 0; decimals < 6; ++decimals)
        if (std::fabs(std::stod(number(limit, decimals)) - limit) < 1e-9) return number(limit, decimals);
    return number(limit, 6);
}

// The values follow the order of Figure's fields. The closing -6 lets the grid step go down to a
// millionth, for ratios that lie very close together.
constexpr Figure transmit_figure = {"throughput",
                                    "Transmit: ratio of line rate against frame size on the wire",
                                    [](const ChartPoint& p) { return p.ratio; },
                                    ratio_grid_shown,
                                    ratio_point_shown,
                                    true,
                                    -6};
// The least exponent 0 keeps the grid step at one byte per second or more, which the labels in
// B/s, written without decimals, rely on.
constexpr Figure receive_figure = {"received",
                                   "Receive: bytes per second received against frame size on the wire",
                                   [](const ChartPoint& p) { return p.received_per_s; },
                                   rate_grid_shown,
                                   rate_point_shown,
                                   false,
                                   0};

// The scale of a figure: its values and limits with a margin, the ratio's line rate
// always in it; the received rate from 0, so that nothing received lies on the axis.
Scale scale_of(const Figure& figure, const std::vector<ChartPoint>& points) {
    // Starting both ends of the ratio at 1.0 is what keeps the line rate on the axis; the rate
    // starts at 0 for the same reason.
    double low = figure.ratio ? 1.0 : 0.0, high = figure.ratio ? 1.0 : 0.0;
    for (const ChartPoint& p : points) {
        low = std::min(low, figure.value(p));
        high = std::max(high, figure.value(p));
        // The limits count as well as the values, or a limit far below the measured points would
        // be clamped to the bottom edge and drawn in the wrong place.
        for (const std::optional<double>& limit : {p.low, p.marginal_low})
            if (figure.ratio && limit) low = std::min(low, *limit), high = std::max(high, *limit);
    }
    // 5 % of headroom keeps the highest point off the upper edge. When nothing was received, the
    // axis runs from 0 to 1, because round_scale needs a high above its low.
    if (!figure.ratio) return round_scale(0, high > 0 ? high * 1.05 : 1, figure.least_exponent);
    // A tenth of the range at each end, with the range taken as at least 0.02, so that points
    // lying all at 1.0 still get an axis: margin 0.002, from 0.998 to 1.002. The lower end is held
    // at 0, as a ratio cannot be negative.
    const double margin = std::max(high - low, 0.02) * 0.1;
    return round_scale(std::max(0.0, low - margin), high + margin, figure.least_exponent);
}

std::string chart_axes(const Figure& figure, const Scale& scale) {
    std::string out;
    // Counts in multiples, both ends included; adding up the step as a double could drop the last
    // line through rounding.
    for (int64_t multiple = scale.first; multiple <= scale.last; ++multiple) {
        const double value = scale.grid(multiple);
        out += svg_line(plot_left, scale.y(value), PLOT_RIGHT, scale.y(value),
                        "class=\"grid\" stroke=\"#dddddd\"");
        out +=
            svg_text(plot_left - 6, scale.y(value) + 4, "end", figure.grid_shown(value, scale), "grid-label");
    }
    for (int size : size_ticks) {
        out += svg_line(chart_x(size), PLOT_BOTTOM, chart_x(size), PLOT_BOTTOM + 5, "stroke=\"#111111\"");
        out += svg_text(chart_x(size), PLOT_BOTTOM + 18, "middle", std::to_string(size));
    }
    // Drawn after the grid, whose lowest line lies exactly where the bottom axis does, so that the
    // dark line covers the light one.
    out += svg_line(plot_left, PLOT_BOTTOM, PLOT_RIGHT, PLOT_BOTTOM, "stroke=\"#111111\"");
    out += svg_line(plot_left, PLOT_TOP, plot_left, PLOT_BOTTOM, "stroke=\"#111111\"");
    out +=
        svg_text((plot_left + PLOT_RIGHT) / 2.0, PLOT_BOTTOM + 34, "middle", "frame size on the wire, bytes");
    return out;
}

// The ratio's references: the line rate, each lower limit, and the marginal band above
// it, each labelled with its value right of the plot; labels that would overlap are moved
// down, each still naming its value.
std::string ratio_limits(const Scale& scale, const std::vector<ChartPoint>& points) {
    // Both maps serve as ordered sets and their bool is not used: a limit shared by many modes is
    // drawn and labelled once. A band is added just when its marginal limit lies above the low
    // one, which keeps the rectangle's height positive.
    std::map<std::pair<double, double>, bool> bands;
    std::map<double, bool> limits;
    for (const ChartPoint& p : points) {
        if (p.low) limits[*p.low] = true;
        if (p.low && p.marginal_low && *p.marginal_low > *p.low) bands[{*p.low, *p.marginal_low}] = true;
    }
    // `y` starts at the height of the line it names and is moved down when labels would overlap;
    // the line itself stays.
    struct Label {
        double y;
        std::string text, cls;
    };
    std::vector<Label> labels = {{scale.y(1.0), "line rate", "line-rate-label"}};
    std::string out;
    // The bands go first so that the line rate and the limits are painted over them. A band's
    // upper edge is its marginal limit, as y falls with a rising value: on an axis from 0.94 to
    // 1.02 the band 0.95 to 0.97 starts at 165 and is 225 - 165 = 60 high.
    for (const auto& [band, unused] : bands) {
        out += "<rect class=\"marginal-band\" x=\"" + number(plot_left, 1) + "\" y=\"" +
               number(scale.y(band.second), 1) + "\" width=\"" + number(PLOT_RIGHT - plot_left, 1) +
               "\" height=\"" + number(scale.y(band.first) - scale.y(band.second), 1) + "\" fill=\"" +
               MARGINAL_BAND_COLOUR + "\"/>\n";
        labels.push_back({scale.y(band.second), "marginal " + limit_shown(band.second), "marginal-label"});
    }
    out += svg_line(plot_left, scale.y(1.0), PLOT_RIGHT, scale.y(1.0),
                    std::string("class=\"line-rate\" stroke=\"") + LINE_RATE_COLOUR +
                        "\" stroke-width=\"3\" stroke-dasharray=\"8 4\"");
    for (const auto& [limit, unused] : limits) {
        out += svg_line(plot_left, scale.y(limit), PLOT_RIGHT, scale.y(limit),
                        std::string("class=\"limit\" stroke=\"") + LIMIT_COLOUR + "\" stroke-width=\"3\"");
        labels.push_back({scale.y(limit), "limit " + limit_shown(limit), "limit-label"});
    }
    // Sorted from top to bottom because the loop below compares a label with the one before it.
    // The sort is stable, so labels at the same height keep the order line rate, marginal, limit.
    std::stable_sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.y < b.y; });
    constexpr double label_height = 12;
    // Measures from the neighbour's moved position, so a shift carries on down the column: labels
    // at 75, 80 and 90 end at 75, 87 and 99.
    for (size_t i = 1; i < labels.size(); ++i)
        labels[i].y = std::max(labels[i].y, labels[i - 1].y + label_height);
    for (const Label& label : labels)
        out += svg_text(PLOT_RIGHT + 6, label.y + 4, "start", label.text, label.cls);
    return out;
}

// A point's mark: a circle when it passed, a triangle when marginal, a cross when it
// failed, so that the verdict reads without its colour too.
std::string point_mark(double x, double y, const ChartPoint& point, const std::string& colour,
                       const std::string& tip) {
    // As a child of the shape the title becomes its tooltip, so it has to go inside whichever
    // element is returned. The cross and the triangle have colours of their own; only the circle
    // takes the mode's colour, and the tip names the mode for all three.
    const std::string title = "<title>" + escaped(tip) + "</title>";
    if (point.outcome == Outcome::Fail)
        return "<path class=\"failing-point\" d=\"M" + number(x - 6, 1) + "," + number(y - 6, 1) + " L" +
               number(x + 6, 1) + "," + number(y + 6, 1) + " M" + number(x - 6, 1) + "," + number(y + 6, 1) +
               " L" + number(x + 6, 1) + "," + number(y - 6, 1) + "\" stroke=\"" + FAIL_POINT_COLOUR +
               "\" stroke-width=\"3\" fill=\"none\">" + title + "</path>\n";
    if (point.outcome == Outcome::Marginal)
        return "<polygon class=\"marginal-point\" points=\"" + number(x, 1) + "," + number(y - 7, 1) + " " +
               number(x - 6, 1) + "," + number(y + 5, 1) + " " + number(x + 6, 1) + "," + number(y + 5, 1) +
               "\" fill=\"" + MARGINAL_POINT_COLOUR + "\">" + title + "</polygon>\n";
    return "<circle class=\"point\" cx=\"" + number(x, 1) + "\" cy=\"" + number(y, 1) + "\" r=\"4\" fill=\"" +
           colour + "\">" + title + "</circle>\n";
}

// One mode's points: steps of one frame size are points (their mean, marked by the worst
// verdict among them) joined by a line; steps over a range of sizes are a bar across it.
std::string chart_series(const Figure& figure, const Scale& scale, uint16_t mode,
                         const std::vector<const ChartPoint*>& points, int legend_row) {
    std::string colour = mode_colour(mode);
    std::string out = "<g class=\"mode-" + std::to_string(mode) + "\">\n";
    // Several kinds can fall on one size, for instance when they differ in size_step alone; they
    // are merged into one mark. The map's order by size also makes the joining line run from left
    // to right.
    std::map<int, std::vector<const ChartPoint*>> sizes;
    std::string path, marks;
    for (const ChartPoint* p : points) {
        if (p->first == p->last) sizes[p->first].push_back(p);
        else
            out += svg_line(chart_x(p->first), scale.y(figure.value(*p)), chart_x(p->last),
                            scale.y(figure.value(*p)), "stroke=\"" + colour + "\" stroke-width=\"4\"");
    }
    for (const auto& [size, at_size] : sizes) {
        // A copy, since its outcome is raised below to the worst at this size; the points
        // themselves are shared and const.
        ChartPoint shown = *at_size.front();
        double mean = 0, steps = 0;
        // The total has to be known before the means are weighted by it. Three steps at 0.90 and
        // one at 0.98 give 0.92, where a plain mean of the two kinds would give 0.94.
        for (const ChartPoint* p : at_size) steps += p->steps;
        for (const ChartPoint* p : at_size) {
            mean += figure.value(*p) * p->steps / steps;
            // Ranks the outcomes explicitly, fail over marginal over the rest, so that the result
            // does not hang on the order of the enum's values.
            shown.outcome = std::max(shown.outcome, p->outcome, [](Outcome a, Outcome b) {
                auto rank = [](Outcome o) { return o == Outcome::Fail ? 2 : o == Outcome::Marginal ? 1 : 0; };
                return rank(a) < rank(b);
            });
        }
        double x = chart_x(size), y = scale.y(mean);
        path += (path.empty() ? "" : " ") + number(x, 1) + "," + number(y, 1);
        marks += point_mark(x, y, shown, colour,
                            "mode " + std::to_string(mode) + ", " + std::to_string(size) + " bytes: " +
                                figure.point_shown(mean) + " (" + outcome_name(shown.outcome) + ")");
    }
    // A line needs two sizes; a single one is shown by its mark alone.
    if (sizes.size() > 1)
        out += "<polyline fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"2\" points=\"" + path +
               "\"/>\n";
    // The marks are gathered apart and added after the line, so that it does not run across them.
    out += marks;
    // The legend, a row under the axis.
    const double legend_x = plot_left + 72.0 * legend_row, legend_y = CHART_HEIGHT - 10;
    out +=
        svg_line(legend_x, legend_y, legend_x + 16, legend_y, "stroke=\"" + colour + "\" stroke-width=\"4\"");
    out += svg_text(legend_x + 20, legend_y + 4, "start", "mode " + std::to_string(mode));
    return out + "</g>\n";
}

// Groups the points by mode, holding pointers into `points`, which must stay unchanged meanwhile.
// The map's order gives the legend its rising modes, and one scale over all modes keeps their
// heights comparable.
std::string figure_svg(const Figure& figure, const std::vector<ChartPoint>& points) {
    const Scale scale = scale_of(figure, points);
    std::map<uint16_t, std::vector<const ChartPoint*>> modes;
    for (const ChartPoint& p : points) modes[p.mode].push_back(&p);
    std::string out = "<svg class=\"" + std::string(figure.cls) +
                      "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(chart_width) +
                      "\" height=\"" + std::to_string(CHART_HEIGHT) + "\" viewBox=\"0 0 " +
                      std::to_string(chart_width) + " " + std::to_string(CHART_HEIGHT) +
                      "\" role=\"img\">\n<title>" + escaped(figure.title) + "</title>\n";
    out += chart_axes(figure, scale);
    if (figure.ratio) out += ratio_limits(scale, points);
    int row = 0;
    for (const auto& [mode, of_mode] : modes) out += chart_series(figure, scale, mode, of_mode, row++);
    return out + "</svg>\n";
}

// The transmit side's ratio and the receive side's rate, side by side: a card that sends
// at line rate and receives nothing shows it at a glance.
std::string throughput_figures(const std::vector<const StepSummary*>& summaries) {
    std::vector<ChartPoint> points;
    for (const StepSummary* kind : summaries)
        if (auto point = chart_point(*kind)) points.push_back(*point);
    // Leaves before scaling and drawing, so that a unit with basic tests alone gets a sentence
    // instead of two empty charts.
    if (points.empty()) return "<p>No advanced steps: no throughput figures.</p>\n";
    return "<div class=\"figures\">\n<figure>\n" + figure_svg(transmit_figure, points) +
           "<figcaption>Transmit: ratio of line rate. Circle: passed; triangle: marginal; cross: "
           "failed.</figcaption>\n</figure>\n<figure>\n" +
           figure_svg(receive_figure, points) +
           "<figcaption>Receive: bytes per second received.</figcaption>\n</figure>\n</div>\n";
}

// Basic tests have no frame size.
std::string sizes_shown(const StepRecord& step) { return step.size_start == 0 ? "" : wire_size_text(step); }

// Escapes the text but not the class, which must come from the code.
std::string cell(std::string_view text, std::string_view cls = "") {
    return (cls.empty() ? "<td>" : "<td class=\"" + std::string(cls) + "\">") + escaped(text) + "</td>";
}

// A marginal step has the verdict Pass; without this it would read like any other pass. step_table
// makes the same choice for the cell's colour.
std::string verdict_shown(const StepRecord& step) {
    return step.marginal ? "pass (marginal)" : verdict_name(step.verdict);
}

std::string step_table(const std::vector<const StepRecord*>& steps) {
    std::string out =
        "<table class=\"steps\">\n<tr><th>#</th><th>Test</th><th>Mode</th><th>Size on the "
        "wire</th><th>Verdict</th>"
        "<th>Cause</th><th>Message</th><th>Ratio</th><th>Bytes/s</th><th>Elapsed ms</th></tr>\n";
    for (const StepRecord* step : steps) {
        // The figures at the row's end belong to advanced steps; for others the cells stay empty,
        // so that a 0 is not taken for a measured value. Mode 0 is left blank as well.
        bool advanced = step->test == "advanced";
        out += "<tr>" + cell(std::to_string(step->iteration), "number") + cell(step->test) +
               cell(step->mode ? std::to_string(step->mode) : "") + cell(sizes_shown(*step)) +
               cell(verdict_shown(*step), step->marginal ? "marginal" : verdict_name(step->verdict)) +
               cell(step->cause, "cause") + cell(step->message) +
               cell(advanced ? number(step->ratio, 4) : "", "number") +
               cell(advanced ? number(step->bytes_per_s, 0) : "", "number") +
               cell(advanced ? std::to_string(step->elapsed_ms) : "", "number") + "</tr>\n";
    }
    return out + "</table>\n";
}

// No bound gives an empty cell, which is not the same as a bound of 0. Whole numbers are shown
// without decimals, others with four: 5 reads 5 and 0.95 reads 0.9500.
std::string bound_cell(const std::optional<double>& bound) {
    return cell(
        bound ? number(*bound, *bound == static_cast<double>(static_cast<int64_t>(*bound)) ? 0 : 4) : "",
        "number");
}

// The measurements of the steps that failed or passed only just, against their limits.
std::string judged_measurements(const std::vector<const StepRecord*>& steps) {
    std::string out;
    for (const StepRecord* step : steps) {
        // Skips steps without measurements and those that passed outside a marginal band. A
        // marginal step has to be let in by its flag, as its verdict is Pass.
        if (step->measurements.empty() || (step->verdict == Verdict::Pass && !step->marginal)) continue;
        out += "<h4>" +
               escaped(step->test + " mode " + std::to_string(step->mode) + " size " + sizes_shown(*step) +
                       ", iteration " + std::to_string(step->iteration) + ": " + step->message) +
               "</h4>\n<table class=\"measurements\">\n<tr><th>Measurement</th><th>Value</th><th>Unit</th>"
               "<th>Low</th><th>Marginal low</th><th>Marginal high</th><th>High</th><th>Outcome</th></tr>\n";
        for (const Measurement& m : step->measurements) {
            // Ratios lie near 1 and need their four decimals; values in other units are rounded to
            // whole numbers.
            const bool fraction = m.unit == "ratio";
            out += "<tr>" + cell(m.name) + cell(number(m.value, fraction ? 4 : 0), "number") + cell(m.unit) +
                   bound_cell(m.limits.low) + bound_cell(m.limits.marginal_low) +
                   bound_cell(m.limits.marginal_high) + bound_cell(m.limits.high) +
                   cell(outcome_name(m.outcome), m.outcome == Outcome::Marginal ? "marginal"
                                                 : m.outcome == Outcome::Fail   ? "fail"
                                                                                : "pass") +
                   "</tr>\n";
        }
        out += "</table>\n";
    }
    // The heading is added once something was listed, so a run without such steps shows no empty
    // part; failing_counters ends the same way.
    return out.empty() ? out : "<h3>Measurements of the failing and marginal steps</h3>\n" + out;
}

std::string failing_counters(const std::vector<const StepRecord*>& steps) {
    std::string out;
    for (const StepRecord* step : steps) {
        if (step->verdict != Verdict::Fail || step->counters.empty()) continue;
        out += "<h4>" +
               escaped(step->test + " mode " + std::to_string(step->mode) + " size " + sizes_shown(*step) +
                       ", iteration " + std::to_string(step->iteration) + ": " + step->message) +
               "</h4>\n<table class=\"counters\">\n<tr><th>Counter</th><th>Value</th></tr>\n";
        for (const Counter& counter : step->counters)
            out += "<tr>" + cell(counter.name) + cell(std::to_string(counter.value), "number") + "</tr>\n";
        // States the limits this very step was judged by, since they can differ from step to step.
        out += "</table>\n<p>Limits: at most " + std::to_string(step->limits.max_errors) +
               " errors per counter, ratio at least " + number(step->limits.min_ratio, 3) + ", " +
               std::to_string(step->limits.in_flight) + " frames in flight" +
               (step->limits.soft_crc ? ", SOFT CRC counted" : "") + ".</p>\n";
    }
    return out.empty() ? out : "<h3>Counters of the failing steps</h3>\n" + out;
}

// The run's verdict in colour and in words: PASS, MARGINAL (passed, with a measurement in
// its marginal band), FAIL or INTERRUPTED, with how many steps made it so.
std::string verdict_banner(const RunRecord& record, const std::vector<StepSummary>& summaries) {
    // Summed from the summaries and not from the kept steps, so the totals also count steps that
    // were left out of the step table.
    uint64_t failed = 0, marginal = 0, all = 0;
    for (const StepSummary& kind : summaries) {
        failed += kind.failed;
        marginal += kind.marginal;
        all += kind.steps;
    }
    const std::string steps = " of " + std::to_string(all) + " steps";
    std::string cls, words;
    // The order of the branches decides. A run without an end is told by its state first, as its
    // end holds no verdict to go by. An interrupted run comes before a failed one, so failures in
    // a run that was stopped show as INTERRUPTED, and a failure comes before a marginal step.
    if (!record.ended && record.state == "lost") {
        cls = "lost";
        words = "LOST: its station went silent before the run's end";
    } else if (!record.ended && record.state == "running") {
        cls = "interrupted";
        words = "RUNNING: the run has not ended yet";
    } else if (!record.ended || record.end.interrupted || record.end.verdict == Verdict::Interrupted) {
        cls = "interrupted";
        words = "INTERRUPTED: the run was stopped before its end";
    } else if (record.end.verdict == Verdict::Fail || failed > 0) {
        cls = "fail";
        // A run can fail without a failed step; then the exit code is the only reason there is to
        // give.
        words = failed > 0 ? "FAIL: " + std::to_string(failed) + steps + " failed"
                           : "FAIL: exit code " + std::to_string(record.end.exit_code);
    } else if (marginal > 0) {
        cls = "marginal";
        words = "MARGINAL: passed; " + std::to_string(marginal) + steps + " within a marginal band";
    } else {
        cls = "pass";
        // `steps` reads " of 12 steps"; dropping its first three characters leaves " 12 steps",
        // for "PASS: all 12 steps passed". With no step at all the banner says so.
        words = "PASS: " + (all == 0 ? std::string("no step ran") : "all" + steps.substr(3) + " passed");
    }
    return "<p class=\"banner " + cls + "\">" + escaped(words) + "</p>\n";
}

std::string run_summary(const RunRecord& record) {
    std::string out = "<dl class=\"run\">\n";
    // Escapes name and value, so callers pass plain text and must not escape it beforehand.
    auto item = [&out](std::string_view name, std::string_view value) {
        out += "<dt>" + escaped(name) + "</dt><dd>" + escaped(value) + "</dd>\n";
    };
    item("Station", record.run.station);
    item("Program", record.run.program_version);
    item("Started", rfc3339_utc(record.run.start));
    if (!record.state.empty()) item("State", record.state);
    if (record.ended) {
        item("Ended", rfc3339_utc(record.end.end));
        item("Verdict", std::string(verdict_name(record.end.verdict)) +
                            (record.end.interrupted ? " (interrupted)" : ""));
        item("Exit code", std::to_string(record.end.exit_code));
    }
    if (!record.run.operator_id.empty()) item("Operator", record.run.operator_id);
    if (!record.end.stored.empty()) item("Results", record.end.stored);
    item("Bench", record.run.bench.empty() ? "(default)" : record.run.bench);
    const PlanInfo& plan = record.run.plan;
    item("Plan", plan.title() + (plan.product.empty() ? "" : ": " + plan.product) +
                     (plan.part_number.empty() ? "" : ", part number " + plan.part_number) +
                     (plan.version.empty() ? "" : ", version " + plan.version));
    item("Plan SHA-256", plan.sha256);
    // The options one to a row, each value as it was given (a serial may hold blanks, '='
    // or quotes), and the command line that runs the plan again.
    std::string options, command_line;
    // The command line is held back while the options are listed, because it can stand anywhere
    // among them and belongs in the list above the table. Options with an empty value are left
    // out.
    for (const auto& [name, value] : record.run.options) {
        if (name == "command_line") command_line = value;
        else if (!value.empty()) options += "<tr>" + cell("--" + name) + cell(value) + "</tr>\n";
    }
    if (!command_line.empty()) item("Command line", command_line);
    out += "</dl>\n";
    if (!options.empty())
        out += "<table class=\"options\">\n<tr><th>Option</th><th>Value</th></tr>\n" + options + "</table>\n";
    return out;
}

// One row per kind of step: how many, their verdicts, and the ratio's range.
std::string summary_table(const std::vector<const StepSummary*>& summaries) {
    std::string out =
        "<table class=\"summary\">\n<tr><th>Test</th><th>Mode</th><th>Size on the wire</th><th>Steps</th>"
        "<th>Passed</th><th>Marginal</th><th>Failed</th><th>Interrupted</th><th>Ratio min</th>"
        "<th>Ratio mean</th><th>Ratio max</th></tr>\n";
    for (const StepSummary* k : summaries) {
        const bool advanced = k->test == "advanced";
        // A step made just to carry the three sizes, so that a summary's sizes read exactly as
        // those in the step table.
        StepRecord sizes;
        sizes.size_start = k->size_start;
        sizes.size_end = k->size_end;
        sizes.size_step = k->size_step;
        // The mean is left blank for a kind without steps, where it would divide by zero.
        out += "<tr>" + cell(k->test) + cell(k->mode ? std::to_string(k->mode) : "") +
               cell(sizes_shown(sizes)) + cell(std::to_string(k->steps), "number") +
               cell(std::to_string(k->passed), "number") + cell(std::to_string(k->marginal), "number") +
               cell(std::to_string(k->failed), "number") + cell(std::to_string(k->interrupted), "number") +
               cell(advanced ? number(k->ratio_min, 4) : "", "number") +
               cell(advanced && k->steps ? number(k->ratio_sum / double(k->steps), 4) : "", "number") +
               cell(advanced ? number(k->ratio_max, 4) : "", "number") + "</tr>\n";
    }
    return out + "</table>\n";
}

// A unit that has no verdict in a run without an end is as its run is (running, lost).
std::string unit_shown(const AdapterRecord& unit, const RunRecord& record) {
    // Applies to the verdict Interrupted alone: a unit that already passed or failed keeps its
    // verdict while the run goes on. A unit of a running run reads "testing", of a lost one
    // "lost".
    if (!record.ended && unit.verdict == UnitVerdict::Interrupted && !record.state.empty())
        return record.state == "running" ? "testing" : record.state;
    return unit_verdict_name(unit.verdict);
}

std::string adapter_section(const AdapterRecord& adapter, const RunRecord& record,
                            const std::vector<StepSummary>& all_summaries) {
    // Picks out what belongs to this unit by its socket. The pointers lead into `record` and
    // `all_summaries`, which must outlive the section's making.
    std::vector<const StepRecord*> steps;
    for (const auto& [socket, step] : record.steps)
        if (socket == adapter.base) steps.push_back(&step);
    std::vector<const StepSummary*> summaries;
    for (const StepSummary& k : all_summaries)
        if (k.socket == adapter.base) summaries.push_back(&k);
    char base[8];
    // The socket's base in capital hexadecimal digits without a prefix: 768 reads 300.
    std::snprintf(base, sizeof base, "%X", adapter.base);
    std::string out = "<section class=\"adapter\">\n<h2>Unit in socket " + std::string(base) +
                      (adapter.serial.empty() ? "" : ", serial " + escaped(adapter.serial)) + ": " +
                      unit_shown(adapter, record) +
                      (adapter.cause.empty() ? "" : " (" + escaped(adapter.cause) + ")") + "</h2>\n" +
                      (adapter.mac.empty() ? "<p>No card answered the probe.</p>\n"
                                           : "<p>MAC " + escaped(adapter.mac) + ", " +
                                                 escaped(adapter.width) + " data port</p>\n");
    if (adapter.retest_confirmed)
        out += "<p>Retest confirmed: the unit had passed before and is tested again.</p>\n";
    out += "<h3>Summary</h3>\n" + summary_table(summaries);
    out += step_table(steps);
    // The number is the whole run's and not this unit's, so the sections of a run with several
    // units repeat it.
    if (record.steps_left_out != 0)
        out += "<p>" + std::to_string(record.steps_left_out) +
               " later steps of the run are in the summary only.</p>\n";
    // Takes the summaries, so the figures cover the steps that the table above had to leave out.
    out += "<h3>Throughput against frame size</h3>\n" + throughput_figures(summaries);
    out += failing_counters(steps);
    out += judged_measurements(steps);
    return out + "</section>\n";
}

// Collects the run in a RunRecord and writes nothing until run_end, because the banner at the top
// of the page needs the outcome. A failure is not thrown but kept in error_, for the caller to ask
// after through ok() and error().
class HtmlReport final : public ReportSink {
public:
    // A non-empty `error` makes a report that is refused from the start: it still takes the run's
    // events, but write_page leaves the target alone and ok() stays false.
    HtmlReport(output_target::Target target, std::string error, const output_target::WaitEnds& pipe_waits)
        : path_(target.path()),
          target_(std::move(target)),
          pipe_waits_(pipe_waits),
          error_(std::move(error)) {}

    void run_start(const RunInfo& run) override { record_.run = run; }
    // The first record for a socket is kept and repeats are ignored, which lets step() call this
    // for each step without adding the unit twice.
    void adapter(const AdapterRecord& adapter) override {
        for (const AdapterRecord& known : record_.adapters)
            if (known.base == adapter.base) return;
        record_.adapters.push_back(adapter);
    }
    void step(const AdapterRecord& adapter, const StepRecord& step) override {
        // Makes sure the step's unit has a section even if it was not reported before. `this->` is
        // needed because the parameter hides the method of the same name.
        this->adapter(adapter);
        // Before the check on kept_steps, so that summaries, banner and figures count the steps
        // beyond it. The limit holds down the memory and the page's length in a long run; what
        // passes it is only counted.
        summarise(record_.summaries, adapter.base, step);
        if (record_.steps.size() < kept_steps) record_.steps.emplace_back(adapter.base, step);
        else ++record_.steps_left_out;
    }
    void unit_end(const UnitRecord& unit) override {
        // The record at the unit's end, with its verdict, replaces the one from its start in the
        // same place, so the units keep their order on the page. A socket that was not reported
        // before is passed over.
        for (AdapterRecord& known : record_.adapters)
            if (known.base == unit.base) known = unit;
    }
    // The one place that writes the page, so the end has to be stored first, and a run that never
    // gets here leaves no page.
    void run_end(const RunEnd& end) override {
        record_.end = end;
        write_page();
    }
    bool ok() const override { return error_.empty(); }
    std::string error() const override { return error_; }

private:
    void write_page() {
        // Keeps the first error: neither a refused target nor an earlier failed write is tried
        // again or has its message replaced.
        if (!ok()) return;
        // The page is complete in memory before the target is touched.
        const std::string page = html_page(record_);
        std::string why;
        if (!write_whole(
                target_,
                [&](std::FILE* file) {
                    // A short write returns false, which tells write_whole that the page is not
                    // all there.
                    return std::fwrite(page.data(), 1, page.size(), file) == page.size();
                },
                why, pipe_waits_))
            error_ = "HTML report " + path_ + ": " + why;
    }

    // Must stay declared before target_: members are initialised in the order of their
    // declaration, and the constructor reads the path from `target` before moving it into target_.
    std::string path_;
    output_target::Target target_;
    output_target::WaitEnds pipe_waits_;
    RunRecord record_;
    std::string error_;
};

}   // namespace

// The socket is part of the kind, so the same test on two units gives two summaries. Sizes are
// compared as start, end and step together; a sweep and a single size it contains are different
// kinds.
bool StepSummary::same_kind(uint16_t of, const StepRecord& step) const {
    return socket == of && test == step.test && mode == step.mode && size_start == step.size_start &&
           size_end == step.size_end && size_step == step.size_step;
}

void StepSummary::add(const StepRecord& step) {
    // Has to come before ++steps: a count of 0 marks the first step, which sets both ends of the
    // range. Starting from the fields' initial value would leave a minimum of 0 that was never
    // measured.
    ratio_min = steps == 0 ? step.ratio : std::min(ratio_min, step.ratio);
    ratio_max = steps == 0 ? step.ratio : std::max(ratio_max, step.ratio);
    ++steps;
    passed += step.verdict == Verdict::Pass;
    failed += step.verdict == Verdict::Fail;
    interrupted += step.verdict == Verdict::Interrupted;
    // A marginal step is counted under passed too, so `marginal` is a part of `passed` and must
    // not be added to it.
    marginal += step.verdict == Verdict::Pass && step.marginal;
    ratio_sum += step.ratio;
    // A step without elapsed time has no rate and adds nothing, which avoids a division by zero,
    // though it still counts in the mean's divisor. 1,500,000 bytes in 2000 ms add 750,000 per
    // second.
    if (step.elapsed_ms)
        received_per_s_sum +=
            static_cast<double>(step.rx_bytes) * 1000.0 / static_cast<double>(step.elapsed_ms);
    // The limits are replaced with each step, so a kind carries those of its last one.
    ratio_limits_of(step, ratio_low, ratio_marginal_low);
}

// Adds the step to the summary of its kind, or appends a new one that already counts it. New kinds
// go to the end, so the table's rows follow the order in which the kinds first ran.
void summarise(std::vector<StepSummary>& summaries, uint16_t socket, const StepRecord& step) {
    for (StepSummary& k : summaries)
        if (k.same_kind(socket, step)) return k.add(step);
    StepSummary k;
    k.socket = socket;
    k.test = step.test;
    k.mode = step.mode;
    k.size_start = step.size_start;
    k.size_end = step.size_end;
    k.size_step = step.size_step;
    k.add(step);
    summaries.push_back(k);
}

// Passes the text through visible() first, then replaces character by character in one go, so the
// & of an entity just written is not escaped again. Both quotes are replaced too, which makes the
// result fit for attribute values as well as for text.
std::string html_escaped(std::string_view text) {
    std::string out;
    for (char c : visible(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string_view html_style_sheet() { return style_sheet; }

// `options.head` takes the place of the built-in style sheet and `options.navigation` goes before
// the heading; both are put in as markup without escaping, while the station and start time are
// escaped.
std::string html_page(const RunRecord& record, const PageOptions& options) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
        escaped("WXTEST batch run, " + record.run.station + ", " + rfc3339_utc(record.run.start)) +
        "</title>\n" +
        (options.head.empty() ? "<style>" + std::string(style_sheet) + "</style>\n" : options.head) +
        "</head>\n<body>\n" + options.navigation + "<h1>" +
        escaped("WXTEST batch run on " + record.run.station) + "</h1>\n";
    // For a record that comes with steps but no summaries: they are made here by the same
    // summarise() the sink uses, so both ways lead to the same tables. `made` must live as long as
    // the reference below, which may refer to it.
    std::vector<StepSummary> made;
    if (record.summaries.empty())
        for (const auto& [socket, step] : record.steps) summarise(made, socket, step);
    const std::vector<StepSummary>& summaries = record.summaries.empty() ? made : record.summaries;
    out += verdict_banner(record, summaries) + run_summary(record);
    for (const AdapterRecord& adapter : record.adapters) out += adapter_section(adapter, record, summaries);
    if (record.adapters.empty()) out += "<p>No adapter answered.</p>\n";
    return out + "</body>\n</html>\n";
}

std::unique_ptr<ReportSink> open_html_report(const std::string& path) {
    std::string error;
    output_target::Target target = checked_or_refused("--html", path, page_accepts, error);
    // Drops the message's beginning up to the first ": " and names the report and its path
    // instead: "A: REASON" becomes "HTML report PATH: REASON", the form that write_page uses for
    // its own errors.
    if (!error.empty()) error = "HTML report " + path + ": " + error.substr(error.find(": ") + 2);
    // A sink is returned even when the path was refused; the caller has to look at ok() to find
    // out, as no null or exception tells it.
    return std::make_unique<HtmlReport>(std::move(target), error, output_target::waits_for_the_reader());
}

// Takes over a target the caller has obtained already, so there is no check here and the report
// starts without an error.
std::unique_ptr<ReportSink> open_html_report(output_target::Target target,
                                             const output_target::WaitEnds& pipe_waits) {
    return std::make_unique<HtmlReport>(std::move(target), "", pipe_waits);
}

}   // namespace report
