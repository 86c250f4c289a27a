// wxtest-station in a pseudo-terminal read through libvterm, on a 4-socket bench with a
// planted fault in three sockets, storing into a PostgreSQL server of the tests' own:
// badge, product, the serials as a scanner types them, the test, the verdicts at their
// rows and attributes, the records as wxtest-batch stores them; retests under the plan's
// max_tests; SIGTERM while testing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/terminal_session.h"
#include "line/line_db.h"
#include "report/results/support.h"
#include "station/screen.h"

namespace {

using namespace e2e;
using report_test::PostgresServer;
using Rows = std::vector<std::string>;

std::string build_program(const char* name, const char* configured) {
    if (const char* dir = std::getenv("WXTEST_BUILD_DIR"); dir && *dir) return std::string(dir) + "/" + name;
    return configured;
}
std::string station_path() { return build_program("wxtest-station", WXTEST_STATION_BINARY); }
std::string batch_path() { return build_program("wxtest-batch", WXTEST_BATCH_BINARY); }
std::string plans_dir() { return std::string(WX_SOURCE_DIR) + "/tests/station/plans"; }

// One card that passes, one whose wire corrupts frames (its loopback fails), one with a wrong reset
// value, one whose EEPROM never answers.
constexpr const char* bench =
    "base=300; base=310 fault=wire-noise:2; base=320 fault=reset:08=36; "
    "base=330 fault=eeprom-busy";

SessionOptions station_session(const std::vector<std::string>& args) {
    SessionOptions o;
    o.program = station_path();
    o.args = args;
    o.bench = bench;
    o.stderr_to_pipe = true;
    return o;
}

void scan(TerminalSession& s, const std::string& text) {
    s.type(text);
    s.press(Key::Enter);
}

// One load's serials typed as a scanner types them (an empty one leaves its socket unused),
// then the units inserted.
void scan_load(TerminalSession& s, const std::vector<std::string>& serials) {
    for (const std::string& serial : serials) {
        ASSERT_TRUE(s.wait_for("Serial number of the unit"));
        scan(s, serial);
    }
    ASSERT_TRUE(s.wait_for("insert the units and press Enter"));
    s.press(Key::Enter);
}

// The badge scanned, the first product (the 16-bit plan) chosen, and the first load.
void sign_on_and_load(TerminalSession& s, const std::string& badge, const std::vector<std::string>& serials) {
    ASSERT_TRUE(s.wait_for("Scan or type your badge"));
    scan(s, badge);
    ASSERT_TRUE(s.wait_for("WX7300 ISA 16-bit  v7"));
    s.press(Key::Enter);
    scan_load(s, serials);
}

// Each socket's area on the verdict screen: the word's first block under the serial, in the
// verdict's attribute, the cause and the bin under it.
struct Expected {
    const char* word;
    uint8_t attr;
    const char* cause;
    const char* bin;
};

void expect_verdicts(const TerminalSession& s, const std::vector<Expected>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("socket area " + std::to_string(i));
        const station::Rect r = station::socket_area(i, expected.size());
        const std::string word = expected[i].word;
        const int width = station::big_word_width(word);
        const int left = r.left + 1 + (r.right - r.left - 1 - width) / 2;
        for (int row = r.top + 2; row < r.top + 2 + station::big_word_rows; ++row)
            EXPECT_TRUE(s.attrs_are(row, left, left + width - 1, expected[i].attr)) << s.screen_text();
        EXPECT_EQ(s.cols(r.top + 2, left, left), "\u2588") << s.screen_text();
        // The cause, on two rows when the area is narrower than it.
        std::string cause =
            s.cols(r.top + 6, r.left + 1, r.right - 1) + s.cols(r.top + 7, r.left + 1, r.right - 1);
        std::erase(cause, ' ');
        EXPECT_EQ(cause, expected[i].cause);
        EXPECT_EQ(s.cols(r.top + 8, r.left + 1, r.left + 5 + static_cast<int>(std::strlen(expected[i].bin))),
                  std::string("bin: ") + expected[i].bin);
    }
}

