// The parameter form: its screen, its keys, the operation form's commit rules and the
// register screens' split and pack.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/console.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "screens/forms.h"
#include "support/sim_bench.h"
#include "support/ui_test_support.h"

namespace {

// Runs the parser with a program name and no options. The tests rely on this to bring the global
// test_settings back to its defaults, since the forms write to it and its values would otherwise
// carry over from one test to the next.
void default_settings() {
    const char* argv[] = {"wxtest"};
    parse_command_line(1, argv);
}

// Keys that put digits into row n of a form and close it: down to the row, open the
// editor, clear its text, type, accept, close the form.
void queue_row_edit(HeadlessConsole& con, int row, const std::string& digits) {
    // The highlight opens on row 1, so row n needs n - 1 Down keys and row 1 needs none.
    for (int i = 1; i < row; ++i) con.key(PC_DOWN);
    con.key(PC_ENTER);
    // Values are shown in five columns, so six deletes empty the editor whatever it opened with.
    // An empty typed string therefore tests an empty field rather than the old value.
    for (int i = 0; i < 6; ++i) con.key(PC_DEL);
    con.type(digits);
    // Enter only puts the text into its row. The Escape that closes the form is what makes it
    // store its rows in test_settings.
    con.keys({PC_ENTER, PC_ESC});
}

// Entry n - 1 belongs to row n of the form and is drawn on screen row 6 + n. Each label must fill
// columns 16 to 58 exactly, because the whole span is compared.
const char* const operation_labels[] = {
    "1. The start length of TX frame(60-1514)...", "2. The end   length of TX frame(60-1514)...",
    "3. The repeat transmit count(1-9999).......", "4. The gap between two TX frames(1-99).....",
    "5. Tx Speed Delay Count(0-65535)...........", "6. Random Tx Length Enable.................",
    "7. How many packets per transmit(1-3)......", "8. Statistic counter display(1-65535)......",
    "9. Show Statistic counter Control(0/1).....", "10 Rx Soft-CRC Check Mode(0-2).............",
    "11 Transmit Control (0:Disable, 1:Enable)..",
};

// Each test gets its own bench and console, both built before SetUp runs. The settings are global
// and outlive the fixture, which is why they have to be reset here.
class Form : public testing::Test {
protected:
    void SetUp() override { default_settings(); }
    SimBench bench;
    HeadlessConsole con;
};

TEST_F(Form, OperationFormRowByRow) {
    // A backdrop for the save and restore.
    con_set_attr(0x3E);
    con_clear();
    // Each row is filled with a letter of its own, from 'b' on row 1 to 'y' on row 24. A row
    // restored to the wrong place, or painted outside the box, therefore shows up in the
    // comparisons.
    for (int row = 1; row <= 24; ++row) {
        con_goto(1, static_cast<int16_t>(row));
        con_print("%s", std::string(80, static_cast<char>('a' + row % 26)).c_str());
    }
    const std::string screen = con.screen();
    const std::string attributes = con.attributes();
    ScreenWatch watch(con, bench.pc);
    // The watch and the keys must be set up before the form is opened. The call returns only once
    // the Escape has closed the form, and by then the box is gone from the console.
    const int open = watch.when_shown(" Setting the Operation parameter ");
    con.key(PC_ESC);
    edit_operation_parameters();

    ASSERT_TRUE(watch.taken(open).has_value());
    const Snapshot& shot = *watch.taken(open);
    // The top edge is 57 columns wide: a corner, 9 bars, the 33-column title, 13 bars and a
    // corner. That puts the title at columns 22 to 54, the span checked for its own attribute
    // below.
    EXPECT_EQ(shot.cols(5, 12, 68),
              "╔" + repeat("═", 9) + " Setting the Operation parameter " + repeat("═", 13) + "╗");
    EXPECT_EQ(attr_runs(shot, 5, 22, 54), attr_run(22, 54, 0x7E));
    EXPECT_EQ(attr_runs(shot, 5, 12, 21), attr_run(12, 21, 0x7F));
    EXPECT_EQ(attr_runs(shot, 5, 55, 68), attr_run(55, 68, 0x7F));
    EXPECT_EQ(shot.cols(19, 12, 68), "╚" + repeat("═", 55) + "╝");
    EXPECT_EQ(attr_runs(shot, 19, 12, 68), attr_run(12, 68, 0x7F));
    for (int row = 6; row <= 18; ++row) {
        EXPECT_EQ(shot.cols(row, 12, 12), "║") << row;
        EXPECT_EQ(shot.cols(row, 68, 68), "║") << row;
        EXPECT_EQ(attr_runs(shot, row, 12, 15), attr_run(12, 15, 0x7F)) << row;
        EXPECT_EQ(attr_runs(shot, row, 65, 68), attr_run(65, 68, 0x7F)) << row;
        // Columns 6 to 11 lie just left of the box and must still show the backdrop while the form
        // is open.
        EXPECT_EQ(shot.cols(row, 6, 11), std::string(6, static_cast<char>('a' + row % 26))) << row;
    }
    // Rows 6 and 18 are blank padding inside the frame, around the eleven parameter rows 7 to 17.
    EXPECT_EQ(shot.cols(6, 13, 67), std::string(55, ' '));
    EXPECT_EQ(shot.cols(18, 13, 67), std::string(55, ' '));

    // These are the defaults, right-aligned in five columns as the form draws them.
    const char* const values[] = {"   60", " 1514", "  100", "    1", "    0", "    0",
                                  "    1", "   15", "    1", "    0", "    1"};
    for (int n = 1; n <= 11; ++n) {
        const int row = 6 + n;
        EXPECT_EQ(shot.cols(row, 13, 15), "   ") << row;
        EXPECT_EQ(shot.cols(row, 16, 58), operation_labels[n - 1]) << row;
        EXPECT_EQ(attr_runs(shot, row, 16, 58), attr_run(16, 58, 0x71)) << row;
        EXPECT_EQ(shot.attr(59, row), 0x7F) << row;
        // The nine columns are one space, the five-column value in 60 to 64, and three spaces.
        // Only the value changes attribute with the highlight.
        EXPECT_EQ(shot.cols(row, 59, 67), std::string(" ") + values[n - 1] + "   ") << row;
        EXPECT_EQ(attr_runs(shot, row, 60, 64), attr_run(60, 64, n == 1 ? 0x17 : 0x70)) << row;
    }
    EXPECT_EQ(shot.cursor_shape, 1);
    // The cursor waits just right of the highlighted value, in column 65 of row 7.
    EXPECT_EQ(shot.cursor_column, 65);
    EXPECT_EQ(shot.cursor_row, 7);

    // Closing the form must hide the cursor and put back both the characters and the attributes
    // that were saved before it opened.
    EXPECT_EQ(con.cursor_shape(), 0);
    EXPECT_EQ(con.screen(), screen);
    EXPECT_EQ(con.attributes(), attributes);
}

TEST_F(Form, EditorOpensOnTheCurrentValueWithTheRowsPrompt) {
    ScreenWatch watch(con, bench.pc);
    const int editing = watch.when_shown("Frame Gap(1-99)");
    // Row 2 of the form is screen row 8. This condition picks the moment after the edit is
    // accepted and before the form closes, when 3000 is still on show.
    const int after = watch.when([](const HeadlessConsole& c) { return c.cols(8, 60, 64) == " 3000"; });
    con.keys({PC_DOWN, PC_DOWN, PC_DOWN, PC_ENTER, '5', PC_ESC});               // row 4, the edit given up
    con.keys({PC_UP, PC_UP, PC_ENTER, '3', '0', '0', '0', PC_ENTER, PC_ESC});   // row 2: 3000
    edit_operation_parameters();

    ASSERT_TRUE(watch.taken(editing).has_value());
    // Row 25 holds the prompt, a bar and then the current value 1, so the editor opens on the old
    // value rather than empty.
    EXPECT_EQ(watch.taken(editing)->cols(25, 1, 20), "Frame Gap(1-99)║ 1  ");
    EXPECT_EQ(watch.taken(editing)->cursor_shape, 1);
    // An out-of-range value stays in its row, highlighted, until the form closes.
    ASSERT_TRUE(watch.taken(after).has_value());
    EXPECT_EQ(attr_runs(*watch.taken(after), 8, 60, 64), attr_run(60, 64, 0x17));
    // 3000 was accepted into the row but is cut to 2100 on closing. The 5 typed into row 4 was
    // dropped by Escape, so the step keeps its default of 1.
    EXPECT_EQ(test_settings.end_length, 2100);
    EXPECT_EQ(test_settings.length_step, 1);
}

struct NavigationCase {
    const char* name;
    std::vector<int> moves;
    int row;   // the row the moves end on
};

// GoogleTest uses this to print the case by name in failure messages, where it would otherwise
// dump the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const NavigationCase& c) { return out << c.name; }

class FormNavigation : public Form, public testing::WithParamInterface<NavigationCase> {};

TEST_P(FormNavigation, UpAndDownWrap) {
    // A 2 typed over the first digit changes the row the moves ended on.
    for (int k : GetParam().moves) con.key(k);
    // Typing replaces the character under the cursor, so the 2 takes the place of the first digit:
    // 60 becomes 20, 100 becomes 200 and 15 becomes 25.
    con.keys({PC_ENTER, '2', PC_ENTER, PC_ESC});
    edit_operation_parameters();

    struct Row {
        uint32_t value;
        uint32_t changed;
    };
    // The table is filled after the form has closed, so it holds stored values. The changed column
    // includes the commit rules: 1514 becomes 2514 and is capped at 2100, a delay of 2 is stored
    // as 20, and a 2 in an on/off row leaves 0.
    const Row rows[] = {
        {test_settings.start_length, 20},        {test_settings.end_length, 2100},
        {test_settings.repeat_count, 200},       {test_settings.length_step, 2},
        {test_settings.tx_delay_count, 20},      {test_settings.random_length, 0},
        {test_settings.packets_per_transmit, 2}, {test_settings.stats_interval, 25},
        {test_settings.stats_enable, 0},         {test_settings.rx_check_mode, 2},
        {test_settings.transmit_enable, 0},
    };
    const Row& r = rows[GetParam().row - 1];
    EXPECT_EQ(r.value, r.changed);
    EXPECT_FALSE(con.ran_out_of_keys());
}

// The letters P and H are tried because their codes equal the PC scan codes of Down and Up, so a
// form that mixed up the two kinds of key would move. The case names become part of the test names
// and must stay unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Table, FormNavigation,
                         testing::Values(NavigationCase{"StartsOnRowOne", {}, 1},
                                         NavigationCase{"UpFromOneIsEleven", {PC_UP}, 11},
                                         NavigationCase{"DownFromElevenIsOne", {PC_UP, PC_DOWN}, 1},
                                         NavigationCase{"UpTwice", {PC_UP, PC_UP}, 10},
                                         NavigationCase{"DownTwice", {PC_DOWN, PC_DOWN}, 3},
                                         NavigationCase{"LeftRightAndLettersDoNotMove",
                                                        {PC_LEFT, PC_RIGHT, 'P', 'H', PC_PGDN, '5'},
                                                        1}),
                         [](const testing::TestParamInfo<NavigationCase>& info) { return info.param.name; });

