// Drawing primitives and the two screen save areas.
#pragma once
#include <cstdint>
#include "platform/console.h"

extern uint8_t screen_save_1[con_save_area_bytes];
extern uint8_t screen_save_2[con_save_area_bytes];

void draw_frame(int16_t left, int16_t top, int16_t right, int16_t bottom, int16_t attr, int16_t style);
void show_status_line(const char* text);
void curtain_text(int16_t row, const char* text);

// One step (+1 or -1) through the items first..last of a list, round at either end.
int16_t wrap_step(int16_t item, int16_t step, int16_t first, int16_t last);
