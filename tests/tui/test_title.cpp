// The title screen, the customer file box and the warning dialog.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/console.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "support/sim_bench.h"
#include "support/ui_test_support.h"
#include "tui/title.h"

namespace {

// Calls show_title_screen on a headless console and checks what it leaves on the screen, in the
// key queue and in the global test_settings. Its course is steered from outside: direct_test
// decides whether the warning dialog comes up, and customer.dat in the current directory whether
// the customer box is drawn. Settings, file and keys therefore have to be ready before the call.
// The dialog is gone again when the call returns, so its picture comes from a snapshot taken while
// it is up.
const std::string title_line = "WX7300 General Purpose Test Program for KORVANT internal use only";
const std::string notice_line = "(C) Copyright KORVANT Corporation, all rights reserved.  WXTEST Version 1.0";

// Columns a UTF-8 text takes: one per code point.
int columns(const std::string& text) {
    int n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so just the first byte of a
    // character counts: ○ is E2 97 8B, of which only E2 adds one. size() would give 3 and spoil
    // the column sums.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

const std::string shade_row = repeat("░", 80);

class TitleScreen : public testing::Test {
protected:
    // test_settings outlives the single test, so it is reset here; otherwise an exit_request or
    // direct_test set by one test would leak into the next.
    void SetUp() override {
        test_settings = TestSettings{};
        test_settings.direct_test = true;   // no warning unless a test asks for it
    }
    TempDir dir;
    SimBench bench;
    HeadlessConsole con;
};

TEST_F(TitleScreen, DrawsHeaderBoxTitleLinesAndShade) {
    show_title_screen();

    EXPECT_EQ(con.row(1), "╔" + repeat("═", 78) + "╗");
    EXPECT_EQ(con.row(4), "╚" + repeat("═", 78) + "╝");
    for (int row = 1; row <= 4; ++row) EXPECT_EQ(attr_runs(con, row, 1, 80), attr_run(1, 80, 0x1E)) << row;

    // 65 characters end in columns 8-72; the 75 of the notice in columns 3-77.
    EXPECT_EQ(con.row(2), "║" + std::string(6, ' ') + title_line + std::string(7, ' ') + "║");
    EXPECT_EQ(con.cols(2, 8, 72), title_line);
    EXPECT_EQ(con.cols(3, 3, 77), notice_line);
    EXPECT_EQ(con.cols(3, 1, 2), "║ ");
    EXPECT_EQ(con.cols(3, 78, 80), "  ║");

    for (int row = 5; row <= 24; ++row) {
        EXPECT_EQ(con.row(row), shade_row) << row;
        EXPECT_EQ(attr_runs(con, row, 1, 80), attr_run(1, 80, 0x3E)) << row;
    }
    EXPECT_EQ(con.row(25), std::string(80, ' '));
    EXPECT_EQ(attr_runs(con, 25, 1, 80), attr_run(1, 80, 0x3E));
    EXPECT_EQ(test_settings.exit_request, 0);
    EXPECT_FALSE(con.ran_out_of_keys());   // no warning, so no key read
}

TEST_F(TitleScreen, WarningDialogShowsItsTextsThenPutsTheScreenBack) {
    test_settings.direct_test = false;
    ScreenWatch watch(con, bench.pc);
    const int dialog = watch.when_shown("<Press Any Key To Continue>");
    // The key must be queued before the call, because the dialog reads it inside
    // show_title_screen.
    con.key('x');
    show_title_screen();

    ASSERT_TRUE(watch.taken(dialog).has_value());
    const Snapshot& shot = *watch.taken(dialog);
    EXPECT_EQ(shot.cols(6, 8, 72), "╔" + repeat("═", 63) + "╗");
    EXPECT_EQ(shot.cols(20, 8, 72), "╚" + repeat("═", 63) + "╝");
    for (int row = 6; row <= 20; ++row) {
        EXPECT_EQ(shot.cols(row, 6, 7), "░░") << row;   // outside the dialog, inside the save
        EXPECT_EQ(shot.cols(row, 73, 74), "░░") << row;
    }
    struct Text {
        int column, row;
        uint8_t attr;
        std::string text;
    };
    const Text texts[] = {
        {32, 8, 0xCF, "!! WARNING !!"},
        {14, 10, 0x74, "Do not load the network driver before running this"},
        {14, 12, 0x74, "program. This program resets the driver setting."},
        {14, 14, 0x74, "If you don't want to run this program now, Please"},
        {14, 16, 0x74, "press <ESC> to exit."},
        {30, 19, 0x7F, "<Press Any Key To Continue>"},
    };
    for (const Text& t : texts) {
        const int last = t.column + static_cast<int>(t.text.size()) - 1;
        EXPECT_EQ(shot.cols(t.row, t.column, last), t.text);
        EXPECT_EQ(attr_runs(shot, t.row, t.column, last), attr_run(t.column, last, t.attr)) << t.text;
        // Inside the border, columns 9 to 71, only the text itself has its own attribute. "!!
        // WARNING !!" takes columns 32 to 44, so 9 to 31 and 45 to 71 must both be 0x7F.
        EXPECT_EQ(attr_runs(shot, t.row, 9, t.column - 1), attr_run(9, t.column - 1, 0x7F)) << t.text;
        EXPECT_EQ(attr_runs(shot, t.row, last + 1, 71), attr_run(last + 1, 71, 0x7F)) << t.text;
    }

    // Put back: the shade under the dialog is whole again.
    for (int row = 5; row <= 24; ++row) {
        EXPECT_EQ(con.row(row), shade_row) << row;
        EXPECT_EQ(attr_runs(con, row, 1, 80), attr_run(1, 80, 0x3E)) << row;
    }
    // Putting the screen back restores the cells but not the current attribute, which stays as the
    // dialog left it.
    EXPECT_EQ(con.current_attr(), 0x7F);
    EXPECT_EQ(test_settings.exit_request, 0);
}

struct WarningKeyCase {
    int key;
    uint16_t exit_request;
    int waiting;   // an extended key's scan code stays for the next read, -1 none
};

TEST_F(TitleScreen, OnlyEscapeAtTheWarningDeclines) {
    const WarningKeyCase cases[] = {
        {PC_ESC, 2, -1}, {PC_ENTER, 0, -1}, {'q', 0, -1}, {' ', 0, -1}, {PC_UP, 0, 0x48}, {PC_F1, 0, 0x3B},
    };
    for (const WarningKeyCase& c : cases) {
        HeadlessConsole fresh;
        // The Esc case leaves 2 behind and the other keys are expected to give 0, so the request
        // is cleared before each call.
        test_settings.exit_request = 0;
        test_settings.direct_test = false;
        fresh.key(c.key);
        show_title_screen();
        EXPECT_EQ(test_settings.exit_request, c.exit_request) << c.key;
        EXPECT_FALSE(fresh.ran_out_of_keys()) << c.key;
        // An extended key is read in two steps. The dialog takes the first, which empties the
        // queue, and the scan code is still handed out by the next con_get_key: 0x48 for PC_UP.
        // Code that reads a key after the title screen gets this value first.
        if (c.waiting >= 0) {
            EXPECT_EQ(fresh.keys_left(), 0u) << c.key;
            EXPECT_EQ(con_get_key(), c.waiting) << c.key;
            EXPECT_FALSE(fresh.ran_out_of_keys()) << c.key;
        }
    }
}

TEST_F(TitleScreen, DirectTestLeavesTheExitRequestAlone) {
    test_settings.exit_request = 1;
    // Esc would decline the warning if it were shown. That the key is still queued afterwards
    // proves that no key was read.
    con.key(PC_ESC);
    show_title_screen();
    EXPECT_EQ(test_settings.exit_request, 1);
    EXPECT_EQ(con.keys_left(), 1u);
}

struct CustomerCase {
    const char* name;
    std::string file;
    std::vector<std::string> lines;   // rows 10.. from column 6, the rest of the box blank
};

std::ostream& operator<<(std::ostream& out, const CustomerCase& c) { return out << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in testing::Test a second
// time beside the one from TitleScreen.
class CustomerFile : public TitleScreen, public testing::WithParamInterface<CustomerCase> {};

std::string numbered_lines(int count) {
    std::string s;
    for (int i = 1; i <= count; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
}

TEST_P(CustomerFile, ShowsLinesTwoToNineInTheBox) {
    dir.write("customer.dat", GetParam().file);
    show_title_screen();

    EXPECT_EQ(con.cols(8, 3, 78), "╔" + repeat("═", 74) + "╗");
    EXPECT_EQ(con.cols(18, 3, 78), "╚" + repeat("═", 74) + "╝");
    EXPECT_EQ(attr_runs(con, 8, 3, 78), attr_run(3, 78, 0x1E));
    EXPECT_EQ(attr_runs(con, 18, 3, 78), attr_run(3, 78, 0x1E));
    const std::vector<std::string>& lines = GetParam().lines;
    for (int row = 9; row <= 17; ++row) {
        const int k = row - 10;
        const std::string text = k >= 0 && k < static_cast<int>(lines.size()) ? lines[k] : "";
        EXPECT_EQ(con.cols(row, 1, 2), "░░") << row;
        EXPECT_EQ(con.cols(row, 3, 5), "║  ") << row;
        const int width = columns(text);
        EXPECT_EQ(con.cols(row, 6, 77), text + std::string(static_cast<size_t>(72 - width), ' ')) << row;
        EXPECT_EQ(con.cols(row, 78, 80), "║░░") << row;
        // The text's attribute ends with its last character. For an empty row the range is 6 to 5,
        // which holds nothing; for 72 characters it is 6 to 77, and the next check covers just the
        // border at column 78.
        EXPECT_EQ(attr_runs(con, row, 6, 5 + width), attr_run(6, 5 + width, 0x1F)) << row;
        EXPECT_EQ(attr_runs(con, row, 6 + width, 78), attr_run(6 + width, 78, 0x1E)) << row;
    }
}

// An empty or one-line file still gets its box, unlike a missing one. A line counts only once it
// is ended, so "three" without a newline is not shown. CR LF ends one line, not two, and a CR
// alone ends one as well. Ctrl-Z stops the reading even when more text follows.
INSTANTIATE_TEST_SUITE_P(
    Files, CustomerFile,
    testing::Values(
        CustomerCase{"Empty", "", {}}, CustomerCase{"OneLine", "first line\n", {}},
        CustomerCase{"TwoLines", "first\nsecond\n", {"second"}},
        CustomerCase{"ElevenLines",
                     numbered_lines(11),
                     {"line 2", "line 3", "line 4", "line 5", "line 6", "line 7", "line 8", "line 9"}},
        CustomerCase{"CrLf", "one\r\ntwo\r\nthree\r\n", {"two", "three"}},
        CustomerCase{"LastLineWithoutNewline", "one\ntwo\nthree", {"two"}},
        CustomerCase{"LoneCarriageReturnEndsALine", "one\rtwo\rthree\n", {"two", "three"}},
        // Control codes are drawn as the PC's glyphs and move nothing.
        CustomerCase{"ControlCharactersAreGlyphs",
                     "one\nA\tB\aC\x1b[2J\bE\n"
                     "after\n",
                     {"A○B•C←[2J◘E", "after"}},
        CustomerCase{"CtrlZEndsTheText",
                     "one\ntwo\n\x1a"
                     "three\n",
                     {"two"}},
        CustomerCase{"CodePage437Kept", "one\n\xb1\xdb\n", {"▒█"}},
        CustomerCase{
            "SeventyTwoCharactersFitTheBox", "one\n" + std::string(72, 'x') + "\n", {std::string(72, 'x')}}),
    [](const testing::TestParamInfo<CustomerCase>& info) { return info.param.name; });

TEST_F(TitleScreen, NulInTheFileIsABlank) {
    // The length is given because a string built from the literal alone would stop at the NUL; the
    // eight bytes include both newlines.
    dir.write("customer.dat", std::string("one\nA\0B\n", 8));
    show_title_screen();
    EXPECT_EQ(con.cols(10, 6, 9), "A B ");
}

TEST_F(TitleScreen, MissingCustomerFileDrawsNoBox) {
    show_title_screen();
    for (int row = 5; row <= 24; ++row) EXPECT_EQ(con.row(row), shade_row) << row;
}

// What is not a regular file shows no box, as a missing file; a named pipe or a device
// must not make the title screen wait for ever.
struct NotAFileCase {
    const char* name;
    void (*make)();   // makes "customer.dat" in the current directory
};

std::ostream& operator<<(std::ostream& out, const NotAFileCase& c) { return out << c.name; }

class CustomerFileNotAFile : public TitleScreen, public testing::WithParamInterface<NotAFileCase> {};

TEST_P(CustomerFileNotAFile, DrawsNoBoxAndDoesNotWait) {
    GetParam().make();
    show_title_screen();
    for (int row = 5; row <= 24; ++row) EXPECT_EQ(con.row(row), shade_row) << row;
}

// Opening a named pipe for reading normally blocks until a writer comes, and /dev/zero never
// reaches an end or a newline. The two devices are reached through links, so it is the link's
// target that has to be judged.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CustomerFileNotAFile,
    testing::Values(
        NotAFileCase{"Directory", [] { std::filesystem::create_directory("customer.dat"); }},
        NotAFileCase{"NamedPipe", [] { ASSERT_EQ(mkfifo("customer.dat", 0600), 0); }},
        NotAFileCase{"Device", [] { std::filesystem::create_symlink("/dev/zero", "customer.dat"); }},
        NotAFileCase{"Terminal", [] { std::filesystem::create_symlink("/dev/ptmx", "customer.dat"); }}),
    [](const testing::TestParamInfo<NotAFileCase>& info) { return std::string(info.param.name); });

TEST_F(TitleScreen, LinkToARegularFileIsRead) {
    dir.write("real.txt", "one\ntwo\n");
    // The link's relative target is looked up in the link's own directory. Together with the
    // device cases this shows that links are followed, not refused.
    std::filesystem::create_symlink("real.txt", "customer.dat");
    show_title_screen();
    EXPECT_EQ(con.cols(10, 6, 8), "two");
}

TEST_F(TitleScreen, LongLinesAreCutAfterSeventyNineCharacters) {
    const std::string long79(79, 'x');
    // Line 2: 79 x's, its 80th character Y is dropped and "abc" is line 3. Line 4 has
    // exactly 79 characters and its newline. Line 5 has 80: the 80th (@) goes, and the
    // newline after it ends an empty line 6. Line 7 is "end".
    dir.write("customer.dat",
              "one\n" + long79 + "Yabc\n" + std::string(79, 'z') + "\n" + std::string(79, 'w') + "@\nend\n");
    show_title_screen();

    // Printed from column 6, a 79-character line runs over the border and on at column 1
    // of the next row, where the following line then starts at column 6.
    EXPECT_EQ(con.cols(10, 6, 80), std::string(75, 'x'));
    EXPECT_EQ(con.cols(11, 1, 4), "xxxx");
    EXPECT_EQ(con.cols(11, 6, 9), "abc ");
    EXPECT_EQ(con.cols(12, 6, 80), std::string(75, 'z'));
    EXPECT_EQ(con.cols(13, 1, 5), "zzzz ");
    EXPECT_EQ(con.cols(13, 6, 80), std::string(75, 'w'));
    EXPECT_EQ(con.cols(14, 1, 5), "wwww ");   // then the empty line 6
    EXPECT_EQ(con.cols(14, 6, 77), std::string(72, ' '));
    EXPECT_EQ(con.cols(15, 6, 9), "end ");
    // Neither character occurs in the title or the notice, so the whole screen can be searched for
    // them.
    EXPECT_FALSE(con.shows("Y"));
    EXPECT_FALSE(con.shows("@"));
}

}   // namespace