// The load has ended: its verdicts stand and the footer offers the next.
testing::AssertionResult wait_for_verdicts(TerminalSession& s, int count) {
    return s.wait_until(
        [&] {
            int bins = 0;
            for (int r = 1; r <= s.rows(); ++r)
                for (size_t at = s.row(r).find("bin: "); at != std::string::npos;
                     at = s.row(r).find("bin: ", at + 1))
                    ++bins;
            return bins == count && s.shows("Enter next load");
        },
        std::to_string(count) + " bins on the screen and the next load offered");
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// The status line at rows 24 and 25 in the bars' attribute: who tests what and where the
// results are at the right of the first; the shift's counts and the time at the right of the
// second.
void expect_status_line(TerminalSession& s, const std::string& who, const std::string& counts,
                        const std::string& results) {
    ASSERT_TRUE(s.wait_until(
        [&] {
            return s.cols(24, 1, static_cast<int>(who.size())) == who &&
                   s.cols(24, 81 - static_cast<int>(results.size()), 80) == results &&
                   s.cols(25, 1, static_cast<int>(counts.size())) == counts;
        },
        "the status line: " + who + " ... " + results + " / " + counts));
    EXPECT_EQ(s.cols(24, static_cast<int>(who.size()) + 1, 80 - static_cast<int>(results.size())),
              std::string(80 - who.size() - results.size(), ' '));
    EXPECT_EQ(s.cols(25, static_cast<int>(counts.size()) + 1, 75), std::string(75 - counts.size(), ' '));
    EXPECT_TRUE(std::regex_match(s.cols(25, 76, 80), std::regex("[0-2][0-9]:[0-5][0-9]"))) << s.row(25);
    EXPECT_TRUE(s.attrs_are(24, 1, 80, station::attr_bar));
    EXPECT_TRUE(s.attrs_are(25, 1, 80, station::attr_bar));
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// After a first load of four units and a second of two, the first unit's test confirmed as a
// retest: the station's JSON Lines hold both runs, the confirmation only with that unit and
// in the second run's options; the JUnit XML and the HTML page are the second load's, whole,
// with the confirmation at that unit.
void expect_confirmation_in_reports(const report_test::TempDir& dir) {
    const std::vector<nlohmann::json> lines = report_test::json_lines(dir.file("station.jsonl"));
    std::vector<nlohmann::json> units, starts, ends;
    for (const nlohmann::json& line : lines) {
        const std::string event = line.value("event", "");
        if (event == "unit") units.push_back(line);
        if (event == "run-start") starts.push_back(line);
        if (event == "run-end") ends.push_back(line);
    }
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(ends.size(), 2u);
    ASSERT_EQ(units.size(), 6u);
    for (size_t i = 0; i < units.size(); ++i)
        EXPECT_EQ(units[i].value("retest_confirmed", false), i == 4) << units[i].dump();
    EXPECT_EQ(units[4].value("serial", ""), "WX00000001");
    EXPECT_FALSE(starts[0].at("options").contains("retest-confirmed") &&
                 starts[0].at("options").at("retest-confirmed") != "");
    EXPECT_EQ(starts[1].at("options").at("retest-confirmed"), "300");
    const std::string junit = file_text(dir.file("load.xml"));
    const size_t unit_300 = junit.find("name=\"300 WX00000001\"");
    ASSERT_NE(unit_300, std::string::npos) << junit;
    const size_t property = junit.find("<property name=\"retest_confirmed\" value=\"true\"");
    EXPECT_GT(property, unit_300);
    EXPECT_LT(property, junit.find("name=\"310 WX00000002\""));
    EXPECT_EQ(junit.find("WX00000003"), std::string::npos);   // the first load's is gone
    EXPECT_NE(junit.find("</testsuites>"), std::string::npos);
    const std::string html = file_text(dir.file("load.html"));
    const size_t section = html.find("<h2>Unit in socket 300, serial WX00000001");
    ASSERT_NE(section, std::string::npos);
    EXPECT_LT(html.find("<p>Retest confirmed: the unit had passed before and is tested again.</p>", section),
              html.find("<h2>Unit in socket 310"));
    EXPECT_NE(html.find("</html>"), std::string::npos);
}

TEST(StationTerminal, FourSocketsScannedTestedAndStoredAsTheBatchStoresThem) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string uri = server.uri(database, PostgresServer::password);
    report_test::TempDir dir;
    TerminalSession s(station_session({"--station", "line-4", "--plans", plans_dir(), "--db", uri, "--spool",
                                       dir.file("spool.sqlite"), "--history", dir.file("history.sqlite"),
                                       "--clock", "virtual", "--json", dir.file("station.jsonl"), "--junit",
                                       dir.file("load.xml"), "--html", dir.file("load.html")}));
    ASSERT_TRUE(s.wait_for("Scan or type your badge"));
    scan(s, "op-17");
    ASSERT_TRUE(s.wait_for("Choose the product:"));
    // The plan that does not read is shown with its fault; the other is offered.
    EXPECT_TRUE(s.wait_for("broken.toml:5:11: version is a string in quotes"));
    EXPECT_TRUE(s.wait_for("WX7300 ISA 16-bit  v7  PN-0420-01"));
    s.press(Key::Enter);
    ASSERT_TRUE(s.wait_for("socket 300 (1 of 4)"));
    scan(s, "WX1");
    ASSERT_TRUE(s.wait_for("does not match the plan's serial_pattern"));
    EXPECT_TRUE(s.wait_for("socket 300 (1 of 4)"));
    // The station's first idle heartbeat has made the fresh database's tables, as a first
    // run would: the line's database answers, with no test of the unit yet.
    ASSERT_TRUE(eventually(
        [&] { return server.rows(database, "SELECT to_regclass('units') IS NOT NULL") == Rows{"t"}; }));
    scan(s, "WX00000001");
    ASSERT_TRUE(s.wait_for("socket 310 (2 of 4)"));
    EXPECT_TRUE(s.wait_for("history: the line's database"));
    scan(s, "WX00000002");
    ASSERT_TRUE(s.wait_for("socket 320 (3 of 4)"));
    scan(s, "WX00000003");
    ASSERT_TRUE(s.wait_for("socket 330 (4 of 4)"));
    scan(s, "WX00000004");
    ASSERT_TRUE(s.wait_for("insert the units and press Enter"));
    s.press(Key::Enter);
    ASSERT_TRUE(wait_for_verdicts(s, 4));
    ASSERT_TRUE(s.settle());
    expect_verdicts(s, {{"PASS", 0x1A, "", "good"},
                        {"FAIL", 0x1C, "loopback.status", "retest"},
                        {"FAIL", 0x1C, "reset-values.register", "retest"},
                        {"FAIL", 0x1C, "identity.eeprom", "retest"}});
    expect_status_line(s, "line-4  op-17  WX7300 ISA 16-bit v7", "tested 4  passed 1  first-pass yield 25%",
                       "stored");

    // The same bench by wxtest-batch with the same plan, into a second database: the same
    // units, verdicts, causes, station and plan.
    const std::string other = server.new_database();
    const report_test::Finished batch = report_test::run_program(
        {batch_path(), "--plan", plans_dir() + "/quick.toml", "--station", "line-4", "--serial",
         "300=WX00000001,310=WX00000002,320=WX00000003,330=WX00000004", "--db",
         server.uri(other, PostgresServer::password), "--spool", dir.file("batch-spool.sqlite")},
        {std::string("WXTEST_SIM=") + bench});
    ASSERT_NE(batch.status & 2, 2) << batch.err;
    const std::string units =
        "SELECT u.socket, u.serial, u.verdict, u.cause, u.product, s.name, p.sha256 FROM units u "
        "JOIN runs r ON r.id = u.run_id JOIN stations s ON s.id = r.station_id JOIN plans p ON p.id = "
        "r.plan_id "
        "ORDER BY u.socket";
    const Rows stored = server.rows(database, units);
    EXPECT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored, server.rows(other, units));
    // Each unit's steps in its order (the sequence numbers run across the sockets as their
    // steps end, which differs from run to run).
    const std::string steps =
        "SELECT u.socket, st.test, st.mode, st.verdict, st.cause, st.message FROM steps st "
        "JOIN units u ON u.id = st.unit_id ORDER BY u.socket, st.seq";
    EXPECT_EQ(server.rows(database, steps), server.rows(other, steps));
    EXPECT_EQ(server.rows(database, "SELECT DISTINCT operator FROM units"), Rows{"op-17"});

    // The next load: the unit that passed asks before it is tested again, and the
    // confirmation goes with its run; the one that failed once may fail once more.
    s.press(Key::Enter);
    ASSERT_TRUE(s.wait_for("socket 300 (1 of 4)"));
    scan(s, "WX00000001");
    ASSERT_TRUE(s.wait_for("WX00000001 has passed before (history: the line's database)."));
    EXPECT_TRUE(s.wait_for("Test it again? Y/N"));
    s.type("y");
    ASSERT_TRUE(s.wait_for("socket 310 (2 of 4)"));
    scan(s, "WX00000002");
    ASSERT_TRUE(s.wait_for("socket 320 (3 of 4)"));
    scan(s, "");
    ASSERT_TRUE(s.wait_for("socket 330 (4 of 4)"));
    scan(s, "");
    ASSERT_TRUE(s.wait_for("insert the units and press Enter"));
    s.press(Key::Enter);
    ASSERT_TRUE(wait_for_verdicts(s, 2));
    ASSERT_TRUE(s.settle());
    // Its second failure under max_tests = 2: to repair.
    expect_verdicts(s, {{"PASS", 0x1A, "", "good"}, {"FAIL", 0x1C, "loopback.status", "repair"}});
    EXPECT_EQ(server.rows(database,
                          "SELECT u.socket, u.serial FROM units u JOIN runs r ON r.id = u.run_id WHERE "
                          "r.options LIKE '%\"retest-confirmed\":\"300\"%' ORDER BY u.socket"),
              (Rows{"768|WX00000001", "784|WX00000002"}));
    // The confirmation with its unit, in the second run only.
    EXPECT_EQ(
        server.rows(database, "SELECT u.socket, u.serial, u.retest_confirmed FROM units u ORDER BY u.id"),
        (Rows{"768|WX00000001|0", "784|WX00000002|0", "800|WX00000003|0", "816|WX00000004|0",
              "768|WX00000001|1", "784|WX00000002|0"}));
    expect_confirmation_in_reports(dir);

    // The third: the unit that has failed twice is refused at the scan.
    s.press(Key::Enter);
    ASSERT_TRUE(s.wait_for("socket 300 (1 of 4)"));
    scan(s, "");
    ASSERT_TRUE(s.wait_for("socket 310 (2 of 4)"));
    scan(s, "WX00000002");
    ASSERT_TRUE(s.wait_for("Refused: WX00000002 has failed 2 tests of WX7300 ISA 16-bit:"));
    EXPECT_TRUE(s.wait_for("send to repair"));
    EXPECT_TRUE(s.wait_for("socket 310 (2 of 4)"));

    // The menu: the last units, then quit, confirmed.
    s.press(Key::Esc);
    ASSERT_TRUE(s.wait_for("Operator's menu"));
    s.press(Key::F4);
    ASSERT_TRUE(s.wait_for("The last units tested"));
    EXPECT_TRUE(s.wait_for("310  WX00000002  fail  loopback.status"));
    s.press(Key::Esc);
    ASSERT_TRUE(s.wait_for("Operator's menu"));
    s.type("q");
    ASSERT_TRUE(s.wait_for("Quit the station? Y/N"));
    s.type("y");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status().code, 0) << s.exit_status().describe() << s.captured_stderr();
    EXPECT_FALSE(s.alt_screen());
}

