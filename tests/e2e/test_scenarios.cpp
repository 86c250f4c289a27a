// A new user's first sessions with wxtest, in a real terminal: from the title screen to
// the main menu and out, the adapter information, both diagnostics, a parameter form,
// the command line's errors and a bench without an adapter.
#include <cctype>
#include <cstring>

#include "e2e/wxtest_screens.h"
#include "support/test_names.h"

namespace e2e {
namespace {

// An empty string is refused, so a missing field cannot pass as a number. The cast matters because
// the cells may hold UTF-8 bytes, which are negative where char is signed and not valid arguments
// for isdigit.
bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Upper-case digits are refused as well: "0000001a" passes and "0000001A" does not, because the
// program's counters and addresses are expected in lower case.
bool all_hex(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c)) || isupper(static_cast<unsigned char>(c))) return false;
    return true;
}

// Every row blank: nothing was left on the user's screen.
bool screen_blank(const TerminalSession& t) {
    // row() gives the full width with its padding, so a blank row equals exactly columns() spaces.
    // Only text is compared; a coloured but empty row counts as blank.
    for (int r = 1; r <= t.rows(); ++r)
        if (t.row(r) != std::string(static_cast<size_t>(t.columns()), ' ')) return false;
    return true;
}

// ---------------------------------------------------------------------------------------
// Start-up and the way out

TEST(Startup, TitleScreenWarningMenuAndExit) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(t.wait_for(kPressAnyKey));
    // The prompt can appear before the rest of the screen has been drawn, so the exact checks of
    // cells below wait for the output to settle.
    ASSERT_TRUE(t.settle());

    // Header box over rows 1-4, yellow on blue, reaching column 80.
    EXPECT_EQ(t.row(1), "╔" + repeat("═", 78) + "╗");
    EXPECT_EQ(t.row(4), "╚" + repeat("═", 78) + "╝");
    EXPECT_EQ(t.cols(2, 1, 1), "║");
    EXPECT_EQ(t.cols(2, 80, 80), "║");
    // 0x1E is bright yellow (14) on blue (1); the attribute is checked over blanks and borders as
    // well as text.
    for (int r = 1; r <= 4; ++r) EXPECT_TRUE(t.attrs_are(r, 1, 80, 0x1E)) << "header row " << r;
    EXPECT_EQ(t.cols(2, 8, 72), kTitleLine);
    EXPECT_EQ(t.cols(2, 2, 7), "      ");
    // The maker's notice: some text of its own on row 3, inside the box.
    EXPECT_NE(t.cols(3, 2, 79), std::string(78, ' '));

    // The light-shade backdrop in yellow on cyan from row 5 to 24; row 25 blank.
    for (int r = 5; r <= 24; ++r) {
        // The dialog covers columns 8 to 72 of rows 6 to 20, so on those rows the backdrop can be
        // seen only in the strips at the left and right.
        EXPECT_TRUE(backdrop_at(t, r, 1, 7)) << "row " << r;
        EXPECT_TRUE(backdrop_at(t, r, 73, 80)) << "row " << r;
    }
    // Row 21 is the first one under the dialog's bottom border, so here the backdrop has to run
    // the full width.
    EXPECT_TRUE(backdrop_at(t, 21, 1, 80));
    EXPECT_EQ(t.row(25), std::string(80, ' '));
    // The last row has no shading characters but keeps the backdrop's colours, yellow on cyan.
    EXPECT_TRUE(t.attrs_are(25, 1, 80, 0x3E));

    // The warning dialog: white on light grey, a blinking heading, red text.
    EXPECT_EQ(t.cols(6, 8, 72), "╔" + repeat("═", 63) + "╗");
    EXPECT_EQ(t.cols(20, 8, 72), "╚" + repeat("═", 63) + "╝");
    EXPECT_TRUE(t.attrs_are(6, 8, 72, 0x7F));
    EXPECT_EQ(t.cols(8, 32, 44), "!! WARNING !!");
    EXPECT_TRUE(t.attrs_are(8, 32, 44, 0xCF));
    struct Line {
        int row;
        const char* text;
    };
    for (const Line& l :
         {Line{10, "Do not load the network driver before running this"},
          Line{12, "program. This program resets the driver setting."},
          Line{14, "If you don't want to run this program now, Please"}, Line{16, "press <ESC> to exit."}}) {
        // The texts are plain ASCII, so their byte length is also their width. "press <ESC> to
        // exit." has 20 characters and starts in column 14, so it ends in column 33.
        const int last = 14 + static_cast<int>(std::string_view(l.text).size()) - 1;
        EXPECT_EQ(t.cols(l.row, 14, last), l.text);
        EXPECT_TRUE(t.attrs_are(l.row, 14, last, 0x74)) << "row " << l.row;
    }
    EXPECT_EQ(t.cols(19, 30, 56), kPressAnyKey);
    EXPECT_TRUE(t.attrs_are(19, 30, 56, 0x7F));
    EXPECT_FALSE(t.cursor_visible());

    t.press(Key::Enter);
    ASSERT_TRUE(back_at_menu(t, 1));
    // The warning's area is the backdrop again wherever the menu does not cover it.
    for (int r = 6; r <= 20; ++r) EXPECT_TRUE(backdrop_at(t, r, 29, 74)) << "row " << r;
    // The menu lies in columns up to 28 and ends above row 18, so this row must show the backdrop
    // beneath it, where the dialog stood before.
    EXPECT_TRUE(backdrop_at(t, 18, 6, 28));
    EXPECT_EQ(t.cols(2, 8, 72), kTitleLine);
    EXPECT_FALSE(t.cursor_visible());

    // Up from the first item wraps to Exit; Down wraps back; Up again and Enter leaves.
    t.press(Key::Up);
    // The menu has ten items, so wrapping upwards lands on item 10. Each move is awaited before
    // the next key, which proves the intermediate highlight and not just the final one.
    ASSERT_TRUE(back_at_menu(t, 10));
    t.press(Key::Down);
    ASSERT_TRUE(back_at_menu(t, 1));
    t.press(Key::Up);
    ASSERT_TRUE(back_at_menu(t, 10));
    t.press(Key::Enter);
    ASSERT_TRUE(exits_with(t, 0));
    EXPECT_TRUE(terminal_restored(t));
    // terminal_restored() is followed by a look at the text, because the program must leave an
    // empty screen as well.
    EXPECT_TRUE(screen_blank(t)) << t.screen_text();
}

