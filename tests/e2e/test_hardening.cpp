// The program in the terminals and situations users bring: other terminal types and
// colour counts, a non-UTF-8 locale, no usable terminal, a window too small or resized,
// signals (also from inside the advanced run's busy loop), job control, redirected
// output, and bad environment or customer file contents.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include <csignal>
#include <cstring>
#include <random>

#include "e2e/wxtest_screens.h"

namespace e2e {
namespace {

struct Snapshot {
    std::string text;
    std::string attrs;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const TerminalSession& t) { return {t.screen_text(), t.attribute_map()}; }

bool has_escape(const std::string& s) { return s.find('\x1b') != std::string::npos; }

// From the main menu into an advanced run in 10 Mbit/s half duplex, counting frames.
testing::AssertionResult start_advanced_run(TerminalSession& t, int from = 1) {
    choose(t, from, 3);
    if (auto r = t.wait_for(" Operation Mode "); !r) return r;
    t.press(Key::Enter);
    if (auto r = t.wait_for(kAdvancedStatus); !r) return r;
    return t.wait_until([&] { return t.cols(9, 18, 25) != "00000000"; }, "transmissions to be counted");
}

// ---------------------------------------------------------------------------------------
// Terminal types and colour counts: the same attributes everywhere, bright foregrounds
// told apart from their dark forms.

class TerminalTypes : public testing::TestWithParam<const char*> {};

TEST_P(TerminalTypes, ColoursAndLinesAsOnThePc) {
    SessionOptions o = wxtest();
    o.term = GetParam();
    TerminalSession t(o);
    ASSERT_TRUE(t.wait_for(kPressAnyKey));
    ASSERT_TRUE(t.settle());

    EXPECT_EQ(t.cols(1, 1, 2), "╔═");
    EXPECT_EQ(t.cols(4, 79, 80), "═╝");
    EXPECT_TRUE(t.attrs_are(2, 2, 79, 0x1E)) << "yellow on blue";
    EXPECT_TRUE(backdrop_at(t, 5, 1, 80)) << "yellow on cyan";
    EXPECT_TRUE(t.attrs_are(8, 32, 44, 0xCF)) << "blinking white on red";
    EXPECT_TRUE(t.attrs_are(10, 14, 63, 0x74)) << "red on light grey";
    EXPECT_TRUE(t.attrs_are(19, 30, 56, 0x7F)) << "white on light grey";
    EXPECT_TRUE(t.attrs_are(25, 1, 80, 0x3E));

    t.press(Key::Enter);
    ASSERT_TRUE(back_at_menu(t, 1));   // 0x1F, 0x1E, 0x70 and the status line's 0x63
    ASSERT_TRUE(start_advanced_run(t));
    // Adapter 1's column in white, the others in light grey, on red; the box green on red.
    EXPECT_TRUE(t.attrs_are(6, 17, 26, 0x4F));
    EXPECT_TRUE(t.attrs_are(6, 32, 41, 0x47));
    EXPECT_TRUE(t.attrs_are(12, 18, 25, 0x4F));
    EXPECT_TRUE(t.attrs_are(12, 33, 40, 0x47));
    EXPECT_TRUE(t.attrs_are(7, 2, 76, 0x42));
    EXPECT_NE(t.attr(18, 12), t.attr(33, 12)) << "bright and dark foregrounds look the same";
    t.press(Key::Esc);
    ASSERT_TRUE(t.wait_for("TX Perf"));
    EXPECT_TRUE(t.attrs_are(8, 4, 28, 0x4A)) << "light green on red";
    t.press(Key::Enter);
    ASSERT_TRUE(back_at_menu(t, 3));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
    EXPECT_TRUE(terminal_restored(t));
}

INSTANTIATE_TEST_SUITE_P(Term, TerminalTypes,
                         testing::Values("xterm-256color", "xterm-16color", "xterm", "linux"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// ---------------------------------------------------------------------------------------
// A non-UTF-8 locale: box lines and shades come out as the terminal's line drawing (or
// plain ASCII), never as the bytes of another character set.

bool drawable(const std::string& ch) {
    if (ch.size() == 1) return ch[0] >= 0x20 && ch[0] < 0x7F;
    // U+2500-U+259F: box drawing, block elements and shades.
    if (ch.size() != 3 || static_cast<unsigned char>(ch[0]) != 0xE2) return false;
    const unsigned b1 = static_cast<unsigned char>(ch[1]);
    return b1 >= 0x94 && b1 <= 0x96;
}

class NonUtf8Locale : public testing::TestWithParam<const char*> {};

TEST_P(NonUtf8Locale, BoxesAndShadesFallBackToLineDrawing) {
    SessionOptions o = wxtest();
    o.term = GetParam();
    o.utf8 = false;
    TerminalSession t(o);
    ASSERT_TRUE(t.wait_for(kPressAnyKey));
    ASSERT_TRUE(t.settle());

    auto all_drawable = [&] {
        for (int r = 1; r <= 25; ++r)
            for (int c = 1; c <= 80; ++c)
                if (!drawable(t.cell(c, r).ch))
                    return testing::AssertionFailure()
                           << "cell (" << c << ", " << r << ") is \"" << t.cell(c, r).ch << "\"";
        return testing::AssertionSuccess();
    };
    EXPECT_TRUE(all_drawable());
    EXPECT_EQ(t.row(1), "┌" + repeat("─", 78) + "┐");
    EXPECT_EQ(t.row(4), "└" + repeat("─", 78) + "┘");
    EXPECT_EQ(t.cols(2, 1, 1), "│");
    EXPECT_EQ(t.cols(2, 8, 72), kTitleLine);
    EXPECT_EQ(t.cols(6, 8, 9), "┌─");
    EXPECT_EQ(t.cols(20, 71, 72), "─┘");
    EXPECT_EQ(t.cols(8, 32, 44), "!! WARNING !!");
    // One stand-in for the light shade, the same in every backdrop cell.
    const std::string shade = t.cell(1, 5).ch;
    EXPECT_TRUE(shade == "░" || shade == "▒" || shade == "▓" || shade == "#") << shade;
    EXPECT_EQ(t.row(22), repeat(shade, 80));
    EXPECT_TRUE(t.attrs_are(22, 1, 80, 0x3E));

    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for(kMenuStatus));
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(t.cols(6, 3, 28), "┌" + repeat("─", 7) + " Main Menu " + repeat("─", 6) + "┐");
    EXPECT_EQ(t.cols(8, 3, 28), "│ Basic Diagnostic       │");
    EXPECT_TRUE(all_drawable());

    // The basic diagnostic's progress marks (the medium shade) too.
    choose(t, 1, 2);
    ASSERT_TRUE(t.wait_for(kBasicDone));
    ASSERT_TRUE(t.settle());
    const std::string mark = t.cell(56, 9).ch;
    EXPECT_TRUE(mark == "▒" || mark == "░" || mark == "▓" || mark == "#") << mark;
    EXPECT_EQ(t.cols(9, 56, 69), repeat(mark, 8) + "  PASS");
    EXPECT_TRUE(all_drawable());
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for(kMenuStatus));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
    EXPECT_TRUE(terminal_restored(t));
}

INSTANTIATE_TEST_SUITE_P(Term, NonUtf8Locale, testing::Values("xterm-256color", "linux"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// ---------------------------------------------------------------------------------------
// No usable terminal, or one too small: a clear message on standard error, exit code 1,
// nothing drawn, no hang.

TEST(Refusals, NoUsableTerminalType) {
    struct Case {
        const char* name;
        std::optional<std::string> term;
        const char* says;   // part of the message
    };
    const Case cases[] = {
        {"TERM unset", std::nullopt, "TERM"},
        {"TERM empty", std::string(""), "TERM"},
        {"dumb", std::string("dumb"), "dumb"},
        {"unknown", std::string("no-such-terminal"), "no-such-terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOptions o = wxtest();
        o.term = c.term;
        o.stderr_to_pipe = true;
        TerminalSession t(o);
        ASSERT_TRUE(exits_with(t, 1));
        EXPECT_TRUE(t.terminal_output().empty()) << "something was drawn: " << t.terminal_output();
        EXPECT_EQ(t.captured_stderr().rfind("wxtest: ", 0), 0u) << t.captured_stderr();
        EXPECT_NE(t.captured_stderr().find("terminal"), std::string::npos) << t.captured_stderr();
        EXPECT_NE(t.captured_stderr().find(c.says), std::string::npos) << t.captured_stderr();
        EXPECT_FALSE(has_escape(t.captured_stderr()));
        EXPECT_TRUE(terminal_restored(t));
    }
    // The usage text needs no terminal at all.
    SessionOptions o = wxtest({"-H"});
    o.term = std::nullopt;
    TerminalSession t(o);
    ASSERT_TRUE(exits_with(t, 1));
    EXPECT_TRUE(t.shows(kUsage[0]));
}

TEST(Refusals, TerminalSmallerThan80x25) {
    struct Case {
        int cols, rows;
    };
    for (const Case& c : {Case{79, 25}, Case{80, 24}, Case{40, 10}}) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        SessionOptions o = wxtest();
        o.cols = c.cols;
        o.rows = c.rows;
        TerminalSession t(o);
        ASSERT_TRUE(exits_with(t, 1));
        const std::string& out = t.terminal_output();
        EXPECT_FALSE(has_escape(out)) << "something was drawn";
        EXPECT_NE(out.find("80x25"), std::string::npos) << out;
        EXPECT_NE(out.find(std::to_string(c.cols) + "x" + std::to_string(c.rows)), std::string::npos) << out;
        EXPECT_TRUE(terminal_restored(t));
    }
}

// A larger terminal is fine: the screen stands in its top-left 80x25 cells.
TEST(Refusals, LargerTerminalIsUsed) {
    SessionOptions o = wxtest();
    o.cols = 132;
    o.rows = 43;
    TerminalSession t(o);
    ASSERT_TRUE(pass_warning(t));
    EXPECT_EQ(t.cols(1, 79, 80), "═╗");
    EXPECT_TRUE(backdrop_at(t, 24, 1, 80));
    EXPECT_EQ(t.cols(10, 81, 132), std::string(52, ' '));
    EXPECT_EQ(t.row(30), std::string(132, ' '));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
}

// ---------------------------------------------------------------------------------------
// Resizing while running.

TEST(Resize, TooSmallShowsANoticeAndBackRepaints) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    ASSERT_TRUE(t.settle());
    const Snapshot menu = snapshot(t);

    t.resize(20, 60);
    // The notice is two lines, which may reach the terminal in two writes.
    ASSERT_TRUE(t.wait_for("The terminal is 60x20."));
    ASSERT_TRUE(t.wait_for("wxtest needs 80x25."));
    t.resize(25, 80);
    ASSERT_TRUE(t.wait_until([&] { return snapshot(t) == menu; }, "the main menu to be repainted whole"));

    // Larger and back: nothing lost either.
    t.resize(30, 100);
    ASSERT_TRUE(t.wait_until(
        [&] { return t.cols(2, 8, 72) == kTitleLine && t.cols(2, 81, 100) == std::string(20, ' '); },
        "the screen in the larger window"));
    t.resize(25, 80);
    ASSERT_TRUE(t.wait_until([&] { return snapshot(t) == menu; }, "the main menu again"));

    // Still answering keys.
    t.press(Key::Down);
    ASSERT_TRUE(back_at_menu(t, 2));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
}

TEST(Resize, DuringTheAdvancedRun) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    ASSERT_TRUE(start_advanced_run(t));
    t.resize(24, 80);
    ASSERT_TRUE(t.wait_for("The terminal is 80x24."));
    t.resize(25, 80);
    ASSERT_TRUE(t.wait_for(kAdvancedStatus));
    ASSERT_TRUE(t.wait_until(
        [&] {
            return t.cols(7, 2, 3) == "╔═" && t.cols(23, 75, 76) == "═╝" &&
                   t.cols(22, 4, 14) == "Runt Frame " && t.cols(6, 17, 26) == " Adapter1 ";
        },
        "the panel repainted"));
    // The run went on: the count keeps changing.
    const std::string before = t.cols(9, 18, 25);
    ASSERT_TRUE(t.wait_until([&] { return t.cols(9, 18, 25) != before; }, "the transmit count to move on"));
    t.press(Key::Esc);
    ASSERT_TRUE(t.wait_for("TX Perf"));
    t.press(Key::Enter);
    ASSERT_TRUE(back_at_menu(t, 3));
}

// ---------------------------------------------------------------------------------------
// Terminating signals end the program promptly, with the terminal restored, at the menu
// and inside the advanced run's busy loop.

struct SignalCase {
    int sig;
    bool in_run;
};

std::ostream& operator<<(std::ostream& o, const SignalCase& c) {
    return o << strsignal(c.sig) << (c.in_run ? " in the advanced run" : " at the menu");
}

class Signals : public testing::TestWithParam<SignalCase> {};

TEST_P(Signals, EndPromptlyWithTheTerminalRestored) {
    const SignalCase& c = GetParam();
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    if (c.in_run) {
        ASSERT_TRUE(start_advanced_run(t));
    }
    t.send_signal(c.sig);
    ASSERT_TRUE(t.wait_exit(5s));
    const ExitStatus& e = t.exit_status();
    EXPECT_TRUE(e.exited && e.code == 128 + c.sig) << e.describe();
    EXPECT_TRUE(terminal_restored(t));
}

// The name of a signal in a test name: its abbreviation, RTMIN+n for the real-time ones.
std::string signal_name(int sig) {
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "RTMIN" + std::to_string(sig - SIGRTMIN);
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? abbrev : std::to_string(sig);
}

std::string signal_case_name(const testing::TestParamInfo<SignalCase>& info) {
    return signal_name(info.param.sig) + (info.param.in_run ? "_InRun" : "_AtMenu");
}

INSTANTIATE_TEST_SUITE_P(Each, Signals,
                         testing::Values(SignalCase{SIGINT, false}, SignalCase{SIGTERM, false},
                                         SignalCase{SIGHUP, false}, SignalCase{SIGQUIT, false},
                                         SignalCase{SIGINT, true}, SignalCase{SIGTERM, true},
                                         SignalCase{SIGHUP, true}, SignalCase{SIGQUIT, true}),
                         signal_case_name);

// Signals nobody sends on purpose, or a timer or a limit sends: each ends the program as
// SIGTERM does, never leaving the terminal raw on the alternate screen.
INSTANTIATE_TEST_SUITE_P(Stray, Signals,
                         testing::Values(SignalCase{SIGUSR1, false}, SignalCase{SIGUSR2, false},
                                         SignalCase{SIGALRM, false}, SignalCase{SIGVTALRM, false},
                                         SignalCase{SIGPROF, false}, SignalCase{SIGXCPU, false},
                                         SignalCase{SIGSYS, false}, SignalCase{SIGTRAP, false},
                                         SignalCase{SIGPOLL, false}, SignalCase{SIGPWR, false},
                                         SignalCase{SIGRTMIN, false}, SignalCase{SIGRTMAX, false},
                                         SignalCase{SIGUSR1, true}, SignalCase{SIGRTMIN + 3, true}),
                         signal_case_name);

// Keys that make signals: Ctrl+C in the busy loop is an interrupt, not a key.
TEST(SignalKeys, CtrlCEndsTheRun) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    ASSERT_TRUE(start_advanced_run(t));
    t.send_raw("\x03");
    ASSERT_TRUE(t.wait_exit(5s));
    EXPECT_TRUE((t.exit_status().exited && t.exit_status().code == 128 + SIGINT) ||
                t.exit_status().signal == SIGINT)
        << t.exit_status().describe();
    EXPECT_TRUE(terminal_restored(t));
}

// The terminal going away (its window closed) ends the program, also in the busy loop.
TEST(SignalKeys, HangUpEndsTheRun) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    ASSERT_TRUE(start_advanced_run(t));
    t.hang_up();
    ASSERT_TRUE(t.wait_exit(5s));
    EXPECT_FALSE(t.exit_status().exited && t.exit_status().code == 0) << t.exit_status().describe();
}