// The line's database stopped while a load is tested (its run's start stored, the rest
// not): the load goes on, its run waits in the spool and the status line says so; once the
// server is back, the idle station forwards it, every row once. What a station that quit
// left waiting is forwarded by the next session from its start.
TEST(StationTerminal, RunsWaitWhileTheDatabaseIsAwayAndAreForwardedOnceWhenItIsBack) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    report_test::TempDir dir;
    // The quick plan with four seconds of traffic, in real time: the server stops under it.
    const std::string plans = dir.file("plans");
    ASSERT_EQ(::mkdir(plans.c_str(), 0755), 0);
    std::string plan = file_text(plans_dir() + "/quick.toml");
    plan.replace(plan.find("seconds = 1"), 11, "seconds = 4");
    std::ofstream(plans + "/slow.toml") << plan;
    SessionOptions o = station_session(
        {"--station", "line-6", "--plans", plans, "--db", server.uri(database, PostgresServer::password),
         "--spool", dir.file("spool.sqlite"), "--history", dir.file("history.sqlite"), "--clock", "real"});
    o.env.emplace_back("WXTEST_BATCH_TIMING", "heartbeat=300");
    TerminalSession s(o);
    ASSERT_NO_FATAL_FAILURE(sign_on_and_load(s, "op-9", {"WX00000021", "WX00000022", "", ""}));
    ASSERT_TRUE(s.wait_for("advanced mode 4"));
    ASSERT_TRUE(eventually([&] { return server.rows(database, "SELECT COUNT(*) FROM runs") == Rows{"1"}; }));
    server.stop();
    ASSERT_TRUE(wait_for_verdicts(s, 2));
    expect_status_line(s, "line-6  op-9  WX7300 ISA 16-bit v7", "tested 2  passed 1  first-pass yield 50%",
                       "1 runs wait: database away");
    server.start();
    expect_status_line(s, "line-6  op-9  WX7300 ISA 16-bit v7", "tested 2  passed 1  first-pass yield 50%",
                       "stored");
    EXPECT_EQ(server.rows(database, "SELECT socket, serial, verdict FROM units ORDER BY socket"),
              (Rows{"768|WX00000021|pass", "784|WX00000022|fail"}));
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*), COUNT(DISTINCT seq) FROM steps"), Rows{"8|8"});
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*), MIN(state) FROM runs"), Rows{"1|ended"});
    // Later forwards find nothing more to store.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*) FROM steps"), Rows{"8"});
    EXPECT_EQ(report_test::sqlite_rows(dir.file("spool.sqlite"), "SELECT COUNT(*) FROM spool_events"),
              Rows{"0"});

    // A load tested while the server is away, and the station quit before it is back: started
    // again, the station says the run waits from its start, and forwards it once the server is.
    server.stop();
    s.press(Key::Enter);
    ASSERT_NO_FATAL_FAILURE(scan_load(s, {"WX00000023", "", "", ""}));
    ASSERT_TRUE(wait_for_verdicts(s, 1));
    expect_status_line(s, "line-6  op-9  WX7300 ISA 16-bit v7", "tested 3  passed 2  first-pass yield 67%",
                       "1 runs wait: database away");
    s.press(Key::F1);
    ASSERT_TRUE(s.wait_for("Operator's menu"));
    s.press(Key::F10);
    ASSERT_TRUE(s.wait_for("Quit the station? Y/N"));
    s.type("y");
    ASSERT_TRUE(s.wait_exit());
    TerminalSession again(o);
    ASSERT_TRUE(again.wait_for("Scan or type your badge"));
    expect_status_line(again, "line-6  no operator", "tested 0  passed 0  first-pass yield -",
                       "1 runs wait: database away");
    server.start();
    expect_status_line(again, "line-6  no operator", "tested 0  passed 0  first-pass yield -", "stored");
    EXPECT_EQ(server.rows(database, "SELECT serial, verdict FROM units ORDER BY id"),
              (Rows{"WX00000021|pass", "WX00000022|fail", "WX00000023|pass"}));
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*), COUNT(DISTINCT run_id || '.' || seq) FROM steps"),
              Rows{"12|12"});
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*) FROM runs WHERE state = 'ended'"), Rows{"2"});
}

