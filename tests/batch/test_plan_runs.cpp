// wxtest-batch with a test plan, as a process: the example plans against a bench that
// passes, one that passes only just and one that fails; the identity step's refusals; the
// plan's identity in every report; --list; and the options a plan does not take.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "batch/batch_process.h"
#include "batch/test_plan.h"

#ifndef WX_SOURCE_DIR
// Runs wxtest-batch as a child process with plan files and checks its exit code, its output
// streams and the reports it leaves. Each test makes a ScratchDir, passes arguments and, where
// needed, a bench description to run_batch, then reads the result. JSON Lines written to standard
// output or to a file go through lines_of and steps_of, which leave the step events in the order
// they were written. The first tests use the two example plans from the source tree, so a change
// to those plans can change the figures expected here; later ones write small plans of their own.
#define WX_SOURCE_DIR "."
#endif

namespace {

using batch_test::BatchResult;
using batch_test::run_batch;
using batch_test::ScratchDir;
using nlohmann::json;

// Both paths start with WX_SOURCE_DIR. With the fallback "." they are relative, and then depend on
// the directory they are opened from.
const std::string isa16 = std::string(WX_SOURCE_DIR) + "/plans/wx7300-isa16.toml";
const std::string isa8 = std::string(WX_SOURCE_DIR) + "/plans/wx7300-isa8-homenet.toml";

std::vector<json> lines_of(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    // json::parse throws on a line that is not JSON, an empty one included, so stray text among
    // the records fails the test. The newline that ends the last record yields no extra line.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

std::vector<json> steps_of(const std::vector<json>& lines) {
    std::vector<json> steps;
    for (const json& l : lines)
        if (l.at("event") == "step") steps.push_back(l);
    return steps;
}

struct BenchCase {
    const char* what;
    std::string plan;
    const char* bench;
    int exit_code;
    // Marginal steps still pass: the slow bus case expects 3 of them together with exit code 0 and
    // no failure.
    size_t marginal;          // steps that passed only just
    // Compared whole, not as a part. nullptr means that no step may fail.
    const char* first_fail;   // the first failing step's message, or nullptr
};

TEST(PlanRun, ExamplePlansPassMarkMarginalsAndFail) {
    // An ISA-like bus cost slows the copy of each frame: at 4 ns an access the longest
    // frames at 100 Mbit/s fall into the ratio's marginal band, at 8 below its low limit.
    const BenchCase cases[] = {
        {"16-bit, a good card", isa16, "", 0, 0, nullptr},
        {"16-bit, a slow bus", isa16, "bus=4", 0, 3, nullptr},
        {"16-bit, a slower bus", isa16, "bus=8", 32, 0, "ratio 0.945 below 0.95"},
        {"16-bit, a noisy wire", isa16, "fault=wire-noise:50", 8 + 16, 0, "STS ERR:4201"},
        {"8-bit, a good card", isa8, "io=byte", 0, 0, nullptr},
        {"8-bit, a card of another range", isa8, "io=byte mac=02:00:57:58:74:00", 4, 0,
         "MAC ERR: 02:00:57:58:74:00 outside 02:00:57:58:73:00-02:00:57:58:73:ff"},
    };
    ScratchDir dir;
    for (const BenchCase& c : cases) {
        SCOPED_TRACE(c.what);
        // With "-" the records go to standard output, so r.out can be parsed directly and no
        // report file has to be kept apart between cases.
        const BatchResult r = run_batch(dir, {"--plan", c.plan, "--seconds", "1", "--json", "-"}, c.bench);
        // The code gathers bits from different failures: the noisy wire expects 8 + 16 = 24,
        // although only the first failing message is compared below.
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        const std::vector<json> steps = steps_of(lines_of(r.out));
        // Without this check an empty list of steps would satisfy a case that expects no marginals
        // and no failure.
        ASSERT_FALSE(steps.empty());
        size_t marginal = 0;
        std::string first_fail;
        for (const json& step : steps) {
            if (step.at("test") == "advanced") {
                EXPECT_EQ(step.at("elapsed_ms"), 1000);   // shortened by --seconds
                // The bool adds 0 or 1, so the sum is the number of marginal advanced steps.
                marginal += step.at("marginal").get<bool>();
                for (const json& m : step.at("measurements"))
                    if (m.at("outcome") == "marginal") {
                        // One marginal measurement must mark its whole step. The reverse, a
                        // marginal step without such a measurement, is not checked here.
                        EXPECT_TRUE(step.at("marginal").get<bool>());
                    }
            }
            // The empty string serves as "none yet", so later failures do not replace the first
            // message.
            if (first_fail.empty() && step.at("verdict") == "fail") first_fail = step.at("message");
        }
        EXPECT_EQ(marginal, c.marginal);
        if (c.first_fail) {
            EXPECT_EQ(first_fail, c.first_fail);
        } else {
            EXPECT_EQ(first_fail, "");
        }
    }
    // The identity step of the 8-bit plan says "stop": nothing else runs on that card.
    const BatchResult stopped = run_batch(dir, {"--plan", isa8, "--json", "-"}, "mac=02:00:57:58:74:00");
    // One step in all, the identity step itself. No --seconds is given, as no timed step is
    // reached. The address ends in 74:00, one past the plan's upper limit of 73:ff.
    EXPECT_EQ(steps_of(lines_of(stopped.out)).size(), 1u);
}

struct IdentityCase {
    const char* bench;
    // Left empty, the case runs with "--tests basic" and so without a plan file.
    std::vector<std::string> args;
    // One entry for each card on the bench. Of the three cards, those at 300 and 340 share an
    // address and each names the other, while the one at 360 passes.
    std::vector<std::string> messages;   // per card, in base order
};

TEST(PlanRun, IdentityStepNamesWhatIsWrongWithTheCard) {
    const IdentityCase cases[] = {
        {"mac=00:00:00:00:00:00", {}, {"MAC ERR: all zeros"}},
        {"mac=ff:ff:ff:ff:ff:ff", {}, {"MAC ERR: all ones"}},
        {"mac=03:00:57:58:73:00", {}, {"MAC ERR: a multicast address"}},
        {"base=300 mac=02:00:57:58:73:10; base=340 mac=02:00:57:58:73:10; base=360",
         {},
         {"MAC ERR: also the card's at 340", "MAC ERR: also the card's at 300", "PASS"}},
        {"mac=02:00:57:58:80:00",
         {"--plan", isa16},
         {"MAC ERR: 02:00:57:58:80:00 outside "
          "02:00:57:58:73:00-02:00:57:58:7f:ff"}},
        // The probe gives up on the EEPROM without a word; the identity step does not.
        {"fault=eeprom-busy", {}, {"EEPROM ERR"}},
    };
    ScratchDir dir;
    for (const IdentityCase& c : cases) {
        SCOPED_TRACE(c.bench);
        std::vector<std::string> args = c.args;
        if (args.empty()) args = {"--tests", "basic"};
        args.insert(args.end(), {"--seconds", "1", "--json", "-"});
        const BatchResult r = run_batch(dir, args, c.bench);
        // The sockets are tested at once: their steps in any order.
        std::map<int, std::string> by_socket;
        for (const json& step : steps_of(lines_of(r.out)))
            if (step.at("test") == "identity") by_socket[step.at("socket").get<int>()] = step.at("message");
        std::vector<std::string> messages;
        for (const auto& [socket, message] : by_socket) messages.push_back(message);
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(r.exit_code & 4, 4) << r.err;
    }
}

TEST(PlanRun, PlanIdentityGoesWithEveryReport) {
    ScratchDir dir;
    const BatchResult r = run_batch(dir, {"--plan", isa16, "--seconds", "1", "--json", "run.jsonl", "--junit",
                                          "run.xml", "--html", "run.html", "--db", "run.sqlite"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Opened as binary and read whole, because the recorded hash is that of the file's exact
    // bytes; a changed line ending would give another hash.
    std::ifstream file(isa16, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    const std::string sha = batch::sha256_hex(bytes.str());

    // The start event must be the first line of the file, since it is taken by position and not
    // searched for by name.
    const json start = lines_of(dir.read("run.jsonl")).front();
    // This and the next two values are those of the example plan, so a new version of the plan
    // needs a new value here, in the XML check and in the HTML check.
    EXPECT_EQ(start.at("plan").at("product"), "WX7300 ISA 16-bit");
    EXPECT_EQ(start.at("plan").at("part_number"), "PN-0420-01");
    EXPECT_EQ(start.at("plan").at("version"), "3");
    EXPECT_EQ(start.at("plan").at("sha256"), sha);
    // True because --seconds 1 cuts the plan's own durations; a reader can thus tell this run from
    // one at full length.
    EXPECT_EQ(start.at("plan").at("shortened"), true);
    const std::string xml = dir.read("run.xml");
    // The closing of the element is left out of the search, so only the name, the value and their
    // order are fixed.
    EXPECT_NE(xml.find("<property name=\"plan_sha256\" value=\"" + sha + "\""), std::string::npos);
    EXPECT_NE(xml.find("<property name=\"plan_version\" value=\"3\""), std::string::npos);
    const std::string html = dir.read("run.html");
    EXPECT_NE(html.find(sha), std::string::npos);
    EXPECT_NE(html.find("version 3"), std::string::npos);
    // The JSON went to a file this time, so standard output holds the text meant for people, which
    // must mention the shortening too.
    EXPECT_NE(r.out.find(", shortened"), std::string::npos) << r.out;

    // Without --plan the options are the plan, named so.
    const BatchResult plain = run_batch(dir, {"--tests", "basic", "--json", "-"});
    EXPECT_EQ(lines_of(plain.out).front().at("plan").at("name"), "command line");
}

TEST(PlanRun, ListShowsTheStepsWithoutTouchingAnAdapter) {
    ScratchDir dir;
    // The bench "none" and the empty error output below show that listing asks for no adapter.
    const BatchResult r = run_batch(dir, {"--plan", isa16, "--list"}, "none");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // rfind from position 0 can match only at the start, so this says that the output begins with
    // the plan's line.
    EXPECT_EQ(r.out.rfind("plan " + isa16 + ": product \"WX7300 ISA 16-bit\"", 0), 0u) << r.out;
    // The leading newline ties the number to the start of a line. Together with the absence of an
    // 18 below, it fixes the plan at 17 steps.
    EXPECT_NE(r.out.find("\n17 advanced mode 4 size 1514, 5 s"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n18 "), std::string::npos);
}

// A plan's texts reach the terminal as the table's do: a title sequence, a screen clear or
// an invisible character in its product or a counter's name comes out escaped.
TEST(PlanRun, ListShowsAPlansControlBytesEscaped) {
    ScratchDir dir;
    std::ofstream(dir.file("hostile.toml"))
        << "[plan]\nproduct = \"X\\u001b]0;owned\\u0007\\u001b[2J\"\npart_number = \"P\\u200b1\"\n"
           "version = \"1\\u009b\"\n[[step]]\ntest = \"identity\"\n";
    const BatchResult r = run_batch(dir, {"--plan", "hostile.toml", "--list"}, "none");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("product \"X\\x1B]0;owned\\x07\\x1B[2J\", part number \"P\\xE2\\x80\\x8B1\", "
                         "version \"1\\xC2\\x9B\""),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos);
}

// A small plan: the identity step and one short advanced run.
constexpr const char* small_plan =
    "[plan]\nproduct = \"X\"\npart_number = \"P-1\"\nversion = \"1\"\n"
    "[[step]]\ntest = \"identity\"\n[[step]]\ntest = \"advanced\"\nsizes = \"64\"\nseconds = 2\n";

TEST(PlanRun, RefusedPlansAndOptionsRunNothing) {
    ScratchDir dir;
    std::ofstream(dir.file("bad.toml"))
        << "[plan]\nproduct = \"X\"\nversion = 2\n[[step]]\ntest = \"loopback\"\n"
           "modes = [4]\n";
    const BatchResult bad = run_batch(dir, {"--plan", "bad.toml", "--json", "run.jsonl"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(
        bad.err,
        "wxtest-batch: bad.toml:1:1: [plan] has no part_number\n"
        "wxtest-batch: bad.toml:3:11: version is a string in quotes\n"
        "wxtest-batch: bad.toml:6:1: unknown key \"modes\" in a step of test loopback; the keys are test "
        "and on_fail\n");
    EXPECT_FALSE(dir.exists("run.jsonl"));

    // A plan is a regular file of a bounded size: anything else is refused at once, a named
    // pipe nothing writes to included (never a wait for a writer).
    std::filesystem::create_directory(dir.file("plans.toml"));
    ASSERT_EQ(mkfifo(dir.file("pipe.toml").c_str(), 0644), 0);
    {
        std::ofstream big(dir.file("big.toml"));
        big << small_plan;
        for (int i = 0; i < 100000; ++i) big << "# a comment line that goes on and on\n";
    }
    struct FileCase {
        const char* plan;
        const char* why;
    } const file_cases[] = {
        {"none.toml", "No such file or directory"},
        {"plans.toml", "it is a directory"},
        {"pipe.toml", "it is a named pipe, not a file"},
        {"/dev/zero", "it is a device, not a file"},
        {"big.toml", "it is larger than 1024 KiB, which no plan is"},
    };
    for (const FileCase& c : file_cases) {
        const BatchResult r = run_batch(dir, {"--plan", c.plan, "--list"});
        EXPECT_EQ(r.exit_code, 1) << c.plan;
        EXPECT_EQ(r.err, std::string("wxtest-batch: cannot read the plan ") + c.plan + ": " + c.why + "\n");
        EXPECT_EQ(r.out, "") << c.plan;
    }

    const BatchResult beside = run_batch(dir, {"--plan", isa16, "--modes", "1", "--min-ratio", "0.5"});
    EXPECT_EQ(beside.exit_code, 1);
    EXPECT_EQ(beside.err,
              "wxtest-batch: --plan " + isa16 +
                  " sets the steps and their limits; --modes, --min-ratio cannot be given beside it "
                  "(see --help)\n");
}

TEST(PlanRun, RecordedCommandLineRunsThePlanFileAgain) {
    ScratchDir dir;
    std::ofstream(dir.file("small.toml")) << small_plan;
    const BatchResult r = run_batch(dir, {"--plan", "small.toml", "--seconds", "1", "--json", "a.jsonl"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> lines = lines_of(dir.read("a.jsonl"));
    const std::string command = lines.front().at("options").at("command_line");
    // The recorded line spells out defaults such as the repeat count and the clock, but leaves out
    // --json. A second run can therefore add its own output without naming the first one's file.
    EXPECT_EQ(command,
              "wxtest-batch --plan small.toml --seconds 1 --adapters all --repeat 1 --clock virtual");

    std::vector<std::string> args = batch_test::command_arguments(command);
    args.insert(args.end(), {"--json", "b.jsonl"});
    ASSERT_EQ(run_batch(dir, args).exit_code, 0);
    const std::vector<json> again = steps_of(lines_of(dir.read("b.jsonl")));
    const std::vector<json> steps = steps_of(lines);
    // Two steps: identity, and one advanced step for the single size 64.
    ASSERT_EQ(again.size(), 2u);
    ASSERT_EQ(again.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(again[i].at("message"), steps[i].at("message"));
        // value() gives null where a step has no counters, so such steps compare equal. The check
        // after the loop makes sure that the advanced step really had counters to compare.
        EXPECT_EQ(again[i].value("counters", json()), steps[i].value("counters", json()));
    }
    EXPECT_TRUE(steps[1].contains("counters"));
}

// The plan is read, never written: an output that names it, by its name or through a link
// the plan was given by, is refused and the plan stays as it was.
TEST(PlanRun, AnOutputNamingThePlanFileIsRefused) {
    ScratchDir dir;
    std::ofstream(dir.file("p.toml")) << small_plan;
    std::filesystem::create_symlink("p.toml", dir.file("link.toml"));
    // A plan kept under a database's companion name: SQLite would take it for that
    // database's journal.
    std::ofstream(dir.file("r.sqlite-journal")) << small_plan;
    struct OutputCase {
        std::vector<std::string> args;
        const char* bench;
        const char* message;
    };
    const OutputCase cases[] = {
        {{"--plan", "p.toml", "--json", "p.toml"}, nullptr, "--json p.toml and --plan p.toml name one file"},
        {{"--plan", "p.toml", "--junit", "./p.toml"}, nullptr, "--junit ./p.toml and --plan p.toml"},
        {{"--plan", "link.toml", "--html", "p.toml"}, nullptr, "--html p.toml and --plan link.toml"},
        {{"--plan", "p.toml", "--db", "p.toml"}, nullptr, "--db p.toml and --plan p.toml"},
        {{"--plan", "p.toml"}, "pcap=p.toml", "pcap=p.toml and --plan p.toml"},
        {{"--plan", "r.sqlite-journal", "--db", "r.sqlite"},
         nullptr,
         "--db r.sqlite and --plan r.sqlite-journal"},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.message);
        const BatchResult r = c.bench ? run_batch(dir, c.args, std::string(c.bench)) : run_batch(dir, c.args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the plan is read, never written"), std::string::npos) << r.err;
        EXPECT_EQ(dir.read("p.toml"), small_plan);
        EXPECT_EQ(dir.read("r.sqlite-journal"), small_plan);
        EXPECT_FALSE(dir.exists("r.sqlite"));
    }
}

}   // namespace
