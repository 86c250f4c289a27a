// wxtest-batch with its standard error on a terminal: the progress line is drawn in place
// while the steps run and is gone when the run ends; the table and JSON stay clean.
#include <cstdlib>

#include "e2e/terminal_session.h"

namespace {

using namespace e2e;

std::string batch_path() {
    if (const char* dir = std::getenv("WXTEST_BUILD_DIR"); dir && *dir)
        return std::string(dir) + "/wxtest-batch";
    return WXTEST_BATCH_BINARY;
}

TEST(BatchTerminal, ProgressLineIsRedrawnInPlaceAndClearedAtTheEnd) {
    SessionOptions o;
    o.program = batch_path();
    o.args = {"--tests", "advanced", "--modes", "1,4", "--seconds", "2"};
    o.stdout_to_pipe = true;   // the table apart; standard error is the terminal
    TerminalSession s(o);
    // Read from what reached the terminal rather than from the screen: a fast host may
    // draw the second line over the first before the screen is looked at.
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status().code, 0) << s.exit_status().describe();
    s.pump(50);
    EXPECT_NE(s.terminal_output().find("step 1 of 3"), std::string::npos) << s.terminal_output();
    EXPECT_NE(s.terminal_output().find("step 3 of 3, about"), std::string::npos) << s.terminal_output();
    // Both lines were drawn on one row, the second over the first, and nothing is left.
    EXPECT_FALSE(s.shows("step")) << s.screen_text();
    EXPECT_EQ(s.terminal_output().find('\n'), std::string::npos);
    EXPECT_NE(s.captured_stdout().find("PASS: 3 steps, 3 passed"), std::string::npos) << s.captured_stdout();
    EXPECT_EQ(s.captured_stdout().find("step 1 of"), std::string::npos);
}

// With the sockets tested at once: each socket's step and the slowest socket's time left,
// on one line redrawn in place.
TEST(BatchTerminal, ProgressOfSocketsAtOnceShowsEachSocketsStep) {
    SessionOptions o;
    o.program = batch_path();
    o.bench = "base=300,310";
    o.args = {"--parallel", "2", "--tests", "advanced", "--modes", "1,4", "--seconds", "2"};
    o.stdout_to_pipe = true;
    TerminalSession s(o);
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status().code, 0) << s.exit_status().describe();
    s.pump(50);
    const std::string& drawn = s.terminal_output();
    for (const char* text : {"300 1/3", "310 1/3", "300 3/3", "310 3/3", " s left"})
        EXPECT_NE(drawn.find(text), std::string::npos) << text << ": " << drawn;
    EXPECT_EQ(drawn.find('\n'), std::string::npos);
    EXPECT_FALSE(s.shows("300 ")) << s.screen_text();
    EXPECT_NE(s.captured_stdout().find("PASS: 6 steps, 6 passed"), std::string::npos) << s.captured_stdout();
}

// Eight sockets at once: each drawing of the line fits the terminal's 80 columns.
TEST(BatchTerminal, ProgressOfEightSocketsFitsTheLine) {
    SessionOptions o;
    o.program = batch_path();
    o.bench = "base=300,310,320,330,340,350,360,370";
    o.args = {"--parallel", "8", "--tests", "basic", "--repeat", "4"};
    o.stdout_to_pipe = true;
    TerminalSession s(o);
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status().code, 0) << s.exit_status().describe();
    s.pump(50);
    const std::string& drawn = s.terminal_output();
    EXPECT_NE(drawn.find("370 "), std::string::npos) << drawn;
    size_t drawings = 0;
    for (size_t at = drawn.find('\r'); at != std::string::npos; at = drawn.find('\r', at + 1)) {
        const size_t end = drawn.find("\x1b[K", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - at - 1, 80u) << drawn.substr(at + 1, end - at - 1);
        ++drawings;
    }
    EXPECT_GT(drawings, 8u);
}

