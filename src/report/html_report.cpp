#include "report/html_report.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace report {
namespace {

std::string escaped(std::string_view text) { return html_escaped(text); }

std::string number(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

constexpr std::string_view style_sheet = R"CSS(
body { font-family: sans-serif; margin: 1.5em; color: #111; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { border: 1px solid #999; padding: 0.15em 0.5em; text-align: left; white-space: pre; }
td.number { text-align: right; }
.pass { background: #d8f0d8; }
.fail { background: #f6d0d0; }
.interrupted { background: #f6ecc8; }
.marginal { background: #f6e0b0; }
dl { display: grid; grid-template-columns: max-content auto; gap: 0.1em 1em; }
dt { font-weight: bold; }
dd { margin: 0; }
svg text { font-family: sans-serif; font-size: 11px; }
)CSS";

// The chart's geometry: frame sizes on the wire (the length handed to the chip plus the
// 4-byte FCS) from 0 to 1536 across, the ratio from 0 to 1.1 up.
constexpr int chart_width = 680, CHART_HEIGHT = 300;
constexpr int plot_left = 50, PLOT_RIGHT = 560, PLOT_TOP = 15, PLOT_BOTTOM = 255;
constexpr double chart_size_end = 1536, CHART_RATIO_TOP = 1.1;
constexpr int fcs_bytes = 4;
constexpr int size_ticks[] = {64, 256, 512, 768, 1024, 1280, 1518};
constexpr double ratio_ticks[] = {0, 0.25, 0.5, 0.75, 1.0};

double chart_x(double frame_size) {
    return plot_left +
           (PLOT_RIGHT - plot_left) * std::clamp(frame_size, 0.0, chart_size_end) / chart_size_end;
}

double chart_y(double ratio) {
    return PLOT_BOTTOM - (PLOT_BOTTOM - PLOT_TOP) * std::clamp(ratio, 0.0, CHART_RATIO_TOP) / CHART_RATIO_TOP;
}

const char* mode_colour(uint16_t mode) {
    constexpr size_t count = sizeof mode_colours / sizeof mode_colours[0];
    return mode >= 1 && mode <= count ? mode_colours[mode - 1] : mode_colours[count - 1];
}

std::string svg_line(double x1, double y1, double x2, double y2, std::string_view attributes) {
    return "<line x1=\"" + number(x1, 1) + "\" y1=\"" + number(y1, 1) + "\" x2=\"" + number(x2, 1) +
           "\" y2=\"" + number(y2, 1) + "\" " + std::string(attributes) + "/>\n";
}

std::string svg_text(double x, double y, std::string_view anchor, std::string_view text) {
    return "<text x=\"" + number(x, 1) + "\" y=\"" + number(y, 1) + "\" text-anchor=\"" +
           std::string(anchor) + "\">" + escaped(text) + "</text>\n";
}

std::string chart_axes() {
    std::string out;
    for (double ratio : ratio_ticks) {
        out += svg_line(plot_left, chart_y(ratio), PLOT_RIGHT, chart_y(ratio), "stroke=\"#dddddd\"");
        out += svg_text(plot_left - 6, chart_y(ratio) + 4, "end", number(ratio, 2));
    }
    for (int size : size_ticks) {
        out += svg_line(chart_x(size), PLOT_BOTTOM, chart_x(size), PLOT_BOTTOM + 5, "stroke=\"#111111\"");
        out += svg_text(chart_x(size), PLOT_BOTTOM + 18, "middle", std::to_string(size));
    }
    out += svg_line(plot_left, PLOT_BOTTOM, PLOT_RIGHT, PLOT_BOTTOM, "stroke=\"#111111\"");
    out += svg_line(plot_left, PLOT_TOP, plot_left, PLOT_BOTTOM, "stroke=\"#111111\"");
    out +=
        svg_text((plot_left + PLOT_RIGHT) / 2.0, CHART_HEIGHT - 8, "middle", "frame size on the wire, bytes");
    out += svg_line(plot_left, chart_y(1.0), PLOT_RIGHT, chart_y(1.0),
                    std::string("class=\"line-rate\" stroke=\"") + LINE_RATE_COLOUR +
                        "\" stroke-width=\"3\" stroke-dasharray=\"8 4\"");
    out += svg_text(PLOT_RIGHT + 8, chart_y(1.0) + 4, "start", "line rate");
    return out;
}

// One mode's figures: steps of one frame size are points joined by a line; a step over a
// range of sizes is a bar across its range at its ratio.
struct Series {
    std::map<int, std::vector<double>> points;   // frame size -> ratios
    std::vector<std::pair<std::pair<int, int>, double>> ranges;
};

std::string chart_series(uint16_t mode, const Series& series, int legend_row) {
    std::string colour = mode_colour(mode);
    std::string out = "<g class=\"mode-" + std::to_string(mode) + "\">\n";
    std::string path;
    for (const auto& [size, ratios] : series.points) {
        double mean = 0;
        for (double r : ratios) mean += r / static_cast<double>(ratios.size());
        path += (path.empty() ? "" : " ") + number(chart_x(size), 1) + "," + number(chart_y(mean), 1);
        out += "<circle cx=\"" + number(chart_x(size), 1) + "\" cy=\"" + number(chart_y(mean), 1) +
               "\" r=\"4\" fill=\"" + colour + "\"/>\n";
    }
    if (series.points.size() > 1)
        out += "<polyline fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"2\" points=\"" + path +
               "\"/>\n";
    for (const auto& [range, ratio] : series.ranges)
        out += svg_line(chart_x(range.first), chart_y(ratio), chart_x(range.second), chart_y(ratio),
                        "stroke=\"" + colour + "\" stroke-width=\"4\"");
    double legend_y = chart_y(1.0) + 28 + 18.0 * legend_row;   // below the line rate's label
    out += svg_line(PLOT_RIGHT + 8, legend_y, PLOT_RIGHT + 28, legend_y,
                    "stroke=\"" + colour + "\" stroke-width=\"4\"");
    out += svg_text(PLOT_RIGHT + 34, legend_y + 4, "start", "mode " + std::to_string(mode));
    return out + "</g>\n";
}

std::string throughput_chart(const std::vector<const StepRecord*>& steps) {
    std::map<uint16_t, Series> modes;
    for (const StepRecord* step : steps) {
        if (step->test != "advanced" || step->size_start == 0) continue;
        Series& series = modes[step->mode];
        int first = step->size_start + fcs_bytes,
            last = std::max(step->size_start, step->size_end) + fcs_bytes;
        if (first == last) series.points[first].push_back(step->ratio);
        else series.ranges.push_back({{first, last}, step->ratio});
    }
    if (modes.empty()) return "<p>No advanced steps: no throughput figures.</p>\n";
    std::string out = "<svg class=\"throughput\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(chart_width) + "\" height=\"" + std::to_string(CHART_HEIGHT) +
                      "\" viewBox=\"0 0 " + std::to_string(chart_width) + " " + std::to_string(CHART_HEIGHT) +
                      "\" role=\"img\">\n<title>Throughput ratio against frame size</title>\n";
    out += chart_axes();
    int row = 0;
    for (const auto& [mode, series] : modes) out += chart_series(mode, series, row++);
    return out + "</svg>\n";
}

// Basic tests have no frame size.
std::string sizes_shown(const StepRecord& step) { return step.size_start == 0 ? "" : size_text(step); }

std::string cell(std::string_view text, std::string_view cls = "") {
    return (cls.empty() ? "<td>" : "<td class=\"" + std::string(cls) + "\">") + escaped(text) + "</td>";
}

std::string verdict_shown(const StepRecord& step) {
    return step.marginal ? "pass (marginal)" : verdict_name(step.verdict);
}

std::string step_table(const std::vector<const StepRecord*>& steps) {
    std::string out =
        "<table class=\"steps\">\n<tr><th>#</th><th>Test</th><th>Mode</th><th>Size</th><th>Verdict</th>"
        "<th>Message</th><th>Ratio</th><th>Bytes/s</th><th>Elapsed ms</th></tr>\n";
    for (const StepRecord* step : steps) {
        bool advanced = step->test == "advanced";
        out += "<tr>" + cell(std::to_string(step->iteration), "number") + cell(step->test) +
               cell(step->mode ? std::to_string(step->mode) : "") + cell(sizes_shown(*step)) +
               cell(verdict_shown(*step), step->marginal ? "marginal" : verdict_name(step->verdict)) +
               cell(step->message) + cell(advanced ? number(step->ratio, 4) : "", "number") +
               cell(advanced ? number(step->bytes_per_s, 0) : "", "number") +
               cell(advanced ? std::to_string(step->elapsed_ms) : "", "number") + "</tr>\n";
    }
    return out + "</table>\n";
}

std::string bound_cell(const std::optional<double>& bound) {
    return cell(
        bound ? number(*bound, *bound == static_cast<double>(static_cast<int64_t>(*bound)) ? 0 : 4) : "",
        "number");
}

// The measurements of the steps that failed or passed only just, against their limits.
std::string judged_measurements(const std::vector<const StepRecord*>& steps) {
    std::string out;
    for (const StepRecord* step : steps) {
        if (step->measurements.empty() || (step->verdict == Verdict::Pass && !step->marginal)) continue;
        out += "<h4>" +
               escaped(step->test + " mode " + std::to_string(step->mode) + " size " + sizes_shown(*step) +
                       ", iteration " + std::to_string(step->iteration) + ": " + step->message) +
               "</h4>\n<table class=\"measurements\">\n<tr><th>Measurement</th><th>Value</th><th>Unit</th>"
               "<th>Low</th><th>Marginal low</th><th>Marginal high</th><th>High</th><th>Outcome</th></tr>\n";
        for (const Measurement& m : step->measurements) {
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
        out += "</table>\n<p>Limits: at most " + std::to_string(step->limits.max_errors) +
               " errors per counter, ratio at least " + number(step->limits.min_ratio, 3) + ", " +
               std::to_string(step->limits.in_flight) + " frames in flight" +
               (step->limits.soft_crc ? ", SOFT CRC counted" : "") + ".</p>\n";
    }
    return out.empty() ? out : "<h3>Counters of the failing steps</h3>\n" + out;
}

std::string run_summary(const RunRecord& record) {
    std::string out = "<dl class=\"run\">\n";
    auto item = [&out](std::string_view name, std::string_view value) {
        out += "<dt>" + escaped(name) + "</dt><dd>" + escaped(value) + "</dd>\n";
    };
    item("Station", record.run.station);
    item("Program", record.run.program_version);
    item("Started", rfc3339_utc(record.run.start));
    item("Ended", rfc3339_utc(record.end.end));
    item("Verdict",
         std::string(verdict_name(record.end.verdict)) + (record.end.interrupted ? " (interrupted)" : ""));
    item("Exit code", std::to_string(record.end.exit_code));
    item("Bench", record.run.bench.empty() ? "(default)" : record.run.bench);
    const PlanInfo& plan = record.run.plan;
    item("Plan", plan.title() + (plan.product.empty() ? "" : ": " + plan.product) +
                     (plan.part_number.empty() ? "" : ", part number " + plan.part_number) +
                     (plan.version.empty() ? "" : ", version " + plan.version));
    item("Plan SHA-256", plan.sha256);
    std::string options;
    for (const auto& [name, value] : record.run.options)
        if (!value.empty()) options += (options.empty() ? "--" : " --") + name + " " + value;
    item("Options", options);
    return out + "</dl>\n";
}

std::string adapter_section(const AdapterRecord& adapter, const RunRecord& record) {
    std::vector<const StepRecord*> steps;
    for (const auto& [mac, step] : record.steps)
        if (mac == adapter.mac) steps.push_back(&step);
    char base[8];
    std::snprintf(base, sizeof base, "%X", adapter.base);
    std::string out = "<section class=\"adapter\">\n<h2>Adapter " + escaped(adapter.mac) + "</h2>\n<p>Base " +
                      base + ", " + escaped(adapter.width) + " data port" +
                      (adapter.serial.empty() ? "" : ", serial " + escaped(adapter.serial)) + "</p>\n";
    out += step_table(steps);
    out += "<h3>Throughput ratio against frame size</h3>\n" + throughput_chart(steps);
    out += failing_counters(steps);
    out += judged_measurements(steps);
    return out + "</section>\n";
}

class HtmlReport final : public ReportSink {
public:
    explicit HtmlReport(std::string path) : path_(std::move(path)) {}

    void run_start(const RunInfo& run) override { record_.run = run; }
    void adapter(const AdapterRecord& adapter) override {
        for (const AdapterRecord& known : record_.adapters)
            if (known.mac == adapter.mac) return;
        record_.adapters.push_back(adapter);
    }
    void step(const AdapterRecord& adapter, const StepRecord& step) override {
        this->adapter(adapter);
        record_.steps.emplace_back(adapter.mac, step);
    }
    void run_end(const RunEnd& end) override {
        record_.end = end;
        write_page();
    }
    bool ok() const override { return error_.empty(); }
    std::string error() const override { return error_; }

private:
    void write_page() {
        std::string aside = path_ + ".tmp" + std::to_string(getpid());
        if (written_whole(aside, html_page(record_)) && std::rename(aside.c_str(), path_.c_str()) == 0)
            return;
        error_ = "HTML report " + path_ + ": " + std::strerror(errno);
        std::remove(aside.c_str());
    }

    static bool written_whole(const std::string& path, const std::string& text) {
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) return false;
        bool whole = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        return std::fclose(file) == 0 && whole;
    }

    std::string path_;
    RunRecord record_;
    std::string error_;
};

}   // namespace

std::string html_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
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

std::string html_page(const RunRecord& record, const PageOptions& options) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
        escaped("WXTEST batch run, " + record.run.station + ", " + rfc3339_utc(record.run.start)) +
        "</title>\n" +
        (options.style_link.empty()
             ? "<style>" + std::string(style_sheet) + "</style>"
             : "<link rel=\"stylesheet\" href=\"" + escaped(options.style_link) + "\">") +
        "\n</head>\n<body>\n" + options.navigation + "<h1>" +
        escaped("WXTEST batch run on " + record.run.station) + "</h1>\n";
    out += run_summary(record);
    for (const AdapterRecord& adapter : record.adapters) out += adapter_section(adapter, record);
    if (record.adapters.empty()) out += "<p>No adapter answered.</p>\n";
    return out + "</body>\n</html>\n";
}

std::unique_ptr<ReportSink> open_html_report(const std::string& path) {
    return std::make_unique<HtmlReport>(path);
}

}   // namespace report
