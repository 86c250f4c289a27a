// The line editor on row 25 and trim_spaces.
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
#include "tui/line_editor.h"

namespace {

struct EditCase {
    const char* name;
    int size;
    const char* text;
    std::vector<int> keys;   // the last one is Enter or ESC
    const char* result;
    int16_t returned;
};

std::ostream& operator<<(std::ostream& out, const EditCase& c) { return out << c.name; }

class EditLine : public testing::TestWithParam<EditCase> {};

TEST_P(EditLine, EditsTheText) {
    const EditCase& c = GetParam();
    HeadlessConsole con;
    for (int k : c.keys) con.key(k);
    char text[16];
    std::memset(text, '#', sizeof text);   // what lies beyond the field must stay
    std::strcpy(text, c.text);
    EXPECT_EQ(edit_line(1, static_cast<int16_t>(c.size), text, "Prompt"), c.returned);
    EXPECT_STREQ(text, c.result);
    // The field is size bytes (or the entry text, when that is longer); beyond it nothing
    // is written.
    for (size_t i = std::max<size_t>(static_cast<size_t>(c.size), std::strlen(c.text) + 1); i < sizeof text;
         ++i)
        ASSERT_EQ(text[i], '#') << i;
    EXPECT_EQ(con.keys_left(), 0u);
    EXPECT_FALSE(con.ran_out_of_keys());
}

constexpr int L = PC_LEFT, R = PC_RIGHT, D = PC_DEL, E = PC_ENTER, X = PC_ESC;

INSTANTIATE_TEST_SUITE_P(
    Table, EditLine,
    testing::Values(
        EditCase{"EnterKeepsTheText", 5, "60", {E}, "60", 1},
        // Overwrite from the start, then append up to size - 1 characters.
        EditCase{"TypeOverAndAppend", 5, "60", {'1', '5', '1', '4', E}, "1514", 1},
        EditCase{"FullFieldReplacesTheLast", 5, "60", {'1', '5', '1', '4', '9', '8', E}, "1518", 1},
        EditCase{"ShortenThenAppendAgain", 5, "60", {'1', '5', '1', '4', L, L, D, R, R, '2', E}, "1142", 1},
        EditCase{"SizeTwoHoldsOneDigit", 2, "5", {'7', '8', R, '9', E}, "9", 1},
        EditCase{"SizeTwoFromEmpty", 2, "", {'3', '4', E}, "4", 1},
        EditCase{"LeftStopsAtZero", 5, "60", {L, L, '9', E}, "90", 1},
        EditCase{"RightStopsAtSizeMinusTwo", 3, "12", {R, R, R, R, '9', E}, "19", 1},
        EditCase{"IgnoredKeys",
                 5,
                 "60",
                 {PC_BACKSPACE, PC_CTRL_ENTER, PC_PGUP, PC_HOME, PC_END, PC_F1, PC_INS, PC_UP, PC_DOWN, 'a',
                  'Z', ' ', '-', '+', '.', PC_TAB, E},
                 "60",
                 1},
        EditCase{"DelRemovesUnderTheCursor", 5, "123", {D, E}, "23", 1},
        EditCase{"DelOnTheLastCharacter", 5, "123", {R, R, D, E}, "12", 1},
        EditCase{"DelPastTheEndDoesNothing", 6, "12", {R, R, R, D, D, E}, "12", 1},
        EditCase{"DeleteEverythingGivesHyphen", 5, "123", {D, D, D, D, E}, "-", 1},
        EditCase{"EnterOnEmptyGivesHyphen", 5, "", {E}, "-", 1},
        // A digit typed past the end of the text is appended at its end, and the next
        // digit follows it.
        EditCase{"PastTheEndAppends", 6, "1", {R, R, R, '5', '6', E}, "156", 1},
        EditCase{"PastTheEndOfEmpty", 6, "", {R, R, '7', L, '8', E}, "8", 1},
        // ESC puts the entry text back, blanks removed.
        EditCase{"EscapeRestores", 5, "60", {'9', '9', D, X}, "60", 0},
        EditCase{"EscapeRemovesBlanks", 6, " 6 0 ", {'1', X}, "60", 0},
        EditCase{"EscapeOnEmptyGivesHyphen", 5, "", {'4', X}, "-", 0},
        EditCase{"EnterRemovesBlanks", 6, " 1 2", {R, R, R, R, '5', E}, "125", 1},
        // A text longer than the field (a command-line value of five digits in a field of
        // four) is edited as it is and never grows.
        EditCase{"LongerTextIsKept", 5, "65535", {E}, "65535", 1},
        EditCase{"LongerTextTypedOver", 5, "65535", {'1', '2', E}, "12535", 1},
        EditCase{"LongerTextShortened", 5, "65535", {D, D, '9', '9', '9', '9', '9', E}, "9999", 1}),
    [](const testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST(EditLineScreen, DrawsPromptBorderAndTextOnRow25) {
    SimBench bench;
    HeadlessConsole con;
    ScreenWatch watch(con, bench.pc);
    const char* prompt = "Start Length(60-1514)";   // 21 characters
    const int first = watch.when_shown(prompt);
    const int moved = watch.when([](const HeadlessConsole& c) { return c.cursor_column() == 25; });
    const int deleted = watch.when([](const HeadlessConsole& c) { return c.cols(25, 24, 27) == "134 "; });
    con_set_attr(0x1F);
    con_clear();
    con.keys({PC_RIGHT, PC_DEL, PC_ENTER});
    char text[10] = "1234";
    EXPECT_EQ(edit_line(1, 5, text, prompt), 1);
    EXPECT_STREQ(text, "134");

    ASSERT_TRUE(watch.taken(first).has_value());
    const Snapshot& shot = *watch.taken(first);
    EXPECT_EQ(shot.cols(25, 1, 21), prompt);
    EXPECT_EQ(shot.cols(25, 22, 23), "║ ");
    EXPECT_EQ(shot.cols(25, 24, 80), "1234" + std::string(53, ' '));
    EXPECT_EQ(attr_runs(shot, 25, 1, 80), attr_run(1, 80, 0x70));
    EXPECT_EQ(shot.cursor_column, 24);
    EXPECT_EQ(shot.cursor_row, 25);
    ASSERT_TRUE(watch.taken(moved).has_value());
    EXPECT_EQ(watch.taken(moved)->cursor_row, 25);
    ASSERT_TRUE(watch.taken(deleted).has_value());   // the old last digit is wiped
    EXPECT_EQ(watch.taken(deleted)->cursor_column, 25);

    // Afterwards: the row keeps what was last drawn, the attribute is 0x0F and the window
    // is the whole screen again.
    EXPECT_EQ(con.cols(25, 1, 27), std::string(prompt) + "║ 134 ");
    EXPECT_EQ(con.current_attr(), 0x0F);
    EXPECT_EQ(con.row(24), std::string(80, ' '));
    EXPECT_EQ(attr_runs(con, 24, 1, 80), attr_run(1, 80, 0x1F));
    con_goto(1, 1);
    con_print("top");
    EXPECT_EQ(con.cols(1, 1, 3), "top");
}

TEST(EditLineScreen, EscapeLeavesTheEditedTextOnTheRow) {
    HeadlessConsole con;
    con.keys({'7', PC_ESC});
    char text[10] = "60";
    EXPECT_EQ(edit_line(1, 5, text, "P"), 0);
    EXPECT_STREQ(text, "60");
    EXPECT_EQ(con.cols(25, 1, 6), "P║ 70 ");
}

TEST(TrimSpaces, RemovesEveryBlank) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {" 1 2 ", "12"}, {"", ""}, {"   ", ""}, {"123", "123"}, {"a  b\tc", "ab\tc"}, {" -", "-"},
    };
    for (const Case& c : cases) {
        char text[16];
        std::strcpy(text, c.in);
        trim_spaces(text);
        EXPECT_STREQ(text, c.out) << '"' << c.in << '"';
    }
}

}   // namespace
