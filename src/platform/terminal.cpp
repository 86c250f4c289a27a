// The terminal backend: ncursesw under the console model.
#include "platform/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <span>
#include <vector>

#include "platform/console_model.h"
#include "platform/cp437.h"
#include "platform/host.h"
#include "platform/keys.h"
#include "platform/palette.h"
#include "platform/signals.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <term.h>   // after everything else: it defines a macro per capability name

// ---------------------------------------------------------------------------------------
// The pure parts.

int terminal_key_to_pc(bool function_key, uint32_t value) {
    if (function_key) {
        switch (value) {
        case KEY_UP: return PC_UP;
        case KEY_DOWN: return PC_DOWN;
        case KEY_LEFT: return PC_LEFT;
        case KEY_RIGHT: return PC_RIGHT;
        case KEY_HOME:
        case KEY_A1: return PC_HOME;
        case KEY_END:
        case KEY_C1: return PC_END;
        case KEY_PPAGE:
        case KEY_A3: return PC_PGUP;
        case KEY_NPAGE:
        case KEY_C3: return PC_PGDN;
        case KEY_IC: return PC_INS;
        case KEY_DC: return PC_DEL;
        case KEY_BACKSPACE: return PC_BACKSPACE;
        case KEY_ENTER: return PC_ENTER;
        case KEY_BTAB: return PC_EXTENDED | 0x0F;   // Shift+Tab
        case KEY_F(11): return PC_EXTENDED | 0x85;
        case KEY_F(12): return PC_EXTENDED | 0x86;
        default: break;
        }
        if (value >= static_cast<uint32_t>(KEY_F(1)) && value <= static_cast<uint32_t>(KEY_F(10)))
            return PC_F1 + static_cast<int>(value - KEY_F(1));
        return -1;
    }
    if (value == 0x7F) return PC_BACKSPACE;   // what most terminals send for Backspace
    // Ctrl+Space gives NUL, which the program would take for the first code of an
    // extended key and then read the next key as its scan code.
    if (value == 0) return -1;
    if (value < 0x80)
        return static_cast<int>(value);   // controls keep their codes: Tab,
                                          // Enter 13, Ctrl+Enter 10, ESC
    int byte = unicode_to_cp437(static_cast<char32_t>(value));
    return byte >= 0x80 ? byte : -1;   // a letter of the PC's character set, as its code
}

namespace {

// The PC keyboard's scan codes of the letter and digit keys: Alt with one of them is an
// extended key, 0 and this code (Alt+Shift gives the same code as Alt).
constexpr uint8_t letter_scan_codes[26] = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,   // A-M
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,   // N-Z
};
// Alt+1 to Alt+9 and Alt+0 have codes of their own, 0x78-0x81.
constexpr uint8_t alt_digit_scan_codes[10] = {0x81, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F, 0x80};

}   // namespace

int terminal_alt_key_to_pc(uint32_t value) {
    if (value >= 'a' && value <= 'z') return PC_EXTENDED | letter_scan_codes[value - 'a'];
    if (value >= 'A' && value <= 'Z') return PC_EXTENDED | letter_scan_codes[value - 'A'];
    if (value >= '0' && value <= '9') return PC_EXTENDED | alt_digit_scan_codes[value - '0'];
    return -1;
}

ColourMode terminal_colour_mode(int colours, int pairs, bool direct_colour) {
    // A direct-colour terminal takes colour numbers from 8 (or 16, or 256) on as RGB
    // values: only 0-7 mean the same on every one of them.
    if (direct_colour) return colours >= 8 && pairs >= 64 ? ColourMode::Bold8 : ColourMode::Mono;
    if (colours >= 256 && pairs > 128) return ColourMode::Palette256;
    if (colours >= 16 && pairs > 128) return ColourMode::Full16;
    if (colours >= 8 && pairs >= 64) return ColourMode::Bold8;
    return ColourMode::Mono;
}

bool terminal_colour_declined(const char* no_color) { return no_color != nullptr && *no_color != '\0'; }

