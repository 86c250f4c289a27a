// The entry routine's paths, from the command line to the exit code, on a simulated bench.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/settings.h"
#include "chip/registers.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "support/sim_bench.h"
#include "support/test_names.h"
#include "support/ui_test_support.h"

namespace {

// Runs the whole program in-process and returns its exit code. The program name goes in front, so
// args starts at argv[1] and run({}) is a start without options. The array has no closing null
// pointer, so the count passed with it is its only bound.
int run(const std::vector<const char*>& args) {
    std::vector<const char*> argv{"wxtest"};
    argv.insert(argv.end(), args.begin(), args.end());
    return program_main(static_cast<int>(argv.size()), argv.data());
}

// The screen the program leaves behind on every path that drew anything.
void expect_reset_screen(const HeadlessConsole& con) {
    for (int row = 1; row <= 25; ++row) {
        EXPECT_EQ(con.row(row), std::string(80, ' ')) << "row " << row;
        // Compared apart from the text, because a blank cell that kept a menu's colour would still
        // pass the check above. One run over columns 1 to 80 means that no cell of the row
        // differs.
        EXPECT_EQ(attr_runs(con, row, 1, 80), attr_run(1, 80, 0x07)) << "row " << row;
    }
    EXPECT_EQ(con.current_attr(), 0x07);
    EXPECT_EQ(con.cursor_shape(), 2);
    EXPECT_TRUE(con.ended());
}

class Entry : public testing::Test {
protected:
    // A fixture member is built before the test body and destroyed after it, so the directory
    // outlives the bench and the console made there.
    TempDir dir;   // no customer.dat
};

// Entry already derives from testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class UsagePath : public Entry, public testing::WithParamInterface<std::vector<const char*>> {};

// The arguments as a test name: "-T x" is dashT_x, "-?" dashquestion.
std::string usage_case_name(const testing::TestParamInfo<std::vector<const char*>>& info) {
    std::string name;
    for (const char* arg : info.param) {
        if (!name.empty()) name += '_';
        for (const char* p = arg; *p != '\0'; ++p) {
            // GoogleTest takes only letters, digits and underscores in a parameter name, so these
            // two characters are spelled out. A new case with another special character needs a
            // branch of its own here.
            if (*p == '-') name += "dash";
            else if (*p == '?') name += "question";
            else name += *p;
        }
    }
    return name;
}

TEST_P(UsagePath, PrintsUsageAndEndsWithOneWithoutDrawing) {
    SimBench bench;
    HeadlessConsole con;
    // The state before the run is the reference, so the test needs no knowledge of how a new
    // console looks. It differs from the reset state the other paths are checked against.
    const std::string screen = con.screen();
    const std::string attributes = con.attributes();
    const int shape = con.cursor_shape();

    EXPECT_EQ(run(GetParam()), 1);
    EXPECT_EQ(con.standard_output(), usage_text());
    EXPECT_EQ(con.screen(), screen);
    EXPECT_EQ(con.attributes(), attributes);
    EXPECT_EQ(con.cursor_shape(), shape);
    // No key is queued, so this also shows that the usage path doesn't wait for one.
    EXPECT_FALSE(con.ran_out_of_keys());
}

// Covers both help letters, an unknown letter, a lower-case one, a bare dash, an argument without
// a dash and a value of five digits where four are allowed. In "-T x" and "-H -T -M3" a valid -T
// is present too, and the usage text must still win over the direct test.
INSTANTIATE_TEST_SUITE_P(Arguments, UsagePath,
                         testing::Values(std::vector<const char*>{"-H"}, std::vector<const char*>{"-?"},
                                         std::vector<const char*>{"-Q"}, std::vector<const char*>{"-t"},
                                         std::vector<const char*>{"-"}, std::vector<const char*>{"x"},
                                         std::vector<const char*>{"-T", "x"},
                                         std::vector<const char*>{"-L12345"},
                                         std::vector<const char*>{"-H", "-T", "-M3"}),
                         usage_case_name);

TEST_F(Entry, DecliningAtTheWarningEndsWithOneAfterTheProbe) {
    SimBench bench("mac=02:00:00:12:34:ab");
    HeadlessConsole con;
    ScreenWatch watch(con, bench.pc);
    // Watches are set before the run, since the program clears the screen on its way out and
    // nothing would be left to find afterwards.
    const int warning = watch.when_shown("!! WARNING !!");
    const int menu = watch.when_shown(" Main Menu ");
    con.key(PC_ESC);

    EXPECT_EQ(run({}), 1);
    EXPECT_TRUE(watch.taken(warning).has_value());
    EXPECT_FALSE(watch.taken(menu).has_value());
    EXPECT_EQ(con.standard_output(), "");
    // show_warning stores 2 here on ESC, while the exit code for the same event is 1; the two
    // numbers aren't interchangeable.
    EXPECT_EQ(test_settings.exit_request, 2);
    expect_reset_screen(con);
    // The probe ran all the same.
    EXPECT_EQ(adapter_info.adapter_count, 1);
    EXPECT_EQ(adapter_info.vendor_id, chip_vendor_code);
    // The bytes of the bench's mac= text in written order, from 0x02 at index 0 to 0xAB at index
    // 5.
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0xAB};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(adapter_info.mac_address[i], mac[i]) << i;
}

