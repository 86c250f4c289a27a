// The terminal backend's pure parts: keys, colours, the character set and its stand-ins;
// and the refusals of terminals that cannot show the program.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/console.h"
#include "platform/cp437.h"
#include "platform/keys.h"
#include "platform/palette.h"
#include "platform/terminal.h"

// Has to stand before the include below: the ncurses header tests this macro to decide whether to
// declare its wide-character interface.
#define NCURSES_WIDECHAR 1
#include <curses.h>

namespace {

// One key as curses reports it and the PC code it must become. The flag is needed because key
// codes and characters share one number range: KEY_UP is 259, and so is the character U+0103.
struct KeyCase {
    const char* what;
    bool function_key;
    // A curses KEY_ code when function_key is true, otherwise a Unicode code point.
    uint32_t value;
    // The expected PC code, or -1 for input that has no PC key and must be dropped.
    int pc;
};

TEST(TerminalKeys, CursesKeysBecomePcCodes) {
    const KeyCase cases[] = {
        {"up", true, KEY_UP, PC_UP},
        {"down", true, KEY_DOWN, PC_DOWN},
        {"left", true, KEY_LEFT, PC_LEFT},
        {"right", true, KEY_RIGHT, PC_RIGHT},
        {"delete", true, KEY_DC, PC_DEL},
        {"insert", true, KEY_IC, PC_INS},
        {"home", true, KEY_HOME, PC_HOME},
        {"end", true, KEY_END, PC_END},
        {"page up", true, KEY_PPAGE, PC_PGUP},
        {"page down", true, KEY_NPAGE, PC_PGDN},
        {"keypad home", true, KEY_A1, PC_HOME},
        {"keypad page down", true, KEY_C3, PC_PGDN},
        {"F1", true, static_cast<uint32_t>(KEY_F(1)), PC_EXTENDED | 0x3B},
        {"F5", true, static_cast<uint32_t>(KEY_F(5)), PC_EXTENDED | 0x3F},
        {"F10", true, static_cast<uint32_t>(KEY_F(10)), PC_EXTENDED | 0x44},
        {"backspace key", true, KEY_BACKSPACE, PC_BACKSPACE},
        {"keypad enter", true, KEY_ENTER, PC_ENTER},
        {"resize-like unknown key", true, KEY_MOUSE, -1},
        {"enter", false, 0x0D, PC_ENTER},
        {"ctrl+enter", false, 0x0A, PC_CTRL_ENTER},
        {"DEL byte is backspace", false, 0x7F, PC_BACKSPACE},
        {"ctrl+h is backspace", false, 0x08, PC_BACKSPACE},
        {"tab", false, 0x09, PC_TAB},
        {"escape", false, 0x1B, PC_ESC},
        {"digit", false, '7', '7'},
        {"letter", false, 'q', 'q'},
        {"blank", false, ' ', ' '},
        {"NUL would read as an extended key", false, 0, -1},
        {"e acute is CP437 0x82", false, 0xE9, 0x82},
        {"a character CP437 lacks", false, 0x20AC, -1},
        {"a CP437 control glyph typed is not a control code", false, 0x263A, -1},
    };
    for (const KeyCase& c : cases) EXPECT_EQ(terminal_key_to_pc(c.function_key, c.value), c.pc) << c.what;
}

TEST(TerminalKeys, EveryExtendedCodeIsAPrefixedScanCode) {
    // Every key the terminal can produce must come out as a plain code (never 0) or as
    // 0x100 | scan with a scan code that is not 0.
    for (uint32_t k = KEY_MIN; k <= KEY_MAX; ++k) {
        // Most numbers in this range have no PC key and give -1. The sweep checks the form of
        // whatever does come out, and the table above checks chosen values.
        int pc = terminal_key_to_pc(true, k);
        if (pc < 0) continue;
        // F1 comes out as 0x13B: bit 0x100 is set and the low byte 0x3B is its scan code.
        // Backspace is the plain code 8. A bare 0x100 would fail here, as would a plain 0.
        EXPECT_TRUE((pc & 0x100) != 0 ? (pc & 0xFF) != 0 : pc > 0) << k;
        EXPECT_LT(pc, 0x200) << k;
    }
    // The range reaches past the highest character of CP437, the note sign at U+266B, so each
    // character the table knows is tried along with many it lacks.
    for (uint32_t ch = 0; ch < 0x3000; ++ch) {
        int pc = terminal_key_to_pc(false, ch);
        if (pc < 0) continue;
        EXPECT_GT(pc, 0) << ch;
        // Typed characters stay within one byte. From 0x100 up a code would read as an extended
        // key.
        EXPECT_LT(pc, 0x100) << ch;
    }
}

// What a terminal reports about its colours, and the mode that must follow. The last field has a
// default so that only the direct-colour rows need to name it.
struct ColourSetup {
    int colours;
    int pairs;
    ColourMode mode;
    bool direct_colour = false;
};

TEST(TerminalColours, ModeByColourAndPairCounts) {
    // The rows sit on both sides of each limit. The 16-colour and 256-colour modes need 128 pairs
    // besides pair 0, so 128 in total is one too few and falls back to Bold8. Bold8 needs 64 and
    // may use pair 0, so exactly 64 is enough and 32 leaves Mono.
    const ColourSetup setups[] = {
        {256, 65536, ColourMode::Palette256},
        {256, 256, ColourMode::Palette256},
        {16777216, 65536, ColourMode::Palette256},
        {256, 128, ColourMode::Bold8},
        {88, 7056, ColourMode::Full16},
        {255, 256, ColourMode::Full16},
        {16, 256, ColourMode::Full16},
        {16, 128, ColourMode::Bold8},
        {8, 64, ColourMode::Bold8},
        {16, 64, ColourMode::Bold8},
        {8, 32, ColourMode::Mono},
        {0, 0, ColourMode::Mono},
        // Direct colour: numbers from 8 on are RGB values, whatever the count says.
        {16777216, 65536, ColourMode::Bold8, true},
        {256, 65536, ColourMode::Bold8, true},
        {8, 32, ColourMode::Mono, true},
    };
    for (const ColourSetup& s : setups)
        EXPECT_EQ(terminal_colour_mode(s.colours, s.pairs, s.direct_colour), s.mode)
            << s.colours << "/" << s.pairs << (s.direct_colour ? " direct" : "");
}

TEST(TerminalColours, NoColorDeclinesColourWhenSetAndNotEmpty) {
    // A null pointer stands for a variable that is not set, as getenv returns it. An empty value
    // must count the same.
    EXPECT_FALSE(terminal_colour_declined(nullptr));
    EXPECT_FALSE(terminal_colour_declined(""));
    EXPECT_TRUE(terminal_colour_declined("1"));
    EXPECT_TRUE(terminal_colour_declined("0"));   // any value at all, even "0"
    EXPECT_TRUE(terminal_colour_declined(" "));
}

TEST(TerminalColours, PcColoursInCursesNumbering) {
    // PC 1 is blue, curses 1 is red.
    const short expected[16] = {COLOR_BLACK,     COLOR_BLUE,        COLOR_GREEN,      COLOR_CYAN,
                                COLOR_RED,       COLOR_MAGENTA,     COLOR_YELLOW,     COLOR_WHITE,
                                8 + COLOR_BLACK, 8 + COLOR_BLUE,    8 + COLOR_GREEN,  8 + COLOR_CYAN,
                                8 + COLOR_RED,   8 + COLOR_MAGENTA, 8 + COLOR_YELLOW, 8 + COLOR_WHITE};
    // The two numberings swap the red and blue bits and keep the bright bit. PC 4, red, becomes 1,
    // and PC 9, bright blue, becomes 8 + 4 = 12.
    for (int c = 0; c < 16; ++c) EXPECT_EQ(terminal_curses_colour(static_cast<uint8_t>(c)), expected[c]) << c;
}

// Follows each attribute byte through both steps, from attribute to look and from the look's pair
// back to colours, so the two functions cannot disagree about how pairs are numbered.
TEST(TerminalColours, EveryAttributeHasAPairWithItsColours) {
    for (ColourMode mode : {ColourMode::Palette256, ColourMode::Full16, ColourMode::Bold8}) {
        // An upper bound for pair numbers, pair 0 included. A look beyond it would name a pair
        // outside the range in use.
        const int used = terminal_pairs_used(mode);
        std::set<short> pairs_seen;
        for (int a = 0; a < 256; ++a) {
            const uint8_t attr = static_cast<uint8_t>(a);
            const CellLook look = terminal_cell_look(mode, attr);
            ASSERT_GE(look.pair, 0);
            ASSERT_LT(look.pair, used);
            pairs_seen.insert(look.pair);
            const PairColours pc = terminal_pair_colours(mode, look.pair);
            // The background has three bits only, since bit 7 means blinking. 0xCF is foreground
            // 15 on background 4, blinking, and shares its pair with 0x4F.
            const uint8_t fg = attr & 0x0F, bg = (attr >> 4) & 7;
            EXPECT_EQ(look.blink, (attr & 0x80) != 0);
            EXPECT_FALSE(look.reverse);
            if (mode == ColourMode::Palette256) {
                EXPECT_EQ(pc.fg, pc_colours_256[fg].index) << a;
                EXPECT_EQ(pc.bg, pc_colours_256[bg].index) << a;
                EXPECT_FALSE(look.bold);
                EXPECT_NE(look.pair, 0) << "pair 0 has the terminal's default colours";
                continue;
            }
            if (mode == ColourMode::Full16) {
                EXPECT_EQ(pc.fg, terminal_curses_colour(fg)) << a;
                EXPECT_FALSE(look.bold);
                EXPECT_NE(look.pair, 0) << "pair 0 has the terminal's default colours";
            } else {
                // Bold carries the bright bit here: 0x1E gives foreground 14, so the pair has
                // colour 14 & 7 = 6 and the look is bold.
                EXPECT_EQ(pc.fg, terminal_curses_colour(fg & 7)) << a;
                EXPECT_EQ(look.bold, (fg & 8) != 0) << a;
            }
            EXPECT_EQ(pc.bg, terminal_curses_colour(bg)) << a;
        }
        // One pair per colour combination: 128, or 64 with bold for the bright half.
        EXPECT_EQ(pairs_seen.size(), mode == ColourMode::Bold8 ? 64u : 128u);
    }
    // With eight colours light grey on black is pair 0, the terminal's default pair.
    EXPECT_EQ(terminal_cell_look(ColourMode::Bold8, 0x07).pair, 0);
}

TEST(TerminalColours, MonochromeShowsLightGreyBackgroundsReversed) {
    struct MonoCase {
        const char* what;
        uint8_t attr;
        bool reverse, bold, blink;
    };
    // Background 7 gives reverse, bit 3 of the foreground gives bold and bit 7 gives blink. So
    // 0x7F is reversed and bold, while 0x63 shows as plain text because its background is 6.
    const MonoCase cases[] = {
        {"light grey on black", 0x07, false, false, false},
        {"white on black", 0x0F, false, true, false},
        {"menu bar, edit row: black on light grey", 0x70, true, false, false},
        {"chosen item: white on light grey", 0x7F, true, true, false},
        {"main menu box: white on blue", 0x1F, false, true, false},
        {"form's current value: light grey on blue", 0x17, false, false, false},
        {"status line: cyan on brown", 0x63, false, false, false},
        {"warning heading: blinking white on red", 0xCF, false, true, true},
        {"blinking black on light grey", 0xF0, true, false, true},
    };
    for (const MonoCase& c : cases) {
        const CellLook look = terminal_cell_look(ColourMode::Mono, c.attr);
        EXPECT_EQ(look.reverse, c.reverse) << c.what;
        EXPECT_EQ(look.bold, c.bold) << c.what;
        EXPECT_EQ(look.blink, c.blink) << c.what;
        EXPECT_EQ(look.pair, 0) << c.what;
    }
    // What a menu or a form marks must look different from the box around it.
    auto same_look = [](uint8_t a, uint8_t b) {
        const CellLook x = terminal_cell_look(ColourMode::Mono, a),
                       y = terminal_cell_look(ColourMode::Mono, b);
        // The pair is left out of the comparison: in Mono the cases above all have pair 0, so only
        // these three flags can tell two attributes apart.
        return x.reverse == y.reverse && x.bold == y.bold && x.blink == y.blink;
    };
    EXPECT_FALSE(same_look(0x70, 0x1F)) << "main menu bar in its box";
    EXPECT_FALSE(same_look(0x70, 0x4E)) << "mode menu bar in its box";
    EXPECT_FALSE(same_look(0x17, 0x70)) << "form's current value among the others";
    EXPECT_FALSE(same_look(0x70, 0x63)) << "edit row where the status line was";
}

TEST(Cp437, TableRoundTripsAndIsOneToOne) {
    std::set<char32_t> seen;
    // Starts at 1 because byte 0 shows as a blank, the same character as byte 0x20. With it in the
    // loop the one-to-one check would fail.
    for (int b = 1; b < 256; ++b) {
        char32_t u = cp437_to_unicode(static_cast<uint8_t>(b));
        EXPECT_TRUE(seen.insert(u).second)
            << "byte " << b << " shares U+" << std::hex << static_cast<uint32_t>(u);
        EXPECT_EQ(unicode_to_cp437(u), b) << b;
    }
    EXPECT_TRUE(cp437_to_unicode(0x00) == U' ');
    EXPECT_EQ(unicode_to_cp437(0x20AC), -1);
}

TEST(Cp437, TheScreensGlyphs) {
    // Bytes below 0x20 are glyphs here, not control codes: 0x01 is the smiling face.
    const std::pair<uint8_t, const char*> glyphs[] = {
        {0xB0, "░"}, {0xBA, "║"}, {0xCD, "═"}, {0xC9, "╔"},      {0xBB, "╗"}, {0xC8, "╚"}, {0xBC, "╝"},
        {0xCC, "╠"}, {0xB9, "╣"}, {0xCB, "╦"}, {0xCA, "╩"},      {0xB1, "▒"}, {0x01, "☺"}, {0x1A, "→"},
        {0x7F, "⌂"}, {0x82, "é"}, {0xE1, "ß"}, {0xFF, "\u00A0"}, {'A', "A"},
    };
    for (const auto& [byte, text] : glyphs) EXPECT_EQ(cp437_utf8(byte), text) << int(byte);
}

TEST(Cp437, FallbackIsLineDrawingOrPrintableAscii) {
    for (int b = 0; b < 256; ++b) {
        Cp437Fallback f = cp437_fallback(static_cast<uint8_t>(b));
        EXPECT_GE(f.ch, 0x20) << b;
        EXPECT_LT(f.ch, 0x7F) << b;
        if (b >= 0x20 && b < 0x7F) {
            // Plain ASCII must stand for itself. With the flag set, the letter q would appear as a
            // horizontal line.
            EXPECT_FALSE(f.acs);
            EXPECT_EQ(f.ch, b);
        }
    }
    // The meaning of ch depends on acs: when true it is a letter of the VT100 line-drawing set,
    // where q is a horizontal line and x a vertical one; when false it is the character itself.
    struct Expect {
        uint8_t byte;
        bool acs;
        char ch;
    };
    const Expect expected[] = {
        {0xCD, true, 'q'}, {0xC4, true, 'q'},  {0xBA, true, 'x'},  {0xC9, true, 'l'},  {0xBB, true, 'k'},
        {0xC8, true, 'm'}, {0xBC, true, 'j'},  {0xCC, true, 't'},  {0xB9, true, 'u'},  {0xCB, true, 'w'},
        {0xCA, true, 'v'}, {0xCE, true, 'n'},  {0xB0, true, 'h'},  {0xB1, true, 'a'},  {0xB2, true, 'a'},
        {0xDB, true, '0'}, {0x82, false, 'e'}, {0x00, false, ' '}, {0xFF, false, ' '},
    };
    for (const Expect& e : expected) {
        Cp437Fallback f = cp437_fallback(e.byte);
        EXPECT_EQ(f.acs, e.acs) << int(e.byte);
        EXPECT_EQ(f.ch, e.ch) << int(e.byte);
    }
}

// The refusals, each in a child process with the terminal backend and a pseudo-terminal
// (or none) as its standard input and output.
class TerminalRefusal : public testing::Test {
protected:
    // Runs only as the statement of a death test, because it replaces the process's standard input
    // and output and never returns. Standard error is left alone, as that is where EXPECT_EXIT
    // looks for the message. Exit status 0 means the terminal was accepted, and 99 that no
    // pseudo-terminal could be had.
    static void run_with_pty(int cols, int rows, const char* term) {
        int master = -1, slave = -1;
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) std::_Exit(99);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        if (term) setenv("TERM", term, 1);
        else unsetenv("TERM");
        // Curses prefers these two variables to the window's real size, so values inherited from
        // the shell running the tests would hide the size set above.
        unsetenv("LINES");
        unsetenv("COLUMNS");
        terminal_console_install();
        con_cursor(0);   // the first screen operation starts the terminal
        std::_Exit(0);
    }
};