int terminal_pairs_used(ColourMode mode) {
    switch (mode) {
    case ColourMode::Palette256:
    case ColourMode::Full16: return 129;
    case ColourMode::Bold8: return 64;
    case ColourMode::Mono: break;
    }
    return 1;
}

short terminal_curses_colour(uint8_t pc_colour) {
    // PC: black, blue, green, cyan, red, magenta, brown, light grey.
    static constexpr short BASE[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                      COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
    return static_cast<short>(BASE[pc_colour & 7] + ((pc_colour & 8) ? 8 : 0));
}

namespace {

// A PC colour 0-15 as the colour number init_pair takes in a mode with 16 foregrounds.
short sixteen_colour(ColourMode mode, uint8_t pc_colour) {
    if (mode == ColourMode::Palette256) return pc_colours_256[pc_colour & 15].index;
    return terminal_curses_colour(pc_colour);
}

}   // namespace

CellLook terminal_cell_look(ColourMode mode, uint8_t attr) {
    const int fg = attr & 0x0F;
    const int bg = (attr >> 4) & 7;
    CellLook look{0, false, (attr & 0x80) != 0, false};
    switch (mode) {
    case ColourMode::Palette256:
    case ColourMode::Full16: look.pair = static_cast<short>(1 + bg * 16 + fg); break;
    case ColourMode::Bold8:
        look.pair = static_cast<short>(bg * 8 + ((fg & 7) ^ 7));
        look.bold = (fg & 8) != 0;
        break;
    case ColourMode::Mono:
        look.bold = (fg & 8) != 0;
        look.reverse = bg == 7;
        break;
    }
    return look;
}

PairColours terminal_pair_colours(ColourMode mode, short pair) {
    switch (mode) {
    case ColourMode::Palette256:
    case ColourMode::Full16:
        if (pair < 1) break;
        return {sixteen_colour(mode, static_cast<uint8_t>((pair - 1) & 15)),
                sixteen_colour(mode, static_cast<uint8_t>(((pair - 1) >> 4) & 7))};
    case ColourMode::Bold8:
        return {terminal_curses_colour(static_cast<uint8_t>((pair & 7) ^ 7)),
                terminal_curses_colour(static_cast<uint8_t>((pair >> 3) & 7))};
    case ColourMode::Mono: break;
    }
    return {COLOR_WHITE, COLOR_BLACK};
}

// ---------------------------------------------------------------------------------------
// The terminal while the program uses it.

namespace {

// How often con_key_ready looks at the terminal (reads keys, shows changes), in the
// machine's time, which in real time follows the wall clock. Between looks a poll costs
// a comparison, so the advanced run's busy loop stays fast.
constexpr uint64_t LOOK_INTERVAL_NS = 10'000'000;

// What the signal handlers may touch: plain data, filled before it is needed.
struct AsyncState {
    volatile std::sig_atomic_t active = 0;          // between start and the end
    volatile std::sig_atomic_t shape_changed = 0;   // Ss was used: Se must reset it
    volatile std::sig_atomic_t resume = 0;          // re-enter and repaint in the main flow
    int fd = -1;                                    // the terminal's output
    termios shell_modes{};
    termios program_modes{};
    bool have_program_modes = false;
    char leave[512] = {};   // without the cursor shape reset
    size_t leave_len = 0;
    char leave_shape[640] = {};   // the same with it
    size_t leave_shape_len = 0;
    // The PC's colours in the terminal's palette: set while the program has the terminal,
    // put back whenever it gives the terminal away. Empty when the palette is left alone.
    char palette_set[1024] = {};
    size_t palette_set_len = 0;
    char palette_reset[64] = {};
    size_t palette_reset_len = 0;
};
AsyncState g_async;

void write_all(int fd, const char* p, size_t n) {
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

// A capability string with its padding ($<...>) left out, appended to buf.
void append_capability(char* buf, size_t size, size_t& len, const char* cap) {
    if (cap == nullptr || cap == reinterpret_cast<const char*>(-1)) return;
    for (const char* p = cap; *p != '\0'; ++p) {
        if (p[0] == '$' && p[1] == '<') {
            const char* end = std::strchr(p, '>');
            if (end != nullptr) {
                p = end;
                continue;
            }
        }
        if (len + 1 < size) buf[len++] = *p;
    }
}

// The program the terminal's messages name.
const char* g_program_name = "wxtest";

const char* capability(const char* name) {
    char* s = tigetstr(const_cast<char*>(name));
    if (s == nullptr || s == reinterpret_cast<char*>(-1)) return nullptr;
    return s;
}

[[noreturn]] void refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
void refuse(const char* format, ...) {
    std::fprintf(stderr, "%s: ", g_program_name);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::exit(1);
}

// The size ncurses will take: the window size of the terminal, overridden by LINES and
// COLUMNS when they are set, else the terminal description's.
void terminal_size(int fd, int& cols, int& rows) {
    cols = rows = 0;
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0) {
        cols = ws.ws_col;
        rows = ws.ws_row;
    }
    if (const char* e = std::getenv("COLUMNS"); e && std::atoi(e) > 0) cols = std::atoi(e);
    if (const char* e = std::getenv("LINES"); e && std::atoi(e) > 0) rows = std::atoi(e);
    if (cols <= 0) cols = tigetnum(const_cast<char*>("cols"));
    if (rows <= 0) rows = tigetnum(const_cast<char*>("lines"));
}

void at_exit_restore();

class TerminalBackend final : public ConsoleBackend {
public:
    void start() override;
    void end() override { finish(); }
    void present() override;
    void poll_keys(ConsoleModel& model) override;
    void wait_step(ConsoleModel& model, uint64_t rest_ns, std::span<const int> wake_fds) override;
    void emergency_restore() override { finish(); }

    void finish();

private:
    void check_refusals_and_open();
    void setup_colours();
    void precompute_palette();
    void precompute_leave();
    void pump_input(ConsoleModel& model);
    struct EscapeFollow {
        bool dropped = false;   // a control sequence, gone with its ESC
        int alt_key = -1;       // ESC and a letter or digit: Alt with it, as a PC code
    };
    EscapeFollow after_escape();
    void skip_sequence_rest(wint_t introducer);
    void resized();
    void draw();
    void put_cell(int column, int row, ConsoleCell cell);
    void apply_cursor_shape(int shape);
    void resume_if_needed();

    SCREEN* screen_ = nullptr;
    FILE* out_ = nullptr;
    bool own_out_ = false;
    int in_fd_ = 0;
    bool running_ = false;
    ColourMode mode_ = ColourMode::Mono;
    // Per byte: the Unicode glyph to show, or 0 for the ASCII / line-drawing stand-in.
    wchar_t glyph_[256] = {};
    ConsoleCell shown_[CON_ROWS][CON_COLUMNS];
    bool shown_valid_ = false;
    uint64_t shown_generation_ = 0;
    int applied_shape_ = -1;
    const char* ss_ = nullptr;
    const char* se_ = nullptr;
    bool too_small_ = false;
};

TerminalBackend g_terminal;
bool (*before_first_draw)(std::string& error) = nullptr;

void TerminalBackend::check_refusals_and_open() {
    // Anything the program wrote to standard output before goes out first.
    std::fflush(stdout);
    if (!isatty(STDIN_FILENO)) refuse("needs a terminal: standard input is not a terminal");
    int out_fd = STDOUT_FILENO;
    out_ = stdout;
    if (!isatty(STDOUT_FILENO)) {
        // Standard output is redirected: it keeps only the program's text output, and
        // the screen goes to the controlling terminal.
        int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || !isatty(fd)) {
            if (fd >= 0) close(fd);
            refuse(
                "needs a terminal: standard output is not a terminal and there is no controlling terminal");
        }
        out_ = fdopen(fd, "w");
        if (out_ == nullptr) refuse("needs a terminal: cannot open the controlling terminal");
        own_out_ = true;
        out_fd = fd;
    }
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') refuse("needs a terminal type: TERM is not set");
    int err = 0;
    if (setupterm(const_cast<char*>(term), out_fd, &err) != OK) {
        if (err < 0) refuse("cannot find the terminal database to look up TERM \"%s\"", term);
        refuse("unknown terminal type \"%s\" (TERM); needs a terminal that can address the cursor", term);
    }
    if (capability("cup") == nullptr || tigetflag(const_cast<char*>("hc")) > 0 ||
        tigetflag(const_cast<char*>("gn")) > 0) {
        del_curterm(cur_term);
        refuse("the terminal type \"%s\" cannot address the cursor; needs a terminal that can", term);
    }
    int cols = 0, rows = 0;
    terminal_size(out_fd, cols, rows);
    del_curterm(cur_term);
    if (cols < CON_COLUMNS || rows < CON_ROWS)
        refuse("needs a terminal of at least %dx%d; this one is %dx%d", CON_COLUMNS, CON_ROWS, cols, rows);

    if (before_first_draw != nullptr) {
        std::string why;
        if (!before_first_draw(why)) refuse("%s", why.c_str());
    }

    g_async.fd = out_fd;
    if (tcgetattr(out_fd, &g_async.shell_modes) != 0) refuse("needs a terminal: cannot read its modes");
    screen_ = newterm(const_cast<char*>(term), out_, stdin);
    if (screen_ == nullptr) refuse("cannot start the terminal \"%s\"", term);
    set_term(screen_);
}

void TerminalBackend::setup_colours() {
    mode_ = ColourMode::Mono;
    // NO_COLOR: the look of a terminal without colours, and no colour sequence is sent.
    if (terminal_colour_declined(std::getenv("NO_COLOR"))) return;
    if (!has_colors() || start_color() != OK) return;
    // Terminal descriptions mark direct colour with an RGB capability of any kind.
    const bool direct_colour = tigetflag(const_cast<char*>("RGB")) > 0 ||
                               tigetnum(const_cast<char*>("RGB")) > 0 || capability("RGB") != nullptr;
    mode_ = terminal_colour_mode(COLORS, COLOR_PAIRS, direct_colour);
    for (short pair = 1; pair < terminal_pairs_used(mode_); ++pair) {
        PairColours pc = terminal_pair_colours(mode_, pair);
        init_pair(pair, pc.fg, pc.bg);
    }
}

// A terminal of fewer than 256 colours draws the PC's colours with its own sixteen, whose
// stock values are not the PC's (light grey nearly white, brown a yellow): white text on
// light grey cannot be read. When the terminal can set its colours (ccc, initc) and put
// its own back (oc), the program gives colours 0-15 the PC's values while it runs; a
// terminal that cannot put them back keeps its own, since they would outlive the program.
void TerminalBackend::precompute_palette() {
    AsyncState& a = g_async;
    a.palette_set_len = 0;
    a.palette_reset_len = 0;
    if (mode_ == ColourMode::Mono || COLORS >= 256) return;
    const char* initc = capability("initc");
    const char* oc = capability("oc");
    if (tigetflag(const_cast<char*>("ccc")) <= 0 || initc == nullptr || oc == nullptr) return;
    for (uint8_t colour = 0; colour < 16; ++colour) {
        const PcColour256& pc = pc_colours_256[colour];
        // initc takes 0-1000 and scales back to 0-255 rounding down: rounding up here gives
        // back the same byte.
        auto scale = [](uint8_t v) { return (v * 1000 + 254) / 255; };
        append_capability(
            a.palette_set, sizeof a.palette_set, a.palette_set_len,
            tiparm(initc, terminal_curses_colour(colour), scale(pc.r), scale(pc.g), scale(pc.b)));
    }
    append_capability(a.palette_reset, sizeof a.palette_reset, a.palette_reset_len, oc);
}

void TerminalBackend::precompute_leave() {
    AsyncState& a = g_async;
    a.leave_len = 0;
    const char* parts[] = {capability("op"), capability("sgr0"), capability("cnorm"), capability("rmkx"),
                           capability("rmcup")};
    for (const char* p : parts) append_capability(a.leave, sizeof a.leave, a.leave_len, p);
    a.leave_shape_len = 0;
    append_capability(a.leave_shape, sizeof a.leave_shape, a.leave_shape_len, se_);
    for (const char* p : parts) append_capability(a.leave_shape, sizeof a.leave_shape, a.leave_shape_len, p);
}

void TerminalBackend::start() {
    check_refusals_and_open();

    const char* codeset = nl_langinfo(CODESET);
    const bool utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
    for (int b = 0; b < 256; ++b) {
        char32_t u = cp437_to_unicode(static_cast<uint8_t>(b));
        // A glyph the terminal would show wider than a cell, or not at all, takes the
        // stand-in instead, so the columns stay where they belong.
        glyph_[b] = (utf8 && wcwidth(static_cast<wchar_t>(u)) == 1) ? static_cast<wchar_t>(u) : 0;
    }

    setup_colours();
    precompute_palette();
    // Straight to the terminal: putp writes to standard output, which may be a file.
    write_all(g_async.fd, g_async.palette_set, g_async.palette_set_len);
    cbreak();   // Ctrl+C stays SIGINT: the program ends promptly, terminal restored
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    typeahead(-1);
    leaveok(stdscr, FALSE);
    scrollok(stdscr, FALSE);

    // Ctrl+S would stop the output, and the program with it at its next screen update,
    // until Ctrl+Q: to an operator that looks like a hang. Off while the program runs.
    termios modes{};
    if (tcgetattr(g_async.fd, &modes) == 0) {
        modes.c_iflag &= ~static_cast<tcflag_t>(IXON);
        tcsetattr(g_async.fd, TCSANOW, &modes);
        def_prog_mode();
    }

    ss_ = capability("Ss");
    se_ = capability("Se");
    precompute_leave();
    if (tcgetattr(g_async.fd, &g_async.program_modes) == 0) g_async.have_program_modes = true;

    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(at_exit_restore);
    }
    running_ = true;
    g_async.active = 1;
    shown_valid_ = false;
    applied_shape_ = -1;
    too_small_ = false;
    no_key_before_ns = 0;
    erase();
    resized();
    present();
}

