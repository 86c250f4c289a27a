// The terminal backend on a pseudo-terminal: drawing, keys as the terminal sends them,
// the way back to the shell, and Ctrl+C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/keys.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "sim/pc.h"
#include "sim/tap_cable.h"
#include "support/sim_bench.h"

namespace {

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// A child process whose controlling terminal is a fresh pseudo-terminal; the test holds
// the other side.
class PtyChild {
public:
    PtyChild(const std::function<void()>& body, const char* term = "xterm-256color") {
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 25;
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
        // The modes as the shell leaves them, read before the child can change them.
        initial_ = modes();
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            if (login_tty(slave) != 0) std::_Exit(126);
            setenv("TERM", term, 1);
            unsetenv("LINES");
            unsetenv("COLUMNS");
            std::setlocale(LC_ALL, "C.UTF-8");
            body();
            std::_Exit(0);
        }
        close(slave);
    }
    ~PtyChild() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    bool started() const { return pid_ > 0; }
    termios modes() const {
        termios t{};
        tcgetattr(master_, &t);
        return t;
    }
    const termios& initial_modes() const { return initial_; }

    // Reads until the output holds text at or after from (true) or a few seconds pass.
    bool wait_for(const std::string& text, size_t from = 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (output_.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (!read_some(50) && exited_) return output_.find(text, from) != std::string::npos;
        }
        return true;
    }
    void send(const std::string& bytes) { (void)!write(master_, bytes.data(), bytes.size()); }

    // Reads everything up to the child's exit; returns its wait status.
    int finish() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!exited_ && std::chrono::steady_clock::now() < end) read_some(50);
        while (read_some(0)) {}
        return status_;
    }
    const std::string& output() const { return output_; }

    // The terminal goes away; returns the child's wait status (-1: it did not end).
    int hang_up() {
        close(master_);
        master_ = -1;
        for (int i = 0; i < 500 && !exited_; ++i) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
            else usleep(10000);
        }
        return exited_ ? status_ : -1;
    }

private:
    bool read_some(int timeout_ms) {
        if (master_ < 0) return false;
        pollfd p{master_, POLLIN, 0};
        bool got = false;
        if (poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                output_.append(buf, static_cast<size_t>(n));
                got = true;
            }
        }
        if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
        return got;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string output_;
    termios initial_{};
};