// ---------------------------------------------------------------------------------------
// Job control: stopped, the terminal belongs to the shell; continued, the screen is
// painted again whatever the shell did to it meanwhile.

void shell_draws_over_the_screen(TerminalSession& t) {
    // Both screens wiped, a prompt left behind.
    t.scribble("\x1b[?1049h\x1b[2J\x1b[?1049l\x1b[2J\x1b[H[1]+  Stopped    wxtest\r\n$ ");
}

TEST(JobControl, StopAndContinueAtTheMenu) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    ASSERT_TRUE(t.settle());
    const Snapshot menu = snapshot(t);

    t.send_signal(SIGTSTP);
    ASSERT_TRUE(t.wait_stopped(5s));
    t.pump(50);
    EXPECT_TRUE(terminal_restored(t)) << "while stopped";
    shell_draws_over_the_screen(t);
    t.send_signal(SIGCONT);
    ASSERT_TRUE(t.wait_until([&] { return snapshot(t) == menu; }, "the main menu repainted after the stop"));
    t.press(Key::Down);
    ASSERT_TRUE(back_at_menu(t, 2));

    // Ctrl+Z from the keyboard does the same.
    t.send_raw("\x1a");
    ASSERT_TRUE(t.wait_stopped(5s));
    shell_draws_over_the_screen(t);
    t.send_signal(SIGCONT);
    ASSERT_TRUE(back_at_menu(t, 2));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
    EXPECT_TRUE(terminal_restored(t));
}

