// The console's state behind console.h, and the seam to the backend that presents it
// (the terminal, or the headless console of the tests). Platform code only.
#pragma once
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>

constexpr int CON_COLUMNS = 80;
constexpr int CON_ROWS = 25;

struct ConsoleCell {
    uint8_t ch = 0x20;
    uint8_t attr = 0x07;
    bool operator==(const ConsoleCell&) const = default;
};

struct ConsoleModel {
    ConsoleCell cells[CON_ROWS][CON_COLUMNS];   // [row - 1][column - 1]
    uint8_t attr = 0x07;
    int left = 1, top = 1, right = CON_COLUMNS, bottom = CON_ROWS;   // the window
    // The cursor always stands on the screen. wrap_pending: the last print filled the
    // window's bottom-right cell (or the screen's, for out_print); the wrap and scroll
    // happen only when a further character comes.
    int column = 1, row = 1;
    bool wrap_pending = false;
    int cursor_shape = 2;
    // Key codes waiting for con_get_key, one PC code each (an extended key is 0, scan).
    std::deque<int16_t> keys;
    bool in_use = false;   // an operation has touched the screen: the backend was started
    bool ended = false;    // con_end() was called
    // Counts every change of cells, cursor or shape, so a backend can skip an unchanged
    // screen cheaply.
    uint64_t generation = 0;

    ConsoleCell& at(int column_, int row_) { return cells[row_ - 1][column_ - 1]; }
    const ConsoleCell& at(int column_, int row_) const { return cells[row_ - 1][column_ - 1]; }
};

class ConsoleBackend {
public:
    virtual ~ConsoleBackend() = default;
    // The first operation that touches the screen (never called again after end()).
    virtual void start() {}
    // con_end(): give the screen back.
    virtual void end() {}
    // Show what changed in the model now.
    virtual void present() {}
    // con_key_ready: append codes that are ready now to model.keys, cheaply.
    virtual void poll_keys(ConsoleModel& model) = 0;
    // A backend whose keys follow the machine's clock may say that none can be ready
    // before this machine time: polls before it do not reach poll_keys (0: every poll does).
    uint64_t no_key_before_ns = 0;
    // One step of waiting in con_get_key with model.keys empty: wait until a key comes,
    // a signal arrives, one of wake_fds turns readable or rest_ns have passed, whichever
    // is first (UINT64_MAX: no limit), and append what arrived. The machine says how long
    // it can do without the caller and what else needs it (machine_key_wait_point,
    // machine_rest_descriptors); a backend whose keys follow the machine's clock waits on
    // that clock instead.
    virtual void wait_step(ConsoleModel& model, uint64_t rest_ns, std::span<const int> wake_fds) = 0;
    // con_get_key handed a code to the program.
    virtual void key_taken() {}
    // out_print before the screen is used or after con_end().
    virtual void write_standard_output(std::string_view text);
    // From the signal path and atexit: undo everything done to the terminal.
    virtual void emergency_restore() {}
};

ConsoleModel& console_model();
void console_reset_model();   // a fresh 80x25 model, nothing started
// nullptr goes back to the built-in backend (no screen, keys are ESC).
void console_set_backend(ConsoleBackend* backend);
ConsoleBackend* console_backend();
// Queues one PC code (0x100 | scan for an extended key: 0, then the scan code).
void console_queue_key(ConsoleModel& model, int code);
