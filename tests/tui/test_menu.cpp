// The selection menu: geometry, keys, the final mark and the saved screen.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "support/sim_bench.h"
#include "support/ui_test_support.h"
#include "tui/menu.h"

namespace {

// An entry block: the texts in slots of slot bytes, back to back.
struct Entries {
    // The zero fill ends each text shorter than its slot, while a text as long as the slot gets no
    // terminator. With slots of 12 bytes, the third text starts at byte 24.
    Entries(int slot, std::initializer_list<const char*> texts)
        : slot(slot), count(static_cast<int>(texts.size())) {
        block.assign(static_cast<size_t>(slot * count), '\0');
        int i = 0;
        for (const char* t : texts)
            std::strncpy(&block[static_cast<size_t>(i++ * slot)], t, static_cast<size_t>(slot));
    }
    int slot;
    int count;
    std::vector<char> block;
};

// The title is entry 0 and counts as an entry, so count is 4 for three choices. At 6 characters
// the title is also the longest text and sets the width of the box.
const Entries three_items(12, {" Pick ", "alpha", "beta", "gamma"});

// Passes 0x4E for the box and items and 0x4F for the title, the attributes the tests below look
// for. The result is the chosen item counted from 1, or 0 after ESC.
int16_t run_menu(const Entries& e, int initial, int16_t save_flag = 0, int left = 10, int top = 5) {
    return menu_select(static_cast<int16_t>(left), static_cast<int16_t>(top), static_cast<int16_t>(e.count),
                       static_cast<int16_t>(e.slot), 0x4E, 0x4F, static_cast<int16_t>(initial),
                       e.block.data(), save_flag);
}

// The keys must end with Enter or ESC, since nothing else ends the menu.
struct KeyCase {
    const char* name;
    int initial;
    std::vector<int> keys;
    int result;
};

// Lets gtest show a failing case by its name.
std::ostream& operator<<(std::ostream& out, const KeyCase& c) { return out << c.name; }

class MenuKeys : public testing::TestWithParam<KeyCase> {};

// The two checks on the key queue pin down when the menu ends: no key left over means it did not
// return early, and not running out means it did not wait for one more.
TEST_P(MenuKeys, MoveTheBarAndChoose) {
    HeadlessConsole con;
    for (int k : GetParam().keys) con.key(k);
    EXPECT_EQ(run_menu(three_items, GetParam().initial), GetParam().result);
    EXPECT_EQ(con.keys_left(), 0u);
    EXPECT_FALSE(con.ran_out_of_keys());
}

// The bar wraps at both ends: in AroundTwice it goes from 2 through 3, 1 and 2 to 3, and in
// NegativeInitialThenUp it starts on 1 and goes up to 3. The case names become test names, so they
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MenuKeys,
    testing::Values(
        KeyCase{"EnterTakesInitial", 2, {PC_ENTER}, 2}, KeyCase{"UpWrapsToLast", 1, {PC_UP, PC_ENTER}, 3},
        KeyCase{"LeftIsUp", 1, {PC_LEFT, PC_ENTER}, 3},
        KeyCase{"DownWrapsToFirst", 3, {PC_DOWN, PC_ENTER}, 1},
        KeyCase{"RightIsDown", 3, {PC_RIGHT, PC_ENTER}, 1},
        KeyCase{"AroundTwice", 2, {PC_DOWN, PC_DOWN, PC_DOWN, PC_DOWN, PC_ENTER}, 3},
        KeyCase{"UpAndDownCancel", 2, {PC_UP, PC_DOWN, PC_LEFT, PC_RIGHT, PC_ENTER}, 2},
        KeyCase{"EscapeGivesZero", 3, {PC_DOWN, PC_ESC}, 0},
        // The letters whose codes equal the arrow scan codes are no arrows.
        KeyCase{"LettersChangeNothing", 1, {'H', 'K', 'M', 'P', 'x', ' ', '%', PC_ENTER}, 1},
        KeyCase{"ControlKeysChangeNothing", 2, {PC_BACKSPACE, PC_CTRL_ENTER, PC_TAB, PC_ENTER}, 2},
        KeyCase{"OtherExtendedKeysChangeNothing",
                2,
                {PC_PGUP, PC_PGDN, PC_HOME, PC_END, PC_F1, PC_EXTENDED | 0x44, PC_INS, PC_DEL, PC_ENTER},
                2},
        // No caller passes one; an initial item outside the list starts on item 1.
        KeyCase{"InitialBelowRange", 0, {PC_ENTER}, 1}, KeyCase{"InitialAboveRange", 4, {PC_ENTER}, 1},
        KeyCase{"NegativeInitialThenUp", -3, {PC_UP, PC_ENTER}, 3}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// With a single item, wrapping in either direction lands on the same item.
TEST(Menu, OneItemStaysOnItOneWhateverTheArrow) {
    HeadlessConsole con;
    const Entries one(10, {" One ", "only"});
    con.keys({PC_UP, PC_DOWN, PC_LEFT, PC_RIGHT, PC_ENTER});
    EXPECT_EQ(run_menu(one, 1), 1);
}

TEST(Menu, BoxTitleAndItemsFollowTheLongestEntry) {
    HeadlessConsole con;
    con.key(PC_ENTER);
    // The longest text is the title's 12 characters: right = 10 + 12 + 3 = 25; the title
    // stands at (10 + 25 - 12) / 2 + 1 = 12, the items at 12.
    const Entries wide_title(16, {" A long one ", "ab", "abcd"});
    EXPECT_EQ(run_menu(wide_title, 2), 2);

    // The blank in column 26 shows that the box ends at 25: its width comes from the longest text,
    // not from the 16-byte slot.
    EXPECT_EQ(con.cols(5, 10, 26), "╔═ A long one ═╗ ");
    EXPECT_EQ(con.cols(6, 10, 25), "║ ab           ║");
    EXPECT_EQ(con.cols(7, 10, 25), "║ abcd         ║");
    EXPECT_EQ(con.cols(8, 10, 25), "╚══════════════╝");
    EXPECT_EQ(attr_runs(con, 5, 12, 23), attr_run(12, 23, 0x4F));
    // Columns 11 and 24 are the border cells on either side of the title and keep the box's
    // attribute.
    EXPECT_EQ(con.attr(11, 5), 0x4E);
    EXPECT_EQ(con.attr(24, 5), 0x4E);
    EXPECT_EQ(attr_runs(con, 7, 12, 15), attr_run(12, 15, 0x7F));   // the choice
    EXPECT_EQ(attr_runs(con, 7, 16, 25), attr_run(16, 25, 0x4E));
}

// The bar is 0x70 while it moves and 0x7F once Enter is pressed, so the moving state can be seen
// only while the menu waits. The watch catches it when the bar reaches item 3, in row 5 + 3 = 8.
// It is declared last so that it is destroyed before the bench and console it refers to.
TEST(Menu, HighlightIsAsWideAsTheItemAndChosenItemIsMarked) {
    SimBench bench;
    HeadlessConsole con;
    ScreenWatch watch(con, bench.pc);
    const int moved = watch.when([](const HeadlessConsole& c) { return c.attr(12, 8) == 0x70; });
    con.keys({PC_DOWN, PC_DOWN, PC_ENTER});
    EXPECT_EQ(run_menu(three_items, 1), 3);

    // Box 10..(10 + 6 + 3) = 19, rows 5..9; title at (10 + 19 - 6) / 2 + 1 = 12.
    ASSERT_TRUE(watch.taken(moved).has_value());
    const Snapshot& shot = *watch.taken(moved);
    EXPECT_EQ(shot.cols(5, 10, 19), "╔═ Pick ═╗");
    EXPECT_EQ(shot.cols(8, 10, 19), "║ gamma  ║");
    // "gamma" takes columns 12 to 16; the padding and the border after it stay in the box's
    // attribute.
    EXPECT_EQ(attr_runs(shot, 8, 12, 16), attr_run(12, 16, 0x70));
    EXPECT_EQ(attr_runs(shot, 8, 17, 19), attr_run(17, 19, 0x4E));
    EXPECT_EQ(attr_runs(shot, 6, 10, 19), attr_run(10, 19, 0x4E));   // alpha, no longer highlighted
    EXPECT_EQ(attr_runs(shot, 7, 10, 19), attr_run(10, 19, 0x4E));
    EXPECT_EQ(attr_runs(shot, 5, 12, 17), attr_run(12, 17, 0x4F));

    // Without the save flag the box stays, the choice marked in 0x7F.
    EXPECT_EQ(con.cols(9, 10, 19), "╚════════╝");
    EXPECT_EQ(attr_runs(con, 8, 12, 16), attr_run(12, 16, 0x7F));
    EXPECT_EQ(attr_runs(con, 6, 12, 16), attr_run(12, 16, 0x4E));
    EXPECT_EQ(con.current_attr(), 0x7F);
}

// Down puts the bar on item 2, and ESC must take it off again: all three item rows are back in
// 0x4E over the full width of the box. The current attribute ends as 0x7F even though nothing was
// marked.
TEST(Menu, EscapeMarksNothing) {
    HeadlessConsole con;
    con.keys({PC_DOWN, PC_ESC});
    EXPECT_EQ(run_menu(three_items, 1), 0);
    for (int row = 6; row <= 8; ++row) EXPECT_EQ(attr_runs(con, row, 10, 19), attr_run(10, 19, 0x4E)) << row;
    EXPECT_EQ(con.current_attr(), 0x7F);
}

// The row of b's lies under the first item and 0x3E differs from the menu's colours, so an
// incomplete restore would show in the text or the attributes. Only the cells come back: the
// current attribute stays 0x7F. One Down from item 1 makes the result 2 after Enter.
TEST(Menu, SavedMenuPutsTheScreenBackAfterEnterAndEscape) {
    for (int last_key : {PC_ENTER, PC_ESC}) {
        HeadlessConsole con;
        con_set_attr(0x3E);
        con_clear();
        con_goto(1, 6);
        con_print("%s", std::string(80, 'b').c_str());
        const std::string screen = con.screen();
        const std::string attributes = con.attributes();
        con.keys({PC_DOWN, last_key});
        EXPECT_EQ(run_menu(three_items, 1, 1), last_key == PC_ENTER ? 2 : 0);
        EXPECT_EQ(con.screen(), screen);
        EXPECT_EQ(con.attributes(), attributes);
        EXPECT_EQ(con.current_attr(), 0x7F);
    }
}

// The box still stands after the return, so a flag of 2 acts like 0 and not as a general "nonzero"
// test.
TEST(Menu, OnlySaveFlagOneSaves) {
    HeadlessConsole con;
    con.key(PC_ENTER);
    run_menu(three_items, 1, 2);
    EXPECT_EQ(con.cols(5, 10, 19), "╔═ Pick ═╗");
}

// The texts hold printf conversions, which would come out changed if the menu used an entry as a
// format string.
TEST(Menu, TextsArePrintedAsTheyAre) {
    HeadlessConsole con;
    const Entries percent(12, {" 100% ", "%d %s", "50%"});
    con.key(PC_ENTER);
    run_menu(percent, 1);
    EXPECT_EQ(con.cols(5, 10, 19), "╔═ 100% ═╗");
    EXPECT_EQ(con.cols(6, 12, 16), "%d %s");
    EXPECT_EQ(con.cols(7, 12, 14), "50%");
}

// The slots are back to back, so reading "abcd" past its 4 bytes would run on into "xy". The
// longest text is 4 characters, which puts the right border at 10 + 4 + 3 = 17.
TEST(Menu, AnUnterminatedSlotEndsAtItsSize) {
    HeadlessConsole con;
    Entries full(4, {" T ", "abcd", "xy"});   // "abcd" fills its slot: no terminator
    con.key(PC_ENTER);
    run_menu(full, 1);
    EXPECT_EQ(con.cols(6, 10, 17), "║ abcd ║");
    EXPECT_EQ(con.cols(7, 10, 17), "║ xy   ║");
}

}   // namespace