TEST(Startup, EscInTheMainMenuEndsLikeExit) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    t.press(Key::Esc);
    // ESC here is an ordinary way out with status 0; the same key at the warning means declining
    // and ends with status 1.
    ASSERT_TRUE(exits_with(t, 0));
    EXPECT_TRUE(terminal_restored(t));
    EXPECT_TRUE(screen_blank(t)) << t.screen_text();
}

// Any key but ESC continues past the warning. Only the first code of an extended key is
// read there; its scan code reaches the menu as an ordinary key that does nothing.
TEST(Startup, AnyKeyButEscContinuesPastTheWarning) {
    struct Case {
        const char* name;
        // A function rather than a Key, because one case types a letter through type() and the
        // others go through press().
        std::function<void(TerminalSession&)> key;
    };
    const Case cases[] = {
        {"Enter", [](TerminalSession& t) { t.press(Key::Enter); }},
        {"a letter", [](TerminalSession& t) { t.type("x"); }},
        {"F1", [](TerminalSession& t) { t.press(Key::F1); }},
        {"Down", [](TerminalSession& t) { t.press(Key::Down); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalSession t(wxtest());
        ASSERT_TRUE(t.wait_for(kPressAnyKey));
        c.key(t);
        ASSERT_TRUE(back_at_menu(t, 1));
        // The second code of F1 or Down may be read only after the menu has first been drawn.
        // Settling and then checking again shows that it moved nothing.
        ASSERT_TRUE(t.settle());
        EXPECT_TRUE(main_menu_shows(t, 1));
        // Still answering keys as before.
        t.press(Key::Down);
        ASSERT_TRUE(back_at_menu(t, 2));
    }
}

// What the user is left with when the program ends before the menu.
TEST(Startup, EndsBeforeTheMenu) {
    struct Case {
        const char* name;
        // No value means the default bench, which has an adapter; "none" is a bench without one.
        std::optional<std::string> bench;
        std::vector<std::string> args;
        Key key;   // at the warning (none is shown with -T)
        int code;
        bool message;   // "WX7300 NIC not found" left at the top left
    };
    // Status 1 stands for the user declining and 2 for no adapter. Where both apply, ESC at the
    // warning decides and no message is left, so the adapter's absence is reported only after the
    // user has agreed to go on.
    const Case cases[] = {
        {"declined", std::nullopt, {}, Key::Esc, 1, false},
        {"no adapter", "none", {}, Key::Enter, 2, true},
        {"no adapter and declined: declining wins", "none", {}, Key::Esc, 1, false},
        {"no adapter with -T: no warning, no run", "none", {"-T"}, Key::Enter, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalSession t(wxtest(c.args, c.bench));
        // The one case with arguments is -T, which shows no warning. There is then no prompt to
        // wait for and no key to send.
        const bool direct = !c.args.empty();
        if (!direct) {
            ASSERT_TRUE(t.wait_for(kPressAnyKey));
            t.press(c.key);
        }
        ASSERT_TRUE(exits_with(t, c.code));
        EXPECT_TRUE(terminal_restored(t));
        // This searches everything the program ever wrote, not the present screen, so a menu drawn
        // and then cleared would still be found.
        EXPECT_EQ(t.terminal_output().find("Main Menu"), std::string::npos) << "the menu was shown";
        if (direct) {
            EXPECT_EQ(t.terminal_output().find("WARNING"), std::string::npos) << "the warning was shown";
        }
        if (c.message) {
            // The message must stand alone in the top row, padded with blanks to column 80, on a
            // screen that is otherwise empty.
            EXPECT_EQ(t.row(1), std::string(kNotFound) + std::string(80 - kNotFound.size(), ' '));
            for (int r = 2; r <= 25; ++r) EXPECT_EQ(t.row(r), std::string(80, ' ')) << "row " << r;
        } else {
            EXPECT_TRUE(screen_blank(t)) << t.screen_text();
        }
    }
}

// ---------------------------------------------------------------------------------------
// The command line

TEST(CommandLine, ErrorsPrintTheUsageTextWithoutTouchingTheScreen) {
    // One bad argument spoils the whole command line, wherever it stands: -T and -M3 are refused
    // along with the -Q before them, and -T along with the x after it. Letters are case-sensitive,
    // so -t is an error. The long and non-ASCII arguments have to end in the same text and status
    // as the simple ones.
    const std::vector<std::vector<std::string>> cases = {
        {"-H"},
        {"-?"},
        {"-Q"},
        {"-s"},
        {"x"},
        {"-"},
        {"-L0003C"},
        {"-LG0"},
        {"-T", "x"},
        {"-Q", "-T", "-M3"},
        {"-t"},
        {"-E12345"},
        {"-L" + std::string(5000, '0')},
        {"-L\xff"},
        {"-\xc3\xa9"},
        {"-S", "-T", "--"},
    };
    std::string want;
    // Each line ends in CR LF, which is how it arrives at the terminal. The total is compared byte
    // for byte below, so a change to the usage text must be matched in kUsage.
    for (const char* line : kUsage) want += std::string(line) + "\r\n";
    for (const auto& args : cases) {
        std::string name;
        for (const auto& a : args) name += a + " ";
        SCOPED_TRACE("wxtest " + name);
        TerminalSession t(wxtest(args));
        ASSERT_TRUE(exits_with(t, 1));
        // Exactly the nine lines: no screen set-up, no cursor change, no clearing.
        EXPECT_EQ(t.terminal_output(), want);
        // Only the beginning of each row is compared, as the rest is padding. kUsage is indexed
        // from 0 and screen rows from 1.
        for (int r = 1; r <= 9; ++r) EXPECT_EQ(t.row(r).substr(0, strlen(kUsage[r - 1])), kUsage[r - 1]);
        EXPECT_TRUE(terminal_restored(t));
    }
}

// ---------------------------------------------------------------------------------------
// The adapter information screen

struct InfoCase {
    std::optional<std::string> bench;
    const char* io_addr;
    const char* mac;   // nullptr: not known in advance
    const char* mode;
    bool layout;   // check the layout and colours too
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct. The bench string identifies the case, with a fixed text where there is
// none.
std::ostream& operator<<(std::ostream& o, const InfoCase& c) {
    return o << c.bench.value_or("default bench");
}

// The fixture holds nothing of its own: it ties the tests to their parameter type, and each test
// opens its own session.
class Information : public testing::TestWithParam<InfoCase> {};

TEST_P(Information, ShowsTheAdapterTheProbeFound) {
    const InfoCase& c = GetParam();
    TerminalSession t(wxtest({}, c.bench));
    ASSERT_TRUE(pass_warning(t));
    t.press(Key::Enter);
    // The check yields an assertion result, and the cast reduces it to the plain yes or no that
    // wait_until() polls for.
    ASSERT_TRUE(t.wait_until([&] { return bool(status_line_is(t, kInfoStatus)); }, "the information screen"));
    ASSERT_TRUE(t.wait_for(c.mode));
    ASSERT_TRUE(t.settle());

    // The count is 1 for every bench in the table, including the one with bases 300 and 340, where
    // only the board at 0340h is shown.
    EXPECT_EQ(t.cols(8, 32, 48), " Adapter count 1 ");
    EXPECT_EQ(t.cols(8, 52, 66), "-- Adapter 0 --");
    EXPECT_EQ(t.cols(10, 52, 56), "5758h");
    EXPECT_EQ(t.cols(11, 52, 56), "7300h");
    EXPECT_EQ(t.cols(12, 52, 56), c.io_addr);
    EXPECT_EQ(t.cols(13, 52, 54), "03h");
    if (c.mac) {
        EXPECT_EQ(t.cols(14, 52, 68), c.mac);
    } else {
        // With the EEPROM busy the address has no predictable value, so only its shape is checked:
        // two lower-case hex digits and a colon.
        EXPECT_TRUE(all_hex(t.cols(14, 52, 53)) && t.cols(14, 54, 54) == ":") << t.row(14);
    }
    EXPECT_EQ(t.cols(15, 52, 51 + static_cast<int>(strlen(c.mode))), c.mode);
    // The mode must be followed by blanks to the panel's edge in column 77. "WORD" ends in column
    // 55, which leaves 26 - 4 = 22 blanks.
    EXPECT_EQ(t.cols(15, 52 + static_cast<int>(strlen(c.mode)), 77), std::string(26 - strlen(c.mode), ' '));

    if (c.layout) {
        // The title sits in the top border: a corner and 12 bars fill columns 30 to 42, the title
        // 43 to 63, and 15 bars with the other corner 64 to 79.
        EXPECT_EQ(t.cols(6, 30, 42), "╔" + repeat("═", 12));
        EXPECT_EQ(t.cols(6, 43, 63), " Adapter Information ");
        EXPECT_EQ(t.cols(6, 64, 79), repeat("═", 15) + "╗");
        EXPECT_EQ(t.cols(19, 30, 79), "╚" + repeat("═", 48) + "╝");
        EXPECT_TRUE(t.attrs_are(6, 30, 42, 0x4E));
        EXPECT_TRUE(t.attrs_are(6, 43, 63, 0x4F));
        EXPECT_TRUE(t.attrs_are(7, 31, 78, 0x4E));
        struct Label {
            int row;
            const char* text;
        };
        for (const Label& l :
             {Label{10, " Vendor  ID "}, Label{11, " Product ID "}, Label{12, " I/O addr   "},
              Label{13, " IRQ        "}, Label{14, " MAC addr   "}, Label{15, " I/O mode   "}}) {
            EXPECT_EQ(t.cols(l.row, 32, 43), l.text);
        }
        // The box holds two panels. The labels' panel takes columns 32 to 49 and the values' panel
        // starts at 51, with the box's own colours showing through column 50.
        for (int r = 8; r <= 17; ++r) {
            EXPECT_TRUE(t.attrs_are(r, 32, 49, 0x70)) << "label panel row " << r;
            EXPECT_EQ(t.cols(r, 50, 50), " ");
            EXPECT_TRUE(t.attrs_are(r, 50, 50, 0x4E)) << "gap between the panels, row " << r;
        }
        // Printed values are black on light grey (0x70), while cells beside and between them keep
        // the panel's fill (0x7F). On row 8 the heading ends in column 66, so the fill starts
        // again at 67.
        EXPECT_TRUE(t.attrs_are(8, 52, 66, 0x70));
        EXPECT_TRUE(t.attrs_are(8, 67, 77, 0x7F));
        EXPECT_TRUE(t.attrs_are(9, 51, 77, 0x7F));
        EXPECT_TRUE(t.attrs_are(14, 52, 68, 0x70));
        EXPECT_TRUE(t.attrs_are(16, 51, 77, 0x7F));
        EXPECT_TRUE(status_line_is(t, kInfoStatus));
    }

    // With one adapter every step comes back to adapter 0; P steps like Down.
    t.press(Key::Down);
    t.type("P");
    t.press(Key::Left);
    // These keys lead back to the same picture, so there is no new text to wait for, and settling
    // is the way to know they have been handled.
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(t.cols(8, 52, 66), "-- Adapter 0 --");
    EXPECT_EQ(t.cols(12, 52, 56), c.io_addr);

    t.press(Key::Esc);
    ASSERT_TRUE(back_at_menu(t, 1));
    // The box covered rows 6 to 19 and columns 30 to 79; the backdrop must be back in that whole
    // area.
    for (int r = 6; r <= 19; ++r) EXPECT_TRUE(backdrop_at(t, r, 30, 79)) << "row " << r;
}

// The default bench also checks layout and colours, which do not depend on the adapter. The others
// vary one or two settings and look for them in the values: base=340 must give 0340h, io=byte must
// give BYTE.
INSTANTIATE_TEST_SUITE_P(
    Bench, Information,
    testing::Values(InfoCase{std::nullopt, "0300h", "02:00:57:58:73:00", "WORD", true},
                    InfoCase{"base=340 io=byte mac=02:00:00:12:34:ab", "0340h", "02:00:00:12:34:ab", "BYTE",
                             false},
                    InfoCase{"base=370 io=dword", "0370h", "02:00:57:58:73:00", "DWORD", false},
                    // The highest base wins: its board's EEPROM holds the next serial number.
                    InfoCase{"base=300,340", "0340h", "02:00:57:58:73:01", "WORD", false},
                    InfoCase{"fault=eeprom-busy", "0300h", nullptr, "WORD", false}),
    PrintedCaseName());   // a slow EEPROM: no hang

// ---------------------------------------------------------------------------------------
// The basic diagnostic

// The box, its title and labels, and the verdicts of both tests on rows 8 and 9.
testing::AssertionResult basic_box_shows(const TerminalSession& t, const std::string& reset_verdict,
                                         int marks, const std::string& loopback_verdict) {
    // The checks stop at the first mismatch, and the reason usually quotes the text found, so a
    // failure names one place on the screen.
    auto fail = [](std::string what) { return testing::AssertionFailure() << "basic diagnostic: " << what; };
    if (t.cols(6, 40, 67) != " Basic Diagnostic Adapter 0 ")
        return fail("title \"" + t.cols(6, 40, 67) + "\"");
    if (!t.attrs_are(6, 40, 67, 0x4F)) return fail("title colours");
    if (t.cols(6, 30, 39) != "╔" + repeat("═", 9) || t.cols(6, 68, 79) != repeat("═", 11) + "╗")
        return fail("top border \"" + t.cols(6, 30, 79) + "\"");
    if (t.cols(11, 30, 79) != "╚" + repeat("═", 48) + "╝") return fail("bottom border");
    if (!t.attrs_are(7, 30, 79, 0x4E)) return fail("box colours");
    if (t.cols(8, 33, 55) != "RESET Value testing    ")
        return fail("row 8 label \"" + t.cols(8, 33, 55) + "\"");
    if (t.cols(9, 33, 55) != "Internal LoopBack      ")
        return fail("row 9 label \"" + t.cols(9, 33, 55) + "\"");
    // The reset test prints eight dots and never fills them, whatever its verdict; progress marks
    // belong to row 9 alone.
    if (t.cols(8, 56, 65) != "........  ") return fail("row 8 dots \"" + t.cols(8, 56, 65) + "\"");
    // marks must lie between 0 and 8, since a larger value would turn negative and become a huge
    // size in the cast. For 2 the expected text is two shaded cells and six dots.
    const std::string progress = repeat("▒", marks) + std::string(static_cast<size_t>(8 - marks), '.');
    if (t.cols(9, 56, 63) != progress)
        return fail("row 9 progress \"" + t.cols(9, 56, 63) + "\", want \"" + progress + "\"");
    // A verdict starts in column 66, so its last column is 65 plus its length: "PASS" ends in 69
    // and "REG_08 ERR" in 75. A verdict may have at most 13 characters, or the blanks counted up
    // to column 78 below would come out negative.
    const int r_last = 65 + static_cast<int>(reset_verdict.size());
    const int l_last = 65 + static_cast<int>(loopback_verdict.size());
    if (t.cols(8, 66, r_last) != reset_verdict) return fail("row 8 verdict \"" + t.cols(8, 66, 78) + "\"");
    if (t.cols(9, 66, l_last) != loopback_verdict) return fail("row 9 verdict \"" + t.cols(9, 66, 78) + "\"");
    if (t.cols(8, r_last + 1, 78) != std::string(static_cast<size_t>(78 - r_last), ' '))
        return fail("row 8 after the verdict");
    if (t.cols(9, l_last + 1, 78) != std::string(static_cast<size_t>(78 - l_last), ' '))
        return fail("row 9 after the verdict");
    // The labels are 32 characters (to column 64); the verdicts start at column 66, the
    // loopback's "  PASS" at 64.
    if (!t.attrs_are(8, 33, 64, 0x4F) || !t.attrs_are(9, 33, 64, 0x4F)) return fail("label colours");
    if (!t.attrs_are(8, 66, r_last, 0x4F) || !t.attrs_are(9, 66, l_last, 0x4F))
        return fail("verdict colours");
    return testing::AssertionSuccess();
}

TEST(Basic, PassesOnAGoodAdapterAndPutsTheScreenBack) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    // choose() is given the item highlighted now and the one wanted, so the first number has to
    // agree with where the menu really stands.
    choose(t, 1, 2);
    ASSERT_TRUE(
        t.wait_until([&] { return bool(status_line_is(t, kBasicDone)); }, "the basic diagnostic to finish"));
    ASSERT_TRUE(t.settle());
    EXPECT_TRUE(basic_box_shows(t, "PASS", 8, "PASS"));
    // The main menu underneath marks the chosen item in white on light grey.
    EXPECT_TRUE(t.attrs_are(8, 5, 26, 0x7F));

    t.type(" ");
    // The menu comes back with the highlight on the item just run, not on the first one, and that
    // is why Enter alone starts the second run.
    ASSERT_TRUE(back_at_menu(t, 2));
    for (int r = 6; r <= 12; ++r) EXPECT_TRUE(backdrop_at(t, r, 30, 79)) << "row " << r;

    // A second run passes too (the chip is left reset).
    t.press(Key::Enter);
    ASSERT_TRUE(
        t.wait_until([&] { return bool(status_line_is(t, kBasicDone)); }, "the second run to finish"));
    ASSERT_TRUE(t.settle());
    EXPECT_TRUE(basic_box_shows(t, "PASS", 8, "PASS"));
}

// The verdicts are expected separately because the two tests do not depend on each other: a bad
// reset value still lets the loopback run to its end.
struct BasicFault {
    const char* bench;
    const char* reset;      // row 8 verdict
    int marks;              // progress marks on row 9
    const char* loopback;   // row 9 verdict
};

// Names the case by its bench string, both in GoogleTest's messages and as the printed form of the
// parameter.
std::ostream& operator<<(std::ostream& o, const BasicFault& f) { return o << f.bench; }

class BasicFaults : public testing::TestWithParam<BasicFault> {};

TEST_P(BasicFaults, ReportsTheFaultOfTheBench) {
    const BasicFault& c = GetParam();
    TerminalSession t(wxtest({}, c.bench));
    ASSERT_TRUE(pass_warning(t));
    choose(t, 1, 2);
    // The finishing status line appears after a fault too, so good and bad benches share the same
    // wait, and the verdicts are read once the box is complete.
    ASSERT_TRUE(
        t.wait_until([&] { return bool(status_line_is(t, kBasicDone)); }, "the basic diagnostic to finish"));
    ASSERT_TRUE(t.settle());
    EXPECT_TRUE(basic_box_shows(t, c.reset, c.marks, c.loopback));
    t.press(Key::Esc);   // any key closes the box, ESC included
    ASSERT_TRUE(back_at_menu(t, 2));
}

// In the reset cases the loopback still passes with 8 marks, and in the loopback faults row 8
// still says PASS. A loopback fault ends the progress where it strikes: one mark for most of them,
// two for rx-lost@40, which gets through the first step.
INSTANTIATE_TEST_SUITE_P(
    Bench, BasicFaults,
    testing::Values(BasicFault{"fault=reset:08=36", "REG_08 ERR", 8, "PASS"},
                    BasicFault{"fault=reset:0F=01", "REG_0F ERR", 8, "PASS"},
                    BasicFault{"fault=reset:0A=06", "PASS", 8, "PASS"},   // bits outside the mask 0xF9
                    BasicFault{"fault=tx-stuck", "PASS", 1, "TX ERR"},
                    BasicFault{"fault=rx-lost", "PASS", 1, "NO PKT"},
                    BasicFault{"fault=rx-lost@40", "PASS", 2, "NO PKT"},
                    BasicFault{"fault=rx-nofcs", "PASS", 1, "LEN ERR:0040"},
                    BasicFault{"fault=rx-status:02", "PASS", 1, "STS ERR:4201"},
                    BasicFault{"fault=rx-data", "PASS", 1, "DATA ERR"},
                    BasicFault{"cable=none", "PASS", 8, "PASS"},   // the transceiver's own echo
                    BasicFault{"io=byte", "PASS", 8, "PASS"}, BasicFault{"io=dword", "PASS", 8, "PASS"}),
    PrintedCaseName());

// ---------------------------------------------------------------------------------------
// The advanced diagnostic

// The mode menu over (25, 8)-(44, 15), item 1 highlighted.
testing::AssertionResult mode_menu_shows(const TerminalSession& t) {
    // Each text is padded to 16 columns, so with a border and a blank on either side it fills
    // columns 25 to 44 exactly.
    static const char* items[6] = {"10M  Half Duplex", "10M  Full Duplex", "100M Half Duplex",
                                   "100M Full Duplex", "1M   HOMENET    ", "1M   HOMENET EXT"};
    if (t.cols(8, 25, 44) != "╔═ Operation Mode ═╗")
        return testing::AssertionFailure() << "top \"" << t.cols(8, 25, 44) << "\"";
    if (!t.attrs_are(8, 27, 42, 0x4F)) return testing::AssertionFailure() << "title colours";
    for (int i = 0; i < 6; ++i) {
        if (t.cols(9 + i, 25, 44) != std::string("║ ") + items[i] + " ║")
            return testing::AssertionFailure()
                   << "item row " << 9 + i << " \"" << t.cols(9 + i, 25, 44) << "\"";
        // Only the first item may be highlighted, so this check holds for a menu just opened and
        // fails once Down has been pressed.
        if (!t.attrs_are(9 + i, 27, 42, i == 0 ? 0x70 : 0x4E))
            return testing::AssertionFailure() << "item " << i + 1 << " colours";
    }
    if (t.cols(15, 25, 44) != "╚" + repeat("═", 18) + "╝")
        return testing::AssertionFailure() << "bottom border";
    return testing::AssertionSuccess();
}

// The panel's fixed parts for adapter 1 with the given heading.
testing::AssertionResult panel_shows(const TerminalSession& t, const std::string& heading) {
    // The panel is polled while a run is changing its numbers, so only parts that stay the same
    // are compared. Adapter 1's cells are therefore checked for colour and not for their content.
    auto fail = [](std::string what) { return testing::AssertionFailure() << "panel: " << what; };
    // One label for each of rows 8 to 22, compared letter for letter over the 11 columns from 4 to
    // 14, so spelling and padding must be the same as on the screen.
    static const char* labels[15] = {"TX  Size   ", "TX  Count  ", "RX  Size   ", "RX  Count  ",
                                     "HW   CRC   ", "TX Colli   ", "Exce Col   ", "SOFT CRC   ",
                                     "FIFO Over  ", "AligmentErr", "PhysicalErr", "WatchDog   ",
                                     "Late Collis", "Multicast F", "Runt Frame "};
    // An empty heading skips this part, as needed for a run that prints none. Otherwise it starts
    // in column 3, so " 10M FD " with its 8 characters ends in column 10.
    if (!heading.empty()) {
        const int last = 2 + static_cast<int>(heading.size());
        if (t.cols(6, 3, last) != heading) return fail("heading \"" + t.cols(6, 3, 16) + "\"");
        if (!t.attrs_are(6, 3, last, 0x4F)) return fail("heading colours");
    }
    for (int i = 0; i < 4; ++i) {
        // The four adapter columns are 15 apart, which puts their headings at 17, 32, 47 and 62.
        // The first is bright white on red (0x4F), the other three light grey on red (0x47).
        const int x = 17 + 15 * i;
        const std::string h = " Adapter" + std::to_string(i + 1) + " ";
        if (t.cols(6, x, x + 9) != h)
            return fail("adapter heading " + std::to_string(i + 1) + " \"" + t.cols(6, x, x + 9) + "\"");
        if (!t.attrs_are(6, x, x + 9, i == 0 ? 0x4F : 0x47))
            return fail("adapter heading colours " + std::to_string(i + 1));
    }
    if (t.cols(7, 2, 76) != "╔" + repeat("═", 73) + "╗") return fail("top border");
    if (t.cols(23, 2, 76) != "╚" + repeat("═", 73) + "╝") return fail("bottom border");
    if (!t.attrs_are(7, 2, 76, 0x42)) return fail("border colours");
    for (int i = 0; i < 15; ++i) {
        const int row = 8 + i;
        if (t.cols(row, 4, 14) != labels[i])
            return fail("label row " + std::to_string(row) + " \"" + t.cols(row, 4, 14) + "\"");
        if (!t.attrs_are(row, 4, 14, 0x4F)) return fail("label colours row " + std::to_string(row));
        for (int a = 1; a < 4; ++a) {
            // The cells of adapters 2 to 4 start in columns 33, 48 and 63, and with no such
            // adapters they must stay at zero in the dimmer colour.
            const int x = 18 + 15 * a;
            if (t.cols(row, x, x + 7) != "00000000" || !t.attrs_are(row, x, x + 7, 0x47))
                return fail("adapter " + std::to_string(a + 1) + " cell, row " + std::to_string(row));
        }
        if (!t.attrs_are(row, 18, 25, 0x4F))
            return fail("adapter 1 cell colours, row " + std::to_string(row));
    }
    // The status line comes last and its own result is returned, so its explanation reaches the
    // caller if nothing else was wrong.
    return status_line_is(t, kAdvancedStatus);
}

// Rows 9 and 11 are the TX and RX counts of adapter 1. Both must have left zero, because sending
// alone does not show that frames come back.
bool counting(const TerminalSession& t) {
    return t.cols(9, 18, 25) != "00000000" && t.cols(11, 18, 25) != "00000000";
}

TEST(Advanced, RunStoppedWithEscShowsThroughputAndRestores) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    choose(t, 1, 3);
    ASSERT_TRUE(t.wait_until([&] { return bool(mode_menu_shows(t)); }, "the operation-mode menu"));
    // One step down selects the second mode, 10M Full Duplex, which the panel must then announce
    // as " 10M FD ".
    t.press(Key::Down);
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_until([&] { return bool(panel_shows(t, " 10M FD ")); }, "the statistics panel"));
    ASSERT_TRUE(t.wait_until([&] { return counting(t); }, "frames to be counted"));
    EXPECT_TRUE(all_hex(t.cols(9, 18, 25))) << t.row(9);
    EXPECT_TRUE(all_hex(t.cols(11, 18, 25))) << t.row(11);
    EXPECT_EQ(t.cols(8, 18, 21), "0000");   // the size rows print four digits at column 22
    EXPECT_EQ(t.cols(16, 18, 25), "00000000") << "FIFO overflows on a clean bench";

    t.press(Key::Esc);
    ASSERT_TRUE(t.wait_for("RX Perf"));
    // The throughput takes the place of the first two statistics rows, so settling makes sure that
    // both lines are complete before their cells are read.
    ASSERT_TRUE(t.settle());
    for (int row : {8, 9}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(t.cols(row, 4, 17), row == 8 ? "TX Perf       " : "RX Perf       ");
        // Throughput is printed in decimal, unlike the hexadecimal counters that stood in the same
        // cells, so the stricter check applies here.
        EXPECT_TRUE(all_digits(t.cols(row, 18, 25))) << t.row(row);
        EXPECT_EQ(t.cols(row, 26, 28), " KB");
        EXPECT_TRUE(t.attrs_are(row, 4, 28, 0x4A));
    }
    EXPECT_NE(t.cols(8, 18, 25), "00000000") << "frames were sent";
    // Everything else keeps its last value until the closing key.
    EXPECT_EQ(t.cols(10, 4, 14), "RX  Size   ");

    t.press(Key::Enter);
    ASSERT_TRUE(back_at_menu(t, 3));
    // The panel lay over the menu as well as the backdrop. Columns from 29 on are clear of the
    // menu at any height, and from row 18 down the whole width is.
    for (int r = 5; r <= 24; ++r) EXPECT_TRUE(backdrop_at(t, r, 29, 80)) << "row " << r;
    for (int r = 18; r <= 24; ++r) EXPECT_TRUE(backdrop_at(t, r, 1, 80)) << "row " << r;

    // The next run asks for the mode again; ESC there changes nothing.
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_until([&] { return bool(mode_menu_shows(t)); }, "the operation-mode menu again"));
    t.press(Key::Esc);
    ASSERT_TRUE(back_at_menu(t, 3));
    // The mode menu began in column 25, but columns 25 to 28 belong to the main menu underneath,
    // so the backdrop is checked from 29 on.
    for (int r = 8; r <= 15; ++r) EXPECT_TRUE(backdrop_at(t, r, 29, 44)) << "row " << r;
}

