// The headless console: the model read back as text and attributes, keys from a script
// whose timing follows the machine's clock.
#include "platform/headless.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/console_model.h"
#include "platform/cp437.h"
#include "platform/host.h"

namespace {

struct ScriptKey {
    enum Kind { Now, AfterMs, WhenShown, When } kind = Now;
    int code = 0;
    uint64_t delay_ns = 0;
    uint64_t queued_ns = 0;
    std::string text;
    std::function<bool()> condition;
};

// While the program waits for a key that waits on a condition, time moves in steps of
// this much between two looks at it.
constexpr uint64_t condition_wait_step_ns = 100'000;

std::string utf8_cells(const ConsoleModel& m, int row, int first, int last) {
    std::string out;
    if (row < 1 || row > CON_ROWS) return out;
    if (first < 1) first = 1;
    if (last > CON_COLUMNS) last = CON_COLUMNS;
    for (int c = first; c <= last; ++c) out += cp437_utf8(m.at(c, row).ch);
    return out;
}

}   // namespace

class HeadlessBackend final : public ConsoleBackend {
public:
    std::deque<ScriptKey> script;
    bool ran_out = false;
    bool ended = false;
    bool have_taken = false;
    uint64_t taken_ns = 0;   // when con_get_key last handed a code over
    std::string standard_output;
    std::string failure;
    // Cache for key_when_shown: the screen is searched again only after it changed.
    uint64_t searched_generation = ~uint64_t{0};
    bool search_result = false;

    void end() override { ended = true; }
    void write_standard_output(std::string_view text) override { standard_output.append(text); }
    void key_taken() override {
        have_taken = true;
        taken_ns = machine_now_ns();
        note_head();
    }

    void add(ScriptKey k) {
        script.push_back(std::move(k));
        note_head();
    }

    // A key_after_ms key counts its delay from the later of the moment the previous key
    // was taken and the moment it was scripted.
    uint64_t due_ns(const ScriptKey& k) const {
        uint64_t base = k.queued_ns;
        if (have_taken && taken_ns > base) base = taken_ns;
        return base + k.delay_ns;
    }

    bool screen_shows(const ConsoleModel& m, const std::string& text) {
        if (m.generation != searched_generation || search_text != text) {
            searched_generation = m.generation;
            search_text = text;
            std::string all;
            for (int r = 1; r <= CON_ROWS; ++r) {
                all += utf8_cells(m, r, 1, CON_COLUMNS);
                all += '\n';
            }
            search_result = all.find(text) != std::string::npos;
        }
        return search_result;
    }

    void deliver_head(ConsoleModel& m) {
        console_queue_key(m, script.front().code);
        script.pop_front();
        note_head();
    }

    // A program polls for a key many times a millisecond: while the head of the script is
    // a key_after_ms key, the console's poll only compares the clock with its time
    // (no_key_before_ns; 0 where every poll must look: any other kind of key, or none
    // left). It is set again wherever the head or its time may change, and it is never
    // later than the head's time: a key taken only moves that time on, and a key leaves
    // the head only once due. So the full look at or after it decides. (A key_when
    // condition may hold its own look back until a time it promises: hold_key_until.)
    void note_head() {
        no_key_before_ns =
            !script.empty() && script.front().kind == ScriptKey::AfterMs ? due_ns(script.front()) : 0;
    }

    // The head's own promise (hold_key_until): it cannot be ready before ns.
    void hold_head_until(uint64_t ns) {
        if (!script.empty()) no_key_before_ns = std::max(no_key_before_ns, ns);
    }

    void run_out(ConsoleModel& m) {
        ran_out = true;
        console_queue_key(m, 0x1B);
    }

    // Delivers the next scripted key when it is ready (ESC once the script is used up);
    // false when the head of the script has still to wait.
    bool deliver_if_ready(ConsoleModel& m) {
        if (script.empty()) {
            // Nothing more scripted: the program sees ESC, so a busy loop ends too.
            run_out(m);
            return true;
        }
        const ScriptKey& k = script.front();
        const bool ready = k.kind == ScriptKey::Now ||
                           (k.kind == ScriptKey::AfterMs && machine_now_ns() >= due_ns(k)) ||
                           (k.kind == ScriptKey::WhenShown && screen_shows(m, k.text)) ||
                           (k.kind == ScriptKey::When && k.condition());
        if (ready) deliver_head(m);
        return ready;
    }

    void poll_keys(ConsoleModel& m) override { deliver_if_ready(m); }