TEST(JobControl, StopAndContinueDuringTheAdvancedRun) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    ASSERT_TRUE(start_advanced_run(t));
    t.send_signal(SIGTSTP);
    ASSERT_TRUE(t.wait_stopped(5s));
    t.pump(50);
    EXPECT_TRUE(terminal_restored(t)) << "while stopped";
    shell_draws_over_the_screen(t);
    t.send_signal(SIGCONT);
    ASSERT_TRUE(t.wait_until(
        [&] {
            return t.cols(7, 2, 3) == "╔═" && t.cols(22, 4, 14) == "Runt Frame " &&
                   t.cols(6, 17, 26) == " Adapter1 " && bool(status_line_is(t, kAdvancedStatus));
        },
        "the panel repainted"));
    const std::string before = t.cols(9, 18, 25);
    ASSERT_TRUE(t.wait_until([&] { return t.cols(9, 18, 25) != before; }, "the run to go on"));
    t.press(Key::Esc);
    ASSERT_TRUE(t.wait_for("TX Perf"));
    t.press(Key::Enter);
    ASSERT_TRUE(back_at_menu(t, 3));
}

// ---------------------------------------------------------------------------------------
// Keys that mean nothing to the main menu change nothing, whatever their bytes.

TEST(Keys, NoiseAtTheMenuChangesNothing) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    ASSERT_TRUE(t.settle());
    const Snapshot menu = snapshot(t);
    t.send_raw(std::string("\0", 1));   // Ctrl+Space
    t.type("HKMPhkmp0123 ;,.");         // letters with the scan codes of the arrows
    t.press({Key::PageUp, Key::PageDown, Key::Home, Key::End, Key::Insert, Key::Delete, Key::F5, Key::F10,
             Key::Tab, Key::Backspace});
    t.send_raw(std::string(3000, '7'));   // a paste
    // Down and Up again: once the highlight is back, every key before them has been read.
    t.press(Key::Down);
    ASSERT_TRUE(back_at_menu(t, 2));
    t.press(Key::Up);
    ASSERT_TRUE(t.wait_until([&] { return snapshot(t) == menu; }, "the menu exactly as before"));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
}