TEST(BatchTerminal, TableOnTheSameTerminalIsNotBrokenByTheProgressLine) {
    SessionOptions o;
    o.program = batch_path();
    o.args = {"--tests", "basic,advanced", "--seconds", "2"};
    TerminalSession s(o);
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status().code, 0) << s.exit_status().describe();
    s.pump(50);
    EXPECT_FALSE(s.shows("step ")) << s.screen_text();
    for (int r = 1; r <= s.rows(); ++r)
        if (s.row(r).find("advanced") != std::string::npos) {
            EXPECT_EQ(s.row(r).rfind("  1    advanced      4    60-1514/1  pass", 0), 0u) << s.row(r);
        }
    EXPECT_TRUE(s.shows("PASS: 4 steps, 4 passed, 0 failed, 0 interrupted; exit code 0"));
}

}   // namespace

namespace {

// Serials scanned at the bench: each socket asked for in turn, one that does not fit the
// plan's pattern or is another socket's already asked for again.
TEST(BatchTerminal, ScannedSerialsAreAskedForAgainUntilTheyFit) {
    SessionOptions o;
    o.program = batch_path();
    o.bench = "base=300,310";
    o.prepare = [](const std::string& dir) {
        FILE* plan = std::fopen((dir + "/scan.toml").c_str(), "w");
        ASSERT_NE(plan, nullptr);
        std::fputs(
            "[plan]\nproduct = \"scan test\"\npart_number = \"PN-1\"\nversion = "
            "\"1\"\n[unit]\nserial_pattern = \"WX[0-9]{4}\"\n"
            "[[step]]\ntest = \"identity\"\n",
            plan);
        std::fclose(plan);
    };
    o.args = {"--plan", "scan.toml", "--serial", "-"};
    o.stdout_to_pipe = true;
    TerminalSession s(o);
    ASSERT_TRUE(s.wait_for("serial number of the unit in socket 300: "));
    s.type("WX12");
    s.press(Key::Enter);
    ASSERT_TRUE(s.wait_for("\"WX12\" does not match the plan's serial_pattern \"WX[0-9]{4}\""));
    ASSERT_TRUE(
        s.wait_until([&] { return s.row(4).find("socket 300: ") != std::string::npos; }, "asked again"));
    s.type("WX0001");
    s.press(Key::Enter);
    ASSERT_TRUE(s.wait_for("serial number of the unit in socket 310: "));
    s.type("WX0001");
    s.press(Key::Enter);
    ASSERT_TRUE(s.wait_for("\"WX0001\" is the serial of the unit in socket 300 already"));
    ASSERT_TRUE(
        s.wait_until([&] { return s.row(8).find("socket 310: ") != std::string::npos; }, "asked again"));
    s.type("WX0002");
    s.press(Key::Enter);
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status().code, 0) << s.exit_status().describe() << s.screen_text();
    EXPECT_NE(s.captured_stdout().find("unit 300  serial WX0001"), std::string::npos) << s.captured_stdout();
    EXPECT_NE(s.captured_stdout().find("unit 310  serial WX0002"), std::string::npos) << s.captured_stdout();
}

TEST(BatchTerminal, EndOfInputAtThePromptEndsTheRunBeforeAnyTest) {
    SessionOptions o;
    o.program = batch_path();
    o.args = {"--tests", "basic", "--serial", "-"};
    o.stdout_to_pipe = true;
    TerminalSession s(o);
    ASSERT_TRUE(s.wait_for("serial number of the unit in socket 300: "));
    s.send_raw("\x04");   // Ctrl+D
    ASSERT_TRUE(s.wait_exit());
    EXPECT_EQ(s.exit_status().code, 1) << s.exit_status().describe();
    s.pump(50);
    EXPECT_NE(
        s.terminal_output().find("--serial -: no serial for the unit in socket 300: standard input ended"),
        std::string::npos)
        << s.terminal_output();
    EXPECT_EQ(s.captured_stdout().find("reset-values"), std::string::npos) << s.captured_stdout();
}

}   // namespace