TEST(StationTerminal, SigtermWhileTestingInterruptsEverySocketAndRestoresTheTerminal) {
    report_test::TempDir dir;
    const std::string db = dir.file("results.sqlite");
    // Four good cards: a unit whose step failed before the signal keeps its failure.
    SessionOptions o = station_session({"--station", "line-5", "--plans", plans_dir(), "--db", db, "--spool",
                                        dir.file("spool.sqlite"), "--history", dir.file("history.sqlite"),
                                        "--clock", "real", "--json", dir.file("station.jsonl"), "--junit",
                                        dir.file("load.xml"), "--html", dir.file("load.html")});
    o.bench = "base=300,310,320,330";
    TerminalSession s(o);
    ASSERT_NO_FATAL_FAILURE(
        sign_on_and_load(s, "op-3", {"WX00000011", "WX00000012", "WX00000013", "WX00000014"}));
    ASSERT_TRUE(s.wait_for("advanced mode 4"));
    // Keys the footer does not name are ignored while testing.
    s.type("xq");
    s.press(Key::Esc);
    ASSERT_TRUE(s.settle());
    EXPECT_TRUE(s.wait_for("A/F9 abort the load"));
    s.send_signal(SIGTERM);
    ASSERT_TRUE(s.wait_exit(20s));
    EXPECT_EQ(s.exit_status().code, 128 + SIGTERM) << s.exit_status().describe() << s.captured_stderr();
    EXPECT_FALSE(s.alt_screen());
    EXPECT_EQ(s.terminal_modes().c_lflag & (ECHO | ICANON), s.initial_modes().c_lflag & (ECHO | ICANON));
    // The run is whole: ended, interrupted, every socket a unit that was interrupted.
    SCOPED_TRACE(s.captured_stderr());
    EXPECT_EQ(report_test::sqlite_rows(db, "SELECT state, interrupted, ended_at IS NOT NULL FROM runs"),
              Rows{"interrupted|1|1"});
    EXPECT_EQ(report_test::sqlite_rows(db, "SELECT socket, serial, verdict FROM units ORDER BY socket"),
              (Rows{"768|WX00000011|interrupted", "784|WX00000012|interrupted", "800|WX00000013|interrupted",
                    "816|WX00000014|interrupted"}));
    // The reports whole: the JSON Lines to their run-end, the JUnit XML and the HTML page.
    const std::vector<nlohmann::json> lines = report_test::json_lines(dir.file("station.jsonl"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("event", ""), "run-end");
    EXPECT_EQ(lines.back().value("interrupted", false), true) << lines.back().dump();
    const std::string junit = file_text(dir.file("load.xml"));
    EXPECT_NE(junit.find("</testsuites>"), std::string::npos) << junit;
    for (const char* serial : {"WX00000011", "WX00000012", "WX00000013", "WX00000014"})
        EXPECT_NE(junit.find(serial), std::string::npos) << serial;
    EXPECT_NE(file_text(dir.file("load.html")).find("</html>"), std::string::npos);
}

// Without colours, in a terminal larger than the screen: the screen stands in its top-left
// 80x25 cells, FAIL in reverse video and PASS not, the status line at its rows.
TEST(StationTerminal, WithoutColoursFailIsReverseVideoInALargerTerminal) {
    report_test::TempDir dir;
    SessionOptions o = station_session({"--station", "line-9", "--plans", plans_dir(), "--history",
                                        dir.file("history.sqlite"), "--clock", "virtual"});
    o.bench = "base=300; base=310 fault=wire-noise:2";
    o.env.emplace_back("NO_COLOR", "1");
    o.cols = 132;
    o.rows = 43;
    TerminalSession s(o);
    ASSERT_NO_FATAL_FAILURE(sign_on_and_load(s, "op-2", {"WX00000091", "WX00000092", "", ""}));
    ASSERT_TRUE(wait_for_verdicts(s, 2));
    ASSERT_TRUE(s.settle());
    for (size_t i = 0; i < 2; ++i) {
        const station::Rect r = station::socket_area(i, 2);
        const std::string word = i == 0 ? "PASS" : "FAIL";
        const int width = station::big_word_width(word);
        const int left = r.left + 1 + (r.right - r.left - 1 - width) / 2;
        for (int row = r.top + 2; row < r.top + 2 + station::big_word_rows; ++row)
            for (int column = left; column < left + width; ++column)
                EXPECT_EQ(s.cell(column, row).reverse, i == 1) << word << " at " << column << "," << row;
        EXPECT_FALSE(s.cell(left - 1, r.top + 2).reverse);   // the word's block, no wider
        EXPECT_FALSE(s.cell(left + width, r.top + 2).reverse);
    }
    EXPECT_EQ(s.cols(8, 42, 56), "loopback.status") << s.row(8);
    EXPECT_TRUE(s.cell(1, 24).reverse && s.cell(80, 25).reverse) << "the status line";
    EXPECT_EQ(s.cols(25, 1, 40), "tested 2  passed 1  first-pass yield 50%");
    EXPECT_EQ(s.cols(24, 70, 80), "no database");
    EXPECT_EQ(s.cols(10, 81, 132), std::string(52, ' '));
    EXPECT_EQ(s.row(30), std::string(132, ' '));
    EXPECT_EQ(s.terminal_output().find("\x1b[38;5;"), std::string::npos) << "a colour was sent";
    s.press(Key::Esc);
    ASSERT_TRUE(s.wait_for("Operator's menu"));
    s.type("q");
    ASSERT_TRUE(s.wait_for("Quit the station? Y/N"));
    s.type("y");
    ASSERT_TRUE(s.wait_exit());
}

// The abort key, confirmed, ends the load as a signal would: every socket interrupted, each
// unit back to retest. A terminal made smaller is asked to grow, then the screen is back; one
// too small at the start is refused before anything is drawn.
TEST(StationTerminal, AbortKeyEndsTheLoadAsInterruptedAndASmallTerminalIsAskedToGrow) {
    report_test::TempDir dir;
    SessionOptions o = station_session({"--station", "line-7", "--plans", plans_dir(), "--history",
                                        dir.file("history.sqlite"), "--clock", "real"});
    o.bench = "base=300,310";
    TerminalSession s(o);
    ASSERT_NO_FATAL_FAILURE(sign_on_and_load(s, "op-5", {"WX00000031", "WX00000032", "", ""}));
    ASSERT_TRUE(s.wait_for("advanced mode 4"));
    s.type("a");
    ASSERT_TRUE(s.wait_for("Abort this load? Y/N"));
    s.type("y");
    ASSERT_TRUE(wait_for_verdicts(s, 2));
    ASSERT_TRUE(s.settle());
    expect_verdicts(s, {{"STOP", 0x17, "interrupted", "retest"}, {"STOP", 0x17, "interrupted", "retest"}});
    EXPECT_TRUE(s.wait_for("tested 0  passed 0"));
    EXPECT_TRUE(s.wait_for("no database"));

    s.resize(20, 60);
    EXPECT_TRUE(s.wait_for("wxtest-station needs 80x25."));
    s.resize(25, 80);
    EXPECT_TRUE(s.wait_for("Enter next load"));
    s.press(Key::F1);
    ASSERT_TRUE(s.wait_for("Operator's menu"));
    s.press(Key::F10);
    ASSERT_TRUE(s.wait_for("Quit the station? Y/N"));
    s.type("y");
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status().code, 0) << s.exit_status().describe() << s.captured_stderr();

    SessionOptions small = station_session({"--plans", plans_dir()});
    small.rows = 20;
    small.cols = 60;
    TerminalSession refused(small);
    ASSERT_TRUE(refused.wait_exit());
    EXPECT_EQ(refused.exit_status().code, 1);
    EXPECT_EQ(refused.captured_stderr(),
              "wxtest-station: needs a terminal of at least 80x25; this one is 60x20\n");
}

