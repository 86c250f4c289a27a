// The HTML page: self-contained, every text escaped, the verdicts and failing counters per
// adapter, the throughput chart with the line rate; written aside and renamed; and really
// drawn, as headless Chromium renders it.
#include <png.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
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
    EXPECT_EQ(count(page, "class=\"line-rate\""), 1u);
    // Steps 3-9 are modes 1-6 and 1 again: six series, mode 1 with two sizes joined.
    for (int mode = 1; mode <= 6; ++mode)
        EXPECT_EQ(count(page, "<g class=\"mode-" + std::to_string(mode) + "\">"), 1u) << mode;
    EXPECT_EQ(count(page, "<polyline"), 1u);
    EXPECT_EQ(count(page, "<h3>Counters of the failing steps</h3>"), 1u);
    // Step 8 is the failing advanced one (step 4 is advanced too: both have counters).
    EXPECT_EQ(count(page, "<h4>advanced mode "), 2u);
    EXPECT_NE(page.find("<tr><td>HW   CRC</td><td class=\"number\">3</td></tr>"), std::string::npos);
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

TEST(HtmlReport, ALongRunKeepsItsFirstRowsAndASummaryOfEveryStep) {
    TempDir dir;
    const std::string path = dir.file("run.html");
    auto sink = report::open_html_report(path);
    report::RunRecord record = sample_record(0, 0);
    sink->run_start(record.run);
    sink->adapter(record.adapters[0]);
    // One kind of step, again and again: every fourth fails.
    for (uint32_t i = 1; i <= report::kept_steps + 100; ++i) {
        report::StepRecord step = sample_step(3, i % 4 == 0 ? 1 : 0);
        step.iteration = i;
        sink->step(record.adapters[0], step);
    }
    sink->run_end(record.end);
    ASSERT_TRUE(sink->ok()) << sink->error();
    std::ifstream in(path);
    const std::string page(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(count(page, "<tr><td class=\"number\">"), report::kept_steps);
    EXPECT_NE(page.find("100 later steps of the run are in the summary only"), std::string::npos);
    // The summary counts every step, the failing ones among them.
    const std::string steps = std::to_string(report::kept_steps + 100);
    const std::string failed = std::to_string((report::kept_steps + 100) / 4);
    EXPECT_NE(page.find("<td class=\"number\">" + steps + "</td>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"number\">" + failed + "</td>"), std::string::npos);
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
    std::vector<std::string> argv = {"timeout",
                                     "120",
                                     "chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.path(),
                                     "--window-size=1000,1600",
                                     "--screenshot=" + dir.file("page.png")};
    if (getuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("file://" + dir.file("page.html"));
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
    // The dashed line rate runs most of the plot's 510 pixels, 3 pixels thick.
    EXPECT_GT(pixels_of(with_chart, report::LINE_RATE_COLOUR), 500u);
    EXPECT_GT(pixels_of(with_chart, report::mode_colours[0]), 50u);   // mode 1's points and line
    Picture without = rendered(report::html_page(sample_record(2, 0)));
    ASSERT_GT(without.width, 0u);
    EXPECT_EQ(pixels_of(without, report::LINE_RATE_COLOUR), 0u);
}

}   // namespace
}   // namespace report_test
