/*
 * Runs a program on a pseudo-terminal for a test and keeps a libvterm screen that mirrors what it
 * draws. The program runs under a small session process, which owns the terminal and reports
 * starts, stops and the end as text records on a status pipe. The pump method reads that pipe, the
 * terminal and any output pipes; terminal bytes pass through PaletteTracker, then RepeatExpander,
 * then libvterm. Keys go the other way, encoded by libvterm and written to the master side. There
 * is no reader thread, so state such as exit_, stopped_ and the screen changes only while some
 * method pumps.
 */
#include "e2e/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/palette.h"

#ifndef WXTEST_DEFAULT_BINARY
#define WXTEST_DEFAULT_BINARY "wxtest"
#endif

namespace e2e {

namespace {

// Terminal colour numbers (ANSI order: red before blue) to PC colour numbers.
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Encodes by range: one byte below 0x80, then two, three or four. Each trailing byte carries six
// bits under 0x80. For U+2591 the three-byte branch gives 0xE0|2, 0x80|0x16 and 0x80|0x11, that is
// E2 96 91.
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A fixed entry of the 256-colour palette as the PC colour it stands for, or -1.
int pc_colour_of_fixed_entry(uint8_t index) {
    // If two entries share a palette index, the lower PC colour wins.
    for (int colour = 0; colour < 16; ++colour)
        if (pc_colours_256[colour].index == index) return colour;
    return -1;
}

// A terminal colour as a PC colour 0-15, or -1 when it is none of them.
int pc_colour(const VTermColor& c, bool foreground, bool bold, bool bold_is_bright) {
    // The base is the colour without its brightness, and bright adds 8 at the end. Indexed colour
    // 9 gives base kAnsiToPc[1] = 4 and has bit 8 set, so the result is 12.
    int base;
    bool bright = false;
    if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&c)) {
        base = 7;
    } else if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&c)) {
        base = 0;
    } else if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx < 16) {
        base = kAnsiToPc[c.indexed.idx & 7];
        bright = (c.indexed.idx & 8) != 0;
    } else if (VTERM_COLOR_IS_INDEXED(&c)) {
        // Fixed palette entries return at once, so bold never brightens them.
        return pc_colour_of_fixed_entry(c.indexed.idx);
    } else {
        // Direct RGB colours end here, and so can a default that belongs to the other layer. The
        // cell method relies on that -1 when it handles reversed cells.
        return -1;
    }
    if (foreground && bold && bold_is_bright) bright = true;
    return base | (bright ? 8 : 0);
}

void set_cloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes all of it, for the child side between fork and exec (no allocation).
void write_all_raw(int fd, const char* p, size_t n) {
    // A write may take only part of the buffer, so the loop advances by what was accepted. An
    // error other than an interruption drops the rest, as there is nobody to report it to.
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// "X <number>\n" without printf (async-signal-safe, for the session process).
void write_record(int fd, char kind, long value) {
    char buf[32];
    char digits[24];
    int nd = 0;
    bool neg = value < 0;
    unsigned long v = neg ? static_cast<unsigned long>(-value) : static_cast<unsigned long>(value);
    // Digits come out lowest first and are copied back in reverse below. The do loop runs at least
    // once, so zero still yields "0".
    do {
        digits[nd++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    int n = 0;
    buf[n++] = kind;
    buf[n++] = ' ';
    if (neg) buf[n++] = '-';
    while (nd > 0) buf[n++] = digits[--nd];
    buf[n++] = '\n';
    write_all_raw(fd, buf, static_cast<size_t>(n));
}

// The session process passes a hang-up on to the program, as a login shell does for its
// jobs (the kernel signals only the session leader when the terminal goes away).
volatile pid_t g_session_program = 0;

void forward_hangup(int) {
    // The check matters because kill with pid 0 would signal the caller's own process group.
    if (g_session_program > 0) {
        kill(g_session_program, SIGHUP);
        // A stopped program would leave the hang-up pending, so it is continued to let it act on
        // the signal.
        kill(g_session_program, SIGCONT);
    }
}

std::string make_temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/wxtest-e2e-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // If no directory can be made, the shared one is used. remove_tree recognises this exact value
    // and leaves it alone.
    if (!mkdtemp(buf.data())) return "/tmp";
    return buf.data();
}

void remove_tree(const std::string& dir) {
    // Guards the recursive delete: an empty name means no directory was made, and "/tmp" is the
    // fallback shared with other processes.
    if (dir.empty() || dir == "/tmp") return;
    std::error_code ignored;   // left behind in the temporary directory at worst
    std::filesystem::remove_all(dir, ignored);
}

}   // namespace

// The exited flag is tested first because exit code 0 and "no signal" are both zero and could not
// be told apart by value.
std::string ExitStatus::describe() const {
    if (exited) return "exit code " + std::to_string(code);
    if (signal != 0)
        return std::string("killed by signal ") + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "still running";
}

std::string wxtest_path() {
    // The environment is read at run time and wins over the compiled-in path. An empty variable
    // counts as unset.
    if (const char* dir = getenv("WXTEST_BUILD_DIR"); dir && *dir) return std::string(dir) + "/wxtest";
    return WXTEST_DEFAULT_BINARY;
}

TerminalSession::TerminalSession(SessionOptions options) {
    // The emulator has to be complete before start is called at the end, because start already
    // pumps and may feed the program's first output into it.
    rows_ = options.rows;
    cols_ = options.cols;
    if (options.bold_is_bright) {
        bold_is_bright_ = *options.bold_is_bright;
    } else {
        // xterm and the Linux console with 8 colours show bright as bold.
        const std::string t = options.term.value_or("");
        // Names such as "xterm-256color" or "xterm-16color" have separate bright colours, so bold
        // stays only bold there. Other names, and no TERM at all, make bold mean bright.
        bold_is_bright_ = !(t.find("256") != std::string::npos || t.find("16color") != std::string::npos);
    }
    // Matches by prefix, so "linux-16color" counts as the Linux console too.
    linux_console_ = options.term && options.term->rfind("linux", 0) == 0;
    palette_ = PaletteTracker(linux_console_);
    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, options.utf8 ? 1 : 0);
    // libvterm hands over the bytes it wants sent to the program here, both encoded keys and
    // replies to terminal queries.
    vterm_output_set_callback(vt_, &TerminalSession::on_output, this);
    screen_ = vterm_obtain_screen(vt_);
    // libvterm keeps the pointer to this table instead of copying it, so the table must outlive
    // every session, hence static. The session itself arrives through the user pointer.
    static const VTermScreenCallbacks callbacks = [] {
        VTermScreenCallbacks cb{};
        cb.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
            return TerminalSession::on_settermprop(static_cast<int>(prop), val, user);
        };
        return cb;
    }();
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    // Without this the screen layer has no second buffer, and programs that switch to the
    // alternate screen would draw over the main one.
    vterm_screen_enable_altscreen(screen_, 1);
    // The reset follows the callbacks so that properties it announces, such as cursor visibility,
    // reach on_settermprop.
    vterm_screen_reset(screen_, 1);
    start(options);
}

