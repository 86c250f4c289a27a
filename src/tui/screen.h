// Drawing primitives and the two screen save areas.
#pragma once
#include <cstdint>
#include "platform/console.h"

extern uint8_t screen_save_1[CON_SAVE_AREA_BYTES];
extern uint8_t screen_save_2[CON_SAVE_AREA_BYTES];

void draw_frame(int16_t left, int16_t top, int16_t right, int16_t bottom, int16_t attr, int16_t style);
void show_status_line(const char* text);
void curtain_text(int16_t row, const char* text);
