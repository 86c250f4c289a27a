// The console operations as the screens use them, read back through the headless console.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "support/ui_test_support.h"

namespace {

std::string repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// Fills the whole screen with a recognisable pattern: row r holds letter 'a' + r - 1 in
// attribute 0x10 + r, so moved or overwritten cells show.
void fill_pattern() {
    // con_goto counts from the window's corner, so the window is opened to the full screen first.
    // A smaller window left by the test would shift or clip the pattern. The full window is still
    // set when this returns.
    con_window(1, 1, 80, 25);
    for (int r = 1; r <= 25; ++r) {
        // Row 1 gets 0x11 and row 25 gets 0x29, which is also the current attribute left behind
        // for the caller.
        con_set_attr(static_cast<uint8_t>(0x10 + r));
        con_goto(1, static_cast<int16_t>(r));
        // Row 25 stops one short, so the cell at column 80 keeps the blank and attribute 0x07 of a
        // fresh console. The clipping test further down reads that cell back.
        con_print("%s", repeat(static_cast<char>('a' + r - 1), r == 25 ? 79 : 80).c_str());
    }
}

// One step of attribute arithmetic: before is set whole, colour goes through con_set_fg if
// foreground is true and through con_set_bg otherwise, and after is the expected result.
struct AttrCase {
    const char* what;
    bool foreground;
    uint8_t before;
    uint8_t colour;
    uint8_t after;
};

TEST(ConsoleAttributes, ForegroundAndBackgroundFormulas) {
    // The foreground rows follow (before & 0x70) | (colour & 0x8F): 0x1E with 0x8C gives 0x10 |
    // 0x8C = 0x9C. The background rows follow (before & 0x8F) | ((colour & 7) << 4): 0x9E with
    // 0x03 gives 0x8E | 0x30 = 0xBE.
    const AttrCase cases[] = {
        {"fg keeps the background", true, 0x1E, 0x04, 0x14},
        {"fg takes blink from its colour", true, 0x1E, 0x8C, 0x9C},
        {"fg drops the old blink", true, 0x9F, 0x04, 0x14},
        {"fg ignores bits 4-6 of the colour", true, 0x07, 0x7A, 0x0A},
        {"bg keeps foreground and blink", false, 0x9E, 0x03, 0xBE},
        {"bg of a bright colour keeps only bits 0-2", false, 0x1E, 0x0F, 0x7E},
        {"bg of 0x18 is black (shifted out)", false, 0x7F, 0x18, 0x0F},
    };
    for (const AttrCase& c : cases) {
        HeadlessConsole con;
        con_set_attr(c.before);
        if (c.foreground) con_set_fg(c.colour);
        else con_set_bg(c.colour);
        EXPECT_EQ(con.current_attr(), c.after) << c.what;
    }
}

TEST(ConsoleWindow, BadWindowsAreIgnored) {
    struct Bad {
        int16_t l, t, r, b;
    };
    // Each of the four edges is once just off the 80 by 25 screen. Then come left past right, top
    // past bottom, and a rectangle wholly at negative coordinates.
    const Bad bad[] = {{0, 1, 10, 5},  {1, 0, 10, 5}, {1, 1, 81, 5},   {1, 1, 10, 26},
                       {11, 1, 10, 5}, {1, 6, 10, 5}, {-5, -5, -1, -1}};
    for (const Bad& w : bad) {
        HeadlessConsole con;
        con_window(20, 10, 30, 12);
        // Column 20 + 3 - 1 = 22 and row 10 + 2 - 1 = 11, away from the window's corner. A window
        // call that took effect would send the cursor to a corner and show.
        con_goto(3, 2);
        con_window(w.l, w.t, w.r, w.b);
        // Neither the window nor the cursor moved.
        EXPECT_EQ(con.cursor_column(), 22) << w.l << "," << w.t << "," << w.r << "," << w.b;
        EXPECT_EQ(con.cursor_row(), 11);
        // The cursor alone cannot prove that the window's size is unchanged. Clearing in a new
        // attribute paints the window's extent, and the cells just outside it must still hold
        // 0x07.
        con_set_attr(0x40);
        con_clear();
        EXPECT_EQ(attr_runs(con, 10, 20, 30), attr_run(20, 30, 0x40));
        EXPECT_EQ(con.attr(19, 10), 0x07);
        EXPECT_EQ(con.attr(31, 12), 0x07);
        EXPECT_EQ(con.attr(20, 13), 0x07);
    }
}

TEST(ConsoleWindow, WindowPutsTheCursorAtItsTopLeftAndClearFillsOnlyIt) {
    HeadlessConsole con;
    fill_pattern();
    con_window(10, 5, 14, 7);
    EXPECT_EQ(con.cursor_column(), 10);
    EXPECT_EQ(con.cursor_row(), 5);
    con_set_attr(0x4F);
    // Moves the cursor to the far corner, column 12 and row 7, so that its return to the top left
    // can only come from con_clear.
    con_goto(3, 3);
    con_clear();
    EXPECT_EQ(con.cursor_column(), 10);
    EXPECT_EQ(con.cursor_row(), 5);
    for (int r = 5; r <= 7; ++r) {
        EXPECT_EQ(con.cols(r, 10, 14), "     ");
        EXPECT_EQ(attr_runs(con, r, 10, 14), attr_run(10, 14, 0x4F));
        // The columns next to the window on both sides must still show the row's own letter, for
        // example 'e' on row 5.
        EXPECT_EQ(con.cols(r, 9, 9), std::string(1, static_cast<char>('a' + r - 1)));
        EXPECT_EQ(con.cols(r, 15, 15), std::string(1, static_cast<char>('a' + r - 1)));
    }
    EXPECT_EQ(con.cols(4, 10, 14), "ddddd");
    EXPECT_EQ(con.cols(8, 10, 14), "hhhhh");
}

TEST(ConsoleGoto, IsWindowRelativeAndIgnoredOutsideTheWindow) {
    HeadlessConsole con;
    con_window(10, 5, 14, 7);   // 5 columns, 3 rows
    // Column 10 + 2 - 1 = 11 and row 5 + 3 - 1 = 7. Every refused move below must leave the cursor
    // here.
    con_goto(2, 3);
    EXPECT_EQ(con.cursor_column(), 11);
    EXPECT_EQ(con.cursor_row(), 7);
    // Zero and negative positions are refused, and so are column 6 of 5 and row 4 of 3, the first
    // ones past each edge. One coordinate out of range is enough to drop the whole move.
    const int16_t outside[][2] = {{0, 1}, {1, 0}, {6, 1}, {1, 4}, {-1, 2}, {6, 4}};
    for (const auto& p : outside) {
        con_goto(p[0], p[1]);
        EXPECT_EQ(con.cursor_column(), 11) << p[0] << "," << p[1];
        EXPECT_EQ(con.cursor_row(), 7) << p[0] << "," << p[1];
    }
    // The last column is still inside: 10 + 5 - 1 = 14.
    con_goto(5, 1);
    con_print("X");
    EXPECT_EQ(con.ch(14, 5), 'X');
}

TEST(ConsolePrint, WrapsAtTheWindowEdgeAndScrollsOnlyTheWindow) {
    HeadlessConsole con;
    fill_pattern();
    con_window(10, 5, 14, 6);
    con_set_attr(0x2A);
    // Five letters fill row 5 and "fg" goes to row 6, which leaves the cursor at column 12.
    con_print("abcdefg");
    // The text is read one column wider than the window on both sides, so the first and last
    // letters belong to the untouched pattern.
    EXPECT_EQ(con.cols(5, 9, 15), "eabcdee");
    EXPECT_EQ(con.cols(6, 9, 15), "ffgffff");
    EXPECT_EQ(con.cursor_column(), 12);
    EXPECT_EQ(con.cursor_row(), 6);
    con_print("hijkl");   // past the bottom row: the window scrolls up one row
    // "hij" completes row 6 as "fghij". Only 'k' needs another row, so that line moves up to row 5
    // and "kl" starts the fresh bottom row.
    EXPECT_EQ(con.cols(5, 9, 15), "efghije");
    EXPECT_EQ(con.cols(6, 9, 15), "fkl   f");
    // The new row is blank in the current attribute; outside the window nothing moved.
    EXPECT_EQ(con.attr(13, 6), 0x2A);
    EXPECT_EQ(con.attr(14, 6), 0x2A);
    EXPECT_EQ(con.cols(4, 1, 80), repeat('d', 80));
    EXPECT_EQ(con.cols(7, 1, 80), repeat('g', 80));
}

TEST(ConsolePrint, ExactFitAtTheBottomRightScrollsOnlyWhenMoreComes) {
    HeadlessConsole con;
    con_window(10, 5, 14, 6);
    con_print("abcdefghij");   // exactly the window's ten cells
    EXPECT_EQ(con.cols(5, 10, 14), "abcde");
    EXPECT_EQ(con.cols(6, 10, 14), "fghij");
    // After an exact fit the cursor reports the last column, not one past it, and the wrap stays
    // pending. Scrolling at once would lose "abcde" before anything needed the room.
    EXPECT_EQ(con.cursor_column(), 14);
    EXPECT_EQ(con.cursor_row(), 6);
    // The pending wrap happens now: the window scrolls, 'k' lands in column 10 and the cursor
    // follows at 11.
    con_print("k");
    EXPECT_EQ(con.cols(5, 10, 14), "fghij");
    EXPECT_EQ(con.cols(6, 10, 14), "k    ");
    EXPECT_EQ(con.cursor_column(), 11);
    EXPECT_EQ(con.cursor_row(), 6);
}

TEST(ConsolePrint, FullScreenRowsAndTheLastCellDoNotScrollTheScreen) {
    HeadlessConsole con;
    con_window(1, 1, 80, 25);
    con_set_attr(0x3E);
    con_clear();
    con_goto(1, 1);
    // A marker in row 1. If any later print scrolled the screen, it would be the first thing to
    // go.
    con_print("top");
    const std::string shade(80, static_cast<char>(0xB0));
    for (int16_t row = 4; row <= 24; ++row) {
        con_goto(1, row);
        con_print("%s", shade.c_str());
    }
    EXPECT_EQ(con.cols(1, 1, 3), "top");
    // The console reads cells back as UTF-8, where this glyph takes several bytes, so repeat(),
    // which works on single chars, cannot build the expected row.
    std::string shade_text;
    for (int i = 0; i < 80; ++i) shade_text += "░";
    EXPECT_EQ(con.row(4), shade_text);
    EXPECT_EQ(con.row(24), shade_text);
    EXPECT_EQ(con.row(25), repeat(' ', 80));
    // A label in the screen's last column, and a whole last row.
    con_goto(80, 25);
    // Writing the bottom right cell must not scroll by itself, or a label there would push row 1
    // off the screen.
    con_print("X");
    EXPECT_EQ(con.cols(1, 1, 3), "top");
    EXPECT_EQ(con.ch(80, 25), 'X');
    con_goto(1, 25);
    con_print("%s", repeat('z', 80).c_str());
    EXPECT_EQ(con.cols(1, 1, 3), "top");
    EXPECT_EQ(con.row(25), repeat('z', 80));
}

TEST(ConsolePrint, NewlineAndCarriageReturnMoveWithinTheWindow) {
    HeadlessConsole con;
    con_window(10, 5, 19, 6);
    // A newline also returns to the window's first column: "cd" starts at column 10, not below the
    // end of "ab".
    con_print("ab\ncd");
    EXPECT_EQ(con.cols(5, 10, 11), "ab");
    EXPECT_EQ(con.cols(6, 10, 11), "cd");
    // A carriage return stays on the row and erases nothing, so 'X' replaces 'c' and 'd' remains.
    con_print("\rX");
    EXPECT_EQ(con.cols(6, 10, 11), "Xd");
    con_print("\nrow");   // at the bottom row a newline scrolls the window
    EXPECT_EQ(con.cols(5, 10, 11), "Xd");
    EXPECT_EQ(con.cols(6, 10, 12), "row");
    // Other control codes are glyphs.
    con_goto(1, 1);
    // Code 0x01 and the tab each take one cell and show as a glyph. A tab does not advance to a
    // tab stop.
    con_print("\x01\t");
    EXPECT_EQ(con.cols(5, 10, 11), "☺○");
}

TEST(ConsolePrint, LongOutputIsBoundedAndKeepsTheCursorOnScreen) {
    HeadlessConsole con;
    // Five times the 2000 cells of the screen. Row 25 is left unchecked and the cursor is only
    // held to a range, so the test does not depend on where the output ends.
    const std::string huge(10000, 'q');
    con_print("%s", huge.c_str());
    EXPECT_GE(con.cursor_row(), 1);
    EXPECT_LE(con.cursor_row(), 25);
    EXPECT_EQ(con.row(1), repeat('q', 80));
    EXPECT_EQ(con.row(24), repeat('q', 80));
}

TEST(ConsoleOutPrint, KeepsCellAttributesIgnoresTheWindowAndWraps) {
    HeadlessConsole con;
    con_set_attr(0x1E);
    con_window(1, 1, 80, 25);
    // Gives every cell 0x1E. The current attribute becomes 0x70 before out_print runs, so a cell
    // that took it would stand out.
    con_clear();
    con_window(70, 3, 75, 4);   // out_print pays no attention to it
    con_set_attr(0x70);
    con_goto(5, 1);   // screen column 74, row 3
    // "abcdefg" fills columns 74 to 80, past the window's edge at 75, and "hij" continues at
    // column 1 of the screen's next row.
    out_print("abcdefghij");
    EXPECT_EQ(con.cols(3, 74, 80), "abcdefg");
    EXPECT_EQ(con.cols(4, 1, 3), "hij");
    EXPECT_EQ(attr_runs(con, 3, 70, 80), attr_run(70, 80, 0x1E));
    EXPECT_EQ(attr_runs(con, 4, 1, 3), attr_run(1, 3, 0x1E));
    EXPECT_EQ(con.cursor_column(), 4);
    EXPECT_EQ(con.cursor_row(), 4);
    // 'k' continues at column 4. The newline goes to column 1 of the screen, not of the window, so
    // 'l' lands at the start of row 5.
    out_print("k\nl");
    EXPECT_EQ(con.ch(4, 4), 'k');
    EXPECT_EQ(con.ch(1, 5), 'l');
    EXPECT_EQ(con.cursor_column(), 2);
    EXPECT_EQ(con.cursor_row(), 5);
}

TEST(ConsoleOutPrint, BorderIntoTheLastColumnDoesNotScroll) {
    HeadlessConsole con;
    fill_pattern();
    con_goto(80, 4);
    out_print("%c", 0xBB);
    EXPECT_EQ(con.ch(80, 4), 0xBB);
    // Away from the last row the wrap is done at once, and the cursor already stands on row 5.
    EXPECT_EQ(con.cursor_column(), 1);
    EXPECT_EQ(con.cursor_row(), 5);
    // The screen's last cell: written, and nothing moves until a further character.
    con_goto(80, 25);
    out_print("%c", 0xBC);
    EXPECT_EQ(con.ch(80, 25), 0xBC);
    EXPECT_EQ(con.row(1), repeat('a', 80));
    // The further character is what scrolls: row 2's letters reach row 1, and '!' starts the new
    // bottom row.
    out_print("!");
    EXPECT_EQ(con.row(1), repeat('b', 80));
    EXPECT_EQ(con.ch(1, 25), '!');
}

TEST(ConsoleOutPrint, GoesToStandardOutputBeforeTheScreenIsUsedAndAfterTheEnd) {
    HeadlessConsole con;
    // Creating the headless console does not count as using the screen, so this text goes to
    // standard output and row 1 stays blank.
    out_print("usage: %s\n", "wxtest");
    EXPECT_EQ(con.standard_output(), "usage: wxtest\n");
    EXPECT_EQ(con.row(1), repeat(' ', 80));
    // Even a change of cursor shape marks the screen as in use. Nothing has to be printed first.
    con_cursor(0);   // the screen is in use from here on
    out_print("on screen");
    EXPECT_EQ(con.cols(1, 1, 9), "on screen");
    EXPECT_EQ(con.standard_output(), "usage: wxtest\n");
    con_set_attr(0x07);
    // Blanks row 1 before the end, so that text wrongly sent to the screen after con_end would be
    // seen there.
    con_clear();
    con_end();
    EXPECT_TRUE(con.ended());
    out_print("WX7300 NIC not found");
    EXPECT_EQ(con.standard_output(), "usage: wxtest\nWX7300 NIC not found");
    EXPECT_EQ(con.row(1), repeat(' ', 80));
}

TEST(ConsoleLines, DeleteLineMovesOnlyTheWindowRowsBelowTheCursor) {
    HeadlessConsole con;
    fill_pattern();
    con_window(5, 3, 10, 6);
    con_goto(1, 2);   // screen row 4
    con_set_attr(0x63);
    // Rows 5 and 6 move up to 4 and 5, and row 6 becomes blank in 0x63. Row 3 lies above the
    // cursor and stays.
    con_delete_line();
    EXPECT_EQ(con.cols(3, 4, 11), "cccccccc");
    // Columns 4 and 11 lie outside the window, so the 'd' at each end stays while the 'e' cells
    // move in between.
    EXPECT_EQ(con.cols(4, 4, 11), "deeeeeed");
    EXPECT_EQ(con.cols(5, 4, 11), "effffffe");
    EXPECT_EQ(con.cols(6, 4, 11), "f      f");
    EXPECT_EQ(attr_runs(con, 6, 5, 10), attr_run(5, 10, 0x63));
    EXPECT_EQ(con.attr(5, 4), 0x15);   // moved cells keep their attributes
    EXPECT_EQ(con.cols(7, 4, 11), "gggggggg");
    EXPECT_EQ(con.cursor_column(), 5);
    EXPECT_EQ(con.cursor_row(), 4);
}

TEST(ConsoleLines, DeleteLineOnTheStatusRowBlanksIt) {
    HeadlessConsole con;
    fill_pattern();
    con_set_attr(0x63);
    con_goto(1, 25);
    // There is no row below to move up, so only the blanking is left. Row 24 must not be pulled
    // along.
    con_delete_line();
    EXPECT_EQ(con.row(25), repeat(' ', 80));
    EXPECT_EQ(attr_runs(con, 25, 1, 80), attr_run(1, 80, 0x63));
    EXPECT_EQ(con.row(24), repeat('x', 80));
}

TEST(ConsoleLines, ClearEolStopsAtTheWindowEdgeAndLeavesTheCursor) {
    HeadlessConsole con;
    fill_pattern();
    con_window(5, 3, 10, 6);
    con_goto(3, 2);   // screen column 7, row 4
    con_set_attr(0x4E);
    // The cursor's own cell is cleared too: columns 7 to 10 go blank, while column 6 before it and
    // column 11 past the window keep 'd'.
    con_clear_eol();
    EXPECT_EQ(con.cols(4, 4, 11), "ddd    d");
    EXPECT_EQ(attr_runs(con, 4, 7, 10), attr_run(7, 10, 0x4E));
    EXPECT_EQ(con.cursor_column(), 7);
    EXPECT_EQ(con.cursor_row(), 4);
}

TEST(ConsoleLines, ClearEolAfterAnEditRowFilledToItsEnd) {
    HeadlessConsole con;
    con_window(30, 25, 34, 25);
    con_goto(1, 1);
    con_print("12345");   // fills the one-row window
    // After an exact fit the cursor reports the last column, which holds '5'. Clearing from that
    // reported position would erase a digit, so the pending wrap has to count here.
    con_clear_eol();      // nothing is left to clear: the digits stay
    EXPECT_EQ(con.cols(25, 30, 34), "12345");
    con_goto(1, 1);
    con_print("12");
    con_clear_eol();
    EXPECT_EQ(con.cols(25, 30, 34), "12   ");
}

TEST(ConsoleSaveArea, HoldsCellsRowByRowCharacterThenAttribute) {
    HeadlessConsole con;
    fill_pattern();
    uint8_t area[con_save_area_bytes];
    // 0xEE occurs nowhere in the pattern, so a byte that still holds it was not written.
    std::memset(area, 0xEE, sizeof area);
    // Six cells of two bytes each fill 12 bytes, packed without gaps for the rest of a screen row.
    // Byte 12 must therefore stay 0xEE.
    con_save_rect(79, 2, 80, 4, area);   // 2 x 3 cells
    const uint8_t expected[] = {'b', 0x12, 'b', 0x12, 'c', 0x13, 'c', 0x13, 'd', 0x14, 'd', 0x14};
    EXPECT_EQ(std::vector<uint8_t>(area, area + 12), std::vector<uint8_t>(expected, expected + 12));
    EXPECT_EQ(area[12], 0xEE);

    con_set_attr(0x70);
    con_clear();
    con_restore_rect(79, 2, 80, 4, area);
    EXPECT_EQ(con.cols(2, 78, 80), " bb");
    EXPECT_EQ(con.attr(79, 3), 0x13);
    EXPECT_EQ(con.attr(78, 3), 0x70);
}

TEST(ConsoleSaveArea, WholeScreenRoundTripAndWindowsDoNotMatter) {
    HeadlessConsole con;
    fill_pattern();
    const std::string before = con.screen();
    const std::string before_attrs = con.attributes();
    static uint8_t area[con_save_area_bytes];
    // A small window is active during the save, which must still take the whole screen.
    con_window(10, 10, 20, 12);
    con_save_rect(1, 1, 80, 25, area);
    // The window is opened again before the clear. Otherwise con_clear would blank only the small
    // window, and the comparison would pass for cells that were never lost.
    con_window(1, 1, 80, 25);
    con_set_attr(0x00);
    con_clear();
    con_restore_rect(1, 1, 80, 25, area);
    EXPECT_EQ(con.screen(), before);
    EXPECT_EQ(con.attributes(), before_attrs);
}

TEST(ConsoleSaveArea, RectanglesPastTheScreenAreClipped) {
    HeadlessConsole con;
    fill_pattern();
    // The 16 spare bytes act as a guard against writing past a full screen of cells.
    static uint8_t area[con_save_area_bytes + 16];
    std::memset(area, 0xEE, sizeof area);
    con_save_rect(-3, -3, 200, 200, area);   // the whole screen and no more
    EXPECT_EQ(area[con_save_area_bytes], 0xEE);
    // Clipping on the left and top leaves no gap in the area: the first byte is the cell at column
    // 1, row 1.
    EXPECT_EQ(area[0], 'a');
    EXPECT_EQ(area[con_save_area_bytes - 1], 0x07);   // row 25, column 80: never printed
    std::memset(area, 0xEE, sizeof area);
    con_save_rect(10, 10, 5, 12, area);   // reversed: nothing
    EXPECT_EQ(area[0], 0xEE);
    // The area still holds 0xEE throughout, so both the character and the attribute of the two
    // cells on the screen become 0xEE.
    con_restore_rect(79, 25, 85, 30, area);   // clipped to two cells
    EXPECT_EQ(con.ch(79, 25), 0xEE);
    EXPECT_EQ(con.ch(80, 25), 0xEE);
    EXPECT_EQ(con.ch(78, 25), 'y');
}

TEST(ConsoleCursor, ShapesAndUnknownShapesIgnored) {
    HeadlessConsole con;
    EXPECT_EQ(con.cursor_shape(), 2);
    con_cursor(0);
    EXPECT_EQ(con.cursor_shape(), 0);
    con_cursor(1);
    EXPECT_EQ(con.cursor_shape(), 1);
    con_cursor(3);
    // A refused shape keeps the last accepted one and does not fall back to the initial 2.
    EXPECT_EQ(con.cursor_shape(), 1);
    con_cursor(-1);
    EXPECT_EQ(con.cursor_shape(), 1);
    con_cursor(2);
    EXPECT_EQ(con.cursor_shape(), 2);
}

TEST(ConsoleKeys, ExtendedKeysArriveAsZeroThenScanAndReadyConsumesNothing) {
    HeadlessConsole con;
    con.keys({PC_UP, '7', PC_ENTER, PC_F1 + 9, PC_DEL});
    // Five keys give eight codes, as the up arrow, PC_F1 + 9 and Delete take two reads each: 0,
    // then 0x48, 0x44 or 0x53.
    const int expected[] = {0, 0x48, '7', 0x0D, 0, 0x44, 0, 0x53};
    for (int code : expected) {
        EXPECT_NE(con_key_ready(), 0);
        // The second poll would fail if the first had taken a code. Between a zero and its scan
        // code the poll must be true as well.
        EXPECT_NE(con_key_ready(), 0);
        EXPECT_EQ(con_get_key(), code);
    }
    EXPECT_FALSE(con.ran_out_of_keys());
    // Reading past the end gives ESC, and only such a read sets the flag. The last scripted key
    // did not.
    EXPECT_EQ(con_get_key(), PC_ESC);
    EXPECT_TRUE(con.ran_out_of_keys());
}

TEST(ConsoleKeys, TypedTextIsOneKeyPerCharacter) {
    HeadlessConsole con;
    con.type("5E\x1b");
    EXPECT_EQ(con.keys_left(), 3u);
    EXPECT_EQ(con_get_key(), '5');
    EXPECT_EQ(con_get_key(), 'E');
    EXPECT_EQ(con_get_key(), PC_ESC);
    // The ESC above came from the script, so it does not count as running out. This flag is what
    // tells the two kinds of ESC apart.
    EXPECT_FALSE(con.ran_out_of_keys());
    EXPECT_EQ(con.keys_left(), 0u);
}

TEST(ConsoleKeys, AnExhaustedScriptIsAnEscThatAKeyPollSeesToo) {
    // A busy loop that runs until a key comes must end when the script is done.
    HeadlessConsole con;
    EXPECT_NE(con_key_ready(), 0);
    EXPECT_EQ(con_get_key(), PC_ESC);
    EXPECT_TRUE(con.ran_out_of_keys());
}

}   // namespace
