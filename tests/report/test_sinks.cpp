// The JSON Lines and JUnit sinks on their own: what a reader finds while the run goes on,
// after it ends, and when the file cannot be written.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "batch/batch_process.h"
#include "report/json_lines.h"
#include "report/junit.h"

namespace {

using namespace report;

RunInfo sample_run() {
    RunInfo run;
    run.program_version = "wxtest-batch 1.0";
    run.station = "bench-7";
    run.options = {{"tests", "basic"}, {"modes", "4"}};
    run.bench = "base=300";
    run.start = Clock::time_point(std::chrono::milliseconds(1'798'000'000'250));
    return run;
}

AdapterRecord sample_adapter() { return {0x300, "02:00:57:58:73:00", "word", "SN <1> & \"2\""}; }

StepRecord failed_step() {
    StepRecord step;
    step.test = "advanced";
    step.mode = 4;
    step.size_start = 60;
    step.size_end = 1514;
    step.size_step = 1;
    step.verdict = Verdict::Fail;
    step.message = "lost 3 frames; HW   CRC 2";
    step.counters = {{"TX Count", 10}, {"RX Count", 7}, {"HW CRC", 2}};
    step.ratio = 0.5;
    step.exit_bits = 16;
    return step;
}

std::vector<nlohmann::json> lines_of(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

TEST(Results, TimesAreRfc3339UtcWithMilliseconds) {
    EXPECT_EQ(rfc3339_utc(Clock::time_point(std::chrono::milliseconds(1'798'000'000'250))),
              "2026-12-23T04:26:40.250Z");
    EXPECT_EQ(rfc3339_utc(Clock::time_point{}), "1970-01-01T00:00:00.000Z");
    EXPECT_STREQ(verdict_name(Verdict::Interrupted), "interrupted");
}

TEST(JsonLinesSink, EveryLineIsOnDiskAsSoonAsItsEventHappened) {
    batch_test::ScratchDir dir;
    JsonLinesSink sink(dir.file("run.jsonl"));
    ASSERT_TRUE(sink.ok()) << sink.error();
    sink.run_start(sample_run());
    sink.adapter(sample_adapter());
    // Read while the sink is still open, as a reader following the run would.
    std::vector<nlohmann::json> lines = lines_of(dir.read("run.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("event"), "run-start");
    EXPECT_EQ(lines[0].at("time"), "2026-12-23T04:26:40.250Z");
    EXPECT_EQ(lines[0].at("options").at("modes"), "4");

    sink.step(sample_adapter(), failed_step());
    sink.interval(sample_adapter(),
                  IntervalRecord{.iteration = 1, .mode = 4, .second = 1, .changes = {{"TX Count", 5}}});
    UnitRecord unit = sample_adapter();
    unit.verdict = UnitVerdict::Fail;
    sink.unit_end(unit);
    lines = lines_of(dir.read("run.jsonl"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].at("verdict"), "fail");
    EXPECT_EQ(lines[1].at("socket"), 0x300);
    EXPECT_EQ(lines[1].at("serial"), "SN <1> & \"2\"");
    EXPECT_EQ(lines[1].at("counters").at("RX Count"), 7);
    EXPECT_EQ(lines[1].at("size").at("end"), 1514);
    EXPECT_EQ(lines[2].at("changes").at("TX Count"), 5);
    EXPECT_EQ(lines[3].at("event"), "unit");
    EXPECT_EQ(lines[3].at("verdict"), "fail");
    EXPECT_EQ(lines[3].at("mac"), "02:00:57:58:73:00");
}

TEST(JsonLinesSink, AFileThatCannotBeCreatedIsNamedInTheError) {
    JsonLinesSink sink("/nonexistent/dir/run.jsonl");
    EXPECT_FALSE(sink.ok());
    EXPECT_NE(sink.error().find("/nonexistent/dir/run.jsonl"), std::string::npos);
    sink.run_start(sample_run());   // taken and ignored
    EXPECT_FALSE(sink.ok());
}

TEST(JUnitSink, NothingIsThereUntilTheRunEndsThenTheWholeDocument) {
    batch_test::ScratchDir dir;
    JUnitSink sink(dir.file("report.xml"));
    sink.run_start(sample_run());
    sink.adapter(sample_adapter());
    StepRecord pass;
    pass.test = "reset-values";
    pass.message = "PASS";
    sink.step(sample_adapter(), pass);
    sink.step(sample_adapter(), failed_step());
    EXPECT_FALSE(dir.exists("report.xml"));
    sink.run_end(RunEnd{Verdict::Fail, 16, false, Clock::now(), ""});
    ASSERT_TRUE(sink.ok()) << sink.error();
    EXPECT_EQ(dir.names(), std::vector<std::string>{"report.xml"});   // nothing left aside

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(dir.file("report.xml").c_str()));
    pugi::xml_node suite = doc.child("testsuites").child("testsuite");
    EXPECT_STREQ(suite.attribute("name").value(), "300 SN <1> & \"2\"");
    EXPECT_EQ(suite.attribute("tests").as_int(), 2);
    EXPECT_EQ(suite.attribute("failures").as_int(), 1);
    pugi::xml_node failure =
        suite.find_child_by_attribute("testcase", "name", "advanced mode 4 size 60-1514/1 #1")
            .child("failure");
    EXPECT_STREQ(failure.attribute("message").value(), "lost 3 frames; HW   CRC 2");
    EXPECT_STREQ(suite.child("properties")
                     .find_child_by_attribute("property", "name", "serial")
                     .attribute("value")
                     .value(),
                 "SN <1> & \"2\"");
}

TEST(JUnitSink, AnUnwritablePathLeavesNothingAndSaysWhy) {
    JUnitSink sink("/nonexistent/dir/report.xml");
    sink.run_start(sample_run());
    sink.run_end(RunEnd{});
    EXPECT_FALSE(sink.ok());
    EXPECT_NE(sink.error().find("/nonexistent/dir/report.xml"), std::string::npos);
}

}   // namespace
