// The JSON Lines and JUnit sinks on their own: what a reader finds while the run goes on,
// after it ends, when the file cannot be written, and when a pipe's reader is slow or
// stops reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "batch/batch_process.h"
#include "report/json_lines.h"
#include "report/junit.h"
#include "report/targets.h"

namespace {

using namespace report;

// The start time has a 250 ms remainder, so a sink that wrote whole seconds would fail the
// comparison of the run-start time.
RunInfo sample_run() {
    RunInfo run;
    run.program_version = "wxtest-batch 1.0";
    run.station = "bench-7";
    run.options = {{"tests", "basic"}, {"modes", "4"}};
    run.bench = "base=300";
    run.start = Clock::time_point(std::chrono::milliseconds(1'798'000'000'250));
    return run;
}

// The socket and serial reach the two sinks in different forms. The JSON tests expect 0x300 as a
// number, while the JUnit suite name expects the text 300. The serial holds angle brackets, an
// ampersand and quotes, so it comes back intact only if each sink escapes it for its format.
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

// Parses each line as a document of its own. A half-written or blank line makes parse throw, which
// fails the calling test. Empty text gives an empty vector, and a final newline adds no element.
std::vector<nlohmann::json> lines_of(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

TEST(Results, TimesAreRfc3339UtcWithMilliseconds) {
    // 1,798,000,000 seconds are 20,810 whole days and 16,000 seconds, and 16,000 seconds are
    // 04:26:40. The last 250 ms become the fraction.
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
    // The verdict keeps its default. The suite must count this step among its 2 tests but not
    // among its failures.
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
    // The name is built from the test, mode, size range with step, and a number. If no testcase
    // matches, pugixml hands back empty nodes, so the message comparison fails without a crash.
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
    // Success is checked only after this call, because the report is written when the run ends.
    sink.run_end(RunEnd{});
    EXPECT_FALSE(sink.ok());
    EXPECT_NE(sink.error().find("/nonexistent/dir/report.xml"), std::string::npos);
}

// A named pipe in a scratch directory and its reader, there before the sink looks, with
// the smallest buffer a pipe has.
class NamedPipe {
public:
    NamedPipe() {
        if (mkfifo(path().c_str(), 0600) != 0) throw std::runtime_error("cannot make a named pipe");
        fd_ = open(path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error("cannot open the named pipe");
        fcntl(fd_, F_SETPIPE_SZ, 4096);
    }
    ~NamedPipe() { close(fd_); }
    std::string path() const { return dir_.file("pipe"); }

    // What the pipe holds now.
    std::string take_what_waits() {
        std::string taken;
        char buffer[4096];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) taken.append(buffer, size_t(n));
        return taken;
    }
    // Everything until the writer lets go, in reads of at most 4 kB with a pause after
    // each; the writer is there already.
    std::string take_until_the_end(std::chrono::microseconds pause) {
        fcntl(fd_, F_SETFL, 0);
        std::string taken;
        char buffer[4096];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) != 0;) {
            if (n > 0) taken.append(buffer, size_t(n));
            std::this_thread::sleep_for(pause);
        }
        return taken;
    }

private:
    batch_test::ScratchDir dir_;
    int fd_ = -1;
};

// A run of many lines: more than the backlog a pipe's reader may leave waiting, when
// intervals is large.
void write_run(JsonLinesSink& sink, int intervals) {
    sink.run_start(sample_run());
    for (uint64_t second = 1; second <= uint64_t(intervals); ++second)
        sink.interval(sample_adapter(),
                      IntervalRecord{.iteration = 1,
                                     .mode = 4,
                                     .second = second,
                                     .changes = {{"TX Count", 812 * second}, {"RX Count", 811 * second}}});
    sink.run_end(RunEnd{Verdict::Pass, 0, false, sample_run().start, ""});
}

std::string run_in_a_file(int intervals) {
    batch_test::ScratchDir dir;
    {
        JsonLinesSink sink(dir.file("run.jsonl"));
        write_run(sink, intervals);
    }
    return dir.read("run.jsonl");
}

std::unique_ptr<JsonLinesSink> sink_at(const NamedPipe& pipe, const volatile std::sig_atomic_t* stop) {
    std::string refusal;
    output_target::Target target = checked_or_refused("--json", pipe.path(), json_accepts, refusal);
    EXPECT_EQ(refusal, "");
    return std::make_unique<JsonLinesSink>(std::move(target), stop);
}

constexpr int lines_past_the_backlog = 8000;

struct PipeReaderPace {
    const char* what;
    std::chrono::microseconds pause;   // after each read of 4 kB
};

const PipeReaderPace paces[] = {
    {"a reader that takes all at once", std::chrono::microseconds(0)},
    {"a reader slower than the run", std::chrono::microseconds(1000)},
};

TEST(JsonLinesSink, APipesReaderThatKeepsTakingGetsTheFileByteForByte) {
    const std::string file = run_in_a_file(lines_past_the_backlog);
    ASSERT_GT(file.size(), JsonLinesSink::pipe_backlog_bytes + 4096);   // the run waits for the reader
    for (const PipeReaderPace& pace : paces) {
        SCOPED_TRACE(pace.what);
        NamedPipe pipe;
        std::unique_ptr<JsonLinesSink> sink = sink_at(pipe, nullptr);
        ASSERT_TRUE(sink->ok()) << sink->error();
        std::string received;
        std::thread reader([&] { received = pipe.take_until_the_end(pace.pause); });
        write_run(*sink, lines_past_the_backlog);
        EXPECT_TRUE(sink->ok()) << sink->error();
        sink.reset();   // the writer lets go: the reader's end of input
        reader.join();
        EXPECT_TRUE(received == file) << received.size() << " bytes of " << file.size();
    }
}

struct StoppedReader {
    const char* what;
    int intervals;
    std::sig_atomic_t stop;   // a stop asked by this signal before the run
    const char* reason;
};

const StoppedReader stopped_readers[] = {
    {"at a line past the backlog", lines_past_the_backlog, 0, "its reader stopped reading"},
    {"at the run's end", 40, 0, "its reader stopped reading"},
    {"with a stop asked", lines_past_the_backlog, SIGTERM,
     "the run was stopped before its reader had taken it all"},
};

// The reader here never reads: the sink stops, says so with the lines the pipe holds
// whole, and takes the rest of the run's events without waiting.
TEST(JsonLinesSink, APipesReaderThatStopsReadingStopsItsLinesAlone) {
    for (const StoppedReader& c : stopped_readers) {
        SCOPED_TRACE(c.what);
        const std::string file = run_in_a_file(c.intervals);
        ASSERT_GT(file.size(), 4096u);
        NamedPipe pipe;
        const volatile std::sig_atomic_t stop = c.stop;
        std::unique_ptr<JsonLinesSink> sink = sink_at(pipe, &stop);
        write_run(*sink, c.intervals);
        EXPECT_FALSE(sink->ok());
        const std::string held = pipe.take_what_waits();
        const auto lines = std::count(held.begin(), held.end(), '\n');
        EXPECT_GT(lines, 0);
        EXPECT_EQ(sink->error(), "cannot write " + pipe.path() + ": " + c.reason + "; it holds the first " +
                                     std::to_string(lines) + " lines");
        // Those lines as the file has them, then at most part of the next.
        EXPECT_TRUE(file.starts_with(held));
        EXPECT_NE(file.find('\n', held.rfind('\n') + 1), std::string::npos);
    }
}

}   // namespace
