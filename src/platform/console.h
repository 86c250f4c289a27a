// The 80x25 colour text console and the keyboard, as the program sees them.
// Columns and rows count from 1. A cell holds a code-page-437 byte and an attribute
// (bits 0-3 foreground, 4-6 background, 7 blink).
#pragma once
#include <cstdint>

// Two bytes a cell, the whole screen: large enough for any saved rectangle.
constexpr int con_save_area_bytes = 80 * 25 * 2;

void con_set_attr(uint8_t attr);
void con_set_fg(uint8_t colour);   // attr = (attr & 0x70) | (colour & 0x8F)
void con_set_bg(uint8_t colour);   // attr = (attr & 0x8F) | ((colour * 16) & 0x70)

// Screen coordinates; the cursor goes to the window's top-left. Ignored when off the
// screen or reversed.
void con_window(int16_t left, int16_t top, int16_t right, int16_t bottom);
void con_clear();                             // window to blanks in the current attribute
void con_goto(int16_t column, int16_t row);   // window-relative; ignored outside it

// Formatted print at the cursor in the current attribute; wraps at the window's right
// edge and scrolls the window up past its bottom row.
void con_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Through standard output: while the screen is in use the characters land at the cursor
// and keep the attribute already in their cells (no window; past column 80 and at a
// newline on at column 1 of the next row). Before the screen is first touched and after
// con_end() it writes to the process's standard output.
void out_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

void con_delete_line();   // the cursor's window row goes, the bottom window row is blank
void con_clear_eol();     // blanks from the cursor to the window's right edge

// Cells row by row, character byte then attribute byte: 2 x width x height bytes.
void con_save_rect(int16_t left, int16_t top, int16_t right, int16_t bottom, uint8_t* area);
void con_restore_rect(int16_t left, int16_t top, int16_t right, int16_t bottom, const uint8_t* area);

int16_t con_get_key();            // waits; one code per call, an extended key gives 0 then its scan code
int16_t con_key_ready();          // non-zero when a code waits; consumes nothing
void con_cursor(int16_t shape);   // 0 hidden, 1 solid block, 2 normal

// The program is done with the screen: the terminal goes back to the shell as it was,
// and later out_print calls write to standard output.
void con_end();