// Alt+X reaches the terminal as ESC X; the program takes it as the PC does, one
// extended key, so it neither declines at the warning, nor leaves the main menu, nor
// abandons an edit. ESC on its own is still ESC.
TEST(Keys, AltLetterIsNotEsc) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(t.wait_for(kPressAnyKey));
    t.send_raw("\x1bx");
    ASSERT_TRUE(t.wait_until([&] { return main_menu_shows(t, 1); }, "the main menu, not a decline"));
    t.send_raw("\x1bx");
    t.send_raw("\x1bQ");
    t.press(Key::Down);
    ASSERT_TRUE(back_at_menu(t, 2));
    EXPECT_TRUE(t.running());

    choose(t, 2, 4);
    ASSERT_TRUE(t.wait_for(" Setting the Operation parameter "));
    t.press(Key::Enter);
    ASSERT_TRUE(t.wait_for("Start Length(60-1514)"));
    t.type("7");
    t.send_raw("\x1bx");
    t.type("5");
    t.press(Key::Enter);
    ASSERT_TRUE(
        t.wait_until([&] { return t.cols(7, 60, 64) == "   75"; }, "the edit to go on through Alt+X"));
    t.press(Key::Esc);
    ASSERT_TRUE(back_at_menu(t, 4));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
}

// A key whose sequence the terminal description does not list (newer keyboards' extra
// keys, other terminals' modifier encodings) is one unknown key, not ESC followed by
// letters: on the PC such a key does nothing in the menu.
TEST(Keys, UnknownKeySequenceIsNotEsc) {
    TerminalSession t(wxtest());
    ASSERT_TRUE(pass_warning(t));
    t.send_raw("\x1b[99~");
    t.send_raw("\x1b[1;9Q");
    t.press(Key::Down);
    ASSERT_TRUE(back_at_menu(t, 2));
    EXPECT_TRUE(t.running());
}