// The field is a function, so it is read after the form has closed and not when the table is
// built. Widening to 32 bits lets the 16-bit settings and the larger delay share one comparison.
struct CommitCase {
    int row;
    const char* typed;
    std::function<uint32_t()> field;
    uint32_t stored;
};

// This is a plain test without the fixture, because each case builds its own bench and console
// inside the loop.
TEST(OperationForm, CommitRules) {
    auto start = [] { return uint32_t{test_settings.start_length}; };
    auto end = [] { return uint32_t{test_settings.end_length}; };
    auto repeat_count = [] { return uint32_t{test_settings.repeat_count}; };
    auto step = [] { return uint32_t{test_settings.length_step}; };
    auto delay = [] { return test_settings.tx_delay_count; };
    auto random = [] { return uint32_t{test_settings.random_length}; };
    auto packets = [] { return uint32_t{test_settings.packets_per_transmit}; };
    auto interval = [] { return uint32_t{test_settings.stats_interval}; };
    auto stats = [] { return uint32_t{test_settings.stats_enable}; };
    auto check = [] { return uint32_t{test_settings.rx_check_mode}; };
    auto transmit = [] { return uint32_t{test_settings.transmit_enable}; };
    // Lengths are capped at 2100 but have no lower limit, so 0 and 59 are stored as typed. The
    // delay is cut to 16 bits and then multiplied by ten: 70000 - 65536 = 4464, stored as 44640.
    // On/off rows keep the lowest bit, so 3 gives 1. The packet count keeps its low two bits and
    // turns 0 into 1, so 4 gives 1 and 6 gives 2. A check mode of 3 becomes 0. In row 1 the 5 of
    // 12345 overwrites the 4.
    const CommitCase cases[] = {
        {1, "2101", start, 2100},
        {1, "2100", start, 2100},
        {1, "9999", start, 2100},
        {1, "0", start, 0},
        {1, "", start, 0},
        {1, "12345", start, 1235},   // four digits fit
        {1, "59", start, 59},
        {2, "3000", end, 2100},
        {2, "62", end, 62},
        {3, "9999", repeat_count, 9999},
        {3, "0", repeat_count, 0},
        {4, "99", step, 99},
        {4, "0", step, 0},
        {4, "150", step, 10},   // two digits fit: the 0 replaces the 5
        {5, "12", delay, 120},
        {5, "65535", delay, 655350},
        {5, "70000", delay, 44640},
        {5, "65536", delay, 0},
        {6, "2", random, 0},
        {6, "3", random, 1},
        {7, "4", packets, 1},
        {7, "6", packets, 2},
        {7, "7", packets, 3},
        {7, "0", packets, 1},
        {7, "2", packets, 2},
        {8, "0", interval, 0},
        {8, "65535", interval, 65535},
        {8, "65536", interval, 0},
        {9, "2", stats, 0},
        {9, "3", stats, 1},
        {10, "3", check, 0},
        {10, "2", check, 2},
        {10, "1", check, 1},
        {11, "2", transmit, 0},
        {11, "5", transmit, 1},
    };
    for (const CommitCase& c : cases) {
        SimBench bench;
        HeadlessConsole con;
        // The reset belongs inside the loop. Without it a case would start from the values the
        // previous one stored.
        default_settings();
        queue_row_edit(con, c.row, c.typed);
        edit_operation_parameters();
        EXPECT_EQ(c.field(), c.stored) << "row " << c.row << " typed \"" << c.typed << '"';
        // An empty queue shows that the form took the whole sequence and closed on the last
        // Escape, not on an earlier key.
        EXPECT_EQ(con.keys_left(), 0u);
    }
}