TerminalSession::~TerminalSession() {
    if (program_pid_ > 0 && !exit_) {
        kill(program_pid_, SIGKILL);
        kill(program_pid_, SIGCONT);
        // Killing is not enough: the session process has to collect the program and send its X
        // record. The wait is bounded and also ends if the status pipe closes.
        auto deadline = Clock::now() + 10s;
        while (!exit_ && Clock::now() < deadline && status_fd_ >= 0) pump(50);
    }
    if (session_pid_ > 0) {
        // The session process ends right after reporting the program's end.
        if (!exit_) kill(session_pid_, SIGKILL);
        // Collects the session process so it does not stay a zombie. It is either about to exit or
        // has just been killed, so this blocking wait ends.
        int st;
        while (waitpid(session_pid_, &st, 0) < 0 && errno == EINTR) {}
    }
    // Descriptors and the emulator go only now, since the pumping above still reads the former and
    // feeds the latter.
    for (int fd : {master_, status_fd_, stdout_fd_, stderr_fd_})
        if (fd >= 0) close(fd);
    if (vt_) vterm_free(vt_);
    // Comes last, once the program that uses the directory has been dealt with.
    remove_tree(dir_);
}

void TerminalSession::start(const SessionOptions& options) {
    dir_ = make_temp_dir();
    if (options.customer_file) {
        std::ofstream f(dir_ + "/customer.dat", std::ios::binary);
        f << *options.customer_file;
    }
    // Runs after customer.dat is written, so the hook can alter or replace that file, and before
    // the fork, so the program sees the result.
    if (options.prepare) options.prepare(dir_);

    // Arguments and environment, built before fork.
    std::string program = options.program.empty() ? wxtest_path() : options.program;
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
    // The environment is built from nothing instead of being inherited, so the developer's own
    // settings cannot change a result. Only the sanitizer options are carried over, and a TERM
    // that was not given stays unset.
    std::vector<std::string> env_s;
    env_s.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    env_s.push_back("HOME=" + dir_);
    const char* locale = options.utf8 ? "C.UTF-8" : "C";
    env_s.push_back(std::string("LANG=") + locale);
    env_s.push_back(std::string("LC_ALL=") + locale);
    if (options.term) env_s.push_back("TERM=" + *options.term);
    if (options.bench) env_s.push_back("WXTEST_SIM=" + *options.bench);
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = getenv(pass)) env_s.push_back(std::string(pass) + "=" + v);
    for (const auto& [k, v] : options.env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv_p, env_p;
    // The pointers refer into argv_s and env_s, so neither vector may grow or change from here
    // until exec.
    for (auto& s : argv_s) argv_p.push_back(s.data());
    argv_p.push_back(nullptr);
    for (auto& s : env_s) env_p.push_back(s.data());
    env_p.push_back(nullptr);
    std::string cwd = dir_;

    // The size is given when the terminal is created, so the program finds the right dimensions at
    // its first query and no resize signal is needed.
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows_);
    ws.ws_col = static_cast<unsigned short>(cols_);
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return;
    }
    // These descriptors must not leak through exec: a master held by the program would keep the
    // terminal alive after hang_up. The copies made by dup2 do not inherit the flag and stay open.
    set_cloexec(master_);
    set_cloexec(slave);
    // Taken before the program exists, so these are the modes it finds at start, to compare with
    // terminal_modes later.
    tcgetattr(slave, &initial_modes_);

    // The go pipe carries no data. The program blocks reading it and is released by end of file,
    // which comes only when the session process and the test process have both closed their write
    // ends.
    int status_pipe[2], out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, go_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0 || pipe2(go_pipe, O_CLOEXEC) != 0 ||
        (options.stdout_to_pipe && pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (options.stderr_to_pipe && pipe2(err_pipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }

    pid_t session = fork();
    if (session < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return;
    }
    if (session == 0) {
        // The session process: owns the terminal like a shell and reports what happens
        // to the program through the status pipe.
        close(master_);
        close(status_pipe[0]);
        // Only a session leader without a controlling terminal can acquire one, so setsid must
        // come before TIOCSCTTY.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        signal(SIGHUP, SIG_IGN);
        // Once the program's group is in the foreground this process is a background one, and
        // terminal control calls such as tcsetpgrp would stop it unless SIGTTOU is ignored.
        signal(SIGTTOU, SIG_IGN);
        // Keyboard signals are meant for the program. The session process has to survive them to
        // report how the program reacted.
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        pid_t prog = fork();
        if (prog == 0) {
            // This child's own copy of the write end has to go, or its read below would never see
            // end of file.
            close(go_pipe[1]);
            // Both this child and its parent set the group, so it exists before tcsetpgrp
            // whichever of them runs first.
            setpgid(0, 0);
            // Wait until the session has made this process group the foreground one.
            char c;
            while (read(go_pipe[0], &c, 1) < 0 && errno == EINTR) {}
            // Ignored signals stay ignored across exec, so the settings inherited from the session
            // process have to be undone for the program to behave normally.
            for (int s : {SIGHUP, SIGTTOU, SIGINT, SIGQUIT, SIGTSTP, SIGPIPE}) signal(s, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            // The signal mask survives exec as well, so anything blocked in the test runner is
            // unblocked here.
            sigprocmask(SIG_SETMASK, &none, nullptr);
            rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            dup2(slave, 0);
            // Each output goes to its pipe when one was asked for and otherwise to the terminal.
            // Input is the terminal in both cases.
            dup2(out_pipe[1] >= 0 ? out_pipe[1] : slave, 1);
            dup2(err_pipe[1] >= 0 ? err_pipe[1] : slave, 2);
            // _exit skips the exit handlers and stdio buffers copied from the test process, which
            // would otherwise run or be written twice. Codes 126 and 127 follow the shell's
            // convention for a command that could not be run.
            if (chdir(cwd.c_str()) != 0) _exit(126);
            // execve does no PATH search, and a relative path is resolved against the directory
            // just entered.
            execve(argv_p[0], argv_p.data(), env_p.data());
            const char msg[] = "e2e: cannot start the program\n";
            write_all_raw(2, msg, sizeof msg - 1);
            _exit(127);
        }
        if (prog < 0) _exit(1);
        // Ready to pass a hang-up on before the program can run.
        g_session_program = prog;
        struct sigaction hup {};
        hup.sa_handler = forward_hangup;
        sigemptyset(&hup.sa_mask);
        sigaction(SIGHUP, &hup, nullptr);
        setpgid(prog, prog);
        // Makes the program's group the foreground one, so it can read the terminal and receives
        // its keyboard and resize signals.
        tcsetpgrp(slave, prog);
        close(go_pipe[0]);
        close(go_pipe[1]);   // end of file: the program goes on to exec
        // Sent before the wait loop, so P precedes any S, C or X record. start depends on it to
        // learn the pid.
        write_record(status_pipe[1], 'P', prog);
        // The session process must hold no terminal or output descriptor while it waits, or the
        // test side would not see end of file when the program closes its own.
        close(slave);
        for (int fd : {out_pipe[1], err_pipe[1]})
            if (fd >= 0) close(fd);
        for (;;) {
            int st;
            // Without the two flags waitpid would report only the end of the program, and stops
            // and continues would go unnoticed.
            pid_t r = waitpid(prog, &st, WUNTRACED | WCONTINUED);
            if (r < 0) {
                if (errno == EINTR) continue;
                _exit(1);
            }
            if (WIFSTOPPED(st)) {
                write_record(status_pipe[1], 'S', WSTOPSIG(st));
            } else if (WIFCONTINUED(st)) {
                write_record(status_pipe[1], 'C', 0);
            } else {
                // Sends the raw wait status, not the exit code, so that read_status can tell an
                // exit from a signal. On Linux exit code 1 travels as "X 256".
                write_record(status_pipe[1], 'X', st);
                _exit(0);
            }
        }
    }
    session_pid_ = session;
    close(slave);
    // If the test process kept this write end, the status pipe would never reach end of file after
    // the session process ends.
    close(status_pipe[1]);
    close(go_pipe[0]);
    status_fd_ = status_pipe[0];
    if (out_pipe[1] >= 0) close(out_pipe[1]);
    if (err_pipe[1] >= 0) close(err_pipe[1]);
    stdout_fd_ = out_pipe[0];
    stderr_fd_ = err_pipe[0];
    // pump reads each descriptor until nothing is left, which would block without this. It also
    // keeps a write to the master from hanging when the program does not read.
    for (int fd : {master_, status_fd_, stdout_fd_, stderr_fd_})
        if (fd >= 0) set_nonblocking(fd);

    // Lets the program go on to exec, provided the session process has closed its end too.
    close(go_pipe[1]);

    // The program's pid comes first on the status pipe.
    auto deadline = Clock::now() + 10s;
    while (program_pid_ <= 0 && Clock::now() < deadline && status_fd_ >= 0) pump(20);
    if (program_pid_ <= 0) ADD_FAILURE() << "the program did not start";
}

void TerminalSession::pump(int ms) {
    pollfd fds[4];
    int n = 0;
    // Leaves out closed descriptors, and the master after its end of file: poll would report the
    // hang-up on it at once every time and turn waiting into a busy loop.
    for (int fd : {master_eof_ ? -1 : master_, status_fd_, stdout_fd_, stderr_fd_})
        if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    if (n == 0) {
        // Still sleeps when there is nothing to watch, so callers that loop until a deadline do
        // not spin.
        if (ms > 0) poll(nullptr, 0, ms);
        return;
    }
    int r = poll(fds, static_cast<nfds_t>(n), ms);
    // A timeout and an interrupted poll look alike to the caller. Each caller loops on its own
    // condition or deadline.
    if (r <= 0) return;
    char buf[8192];
    for (int i = 0; i < n; ++i) {
        // Hang-up and error are taken as readable because data may still be waiting ahead of the
        // end of file.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int fd = fds[i].fd;
        for (;;) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                if (fd == master_) {
                    feed(buf, static_cast<size_t>(got));
                } else if (fd == stdout_fd_) {
                    stdout_.append(buf, static_cast<size_t>(got));
                } else if (fd == stderr_fd_) {
                    stderr_.append(buf, static_cast<size_t>(got));
                } else {
                    status_buf_.append(buf, static_cast<size_t>(got));
                    read_status();
                }
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            // Nothing more for now, so the descriptor stays open and the next one is served.
            if (got < 0 && errno == EAGAIN) break;
            // End of file, or EIO on the master once every terminal user has gone.
            if (fd == master_) {
                // Every user of the terminal has gone. The master stays open so that the
                // terminal modes the program left can still be read.
                master_eof_ = true;
            } else if (fd == status_fd_) {
                close(status_fd_);
                status_fd_ = -1;
            } else if (fd == stdout_fd_) {
                close(stdout_fd_);
                stdout_fd_ = -1;
            } else if (fd == stderr_fd_) {
                close(stderr_fd_);
                stderr_fd_ = -1;
            }
            break;
        }
    }
}

void TerminalSession::read_status() {
    size_t nl;
    // Takes complete lines only. A record cut by a read stays in status_buf_ until the rest
    // arrives.
    while ((nl = status_buf_.find('\n')) != std::string::npos) {
        std::string line = status_buf_.substr(0, nl);
        status_buf_.erase(0, nl + 1);
        if (line.size() < 2) continue;
        // The number starts after the letter and a space. For "X 256" this gives 256, which the
        // macros below decode as exit code 1.
        long value = std::strtol(line.c_str() + 2, nullptr, 10);
        switch (line[0]) {
        case 'P': program_pid_ = static_cast<pid_t>(value); break;
        case 'S': stopped_ = true; break;
        case 'C': stopped_ = false; break;
        case 'X': {
            ExitStatus e;
            int st = static_cast<int>(value);
            if (WIFEXITED(st)) {
                e.exited = true;
                e.code = WEXITSTATUS(st);
            } else if (WIFSIGNALED(st)) {
                e.signal = WTERMSIG(st);
            }
            exit_ = e;
            // A stopped program can be killed without being continued first, so the end clears the
            // flag itself.
            stopped_ = false;
            break;
        }
        default: break;
        }
    }
}

// REP (CSI Pn b, repeat the preceding graphic character), which terminal libraries use
// for runs of one character, is expanded here: libvterm 0.1.4 mishandles a repetition
// that ends in the next-to-last column (the next character lands on the next row), where
// a real terminal puts it in the last column.
std::string RepeatExpander::expand(const char* bytes, size_t n) {
    // state_, pending_ and last_ outlive the call, so a sequence split between two reads is still
    // recognised. For example, "a" followed by ESC [ 2 b comes out as "aaa".
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (state_) {
        case State::Ground:
            if (c == 0x1B) {
                state_ = State::Escape;
                pending_.assign(1, static_cast<char>(c));
                continue;
            }
            if (c >= 0x20 && c < 0x7F) {
                // last_ holds the whole UTF-8 form of the latest printed character. An ASCII or
                // lead byte starts it afresh, continuation bytes extend it up to four bytes, and
                // control characters leave it unchanged.
                last_.assign(1, static_cast<char>(c));
            } else if (c >= 0xC0) {
                last_.assign(1, static_cast<char>(c));
            } else if (c >= 0x80 && c < 0xC0 && !last_.empty() && last_.size() < 4) {
                last_ += static_cast<char>(c);
            }
            out += static_cast<char>(c);
            break;
        case State::Escape:
            pending_ += static_cast<char>(c);
            if (c == '[') {
                state_ = State::Csi;
            } else if (c == ']' || c == 'P' || c == '_' || c == '^') {
                // Strings such as window titles pass through untouched in their own state, so
                // their letters never become the character to repeat.
                out += pending_;
                pending_.clear();
                state_ = State::String;
            } else if (c >= 0x20 && c < 0x30) {
                // an intermediate byte: the sequence goes on
            } else {
                out += pending_;
                pending_.clear();
                state_ = State::Ground;
            }
            break;
        case State::Csi:
            pending_ += static_cast<char>(c);
            // Bytes from 0x40 to 0x7E end a control sequence, and those before it are parameters
            // or intermediates. For ESC [ 1 2 b, pending_ has five bytes and the substring below
            // is "12".
            if (c >= 0x40 && c <= 0x7E) {
                // The whole sequence is in pending_: ESC [ params final.
                const std::string params = pending_.substr(2, pending_.size() - 3);
                const bool plain = params.find_first_not_of("0123456789") == std::string::npos;
                // Only a bare number counts as a repeat. Sequences with other parameters, and a
                // repeat before anything was printed, go on unchanged.
                if (c == 'b' && plain && !last_.empty()) {
                    long count = params.empty() ? 1 : std::strtol(params.c_str(), nullptr, 10);
                    // A missing or zero count means one, and the upper limit bounds how much a
                    // single sequence can add.
                    if (count < 1) count = 1;
                    if (count > 65535) count = 65535;
                    for (long k = 0; k < count; ++k) out += last_;
                } else {
                    out += pending_;
                }
                pending_.clear();
                state_ = State::Ground;
            }
            break;
        case State::String:
            out += static_cast<char>(c);
            if (c == 0x07) state_ = State::Ground;
            // A string ends with BEL or with ESC and a backslash. string_escape_ remembers whether
            // the previous byte was ESC, even across calls.
            if (c == '\\' && string_escape_) state_ = State::Ground;
            string_escape_ = c == 0x1B;
            break;
        }
    }
    return out;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A colour component of X11's rgb:R/G/B form (1-4 hex digits) as 0-255; -1 if none.
int component(const std::string& hex) {
    if (hex.empty() || hex.size() > 4) return -1;
    int v = 0;
    for (char c : hex) {
        if (hex_digit(c) < 0) return -1;
        v = v * 16 + hex_digit(c);
    }
    // The largest value for this many digits, so that each width scales to the full range with
    // rounding. "8" gives (8 * 255 + 7) / 15 = 136, and "f" gives 255.
    const int max = (1 << (4 * hex.size())) - 1;
    return (v * 255 + max / 2) / max;
}

std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> parts;
    size_t from = 0;
    // There is one more part than there are separators, so the result is never empty and callers
    // may read parts[0]. "104;" yields "104" and an empty string.
    for (;;) {
        const size_t at = s.find(by, from);
        parts.push_back(s.substr(from, at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

}   // namespace

std::string PaletteTracker::pass(const char* bytes, size_t n) {
    // Ordinary palette strings are noted and still passed on, while the Linux console's own forms
    // are noted and removed. Those have no terminator, so a parser expecting one would swallow the
    // text after them. The state carries over between calls.
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        switch (state_) {
        case State::Ground:
            if (c == 0x1B) {
                state_ = State::Escape;
                held_.assign(1, c);
            } else {
                out += c;
            }
            break;
        case State::Escape:
            if (c == 0x1B) {   // the first ESC began nothing
                // held_ still contains one ESC, which now stands for the second one, and the state
                // stays as it is.
                out += held_;
                break;
            }
            held_ += c;
            if (c == ']') {
                state_ = State::Osc;
                body_.clear();
            } else {
                out += held_;
                state_ = State::Ground;
            }
            break;
        case State::Osc:
            held_ += c;
            // The letter counts only directly after the bracket, before any body. An R later in a
            // string is ordinary text.
            if (linux_console_ && body_.empty() && c == 'R') {
                // -1 marks a colour the program has not set, or has put back.
                colours_.fill(-1);
                ++sequences_;
                state_ = State::Ground;
            } else if (linux_console_ && body_.empty() && c == 'P') {
                body_ += c;
                state_ = State::LinuxSet;
            } else if (c == 0x07) {
                out += held_;
                osc(body_);
                state_ = State::Ground;
            } else if (c == 0x1B) {
                state_ = State::OscEscape;
            } else {
                body_ += c;
            }
            break;
        case State::OscEscape:   // ESC \ ends the string; anything else cuts it short
            held_ += c;
            out += held_;
            if (c == '\\') osc(body_);
            state_ = State::Ground;
            break;
        case State::LinuxSet:   // P, then the colour number and RRGGBB, seven hex digits
            held_ += c;
            // Not a colour after all, so everything held back is released, including this
            // character.
            if (hex_digit(c) < 0) {
                out += held_;
                state_ = State::Ground;
                break;
            }
            body_ += c;
            // Eight characters are the P, one digit for the colour and six for its value.
            // "P1aa0000" stores 0xAA0000 in colours_[1]; a single hex digit cannot exceed the 16
            // entries.
            if (body_.size() == 8) {
                const int index = hex_digit(body_[1]);
                colours_[static_cast<size_t>(index)] =
                    static_cast<int>(std::strtol(body_.c_str() + 2, nullptr, 16));
                ++sequences_;
                state_ = State::Ground;
            }
            break;
        }
    }
    return out;
}

// OSC 4 ; n ; rgb:R/G/B [; n ; spec ...] sets, OSC 104 [; n ...] puts back (all of them
// without numbers).
void PaletteTracker::osc(const std::string& body) {
    const std::vector<std::string> parts = split(body, ';');
    if (parts[0] == "104") {
        ++sequences_;
        // "104" alone and "104;" both reset every colour.
        if (parts.size() == 1 || (parts.size() == 2 && parts[1].empty())) colours_.fill(-1);
        for (size_t k = 1; k < parts.size(); ++k) {
            const long index = std::strtol(parts[k].c_str(), nullptr, 10);
            if (index >= 0 && index < 16) colours_[static_cast<size_t>(index)] = -1;
        }
        return;
    }
    if (parts[0] != "4") return;
    // Counts the sequence even if none of its pairs turns out to be usable.
    ++sequences_;
    // Walks in pairs of number and colour, so a trailing number without a colour is ignored. A
    // pair that cannot be read is skipped and the later ones still apply. "4;1;rgb:aa/00/00"
    // stores 0xAA0000 in colours_[1].
    for (size_t k = 1; k + 1 < parts.size(); k += 2) {
        const long index = std::strtol(parts[k].c_str(), nullptr, 10);
        const std::string& spec = parts[k + 1];
        if (index < 0 || index >= 16 || spec.rfind("rgb:", 0) != 0) continue;
        const std::vector<std::string> rgb = split(spec.substr(4), '/');
        if (rgb.size() != 3) continue;
        const int r = component(rgb[0]), g = component(rgb[1]), b = component(rgb[2]);
        if (r < 0 || g < 0 || b < 0) continue;
        colours_[static_cast<size_t>(index)] = (r << 16) | (g << 8) | b;
    }
}

void TerminalSession::feed(const char* bytes, size_t n) {
    // Keeps the bytes exactly as the program wrote them, before either filter changes them.
    output_.append(bytes, n);
    const std::string passed = palette_.pass(bytes, n);
    const std::string expanded = repeat_.expand(passed.data(), passed.size());
    vterm_input_write(vt_, expanded.data(), expanded.size());
    vterm_screen_flush_damage(screen_);
    // settle measures its quiet time from this moment.
    last_output_ = Clock::now();
}

// Changes only the emulated screen. The bytes skip the filters, are not recorded as output and do
// not restart the quiet time, and the program is not told about them.
void TerminalSession::scribble(std::string_view bytes) {
    vterm_input_write(vt_, bytes.data(), bytes.size());
    vterm_screen_flush_damage(screen_);
}

int TerminalSession::on_settermprop(int prop, void* value, void* user) {
    auto* self = static_cast<TerminalSession*>(user);
    auto* v = static_cast<VTermValue*>(value);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = v->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen_ = v->boolean != 0;
    // Nonzero tells libvterm that the property was accepted.
    return 1;
}

void TerminalSession::on_output(const char* s, size_t len, void* user) {
    static_cast<TerminalSession*>(user)->write_to_terminal(s, len);
}

void TerminalSession::write_to_terminal(const char* bytes, size_t n) {
    if (master_ < 0) return;
    // Bounds the wait for a program that has stopped reading. When time runs out, the unsent rest
    // is dropped without an error.
    auto deadline = Clock::now() + 5s;
    while (n > 0 && Clock::now() < deadline) {
        ssize_t w = write(master_, bytes, n);
        if (w > 0) {
            bytes += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            // The program is not reading; keep draining its output meanwhile.
            pump(10);
        } else {
            return;
        }
    }
}

// A lone ESC is told apart from the start of a key sequence by the pause after it; a
// person never types the next key within the terminal library's escape delay.
void TerminalSession::pace_after_escape() {
    while (Clock::now() - last_escape_ < 120ms) pump(20);
}

void TerminalSession::press(Key key) {
    pace_after_escape();
    VTermKey k = VTERM_KEY_NONE;
    switch (key) {
    case Key::Enter: k = VTERM_KEY_ENTER; break;
    case Key::Esc: k = VTERM_KEY_ESCAPE; break;
    case Key::Tab: k = VTERM_KEY_TAB; break;
    case Key::Backspace: k = VTERM_KEY_BACKSPACE; break;
    case Key::Up: k = VTERM_KEY_UP; break;
    case Key::Down: k = VTERM_KEY_DOWN; break;
    case Key::Left: k = VTERM_KEY_LEFT; break;
    case Key::Right: k = VTERM_KEY_RIGHT; break;
    case Key::Home: k = VTERM_KEY_HOME; break;
    case Key::End: k = VTERM_KEY_END; break;
    case Key::PageUp: k = VTERM_KEY_PAGEUP; break;
    case Key::PageDown: k = VTERM_KEY_PAGEDOWN; break;
    case Key::Insert: k = VTERM_KEY_INS; break;
    case Key::Delete: k = VTERM_KEY_DEL; break;
    default:
        // Function keys are numbered by their distance from F1, so Key has to list them
        // consecutively: F1 gives 1 and F5 gives 5.
        k = static_cast<VTermKey>(VTERM_KEY_FUNCTION(1 + static_cast<int>(key) - static_cast<int>(Key::F1)));
        break;
    }
    // libvterm picks the byte sequence from the modes the program has set, for instance for the
    // cursor keys, and sends it through on_output.
    vterm_keyboard_key(vt_, k, VTERM_MOD_NONE);
    // Noted after sending, so that the next key, typed text or raw bytes wait long enough.
    if (key == Key::Esc) last_escape_ = Clock::now();
}

void TerminalSession::press(std::initializer_list<Key> keys) {
    for (Key k : keys) press(k);
}

void TerminalSession::type(std::string_view text) {
    for (char c : text) {
        pace_after_escape();
        // Each byte is sent as a character of its own, which suits ASCII text. Multi-byte
        // characters can go through send_raw, which does not encode anything.
        vterm_keyboard_unichar(vt_, static_cast<unsigned char>(c), VTERM_MOD_NONE);
    }
}

void TerminalSession::send_raw(std::string_view bytes) {
    pace_after_escape();
    write_to_terminal(bytes.data(), bytes.size());
}

void TerminalSession::resize(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    // The emulator changes size before the kernel is told, so the redraw that the signal triggers
    // lands on a screen of the new size.
    vterm_set_size(vt_, rows, cols);
    vterm_screen_flush_damage(screen_);
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    // The kernel sends SIGWINCH to the terminal's foreground process group.
    if (master_ >= 0) ioctl(master_, TIOCSWINSZ, &ws);
}

void TerminalSession::send_signal(int sig) {
    // After the end the pid may already belong to another process, so nothing is sent then.
    if (program_pid_ > 0 && !exit_) kill(program_pid_, sig);
}

void TerminalSession::hang_up() {
    if (master_ >= 0) {
        // Closing the master makes the kernel hang up the terminal, and the session process
        // forwards that to the program. Later writes are ignored, but the screen can still be
        // examined.
        close(master_);
        master_ = -1;
    }
}

termios TerminalSession::terminal_modes() const {
    termios t{};
    // The master gives access to the same modes the program sets on its side. After hang_up the
    // result is all zeros.
    if (master_ >= 0) tcgetattr(master_, &t);
    return t;
}

Cell TerminalSession::cell(int column, int row) const {
    Cell out;
    VTermScreenCell c{};
    // Rows and columns count from 1 here and from 0 in libvterm. A position off the screen gives
    // "?" with an unknown colour instead of failing.
    VTermPos pos{row - 1, column - 1};
    if (row < 1 || row > rows_ || column < 1 || column > cols_ || !vterm_screen_get_cell(screen_, pos, &c)) {
        out.ch = "?";
        out.known_colour = false;
        return out;
    }
    // A cell never written holds no character and reads as a space, so every column adds something
    // to a row's text.
    if (c.chars[0] == 0) {
        out.ch = " ";
    } else if (linux_console_ && c.chars[0] == 0x2424 && c.chars[1] == 0) {
        // The Linux console's VT100 graphics set has the light shade where xterm's (and
        // libvterm's) has the newline symbol.
        out.ch = "░";
    } else {
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) append_utf8(out.ch, c.chars[i]);
    }
    auto raw_index = [](const VTermColor& colour, bool is_default) {
        return VTERM_COLOR_IS_INDEXED(&colour) && !is_default ? static_cast<int>(colour.indexed.idx) : -1;
    };
    // The raw indexes are taken before the swap below, so they show what the program set even in a
    // reversed cell. Defaults and direct RGB colours give -1.
    out.fg_index = raw_index(c.fg, VTERM_COLOR_IS_DEFAULT_FG(&c.fg));
    out.bg_index = raw_index(c.bg, VTERM_COLOR_IS_DEFAULT_BG(&c.bg));
    out.bold = c.attrs.bold != 0;
    out.reverse = c.attrs.reverse != 0;
    VTermColor fgc = c.fg, bgc = c.bg;
    if (c.attrs.reverse) std::swap(fgc, bgc);
    // After a swap the "default" flags travel with the colours; read them as the other
    // layer's default.
    int fg = pc_colour(fgc, true, c.attrs.bold, bold_is_bright_);
    // A reversed cell in default colours has the default background as its foreground, which
    // pc_colour does not recognise on that layer. These two corrections make it black on light
    // grey, attribute 0x70.
    if (fg < 0 && c.attrs.reverse && VTERM_COLOR_IS_DEFAULT_BG(&fgc)) fg = 0;
    int bg = pc_colour(bgc, false, false, false);
    if (bg < 0 && c.attrs.reverse && VTERM_COLOR_IS_DEFAULT_FG(&bgc)) bg = 7;
    // The attribute has three bits for the background, so a bright one cannot be expressed and
    // counts as unknown. Check known_colour before relying on attr.
    if (fg < 0 || bg < 0 || bg > 7) out.known_colour = false;
    // Blink is bit 7, the background bits 4 to 6 and the foreground bits 0 to 3. Bold ANSI yellow
    // on blue, with bold shown as bright, has foreground 14 and background 1, giving 0x1E.
    out.attr = static_cast<uint8_t>(((c.attrs.blink ? 1 : 0) << 7) | ((bg & 7) << 4) | (fg & 15));
    return out;
}

std::string TerminalSession::row(int row) const { return cols(row, 1, cols_); }

std::string TerminalSession::cols(int row, int first, int last) const {
    std::string s;
    // The result is UTF-8, so a byte offset in it equals a column offset only while the characters
    // are ASCII.
    for (int c = first; c <= last; ++c) s += cell(c, row).ch;
    return s;
}

// Drops the known_colour flag, which attrs_are and attribute_map do take into account.
uint8_t TerminalSession::attr(int column, int row) const { return cell(column, row).attr; }

testing::AssertionResult TerminalSession::attrs_are(int row, int first, int last, uint8_t attr) const {
    auto shown = [&](int c) {
        const Cell cl = cell(c, row);
        // An unknown colour can never equal the two hex digits wanted, so it always fails the
        // comparison.
        if (!cl.known_colour) return std::string("?");
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", cl.attr);
        return std::string(hex);
    };
    char want[3];
    std::snprintf(want, sizeof want, "%02x", attr);
    bool all = true;
    for (int c = first; c <= last; ++c) all = all && shown(c) == want;
    if (all) return testing::AssertionSuccess();
    // Groups equal neighbours to keep the message short, for example "1-10:1e 11-80:07".
    std::string runs;
    for (int c = first; c <= last;) {
        const std::string a = shown(c);
        int end = c;
        while (end < last && shown(end + 1) == a) ++end;
        runs += (runs.empty() ? "" : " ") + std::to_string(c) + "-" + std::to_string(end) + ":" + a;
        c = end + 1;
    }
    return testing::AssertionFailure() << "row " << row << ", columns " << first << "-" << last
                                       << " are not all " << want << ": " << runs;
}

std::string TerminalSession::screen_text() const {
    std::string s;
    for (int r = 1; r <= rows_; ++r) {
        s += row(r);
        if (r < rows_) s += '\n';
    }
    return s;
}

std::string TerminalSession::attribute_map() const {
    std::string s;
    char buf[4];
    for (int r = 1; r <= rows_; ++r) {
        for (int c = 1; c <= cols_; ++c) {
            Cell cl = cell(c, r);
            if (cl.known_colour) {
                // Two characters per cell, so column c starts at offset 2 * (c - 1) of its line.
                snprintf(buf, sizeof buf, "%02X", cl.attr);
                s += buf;
            } else {
                s += "??";
            }
        }
        if (r < rows_) s += '\n';
    }
    return s;
}

bool TerminalSession::shows(std::string_view text) const {
    // Searches row by row, so text that wraps onto the next row is not found.
    for (int r = 1; r <= rows_; ++r)
        if (row(r).find(text) != std::string::npos) return true;
    return false;
}

int TerminalSession::cursor_row() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    // libvterm counts from 0, while this class counts from 1.
    return p.row + 1;
}

