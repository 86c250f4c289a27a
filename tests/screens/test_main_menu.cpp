// The main menu and the adapter information screen.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "chip/registers.h"
#include "platform/console.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "screens/main_menu.h"
#include "support/sim_bench.h"
#include "support/ui_test_support.h"

namespace {

// Each item is padded to 22 columns, the width of the highlight bar in columns 5 to 26. Item i,
// counted from 0, is on screen row 7 + i, and the menu reports it as i + 1.
const char* const menu_items[] = {
    "Adapter's Information ", "Basic Diagnostic      ", "Advance Diagnostic    ", "Operation Parameter   ",
    "REG_00 setting        ", "REG_02 setting        ", "REG_05 setting        ", "REG_08-0A setting     ",
    "REG_15 WakeUp Control ", "Exit                  ",
};

TEST(MainMenu, BoxTitleItemsHighlightAndStatusLine) {
    SimBench bench;
    HeadlessConsole con;
    ScreenWatch watch(con, bench.pc);
    const int open = watch.when_shown(" Main Menu ");
    con.key(PC_ENTER);
    int16_t selection = 1;
    // The choice comes back twice, as the return value and through the reference.
    EXPECT_EQ(main_menu(selection), 1);
    EXPECT_EQ(selection, 1);

    ASSERT_TRUE(watch.taken(open).has_value());
    const Snapshot& shot = *watch.taken(open);
    EXPECT_EQ(shot.cols(6, 3, 28), "╔═══════ Main Menu ══════╗");
    EXPECT_EQ(shot.cols(6, 11, 21), " Main Menu ");
    EXPECT_EQ(attr_runs(shot, 6, 11, 21), attr_run(11, 21, 0x1E));
    EXPECT_EQ(attr_runs(shot, 6, 3, 10), attr_run(3, 10, 0x1F));
    EXPECT_EQ(attr_runs(shot, 6, 22, 28), attr_run(22, 28, 0x1F));
    for (int i = 0; i < 10; ++i) {
        const int row = 7 + i;
        // The frame and a space take columns 3 and 4, the item 5 to 26, and a space and the frame
        // 27 and 28.
        EXPECT_EQ(shot.cols(row, 3, 28), "║ " + std::string(menu_items[i]) + " ║") << row;
        // While the menu is open the bar is 0x70. After Enter the same row turns to 0x7F, which is
        // how the choice stays marked.
        EXPECT_EQ(attr_runs(shot, row, 5, 26), attr_run(5, 26, i == 0 ? 0x70 : 0x1F)) << row;
        EXPECT_EQ(attr_runs(shot, row, 3, 4), attr_run(3, 4, 0x1F)) << row;
        EXPECT_EQ(attr_runs(shot, row, 27, 28), attr_run(27, 28, 0x1F)) << row;
    }
    EXPECT_EQ(shot.cols(17, 3, 28), "╚" + repeat("═", 24) + "╝");
    EXPECT_EQ(shot.cols(25, 11, 68), "Using Direction Key to select menu item, or <ESC> to quit.");
    EXPECT_EQ(attr_runs(shot, 25, 1, 80), attr_run(1, 80, 0x63));

    // The menu stays on the screen, the choice marked.
    EXPECT_EQ(attr_runs(con, 7, 5, 26), attr_run(5, 26, 0x7F));
    EXPECT_EQ(con.cols(17, 3, 28), "╚" + repeat("═", 24) + "╝");
}

// One result serves for both the return value and the selection written back.
struct MenuKeyCase {
    int initial;
    std::vector<int> keys;
    int16_t result;
};

TEST(MainMenu, ArrowsWrapAndTheChoiceIsStoredBack) {
    // Left and Right act like Up and Down, and both ends wrap. Escape returns 0 and also stores 0
    // in the selection, losing the row it was on, so a caller that wants to reopen there must keep
    // its own copy. The letters P and H do not move the bar here.
    const MenuKeyCase cases[] = {
        {1, {PC_UP, PC_ENTER}, 10},
        {10, {PC_DOWN, PC_ENTER}, 1},
        {1, {PC_LEFT, PC_ENTER}, 10},
        {10, {PC_RIGHT, PC_ENTER}, 1},
        {1, {PC_DOWN, PC_DOWN, PC_DOWN, PC_ENTER}, 4},
        {4, {PC_ENTER}, 4},   // reopened on the last choice
        {7, {PC_UP, PC_ESC}, 0},
        {1, {'P', 'H', PC_ENTER}, 1},
    };
    for (const MenuKeyCase& c : cases) {
        HeadlessConsole con;
        for (int k : c.keys) con.key(k);
        int16_t selection = static_cast<int16_t>(c.initial);
        EXPECT_EQ(main_menu(selection), c.result) << c.initial;
        EXPECT_EQ(selection, c.result) << c.initial;
        // Choice n is on row 6 + n. After Escape the result is 0, which would point at the top
        // edge of the box, so there is no row to check.
        if (c.result > 0) {
            EXPECT_EQ(attr_runs(con, 6 + c.result, 5, 26), attr_run(5, 26, 0x7F)) << c.initial;
        }
    }
}

TEST(MainMenu, OpensWithTheGivenSelectionHighlighted) {
    SimBench bench;
    HeadlessConsole con;
    ScreenWatch watch(con, bench.pc);
    const int open = watch.when_shown(" Main Menu ");
    con.key(PC_ESC);
    int16_t selection = 4;
    EXPECT_EQ(main_menu(selection), 0);
    ASSERT_TRUE(watch.taken(open).has_value());
    // Selection 4 is on row 10, and the other nine rows must have the normal attribute.
    for (int row = 7; row <= 16; ++row)
        EXPECT_EQ(attr_runs(*watch.taken(open), row, 5, 26), attr_run(5, 26, row == 10 ? 0x70 : 0x1F)) << row;
}

class AdapterInfoScreen : public testing::Test {
protected:
    void SetUp() override {
        // adapter_info is global, so it is cleared before the fields are filled in, and cleared
        // again in TearDown so that this adapter doesn't leak into later tests.
        adapter_info = AdapterInfo{};
        adapter_info.io_base = 0x300;
        adapter_info.vendor_id = chip_vendor_code;
        adapter_info.product_id = 0x7300;
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0xAB};
        for (int i = 0; i < 6; ++i) adapter_info.mac_address[i] = mac[i];
        adapter_info.io_mode = 0;
        adapter_info.adapter_count = 1;
    }
    void TearDown() override { adapter_info = AdapterInfo{}; }