void TerminalBackend::finish() {
    if (!running_) return;
    running_ = false;
    if (g_async.shape_changed && se_ != nullptr) putp(se_);
    curs_set(1);
    endwin();
    write_all(g_async.fd, g_async.palette_reset, g_async.palette_reset_len);
    g_async.active = 0;
    g_async.shape_changed = 0;
    tcsetattr(g_async.fd, TCSADRAIN, &g_async.shell_modes);
    delscreen(screen_);
    screen_ = nullptr;
    if (own_out_) {
        std::fclose(out_);
        own_out_ = false;
    }
    out_ = nullptr;
    std::fflush(stdout);
}

void at_exit_restore() { g_terminal.finish(); }

void TerminalBackend::resume_if_needed() {
    if (!g_async.resume) return;
    g_async.resume = 0;
    // The curses way back after the terminal was given away: end, then the next refresh
    // takes the program's modes again and redraws everything.
    endwin();
    refresh();
    // Taking the terminal again, curses puts the terminal's own colours back (oc), so the
    // PC's go in after it, once more.
    write_all(g_async.fd, g_async.palette_set, g_async.palette_set_len);
    shown_valid_ = false;
    applied_shape_ = -1;
    resized();   // the size may have changed while the process was stopped
}

void TerminalBackend::resized() {
    if (LINES < CON_ROWS || COLS < CON_COLUMNS) {
        too_small_ = true;
        erase();
        char line1[80], line2[80];
        std::snprintf(line1, sizeof line1, "The terminal is %dx%d.", COLS, LINES);
        std::snprintf(line2, sizeof line2, "%s needs %dx%d.", g_program_name, CON_COLUMNS, CON_ROWS);
        mvaddnstr(0, 0, line1, COLS);
        if (LINES > 1) mvaddnstr(1, 0, line2, COLS);
        refresh();
        return;
    }
    too_small_ = false;
    erase();
    clearok(curscr, TRUE);
    shown_valid_ = false;
}