// An extended key stops the run with its first code; its scan code answers the wait
// after the throughput lines, so the screen comes back without a further key.
TEST(Advanced, RunStoppedWithAnArrowKeyRestoresAtOnce) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    choose(t, 1, 3);
    ASSERT_TRUE(t.wait_until([&] { return bool(mode_menu_shows(t)); }, "the operation-mode menu"));
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_until([&] { return bool(panel_shows(t, " 10M HF ")); }, "the statistics panel"));
    ASSERT_TRUE(t.wait_until([&] { return counting(t); }, "frames to be counted"));
    // This single key has to do the work of two: no closing key follows, and the menu must still
    // come back.
    t.press(Key::Down);
    ASSERT_TRUE(back_at_menu(t, 3));
    // Settling gives a leftover code the time to reach the menu, where it might move the highlight
    // away from item 3.
    ASSERT_TRUE(t.settle());
    EXPECT_TRUE(main_menu_shows(t, 3)) << "the scan code was taken by the run, not by the menu";
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
    EXPECT_TRUE(terminal_restored(t));
}

TEST(Advanced, DirectTestRunsAtOnceThenTheMenu) {
    struct Case {
        std::vector<std::string> args;
        std::string heading;   // empty: none printed
    };
    // -T without -M runs in 100M full duplex, and the order of the two options does not matter.
    // The numbers 1 and 6 pick the first and last entries of the mode menu, while 0 starts a run
    // without a heading.
    const Case cases[] = {
        {{"-T"}, " 100M FD "},
        {{"-T", "-M1"}, " 10M HF "},
        {{"-M6", "-T"}, " 1M EXT  "},
        {{"-T", "-M0"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        TerminalSession t(wxtest(c.args));
        // No key has been pressed up to here: the panel must come up by itself.
        ASSERT_TRUE(t.wait_until([&] { return bool(panel_shows(t, c.heading)); }, "the statistics panel"));
        EXPECT_EQ(t.terminal_output().find("WARNING"), std::string::npos) << "the warning was shown";
        if (c.heading.empty()) {
            // Without a heading the backdrop must still show in its place, and this case does not
            // wait for frames to be counted.
            EXPECT_TRUE(backdrop_at(t, 6, 3, 16)) << "no heading: " << t.row(6);
        } else {
            ASSERT_TRUE(t.wait_until([&] { return counting(t); }, "frames to be counted"));
        }
        t.press(Key::Esc);
        ASSERT_TRUE(t.wait_for("TX Perf"));
        t.press(Key::Enter);
        // After a direct run the menu starts on item 1, whereas a run chosen from the menu returns
        // to item 3.
        ASSERT_TRUE(back_at_menu(t, 1));
        // From now on the run asks for its mode.
        choose(t, 1, 3);
        ASSERT_TRUE(t.wait_until([&] { return bool(mode_menu_shows(t)); }, "the operation-mode menu"));
        t.press(Key::Esc);
        ASSERT_TRUE(back_at_menu(t, 3));
    }
}

// ---------------------------------------------------------------------------------------
// The operation parameter form

// The form's value column: "%5u" at column 60 of row 6 + n.
std::string form_value(const TerminalSession& t, int n) { return t.cols(6 + n, 60, 64); }

TEST(Forms, OperationParametersEditedAndReopened) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    choose(t, 1, 4);
    ASSERT_TRUE(t.wait_for(" Setting the Operation parameter "));
    ASSERT_TRUE(t.settle());

    EXPECT_EQ(t.cols(5, 12, 21), "╔" + repeat("═", 9));
    EXPECT_EQ(t.cols(5, 22, 54), " Setting the Operation parameter ");
    EXPECT_TRUE(t.attrs_are(5, 22, 54, 0x7E));
    EXPECT_EQ(t.cols(19, 12, 68), "╚" + repeat("═", 55) + "╝");
    EXPECT_TRUE(t.attrs_are(6, 12, 68, 0x7F));
    // Entry n stands on row 6 + n, so the first and the eleventh are on rows 7 and 17. The labels
    // take columns 16 to 58 and the values 60 to 64.
    EXPECT_EQ(t.cols(7, 16, 58), "1. The start length of TX frame(60-1514)...");
    EXPECT_EQ(t.cols(17, 16, 58), "11 Transmit Control (0:Disable, 1:Enable)..");
    for (int n = 1; n <= 11; ++n) EXPECT_TRUE(t.attrs_are(6 + n, 16, 58, 0x71)) << "label " << n;
    // Written as the form shows them, right-aligned in five columns, so the leading blanks are
    // part of the comparison.
    const char* defaults[11] = {"   60", " 1514", "  100", "    1", "    0", "    0",
                                "    1", "   15", "    1", "    0", "    1"};
    for (int n = 1; n <= 11; ++n) {
        EXPECT_EQ(form_value(t, n), defaults[n - 1]) << "row " << n;
        // The highlighted value is light grey on blue (0x17) and the others black on light grey
        // (0x70); the labels do not change with the highlight.
        EXPECT_TRUE(t.attrs_are(6 + n, 60, 64, n == 1 ? 0x17 : 0x70)) << "row " << n;
    }
    EXPECT_TRUE(t.cursor_visible());

    // Row 1: the editor on row 25 shows the prompt, the bar and the text; four digits fit.
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for("Start Length(60-1514)"));
    ASSERT_TRUE(t.settle());
    // The prompt fills 21 columns and the bar stands in column 22, so the edited text begins in
    // column 24.
    EXPECT_EQ(t.cols(25, 1, 26), "Start Length(60-1514)║ 60 ");
    EXPECT_TRUE(t.attrs_are(25, 1, 80, 0x70));
    // Five digits go into a field of four: 2, 5 and 0 stay, and the last one typed, 7, ends up in
    // the fourth place.
    t.type("25007");
    ASSERT_TRUE(t.wait_until([&] { return t.cols(25, 24, 28) == "2507 "; }, "the edited text"));
    t.press(Key::Enter);
    // Enter puts the number into the form as typed, even though it is above the range in the
    // prompt. The limits are applied when the form is left, as the reopened form shows further
    // down.
    ASSERT_TRUE(t.wait_until([&] { return form_value(t, 1) == " 2507"; }, "row 1 to take 2507"));

    // Row 5 (the delay, in tens) and row 7 (packets per transmit, one digit).
    t.press({Key::Down, Key::Down, Key::Down, Key::Down});
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for("Tx Delay Count(0-65535)"));
    t.type("12");
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_until([&] { return form_value(t, 5) == "   12"; }, "row 5 to take 12"));
    t.press({Key::Down, Key::Down});
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for("Tx packet count(1-3)"));
    t.type("4");
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_until([&] { return form_value(t, 7) == "    4"; }, "row 7 to take 4"));
    // Up from row 1 wraps to row 11.
    t.press({Key::Up, Key::Up, Key::Up, Key::Up, Key::Up, Key::Up, Key::Up});
    ASSERT_TRUE(t.wait_until([&] { return t.attrs_are(17, 60, 64, 0x17); }, "the highlight on row 11"));

    // ESC stores through the commit rules and puts the screen back.
    t.press(Key::Esc);
    ASSERT_TRUE(back_at_menu(t, 4));
    EXPECT_FALSE(t.cursor_visible());
    for (int r = 5; r <= 24; ++r) EXPECT_TRUE(backdrop_at(t, r, 29, 74)) << "row " << r;

    // Reopening the form is how the stored values are seen, since on the way out it showed the
    // numbers as typed.
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for(" Setting the Operation parameter "));
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(form_value(t, 1), " 2100") << "start length capped";
    EXPECT_EQ(form_value(t, 5), "   12") << "delay kept in tens";
    EXPECT_EQ(form_value(t, 7), "    1") << "4 & 3 is 0, stored as 1";
    EXPECT_EQ(form_value(t, 2), " 1514");
    // The form was left with row 11 highlighted, so this tells a fresh start from a remembered
    // position.
    EXPECT_TRUE(t.attrs_are(7, 60, 64, 0x17)) << "the highlight starts on row 1 again";
    EXPECT_TRUE(t.attrs_are(17, 60, 64, 0x70));
    t.press(Key::Esc);
    ASSERT_TRUE(back_at_menu(t, 4));
}

