// Boxes, the status line and the title animation.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/headless.h"
#include "sim/pc.h"
#include "support/sim_bench.h"
#include "support/ui_test_support.h"
#include "tui/screen.h"

namespace {

// Draws on a headless console of 80 columns and 25 rows, counted from 1, and reads characters,
// attributes and cursor back to check them. The box shapes are test parameters; the status line
// and animation cases are looped over inside one test, with a new console for each. The drawing
// functions take no console argument, so the console object has to exist before they or the con_
// calls run. The animation tests add a simulated machine, which records the waits and lets a watch
// catch frames in between.
struct FrameCase {
    const char* name;
    int left, top, right, bottom, style;
    std::vector<std::string> rows;   // rows top..bottom, columns left..right
};

std::ostream& operator<<(std::ostream& out, const FrameCase& c) { return out << c.name; }

class DrawFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(DrawFrame, DrawsTheShape) {
    const FrameCase& c = GetParam();
    HeadlessConsole con;
    // A backdrop that must survive around the box.
    con_set_attr(0x3E);
    con_clear();
    draw_frame(static_cast<int16_t>(c.left), static_cast<int16_t>(c.top), static_cast<int16_t>(c.right),
               static_cast<int16_t>(c.bottom), 0x1E, static_cast<int16_t>(c.style));