void TerminalBackend::pump_input(ConsoleModel& model) {
    for (int i = 0; i < 256; ++i) {
        wint_t wc = 0;
        int r = wget_wch(stdscr, &wc);
        if (r == ERR) break;
        if (r == KEY_CODE_YES && wc == KEY_RESIZE) {
            resized();
            continue;
        }
        int code = -1;
        if (r == OK && wc == 0x1B) {
            const EscapeFollow follow = after_escape();
            if (follow.dropped) continue;
            code = follow.alt_key;
        }
        if (code < 0) code = terminal_key_to_pc(r == KEY_CODE_YES, static_cast<uint32_t>(wc));
        if (code >= 0) console_queue_key(model, code);
    }
}

// What came with an ESC that curses could not match to a key it knows. Curses has waited
// the escape delay for it, so a byte that is there now was sent with the ESC:
//  - a letter or a digit: the terminal's way of sending Alt with that key (ESC x), which
//    on a PC is one extended key, so that Alt+X at a prompt is not taken for ESC;
//  - a control sequence (ESC [ ... final, or ESC O x): a key of this terminal that has
//    no PC code; the whole sequence is dropped, as a PC ignores a key it has no use
//    for, rather than arriving as ESC (which would leave the menu) and letters.
// Anything else, or nothing, leaves the ESC an ESC.
TerminalBackend::EscapeFollow TerminalBackend::after_escape() {
    wint_t next = 0;
    const int r = wget_wch(stdscr, &next);
    if (r == ERR) return {};
    if (r == OK && next != 'O') {
        const int alt = terminal_alt_key_to_pc(static_cast<uint32_t>(next));
        if (alt >= 0) return {false, alt};
    }
    if (r != OK || (next != '[' && next != 'O')) {
        if (r == OK) unget_wch(static_cast<wchar_t>(next));
        else ungetch(static_cast<int>(next));
        return {};
    }
    skip_sequence_rest(next);
    return {true, -1};
}

