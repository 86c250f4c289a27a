// A program run under a pseudo-terminal, its screen read through a terminal emulator.
//
// The session starts the program the way a login shell would: a new session owns the
// pseudo-terminal, and the program runs in its own foreground process group (so job
// control signals such as SIGTSTP stop it for real). What the program writes to the
// terminal is fed to a libvterm screen; keys are encoded by the same emulator, so they
// arrive as the terminal would send them (cursor keys honour the application-cursor
// mode the program sets). Every wait has a timeout and, on failure, reports the screen.
#pragma once

#include <gtest/gtest.h>
#include <termios.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The default limit for a wait: generous, since the program runs in real time and the
// sanitizer build is several times slower.
constexpr std::chrono::milliseconds kWait = 30s;

enum class Key {
    Enter,
    Esc,
    Tab,
    Backspace,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
};

struct SessionOptions {
    std::vector<std::string> args;   // after the program path
    std::string program;             // empty: the wxtest binary of this build
    int rows = 25;
    int cols = 80;
    std::optional<std::string> term = std::string("xterm-256color");   // nullopt: TERM unset
    bool utf8 = true;   // locale C.UTF-8 (true) or C, and the emulator's decoding
    // 8-colour terminals show bright foregrounds as bold; the screen is read back that way.
    // Decided from the terminal's colour count when not given.
    std::optional<bool> bold_is_bright;
    std::optional<std::string> bench;                       // WXTEST_SIM; nullopt: unset
    std::optional<std::string> customer_file;               // contents of customer.dat in the start directory
    std::function<void(const std::string& dir)> prepare;    // more set-up of the start directory
    std::vector<std::pair<std::string, std::string>> env;   // further variables
    bool stdout_to_pipe = false;   // standard output captured apart from the terminal
    bool stderr_to_pipe = false;
};

struct ExitStatus {
    bool exited = false;   // normal exit with a code
    int code = -1;
    int signal = 0;   // killed by this signal
    std::string describe() const;
};

// One cell as the program meant it: the character (UTF-8) and the PC attribute
// reconstructed from the terminal colours (background bits 4-6, foreground 0-3, blink 7);
// and as the terminal holds it: its palette indices and video attributes.
struct Cell {
    std::string ch;
    uint8_t attr = 0;
    bool known_colour = true;   // false when the terminal colour is outside the 16 PC colours
    int fg_index = -1;          // palette index 0-255 as set; -1 the terminal's default (or RGB)
    int bg_index = -1;
    bool bold = false;
    bool reverse = false;
};

// Expands the terminal's repeat sequence in a byte stream (see feed()).
class RepeatExpander {
public:
    std::string expand(const char* bytes, size_t n);

private:
    enum class State { Ground, Escape, Csi, String } state_ = State::Ground;
    std::string pending_;   // an escape sequence not yet complete
    std::string last_;      // the last graphic character, as its bytes
    bool string_escape_ = false;
};

// The terminal's colours 0-15 as the program's output sets them: xterm's OSC 4 (set) and
// OSC 104 (put back), and on a Linux console ESC ] P nrrggbb (set) and ESC ] R (put back).
// The Linux console's sequences have no terminator, which libvterm would take for the
// start of a string that swallows the screen: they are taken out of the stream there.
class PaletteTracker {
public:
    explicit PaletteTracker(bool linux_console) : linux_console_(linux_console) { colours_.fill(-1); }
    std::string pass(const char* bytes, size_t n);   // the bytes for the emulator
    // By terminal colour number (ANSI order): 0xRRGGBB as set, or -1 for the terminal's own.
    const std::array<int, 16>& colours() const { return colours_; }
    int sequences() const { return sequences_; }   // palette sequences seen so far

private:
    void osc(const std::string& body);
    enum class State { Ground, Escape, Osc, OscEscape, LinuxSet } state_ = State::Ground;
    bool linux_console_;
    std::string held_;   // the sequence being read, as sent
    std::string body_;   // its text after ESC ]
    std::array<int, 16> colours_{};
    int sequences_ = 0;
};