// Closing rewrites all eleven settings from their rows even when nothing was edited. The values
// are chosen to survive that trip: a delay of 300 is shown as 30 and comes back as 300, and an
// interval of 40000 would be spoiled by signed 16-bit handling.
TEST_F(Form, EscapeAtOnceStoresTheValuesShown) {
    test_settings.start_length = 100;
    test_settings.end_length = 200;
    test_settings.repeat_count = 5;
    test_settings.length_step = 7;
    test_settings.tx_delay_count = 300;
    test_settings.random_length = 1;
    test_settings.packets_per_transmit = 3;
    test_settings.stats_interval = 40000;
    test_settings.stats_enable = 0;
    test_settings.rx_check_mode = 2;
    test_settings.transmit_enable = 0;
    // The copy is taken after the changes above, so the test compares with these values and not
    // with the defaults.
    const TestSettings before = test_settings;
    con.key(PC_ESC);
    edit_operation_parameters();
    EXPECT_EQ(test_settings.start_length, before.start_length);
    EXPECT_EQ(test_settings.end_length, before.end_length);
    EXPECT_EQ(test_settings.repeat_count, before.repeat_count);
    EXPECT_EQ(test_settings.length_step, before.length_step);
    EXPECT_EQ(test_settings.tx_delay_count, before.tx_delay_count);
    EXPECT_EQ(test_settings.random_length, before.random_length);
    EXPECT_EQ(test_settings.packets_per_transmit, before.packets_per_transmit);
    EXPECT_EQ(test_settings.stats_interval, before.stats_interval);
    EXPECT_EQ(test_settings.stats_enable, before.stats_enable);
    EXPECT_EQ(test_settings.rx_check_mode, before.rx_check_mode);
    EXPECT_EQ(test_settings.transmit_enable, before.transmit_enable);
    // The register images are no part of this form.
    EXPECT_EQ(test_settings.reg05_image, before.reg05_image);
    EXPECT_EQ(test_settings.reg08_image, before.reg08_image);
}

