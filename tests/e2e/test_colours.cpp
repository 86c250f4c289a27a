// The colours as the terminal receives them: on 256-colour terminals the fixed palette
// entries nearest the PC's colours, on 8- and 16-colour terminals the terminal's own
// colours (set to the PC's values while the program runs, where the terminal can put its
// own back), and with NO_COLOR none at all, the menu bar, the form's current value and
// the edit row still standing out.
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/wxtest_screens.h"

namespace e2e {
namespace {

// The cells first..last of a row with these palette indices as the terminal holds them
// (-1: the terminal's default colour).
testing::AssertionResult palette_is(const TerminalSession& t, int row, int first, int last, int fg, int bg) {
    for (int c = first; c <= last; ++c) {
        const Cell cell = t.cell(c, row);
        if (cell.fg_index != fg || cell.bg_index != bg)
            return testing::AssertionFailure()
                   << "cell (" << c << ", " << row << ") \"" << cell.ch << "\" is colour " << cell.fg_index
                   << " on " << cell.bg_index << ", want " << fg << " on " << bg;
    }
    return testing::AssertionSuccess();
}

// No cell of the screen has a colour of its own.
testing::AssertionResult colourless(const TerminalSession& t) {
    for (int r = 1; r <= 25; ++r)
        if (auto res = palette_is(t, r, 1, 80, -1, -1); !res) return res;
    return testing::AssertionSuccess();
}

// Every cell's colours are among these palette entries (or the default).
testing::AssertionResult colours_within(const TerminalSession& t, int lowest, int highest) {
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) {
            const Cell cell = t.cell(c, r);
            for (int index : {cell.fg_index, cell.bg_index})
                if (index != -1 && (index < lowest || index > highest))
                    return testing::AssertionFailure()
                           << "cell (" << c << ", " << r << ") has palette entry " << index;
        }
    return testing::AssertionSuccess();
}

// Waits for the warning, drawn whole.
testing::AssertionResult at_warning(TerminalSession& t) {
    if (auto r = t.wait_for(kPressAnyKey); !r) return r;
    return t.settle();
}

// A test name part from a terminal type.
std::string term_name(std::string term) {
    for (char& c : term)
        if (c == '-') c = '_';
    return term;
}

// ---------------------------------------------------------------------------------------
// 256 colours: the fixed palette entries.

struct Area {
    const char* what;
    int row, first, last;
    int fg, bg;
};

// The warning over the title screen.
constexpr Area kWarningAreas[] = {
    {"title line, yellow on blue", 2, 2, 79, 227, 19},
    {"backdrop, yellow on cyan", 5, 1, 80, 227, 37},
    {"warning heading, white on red", 8, 32, 44, 231, 124},
    {"warning text, red on light grey", 10, 14, 63, 124, 248},
    {"key prompt, white on light grey", 19, 30, 56, 231, 248},
};

// The main menu, item 1 highlighted.
constexpr Area kMenuAreas[] = {
    {"status line, cyan on brown", 25, 1, 80, 37, 130},
    {"menu title, yellow on blue", 6, 11, 21, 227, 19},
    {"menu bar, black on light grey", 7, 5, 26, 16, 248},
    {"menu item, white on blue", 8, 5, 26, 231, 19},
};

// The operation parameter form.
constexpr Area kFormAreas[] = {
    {"form title, yellow on light grey", 5, 22, 54, 227, 248},
    {"form label, blue on light grey", 7, 16, 58, 19, 248},
    {"current value, light grey on blue", 7, 60, 64, 248, 19},
    {"other value, black on light grey", 8, 60, 64, 16, 248},
};

template <size_t N>
void expect_areas(const TerminalSession& t, const Area (&areas)[N]) {
    for (const Area& a : areas) EXPECT_TRUE(palette_is(t, a.row, a.first, a.last, a.fg, a.bg)) << a.what;
}

class Colours256 : public testing::TestWithParam<const char*> {};

TEST_P(Colours256, PcColoursFromTheFixedPalette) {
    SessionOptions o = wxtest();
    o.term = GetParam();
    TerminalSession t(o);
    ASSERT_TRUE(at_warning(t));
    expect_areas(t, kWarningAreas);
    EXPECT_EQ(t.attr(32, 8), 0xCF) << "the heading blinks as before";
    EXPECT_FALSE(t.cell(32, 8).bold) << "bright is a colour, not bold";
    EXPECT_TRUE(colours_within(t, 16, 255)) << "one of the terminal's themed sixteen is used";

    ASSERT_TRUE(pass_warning(t));
    ASSERT_TRUE(t.settle());
    expect_areas(t, kMenuAreas);

    choose(t, 1, 4);
    ASSERT_TRUE(t.wait_for(" Setting the Operation parameter "));
    ASSERT_TRUE(t.settle());
    expect_areas(t, kFormAreas);
    EXPECT_TRUE(colours_within(t, 16, 255));
    t.press(Key::Esc);
    ASSERT_TRUE(back_at_menu(t, 4));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
    EXPECT_TRUE(terminal_restored(t));
}

INSTANTIATE_TEST_SUITE_P(Term, Colours256,
                         testing::Values("xterm-256color", "screen-256color", "tmux-256color"),
                         [](const auto& info) { return term_name(info.param); });

// ---------------------------------------------------------------------------------------
// 8 and 16 colours: the terminal's own colours, bright foregrounds as colours 8-15 or bold.
// Direct colour: colour numbers from 8 on are RGB values, so only the eight colours every
// such terminal numbers alike are used, bright foregrounds bold.

// A terminfo directory with "xterm-direct" as ncurses describes it (the semicolon form of
// the RGB sequences, which every emulator reads). Built once with tic.
std::string terminfo_dir_with_direct_colour() {
    struct Dir {
        std::string path;
        Dir() {
            std::string templ = (std::filesystem::temp_directory_path() / "wxtest-direct-XXXXXX").string();
            if (mkdtemp(templ.data()) == nullptr) return;
            path = templ;
            const std::string src = path + "/xterm-direct.src";
            {
                std::ofstream f(src);
                f << "xterm-direct|xterm with direct colour,\n"
                     "\tRGB, colors#0x1000000, pairs#0x10000,\n"
                     "\tsetab=\\E[%?%p1%{8}%<%t4%p1%d%e48;2;%p1%{65536}%/%d;%p1%{256}%/"
                     "%{255}%&%d;%p1%{255}%&%d%;m,\n"
                     "\tsetaf=\\E[%?%p1%{8}%<%t3%p1%d%e38;2;%p1%{65536}%/%d;%p1%{256}%/"
                     "%{255}%&%d;%p1%{255}%&%d%;m,\n"
                     "\tinitc@, setb@, setf@, use=xterm-256color,\n";
            }
            const std::string cmd = "tic -x -o '" + path + "' '" + src + "' >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
                path.clear();
            }
        }
        ~Dir() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    };
    static const Dir dir;
    return dir.path;
}