    SimBench bench;
    HeadlessConsole con;
};

TEST_F(AdapterInfoScreen, ShowsLabelsAndValues) {
    ScreenWatch watch(con, bench.pc);
    const int open = watch.when_shown(" Adapter Information ");
    // The backdrop is blank but has an unusual attribute, so the check after closing can tell
    // restored cells from cells that were merely erased.
    con_set_attr(0x3E);
    con_clear();
    con.key(PC_ESC);
    show_adapter_info(1);

    ASSERT_TRUE(watch.taken(open).has_value());
    const Snapshot& shot = *watch.taken(open);
    // The 50 columns are a corner, 12 bars, the 21-column title, 15 bars and a corner, which puts
    // the title at columns 43 to 63.
    EXPECT_EQ(shot.cols(6, 30, 79), "╔" + repeat("═", 12) + " Adapter Information " + repeat("═", 15) + "╗");
    EXPECT_EQ(attr_runs(shot, 6, 43, 63), attr_run(43, 63, 0x4F));
    EXPECT_EQ(attr_runs(shot, 6, 30, 42), attr_run(30, 42, 0x4E));
    EXPECT_EQ(shot.cols(19, 30, 79), "╚" + repeat("═", 48) + "╝");
    for (int row = 7; row <= 18; ++row) {
        EXPECT_EQ(shot.cols(row, 30, 30), "║") << row;
        EXPECT_EQ(shot.cols(row, 79, 79), "║") << row;
        EXPECT_EQ(shot.attr(31, row), 0x4E) << row;
        EXPECT_EQ(shot.attr(50, row), 0x4E) << row;
        EXPECT_EQ(shot.attr(78, row), 0x4E) << row;
    }
    for (int row = 8; row <= 17; ++row) {
        EXPECT_EQ(attr_runs(shot, row, 32, 49), attr_run(32, 49, 0x70)) << row;
    }

    struct Line {
        int row;
        std::string label, value;
    };
    const Line lines[] = {
        {8, " Adapter count 1 ", "-- Adapter 0 --"},
        {10, " Vendor  ID ", "5758h"},
        {11, " Product ID ", "7300h"},
        {12, " I/O addr   ", "0300h"},
        {13, " IRQ        ", "03h"},
        {14, " MAC addr   ", "02:00:00:12:34:ab"},
        {15, " I/O mode   ", "WORD"},
    };
    for (const Line& l : lines) {
        EXPECT_EQ(shot.cols(l.row, 32, 49), l.label + std::string(18 - l.label.size(), ' ')) << l.row;
        EXPECT_EQ(shot.cols(l.row, 51, 77), " " + l.value + std::string(26 - l.value.size(), ' ')) << l.row;
        // The value starts in column 52, after one space. WORD therefore ends in column 55, and
        // columns 56 to 77 have the attribute of the empty area.
        const int last = 51 + static_cast<int>(l.value.size());
        EXPECT_EQ(attr_runs(shot, l.row, 52, last), attr_run(52, last, 0x70)) << l.row;
        EXPECT_EQ(shot.attr(51, l.row), 0x7F) << l.row;
        EXPECT_EQ(attr_runs(shot, l.row, last + 1, 77), attr_run(last + 1, 77, 0x7F)) << l.row;
    }
    for (int row : {9, 16, 17}) {
        EXPECT_EQ(shot.cols(row, 32, 77), std::string(46, ' ')) << row;
        EXPECT_EQ(attr_runs(shot, row, 51, 77), attr_run(51, 77, 0x7F)) << row;
    }
    EXPECT_EQ(shot.cols(25, 7, 73), "Using the direction key to see next adapter, or press <ESC> to quit");

    // Rows 6-19 come back; the status line stays.
    EXPECT_EQ(con.cols(25, 7, 73), "Using the direction key to see next adapter, or press <ESC> to quit");
    // The loop stops at row 24 because the status line on row 25 is not restored.
    for (int row = 1; row <= 24; ++row) {
        EXPECT_EQ(con.row(row), std::string(80, ' ')) << row;
        EXPECT_EQ(attr_runs(con, row, 1, 80), attr_run(1, 80, 0x3E)) << row;
    }
}