TEST_F(Form, CommandLineLengthsAreCappedWhenTheFormCloses) {
    test_settings.end_length = 65535;   // -EFFFF
    ScreenWatch watch(con, bench.pc);
    const int open = watch.when_shown(" Setting the Operation parameter ");
    // Accepting the editor without typing leaves 65535 in the row, so it is the closing of the
    // form that brings the length down to 2100.
    con.keys({PC_DOWN, PC_ENTER, PC_ENTER, PC_ESC});   // the editor opened and left as it was
    edit_operation_parameters();
    ASSERT_TRUE(watch.taken(open).has_value());
    EXPECT_EQ(watch.taken(open)->cols(8, 60, 64), "65535");
    EXPECT_EQ(test_settings.end_length, 2100);
}

TEST_F(Form, DelayIsShownInTensAndEscapeInTheEditorKeepsTheValue) {
    test_settings.tx_delay_count = 125;
    ScreenWatch watch(con, bench.pc);
    const int open = watch.when_shown(" Setting the Operation parameter ");
    // Seven Up keys go from row 1 to 11, 10, 9, 8, 7, 6 and then 5, using the wrap at the top.
    con.keys({PC_UP, PC_UP, PC_UP, PC_UP, PC_UP, PC_UP, PC_UP});   // row 5, from below
    // The first Escape leaves the editor and drops the 99. The second closes the form and stores
    // its rows.
    con.keys({PC_ENTER, '9', '9', PC_ESC, PC_ESC});
    edit_operation_parameters();
    ASSERT_TRUE(watch.taken(open).has_value());
    EXPECT_EQ(watch.taken(open)->cols(11, 60, 64), "   12");
    // 125 is shown as 12 and stored as 12 * 10, so the last digit is lost even though the edit was
    // given up.
    EXPECT_EQ(test_settings.tx_delay_count, 120u);
}