enum class Terminfo { System, Direct };

struct SmallPaletteCase {
    const char* term;
    Terminfo terminfo;   // where its description comes from
    int white;           // the foreground index white is drawn with
    bool white_bold;     // and whether bold makes it bright
    int highest;         // the highest palette index in use
};

std::ostream& operator<<(std::ostream& o, const SmallPaletteCase& c) { return o << c.term; }

class SmallPalette : public testing::TestWithParam<SmallPaletteCase> {};

TEST_P(SmallPalette, TheTerminalsOwnColours) {
    const SmallPaletteCase& p = GetParam();
    SessionOptions o = wxtest();
    o.term = p.term;
    o.bold_is_bright = p.white_bold;
    if (p.terminfo == Terminfo::Direct) {
        const std::string dir = terminfo_dir_with_direct_colour();
        ASSERT_FALSE(dir.empty()) << "tic could not build the description of " << p.term;
        o.env.emplace_back("TERMINFO", dir);
    }
    TerminalSession t(o);
    ASSERT_TRUE(at_warning(t));
    // Terminal colour numbers: 7 white (the PC's light grey), 6 cyan, 3 yellow (brown).
    EXPECT_TRUE(palette_is(t, 19, 30, 56, p.white, 7)) << "key prompt, white on light grey";
    EXPECT_EQ(t.cell(30, 19).bold, p.white_bold);
    EXPECT_TRUE(colours_within(t, 0, p.highest));
    EXPECT_EQ(t.terminal_output().find("\x1b[38;2;"), std::string::npos) << "an RGB colour was sent";

    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for(kMenuStatus));
    ASSERT_TRUE(t.settle());   // the whole menu, whatever its colours
    EXPECT_TRUE(palette_is(t, 25, 1, 80, 6, 3)) << "status line, cyan on brown";
    EXPECT_TRUE(main_menu_shows(t, 1));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
}