// ---------------------------------------------------------------------------------------
// Standard output redirected to a file: it gets the program's text and nothing else; the
// screen is drawn on the terminal.

TEST(Redirected, StandardOutputKeepsOnlyTheText) {
    {
        SCOPED_TRACE("-H");
        SessionOptions o = wxtest({"-H"});
        o.stdout_to_pipe = true;
        TerminalSession t(o);
        ASSERT_TRUE(exits_with(t, 1));
        EXPECT_EQ(t.captured_stdout(), usage_text());
        EXPECT_TRUE(t.terminal_output().empty()) << t.terminal_output();
    }
    {
        SCOPED_TRACE("no adapter, -T");
        SessionOptions o = wxtest({"-T"}, "none");
        o.stdout_to_pipe = true;
        TerminalSession t(o);
        ASSERT_TRUE(exits_with(t, 2));
        EXPECT_EQ(t.captured_stdout(), kNotFound);
        EXPECT_TRUE(terminal_restored(t));
    }
    {
        SCOPED_TRACE("no adapter, the warning on the terminal");
        SessionOptions o = wxtest({}, "none");
        o.stdout_to_pipe = true;
        TerminalSession t(o);
        ASSERT_TRUE(t.wait_for(kPressAnyKey));
        t.press(Key::Enter);
        ASSERT_TRUE(exits_with(t, 2));
        EXPECT_EQ(t.captured_stdout(), kNotFound);
        EXPECT_TRUE(terminal_restored(t));
    }
    {
        SCOPED_TRACE("a whole session");
        SessionOptions o = wxtest();
        o.stdout_to_pipe = true;
        TerminalSession t(o);
        ASSERT_TRUE(pass_warning(t));
        t.press(Key::Esc);
        ASSERT_TRUE(exits_with(t, 0));
        EXPECT_EQ(t.captured_stdout(), "");
        EXPECT_TRUE(terminal_restored(t));
    }
}

// ---------------------------------------------------------------------------------------
// Bad inputs from the environment and the working directory.