// The station's state as the line view reads it from the database ("" when it is not there,
// "unavailable" when the database does not answer), and how long ago it was last seen by the
// database's clock.
struct OnTheLine {
    std::string state;
    std::chrono::milliseconds seen_ago{-1};
};
OnTheLine on_the_line(const std::string& target, const std::string& station) {
    const line::LineDb db({target, std::chrono::seconds(2)});
    line::LineSnapshot snapshot;
    if (db.line(snapshot)) return {"unavailable"};
    for (const line::Station& s : snapshot.stations)
        if (s.name == station)
            return {line::state_name(s.state),
                    s.last_seen
                        ? std::chrono::duration_cast<std::chrono::milliseconds>(snapshot.now - *s.last_seen)
                        : std::chrono::milliseconds(-1)};
    return {};
}

// One unit tested into `target` at a station whose heartbeat (and so its idle one) comes
// every 300 ms; the session is left at the verdicts.
SessionOptions beating_station(const std::string& target, const report_test::TempDir& dir) {
    SessionOptions o = station_session({"--station", "line-8", "--plans", plans_dir(), "--db", target,
                                        "--spool", dir.file("spool.sqlite"), "--history",
                                        dir.file("history.sqlite"), "--clock", "virtual"});
    o.bench = "base=300,310,320,330";
    o.env.emplace_back("WXTEST_BATCH_TIMING", "heartbeat=300");
    return o;
}

