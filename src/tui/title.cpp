// The opening screens: the title screen, the customer file box on it, the warning dialog.
#include "tui/title.h"

#include <cstdio>

#include "app/settings.h"
#include "platform/console.h"
#include "platform/console_keys.h"
#include "platform/machine.h"
#include "tui/screen.h"

namespace {

constexpr const char* title_line = "WX7300 General Purpose Test Program for KORVANT internal use only";
constexpr const char* notice_line =
    "(C) Copyright KORVANT Corporation, all rights reserved.  WXTEST Version 1.0";

constexpr const char* customer_file_name = "customer.dat";
constexpr int customer_line_chars = 79;
constexpr int customer_last_line = 9;   // lines 2-9 are shown, at rows 10-17

// One text character of "customer.dat", after the text-mode translation below.
constexpr int end_of_text = -1;

// The next character as the PC's text mode reads it: CR LF is one newline and Ctrl+Z
// ends the text. A lone CR also ends a line and a NUL shows as a blank, so that no byte
// moves the cursor or cuts a line short; every other byte is drawn as its code page 437
// glyph. A read error ends the text like the end of the file.
int read_text_char(FILE* file) {
    int c = fgetc(file);
    if (c == EOF || c == 0x1A) return end_of_text;
    if (c == '\r') {
        int next = fgetc(file);
        if (next != '\n' && next != EOF) ungetc(next, file);
        return '\n';
    }
    if (c == '\0') return ' ';
    return c;
}

}   // namespace

void show_title_screen() {
    con_set_attr(0x3E);
    con_clear();
    char shade[81];
    for (int i = 0; i < 80; ++i) shade[i] = static_cast<char>(0xB0);
    shade[80] = '\0';
    for (int16_t row = 4; row <= 24; ++row) {
        con_goto(1, row);
        con_print("%s", shade);
    }
    show_customer_file();
    draw_frame(1, 1, 80, 4, 0x1E, 0);
    curtain_text(2, title_line);
    curtain_text(3, notice_line);
    if (!test_settings.direct_test) show_warning();
}

void show_customer_file() {
    // A regular file only: a directory would give an empty box, and a named pipe or a
    // device would wait for ever before the title screen is finished.
    FILE* file = open_data_file(customer_file_name);
    if (file == nullptr) return;
    draw_frame(3, 8, 78, 18, 0x1E, 0);
    con_set_attr(0x1F);

    char line[customer_line_chars + 1];
    int length = 0;
    int line_number = 1;
    while (line_number <= customer_last_line) {
        int c = read_text_char(file);
        if (c == end_of_text) break;   // an unfinished last line is not shown
        bool line_ends = false;
        if (c == '\n') {
            line_ends = true;
        } else if (length == customer_line_chars) {
            line_ends = true;   // the 80th character is dropped; the next one starts a line
        } else {
            line[length++] = static_cast<char>(c);
        }
        if (!line_ends) continue;
        line[length] = '\0';
        if (line_number >= 2) {
            con_goto(6, static_cast<int16_t>(line_number + 8));
            con_print("%s", line);
        }
        ++line_number;
        length = 0;
    }
    fclose(file);
}

void show_warning() {
    con_save_rect(6, 6, 74, 20, screen_save_1);
    draw_frame(8, 6, 72, 20, 0x7F, 0);

    struct WarningText {
        int16_t column, row;
        uint8_t attr;
        const char* text;
    };
    static constexpr WarningText texts[] = {
        {32, 8, 0xCF, "!! WARNING !!"},
        {14, 10, 0x74, "Do not load the network driver before running this"},
        {14, 12, 0x74, "program. This program resets the driver setting."},
        {14, 14, 0x74, "If you don't want to run this program now, Please"},
        {14, 16, 0x74, "press <ESC> to exit."},
        {30, 19, 0x7F, "<Press Any Key To Continue>"},
    };
    for (const WarningText& t : texts) {
        con_set_attr(t.attr);
        con_goto(t.column, t.row);
        con_print("%s", t.text);
    }

    if (con_get_key() == key_esc) test_settings.exit_request = 2;
    con_restore_rect(6, 6, 74, 20, screen_save_1);
}