TEST_F(Form, HighlightStartsOnRowOneEachTime) {
    con.keys({PC_DOWN, PC_DOWN, PC_ESC});
    edit_operation_parameters();
    // No Down key is sent for row 1. Had the form remembered row 3 from the first call, the 77
    // would have gone into the repeat count, which is checked to still be 100.
    queue_row_edit(con, 1, "77");
    edit_operation_parameters();
    EXPECT_EQ(test_settings.start_length, 77);
    EXPECT_EQ(test_settings.repeat_count, 100);
}

// The register screens.

struct ScreenCase {
    const char* name;
    void (*open)();
    const char* title;
    // The screen row of the bottom edge. It can't be worked out from the number of labels: Reg00
    // and Reg0F both have three, but their boxes end on rows 12 and 11.
    int bottom;
    std::vector<const char*> labels;
};

std::ostream& operator<<(std::ostream& out, const ScreenCase& c) { return out << c.name; }

class RegisterScreen : public Form, public testing::WithParamInterface<ScreenCase> {};

TEST_P(RegisterScreen, HasTheFormsGeometry) {
    const ScreenCase& c = GetParam();
    ScreenWatch watch(con, bench.pc);
    const int open = watch.when_shown(c.title);
    con.key(PC_ESC);
    c.open();

    ASSERT_TRUE(watch.taken(open).has_value());
    const Snapshot& shot = *watch.taken(open);
    // The size in bytes equals the width in columns only because the titles are plain ASCII. The
    // box characters take several bytes each in UTF-8.
    const int title_length = static_cast<int>(std::string(c.title).size());
    // Column 22 + title_length is the first one after the title, where the bars must go on.
    EXPECT_EQ(shot.cols(5, 12, 22 + title_length), "╔" + repeat("═", 9) + c.title + "═");
    EXPECT_EQ(attr_runs(shot, 5, 22, 21 + title_length), attr_run(22, 21 + title_length, 0x7E));
    EXPECT_EQ(shot.cols(c.bottom, 12, 68), "╚" + repeat("═", 55) + "╝");
    EXPECT_EQ(shot.cols(c.bottom + 1, 12, 68), std::string(57, ' '));   // below the box
    for (size_t n = 1; n <= c.labels.size(); ++n) {
        const int row = 6 + static_cast<int>(n);
        EXPECT_EQ(shot.cols(row, 16, 58), c.labels[n - 1]) << row;
        EXPECT_EQ(attr_runs(shot, row, 16, 58), attr_run(16, 58, 0x71)) << row;
        EXPECT_EQ(attr_runs(shot, row, 60, 64), attr_run(60, 64, n == 1 ? 0x17 : 0x70)) << row;
    }
    // The rows between the last label and the bottom edge must be blank. For Reg00 these are rows
    // 10 and 11.
    for (int row = 7 + static_cast<int>(c.labels.size()); row < c.bottom; ++row)
        EXPECT_EQ(shot.cols(row, 13, 67), std::string(55, ' ')) << row;
    EXPECT_EQ(shot.cursor_shape, 1);
    EXPECT_EQ(con.cursor_shape(), 0);
}

