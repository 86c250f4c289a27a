#pragma once
#include <cstdint>

// Edits text (a buffer of at least size bytes) on row 25; 1 after Enter, 0 after ESC.
int16_t edit_line(int16_t mode, int16_t size, char* text, const char* prompt);
void trim_spaces(char* text);