    for (int row = c.top; row <= c.bottom; ++row) {
        EXPECT_EQ(con.cols(row, c.left, c.right), c.rows[row - c.top]) << "row " << row;
        EXPECT_EQ(attr_runs(con, row, c.left, c.right), attr_run(c.left, c.right, 0x1E)) << "row " << row;
    }
    for (int row = 1; row <= 25; ++row) {
        for (int column = 1; column <= 80; ++column) {
            // Only backdrop cells are left after this line, so a border or fill that strays by one
            // cell is caught. The checks are ASSERTs so that the test stops at the first bad cell
            // instead of reporting hundreds.
            if (row >= c.top && row <= c.bottom && column >= c.left && column <= c.right) continue;
            ASSERT_EQ(con.ch(column, row), ' ') << column << "," << row;
            ASSERT_EQ(con.attr(column, row), 0x3E) << column << "," << row;
        }
    }
    EXPECT_EQ(con.current_attr(), 0x1E);
}

// In this table style changes the picture only for a single row or column: both Normal cases
// expect the same box, while OneRowStyled gets end pieces at columns 2 and 6. A single cell is
// drawn as a column, not as a row, and with style 1 its lower end piece is what remains.
const FrameCase frame_cases[] = {
    {"Normal", 3, 2, 7, 4, 0, {"╔═══╗", "║   ║", "╚═══╝"}},
    {"NormalStyled", 3, 2, 7, 4, 1, {"╔═══╗", "║   ║", "╚═══╝"}},
    {"TwoByTwo", 10, 10, 11, 11, 0, {"╔╗", "╚╝"}},
    {"OneRow", 2, 5, 6, 5, 0, {"═════"}},
    {"OneRowStyled", 2, 5, 6, 5, 1, {"╠═══╣"}},
    {"OneColumn", 4, 3, 4, 5, 0, {"║", "║", "║"}},
    {"OneColumnStyled", 4, 3, 4, 5, 1, {"╦", "║", "╩"}},
    {"OneCell", 9, 9, 9, 9, 0, {"║"}},
    {"OneCellStyled", 9, 9, 9, 9, 1, {"╩"}},
    // The title screen's header box reaches column 80.
    {"HeaderBox",
     1,
     1,
     80,
     4,
     0,
     {"╔" + repeat("═", 78) + "╗", "║" + std::string(78, ' ') + "║", "║" + std::string(78, ' ') + "║",
      "╚" + repeat("═", 78) + "╝"}},
};

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, DrawFrame, testing::ValuesIn(frame_cases),
                         [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(DrawFrameState, LeavesTheWholeScreenAsWindowAndTheCursorAfterTheLastBorder) {
    HeadlessConsole con;
    con_window(20, 10, 30, 12);
    draw_frame(5, 5, 15, 8, 0x4E, 0);
    // The last border character written is the bottom-right corner at (15, 8).
    EXPECT_EQ(con.cursor_column(), 16);
    EXPECT_EQ(con.cursor_row(), 8);
    // The window is the whole screen again: a print at (1, 25) lands there.
    con_goto(1, 25);
    con_print("x");
    EXPECT_EQ(con.ch(1, 25), 'x');
}

TEST(DrawFrameState, FillsTheInsideOverWhatWasThere) {
    HeadlessConsole con;
    con_set_attr(0x07);
    con_goto(6, 6);
    con_print("leftover text");
    draw_frame(5, 5, 15, 8, 0x70, 0);
    EXPECT_EQ(con.cols(6, 6, 14), std::string(9, ' '));
    // The old text covers columns 6 to 18: the fill takes 6 to 14, the right border replaces the t
    // at 15, and "ext" stays at 16 to 18.
    EXPECT_EQ(con.cols(6, 16, 20), "ext  ");   // outside the box, untouched
    EXPECT_EQ(attr_runs(con, 6, 5, 15), attr_run(5, 15, 0x70));
}

struct StatusCase {
    std::string text;
    int first;   // first column of the text
};

// The expected first columns follow 40 - length / 2, rounded down in the division: 58 characters
// start at 40 - 29 = 11, and two or three characters both start at 39.
TEST(StatusLine, CentresTheTextOnRow25) {
    const StatusCase cases[] = {
        {"Using Direction Key to select menu item, or <ESC> to quit.", 11},
        {"Using the direction key to see next adapter, or press <ESC> to quit", 7},
        {std::string(79, 'x'), 1},
        {"ab", 39},
        {"abc", 39},
        {"a", 40},
    };
    for (const StatusCase& c : cases) {
        HeadlessConsole con;
        con_set_attr(0x1F);
        con_clear();
        // This text would leave row 24 if filling row 25 up to its last column scrolled the
        // screen.
        con_goto(1, 24);
        con_print("row above");
        show_status_line(c.text.c_str());
        const int last = c.first + static_cast<int>(c.text.size()) - 1;
        EXPECT_EQ(con.cols(25, c.first, last), c.text) << c.text;
        EXPECT_EQ(con.cols(25, 1, c.first - 1), std::string(c.first - 1, ' ')) << c.text;
        if (last < 80) {
            EXPECT_EQ(con.cols(25, last + 1, 80), std::string(80 - last, ' ')) << c.text;
        }
        EXPECT_EQ(attr_runs(con, 25, 1, 80), attr_run(1, 80, 0x63)) << c.text;
        EXPECT_EQ(con.cols(24, 1, 9), "row above");
        EXPECT_EQ(con.current_attr(), 0x70);
    }
}

TEST(StatusLine, EmptyTextLeavesTheRowBlankAndReplacesTheOldMessage) {
    HeadlessConsole con;
    show_status_line("Using Direction Key to select menu item, or <ESC> to quit.");
    show_status_line("");
    EXPECT_EQ(con.row(25), std::string(80, ' '));
    EXPECT_EQ(attr_runs(con, 25, 1, 80), attr_run(1, 80, 0x63));
}

struct CurtainCase {
    std::string text;
    int first;    // first column of the final frame
    int frames;   // waits of 25 ms
};

TEST(CurtainText, OpensFromTheMiddleAndEndsWithTheWholeText) {
    // The waits follow (length + 1) / 2 + 1: 65 characters give 33 + 1 = 34, five and six both
    // give 4, and an empty text still waits once.
    const CurtainCase cases[] = {
        {"WX7300 General Purpose Test Program for KORVANT internal use only", 8, 34},
        {"abcdef", 37, 4},
        {"abcde", 38, 4},
        {"a", 40, 2},
        {"", 0, 1},
    };
    for (const CurtainCase& c : cases) {
        SimBench bench;
        std::vector<PortEvent> trace;
        bench.pc.set_trace(&trace);
        HeadlessConsole con;
        // The text takes the attribute already in its cells; the current one is kept.
        con_set_attr(0x1E);
        con_clear();
        con_set_attr(0x4F);
        curtain_text(3, c.text.c_str());
        // trace is declared after bench and so destroyed before it; detaching it here keeps the
        // bench from holding a pointer to a dead vector.
        bench.pc.set_trace(nullptr);

        if (c.text.empty()) {
            EXPECT_EQ(con.row(3), std::string(80, ' '));
        } else {
            const int last = c.first + static_cast<int>(c.text.size()) - 1;
            EXPECT_EQ(con.cols(3, c.first, last), c.text) << c.text;
            EXPECT_EQ(con.cols(3, 1, c.first - 1), std::string(c.first - 1, ' ')) << c.text;
            EXPECT_EQ(con.cols(3, last + 1, 80), std::string(80 - last, ' ')) << c.text;
        }
        EXPECT_EQ(attr_runs(con, 3, 1, 80), attr_run(1, 80, 0x1E)) << c.text;
        EXPECT_EQ(con.current_attr(), 0x4F);

        // The whole trace is compared, so an extra port access or a wait of another length fails
        // just as a wrong number of frames does.
        std::vector<PortEvent> expected(static_cast<size_t>(c.frames), PortEvent{PortEvent::Delay, 0, 25});
        EXPECT_EQ(trace, expected) << c.text;
    }
}

// Each frame joins the first and the last s characters, one column wider on each side
// than the one before.
TEST(CurtainText, EachFrameJoinsTheTextsOuterCharacters) {
    SimBench bench;
    HeadlessConsole con;
    ScreenWatch watch(con, bench.pc);
    // Both conditions are registered before the animation starts, since later frames overwrite
    // earlier ones. The eight characters end up in columns 36 to 43; with one from each end, a is
    // at 39 and h at 40, and the next frame is the first to reach column 38.
    const int second = watch.when([](const HeadlessConsole& c) { return c.ch(39, 5) != ' '; });
    const int third = watch.when([](const HeadlessConsole& c) { return c.ch(38, 5) != ' '; });
    curtain_text(5, "abcdefgh");
    ASSERT_TRUE(watch.taken(second).has_value());
    ASSERT_TRUE(watch.taken(third).has_value());
    EXPECT_EQ(watch.taken(second)->cols(5, 37, 42), "  ah  ");
    EXPECT_EQ(watch.taken(third)->cols(5, 37, 42), " abgh ");
    EXPECT_EQ(con.cols(5, 35, 44), " abcdefgh ");
}

}   // namespace
