// The one-row line editor of the settings forms: overwrite mode, digits only.
#include "tui/line_editor.h"

#include <cstring>

#include "platform/console.h"
#include "platform/console_keys.h"

namespace {

// The edit row is one screen row, so no text to edit is longer than that; the copy kept
// for ESC is bounded by it.
constexpr int max_edit_chars = 80;

bool is_digit(int16_t code) { return code >= '0' && code <= '9'; }

}   // namespace

int16_t edit_line(int16_t mode, int16_t size, char* text, const char* prompt) {
    // Mode 1, digits only, is the one mode the forms use; every mode edits that way.
    (void)mode;
    if (size < 2) size = 2;
    if (size > max_edit_chars + 1) size = max_edit_chars + 1;
    const int max_chars = size - 1;       // the text grows to this many characters
    const int last_position = size - 2;   // the cursor goes no further right

    // The caller's text should fit the field; a longer one (a value set from the command
    // line can have more digits than the row accepts) is edited as it is, and never grows.
    int length = static_cast<int>(strnlen(text, max_edit_chars));
    text[length] = '\0';
    char original[max_edit_chars + 1];
    memcpy(original, text, static_cast<size_t>(length) + 1);

    con_window(1, 25, 80, 25);
    con_set_fg(0);
    con_set_bg(15);
    con_goto(1, 1);
    con_delete_line();
    con_print("%s", prompt);
    con_print("%c ", 0xBA);
    const int16_t text_column = static_cast<int16_t>(strlen(prompt) + 3);

    int cursor = 0;
    int16_t code;
    do {
        con_goto(text_column, 1);
        con_clear_eol();
        con_print("%s", text);
        con_goto(static_cast<int16_t>(text_column + cursor), 1);
        code = con_get_key();
        if (code == key_extended) {
            int16_t scan = con_get_key();
            if (scan == scan_left) {
                if (cursor > 0) --cursor;
            } else if (scan == scan_right) {
                if (cursor < last_position) ++cursor;
            } else if (scan == scan_del) {
                if (cursor < length) {
                    memmove(text + cursor, text + cursor + 1, static_cast<size_t>(length - cursor));
                    --length;
                }
            }
        } else if (is_digit(code)) {
            if (cursor < length) {
                text[cursor] = static_cast<char>(code);
                if (cursor < last_position) ++cursor;
            } else if (length < max_chars) {
                // Typed at or past the end of the text: the digit is appended at the end,
                // so the text never has a gap, and the cursor goes on right after it. Past
                // the end (Right moved the cursor over the blank part of the field) this
                // brings the cursor back to the end of the text.
                text[length++] = static_cast<char>(code);
                text[length] = '\0';
                cursor = length < last_position ? length : last_position;
            }
        }
    } while (code != key_esc && code != key_enter);

    if (code == key_esc) memcpy(text, original, strlen(original) + 1);
    trim_spaces(text);
    if (text[0] == '\0') {
        text[0] = '-';
        text[1] = '\0';
    }

    con_window(1, 1, 80, 25);
    con_set_fg(15);
    con_set_bg(0);
    return code == key_esc ? 0 : 1;
}

void trim_spaces(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in)
        if (*in != ' ') *out++ = *in;
    *out = '\0';
}
