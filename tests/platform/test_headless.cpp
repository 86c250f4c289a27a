// The headless console's script: keys that wait for machine time or for the screen, and
// the screen read back as text.
#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "platform/headless.h"
#include "platform/host.h"
#include "platform/keys.h"
#include "platform/machine.h"
#include "support/sim_bench.h"

namespace {

// Nanoseconds in a millisecond, the unit in which machine_now_ns counts.
constexpr uint64_t MS = 1'000'000;

TEST(HeadlessScript, KeyAfterMsWaitsInMachineTimeFromThePreviousKey) {
    SimBench bench;
    HeadlessConsole con;
    con.key('a');
    // The 200 ms run from the moment 'a' is taken, not from when the key is scripted.
    con.key_after_ms('b', 200);
    con.key_after_ms('c', 50);

    const uint64_t t0 = machine_now_ns();
    EXPECT_EQ(con_get_key(), 'a');
    delay_ms(100);   // the program works a while before it reads again
    // Half of the 200 ms has already gone by in the delay, so this read waits only for the rest.
    // Counting from this read would give about 300 ms and break the upper bound below.
    EXPECT_EQ(con_get_key(), 'b');
    const uint64_t tb = machine_now_ns();
    EXPECT_GE(tb - t0, 200 * MS);
    EXPECT_LT(tb - t0, 201 * MS);   // 200 ms after 'a' was taken, not after the delay
    EXPECT_EQ(con_get_key(), 'c');
    EXPECT_GE(machine_now_ns() - tb, 50 * MS);
    EXPECT_LT(machine_now_ns() - tb, 51 * MS);
    EXPECT_FALSE(con.ran_out_of_keys());
}

TEST(HeadlessScript, KeyAfterMsIsNotReadyForABusyLoopUntilItsTime) {
    SimBench bench;
    HeadlessConsole con;
    const uint64_t t0 = machine_now_ns();
    con.key_after_ms(PC_ESC, 30);
    int passes = 0;
    while (!con_key_ready()) {
        delay_ms(1);
        ++passes;
    }
    const uint64_t elapsed = machine_now_ns() - t0;
    EXPECT_GE(elapsed, 30 * MS);
    EXPECT_LT(elapsed, 32 * MS);
    // The polls cost a little time as well, so the loop may need slightly fewer passes than the 30
    // milliseconds suggest.
    EXPECT_GE(passes, 28);
    EXPECT_EQ(con_get_key(), PC_ESC);
    EXPECT_FALSE(con.ran_out_of_keys());
}

TEST(HeadlessScript, KeyWhenItsConditionHoldsForABusyLoopAndAWait) {
    SimBench bench;
    HeadlessConsole con;
    const uint64_t t0 = machine_now_ns();
    int asked = 0;
    // The comma expression counts the question and then returns the comparison, so asked is the
    // number of times the condition was evaluated.
    con.key_when([&] { return ++asked, machine_now_ns() - t0 >= 5 * MS; }, 'a');
    con.key_when([&] { return machine_now_ns() - t0 >= 20 * MS; }, 'b');
    int passes = 0;
    while (!con_key_ready()) ++passes;
    EXPECT_GE(machine_now_ns() - t0, 5 * MS);
    EXPECT_LT(machine_now_ns() - t0, 5 * MS + 2000);   // the first poll past it, a poll's cost later at most
    // Each failed poll asks once and the successful one asks once more. A poll must not evaluate
    // the condition twice.
    EXPECT_EQ(asked, passes + 1);
    EXPECT_EQ(con_get_key(), 'a');
    // con_get_key waits for the condition: time moves meanwhile, in short steps.
    EXPECT_EQ(con_get_key(), 'b');
    EXPECT_GE(machine_now_ns() - t0, 20 * MS);
    EXPECT_LT(machine_now_ns() - t0, 21 * MS);
    EXPECT_FALSE(con.ran_out_of_keys());
}

TEST(HeadlessScript, AnExtendedKeyAfterMsGivesBothCodesAtOnce) {
    SimBench bench;
    HeadlessConsole con;
    con.key_after_ms(PC_DOWN, 10);
    // The wait belongs to the key as a whole. Once the zero is delivered, the scan code 0x50
    // follows without another 10 ms.
    EXPECT_EQ(con_get_key(), 0);
    const uint64_t t = machine_now_ns();
    EXPECT_NE(con_key_ready(), 0);
    EXPECT_EQ(con_get_key(), 0x50);
    EXPECT_LT(machine_now_ns() - t, 1 * MS);
}

TEST(HeadlessScript, KeyWhenShownWaitsForTheScreen) {
    SimBench bench;
    HeadlessConsole con;
    con.key_when_shown("PASS", PC_ENTER);
    con.key('x');
    // A busy loop that draws its result after a while.
    int passes = 0;
    while (!con_key_ready()) {
        // The text appears during pass 50, so the very next poll ends the loop with passes still
        // at 50.
        if (++passes == 50) {
            con_goto(66, 8);
            con_print("PASS");
        }
        // Without this bound, a key that never became ready would hang the test.
        ASSERT_LT(passes, 100);
    }
    EXPECT_EQ(passes, 50);
    EXPECT_EQ(con_get_key(), PC_ENTER);
    EXPECT_EQ(con_get_key(), 'x');
    EXPECT_EQ(con.script_failure(), "");
}

TEST(HeadlessScript, KeyWhenShownMatchesTheUtf8TextOfTheCells) {
    HeadlessConsole con;
    // The text to wait for is given in UTF-8, while the program writes single bytes such as 0xC9.
    // The match is made on the converted screen text.
    con.key_when_shown("╔══╗", 'k');
    con_goto(10, 3);
    out_print("%c%c%c%c", 0xC9, 0xCD, 0xCD, 0xBB);
    EXPECT_EQ(con_get_key(), 'k');
    EXPECT_EQ(con.script_failure(), "");
}

TEST(HeadlessScript, KeyWhenShownThatCannotComeIsAFailureNotAHang) {
    HeadlessConsole con;
    con.key_when_shown("NO PKT", PC_ENTER);
    con.key('z');
    // Other text is on the screen. The only code that could draw the awaited words is about to
    // block in con_get_key, so the wait can never succeed.
    con_print("PASS");
    // The failure is also written to standard error. Capturing it keeps the test's own output
    // quiet and lets the text be checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(con_get_key(), PC_ESC);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(con.script_failure().find("NO PKT"), std::string::npos) << con.script_failure();
    EXPECT_NE(said.find("NO PKT"), std::string::npos);
    // The rest of the script is dropped: every further read is ESC, so the program unwinds.
    EXPECT_EQ(con.keys_left(), 0u);
    EXPECT_EQ(con_get_key(), PC_ESC);
    EXPECT_TRUE(con.ran_out_of_keys());
}

TEST(HeadlessScreen, TextAndAttributeDumps) {
    HeadlessConsole con;
    con_set_attr(0x1E);
    con_goto(1, 1);
    con_print("A%c", 0xB0);
    con_goto(80, 25);
    con_set_attr(0xCF);
    con_print("Z");
    const std::string text = con.screen();
    // Six bytes but four cells: the shade glyph takes three bytes in UTF-8.
    EXPECT_EQ(text.substr(0, 6), "A░  ");
    EXPECT_EQ(text.substr(text.size() - 1), "Z");
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
    int newlines = 0;
    for (char c : text) newlines += c == '\n';
    // Newlines stand between the 25 rows, with none after the last.
    EXPECT_EQ(newlines, 24);
    const std::string attrs = con.attributes();
    EXPECT_EQ(attrs.substr(0, 9), "1E 1E 07 ");
    // A row is 80 two-digit values with 79 spaces between them, 239 characters, and 24 newlines
    // join the rows.
    EXPECT_EQ(attrs.size(), 25u * 239u + 24u);
    EXPECT_EQ(attrs.substr(attrs.size() - 5), "07 CF");
    EXPECT_TRUE(con.shows("A░"));
    EXPECT_FALSE(con.shows("A░Z"));
    EXPECT_EQ(con.uniform_attr(1, 1, 2), 0x1E);
    // Column 3 was never printed and still has 0x07. A range with mixed attributes gives -1.
    EXPECT_EQ(con.uniform_attr(1, 1, 3), -1);
}

TEST(HeadlessScreen, ANulCellReadsAsABlank) {
    HeadlessConsole con;
    uint8_t area[2] = {0x00, 0x07};
    // Restoring a one-cell area puts a raw zero character into the cell. ch() returns it as it is,
    // while cols() shows a space.
    con_restore_rect(5, 5, 5, 5, area);
    EXPECT_EQ(con.ch(5, 5), 0x00);
    EXPECT_EQ(con.cols(5, 4, 6), "   ");
}

TEST(HeadlessConsoleLifetime, EachConsoleStartsFresh) {
    {
        // This console leaves its attribute, window, cursor shape and ended state all changed. It
        // is destroyed at the end of the block, before the next one is made.
        HeadlessConsole con;
        con_set_attr(0x4F);
        con_window(10, 10, 20, 20);
        con_clear();
        con_cursor(0);
        con_end();
    }
    HeadlessConsole con;
    EXPECT_EQ(con.row(10), std::string(80, ' '));
    EXPECT_EQ(con.attr(10, 10), 0x07);
    EXPECT_EQ(con.current_attr(), 0x07);
    EXPECT_EQ(con.cursor_shape(), 2);
    EXPECT_FALSE(con.ended());
    // Going to standard output shows that the mark for a screen in use was reset as well.
    out_print("x");
    EXPECT_EQ(con.standard_output(), "x");
    con_clear();   // the whole screen again
    // A window kept from the first console would put the cursor at 10, 10 instead.
    EXPECT_EQ(con.cursor_column(), 1);
    EXPECT_EQ(con.cursor_row(), 1);
}

}   // namespace
