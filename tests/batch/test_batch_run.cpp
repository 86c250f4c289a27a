// wxtest-batch as a process: exit codes, the table, and the reports read back with a real
// JSON parser and with xmllint.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "batch/batch_process.h"

namespace {

using batch_test::BatchResult;
using batch_test::events;
using batch_test::json_lines;
using batch_test::run_batch;
using batch_test::ScratchDir;
using nlohmann::json;

// The step lines of advanced steps alone (every adapter's plan starts with its identity).
std::vector<json> advanced_steps(const std::vector<json>& lines) {
    std::vector<json> found;
    // Step lines are picked out first because at("test") would throw on a line that has no such
    // field.
    for (const json& l : events(lines, "step"))
        if (l.at("test") == "advanced") found.push_back(l);
    return found;
}

// What xmllint says an XPath expression is in a file ("" on failure).
std::string xpath(const std::string& file, const std::string& expression) {
    // Both parts stand in single quotes for the shell, so neither may hold one; that is why the
    // expressions below quote their strings with double quotes.
    const std::string command = "xmllint --xpath '" + expression + "' '" + file + "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The result is text without its final newline, so counts are compared as strings, "3" and not
    // 3.
    return out;
}

bool xml_well_formed(const std::string& file) {
    // Zero needs xmllint to have run and accepted the file: if it is not installed the shell
    // returns 127, and this is false as well.
    return std::system(("xmllint --noout '" + file + "' 2>/dev/null").c_str()) == 0;
}

size_t count_lines(const std::string& text, const std::string& part) {
    size_t n = 0;
    std::istringstream in(text);
    // The comparison adds 1 or 0, so a line that holds the part twice still counts once.
    for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
    return n;
}

// 300 is a good card; 320 fails its reset values (bit 4); 340 fails loopback (8) and the advanced
// test (16).
constexpr const char* three_cards = "base=300; base=320 fault=reset:08=36; base=340 fault=wire-noise:10";

// Three cards, one second of 10 Mbit/s each: what the test shows is each card's records and
// the sum of their failures, not the rate of a long step.
TEST(BatchRun, ThreeCardBenchGivesEachCardItsRecordsAndTheSumOfTheirFailures) {
    ScratchDir dir;
    const BatchResult r = run_batch(
        dir, {"--modes", "2", "--seconds", "1", "--json", "run.jsonl", "--junit", "report.xml"}, three_cards);
    ASSERT_EQ(r.exit_code, 4 + 8 + 16) << r.err;

    const std::vector<json> lines = json_lines(dir.read("run.jsonl"));
    ASSERT_FALSE(lines.empty());
    for (const json& l : lines) EXPECT_EQ(l.at("v"), 2);
    EXPECT_EQ(lines.front().at("event"), "run-start");
    EXPECT_EQ(lines.front().at("bench"), three_cards);
    EXPECT_EQ(lines.front().at("options").at("seconds"), "1");
    EXPECT_EQ(lines.back().at("event"), "run-end");
    EXPECT_EQ(lines.back().at("verdict"), "fail");
    EXPECT_EQ(lines.back().at("exit_code"), 28);

    // Each unit after its steps, with its verdict, before the run's end.
    const std::vector<json> units = events(lines, "unit");
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].at("socket"), 0x300);
    EXPECT_EQ(units[1].at("socket"), 0x320);
    EXPECT_EQ(units[2].at("socket"), 0x340);
    EXPECT_EQ(units[0].at("mac"), "02:00:57:58:73:00");
    EXPECT_EQ(units[2].at("mac"), "02:00:57:58:73:02");
    EXPECT_EQ(units[0].at("verdict"), "pass");
    EXPECT_EQ(units[1].at("verdict"), "fail");
    EXPECT_EQ(units[2].at("verdict"), "fail");
    EXPECT_EQ(lines[lines.size() - 2].at("event"), "unit");

    // Per card: identity, reset values, loopback, advanced mode 2.
    struct Expected {
        int base;
        const char* test;
        const char* verdict;
        const char* message;
        int bits;
    };
    const Expected expected[] = {
        {0x300, "identity", "pass", "PASS", 0},         {0x300, "reset-values", "pass", "PASS", 0},
        {0x300, "loopback", "pass", "PASS", 0},         {0x300, "advanced", "pass", "PASS", 0},
        {0x320, "identity", "pass", "PASS", 0},         {0x320, "reset-values", "fail", "REG_08 ERR", 4},
        {0x320, "loopback", "pass", "PASS", 0},         {0x320, "advanced", "pass", "PASS", 0},
        {0x340, "identity", "pass", "PASS", 0},         {0x340, "reset-values", "pass", "PASS", 0},
        {0x340, "loopback", "fail", "STS ERR:4201", 8}, {0x340, "advanced", "fail", nullptr, 16},
    };
    // The cards are tested at once: each card's steps in their order, the run's numbers
    // 1-12 among them all.
    std::vector<json> steps = events(lines, "step");
    std::stable_sort(steps.begin(), steps.end(),
                     [](const json& a, const json& b) { return a.at("socket") < b.at("socket"); });
    std::set<uint32_t> numbers;
    for (const json& step : steps) numbers.insert(step.at("seq").get<uint32_t>());
    EXPECT_EQ(numbers.size(), steps.size());
    EXPECT_EQ(*numbers.rbegin(), steps.size());
    ASSERT_EQ(steps.size(), std::size(expected));
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].dump());
        EXPECT_EQ(steps[i].at("socket"), expected[i].base);
        EXPECT_EQ(steps[i].at("test"), expected[i].test);
        EXPECT_EQ(steps[i].at("verdict"), expected[i].verdict);
        EXPECT_EQ(steps[i].at("exit_bits"), expected[i].bits);
        if (expected[i].message) {
            EXPECT_EQ(steps[i].at("message"), expected[i].message);
        }
    }
    // The noisy card's advanced step fails on its CRC errors, and says so.
    const json& noisy = steps[11];
    EXPECT_GT(noisy.at("counters").at("HW CRC").get<uint64_t>(), 0u);
    EXPECT_NE(noisy.at("message").get<std::string>().find("HW CRC"), std::string::npos);
    EXPECT_EQ(noisy.at("limits").at("max_errors"), 0);
    // A good card's figures: a second of window, every frame back.
    const json& good = steps[3];
    EXPECT_EQ(good.at("mode"), 2);
    EXPECT_EQ(good.at("elapsed_ms"), 1000);
    EXPECT_EQ(good.at("counters").at("TX Count"), good.at("counters").at("RX Count"));
    EXPECT_GT(good.at("ratio").get<double>(), 0.5);
    EXPECT_LE(good.at("ratio").get<double>(), 1.0);
    EXPECT_GT(good.at("bytes_per_s").get<double>(), 1e6);
    // One second: one interval per advanced step, three cards.
    EXPECT_EQ(events(lines, "interval").size(), 3u);

    const std::string xml = dir.file("report.xml");
    ASSERT_TRUE(xml_well_formed(xml));
    EXPECT_EQ(xpath(xml, "count(/testsuites/testsuite)"), "3");
    EXPECT_EQ(xpath(xml, "string(/testsuites/testsuite[2]/@name)"), "320");
    EXPECT_EQ(xpath(xml, "string(/testsuites/testsuite[2]/properties/property[@name=\"verdict\"]/@value)"),
              "fail");
    EXPECT_EQ(xpath(xml, "count(//testcase)"), "12");
    EXPECT_EQ(xpath(xml, "count(//testcase/failure)"), "3");
    EXPECT_EQ(xpath(xml, "string(/testsuites/testsuite[2]/testcase[2]/failure/@message)"), "REG_08 ERR");
    EXPECT_EQ(xpath(xml, "string(/testsuites/testsuite[3]/testcase[3]/failure/@message)"), "STS ERR:4201");
    EXPECT_EQ(xpath(xml, "string(/testsuites/testsuite[1]/properties/property[@name=\"mac\"]/@value)"),
              "02:00:57:58:73:00");
    EXPECT_EQ(xpath(xml, "string(/testsuites/testsuite[2]/properties/property[@name=\"base\"]/@value)"),
              "0x320");

    // The table: an adapter's line above its steps (again wherever another's came between),
    // a line per step, and one summary saying FAIL.
    for (const char* adapter : {"adapter 300  ", "adapter 320  ", "adapter 340  "})
        EXPECT_GE(count_lines(r.out, adapter), 1u) << adapter;
    EXPECT_EQ(count_lines(r.out, "REG_08 ERR"), 1u);
    EXPECT_EQ(count_lines(r.out, "FAIL: 12 steps, 9 passed, 3 failed"), 1u);
    EXPECT_EQ(count_lines(r.out, "unit 300  serial -  MAC 02:00:57:58:73:00: pass"), 1u);
    EXPECT_EQ(count_lines(r.out, "unit 340  serial -  MAC 02:00:57:58:73:02: fail (loopback.status)"), 1u);
}