TEST(BadInput, WxtestSimWordIsNamedAndNothingIsDrawn) {
    const char* cases[] = {"irq=16",    "base=zz",   "bogus",        "fault=unknown",     "none base=300",
                           "mac=1:2:3", "io=nibble", "base=300,300", "fault=wire-noise:0"};
    for (const char* bench : cases) {
        SCOPED_TRACE(bench);
        SessionOptions o = wxtest({}, bench);
        o.stderr_to_pipe = true;
        TerminalSession t(o);
        ASSERT_TRUE(exits_with(t, 1));
        EXPECT_TRUE(t.terminal_output().empty()) << t.terminal_output();
        // The message names the word that is wrong.
        std::string word = bench;
        if (word.find(' ') != std::string::npos) word = word.substr(0, word.find(' '));
        EXPECT_NE(t.captured_stderr().find("\"" + word + "\""), std::string::npos) << t.captured_stderr();
        EXPECT_FALSE(has_escape(t.captured_stderr()));
    }
}

// Words echoed in a message reach the user's terminal: control bytes in them show
// escaped, never act (here: clear the screen, colour the text, ring the bell).
TEST(BadInput, EchoedWordsShowControlBytesEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"irq=\x1b[2J", "\"irq=\\x1B[2J\""},
        {"\x1b[31mred\x07=1", "\"\\x1B[31mred\\x07=1\""},
        {"pcap=/nonexistent/\x1b[31mred", "/nonexistent/\\x1B[31mred"},
    };
    for (const auto& [bench, shown] : cases) {
        SCOPED_TRACE(shown);
        SessionOptions o = wxtest({}, bench);
        o.stderr_to_pipe = true;
        TerminalSession t(o);
        ASSERT_TRUE(exits_with(t, 1));
        EXPECT_NE(t.captured_stderr().find(shown), std::string::npos) << t.captured_stderr();
        EXPECT_FALSE(has_escape(t.captured_stderr()));
        EXPECT_EQ(t.captured_stderr().find('\x07'), std::string::npos);
    }
}

// A capture file that cannot be written, or must not be, is found before anything is
// drawn: a message naming it, exit code 1, and what was there is still there.
TEST(BadInput, CaptureTargetsRefusedBeforeAnythingIsDrawn) {
    struct Case {
        const char* path;
        void (*prepare)(const std::string& dir);
        const char* says;
    };
    const Case cases[] = {
        {"/nonexistent/dir/x.pcap", nullptr, "No such file or directory"},
        {"/dev/full", nullptr, "a device"},
        {"/dev/tty", nullptr, "a terminal"},   // the program's own screen
        {"customer.dat", nullptr, "customer.dat"},
        {"link.pcap",
         [](const std::string& dir) { (void)!symlink("customer.dat", (dir + "/link.pcap").c_str()); },
         "symbolic link"},
        {"pipe", [](const std::string& dir) { mkfifo((dir + "/pipe").c_str(), 0600); }, "nothing reads"},
        // Another name of a file: the capture would write over that file too.
        {"twin.pcap",
         [](const std::string& dir) {
             std::ofstream(dir + "/original") << "kept";
             (void)!link((dir + "/original").c_str(), (dir + "/twin.pcap").c_str());
         },
         "it has more than one name (a hard link); name a file of its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SessionOptions o = wxtest({}, std::string("pcap=") + c.path);
        o.customer_file = "kept\nas it was\n";
        if (c.prepare != nullptr) o.prepare = c.prepare;
        o.stderr_to_pipe = true;
        TerminalSession t(o);
        ASSERT_TRUE(exits_with(t, 1));
        EXPECT_TRUE(t.terminal_output().empty()) << t.terminal_output();
        EXPECT_NE(t.captured_stderr().find(std::string("the capture file ") + c.path + ": "),
                  std::string::npos)
            << t.captured_stderr();
        EXPECT_NE(t.captured_stderr().find(c.says), std::string::npos) << t.captured_stderr();
        std::ifstream kept(t.directory() + "/customer.dat");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept\nas it was\n");
    }
}

// Writes into the capture file fail while the run goes on: the capture stops, the run
// does not, and once the screen is reset the user reads why, in the shell.

// A process that reads the first `bytes` bytes from the named pipe and quits; it has the
// pipe open when this returns. Its own process, so that no other holds the pipe open.
pid_t start_pipe_reader(const std::string& path, size_t bytes) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) _exit(1);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        (void)!write(ready[1], "r", 1);
        char buf[4096];
        size_t got = 0;
        while (got < bytes) {
            const ssize_t n = read(fd, buf, std::min(sizeof buf, bytes - got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) continue;   // no writer yet
            got += size_t(n);
        }
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {}
    close(ready[0]);
    return c == 'r' ? pid : -1;
}

