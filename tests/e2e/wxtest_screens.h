// What the program's screens look like, for the end-to-end tests: the fixed texts, where
// they stand and in which colours, and the steps every scenario shares (start, pass the
// warning, reach the main menu).
#pragma once

#include <string>
#include <string_view>

#include "e2e/terminal_session.h"

namespace e2e {

inline constexpr std::string_view kTitleLine =
    "WX7300 General Purpose Test Program for KORVANT internal use only";
inline constexpr std::string_view kPressAnyKey = "<Press Any Key To Continue>";
inline constexpr std::string_view kMenuStatus = "Using Direction Key to select menu item, or <ESC> to quit.";
inline constexpr std::string_view kInfoStatus =
    "Using the direction key to see next adapter, or press <ESC> to quit";
inline constexpr std::string_view kBasicRunning = "Now issue basic diagonostic function, wait please.";
inline constexpr std::string_view kBasicDone = "Diagonostic program complete. you can press any key to exit.";
inline constexpr std::string_view kAdvancedStatus =
    "Now issue the advance diagonostic function, press <ESC> to quit.";
inline constexpr std::string_view kNotFound = "WX7300 NIC not found";

inline constexpr const char* kMenuItems[10] = {
    "Adapter's Information ", "Basic Diagnostic      ", "Advance Diagnostic    ", "Operation Parameter   ",
    "REG_00 setting        ", "REG_02 setting        ", "REG_05 setting        ", "REG_08-0A setting     ",
    "REG_15 WakeUp Control ", "Exit                  ",
};

inline constexpr const char* kUsage[9] = {
    "WXTEST -T -S -Mx -Lxxxx -Exxxx -Cxx -Xxx -[H|?]",
    "-T: Directlt test mode",
    "-S: Do SOFT-CRC check",
    "-M: byte, 1:10MHD, 2:10MFD, 3:100MHD, 4:100MFD. Default 100MFD",
    "-L: word, Packet start length. Default 60",
    "-E: word, Packet end length. Default 1514",
    "-C: byte, Network Control Register_0. Default 0x00",
    "-X: byte, RX Control Register_5. Default 0x02",
    "-[H|?]: Display this help description",
};

// The usage text as written to standard output (each line ends in a newline).
inline std::string usage_text() {
    std::string s;
    for (const char* line : kUsage) s += std::string(line) + "\n";
    return s;
}

// n copies of a UTF-8 character.
inline std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The options of a wxtest run under the harness.
inline SessionOptions wxtest(std::vector<std::string> args = {},
                             std::optional<std::string> bench = std::nullopt) {
    SessionOptions o;
    o.args = std::move(args);
    o.bench = std::move(bench);
    return o;
}

// Centred status line on row 25: the text at 40 - n/2, the whole row in 0x63.
inline testing::AssertionResult status_line_is(const TerminalSession& t, std::string_view text) {
    const int n = static_cast<int>(text.size());
    const int first = 40 - n / 2;
    const std::string expected = std::string(static_cast<size_t>(first - 1), ' ') + std::string(text) +
                                 std::string(static_cast<size_t>(80 - (first - 1) - n), ' ');
    if (t.cols(25, 1, 80) != expected)
        return testing::AssertionFailure()
               << "row 25 is \"" << t.cols(25, 1, 80) << "\", want \"" << expected << "\"";
    if (!t.attrs_are(25, 1, 80, 0x63)) return testing::AssertionFailure() << "row 25 is not all in 0x63";
    return testing::AssertionSuccess();
}

// The main menu with the given item (1-10) highlighted: box over columns 3-28 and rows
// 6-17, title on the top border at column 11, items at column 5 of rows 7-16.
inline testing::AssertionResult main_menu_shows(const TerminalSession& t, int highlighted) {
    auto fail = [&](std::string what) { return testing::AssertionFailure() << "main menu: " << what; };
    if (t.cols(6, 3, 28) != "╔" + repeat("═", 7) + " Main Menu " + repeat("═", 6) + "╗")
        return fail("top border \"" + t.cols(6, 3, 28) + "\"");
    if (t.cols(17, 3, 28) != "╚" + repeat("═", 24) + "╝")
        return fail("bottom border \"" + t.cols(17, 3, 28) + "\"");
    if (!t.attrs_are(6, 11, 21, 0x1E)) return fail("title not in 0x1E");
    if (!t.attrs_are(6, 3, 10, 0x1F) || !t.attrs_are(17, 3, 28, 0x1F)) return fail("border not in 0x1F");
    for (int i = 1; i <= 10; ++i) {
        const int row = 6 + i;
        std::string want = std::string("║ ") + kMenuItems[i - 1] + " ║";
        if (t.cols(row, 3, 28) != want)
            return fail("row " + std::to_string(row) + " is \"" + t.cols(row, 3, 28) + "\"");
        const uint8_t attr = i == highlighted ? 0x70 : 0x1F;
        if (!t.attrs_are(row, 5, 26, attr))
            return fail("item " + std::to_string(i) + " not in the colour of " +
                        (i == highlighted ? "the highlight" : "the box"));
    }
    return status_line_is(t, kMenuStatus);
}

// Rows of the title backdrop: the light shade in yellow on cyan over columns first-last.
inline bool backdrop_at(const TerminalSession& t, int row, int first, int last) {
    return t.cols(row, first, last) == repeat("░", last - first + 1) && t.attrs_are(row, first, last, 0x3E);
}

// Start to the warning, any key, and on to the main menu.
inline testing::AssertionResult pass_warning(TerminalSession& t) {
    if (auto r = t.wait_for(kPressAnyKey); !r) return r;
    t.press(Key::Enter);
    if (auto r = t.wait_until([&] { return main_menu_shows(t, 1); }, "the main menu"); !r) return r;
    return testing::AssertionSuccess();
}

// Waits for the main menu with this item highlighted, after a screen has closed.
inline testing::AssertionResult back_at_menu(TerminalSession& t, int highlighted) {
    return t.wait_until([&] { return bool(main_menu_shows(t, highlighted)); },
                        "the main menu with item " + std::to_string(highlighted) + " highlighted");
}

// From the main menu (item `from` highlighted) to item `to`, then Enter.
inline void choose(TerminalSession& t, int from, int to) {
    for (int i = from; i < to; ++i) t.press(Key::Down);
    for (int i = from; i > to; --i) t.press(Key::Up);
    t.press(Key::Enter);
}

// The program ended with this exit code.
inline testing::AssertionResult exits_with(TerminalSession& t, int code) {
    if (auto r = t.wait_exit(); !r) return r;
    const ExitStatus& e = t.exit_status();
    if (!e.exited || e.code != code)
        return testing::AssertionFailure()
               << "the program ended with " << e.describe() << ", want exit code " << code;
    return testing::AssertionSuccess();
}

// The terminal is as the program found it: cooked modes, main screen, cursor visible.
inline testing::AssertionResult terminal_restored(const TerminalSession& t) {
    const termios now = t.terminal_modes();
    const termios& was = t.initial_modes();
    if (now.c_lflag != was.c_lflag || now.c_iflag != was.c_iflag || now.c_oflag != was.c_oflag)
        return testing::AssertionFailure()
               << std::hex << "terminal modes not restored: lflag " << now.c_lflag << " (was " << was.c_lflag
               << "), iflag " << now.c_iflag << " (was " << was.c_iflag << "), oflag " << now.c_oflag
               << " (was " << was.c_oflag << ")";
    if (t.alt_screen()) return testing::AssertionFailure() << "the terminal is left on the alternate screen";
    if (!t.cursor_visible()) return testing::AssertionFailure() << "the cursor is left hidden";
    return testing::AssertionSuccess();
}

}   // namespace e2e
