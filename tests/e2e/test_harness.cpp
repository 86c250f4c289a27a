// The terminal harness itself, against small shell programs whose output is known, so
// that a failing end-to-end test points at the program and not at the harness.
#include <array>
#include <csignal>

#include "e2e/terminal_session.h"

namespace e2e {
namespace {

// The whole script travels as one argument after -c, so quoting and semicolons inside it are read
// by the shell itself. Fields not set here keep the defaults of SessionOptions, and a test
// overrides them before it opens the session.
SessionOptions shell(std::string script) {
    SessionOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
}

TEST(Harness, ReadsTextAndColoursAsPcAttributes) {
    struct Case {
        const char* name;
        const char* sgr;   // what the program writes before "AB"
        std::optional<bool> bold_is_bright;
        // Low four bits foreground, bits 4-6 background, bit 7 blink, in PC colour order rather
        // than ANSI order. ANSI 33 on 41 is yellow (3) on red (1), which become PC 6 and 4, so
        // 0x46; bold counted as bright adds 8 and gives 0x4E.
        uint8_t attr;   // the PC attribute it means
    };
    const Case cases[] = {
        {"default colours", "\033[0m", false, 0x07},
        {"yellow on blue, 16 colours", "\033[44;93m", false, 0x1E},
        {"white on red via 256-colour index", "\033[48;5;1;38;5;15m", false, 0x4F},
        {"bold yellow on red, 8 colours", "\033[0;1;33;41m", true, 0x4E},
        {"bold is only bold on a 16-colour terminal", "\033[0;1;33;41m", false, 0x46},
        {"blinking white on red", "\033[0;5;97;41m", false, 0xCF},
        {"black on light grey", "\033[0;30;47m", false, 0x70},
        {"reverse of the default colours", "\033[0;7m", false, 0x70},
        {"cyan on brown", "\033[0;36;43m", false, 0x63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cursor sequence is spelled out for printf to expand, while c.sgr already holds real
        // escape bytes. The sleep keeps the program alive while its cells are examined.
        SessionOptions o = shell(std::string("printf '\\033[3;5H") + c.sgr + "AB\\033[0m'; sleep 5");
        o.bold_is_bright = c.bold_is_bright;
        TerminalSession t(o);
        ASSERT_TRUE(t.wait_for("AB"));
        EXPECT_EQ(t.cols(3, 5, 6), "AB");
        // attr() takes column then row, whereas cols() takes the row first, then an inclusive
        // range of columns.
        EXPECT_EQ(t.attr(5, 3), c.attr);
        EXPECT_EQ(t.attr(6, 3), c.attr);
        EXPECT_TRUE(t.attrs_are(3, 5, 6, c.attr));
    }
}

TEST(Harness, DecodesLineDrawingInBothCharacterSetModes) {
    {
        // The octal bytes are the UTF-8 forms of the three characters: 342 225 224 is E2 95 94,
        // the corner ╔.
        TerminalSession t(shell("printf '\\342\\225\\224\\342\\225\\220\\342\\226\\221'; sleep 5"));
        ASSERT_TRUE(t.wait_for("╔═░"));
    }
    {
        // A non-UTF-8 terminal: the DEC line-drawing set works, UTF-8 is garbage.
        SessionOptions o = shell("printf '\\033(0lqa\\033(B|\\342\\225\\220|'; sleep 5");
        o.utf8 = false;
        TerminalSession t(o);
        ASSERT_TRUE(t.wait_for("┌─▒|"));
        // l, q and a must fill one cell apiece and ESC ( B must bring ASCII back, which puts the
        // first bar in column 4.
        EXPECT_EQ(t.cols(1, 4, 4), "|");
        EXPECT_EQ(t.row(1).find("═"), std::string::npos) << t.row(1);
    }
}

// A repeated character reaching the last column stays on its row, as in a real terminal.
TEST(Harness, ExpandsRepeatedCharacters) {
    for (bool utf8 : {true, false}) {
        SessionOptions o =
            shell("printf '\\033[2;1Hab\\033[77bZ\\033[3;1H\\033(0q\\033[3b\\033(Bx'; sleep 5");
        o.utf8 = utf8;
        TerminalSession t(o);
        ASSERT_TRUE(t.wait_for("x"));
        // One 'a', the 'b' itself plus 77 repeats, then 'Z': 1 + 78 + 1 fills the 80 columns
        // exactly, with nothing wrapped to row 3.
        EXPECT_EQ(t.row(2), "a" + std::string(78, 'b') + "Z");
        // The repeat has to apply to the character after translation: one q and three repeats give
        // four line cells, not four letters.
        EXPECT_EQ(t.cols(3, 1, 6), "────x ");
    }
}

TEST(Harness, CollectsTheExitStatus) {
    {
        TerminalSession t(shell("exit 3"));
        ASSERT_TRUE(t.wait_exit());
        EXPECT_TRUE(t.exit_status().exited);
        EXPECT_EQ(t.exit_status().code, 3);
    }
    {
        // $$ is the shell's own process id, so it dies by the signal and never reaches a normal
        // exit.
        TerminalSession t(shell("kill -TERM $$"));
        ASSERT_TRUE(t.wait_exit());
        EXPECT_FALSE(t.exit_status().exited);
        EXPECT_EQ(t.exit_status().signal, SIGTERM);
    }
}

TEST(Harness, ReportsTheScreenWhenAWaitTimesOut) {
    TerminalSession t(shell("printf 'visible text'; sleep 5"));
    ASSERT_TRUE(t.wait_for("visible text"));
    testing::AssertionResult r = t.wait_for("never shown", 100ms);
    ASSERT_FALSE(r);
    std::string msg = r.message();
    EXPECT_NE(msg.find("never shown"), std::string::npos);
    // The failure text carries a dump of the screen with numbered rows, so both the missing text
    // and what was there instead can be read from it.
    EXPECT_NE(msg.find(" 1  |visible text"), std::string::npos) << msg;
}

// Keys arrive as the terminal sends them: cursor keys follow the application-cursor mode
// the program asked for.
TEST(Harness, SendsKeysAsTheTerminalEncodesThem) {
    struct Case {
        const char* name;
        const char* mode;
        Key key;
        const char* bytes;   // as od prints them
    };
    const Case cases[] = {
        {"Up, normal cursor keys", "", Key::Up, "1b 5b 41"},
        {"Up, application cursor keys", "\\033[?1h", Key::Up, "1b 4f 41"},
        {"Left, application cursor keys", "\\033[?1h", Key::Left, "1b 4f 44"},
        {"F1", "", Key::F1, "1b 4f 50"},
        {"F5", "", Key::F5, "1b 5b 31 35 7e"},
        {"Delete", "", Key::Delete, "1b 5b 33 7e"},
        {"Enter", "", Key::Enter, "0d"},
        {"Esc", "", Key::Esc, "1b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each byte takes two hex digits and a space, except that the last has no space: "1b 5b
        // 41" is 8 characters, and (8 + 1) / 3 is 3.
        const int n = static_cast<int>((std::string(c.bytes).size() + 1) / 3);
        // Raw mode is set before "ready" is printed, so no key is sent while the terminal would
        // still echo it, turn Enter into a newline or hold input back for a full line. dd ends
        // after exactly n bytes, which lets od print them.
        TerminalSession t(shell(std::string("stty raw -echo; printf '") + c.mode +
                                "ready\\r\\n'; dd bs=1 count=" + std::to_string(n) +
                                " 2>/dev/null | od -An -tx1; stty sane; sleep 5"));
        ASSERT_TRUE(t.wait_for("ready"));
        t.press(c.key);
        ASSERT_TRUE(t.wait_for(c.bytes));
    }
}

TEST(Harness, ResizesTheTerminal) {
    // The trap is in place before "ready" appears, so the resize cannot come too early. A shell
    // runs a trap once its current command ends, hence the very short sleeps.
    TerminalSession t(shell("trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done"));
    ASSERT_TRUE(t.wait_for("ready"));
    t.resize(30, 100);
    ASSERT_TRUE(t.wait_for("30 100"));
    EXPECT_EQ(t.rows(), 30);
    EXPECT_EQ(t.columns(), 100);
}

// The program runs in a foreground process group of its own, so a stop signal stops it
// (a process group without a shell would have it discarded by the kernel).
TEST(Harness, StopsAndContinuesTheProgram) {
    // The shell stops itself, so "resumed" can be printed only after something continues it.
    TerminalSession t(shell("echo ready; kill -TSTP $$; echo resumed; sleep 5"));
    ASSERT_TRUE(t.wait_for("ready"));
    ASSERT_TRUE(t.wait_stopped());
    EXPECT_FALSE(t.shows("resumed"));
    t.send_signal(SIGCONT);
    ASSERT_TRUE(t.wait_for("resumed"));
    // The text may reach the screen before the session has noticed the change of state, so this
    // polls instead of checking once.
    EXPECT_TRUE(t.wait_until([&] { return !t.stopped(); }, "the session to see the program continue"));
}

// The palette as xterm's and the Linux console's sequences leave it, whatever pieces the
// output arrives in; the Linux sequences are kept from the emulator, everything else not.
TEST(Harness, TracksThePaletteSequences) {
    struct Case {
        bool linux_console;
        std::string bytes;
        std::string passed;   // what reaches the emulator
        std::array<int, 16> want;
        int sequences;
    };
    std::array<int, 16> own;
    // -1 marks a colour that no sequence has set, or that a reset has given back to the terminal.
    own.fill(-1);
    std::array<int, 16> set1 = own, set2 = own;
    set1[1] = 0xAA0000;
    set1[15] = 0xFFFFFF;
    set2[3] = 0xAA5500;
    const Case cases[] = {
        {false, "a\x1b]4;1;rgb:AA/00/00\x1b\\b\x1b]4;15;rgb:FFFF/FFFF/FFFF\ac",
         "a\x1b]4;1;rgb:AA/00/00\x1b\\b\x1b]4;15;rgb:FFFF/FFFF/FFFF\ac", set1, 2},
        {false, "\x1b]4;1;rgb:AA/00/00\x1b\\\x1b]104\a\x1b[1mx",
         "\x1b]4;1;rgb:AA/00/00\x1b\\\x1b]104\a\x1b[1mx", own, 2},
        {false, "\x1b]4;3;rgb:AA/55/00;1;rgb:AA/00/00\a\x1b]104;1\a",
         "\x1b]4;3;rgb:AA/55/00;1;rgb:AA/00/00\a\x1b]104;1\a", set2, 2},
        {false, "\x1b]0;title\a\x1b\x1b[H", "\x1b]0;title\a\x1b\x1b[H", own, 0},
        {true, "a\x1b]P1aa0000b\x1b]PFffffff\x1b[0mc", "ab\x1b[0mc", set1, 2},
        {true, "\x1b]P1aa0000\x1b]Rz", "z", own, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // Whole, and cut in two at every place.
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            // A new tracker for each cut keeps state from leaking between runs. Cuts at 0 and at
            // the full size pass everything in one call beside an empty one, and the two results
            // are joined because a sequence may be split between them.
            PaletteTracker p(c.linux_console);
            std::string passed = p.pass(c.bytes.data(), cut);
            passed += p.pass(c.bytes.data() + cut, c.bytes.size() - cut);
            EXPECT_EQ(passed, c.passed) << "cut at " << cut;
            EXPECT_EQ(p.colours(), c.want) << "cut at " << cut;
            EXPECT_EQ(p.sequences(), c.sequences) << "cut at " << cut;
        }
    }
}

TEST(Harness, CapturesRedirectedStandardOutput) {
    SessionOptions o = shell("printf 'to the file'; printf 'to the terminal' >&2");
    o.stdout_to_pipe = true;
    TerminalSession t(o);
    // The program's exit means both streams have been written, so the checks that follow need no
    // waiting.
    ASSERT_TRUE(t.wait_exit());
    EXPECT_EQ(t.captured_stdout(), "to the file");
    EXPECT_TRUE(t.shows("to the terminal"));
    EXPECT_FALSE(t.shows("to the file"));
}

TEST(Harness, SeesTerminalModesLeftBehind) {
    TerminalSession t(shell("stty -echo -icanon"));
    ASSERT_TRUE(t.wait_exit());
    // The modes belong to the terminal, not to the process, so what stty changed can still be read
    // after it has exited.
    termios now = t.terminal_modes();
    EXPECT_TRUE(t.initial_modes().c_lflag & ECHO);
    EXPECT_FALSE(now.c_lflag & ECHO);
    EXPECT_FALSE(now.c_lflag & ICANON);
}

TEST(Harness, HangingUpEndsTheProgram) {
    // The loop has no end of its own, so the exit can come only from the hang-up.
    TerminalSession t(shell("echo ready; while :; do sleep 0.05; done"));
    ASSERT_TRUE(t.wait_for("ready"));
    t.hang_up();
    ASSERT_TRUE(t.wait_exit(10s));
    EXPECT_EQ(t.exit_status().signal, SIGHUP);
}

TEST(Harness, StartsInTheGivenSizeAndEnvironment) {
    SessionOptions o =
        shell("stty size; echo \"T=$TERM L=$LC_ALL S=$WXTEST_SIM\"; cat customer.dat; sleep 5");
    o.rows = 24;
    o.cols = 79;
    o.term = "linux";
    o.utf8 = false;
    o.bench = "none";
    o.customer_file = "line one\n";
    TerminalSession t(o);
    // cat runs last, so once its line shows, the two lines before it are there and can be checked
    // without waiting.
    ASSERT_TRUE(t.wait_for("line one"));
    EXPECT_TRUE(t.shows("24 79"));
    EXPECT_TRUE(t.shows("T=linux L=C S=none"));
}

}   // namespace
}   // namespace e2e
