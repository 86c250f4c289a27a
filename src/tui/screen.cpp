// Boxes, the status line, the opening title animation and the two screen save areas.
#include "tui/screen.h"

#include <cstring>

#include "platform/machine.h"

uint8_t screen_save_1[con_save_area_bytes];
uint8_t screen_save_2[con_save_area_bytes];

namespace {

constexpr int box_horizontal = 0xCD;     // ═
constexpr int box_vertical = 0xBA;       // ║
constexpr int box_top_left = 0xC9;       // ╔
constexpr int box_top_right = 0xBB;      // ╗
constexpr int box_bottom_left = 0xC8;    // ╚
constexpr int box_bottom_right = 0xBC;   // ╝
constexpr int box_tee_right = 0xCC;      // ╠
constexpr int box_tee_left = 0xB9;       // ╣
constexpr int box_tee_down = 0xCB;       // ╦
constexpr int box_tee_up = 0xCA;         // ╩

// A line of the screen holds 79 characters at most: the bottom-right cell is never
// written through out_print, so longer texts are cut there.
constexpr size_t max_line_text = 79;

void put_border(int16_t column, int16_t row, int character) {
    con_goto(column, row);
    out_print("%c", character);
}

}   // namespace

void draw_frame(int16_t left, int16_t top, int16_t right, int16_t bottom, int16_t attr, int16_t style) {
    con_set_attr(static_cast<uint8_t>(attr));
    con_window(left, top, right, bottom);
    con_clear();
    con_window(1, 1, 80, 25);

    // Border characters go into cells already cleared in attr; a later write replaces an
    // earlier one in the same cell.
    for (int16_t column = left; column <= right; ++column) put_border(column, top, box_horizontal);
    if (top != bottom)
        for (int16_t column = left; column <= right; ++column) put_border(column, bottom, box_horizontal);
    for (int16_t row = top; row <= bottom; ++row) put_border(left, row, box_vertical);
    if (left != right)
        for (int16_t row = top; row <= bottom; ++row) put_border(right, row, box_vertical);
    if (left != right && top != bottom) {
        put_border(left, top, box_top_left);
        put_border(right, top, box_top_right);
        put_border(left, bottom, box_bottom_left);
        put_border(right, bottom, box_bottom_right);
    }
    if (top == bottom) {
        put_border(left, top, style == 0 ? box_horizontal : box_tee_right);
        put_border(right, top, style == 0 ? box_horizontal : box_tee_left);
    }
    if (left == right) {
        put_border(left, top, style == 0 ? box_vertical : box_tee_down);
        put_border(left, bottom, style == 0 ? box_vertical : box_tee_up);
    }
}

void show_status_line(const char* text) {
    size_t n = strnlen(text, max_line_text);
    con_set_attr(0x63);
    con_goto(1, 25);
    con_delete_line();
    con_goto(static_cast<int16_t>(40 - n / 2), 25);
    out_print("%.*s", static_cast<int>(n), text);
    con_set_attr(0x70);
}

void curtain_text(int16_t row, const char* text) {
    size_t n = strnlen(text, max_line_text);
    char frame[max_line_text + 1];
    // Each frame is the first s and the last s characters, one column wider on each side
    // than the one before, so the text opens from the middle outwards.
    for (size_t s = 0; 2 * s <= n; ++s) {
        memcpy(frame, text, s);
        memcpy(frame + s, text + n - s, s);
        frame[2 * s] = '\0';
        con_goto(static_cast<int16_t>(40 - s), row);
        out_print("%s", frame);
        delay_ms(25);
    }
    if (n % 2 == 1) {
        con_goto(static_cast<int16_t>(40 - (n - 1) / 2), row);
        out_print("%.*s", static_cast<int>(n), text);
        delay_ms(25);
    }
}

int16_t wrap_step(int16_t item, int16_t step, int16_t first, int16_t last) {
    const int next = item + step;
    if (next < first) return last;
    if (next > last) return first;
    return static_cast<int16_t>(next);
}