    // The script's keys follow the machine's clock, which the wait moves itself (and a
    // host's frames are taken at its points).
    void wait_step(ConsoleModel& m, uint64_t, std::span<const int>) override {
        if (deliver_if_ready(m)) return;
        const ScriptKey& k = script.front();
        if (k.kind == ScriptKey::AfterMs || k.kind == ScriptKey::When) {
            const uint64_t now = machine_now_ns();
            machine_wait_ns(k.kind == ScriptKey::AfterMs ? due_ns(k) - now : condition_wait_step_ns);
            // Without a machine whose clock moves, waiting cannot help: deliver.
            if (machine_now_ns() == now) deliver_head(m);
            return;
        }
        // A key that waits for a text: nothing draws while the program waits for a key,
        // so the text can never appear. Record it, drop the rest of the script and let
        // ESC unwind.
        if (failure.empty())
            failure = "the program waits for a key, but the screen does not show \"" + k.text +
                      "\" and cannot change";
        std::fprintf(stderr, "headless console: %s\n", failure.c_str());
        script.clear();
        note_head();
        run_out(m);
    }

private:
    std::string search_text;
};

namespace {
// There is one console, so there is one headless backend at a time; headless.h keeps its
// state out of the class so tests see only the interface.
std::unique_ptr<HeadlessBackend> g_headless_owner;
HeadlessBackend* g_headless = nullptr;
}   // namespace

HeadlessConsole::HeadlessConsole() {
    console_reset_model();
    g_headless_owner = std::make_unique<HeadlessBackend>();
    g_headless = g_headless_owner.get();
    console_set_backend(g_headless);
}

HeadlessConsole::~HeadlessConsole() {
    if (console_backend() == g_headless) console_set_backend(nullptr);
    g_headless = nullptr;
    g_headless_owner.reset();
}

void HeadlessConsole::key(int code) {
    ScriptKey k;
    k.code = code;
    g_headless->add(std::move(k));
}

void HeadlessConsole::keys(std::initializer_list<int> codes) {
    for (int code : codes) key(code);
}

void HeadlessConsole::type(std::string_view text) {
    for (char c : text) key(static_cast<uint8_t>(c));
}

void HeadlessConsole::key_after_ms(int code, uint32_t ms) {
    ScriptKey k;
    k.kind = ScriptKey::AfterMs;
    k.code = code;
    k.delay_ns = uint64_t{ms} * 1000000u;
    k.queued_ns = machine_now_ns();
    g_headless->add(std::move(k));
}

void HeadlessConsole::key_when_shown(std::string_view text, int code) {
    ScriptKey k;
    k.kind = ScriptKey::WhenShown;
    k.code = code;
    k.text = std::string(text);
    g_headless->add(std::move(k));
}

void HeadlessConsole::key_when(std::function<bool()> condition, int code) {
    ScriptKey k;
    k.kind = ScriptKey::When;
    k.code = code;
    k.condition = std::move(condition);
    g_headless->add(std::move(k));
}

void HeadlessConsole::hold_key_until(uint64_t ns) { g_headless->hold_head_until(ns); }

bool HeadlessConsole::ran_out_of_keys() const { return g_headless->ran_out; }
size_t HeadlessConsole::keys_left() const { return g_headless->script.size(); }
std::string HeadlessConsole::script_failure() const { return g_headless->failure; }

std::string HeadlessConsole::row(int row) const { return utf8_cells(console_model(), row, 1, CON_COLUMNS); }

std::string HeadlessConsole::cols(int row, int first, int last) const {
    return utf8_cells(console_model(), row, first, last);
}

uint8_t HeadlessConsole::ch(int column, int row) const {
    if (column < 1 || column > CON_COLUMNS || row < 1 || row > CON_ROWS) return 0;
    return console_model().at(column, row).ch;
}

uint8_t HeadlessConsole::attr(int column, int row) const {
    if (column < 1 || column > CON_COLUMNS || row < 1 || row > CON_ROWS) return 0;
    return console_model().at(column, row).attr;
}

int HeadlessConsole::uniform_attr(int row, int first, int last) const {
    if (row < 1 || row > CON_ROWS || first < 1 || last > CON_COLUMNS || first > last) return -1;
    uint8_t a = console_model().at(first, row).attr;
    for (int c = first + 1; c <= last; ++c)
        if (console_model().at(c, row).attr != a) return -1;
    return a;
}

std::string HeadlessConsole::screen() const {
    std::string out;
    for (int r = 1; r <= CON_ROWS; ++r) {
        if (r > 1) out += '\n';
        out += row(r);
    }
    return out;
}

std::string HeadlessConsole::attributes() const {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int r = 1; r <= CON_ROWS; ++r) {
        if (r > 1) out += '\n';
        for (int c = 1; c <= CON_COLUMNS; ++c) {
            uint8_t a = console_model().at(c, r).attr;
            if (c > 1) out += ' ';
            out += hex[a >> 4];
            out += hex[a & 15];
        }
    }
    return out;
}

bool HeadlessConsole::shows(std::string_view text) const { return screen().find(text) != std::string::npos; }

int HeadlessConsole::cursor_shape() const { return console_model().cursor_shape; }
int HeadlessConsole::cursor_column() const { return console_model().column; }
int HeadlessConsole::cursor_row() const { return console_model().row; }
uint8_t HeadlessConsole::current_attr() const { return console_model().attr; }
std::string HeadlessConsole::standard_output() const { return g_headless->standard_output; }
bool HeadlessConsole::ended() const { return console_model().ended; }