void test_one_unit(TerminalSession& s, const std::string& serial) {
    ASSERT_NO_FATAL_FAILURE(sign_on_and_load(s, "op-8", {serial, "", "", ""}));
    ASSERT_TRUE(wait_for_verdicts(s, 1));
}

// Between loads the station says it is idle, as often as a run's heartbeat: on the line it
// is idle, last seen just now, however long past the line's lost-after (2 s here) the
// operator reads the verdicts. Killed, it goes silent and is lost; one that quits is told
// off and stays idle. A batch's station, which keeps no heartbeat between runs, is idle
// beside them all along. In a SQLite file and on a PostgreSQL server.
class StationOnTheLine : public testing::TestWithParam<bool> {};

TEST_P(StationOnTheLine, IdleWhileAtItsVerdictsLostWhenKilledIdleWhenItQuit) {
    report_test::TempDir dir;
    const bool server = GetParam();
    const std::string target = server
                                   ? PostgresServer::instance().uri(PostgresServer::instance().new_database(),
                                                                    PostgresServer::password)
                                   : dir.file("results.sqlite");
    const report_test::Finished batch = report_test::run_program(
        {batch_path(), "--plan", plans_dir() + "/quick.toml", "--station", "batch-1", "--serial",
         "300=WX00000081", "--adapters", "300", "--db", target, "--spool", dir.file("batch-spool.sqlite")},
        {"WXTEST_SIM=base=300"});
    ASSERT_EQ(batch.status, 0) << batch.err;
    {
        TerminalSession s(beating_station(target, dir));
        test_one_unit(s, "WX00000082");
        ASSERT_TRUE(eventually([&] { return on_the_line(target, "line-8").state == "idle"; }));
        // Three times the lost-after at the verdicts: idle at every look, and seen lately.
        const auto until = std::chrono::steady_clock::now() + 6s;
        while (std::chrono::steady_clock::now() < until) {
            const OnTheLine now = on_the_line(target, "line-8");
            ASSERT_EQ(now.state, "idle");
            EXPECT_LT(now.seen_ago, 2s);
            std::this_thread::sleep_for(250ms);
        }
        EXPECT_TRUE(s.shows("Enter next load"));
        s.send_signal(SIGKILL);
        ASSERT_TRUE(s.wait_exit());
        EXPECT_TRUE(eventually([&] { return on_the_line(target, "line-8").state == "lost"; }));
    }
    EXPECT_EQ(on_the_line(target, "batch-1").state, "idle");

    // Started again, the station is alive and idle at its badge; quit, it stays idle.
    TerminalSession again(beating_station(target, dir));
    ASSERT_TRUE(again.wait_for("Scan or type your badge"));
    EXPECT_TRUE(eventually([&] { return on_the_line(target, "line-8").state == "idle"; }));
    again.press(Key::Esc);
    ASSERT_TRUE(again.wait_for("Operator's menu"));
    again.type("q");
    ASSERT_TRUE(again.wait_for("Quit the station? Y/N"));
    again.type("y");
    ASSERT_TRUE(again.wait_exit());
    EXPECT_EQ(again.exit_status().code, 0) << again.captured_stderr();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(on_the_line(target, "line-8").state, "idle");
    EXPECT_EQ(on_the_line(target, "batch-1").state, "idle");
}

