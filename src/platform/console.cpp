// The console model and every console operation. The backend only presents the model and
// delivers keys; what the program sees is decided here.
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/console_model.h"
#include "platform/host.h"

namespace {

// Without a backend (tests that never look at the screen) the model still works; keys
// are ESC, the way out of every screen, so nothing waits for ever.
class NoBackend final : public ConsoleBackend {
public:
    void poll_keys(ConsoleModel& model) override { console_queue_key(model, 0x1B); }
    void wait_step(ConsoleModel& model, uint64_t, std::span<const int>) override {
        console_queue_key(model, 0x1B);
    }
};

ConsoleModel g_model;
NoBackend g_no_backend;
ConsoleBackend* g_backend = &g_no_backend;

// Longest text one print produces; more than the screen holds, so nothing a caller can
// see is lost.
constexpr size_t PRINT_BUFFER = 4096;

void check_signal() {
    if (host_signal_pending != 0) host_handle_pending_signal();
}

// Every operation but con_end marks the screen as in use; the first one starts the
// backend, so a run that only prints its usage text never touches the terminal.
ConsoleModel& touch() {
    ConsoleModel& m = g_model;
    if (!m.in_use && !m.ended) {
        m.in_use = true;
        g_backend->start();
    }
    return m;
}

void changed(ConsoleModel& m) { ++m.generation; }

bool in_window(const ConsoleModel& m, int column, int row) {
    return column >= m.left && column <= m.right && row >= m.top && row <= m.bottom;
}

void fill(ConsoleModel& m, int left, int top, int right, int bottom, ConsoleCell cell) {
    for (int r = top; r <= bottom; ++r)
        for (int c = left; c <= right; ++c) m.at(c, r) = cell;
}

// Rows top+1..bottom move up one row within columns left..right; the bottom row becomes
// blank in blank_attr.
void scroll_up(ConsoleModel& m, int left, int top, int right, int bottom, uint8_t blank_attr) {
    for (int r = top; r < bottom; ++r)
        for (int c = left; c <= right; ++c) m.at(c, r) = m.at(c, r + 1);
    fill(m, left, bottom, right, bottom, ConsoleCell{0x20, blank_attr});
}

// con_print's character output, in the window.
void window_put(ConsoleModel& m, uint8_t ch) {
    auto new_line = [&m] {
        m.column = m.left;
        if (m.row < m.bottom) ++m.row;
        else scroll_up(m, m.left, m.top, m.right, m.bottom, m.attr);
    };
    if (ch == '\n') {
        m.wrap_pending = false;
        new_line();
        return;
    }
    if (ch == '\r') {
        m.wrap_pending = false;
        m.column = m.left;
        return;
    }
    if (m.wrap_pending) {
        m.wrap_pending = false;
        new_line();
    }
    m.at(m.column, m.row) = ConsoleCell{ch, m.attr};
    if (m.column < m.right) ++m.column;
    else if (m.row < m.bottom) {
        m.column = m.left;
        ++m.row;
    } else {
        m.wrap_pending = true;   // the window's last cell: no scroll until more comes
    }
}

// out_print's character output: the whole screen, the cells keep their attributes. A
// line past the bottom row scrolls the screen as the PC's teletype output does, the new
// row taking the attribute of the cell the cursor stood on.
void screen_put(ConsoleModel& m, uint8_t ch) {
    auto new_line = [&m] {
        uint8_t blank = m.at(m.column, m.row).attr;
        m.column = 1;
        if (m.row < CON_ROWS) ++m.row;
        else scroll_up(m, 1, 1, CON_COLUMNS, CON_ROWS, blank);
    };
    if (ch == '\n') {
        m.wrap_pending = false;
        new_line();
        return;
    }
    if (ch == '\r') {
        m.wrap_pending = false;
        m.column = 1;
        return;
    }
    if (m.wrap_pending) {
        // Left by con_print at a window's last cell: the next screen cell follows it.
        m.wrap_pending = false;
        if (m.column < CON_COLUMNS) ++m.column;
        else new_line();
    }
    m.at(m.column, m.row).ch = ch;
    if (m.column < CON_COLUMNS) ++m.column;
    else if (m.row < CON_ROWS) {
        m.column = 1;
        ++m.row;
    } else {
        m.wrap_pending = true;
    }
}

// Formats into a bounded buffer; returns the length written.
size_t format_bounded(char* buffer, size_t size, const char* format, va_list args) {
    int n = std::vsnprintf(buffer, size, format, args);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// Clips a rectangle to the screen; false when nothing of it is left.
bool clip_rect(int& left, int& top, int& right, int& bottom) {
    if (left < 1) left = 1;
    if (top < 1) top = 1;
    if (right > CON_COLUMNS) right = CON_COLUMNS;
    if (bottom > CON_ROWS) bottom = CON_ROWS;
    return left <= right && top <= bottom;
}

}   // namespace

void ConsoleBackend::write_standard_output(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

ConsoleModel& console_model() { return g_model; }

void console_reset_model() { g_model = ConsoleModel{}; }

void console_set_backend(ConsoleBackend* backend) { g_backend = backend ? backend : &g_no_backend; }

ConsoleBackend* console_backend() { return g_backend; }

void console_queue_key(ConsoleModel& model, int code) {
    if (code & 0x100) {
        model.keys.push_back(0);
        model.keys.push_back(static_cast<int16_t>(code & 0xFF));
    } else {
        model.keys.push_back(static_cast<int16_t>(code & 0xFF));
    }
}

void console_present() {
    if (g_model.in_use && !g_model.ended) g_backend->present();
}

void console_emergency_restore() { g_backend->emergency_restore(); }

void con_set_attr(uint8_t attr) { touch().attr = attr; }

void con_set_fg(uint8_t colour) {
    ConsoleModel& m = touch();
    m.attr = static_cast<uint8_t>((m.attr & 0x70) | (colour & 0x8F));
}

void con_set_bg(uint8_t colour) {
    ConsoleModel& m = touch();
    m.attr = static_cast<uint8_t>((m.attr & 0x8F) | ((colour * 16) & 0x70));
}

void con_window(int16_t left, int16_t top, int16_t right, int16_t bottom) {
    ConsoleModel& m = touch();
    if (left < 1 || top < 1 || right > CON_COLUMNS || bottom > CON_ROWS) return;
    if (left > right || top > bottom) return;
    m.left = left;
    m.top = top;
    m.right = right;
    m.bottom = bottom;
    m.column = left;
    m.row = top;
    m.wrap_pending = false;
    changed(m);
}

void con_clear() {
    ConsoleModel& m = touch();
    fill(m, m.left, m.top, m.right, m.bottom, ConsoleCell{0x20, m.attr});
    m.column = m.left;
    m.row = m.top;
    m.wrap_pending = false;
    changed(m);
}

void con_goto(int16_t column, int16_t row) {
    ConsoleModel& m = touch();
    int c = m.left + column - 1;
    int r = m.top + row - 1;
    if (column < 1 || row < 1 || !in_window(m, c, r)) return;
    m.column = c;
    m.row = r;
    m.wrap_pending = false;
    changed(m);
}

void con_print(const char* format, ...) {
    ConsoleModel& m = touch();
    char buffer[PRINT_BUFFER];
    va_list args;
    va_start(args, format);
    size_t n = format_bounded(buffer, sizeof buffer, format, args);
    va_end(args);
    for (size_t i = 0; i < n; ++i) window_put(m, static_cast<uint8_t>(buffer[i]));
    changed(m);
}

void out_print(const char* format, ...) {
    ConsoleModel& m = g_model;
    char buffer[PRINT_BUFFER];
    va_list args;
    va_start(args, format);
    size_t n = format_bounded(buffer, sizeof buffer, format, args);
    va_end(args);
    if (!m.in_use || m.ended) {
        g_backend->write_standard_output(std::string_view(buffer, n));
        return;
    }
    for (size_t i = 0; i < n; ++i) screen_put(m, static_cast<uint8_t>(buffer[i]));
    changed(m);
}

void con_delete_line() {
    ConsoleModel& m = touch();
    if (m.row < m.top || m.row > m.bottom) return;
    scroll_up(m, m.left, m.row, m.right, m.bottom, m.attr);
    changed(m);
}

void con_clear_eol() {
    ConsoleModel& m = touch();
    // After a print that filled the window's last cell the cursor is past the row's end:
    // nothing is left to clear.
    if (m.wrap_pending || m.row < m.top || m.row > m.bottom) return;
    int first = m.column < m.left ? m.left : m.column;
    fill(m, first, m.row, m.right, m.row, ConsoleCell{0x20, m.attr});
    changed(m);
}

void con_save_rect(int16_t left, int16_t top, int16_t right, int16_t bottom, uint8_t* area) {
    ConsoleModel& m = touch();
    int l = left, t = top, r = right, b = bottom;
    if (area == nullptr || !clip_rect(l, t, r, b)) return;
    size_t i = 0;
    for (int row = t; row <= b; ++row)
        for (int column = l; column <= r; ++column) {
            area[i++] = m.at(column, row).ch;
            area[i++] = m.at(column, row).attr;
        }
}

void con_restore_rect(int16_t left, int16_t top, int16_t right, int16_t bottom, const uint8_t* area) {
    ConsoleModel& m = touch();
    int l = left, t = top, r = right, b = bottom;
    if (area == nullptr || !clip_rect(l, t, r, b)) return;
    size_t i = 0;
    for (int row = t; row <= b; ++row)
        for (int column = l; column <= r; ++column) {
            m.at(column, row).ch = area[i++];
            m.at(column, row).attr = area[i++];
        }
    changed(m);
}

int16_t con_get_key() {
    ConsoleModel& m = touch();
    g_backend->present();
    for (;;) {
        if (!m.keys.empty()) {
            int16_t code = m.keys.front();
            m.keys.pop_front();
            g_backend->key_taken();
            return code;
        }
        const uint64_t rest_ns = machine_key_wait_point();
        check_signal();
        if (m.keys.empty()) g_backend->wait_step(m, rest_ns, machine_rest_descriptors());
    }
}

int16_t con_key_ready() {
    ConsoleModel& m = touch();
    if (!m.keys.empty()) return 1;
    const uint64_t now = machine_key_poll_point();
    check_signal();
    if (now >= g_backend->no_key_before_ns) g_backend->poll_keys(m);
    return m.keys.empty() ? 0 : 1;
}

void con_cursor(int16_t shape) {
    ConsoleModel& m = touch();
    if (shape < 0 || shape > 2) return;   // no such shape: the cursor stays as it is
    m.cursor_shape = shape;
    changed(m);
}

void con_end() {
    ConsoleModel& m = g_model;
    if (m.ended) return;
    bool was_in_use = m.in_use;
    m.ended = true;
    if (was_in_use) {
        g_backend->present();
        g_backend->end();
    }
}