TEST(BatchRun, RunsWithoutATerminalAndStandardInputFromDevNull) {
    ScratchDir dir;
    // No bench and no --tests: the run still finds an adapter and makes the four steps of a full
    // plan, identity, reset values, loopback and advanced.
    const BatchResult r = run_batch(dir, {"--seconds", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");   // no terminal: no progress line, nothing else either
    EXPECT_EQ(count_lines(r.out, "PASS: 4 steps, 4 passed, 0 failed, 0 interrupted; exit code 0"), 1u)
        << r.out;
    std::istringstream in(r.out);
    // No line of the table may be wider than 80 columns.
    for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST(BatchRun, JsonOnStandardOutputMovesTheTableToStandardError) {
    ScratchDir dir;
    // "-" gives standard output to the report alone; a single table line among it would make
    // json_lines throw.
    const BatchResult r = run_batch(dir, {"--tests", "basic", "--json", "-"});
    EXPECT_EQ(r.exit_code, 0);
    const std::vector<json> lines = json_lines(r.out);   // every line parses
    // "basic" is identity, reset values and loopback, so one adapter gives three steps.
    EXPECT_EQ(events(lines, "step").size(), 3u);
    EXPECT_EQ(count_lines(r.err, "PASS: 3 steps"), 1u);
}

TEST(BatchRun, Rfc2544SizesAt100MbitGiveSevenStepsAtTheLineRate) {
    ScratchDir dir;
    // One frame in flight (the default) is the binding case: the wire waits while the
    // next frame is copied; with two and three the copy overlaps the wire.
    for (const char* in_flight : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("--in-flight ") + in_flight);
        const BatchResult r = run_batch(dir, {"--tests", "advanced", "--modes", "4", "--sizes", "rfc2544",
                                              "--seconds", "1", "--in-flight", in_flight, "--json", "-"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::vector<json> steps = advanced_steps(json_lines(r.out));
        ASSERT_EQ(steps.size(), 7u);
        // The RFC 2544 sizes include the 4-byte frame check sequence and these do not: 64 becomes
        // 60, and 1518 becomes 1514.
        const int lengths[] = {60, 124, 252, 508, 1020, 1276, 1514};
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(steps[i].dump());
            EXPECT_EQ(steps[i].at("size").at("start"), lengths[i]);
            EXPECT_EQ(steps[i].at("size").at("end"), lengths[i]);
            // At least 97 % of the line rate; above 1.0 more would have been counted than the wire
            // can carry.
            EXPECT_GE(steps[i].at("ratio").get<double>(), 0.97);
            EXPECT_LE(steps[i].at("ratio").get<double>(), 1.0);
        }
    }
}

TEST(BatchRun, EveryModeKeepsItsWireBusyInVirtualTime) {
    ScratchDir dir;
    const BatchResult r =
        run_batch(dir, {"--tests", "advanced", "--modes", "all", "--seconds", "1", "--json", "-"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> steps = advanced_steps(json_lines(r.out));
    ASSERT_EQ(steps.size(), 6u);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].dump());
        // The modes run in number order from 1, so index 0 is mode 1 and index 5 is mode 6.
        EXPECT_EQ(steps[i].at("mode"), int(i + 1));
        EXPECT_GE(steps[i].at("ratio").get<double>(), 0.97);
        EXPECT_LE(steps[i].at("ratio").get<double>(), 1.0);
    }
}

TEST(BatchRun, UntilFailStopsAtTheFirstFailingIteration) {
    ScratchDir dir;
    const std::string bench = "base=300; base=340 fault=rx-lost@100";
    const BatchResult stopped = run_batch(
        dir, {"--parallel", "1", "--tests", "basic", "--repeat", "5", "--until-fail", "--json", "a.jsonl"},
        bench);
    EXPECT_EQ(stopped.exit_code, 8);
    const std::vector<json> steps = events(json_lines(dir.read("a.jsonl")), "step");
    // Iteration 1: the good card's three steps, then the faulty card's identity, reset
    // values and its failing loopback; nothing after.
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps.back().at("test"), "loopback");
    EXPECT_EQ(steps.back().at("verdict"), "fail");
    EXPECT_EQ(steps.back().at("message"), "NO PKT");
    EXPECT_EQ(steps.back().at("iteration"), 1);

    // Without --until-fail every iteration runs.
    const BatchResult all = run_batch(dir, {"--tests", "basic", "--repeat", "5", "--json", "b.jsonl"}, bench);
    EXPECT_EQ(all.exit_code, 8);
    EXPECT_EQ(events(json_lines(dir.read("b.jsonl")), "step").size(), 30u);
}

TEST(BatchRun, UnwritableReportSetsBit64AndTheOtherOutputsAreWhole) {
    ScratchDir dir;
    // Past the file-size limit (ulimit -f): the JUnit document and the HTML page are larger
    // than the limit, the JSON Lines of three basic steps (the identity first) and the table are not.
    const batch_test::Launch limited = batch_test::Launch().with_file_size_limit(2250);
    const BatchResult r = batch_test::run_launched(
        dir, {"--tests", "basic", "--json", "ok.jsonl", "--junit", "big.xml", "--html", "big.html"}, limited);
    EXPECT_EQ(r.exit_code, 64) << r.err;
    EXPECT_NE(r.err.find("big.xml"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("big.html"), std::string::npos) << r.err;
    EXPECT_FALSE(dir.exists("big.xml"));
    EXPECT_FALSE(dir.exists("big.html"));
    const std::vector<json> lines = json_lines(dir.read("ok.jsonl"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().at("event"), "run-end");
    EXPECT_EQ(lines.back().at("exit_code"), 64);   // the code the process returns
    EXPECT_EQ(events(lines, "step").size(), 3u);
    EXPECT_EQ(count_lines(r.out, "3 steps, 3 passed"), 1u);
    EXPECT_EQ(count_lines(r.out, "exit code 64"), 1u) << r.out;
    // Nothing is left beside the reports that could not be written.
    for (const std::string& name : dir.names())
        EXPECT_TRUE(name == "ok.jsonl" || name.starts_with(".std")) << name;
}

TEST(BatchRun, SigtermEndsTheStepInProgressAndCompletesTheReports) {
    ScratchDir dir;
    batch_test::BatchProcess process(
        dir, {"--tests", "advanced", "--seconds", "86400", "--json", "run.jsonl", "--junit", "report.xml"},
        std::nullopt);
    // The step is running once its first simulated second has been reported.
    ASSERT_TRUE(batch_test::wait_for_text(dir, "run.jsonl", "\"event\":\"interval\""));
    process.signal(SIGTERM);
    const BatchResult r = process.wait();
    EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;

    const std::vector<json> lines = json_lines(dir.read("run.jsonl"));
    const std::vector<json> steps = advanced_steps(lines);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(events(lines, "step").size(), 2u);
    EXPECT_EQ(steps[0].at("verdict"), "interrupted");
    EXPECT_GE(steps[0].at("elapsed_ms").get<uint64_t>(), 1000u);
    EXPECT_GT(steps[0].at("counters").at("TX Count").get<uint64_t>(), 0u);
    EXPECT_EQ(lines.back().at("event"), "run-end");
    EXPECT_EQ(lines.back().at("verdict"), "interrupted");
    EXPECT_EQ(lines.back().at("interrupted"), true);
    EXPECT_EQ(lines.back().at("exit_code"), 128 + SIGTERM);

    ASSERT_TRUE(xml_well_formed(dir.file("report.xml")));
    EXPECT_EQ(xpath(dir.file("report.xml"), "count(//testcase/error[@type=\"interrupted\"])"), "1");
    EXPECT_EQ(count_lines(r.out, "INTERRUPTED: 2 steps"), 1u) << r.out;
}

// Nothing expected and nothing answering is no run; a socket expected whose card does not
// answer is a unit that failed, and the other sockets are tested.
TEST(BatchRun, BenchWithoutAdaptersExitsWith2AndAListedSocketWithoutOneIsAnAbsentUnit) {
    ScratchDir dir;
    const BatchResult none = run_batch(dir, {"--json", "n.jsonl", "--junit", "n.xml"}, "none");
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_NE(none.err.find("no adapter"), std::string::npos);
    // A run that never starts writes no report.
    EXPECT_FALSE(dir.exists("n.jsonl"));
    EXPECT_FALSE(dir.exists("n.xml"));

    const BatchResult missing = run_batch(dir, {"--tests", "basic", "--adapters", "300,310"});
    EXPECT_EQ(missing.exit_code, 4) << missing.err;
    EXPECT_EQ(count_lines(missing.out, "unit 300  serial -  MAC 02:00:57:58:73:00: pass"), 1u) << missing.out;
    EXPECT_EQ(count_lines(missing.out, "unit 310  serial -  MAC -: fail (unit.absent)"), 1u);
    EXPECT_EQ(count_lines(missing.out, "FAIL        no card answers the probe"), 1u);
}

TEST(BatchRun, RefusedBenchDescriptionGivesTheMessageWxtestGives) {
    ScratchDir dir;
    // Two cards at the same base are refused before any output, so the table's stream stays empty
    // and the reason goes to standard error.
    const BatchResult r = run_batch(dir, {}, "base=300; base=300");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can match only at the very start, so this tests that the message
    // begins with the program's name.
    EXPECT_EQ(r.err.rfind("wxtest-batch: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("300"), std::string::npos) << r.err;
}

TEST(BatchRun, SerialNumbersAreStoredWithTheirAdapters) {
    ScratchDir dir;
    const BatchResult r =
        run_batch(dir, {"--tests", "basic", "--serial", "300=SN-A,340=SN-B", "--json", "-"}, "base=300,340");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> lines = json_lines(r.out);
    const std::vector<json> units = events(lines, "unit");
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].at("serial"), "SN-A");
    EXPECT_EQ(units[1].at("serial"), "SN-B");
    // Every step line carries the serial number too, matched by the adapter's base and not by its
    // place in the option.
    for (const json& step : events(lines, "step"))
        EXPECT_EQ(step.at("serial"), step.at("socket") == 0x300 ? "SN-A" : "SN-B");

    // One serial number for two adapters names none of them.
    const BatchResult one = run_batch(dir, {"--tests", "basic", "--serial", "SN-A"}, "base=300,340");
    // Refused with the same code 1 as a bad bench description, and the message names the option.
    EXPECT_EQ(one.exit_code, 1);
    EXPECT_NE(one.err.find("--serial"), std::string::npos);
}

// One bench and one command line, with what they must give; args leaves out --seconds, which the
// loop adds to each case.
struct FaultCase {
    const char* bench;
    std::vector<std::string> args;
    int exit_code;
    const char* table;   // a part of the table that must be there
};

TEST(BatchRun, EachFaultOfTheBenchShowsInItsVerdictAndExitBit) {
    // The expected codes add up the bits of the tests that fail: 4 reset values, 8 loopback, 16
    // advanced, 32 a ratio under --min-ratio. A stuck transmitter gives 8 + 16 on the full plan
    // but 16 alone with --tests advanced. "PASS: 2 steps" counts the identity step with the
    // advanced one.
    const FaultCase cases[] = {
        {"fault=tx-stuck", {}, 8 + 16, "TX ERR"},
        {"fault=tx-stuck", {"--tests", "advanced"}, 16, "no frame sent"},
        {"fault=rx-lost", {}, 8 + 16, "NO PKT"},
        {"fault=rx-lost", {"--tests", "advanced"}, 16, "lost "},
        {"fault=reset:0f=01", {}, 4, "REG_0F ERR"},
        {"fault=rx-nofcs", {"--tests", "basic"}, 8, "LEN ERR:0040"},
        {"cable=none", {"--tests", "advanced"}, 16, "lost "},
        // One payload byte in five frames' receive memory: only the software check sees it.
        {"fault=sram-corrupt:5", {"--tests", "advanced"}, 0, "PASS: 2 steps"},
        {"fault=sram-corrupt:5", {"--tests", "advanced", "--soft-crc"}, 16, "SOFT CRC "},
        {"fault=sram-corrupt:5",
         {"--tests", "advanced", "--soft-crc", "--max-errors", "100000"},
         0,
         "PASS: 2 steps"},
        // One frame in flight leaves the wire idle while the next is copied in.
        {"", {"--tests", "advanced", "--min-ratio", "1"}, 32, "ratio "},
    };
    // One directory serves all cases: they write no report files, and wait() removes the captured
    // output after each run.
    ScratchDir dir;
    for (const FaultCase& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--seconds", "1"});
        const BatchResult r = run_batch(dir, args, c.bench);
        // back() on an empty vector is undefined, hence the test; the last argument is what tells
        // apart cases that share a bench.
        SCOPED_TRACE(std::string(c.bench) + " " + (c.args.empty() ? "" : c.args.back()));
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE(r.out.find(c.table), std::string::npos) << r.out;
    }
}

TEST(BatchRun, UntilFailWithoutRepeatGoesOnUntilAStepFails) {
    ScratchDir dir;
    const BatchResult r =
        run_batch(dir, {"--tests", "basic", "--until-fail", "--json", "-"}, "fault=rx-lost@200");
    EXPECT_EQ(r.exit_code, 8);
    const std::vector<json> lines = json_lines(r.out);
    // Three steps are one iteration, so the loopback failure ended the run in its first round
    // although the repeat count is "unlimited".
    ASSERT_EQ(events(lines, "step").size(), 3u);
    EXPECT_EQ(lines.front().at("options").at("repeat"), "unlimited");

    // Nothing fails: it repeats until a signal ends it.
    batch_test::BatchProcess process(dir, {"--tests", "basic", "--until-fail", "--json", "soak.jsonl"},
                                     std::nullopt);
    // The comma after the 3 keeps a longer number such as 30 from matching.
    ASSERT_TRUE(batch_test::wait_for_text(dir, "soak.jsonl", "\"iteration\":3,"));
    process.signal(SIGINT);
    const BatchResult soak = process.wait();
    EXPECT_EQ(soak.exit_code, 128 + SIGINT);
    const std::vector<json> soak_lines = json_lines(dir.read("soak.jsonl"));
    // A line of iteration 3 was seen before the signal, so iterations 1 and 2 are complete: 2 * 3
    // = 6 steps at least.
    EXPECT_GE(events(soak_lines, "step").size(), 6u);
    EXPECT_EQ(soak_lines.back().at("verdict"), "interrupted");
}

TEST(BatchRun, RealTimeGivesTheWindowInSimulatedTimeThatFollowsTheWallClock) {
    ScratchDir dir;
    // Taken before the process starts, so the measured time includes starting it; only a lower
    // bound is checked, which a slow machine cannot break.
    const auto start = std::chrono::steady_clock::now();
    const BatchResult r =
        run_batch(dir, {"--tests", "advanced", "--seconds", "1", "--clock", "real", "--json", "-"});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> steps = advanced_steps(json_lines(r.out));
    ASSERT_EQ(steps.size(), 1u);
    // The simulated window is exactly one second even when the wall clock sets the pace.
    EXPECT_EQ(steps[0].at("elapsed_ms"), 1000);
    EXPECT_GE(wall, 1.0);   // a second of the run loop, and the chip's programming before it
    EXPECT_EQ(json_lines(r.out).front().at("options").at("clock"), "real");
}

}   // namespace