// Stops a run started by -T, leaves the main menu, and checks the way out.
testing::AssertionResult stop_direct_run_and_exit(TerminalSession& t) {
    t.press(Key::Esc);
    if (auto r = t.wait_for("TX Perf"); !r) return r;
    t.press(Key::Enter);
    if (auto r = t.wait_until([&] { return main_menu_shows(t, 1); }, "the main menu"); !r) return r;
    t.press(Key::Esc);
    if (auto r = exits_with(t, 0); !r) return r;
    return terminal_restored(t);
}

TEST(CaptureFailure, PipeReaderQuitsDuringTheRun) {
    static pid_t reader = -1;
    SessionOptions o = wxtest({"-T", "-M1"}, "pcap=pipe");
    o.prepare = [](const std::string& dir) {
        ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
        reader = start_pipe_reader(dir + "/pipe", 20000);   // some 100 frames
        ASSERT_GT(reader, 0);
    };
    TerminalSession t(o);
    // The reader quits of its own accord; the writes after it meet a broken pipe.
    int status = 0;
    ASSERT_TRUE(
        t.wait_until([&] { return waitpid(reader, &status, WNOHANG) == reader; }, "the reader to quit"));
    ASSERT_TRUE(t.wait_for(kAdvancedStatus));
    const std::string before = t.cols(9, 18, 25);
    ASSERT_TRUE(t.wait_until([&] { return t.cols(9, 18, 25) > before; }, "the run to go on"));
    ASSERT_TRUE(stop_direct_run_and_exit(t));
    EXPECT_TRUE(t.shows("wxtest: the capture to pipe stopped: Broken pipe; it holds the first "))
        << t.screen_text();
}

// A process that opens the named pipe and then reads nothing, as a reader whose output
// is held (a pager, a stopped job) does; it has the pipe open when made, and is killed
// with the object.
struct SilentPipeReader {
    explicit SilentPipeReader(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            if (open(path.c_str(), O_RDONLY | O_NONBLOCK) < 0) _exit(1);
            (void)!write(ready[1], "r", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char c = 0;
        while (read(ready[0], &c, 1) < 0 && errno == EINTR) {}
        close(ready[0]);
        if (c != 'r') pid = -1;
    }
    ~SilentPipeReader() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
};

// The line on standard error, as far as the terminal's first row of it shows.
constexpr const char* kReaderStopped =
    "wxtest: the capture to pipe stopped: its reader stopped reading; it holds the";

// Far more frames than the capture's backlog and the pipe hold: at 100 Mbit/s the sweep's
// frames, each recorded as sent and as received, give some 4 MB in 1,500 frames sent.
testing::AssertionResult run_past_the_backlog(TerminalSession& t) {
    if (auto r = t.wait_for(kAdvancedStatus); !r) return r;
    return t.wait_until([&] { return t.cols(9, 18, 25) >= "00004000"; }, "the run to go on past the backlog");
}

// The reader stops reading: the run goes on, its keys are answered, and the capture stops
// once its backlog is full, saying so.
TEST(CaptureFailure, PipeReaderStopsReadingDuringTheRun) {
    static std::unique_ptr<SilentPipeReader> reader;
    SessionOptions o = wxtest({"-T", "-M4"}, "pcap=pipe");
    o.prepare = [](const std::string& dir) {
        ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
        reader = std::make_unique<SilentPipeReader>(dir + "/pipe");
        ASSERT_GT(reader->pid, 0);
    };
    TerminalSession t(o);
    ASSERT_TRUE(run_past_the_backlog(t));
    ASSERT_TRUE(stop_direct_run_and_exit(t));
    EXPECT_TRUE(t.shows(kReaderStopped)) << t.screen_text();
    reader.reset();
}

// Ctrl+C while the capture waits for a reader that takes nothing: the program ends as
// an interrupt ends it, the capture stopping on the way out and saying so.
TEST(CaptureFailure, CtrlCWhileThePipesReaderStopsReading) {
    static std::unique_ptr<SilentPipeReader> reader;
    SessionOptions o = wxtest({"-T", "-M4"}, "pcap=pipe");
    o.prepare = [](const std::string& dir) {
        ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
        reader = std::make_unique<SilentPipeReader>(dir + "/pipe");
        ASSERT_GT(reader->pid, 0);
    };
    TerminalSession t(o);
    ASSERT_TRUE(t.wait_for(kAdvancedStatus));
    ASSERT_TRUE(t.wait_until([&] { return t.cols(9, 18, 25) >= "00000A00"; }, "the backlog to fill"));
    t.send_raw("\x03");
    ASSERT_TRUE(t.wait_exit(5s));
    EXPECT_TRUE(t.exit_status().exited && t.exit_status().code == 128 + SIGINT) << t.exit_status().describe();
    EXPECT_TRUE(terminal_restored(t));
    EXPECT_TRUE(t.shows(kReaderStopped)) << t.screen_text();
    reader.reset();
}

TEST(CaptureFailure, FileSizeLimitDuringTheRun) {
    SessionOptions o = wxtest();
    o.program = "/bin/sh";
    o.args = {"-c", "ulimit -f 64; exec " + wxtest_path() + " -T -M1"};   // 64 blocks of 512 bytes
    o.bench = "pcap=cap.pcap";
    TerminalSession t(o);
    ASSERT_TRUE(t.wait_until([&] { return t.shows(kAdvancedStatus) && t.cols(9, 18, 25) >= "00000400"; },
                             "more frames than the limit lets the file hold"));
    ASSERT_TRUE(stop_direct_run_and_exit(t));
    EXPECT_TRUE(t.shows("wxtest: the capture to cap.pcap stopped: File too large; it holds the first "))
        << t.screen_text();
    // Whole records only: tcpdump reads it to the end without a word of complaint.
    const std::string path = t.directory() + "/cap.pcap";
    std::string complaints;
    if (FILE* p = popen(("tcpdump -r '" + path + "' -nn 2>&1 >/dev/null").c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p) != nullptr) complaints += buf;
        pclose(p);
    }
    EXPECT_EQ(complaints,
              "reading from file " + path + ", link-type EN10MB (Ethernet), snapshot length 65535\n");
}