INSTANTIATE_TEST_SUITE_P(Databases, StationOnTheLine, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "PostgreSQL" : "SQLite";
                         });

// A line's server that stops answering (its processes held, as a hung host holds them) while
// the station waits between loads, with the batch's calls allowed ten minutes: the idle
// heartbeat waits for it beside the screen, and the operator's keys are answered all the
// same. A serial's history is asked of it beside the screen too: the prompt says so, the
// station's own history stands in once the call's two seconds are out, and the next serial,
// scanned at once, goes to the next socket.
TEST(StationTerminal, AFrozenDatabaseNeverHoldsTheScreen) {
    PostgresServer& server = PostgresServer::instance();
    report_test::TempDir dir;
    SessionOptions o = beating_station(server.uri(server.new_database(), PostgresServer::password), dir);
    o.env.back().second = "heartbeat=300,call=600000";
    TerminalSession s(o);
    ASSERT_TRUE(s.wait_for("Scan or type your badge"));
    server.freeze();
    std::this_thread::sleep_for(1s);   // a heartbeat or two are under way, held by the server
    s.press(Key::F1);
    EXPECT_TRUE(s.wait_for("Operator's menu"));
    s.press(Key::Esc);
    EXPECT_TRUE(s.wait_for("Scan or type your badge"));
    scan(s, "op-8");
    ASSERT_TRUE(s.wait_for("Choose the product:"));
    s.press(Key::Enter);
    ASSERT_TRUE(s.wait_for("socket 300 (1 of 4)"));
    scan(s, "WX00000071");
    scan(s, "WX00000072");
    // Said while the answer is awaited (what the terminal was sent: a screen read between two
    // updates may miss it).
    EXPECT_TRUE(s.wait_until(
        [&] {
            return s.terminal_output().find(
                       "Looking up the history of WX00000071 in the line's database ...") !=
                   std::string::npos;
        },
        "the prompt saying the history is looked up"));
    ASSERT_TRUE(s.wait_for("socket 320 (3 of 4)"));
    EXPECT_TRUE(s.wait_for("history: this station's"));
    server.thaw();
    s.press(Key::F1);
    ASSERT_TRUE(s.wait_for("Operator's menu"));
    s.press(Key::F4);
    ASSERT_TRUE(s.wait_for("The last units tested"));
    s.press(Key::Esc);
    ASSERT_TRUE(s.wait_for("Operator's menu"));
    s.press(Key::F10);
    ASSERT_TRUE(s.wait_for("Quit the station? Y/N"));
    s.type("y");
    ASSERT_TRUE(s.wait_exit());
}