// The labels number the registers in decimal, so REG_10 is the image called reg0a and REG_15 is
// reg0f. The bit numbers in the labels are the positions that the packing tables below rely on.
INSTANTIATE_TEST_SUITE_P(
    Screens, RegisterScreen,
    testing::Values(
        ScreenCase{
            "Reg00",
            edit_reg00,
            " Setting REG_00 parameter ",
            12,
            {"REG_00 bit6   WakeUp function (0/1)........", "REG_00 bit4   Force Collision mode (0/1)...",
             "REG_00 bit2:1 Loopback Mode (0/1/2/3)......"}},
        ScreenCase{
            "Reg02",
            edit_reg02,
            " Setting REG_02 parameter ",
            14,
            {"REG_02 bit6   TX Jabber DIS   (0/1)........", "REG_02 bit5   Exce Col  Mode  (0/1)........",
             "REG_02 bit4   TX P2 PAD DIS   (0/1)........", "REG_02 bit3   TX P2 CRC DIS   (0/1)........",
             "REG_02 bit2   TX P1 PAD DIS   (0/1)........", "REG_02 bit1   TX P1 CRC DIS   (0/1)........"}},
        ScreenCase{
            "Reg05",
            edit_reg05,
            " Setting REG_05 parameter ",
            14,
            {"REG_05 bit6   RX Watchdog Disable    (0/1).", "REG_05 bit5   Discard Long PKT Mode  (0/1).",
             "REG_05 bit4   Discard CRC Err PKT    (0/1).", "REG_05 bit3   Pass all Multicast PKT (0/1).",
             "REG_05 bit2   Pass Runt PKT          (0/1).", "REG_05 bit1   Promiscumous Mode      (0/1)."}},
        ScreenCase{
            "Reg08To0A",
            edit_reg08_0a,
            " Setting REG_08 parameter ",
            16,
            {"REG_08 bit7:4 BP HighWater TH (Kbyte) .....", "REG_08 bit3:0 Jam Pattern Time ............",
             "REG_09 bit7:4 FC HighWater TH  ............", "REG_09 bit3:0 FC LowWater TH   ............",
             "REG_10 bit5   PP by High/Low Water TH .....", "REG_10 bit4   BP with DA match enable .....",
             "REG_10 bit3   BP with all packet enable ...", "REG_10 bit0   Flow Control enable ........."}},
        ScreenCase{
            "Reg0F",
            edit_reg0f,
            " Setting REG_15 WakUp Control parameter ",
            11,
            {"REG_15 bit5   Link Status Change ..........", "REG_15 bit4   Sample Frame ................",
             "REG_15 bit3   Magic Packet ................"}}),
    [](const testing::TestParamInfo<ScreenCase>& info) { return info.param.name; });

using Image = uint16_t TestSettings::*;

