// The headless console: the program's screen without a terminal, for tests. Keys come
// from a script; the screen is read back as text (UTF-8) and attributes.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

class HeadlessConsole {
public:
    HeadlessConsole();    // becomes the console backend, with a fresh 80x25 model
    ~HeadlessConsole();   // the console goes back to having no backend
    HeadlessConsole(const HeadlessConsole&) = delete;
    HeadlessConsole& operator=(const HeadlessConsole&) = delete;

    // Script. Codes are PC codes; an extended key is 0x100 | scan (platform/keys.h) and is
    // delivered as 0, then the scan code. Keys are delivered in order.
    void key(int code);
    void keys(std::initializer_list<int> codes);
    void type(std::string_view text);   // one key per character
    // The key becomes ready ms milliseconds of machine time after the previous key was
    // taken (or after it is queued, when it is the first).
    void key_after_ms(int code, uint32_t ms);
    // The key becomes ready once the screen shows text somewhere (UTF-8, as row() gives it).
    void key_when_shown(std::string_view text, int code);
    // The key becomes ready at the first key poll or key wait at which condition() is
    // true; it is asked at every poll while the key is next in the script, so it may look
    // at the machine's clock and at what the program counts.
    void key_when(std::function<bool()> condition, int code);
    // A key_when condition that has just said no may add that it will say no until the
    // machine's clock reaches ns: polls before then do not ask it again (while it is the
    // next key; a condition that cannot promise that must not call this).
    void hold_key_until(uint64_t ns);
    // When the script runs out, con_get_key returns ESC and the console records it.
    bool ran_out_of_keys() const;
    size_t keys_left() const;
    // Empty unless the script could not be followed (con_get_key waited on a
    // key_when_shown text the unchanging screen does not show); says what happened.
    std::string script_failure() const;

    // Screen. Columns and rows count from 1.
    std::string row(int row) const;                         // 80 cells as UTF-8
    std::string cols(int row, int first, int last) const;   // cells first..last as UTF-8
    uint8_t ch(int column, int row) const;                  // the CP437 byte
    uint8_t attr(int column, int row) const;
    std::string screen() const;                             // 25 rows joined by '\n'
    std::string attributes() const;                         // 25 rows of 80 two-digit hex values
                                                            // ("1E 1E 70 ..."), blank-separated
    int uniform_attr(int row, int first, int last) const;   // the cells' one attribute, or -1
                                                            // when they differ
    bool shows(std::string_view text) const;
    int cursor_shape() const;
    int cursor_column() const;
    int cursor_row() const;
    uint8_t current_attr() const;

    // What out_print wrote to standard output (before the screen was used, after con_end).
    std::string standard_output() const;
    bool ended() const;   // con_end() was called
};