// Both reasons to stop hold here: ESC would give 1 and the missing adapter 2. The result must be
// 1, and the empty output shows that the adapter message is held back as well.
TEST_F(Entry, DecliningTakesPrecedenceOverAMissingAdapter) {
    SimBench bench("none");
    HeadlessConsole con;
    con.key(PC_ESC);
    EXPECT_EQ(run({}), 1);
    EXPECT_EQ(con.standard_output(), "");
    expect_reset_screen(con);
}

TEST_F(Entry, NoAdapterEndsWithTwoAndTheMessage) {
    SimBench bench("none");
    HeadlessConsole con;
    ScreenWatch watch(con, bench.pc);
    const int menu = watch.when_shown(" Main Menu ");
    // show_warning reads a single key and treats only ESC as a refusal, so Enter goes on to the
    // adapter check.
    con.key(PC_ENTER);   // past the warning

    EXPECT_EQ(run({}), 2);
    EXPECT_FALSE(watch.taken(menu).has_value());
    expect_reset_screen(con);
    // The message is expected on standard output while the screen is blank, so it must not be
    // drawn through the console, where the reset would wipe it.
    EXPECT_EQ(con.standard_output(), "WX7300 NIC not found");
    EXPECT_EQ(adapter_info.adapter_count, 0);
}

// With -T, show_title_screen leaves out show_warning, so the run has to reach its exit code with
// an empty key queue.
TEST_F(Entry, DirectTestWithoutAdapterShowsNoWarningAndEndsWithTwo) {
    SimBench bench("none");
    HeadlessConsole con;
    ScreenWatch watch(con, bench.pc);
    const int warning = watch.when_shown("!! WARNING !!");

    EXPECT_EQ(run({"-T"}), 2);
    EXPECT_FALSE(watch.taken(warning).has_value());
    EXPECT_FALSE(con.ran_out_of_keys());   // no key was ever read
    EXPECT_EQ(con.standard_output(), "WX7300 NIC not found");
    expect_reset_screen(con);
}

struct MenuExitCase {
    const char* name;
    std::vector<int> keys;   // after the key that passes the warning
};

// GoogleTest prints the parameter when a case fails; without this operator it would show the
// struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const MenuExitCase& c) { return out << c.name; }

class MenuExit : public Entry, public testing::WithParamInterface<MenuExitCase> {};

TEST_P(MenuExit, EndsWithZero) {
    SimBench bench;
    HeadlessConsole con;
    con.key(' ');
    for (int k : GetParam().keys) con.key(k);
    EXPECT_EQ(run({}), 0);
    // Together with the next check this pins the exact number of keys: the program ended on the
    // last one, neither earlier nor by asking for more.
    EXPECT_EQ(con.keys_left(), 0u);
    EXPECT_FALSE(con.ran_out_of_keys());
    EXPECT_EQ(con.standard_output(), "");
    expect_reset_screen(con);
}

// Exit is item 10, after the nine items listed for Dispatch. Up or Left from item 1 wraps round to
// it, as wrap_step(1, -1, 1, 10) gives 10, and nine Downs reach it the long way. A new menu item
// needs one more Down here.
INSTANTIATE_TEST_SUITE_P(Ways, MenuExit,
                         testing::Values(MenuExitCase{"Escape", {PC_ESC}},
                                         MenuExitCase{"UpToExit", {PC_UP, PC_ENTER}},
                                         MenuExitCase{"LeftToExit", {PC_LEFT, PC_ENTER}},
                                         MenuExitCase{"DownToExit",
                                                      {PC_DOWN, PC_DOWN, PC_DOWN, PC_DOWN, PC_DOWN, PC_DOWN,
                                                       PC_DOWN, PC_DOWN, PC_DOWN, PC_ENTER}}),
                         [](const testing::TestParamInfo<MenuExitCase>& info) { return info.param.name; });

// Three Downs move the bar from item 1 to item 4. The later Enter comes without any Down, so it
// reaches the same form only if the menu kept its place; from item 1 it would open the adapter
// information instead.
TEST_F(Entry, TheMenuReopensOnTheItemChosenLast) {
    SimBench bench;
    HeadlessConsole con;
    con.key(' ');
    con.keys({PC_DOWN, PC_DOWN, PC_DOWN, PC_ENTER, PC_ESC});   // Operation Parameter, closed at once
    // Enter on the reopened menu opens the same form again: row 1 becomes 70.
    con.keys({PC_ENTER, PC_ENTER, '7', PC_ENTER, PC_ESC});
    con.key(PC_ESC);   // main menu
    EXPECT_EQ(run({}), 0);
    // The default length is 60, and the typed 7 replaces its first digit. The first visit to the
    // form changed nothing, so 70 can come only from the second.
    EXPECT_EQ(test_settings.start_length, 70);
    EXPECT_EQ(con.keys_left(), 0u);
    EXPECT_FALSE(con.ran_out_of_keys());
}