int TerminalSession::cursor_column() const {
    VTermPos p;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p.col + 1;
}

std::string TerminalSession::describe_screen() const {
    std::ostringstream o;
    // exit_ is read only when running() is false, so running() has to stay true for as long as
    // exit_ is empty.
    o << "screen (" << cols_ << "x" << rows_ << "), " << (running() ? "program running" : exit_->describe())
      << (stopped_ ? ", stopped" : "") << ":\n";
    o << "    +" << std::string(static_cast<size_t>(cols_), '-') << "+\n";
    for (int r = 1; r <= rows_; ++r) {
        char num[8];
        // The modulo keeps the number to two digits, so the frame stays aligned and the text fits
        // the buffer.
        snprintf(num, sizeof num, "%2d  |", r % 100);
        o << num << row(r) << "|\n";
    }
    o << "    +" << std::string(static_cast<size_t>(cols_), '-') << "+\n";
    o << "attributes:\n" << attribute_map() << "\n";
    if (!stdout_.empty()) o << "standard output: [" << stdout_ << "]\n";
    if (!stderr_.empty()) o << "standard error: [" << stderr_ << "]\n";
    return o.str();
}

testing::AssertionResult TerminalSession::wait_until(const std::function<bool()>& condition,
                                                     std::string_view what, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        // Tested before the deadline and before any pumping, so a condition that already holds
        // succeeds at once, even with a limit of zero.
        if (condition()) return testing::AssertionSuccess();
        // Once the program has ended and all its output is in, nothing changes any more.
        const bool all_in = exit_ && (master_ < 0 || master_eof_) && stdout_fd_ < 0 && stderr_fd_ < 0;
        if (all_in) {
            return testing::AssertionFailure()
                   << "the program ended (" << exit_->describe() << ") before " << what << "\n"
                   << describe_screen();
        }
        if (Clock::now() >= deadline) break;
        // Waits in short steps, so that the condition, the program's end and the deadline are
        // looked at again even when no output arrives.
        pump(20);
    }
    return testing::AssertionFailure()
           << "timed out after " << limit.count() << " ms waiting for " << what << "\n"
           << describe_screen();
}