// A fixture that closes by itself tests at once after the last serial; a serial scanned for
// a second socket is refused; a socket with a serial and no card is an absent unit; with no
// database and a history file that cannot be made, the history is unknown. The menu changes
// the operator (the shift's counts start again) and the product, by letter and by function
// key; SIGHUP ends the station as the terminal's hang-up would, the terminal restored.
TEST(StationTerminal, AFixtureThatClosesByItselfAndTheOperatorsMenu) {
    report_test::TempDir dir;
    const std::string plans = dir.file("plans");
    ASSERT_EQ(::mkdir(plans.c_str(), 0755), 0);
    std::string plan = file_text(plans_dir() + "/quick.toml");
    plan.replace(plan.find("sockets = [\"300\", \"310\", \"320\", \"330\"]"), 39,
                 "sockets = [\"300\", \"310\", \"320\"]\ncloses_by_itself = true");
    std::ofstream(plans + "/a-closing.toml") << plan;
    plan.replace(plan.find("WX7300 ISA 16-bit"), 17, "WX7300 other card");
    std::ofstream(plans + "/b-other.toml") << plan;
    std::ofstream(dir.file("not-a-folder")) << "";
    // A --json whose folder is there at the start and gone by the first load.
    ASSERT_EQ(::mkdir(dir.file("gone").c_str(), 0755), 0);
    SessionOptions o = station_session({"--station", "line-3", "--plans", plans, "--history",
                                        dir.file("not-a-folder") + "/history.sqlite", "--clock", "virtual",
                                        "--json", dir.file("gone") + "/station.jsonl"});
    o.bench = "base=300; base=310";
    TerminalSession s(o);
    ASSERT_TRUE(s.wait_for("Scan or type your badge"));
    ASSERT_EQ(::rmdir(dir.file("gone").c_str()), 0);
    scan(s, "op-1");
    ASSERT_TRUE(s.wait_for("WX7300 other card  v7"));
    s.press(Key::Enter);
    ASSERT_TRUE(s.wait_for("socket 300 (1 of 3)"));
    scan(s, "WX00000051");
    ASSERT_TRUE(s.wait_for("socket 310 (2 of 3)"));
    EXPECT_TRUE(s.wait_for("history unknown"));
    scan(s, "WX00000051");
    ASSERT_TRUE(s.wait_for("Refused: \"WX00000051\" is the serial of the unit in socket 300"));
    ASSERT_TRUE(s.settle());   // the refusal's second row may come in a later write
    EXPECT_EQ(s.cols(13, 9, 15), "already");
    EXPECT_TRUE(s.shows("socket 310 (2 of 3)"));
    scan(s, "WX00000052");
    ASSERT_TRUE(s.wait_for("socket 320 (3 of 3)"));
    scan(s, "WX00000053");
    // No "insert the units": the test starts at once.
    ASSERT_TRUE(wait_for_verdicts(s, 3));
    ASSERT_TRUE(s.settle());
    EXPECT_FALSE(s.shows("insert the units"));
    expect_verdicts(
        s, {{"PASS", 0x1A, "", "good"}, {"PASS", 0x1A, "", "good"}, {"FAIL", 0x1C, "unit.absent", "retest"}});
    expect_status_line(s, "line-3  op-1  WX7300 ISA 16-bit v7", "tested 3  passed 2  first-pass yield 67%",
                       "no database");

    // Another operator: the counts are theirs; the product stays.
    s.press(Key::Esc);
    ASSERT_TRUE(s.wait_for("Operator's menu"));
    s.type("o");
    ASSERT_TRUE(s.wait_for("Scan or type your badge"));
    scan(s, "op-2");
    ASSERT_TRUE(s.wait_for("socket 300 (1 of 3)"));
    // The loads were tested all the same; the prompt says where their JSON Lines did not go.
    EXPECT_TRUE(s.wait_for("JSON Lines are not kept there"));
    expect_status_line(s, "line-3  op-2  WX7300 ISA 16-bit v7", "tested 0  passed 0  first-pass yield -",
                       "no database");
    // Another product, by its function key.
    s.press(Key::F1);
    ASSERT_TRUE(s.wait_for("Operator's menu"));
    s.press(Key::F3);
    ASSERT_TRUE(s.wait_for("Choose the product:"));
    s.press(Key::Down);
    s.press(Key::Enter);
    ASSERT_TRUE(s.wait_for("WXTEST STATION  line-3  WX7300 other card"));
    expect_status_line(s, "line-3  op-2  WX7300 other card v7", "tested 0  passed 0  first-pass yield -",
                       "no database");
    EXPECT_TRUE(s.shows("socket 300 (1 of 3)"));

    s.send_signal(SIGHUP);
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status().code, 128 + SIGHUP) << s.exit_status().describe();
    EXPECT_FALSE(s.alt_screen());
    EXPECT_EQ(s.terminal_modes().c_lflag & (ECHO | ICANON), s.initial_modes().c_lflag & (ECHO | ICANON));
}

}   // namespace