// The rest of a control sequence whose introducer (ESC and then [ or O) has been read.
void TerminalBackend::skip_sequence_rest(wint_t introducer) {
    if (introducer == 'O') {
        wint_t final_byte = 0;
        wget_wch(stdscr, &final_byte);
        return;
    }
    // Parameter and intermediate bytes up to the final byte 0x40-0x7E; a sequence cut
    // short ends with what has arrived.
    for (int i = 0; i < 32; ++i) {
        wint_t c = 0;
        const int rc = wget_wch(stdscr, &c);
        if (rc != OK || (c >= 0x40 && c <= 0x7E)) break;
    }
}

void TerminalBackend::put_cell(int column, int row, ConsoleCell cell) {
    CellLook look = terminal_cell_look(mode_, cell.attr);
    attr_t a = A_NORMAL;
    if (look.bold) a |= A_BOLD;
    if (look.blink) a |= A_BLINK;
    if (look.reverse) a |= A_REVERSE;
    wchar_t g = glyph_[cell.ch];
    if (cell.ch == 0) g = L' ';
    if (g != 0) {
        wchar_t text[2] = {g, 0};
        cchar_t cc;
        setcchar(&cc, text, a, look.pair, nullptr);
        mvwadd_wch(stdscr, row - 1, column - 1, &cc);
    } else {
        Cp437Fallback f = cp437_fallback(cell.ch);
        chtype c = f.acs ? NCURSES_ACS(f.ch) : static_cast<chtype>(static_cast<unsigned char>(f.ch));
        mvwaddch(stdscr, row - 1, column - 1, c | a | COLOR_PAIR(look.pair));
    }
}