testing::AssertionResult TerminalSession::wait_for(std::string_view text, std::chrono::milliseconds limit) {
    std::string t(text);
    // Text that is already on the screen satisfies this immediately, so it proves a reaction to a
    // key only if it was absent before.
    return wait_until([&] { return shows(t); }, "the screen to show \"" + t + "\"", limit);
}

testing::AssertionResult TerminalSession::wait_gone(std::string_view text, std::chrono::milliseconds limit) {
    std::string t(text);
    return wait_until([&] { return !shows(t); }, "\"" + t + "\" to leave the screen", limit);
}

testing::AssertionResult TerminalSession::settle(std::chrono::milliseconds quiet,
                                                 std::chrono::milliseconds limit) {
    // The quiet time runs from the last output received, not from this call, so it may already
    // have passed when the call is made.
    return wait_until([&] { return Clock::now() - last_output_ >= quiet; }, "the output to pause", limit);
}

testing::AssertionResult TerminalSession::wait_exit(std::chrono::milliseconds limit) {
    auto r = wait_until([&] { return exit_.has_value(); }, "the program to end", limit);
    // Collect what is still in the terminal's buffer.
    if (r) {
        // The exit record travels on its own pipe and can overtake the last output. The number of
        // rounds is limited because another process may still hold the terminal or a pipe open.
        for (int i = 0; i < 20 && ((master_ >= 0 && !master_eof_) || stdout_fd_ >= 0 || stderr_fd_ >= 0); ++i)
            pump(10);
    }
    return r;
}

testing::AssertionResult TerminalSession::wait_stopped(std::chrono::milliseconds limit) {
    // Reflects the latest S or C record, so a program that was stopped and has since continued
    // does not count.
    return wait_until([&] { return stopped_; }, "the program to stop", limit);
}

const ExitStatus& TerminalSession::exit_status() const {
    // Gives the returned reference something lasting to point to while the program has not ended.
    static const ExitStatus none;
    return exit_ ? *exit_ : none;
}

}   // namespace e2e