TEST_F(AdapterInfoScreen, NamesTheIoMode) {
    // Modes 1 and 3 share a name. The short names are padded because five columns are compared,
    // which would reveal a leftover letter.
    const char* const names[] = {"WORD ", "DWORD", "BYTE ", "DWORD"};
    for (uint8_t mode = 0; mode < 4; ++mode) {
        adapter_info.io_mode = mode;
        // Each pass needs a new watch, registered before the screen opens, so that the snapshot
        // belongs to the mode just set.
        ScreenWatch watch(con, bench.pc);
        const int open = watch.when_shown(" Adapter Information ");
        con.key(PC_ESC);
        show_adapter_info(1);
        ASSERT_TRUE(watch.taken(open).has_value());
        EXPECT_EQ(watch.taken(open)->cols(15, 52, 56), names[mode]) << int(mode);
    }
}

struct StepCase {
    const char* name;
    int count;
    std::vector<int> keys;   // before the closing ESC
    int shown;               // an adapter index the panel must have shown, -1 none
    int not_shown;           // one it must never have shown, -1 none
};

std::ostream& operator<<(std::ostream& out, const StepCase& c) { return out << c.name; }

class AdapterInfoKeys : public AdapterInfoScreen, public testing::WithParamInterface<StepCase> {};

TEST_P(AdapterInfoKeys, StepTheAdapterIndex) {
    const StepCase& c = GetParam();
    ScreenWatch watch(con, bench.pc);
    // For -1 this waits for a text with index -1, and the result is ignored by the checks below.
    const int shown = watch.when_shown("-- Adapter " + std::to_string(c.shown) + " --");
    const int not_shown = watch.when_shown("-- Adapter " + std::to_string(c.not_shown) + " --");
    for (int k : c.keys) con.key(k);
    con.key(PC_ESC);
    show_adapter_info(static_cast<int16_t>(c.count));
    if (c.shown >= 0) {
        EXPECT_TRUE(watch.taken(shown).has_value());
    }
    if (c.not_shown >= 0) {
        EXPECT_FALSE(watch.taken(not_shown).has_value());
    }
    // Together these two checks show that the screen closed on exactly the final Escape: no
    // earlier key ended it and it asked for no further one.
    EXPECT_EQ(con.keys_left(), 0u);
    EXPECT_FALSE(con.ran_out_of_keys());
}

// With three adapters, Up goes from 0 straight to 2, so 1 must not appear on the way. With two,
// Right goes to 1 and then back to 0, so 2 must not appear. Unlike in the main menu, capital P and
// H do move here, while a small p only redraws. A count of 0 stays on index 0.
INSTANTIATE_TEST_SUITE_P(
    Table, AdapterInfoKeys,
    testing::Values(StepCase{"OneAdapterStaysOnZero", 1, {PC_UP, PC_DOWN, PC_LEFT, PC_RIGHT, 'P'}, 0, 1},
                    StepCase{"UpWrapsToTheLast", 3, {PC_UP}, 2, 1},
                    StepCase{"LeftWrapsToTheLast", 3, {PC_LEFT}, 2, 1},
                    StepCase{"DownSteps", 3, {PC_DOWN}, 1, 2},
                    StepCase{"RightWrapsToZero", 2, {PC_RIGHT, PC_RIGHT}, 1, 2},
                    StepCase{"LetterPIsDown", 3, {'P'}, 1, 2}, StepCase{"LetterHIsUp", 3, {'H'}, 2, 1},
                    StepCase{"OtherKeysOnlyRedraw", 3, {'x', 'p', PC_ENTER, PC_F1}, 0, 1},
                    StepCase{"NoAdapterStaysOnZero", 0, {PC_UP, PC_DOWN}, 0, -1}),
    [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

}   // namespace