void TerminalBackend::apply_cursor_shape(int shape) {
    if (shape == applied_shape_) return;
    applied_shape_ = shape;
    switch (shape) {
    case 0: curs_set(0); break;
    case 1:
        if (ss_ != nullptr) {
            curs_set(1);
            putp(tiparm(ss_, 2));   // steady block
            g_async.shape_changed = 1;
        } else {
            curs_set(2);   // the terminal's "very visible" cursor, the nearest it has
        }
        break;
    default:
        curs_set(1);
        if (g_async.shape_changed && se_ != nullptr) {
            putp(se_);
            g_async.shape_changed = 0;
        }
        break;
    }
}

void TerminalBackend::draw() {
    const ConsoleModel& m = console_model();
    if (too_small_) return;
    if (shown_valid_ && m.generation == shown_generation_) return;
    for (int r = 1; r <= CON_ROWS; ++r)
        for (int c = 1; c <= CON_COLUMNS; ++c) {
            const ConsoleCell& cell = m.at(c, r);
            if (!shown_valid_ || !(shown_[r - 1][c - 1] == cell)) {
                put_cell(c, r, cell);
                shown_[r - 1][c - 1] = cell;
            }
        }
    shown_valid_ = true;
    shown_generation_ = m.generation;
    apply_cursor_shape(m.cursor_shape);
    wmove(stdscr, m.row - 1, m.column - 1);
    wnoutrefresh(stdscr);
    doupdate();
}