TEST_F(TerminalRefusal, NoTerminalOnStandardInput) {
    // The pattern is matched against standard error, so the text printed to standard output
    // beforehand does not disturb it.
    EXPECT_EXIT(
        {
            FILE* f = freopen("/dev/null", "r", stdin);
            (void)f;
            terminal_console_install();
            out_print("not yet");   // before the screen is used: plain standard output
            con_clear();
            std::_Exit(0);
        },
        testing::ExitedWithCode(1), "wxtest: needs a terminal: standard input is not a terminal");
}

TEST_F(TerminalRefusal, TermUnsetDumbOrUnknown) {
    // All three use an 80x25 window, which is large enough, so only the terminal type can be the
    // cause of the refusal.
    EXPECT_EXIT(run_with_pty(80, 25, nullptr), testing::ExitedWithCode(1), "TERM is not set");
    EXPECT_EXIT(run_with_pty(80, 25, "dumb"), testing::ExitedWithCode(1),
                "the terminal type \"dumb\" cannot address the cursor");
    EXPECT_EXIT(run_with_pty(80, 25, "no-such-terminal-type"), testing::ExitedWithCode(1),
                "unknown terminal type \"no-such-terminal-type\"");
}

TEST_F(TerminalRefusal, TooSmall) {
    EXPECT_EXIT(run_with_pty(70, 20, "xterm"), testing::ExitedWithCode(1),
                "wxtest: needs a terminal of at least 80x25; this one is 70x20");
    // One row short is already too small, though the width is enough.
    EXPECT_EXIT(run_with_pty(80, 24, "xterm"), testing::ExitedWithCode(1), "this one is 80x24");
    // Exactly the minimum is accepted. This also shows that the helper itself reaches its normal
    // end, so the refusals above come from the terminal checks.
    EXPECT_EXIT(run_with_pty(80, 25, "xterm"), testing::ExitedWithCode(0), "");
}

}   // namespace