INSTANTIATE_TEST_SUITE_P(Term, SmallPalette,
                         testing::Values(SmallPaletteCase{"xterm-16color", Terminfo::System, 15, false, 15},
                                         SmallPaletteCase{"xterm", Terminfo::System, 7, true, 7},
                                         SmallPaletteCase{"screen", Terminfo::System, 7, true, 7},
                                         SmallPaletteCase{"linux", Terminfo::System, 7, true, 7},
                                         SmallPaletteCase{"xterm-direct", Terminfo::Direct, 7, true, 7}),
                         [](const auto& info) { return term_name(info.param.term); });

// ---------------------------------------------------------------------------------------
// The PC's palette in the terminal: set while the program runs on a terminal of fewer
// than 256 colours that can set its colours and put its own back (ccc, initc, oc), put
// back whenever the program gives the terminal away; other terminals' palettes are left
// alone, no palette sequence sent.

// The PC's sixteen colours by terminal colour number (ANSI order: red before blue).
constexpr std::array<int, 16> kPcPalette = {0x000000, 0xAA0000, 0x00AA00, 0xAA5500, 0x0000AA, 0xAA00AA,
                                            0x00AAAA, 0xAAAAAA, 0x555555, 0xFF5555, 0x55FF55, 0xFFFF55,
                                            0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF};

testing::AssertionResult palette_is(const TerminalSession& t, const std::array<int, 16>& want) {
    const std::array<int, 16>& got = t.palette().colours();
    for (size_t i = 0; i < 16; ++i)
        if (got[i] != want[i])
            return testing::AssertionFailure()
                   << std::hex << "terminal colour " << std::dec << i << " is " << std::hex << got[i]
                   << ", want " << want[i] << " (-1: its own)";
    return testing::AssertionSuccess();
}

testing::AssertionResult pc_palette(const TerminalSession& t) { return palette_is(t, kPcPalette); }

testing::AssertionResult own_palette(const TerminalSession& t) {
    std::array<int, 16> own;
    own.fill(-1);
    return palette_is(t, own);
}

struct PaletteCase {
    const char* name;
    const char* term;
    bool sets;              // the PC's palette is set while the program runs
    const char* no_color;   // NO_COLOR's value, or nullptr
};

std::ostream& operator<<(std::ostream& o, const PaletteCase& c) { return o << c.name; }

SessionOptions on_terminal(const char* term, const char* no_color = nullptr) {
    SessionOptions o = wxtest();
    o.term = term;
    if (no_color != nullptr) o.env.emplace_back("NO_COLOR", no_color);
    return o;
}

class TerminalPalette : public testing::TestWithParam<PaletteCase> {};

TEST_P(TerminalPalette, SetWhileRunningPutBackAtTheEnd) {
    const PaletteCase& p = GetParam();
    TerminalSession t(on_terminal(p.term, p.no_color));
    ASSERT_TRUE(at_warning(t));
    if (p.sets) {
        EXPECT_TRUE(pc_palette(t));
    } else {
        EXPECT_EQ(t.palette().sequences(), 0) << "the terminal's palette was touched";
    }
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for(kMenuStatus));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
    EXPECT_TRUE(own_palette(t));
    if (!p.sets) {
        EXPECT_EQ(t.palette().sequences(), 0) << "the terminal's palette was touched";
    }
    EXPECT_TRUE(terminal_restored(t));
}

