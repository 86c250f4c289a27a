// The HTML page: self-contained, every text escaped, the verdicts and failing counters per
// adapter, the throughput chart with the line rate; written aside and renamed; and really
// drawn, as headless Chromium renders it.
#include <png.h>
#include <unistd.h>
#include <pugixml.hpp>

#include <gtest/gtest.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "report/html_report.h"
#include "report/results/samples.h"
#include "report/results/support.h"

namespace report_test {
namespace {

report::RunRecord sample_record(uint32_t steps, uint32_t fail_every) {
    report::RunRecord record;
    record.run = sample_run("station-<1>&\"'", "results.sqlite");
    record.adapters.push_back(sample_adapter("SN<script>alert(1)</script>"));
    for (uint32_t i = 1; i <= steps; ++i)
        record.steps.emplace_back(record.adapters[0].base, sample_step(i, fail_every));
    record.end = sample_end();
    return record;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(HtmlReport, PageIsSelfContainedAndEscapesEveryText) {
    std::string page = report::html_page(sample_record(9, 4));
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(page.find("station-&lt;1&gt;&amp;&quot;&#39;"), std::string::npos);
    EXPECT_NE(page.find("SN&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    for (const char* outside : {"src=", "href=", "<link", "@import", "url(", "https:"})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    // The only address is the SVG namespace, which is a name, not a fetch.
    EXPECT_EQ(count(page, "http:"), count(page, "http://www.w3.org/2000/svg"));
}

TEST(HtmlReport, VerdictTableChartAndCountersOfFailingSteps) {
    std::string page = report::html_page(sample_record(9, 4));
    EXPECT_EQ(count(page, "<tr><td class=\"number\">"), 9u);      // one row per step
    EXPECT_EQ(count(page, "<td class=\"fail\">fail</td>"), 2u);   // steps 4 and 8
    EXPECT_EQ(count(page, "<svg class=\"throughput\""), 1u);
    EXPECT_EQ(count(page, "<svg class=\"received\""), 1u);
    EXPECT_EQ(count(page, "class=\"line-rate\""), 1u);   // in the transmit side's figure only
    // Steps 3-9 are modes 1-6 and 1 again: six series in each figure, mode 1 with two sizes joined.
    for (int mode = 1; mode <= 6; ++mode)
        EXPECT_EQ(count(page, "<g class=\"mode-" + std::to_string(mode) + "\">"), 2u) << mode;
    EXPECT_EQ(count(page, "<polyline"), 2u);
    // Lengths are the frames' on the wire, in the table as on the axis: 60 handed to the chip is 64.
    EXPECT_NE(page.find("<td>64</td>"), std::string::npos);
    EXPECT_EQ(page.find("<td>60</td>"), std::string::npos);
    EXPECT_EQ(count(page, "<h3>Counters of the failing steps</h3>"), 1u);
    // Step 8 is the failing advanced one (step 4 is advanced too: both have counters).
    EXPECT_EQ(count(page, "<h4>advanced mode "), 2u);
    EXPECT_NE(page.find("<tr><td>HW CRC</td><td class=\"number\">3</td></tr>"), std::string::npos);
}

TEST(HtmlReport, RunWithoutAdvancedStepsHasNoChart) {
    std::string page = report::html_page(sample_record(2, 0));
    EXPECT_EQ(page.find("<svg"), std::string::npos);
    EXPECT_NE(page.find("No advanced steps"), std::string::npos);
}

TEST(HtmlReport, WrittenAsideAndRenamedAtTheRunsEnd) {
    TempDir dir;
    std::string path = dir.file("run.html");
    std::ofstream(path) << "previous report";
    auto sink = report::open_html_report(path);
    report::RunRecord record = sample_record(4, 0);
    sink->run_start(record.run);
    sink->adapter(record.adapters[0]);
    for (const auto& [socket, step] : record.steps) sink->step(record.adapters[0], step);
    std::ifstream before(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "previous report");
    sink->run_end(record.end);
    ASSERT_TRUE(sink->ok()) << sink->error();
    std::ifstream after(path);
    std::string page(std::istreambuf_iterator<char>(after), {});
    EXPECT_TRUE(page.ends_with("</html>\n"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);   // nothing left aside
}

// The page the HTML sink writes for a run of one kind of step, again and again, each
// iteration failing or not as fails says.
std::string page_of_one_step_repeated(uint32_t iterations, bool (*fails)(uint32_t iteration)) {
    TempDir dir;
    const std::string path = dir.file("run.html");
    auto sink = report::open_html_report(path);
    report::RunRecord record = sample_record(0, 0);
    sink->run_start(record.run);
    sink->adapter(record.adapters[0]);
    for (uint32_t i = 1; i <= iterations; ++i) {
        report::StepRecord step = sample_step(3, fails(i) ? 1 : 0);
        step.iteration = i;
        sink->step(record.adapters[0], step);
    }
    sink->run_end(record.end);
    EXPECT_TRUE(sink->ok()) << sink->error();
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HtmlReport, ALongRunKeepsItsFirstRowsAndASummaryOfEveryStep) {
    // Every fourth fails.
    const std::string page =
        page_of_one_step_repeated(report::kept_steps + 100, [](uint32_t i) { return i % 4 == 0; });
    EXPECT_EQ(count(page, "<tr><td class=\"number\">"), report::kept_steps);
    EXPECT_NE(page.find("100 later steps of the run are in the summary only"), std::string::npos);
    // The summary counts every step, the failing ones among them.
    const std::string steps = std::to_string(report::kept_steps + 100);
    const std::string failed = std::to_string((report::kept_steps + 100) / 4);
    EXPECT_NE(page.find("<td class=\"number\">" + steps + "</td>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"number\">" + failed + "</td>"), std::string::npos);
}

// A step beyond the rows kept still makes the banner and the figures: they are drawn from
// the summaries of every step.
TEST(HtmlReport, AFailureBeyondTheKeptRowsShowsInTheBannerAndTheFigures) {
    const std::string page = page_of_one_step_repeated(
        report::kept_steps + 1, [](uint32_t i) { return i == report::kept_steps + 1; });
    EXPECT_NE(page.find("FAIL: 1 of " + std::to_string(report::kept_steps + 1) + " steps failed"),
              std::string::npos);
    std::string transmit = page.substr(page.find("<svg class=\"throughput\""));
    transmit = transmit.substr(0, transmit.find("</svg>"));
    EXPECT_EQ(count(transmit, "<path class=\"failing-point\""), 1u) << transmit;
    EXPECT_EQ(count(transmit, "<circle class=\"point\""), 0u);
}

TEST(HtmlReport, UnwritablePathIsAMessage) {
    auto sink = report::open_html_report("/nonexistent-wx-dir/run.html");
    sink->run_start(sample_run("s", ""));
    sink->run_end(sample_end());
    EXPECT_FALSE(sink->ok());
    EXPECT_EQ(sink->error(), "HTML report /nonexistent-wx-dir/run.html: No such file or directory");
}

// Headless Chromium's rendering of a page, decoded to RGBA.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

Picture rendered(const std::string& html) {
    TempDir dir, profile;
    std::ofstream(dir.file("page.html")) << html;
    std::vector<std::string> argv =
        headless_chromium(profile.path(), {"--window-size=1000,1600", "--screenshot=" + dir.file("page.png")},
                          "file://" + dir.file("page.html"));
    Finished done = run_program(argv);
    EXPECT_EQ(done.status, 0) << done.err;
    Picture picture;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, dir.file("page.png").c_str())) {
        ADD_FAILURE() << "no screenshot: " << done.err;
        return picture;
    }
    image.format = PNG_FORMAT_RGBA;
    picture.width = image.width;
    picture.height = image.height;
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr))
        ADD_FAILURE() << "screenshot unreadable";
    return picture;
}

size_t pixels_of(const Picture& picture, const char* colour) {
    unsigned r, g, b;
    std::sscanf(colour, "#%02x%02x%02x", &r, &g, &b);
    size_t n = 0;
    for (size_t i = 0; i + 3 < picture.rgba.size(); i += 4)
        if (std::abs(picture.rgba[i] - int(r)) < 8 && std::abs(picture.rgba[i + 1] - int(g)) < 8 &&
            std::abs(picture.rgba[i + 2] - int(b)) < 8)
            ++n;
    return n;
}

TEST(HtmlReport, ChromiumDrawsTheChartWithTheLineRate) {
    ASSERT_FALSE(find_program("chromium").empty() && access("/usr/bin/chromium", X_OK) != 0);
    Picture with_chart = rendered(report::html_page(sample_record(9, 0)));
    ASSERT_GT(with_chart.width, 0u);
    // The dashed line rate runs across the plot's 308 pixels, 3 pixels thick.
    EXPECT_GT(pixels_of(with_chart, report::LINE_RATE_COLOUR), 300u);
    EXPECT_GT(pixels_of(with_chart, report::mode_colours[0]), 50u);   // mode 1's points and line
    Picture without = rendered(report::html_page(sample_record(2, 0)));
    ASSERT_GT(without.width, 0u);
    EXPECT_EQ(pixels_of(without, report::LINE_RATE_COLOUR), 0u);
}

// A step of mode 1 at one wire size with a ratio, judged against a ratio limit and, when
// given, a marginal band above it.
report::StepRecord judged_step(uint16_t length, double ratio, std::optional<double> low,
                               std::optional<double> marginal_low, uint64_t rx_bytes) {
    report::StepRecord step = sample_step(3, 0);
    step.size_start = step.size_end = length;
    step.ratio = ratio;
    step.rx_bytes = rx_bytes;
    step.limits.min_ratio = low.value_or(0);
    report::Measurement m{"ratio", ratio, "ratio", {low, std::nullopt, marginal_low, std::nullopt}};
    m.outcome = low && ratio < *low                     ? report::Outcome::Fail
                : marginal_low && ratio < *marginal_low ? report::Outcome::Marginal
                                                        : report::Outcome::Pass;
    step.measurements.push_back(m);
    step.verdict = m.outcome == report::Outcome::Fail ? report::Verdict::Fail : report::Verdict::Pass;
    step.marginal = m.outcome == report::Outcome::Marginal;
    return step;
}

report::RunRecord record_of(std::vector<report::StepRecord> steps) {
    report::RunRecord record;
    record.run = sample_run("s", "");
    record.adapters.push_back(sample_adapter("SN-1"));
    for (auto& step : steps) record.steps.emplace_back(record.adapters[0].base, step);
    record.end = sample_end();
    for (const auto& [mac, step] : record.steps)
        if (step.verdict == report::Verdict::Fail) record.end.verdict = report::Verdict::Fail;
    return record;
}

// Each point's mark is its verdict's shape; the limit and the marginal band are drawn; the
// axis is scaled to the data rather than 0 to 1.
TEST(HtmlReport, PointsMarkedByVerdictWithLimitAndBandOnAScaledAxis) {
    std::string page = report::html_page(
        record_of({judged_step(60, 0.99, 0.9, 0.95, 60000), judged_step(500, 0.93, 0.9, 0.95, 60000),
                   judged_step(1514, 0.60, 0.9, 0.95, 60000)}));
    std::string transmit = page.substr(page.find("<svg class=\"throughput\""));
    transmit = transmit.substr(0, transmit.find("</svg>"));
    EXPECT_EQ(count(transmit, "<circle class=\"point\""), 1u);
    EXPECT_EQ(count(transmit, "<polygon class=\"marginal-point\""), 1u);
    EXPECT_EQ(count(transmit, "<path class=\"failing-point\""), 1u);
    EXPECT_EQ(count(transmit, "class=\"limit\""), 1u);
    EXPECT_EQ(count(transmit, "<rect class=\"marginal-band\""), 1u);
    // The lowest grid line lies at the round value just under the lowest ratio, not at 0.
    EXPECT_NE(transmit.find(">0.4</text>"), std::string::npos) << transmit;
    EXPECT_EQ(transmit.find(">0.0</text>"), std::string::npos);

    // Ratios close together spread over the axis: from just under 0.98 to just over 1.
    std::string close =
        report::html_page(record_of({judged_step(60, 0.98, std::nullopt, std::nullopt, 1),
                                     judged_step(1514, 0.99, std::nullopt, std::nullopt, 1)}));
    EXPECT_NE(close.find(">0.97</text>"), std::string::npos) << close;
    EXPECT_EQ(count(close, "class=\"limit\""), 0u);
}

// The transmit figure of a page, as XML.
pugi::xml_document transmit_svg(const std::string& page) {
    std::string svg = page.substr(page.find("<svg class=\"throughput\""));
    svg = svg.substr(0, svg.find("</svg>") + 6);
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(svg.c_str())) << svg;
    return document;
}

double attribute(const pugi::xml_node& node, const char* name) { return node.attribute(name).as_double(); }

// The ratio at a height of the figure, from where its line rate (1) and its limit lie.
struct Axis {
    double y_of_one, y_of_limit, limit;
    double value(double y) const { return 1 + (y - y_of_one) * (limit - 1) / (y_of_limit - y_of_one); }
};

// Each grid line's label is the ratio at the line's height, written with every digit it has,
// on a round step (1, 2 or 5 times a power of ten) that makes 4-6 lines; the limit and the top
// of the marginal band are labelled with their values as given.
TEST(HtmlReport, RatioGridLabelsAreTheValuesAtTheirLines) {
    struct Case {
        std::vector<double> ratios;
        double limit, marginal_low;
        const char* limit_label;
        const char* marginal_label;
        double step;
    };
    const Case cases[] = {
        {{0.99, 0.93, 0.60}, 0.9, 0.95, "limit 0.9", "marginal 0.95", 0.2},
        {{0.98, 0.99}, 0.95, 0.96, "limit 0.95", "marginal 0.96", 0.02},
        {{0.997, 0.999}, 0.995, 0.997, "limit 0.995", "marginal 0.997", 0.002},
        {{0.97, 0.975}, 0.9525, 0.9625, "limit 0.9525", "marginal 0.9625", 0.02},
        {{0.9995}, 0.999, 0.9993, "limit 0.999", "marginal 0.9993", 0.001},
        {{0.5, 0.8}, 0.05, 0.1, "limit 0.05", "marginal 0.1", 0.5},
    };
    for (const Case& c : cases) {
        std::vector<report::StepRecord> steps;
        uint16_t length = 60;
        for (double ratio : c.ratios)
            steps.push_back(judged_step(length += 100, ratio, c.limit, c.marginal_low, 1));
        const std::string page = report::html_page(record_of(steps));
        pugi::xml_document svg = transmit_svg(page);
        const std::string what = c.limit_label;
        pugi::xml_node one = svg.select_node("//line[@class='line-rate']").node();
        pugi::xml_node limit = svg.select_node("//line[@class='limit']").node();
        ASSERT_TRUE(one && limit) << what;
        const Axis axis{attribute(one, "y1"), attribute(limit, "y1"), c.limit};
        pugi::xpath_node_set lines = svg.select_nodes("//line[@class='grid']");
        pugi::xpath_node_set labels = svg.select_nodes("//text[@class='grid-label']");
        ASSERT_EQ(lines.size(), labels.size()) << what;
        EXPECT_GE(lines.size(), 4u) << what;
        EXPECT_LE(lines.size(), 6u) << what;
        std::optional<double> previous;
        for (size_t i = 0; i < lines.size(); ++i) {
            const double y = attribute(lines[i].node(), "y1");
            const std::string label = labels[i].node().child_value();
            const double shown = std::stod(label);
            // Half a tenth of a pixel, the coordinates' rounding, is far less than a hundredth of a step.
            EXPECT_NEAR(shown, axis.value(y), c.step / 100) << what << ": " << label << " at y " << y;
            EXPECT_NEAR(attribute(labels[i].node(), "y"), y + 4, 0.05) << what;
            // Every digit the value has, and no more than the step needs.
            const size_t point = label.find('.');
            const size_t decimals = point == std::string::npos ? 0 : label.size() - point - 1;
            EXPECT_EQ(decimals, static_cast<size_t>(std::max(0.0, std::ceil(-std::log10(c.step) - 1e-9))))
                << what << ": " << label;
            if (previous) {
                EXPECT_NEAR(shown - *previous, c.step, 1e-9) << what << ": " << label;
            }
            previous = shown;
        }
        for (const char* text : {c.limit_label, c.marginal_label})
            EXPECT_TRUE(svg.select_node(("//text[text()='" + std::string(text) + "']").c_str())) << text;
        EXPECT_TRUE(svg.select_node("//text[@class='line-rate-label']")) << what;
    }
}

// A card that sent at line rate and received nothing shows 0 on the receive side.
TEST(HtmlReport, ReceiveFigureShowsWhatWasReceived) {
    std::string page = report::html_page(record_of({judged_step(60, 1.0, std::nullopt, std::nullopt, 0)}));
    std::string received = page.substr(page.find("<svg class=\"received\""));
    EXPECT_NE(received.find("<title>mode 1, 64 bytes: 0 B/s (pass)</title>"), std::string::npos) << received;
    std::string transmit = page.substr(page.find("<svg class=\"throughput\""));
    EXPECT_NE(transmit.find("<title>mode 1, 64 bytes: 1.000 (pass)</title>"), std::string::npos);
}

TEST(HtmlReport, VerdictBannerInColourAndWords) {
    struct Case {
        std::vector<report::StepRecord> steps;
        bool interrupted;
        const char* banner;
    };
    const Case cases[] = {
        {{judged_step(60, 0.99, 0.9, 0.95, 1)},
         false,
         "<p class=\"banner pass\">PASS: all 1 steps passed</p>"},
        {{judged_step(60, 0.99, 0.9, 0.95, 1), judged_step(60, 0.93, 0.9, 0.95, 1)},
         false,
         "<p class=\"banner marginal\">MARGINAL: passed; 1 of 2 steps within a marginal band</p>"},
        {{judged_step(60, 0.5, 0.9, 0.95, 1), judged_step(60, 0.93, 0.9, 0.95, 1)},
         false,
         "<p class=\"banner fail\">FAIL: 1 of 2 steps failed</p>"},
        {{judged_step(60, 0.99, 0.9, 0.95, 1)},
         true,
         "<p class=\"banner interrupted\">INTERRUPTED: the run was stopped before its end</p>"},
    };
    for (const Case& c : cases) {
        report::RunRecord record = record_of(c.steps);
        record.end.interrupted = c.interrupted;
        EXPECT_NE(report::html_page(record).find(c.banner), std::string::npos) << c.banner;
    }
}

// The page of a real run: a slow bus under a ratio limit draws the limit and marks the
// failing points; a card that receives nothing has a receive figure at 0.
TEST(HtmlReport, ChromiumShowsTheLimitAndFailingPointsOfARealRun) {
    TempDir dir;
    Finished run =
        run_program({WXTEST_BATCH_PROGRAM, "--tests", "advanced", "--modes", "1", "--sizes", "60,1514",
                     "--seconds", "1", "--min-ratio", "0.9", "--html", dir.file("run.html")},
                    {"WXTEST_SIM=base=300 bus=1000; base=310 fault=rx-lost"});
    ASSERT_NE(run.status, 0) << run.err;
    std::ifstream file(dir.file("run.html"));
    std::string page(std::istreambuf_iterator<char>(file), {});
    EXPECT_GE(count(page, "<path class=\"failing-point\""), 2u);
    EXPECT_NE(page.find(": 0 B/s (fail)</title>"), std::string::npos);   // the card at 310 received nothing
    Picture picture = rendered(page);
    ASSERT_GT(picture.width, 0u);
    EXPECT_GT(pixels_of(picture, report::LIMIT_COLOUR), 300u);       // the limit across the plot
    EXPECT_GT(pixels_of(picture, report::FAIL_POINT_COLOUR), 20u);   // the crosses
}

}   // namespace
}   // namespace report_test