// The images are pointers to members, so a case can name the setting it sets or checks. An empty
// images list opens the screen on the defaults.
struct SplitCase {
    const char* name;
    void (*open)();
    std::vector<std::pair<Image, uint16_t>> images;   // set before opening
    std::vector<unsigned> rows;                       // the values the rows open with
    std::vector<std::pair<Image, uint16_t>> stored;   // the images after ESC
};

std::ostream& operator<<(std::ostream& out, const SplitCase& c) { return out << c.name; }

class SplitAndPack : public Form, public testing::WithParamInterface<SplitCase> {};

TEST_P(SplitAndPack, OpensWithTheFieldsAndPacksThemBack) {
    const SplitCase& c = GetParam();
    // This runs after SetUp has restored the defaults, so images that a case doesn't list keep
    // their default values.
    for (const auto& [image, value] : c.images) test_settings.*image = value;
    ScreenWatch watch(con, bench.pc);
    // The cursor becomes visible when the form is ready for keys. Waiting for that works on each
    // of the screens without knowing its title.
    const int open = watch.when([](const HeadlessConsole& h) { return h.cursor_shape() == 1; });
    con.key(PC_ESC);
    c.open();

    ASSERT_TRUE(watch.taken(open).has_value());
    for (size_t n = 1; n <= c.rows.size(); ++n) {
        char expected[8];
        // Rows are drawn right-aligned in five columns, and the same format gives the text to
        // compare with.
        std::snprintf(expected, sizeof expected, "%5u", c.rows[n - 1]);
        EXPECT_EQ(watch.taken(open)->cols(6 + static_cast<int>(n), 60, 64), expected) << "row " << n;
    }
    for (const auto& [image, value] : c.stored) EXPECT_EQ(test_settings.*image, value);
}