TEST(BadInput, CustomerFileLinesOnTheTitleScreen) {
    SessionOptions o = wxtest();
    std::string file = "This first line is never shown\r\n";
    for (int k = 2; k <= 9; ++k)
        file += "Line " + std::to_string(k) + " " + std::string(40, static_cast<char>('a' + k)) + "\r\n";
    file += "Line 10 is past the box\n";
    o.customer_file = file;
    TerminalSession t(o);
    ASSERT_TRUE(pass_warning(t));
    // The box (3, 8)-(78, 18); the menu covers its left part, so the lines show from
    // column 29 on: character 24 of each line.
    EXPECT_EQ(t.cols(8, 29, 78), repeat("═", 49) + "╗");
    EXPECT_EQ(t.cols(18, 29, 78), repeat("═", 49) + "╝");
    for (int k = 2; k <= 9; ++k) {
        const std::string line =
            "Line " + std::to_string(k) + " " + std::string(40, static_cast<char>('a' + k));
        EXPECT_EQ(t.cols(k + 8, 29, 5 + static_cast<int>(line.size())), line.substr(23)) << "line " << k;
        EXPECT_TRUE(t.attrs_are(k + 8, 29, 5 + static_cast<int>(line.size()), 0x1F)) << "line " << k;
    }
    EXPECT_FALSE(t.shows("past the box"));
    EXPECT_FALSE(t.shows("never shown"));
}

// A customer.dat that is not a regular file: no box, as for a missing one, and never a
// wait (a named pipe that nobody writes would hold the title screen for ever).
TEST(BadInput, CustomerFileThatIsNotAFile) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
    };
    const Case cases[] = {
        {"directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
        {"named pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"terminal", [](const std::string& path) { ASSERT_EQ(symlink("/dev/tty", path.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOptions o = wxtest();
        o.prepare = [&c](const std::string& dir) { c.make(dir + "/customer.dat"); };
        TerminalSession t(o);
        ASSERT_TRUE(pass_warning(t));
        for (int r = 8; r <= 18; ++r)
            EXPECT_TRUE(backdrop_at(t, r, 30, 80)) << "row " << r << "\n" << t.screen_text();
        t.press(Key::Esc);
        ASSERT_TRUE(exits_with(t, 0));
    }
}

TEST(BadInput, CustomerFileOfArbitraryBytes) {
    std::mt19937 rng(7300);
    std::string junk(8192, '\0');
    for (char& c : junk) c = static_cast<char>(rng() & 0xFF);
    SessionOptions o = wxtest();
    o.customer_file = junk;
    TerminalSession t(o);
    ASSERT_TRUE(pass_warning(t));
    EXPECT_EQ(t.cols(2, 8, 72), kTitleLine);
    EXPECT_TRUE(backdrop_at(t, 19, 1, 80));
    EXPECT_TRUE(backdrop_at(t, 24, 1, 80));
    EXPECT_EQ(t.cols(8, 78, 78), "╗");
    choose(t, 1, 2);
    ASSERT_TRUE(t.wait_for(kBasicDone));
    t.press(Key::Enter);
    ASSERT_TRUE(back_at_menu(t, 2));
    t.press(Key::Esc);
    ASSERT_TRUE(exits_with(t, 0));
    EXPECT_TRUE(terminal_restored(t));
}

}   // namespace
}   // namespace e2e