// What the form stores governs the next run: a fixed length shows in the panel.
TEST(Forms, ParametersGovernTheNextRun) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    choose(t, 1, 4);
    ASSERT_TRUE(t.wait_for("1. The start length"));
    // Start and end length are both set to 100, which leaves the sweep of frame lengths a single
    // size. The form opens on row 1, so only the second pass needs a step down.
    for (int row : {1, 2}) {
        if (row == 2) t.press(Key::Down);
        t.press(Key::Enter);
        ASSERT_TRUE(t.wait_for(row == 1 ? "Start Length(60-1514)" : "End Length(60-1514)"));
        // The editor opens with the old value in it, and digits left over would join the new
        // number. Four Deletes clear the longer of the two defaults, 1514; for 60 the extra ones
        // must do no harm.
        t.press(Key::Delete);
        t.press(Key::Delete);
        t.press(Key::Delete);
        t.press(Key::Delete);
        t.type("100");
        t.press(Key::Enter);
        ASSERT_TRUE(t.wait_until([&] { return form_value(t, row) == "  100"; }, "the value 100"));
    }
    t.press(Key::Esc);
    ASSERT_TRUE(back_at_menu(t, 4));
    // The menu is on item 4 after the form, so the way to the advanced diagnostic leads up by one.
    choose(t, 4, 3);
    ASSERT_TRUE(t.wait_until([&] { return bool(mode_menu_shows(t)); }, "the operation-mode menu"));
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_until([&] { return counting(t); }, "frames to be counted"));
    // Every frame is 100 (0x64) bytes long, sent and received.
    ASSERT_TRUE(
        t.wait_until([&] { return t.cols(8, 18, 25) == "00000064" && t.cols(10, 18, 25) != "00000000"; },
                     "the sizes of a 100-byte sweep"));
    // The first key stops the run and the second closes the throughput lines. Waiting for the text
    // in between keeps Enter from being sent before the run has ended.
    t.press(Key::Esc);
    ASSERT_TRUE(t.wait_for("TX Perf"));
    t.press(Key::Enter);
    ASSERT_TRUE(back_at_menu(t, 3));
}

}   // namespace
}   // namespace e2e