INSTANTIATE_TEST_SUITE_P(Term, TerminalPalette,
                         testing::Values(PaletteCase{"xterm_16color", "xterm-16color", true, nullptr},
                                         PaletteCase{"linux", "linux", true, nullptr},
                                         // no ccc: the colours cannot be set
                                         PaletteCase{"xterm", "xterm", false, nullptr},
                                         // no oc: set colours could not be put back
                                         PaletteCase{"rxvt_unicode", "rxvt-unicode", false, nullptr},
                                         // the fixed entries already show the PC's colours
                                         PaletteCase{"xterm_256color", "xterm-256color", false, nullptr},
                                         // no colour at all
                                         PaletteCase{"xterm_16color_NO_COLOR", "xterm-16color", false, "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two kinds of terminal that take the palette: xterm's sequences and the Linux console's.
class PaletteGivenBack : public testing::TestWithParam<const char*> {};

TEST_P(PaletteGivenBack, OnTerminatingAndFatalSignals) {
    for (int sig : {SIGTERM, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        TerminalSession t(on_terminal(GetParam()));
        ASSERT_TRUE(pass_warning(t));
        ASSERT_TRUE(t.settle());
        ASSERT_TRUE(pc_palette(t));
        t.send_signal(sig);
        ASSERT_TRUE(t.wait_exit());
        const ExitStatus& e = t.exit_status();
        if (sig == SIGTERM) {
            EXPECT_TRUE(e.exited && e.code == 128 + sig) << e.describe();
        } else {
            EXPECT_EQ(e.signal, sig) << e.describe();
        }
        EXPECT_TRUE(own_palette(t));
        EXPECT_TRUE(terminal_restored(t));
    }
}

TEST_P(PaletteGivenBack, WhileStoppedAndSetAgainOnContinuing) {
    TerminalSession t(on_terminal(GetParam()));
    ASSERT_TRUE(pass_warning(t));
    ASSERT_TRUE(t.settle());
    ASSERT_TRUE(pc_palette(t));
    t.send_raw("\x1a");   // Ctrl+Z
    ASSERT_TRUE(t.wait_stopped());
    t.pump(50);
    EXPECT_TRUE(own_palette(t)) << "while stopped";
    t.send_signal(SIGCONT);
    ASSERT_TRUE(t.wait_until([&] { return bool(pc_palette(t)); }, "the PC's palette again"));
    ASSERT_TRUE(back_at_menu(t, 1));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
    EXPECT_TRUE(own_palette(t));
}

INSTANTIATE_TEST_SUITE_P(Term, PaletteGivenBack, testing::Values("xterm-16color", "linux"),
                         [](const auto& info) { return term_name(info.param); });

// ---------------------------------------------------------------------------------------
// NO_COLOR: no colour at all; a light grey background is reverse video, a bright
// foreground bold.

// The main menu's items in the monochrome look: the bar reversed, the rest not.
testing::AssertionResult mono_bar_on(const TerminalSession& t, int highlighted) {
    for (int i = 1; i <= 10; ++i)
        for (int c = 5; c <= 26; ++c) {
            const Cell cell = t.cell(c, 6 + i);
            if (cell.reverse != (i == highlighted) || cell.bold != (i != highlighted))
                return testing::AssertionFailure()
                       << "item " << i << " column " << c << ": reverse " << cell.reverse << ", bold "
                       << cell.bold << " with item " << highlighted << " highlighted";
        }
    return testing::AssertionSuccess();
}

SessionOptions with_no_color(const char* value) {
    SessionOptions o = wxtest();
    o.env.emplace_back("NO_COLOR", value);
    return o;
}

TEST(NoColour, MonochromeWithTheHighlightsStillSeen) {
    TerminalSession t(with_no_color("1"));
    ASSERT_TRUE(at_warning(t));
    EXPECT_TRUE(colourless(t));
    EXPECT_TRUE(t.cell(30, 19).reverse && t.cell(30, 19).bold) << "the prompt: white on light grey";
    EXPECT_EQ(t.terminal_output().find("\x1b[38;5;"), std::string::npos) << "a colour was sent";

    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for(kMenuStatus));
    ASSERT_TRUE(t.settle());   // the whole menu, whatever its colours
    EXPECT_TRUE(colourless(t));
    EXPECT_TRUE(mono_bar_on(t, 1));
    t.press(Key::Down);
    ASSERT_TRUE(t.wait_until([&] { return bool(mono_bar_on(t, 2)); }, "the bar on item 2"));
    t.press({Key::Down, Key::Down});
    ASSERT_TRUE(t.wait_until([&] { return bool(mono_bar_on(t, 4)); }, "the bar on item 4"));

    // The form: the current value stands out from the other values, then the edit row.
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for(" Setting the Operation parameter "));
    ASSERT_TRUE(t.settle());
    EXPECT_FALSE(t.cell(60, 7).reverse) << "current value";
    EXPECT_TRUE(t.cell(60, 8).reverse) << "other value";
    EXPECT_FALSE(t.cell(1, 25).reverse) << "status line";
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for("Start Length(60-1514)"));
    ASSERT_TRUE(t.settle());
    for (int c = 1; c <= 80; ++c) EXPECT_TRUE(t.cell(c, 25).reverse) << "edit row, column " << c;
    EXPECT_TRUE(colourless(t));
    t.press(Key::Esc);
    t.press(Key::Esc);
    ASSERT_TRUE(t.wait_gone(" Setting the Operation parameter "));
    ASSERT_TRUE(t.wait_until([&] { return bool(mono_bar_on(t, 4)); }, "the menu again"));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
    EXPECT_TRUE(terminal_restored(t));
}

TEST(NoColour, EmptyValueKeepsTheColours) {
    TerminalSession t(with_no_color(""));
    ASSERT_TRUE(at_warning(t));
    EXPECT_TRUE(palette_is(t, 19, 30, 56, 231, 248));
}

}   // namespace
}   // namespace e2e