class TerminalSession {
public:
    explicit TerminalSession(SessionOptions options);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Screen, 1-based columns and rows.
    int rows() const { return rows_; }
    int columns() const { return cols_; }
    Cell cell(int column, int row) const;
    std::string row(int row) const;                         // the whole row as UTF-8
    std::string cols(int row, int first, int last) const;   // cells first..last
    uint8_t attr(int column, int row) const;
    // True when every cell from first to last has this attribute.
    // Every cell of row, columns first-last, in attr; a failure lists the row's cells in
    // runs ("22-54:7f", "?" for a colour outside the PC's sixteen).
    testing::AssertionResult attrs_are(int row, int first, int last, uint8_t attr) const;
    std::string screen_text() const;     // rows joined by '\n'
    std::string attribute_map() const;   // rows of two-digit hex attributes
    bool shows(std::string_view text) const;
    bool cursor_visible() const { return cursor_visible_; }
    bool alt_screen() const { return alt_screen_; }
    int cursor_row() const;   // 1-based
    int cursor_column() const;

    // Waiting. Each returns a failure that shows the screen when the time runs out.
    testing::AssertionResult wait_for(std::string_view text, std::chrono::milliseconds limit = kWait);
    testing::AssertionResult wait_gone(std::string_view text, std::chrono::milliseconds limit = kWait);
    testing::AssertionResult wait_until(const std::function<bool()>& condition, std::string_view what,
                                        std::chrono::milliseconds limit = kWait);
    // Waits until the program has written nothing for `quiet` (bounded by limit): the
    // screen then holds a complete update.
    testing::AssertionResult settle(std::chrono::milliseconds quiet = 150ms,
                                    std::chrono::milliseconds limit = kWait);
    testing::AssertionResult wait_exit(std::chrono::milliseconds limit = kWait);
    testing::AssertionResult wait_stopped(std::chrono::milliseconds limit = kWait);

    bool running() const { return !exit_.has_value(); }
    bool stopped() const { return stopped_; }
    const ExitStatus& exit_status() const;   // valid after wait_exit succeeded
    pid_t pid() const { return program_pid_; }

    // Input.
    void press(Key key);
    void press(std::initializer_list<Key> keys);
    void type(std::string_view text);        // printable characters, one key each
    void send_raw(std::string_view bytes);   // straight into the terminal
    void resize(int rows, int cols);         // the window changes size: SIGWINCH follows
    void send_signal(int sig);
    void hang_up();   // the terminal goes away (master closed)

    // Feeds bytes to the emulator as if the program had written them (for example the
    // shell drawing over the screen while the program is stopped).
    void scribble(std::string_view bytes);

    // Everything the program wrote to the terminal, and to standard output / error when
    // they were captured apart.
    const std::string& terminal_output() const { return output_; }
    const std::string& captured_stdout() const { return stdout_; }
    const std::string& captured_stderr() const { return stderr_; }
    // The terminal's palette as the program's output has left it so far.
    const PaletteTracker& palette() const { return palette_; }

    // The terminal modes as the program's line discipline has them now, and as they
    // were before the program started.
    termios terminal_modes() const;
    const termios& initial_modes() const { return initial_modes_; }

    const std::string& directory() const { return dir_; }   // the program's start directory

    // Reads whatever is ready, waiting at most `ms` for something to arrive.
    void pump(int ms);

private:
    void start(const SessionOptions& options);
    void feed(const char* bytes, size_t n);
    void write_to_terminal(const char* bytes, size_t n);
    void pace_after_escape();
    void read_status();
    std::string describe_screen() const;

    static int on_settermprop(int prop, void* value, void* user);
    static void on_output(const char* s, size_t len, void* user);

    int rows_ = 25;
    int cols_ = 80;
    bool bold_is_bright_ = false;
    bool linux_console_ = false;
    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    int master_ = -1;
    bool master_eof_ = false;
    int status_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    pid_t session_pid_ = -1;
    pid_t program_pid_ = -1;
    std::optional<ExitStatus> exit_;
    bool stopped_ = false;
    bool cursor_visible_ = true;
    bool alt_screen_ = false;
    std::string output_;
    RepeatExpander repeat_;
    PaletteTracker palette_{false};
    std::string stdout_;
    std::string stderr_;
    std::string status_buf_;
    termios initial_modes_{};
    std::string dir_;
    Clock::time_point last_output_ = Clock::now();
    Clock::time_point last_escape_{};
};

// The wxtest binary of this build: $WXTEST_BUILD_DIR/wxtest, else the configured path.
std::string wxtest_path();

}   // namespace e2e