struct DispatchCase {
    int item;
    const char* shown;   // what the item's screen shows
};

std::ostream& operator<<(std::ostream& out, const DispatchCase& c) { return out << "item " << c.item; }

class Dispatch : public Entry, public testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, EachItemOpensItsScreen) {
    SimBench bench;
    HeadlessConsole con;
    ScreenWatch watch(con, bench.pc);
    const int shown = watch.when_shown(GetParam().shown);
    con.key(' ');
    // The bar starts on item 1, so item n takes n - 1 Downs and item 1 takes none.
    for (int i = 1; i < GetParam().item; ++i) con.key(PC_DOWN);
    // Enter opens the item, the first ESC leaves its screen and the second leaves the main menu,
    // which makes the exit code 0.
    con.keys({PC_ENTER, PC_ESC, PC_ESC});
    EXPECT_EQ(run({}), 0);
    EXPECT_TRUE(watch.taken(shown).has_value()) << GetParam().shown;
    EXPECT_FALSE(con.ran_out_of_keys());
}

// Each number is tied to its place in the main menu, so reordering the menu means changing this
// table and the Down counts in the other tests. The titles must match the screen letter for
// letter, odd spelling included.
INSTANTIATE_TEST_SUITE_P(Items, Dispatch,
                         testing::Values(DispatchCase{1, " Adapter Information "},
                                         DispatchCase{2, " Basic Diagnostic Adapter 0 "},
                                         DispatchCase{3, " Operation Mode "},
                                         DispatchCase{4, " Setting the Operation parameter "},
                                         DispatchCase{5, " Setting REG_00 parameter "},
                                         DispatchCase{6, " Setting REG_02 parameter "},
                                         DispatchCase{7, " Setting REG_05 parameter "},
                                         DispatchCase{8, " Setting REG_08 parameter "},
                                         DispatchCase{9, " Setting REG_15 WakUp Control parameter "}),
                         PrintedCaseName());

// Space, Up and Enter are used up by the warning and the menu; the two ESC keys must still be
// queued, which shows that nothing reads a key after Exit is chosen.
TEST_F(Entry, ExitLeavesTheOtherKeysUnread) {
    SimBench bench;
    HeadlessConsole con;
    con.keys({' ', PC_UP, PC_ENTER, PC_ESC, PC_ESC});
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(con.keys_left(), 2u);
}

TEST_F(Entry, DirectTestRunsAtOnceThenTheMenuAsksForTheMode) {
    SimBench bench;
    HeadlessConsole con;
    ScreenWatch watch(con, bench.pc);
    const int warning = watch.when_shown("!! WARNING !!");
    // Nine columns for nine characters, blanks included. Comparing a fixed place keeps the same
    // words elsewhere on the screen from counting as the heading.
    const int heading = watch.when([](const HeadlessConsole& c) { return c.cols(6, 3, 11) == " 100M HF "; });
    const int mode_menu = watch.when_shown(" Operation Mode ");
    const int menu = watch.when_shown(" Main Menu ");

    con.key_after_ms(' ', 1);                         // ends the run loop
    con.key(' ');                                     // after the throughput lines
    // Two Downs lead to item 3. Its mode menu must appear even though -M3 already named a mode for
    // the direct run.
    con.keys({PC_DOWN, PC_DOWN, PC_ENTER, PC_ESC});   // Advance Diagnostic: the mode menu, left
    con.key(PC_ESC);                                  // main menu
    EXPECT_EQ(run({"-T", "-M3"}), 0);

    EXPECT_FALSE(watch.taken(warning).has_value());
    ASSERT_TRUE(watch.taken(heading).has_value());
    ASSERT_TRUE(watch.taken(menu).has_value());
    ASSERT_TRUE(watch.taken(mode_menu).has_value());
    // Seeing all three screens isn't enough: the order numbers prove that the direct run came
    // before the main menu, and the main menu before the mode menu.
    EXPECT_LT(watch.taken(heading)->order, watch.taken(menu)->order);
    EXPECT_LT(watch.taken(menu)->order, watch.taken(mode_menu)->order);
    // The -T option set this flag, so finding it false shows that the program cleared it during
    // the run.
    EXPECT_FALSE(test_settings.direct_test);
    EXPECT_EQ(con.keys_left(), 0u);
    EXPECT_FALSE(con.ran_out_of_keys());
}

}   // namespace