// Only bits that have a row survive. 0x1FF in reg00 opens as 1, 1 and 3 and is packed as 0x40 +
// 0x10 + 0x06 = 0x56, while 0x88 has no bit with a row and becomes 0. In reg08, 0x1AB opens as 10
// and 11 and comes back as 0xAB. In reg0a, 0xFF keeps bits 5, 4, 3 and 0, which make 0x39.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitAndPack,
    testing::Values(
        SplitCase{"Reg00Default", edit_reg00, {}, {0, 0, 0}, {{&TestSettings::reg00_image, 0x00}}},
        SplitCase{"Reg00ModeBitsCleared",
                  edit_reg00,
                  {{&TestSettings::reg00_image, 0x88}},
                  {0, 0, 0},
                  {{&TestSettings::reg00_image, 0x00}}},
        SplitCase{"Reg00FromCommandLine",
                  edit_reg00,
                  {{&TestSettings::reg00_image, 0x1FF}},
                  {1, 1, 3},
                  {{&TestSettings::reg00_image, 0x56}}},
        SplitCase{"Reg02AllBits",
                  edit_reg02,
                  {{&TestSettings::reg02_image, 0xFFFF}},
                  {1, 1, 1, 1, 1, 1},
                  {{&TestSettings::reg02_image, 0x7E}}},
        SplitCase{"Reg02Some",
                  edit_reg02,
                  {{&TestSettings::reg02_image, 0x29}},
                  {0, 1, 0, 1, 0, 0},
                  {{&TestSettings::reg02_image, 0x28}}},
        SplitCase{"Reg05Default", edit_reg05, {}, {0, 0, 0, 0, 0, 1}, {{&TestSettings::reg05_image, 0x02}}},
        SplitCase{"Reg05AllBits",
                  edit_reg05,
                  {{&TestSettings::reg05_image, 0x1FF}},
                  {1, 1, 1, 1, 1, 1},
                  {{&TestSettings::reg05_image, 0x7E}}},
        SplitCase{"Reg08To0ADefaults",
                  edit_reg08_0a,
                  {},
                  {3, 7, 3, 8, 0, 0, 0, 0},
                  {{&TestSettings::reg08_image, 0x37},
                   {&TestSettings::reg09_image, 0x38},
                   {&TestSettings::reg0a_image, 0x00}}},
        SplitCase{"Reg0AAllBits",
                  edit_reg08_0a,
                  {{&TestSettings::reg08_image, 0x1AB},
                   {&TestSettings::reg09_image, 0xFF00},
                   {&TestSettings::reg0a_image, 0xFF}},
                  {10, 11, 0, 0, 1, 1, 1, 1},
                  {{&TestSettings::reg08_image, 0xAB},
                   {&TestSettings::reg09_image, 0x00},
                   {&TestSettings::reg0a_image, 0x39}}},
        SplitCase{"Reg0FAllBits",
                  edit_reg0f,
                  {{&TestSettings::reg0f_image, 0xFFFF}},
                  {1, 1, 1},
                  {{&TestSettings::reg0f_image, 0x38}}},
        SplitCase{"Reg0FOtherBitsGo",
                  edit_reg0f,
                  {{&TestSettings::reg0f_image, 0xC7}},
                  {0, 0, 0},
                  {{&TestSettings::reg0f_image, 0x00}}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// The stored value is the whole image, so it includes the default bits of the rows that were not
// edited.
struct TypedCase {
    void (*open)();
    int row;
    const char* typed;
    Image image;
    uint16_t stored;
};

TEST(RegisterScreens, TypedValuesKeepTheirLowBitsWithinTheField) {
    // A value too large for its field is masked, not capped. In the two-bit loopback field 5
    // leaves 1, stored as 0x02. In a four-bit field 16 leaves 0, so the default 0x37 becomes 0x07,
    // and 99, which is 0x63, leaves 3 and gives 0x33. Typing 3 in row 1 of reg05 sets 0x40 beside
    // the default 0x02, hence 0x42.
    const TypedCase cases[] = {
        {edit_reg00, 3, "5", &TestSettings::reg00_image, 0x02},
        {edit_reg00, 3, "3", &TestSettings::reg00_image, 0x06},
        {edit_reg00, 1, "1", &TestSettings::reg00_image, 0x40},
        {edit_reg00, 2, "9", &TestSettings::reg00_image, 0x10},
        {edit_reg02, 1, "2", &TestSettings::reg02_image, 0x00},
        {edit_reg02, 1, "3", &TestSettings::reg02_image, 0x40},
        {edit_reg02, 6, "1", &TestSettings::reg02_image, 0x02},
        {edit_reg05, 6, "2", &TestSettings::reg05_image, 0x00},
        {edit_reg05, 1, "3", &TestSettings::reg05_image, 0x42},
        {edit_reg05, 5, "1", &TestSettings::reg05_image, 0x06},
        {edit_reg08_0a, 1, "16", &TestSettings::reg08_image, 0x07},
        {edit_reg08_0a, 1, "13", &TestSettings::reg08_image, 0xD7},
        {edit_reg08_0a, 2, "99", &TestSettings::reg08_image, 0x33},
        {edit_reg08_0a, 4, "1", &TestSettings::reg09_image, 0x31},
        {edit_reg08_0a, 3, "15", &TestSettings::reg09_image, 0xF8},
        {edit_reg08_0a, 8, "1", &TestSettings::reg0a_image, 0x01},
        {edit_reg08_0a, 5, "1", &TestSettings::reg0a_image, 0x20},
        {edit_reg0f, 1, "1", &TestSettings::reg0f_image, 0x20},
        {edit_reg0f, 3, "7", &TestSettings::reg0f_image, 0x08},
    };
    for (const TypedCase& c : cases) {
        SimBench bench;
        HeadlessConsole con;
        default_settings();
        queue_row_edit(con, c.row, c.typed);
        c.open();
        EXPECT_EQ(test_settings.*c.image, c.stored) << "row " << c.row << " typed " << c.typed;
        EXPECT_EQ(con.keys_left(), 0u);
    }
}

TEST_F(Form, RegisterScreenLeavesTheOtherSettingsAlone) {
    // The reg00 screen would reduce this value to 0x56 on closing, so finding it unchanged shows
    // that the reg05 screen did not repack another register's image.
    test_settings.reg00_image = 0x1FF;
    const TestSettings before = test_settings;
    con.key(PC_ESC);
    edit_reg05();
    EXPECT_EQ(test_settings.reg00_image, before.reg00_image);
    EXPECT_EQ(test_settings.start_length, before.start_length);
    EXPECT_EQ(test_settings.reg02_image, before.reg02_image);
}

}   // namespace