TEST(TerminalPty, DrawsReadsKeysAndGivesTheTerminalBack) {
    PtyChild child([] {
        terminal_console_install();
        out_print("before ");   // standard output, the screen not yet started
        con_set_attr(0x1E);
        con_clear();
        con_goto(10, 5);
        con_print("READY%c%c", 0xCD, 0xB0);
        int a = con_get_key();
        int b = con_get_key();
        int c = con_get_key();
        int d = con_get_key();
        int e = con_get_key();
        con_end();
        out_print("KEYS:%d,%d,%d,%d,%d", a, b, c, d, e);
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("READY═░")) << child.output();
    // Up in the keypad-transmit form, Enter, the Backspace byte, F1.
    child.send("\x1bOA");
    child.send("\r");
    child.send("\x7f");
    child.send("\x1bOP");
    int status = child.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string& out = child.output();
    EXPECT_EQ(out.rfind("before ", 0), 0u) << out;
    // After the alternate screen is left, the text lands in the shell.
    const size_t leave = out.rfind("\x1b[?1049l");
    ASSERT_NE(leave, std::string::npos) << out;
    EXPECT_NE(out.find("KEYS:0,72,13,8,0", leave), std::string::npos) << out.substr(leave);
    // Every mode as the shell had it.
    const termios now = child.modes();
    EXPECT_EQ(now.c_iflag, child.initial_modes().c_iflag);
    EXPECT_EQ(now.c_oflag, child.initial_modes().c_oflag);
    EXPECT_EQ(now.c_lflag, child.initial_modes().c_lflag);
}

// A terminal sends Alt+key as ESC and the key, in one go: on a PC that is one extended
// key, 0 and the scan code of Alt with that key. An ESC with nothing after it within the
// escape delay stays ESC.
TEST(TerminalPty, AltWithALetterIsOneExtendedKeyAndEscAloneStaysEsc) {
    PtyChild child([] {
        terminal_console_install();
        con_clear();
        int codes[9];
        int n = 0;
        con_print("READY");
        codes[n++] = con_get_key();   // ESC x
        codes[n++] = con_get_key();
        con_print("ESC?");
        codes[n++] = con_get_key();   // ESC on its own
        con_print("NEXT");
        codes[n++] = con_get_key();   // ESC M: Alt+Shift+M
        codes[n++] = con_get_key();
        codes[n++] = con_get_key();   // ESC 1
        codes[n++] = con_get_key();
        codes[n++] = con_get_key();   // ESC ESC: two ESCs
        codes[n++] = con_get_key();
        con_end();
        out_print("KEYS:");
        for (int i = 0; i < n; ++i) out_print("%d,", codes[i]);
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("READY")) << child.output();
    child.send("\x1bx");
    ASSERT_TRUE(child.wait_for("ESC?")) << child.output();
    child.send("\x1b");
    ASSERT_TRUE(child.wait_for("NEXT")) << child.output();
    child.send(
        "\x1bM\x1b"
        "1\x1b\x1b");
    int status = child.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const std::string& out = child.output();
    const size_t leave = out.rfind("\x1b[?1049l");
    ASSERT_NE(leave, std::string::npos) << out;
    EXPECT_NE(out.find("KEYS:0,45,27,0,50,0,120,27,27,", leave), std::string::npos) << out.substr(leave);
}

TEST(TerminalKeys, AltScanCodesAsOnThePcKeyboard) {
    const std::pair<uint32_t, int> cases[] = {
        {'q', 0x10}, {'w', 0x11}, {'p', 0x19}, {'a', 0x1E}, {'l', 0x26}, {'z', 0x2C},
        {'x', 0x2D}, {'m', 0x32}, {'X', 0x2D}, {'1', 0x78}, {'9', 0x80}, {'0', 0x81},
    };
    for (const auto& [key, scan] : cases)
        EXPECT_EQ(terminal_alt_key_to_pc(key), PC_EXTENDED | scan) << char(key);
    for (uint32_t other : {uint32_t('['), uint32_t(' '), uint32_t(0x1B), uint32_t(0xE9), uint32_t('-')})
        EXPECT_EQ(terminal_alt_key_to_pc(other), -1) << other;
}

TEST(TerminalPty, CtrlCEndsTheProgramWithTheTerminalRestored) {
    PtyChild child([] {
        signals_install();
        terminal_console_install();
        con_cursor(1);
        con_print("WAITING");
        con_get_key();
        std::_Exit(97);
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("WAITING")) << child.output();
    EXPECT_FALSE(child.modes().c_lflag & ECHO);
    EXPECT_TRUE(child.modes().c_lflag & ISIG) << "Ctrl+C must stay a signal";
    EXPECT_FALSE(child.modes().c_iflag & IXON) << "Ctrl+S must not freeze the screen";
    child.send("\x03");
    int status = child.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    const std::string& out = child.output();
    const size_t leave = out.rfind("\x1b[?1049l");
    EXPECT_NE(leave, std::string::npos);
    // The block cursor was asked for, so its shape is reset on the way out.
    EXPECT_NE(out.find("\x1b[2 q"), std::string::npos);
    const termios now = child.modes();
    EXPECT_EQ(now.c_iflag, child.initial_modes().c_iflag);
    EXPECT_EQ(now.c_lflag, child.initial_modes().c_lflag);
}

TEST(TerminalPty, NonUtf8LocaleUsesLineDrawingCharacters) {
    PtyChild child(
        [] {
            std::setlocale(LC_ALL, "C");
            terminal_console_install();
            con_print("%c%c%c<", 0xC9, 0xCD, 0xB0);
            con_end();
        },
        "xterm");
    ASSERT_TRUE(child.started());
    child.finish();
    const std::string& out = child.output();
    // No UTF-8 at all: the box comes through the terminal's alternate character set.
    for (unsigned char c : out) ASSERT_LT(c, 0x80) << out;
    EXPECT_NE(out.find("lq"), std::string::npos) << out;
}

TEST(TerminalPty, SuspendGivesTheTerminalBackAndResumeRepaints) {
    PtyChild child([] {
        signals_install();
        terminal_console_install();
        con_goto(30, 12);
        con_print("SCREEN");
        while (con_get_key() != 'q') {}
        con_end();
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("SCREEN")) << child.output();
    const size_t mark = child.output().size();
    // The child leads its own session, so the stop itself is discarded by the kernel
    // (an orphaned process group); the way out and back in is what shows here.
    child.send("\x1a");
    ASSERT_TRUE(child.wait_for("\x1b[?1049l", mark)) << child.output().substr(mark);
    const size_t left = child.output().find("\x1b[?1049l", mark);
    ASSERT_TRUE(child.wait_for("\x1b[?1049h", left)) << child.output().substr(mark);
    const size_t back = child.output().find("\x1b[?1049h", left);
    EXPECT_TRUE(child.wait_for("SCREEN", back))
        << "repainted from the model: " << child.output().substr(mark);
    EXPECT_FALSE(child.modes().c_lflag & ECHO) << "the program's modes again";
    child.send("q");
    int status = child.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TerminalPty, HangingUpEndsTheProgramWithoutWaitingOnTheDeadTerminal) {
    // With SIGHUP ignored (started under nohup) the dead terminal itself ends the wait.
    for (bool sighup_ignored : {false, true}) {
        PtyChild child([sighup_ignored] {
            signals_install();
            if (sighup_ignored) std::signal(SIGHUP, SIG_IGN);
            terminal_console_install();
            con_print("WAITING");
            for (;;) con_get_key();
        });
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for("WAITING")) << child.output();
        int status = child.hang_up();
        ASSERT_NE(status, -1) << "still running after the hang-up; ignored: " << sighup_ignored;
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP) << sighup_ignored;
    }
}

// In real time with a TAP cable (a SOCK_SEQPACKET socket pair as its interface), a menu's
// key wait blocks on the terminal and the interface together: a frame from the host wakes
// it and reaches the adapter's wire (its receiver off: nobody takes it), and otherwise it
// wakes for nothing, where a wait that looked at the interface at every pacing point
// would have rested thousands of times.
TEST(TerminalPty, KeyWaitWithATapCableWakesForAFrameAndOtherwiseRests) {
    int tap[2] = {-1, -1};
    int heard[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, tap), 0);
    ASSERT_EQ(pipe2(heard, O_CLOEXEC), 0);
    PtyChild child([&] {
        SimBench bench("", TimeMode::Real);
        bench.pc.board(0).set_cable(TapSegment::over_descriptor(tap[1], "fake0")->make_cable());
        unsigned rests = 0;
        bench.pc.set_pacing_observer([&](uint64_t, bool resting) { rests += resting ? 1 : 0; });
        bench.pc.chip(0).add_wire_observer([&](WireDirection d, std::span<const uint8_t>, uint64_t) {
            if (d == WireDirection::Rx) (void)!write(heard[1], "F", 1);
        });
        terminal_console_install();
        con_print("WAITING");
        const int key = con_get_key();
        con_end();
        out_print("KEY:%d RESTS:%u.", key, rests);
    });
    close(tap[1]);
    close(heard[1]);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for("WAITING")) << child.output();
    const std::vector<uint8_t> frame(60, 0xFF);
    ASSERT_EQ(write(tap[0], frame.data(), frame.size()), ssize_t(frame.size()));
    EXPECT_TRUE(readable(heard[0], 10'000)) << "the frame reached the adapter during the wait";
    char byte = 0;
    (void)!read(heard[0], &byte, 1);
    readable(heard[0], 200);   // an idle while: nothing should wake the wait
    child.send("x");
    const int status = child.finish();
    close(tap[0]);
    close(heard[0]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const std::string& out = child.output();
    const size_t at = out.find("KEY:120 RESTS:");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LE(std::stoul(out.substr(at + 14)), 20u) << out.substr(at);
}

}   // namespace