void TerminalBackend::present() {
    if (!running_) return;
    resume_if_needed();
    pump_input(console_model());
    draw();
}

void TerminalBackend::poll_keys(ConsoleModel& model) {
    if (!running_) {
        console_queue_key(model, PC_ESC);   // the screen is gone: nothing else can come
        return;
    }
    // The console polls again only once the machine's clock has passed the next look; a
    // clock that stands still (no machine) leaves every poll to look.
    const uint64_t now = machine_now_ns();
    no_key_before_ns = now > 0 ? now + LOOK_INTERVAL_NS : 0;
    present();
}

// The wait blocks in ppoll until a key, a signal, a readable wake descriptor (a frame
// from the host's network for the machine) or the end of the rest: an idle screen costs
// nothing. The signals that end, stop or resize the program are held back from the
// look at the input and the flags until ppoll lets them through, so one that comes in
// between still ends the wait at once (a resize is caught by curses' own handler, and the
// next look at the input returns it).
void TerminalBackend::wait_step(ConsoleModel& model, uint64_t rest_ns, std::span<const int> wake_fds) {
    if (!running_) {
        console_queue_key(model, PC_ESC);
        return;
    }
    const sigset_t held = signals_waking_a_wait();
    sigset_t open{};
    pthread_sigmask(SIG_BLOCK, &held, &open);
    present();
    if (model.keys.empty() && host_signal_pending == 0 && !g_async.resume) {
        std::vector<pollfd> p{{in_fd_, POLLIN, 0}};
        for (const int fd : wake_fds) p.push_back({fd, POLLIN, 0});
        const uint64_t limit_s = 24 * 3600;   // a rest of a day at most: the timespec stays valid
        const uint64_t rest = std::min<uint64_t>(rest_ns, limit_s * 1'000'000'000u);
        const timespec ts{static_cast<time_t>(rest / 1'000'000'000u),
                          static_cast<long>(rest % 1'000'000'000u)};
        ppoll(p.data(), p.size(), rest_ns == UINT64_MAX ? nullptr : &ts, &open);
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // The terminal went away: no key can come. The hang-up usually arrives as
            // SIGHUP too; this ends the program the same way when SIGHUP is ignored or
            // never sent.
            if (host_signal_pending == 0) host_signal_pending = SIGHUP;
        }
    }
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
}

}   // namespace

void terminal_before_first_draw(bool (*hook)(std::string& error)) { before_first_draw = hook; }

void terminal_set_program_name(const char* name) { g_program_name = name; }

void terminal_console_install() {
    console_reset_model();
    console_set_backend(&g_terminal);
}

bool terminal_async_leave() {
    AsyncState& a = g_async;
    if (!a.active) return false;
    if (a.shape_changed) write_all(a.fd, a.leave_shape, a.leave_shape_len);
    else write_all(a.fd, a.leave, a.leave_len);
    write_all(a.fd, a.palette_reset, a.palette_reset_len);
    tcsetattr(a.fd, TCSANOW, &a.shell_modes);
    return true;
}

void terminal_async_reenter() {
    AsyncState& a = g_async;
    if (!a.active) return;
    if (a.have_program_modes) tcsetattr(a.fd, TCSANOW, &a.program_modes);
    a.resume = 1;
}

void terminal_async_request_repaint() {
    if (g_async.active) g_async.resume = 1;
}
