#pragma once
#include <cstdint>

// A boxed selection list; entries are entry_count texts in slots of entry_size bytes,
// the title first. Returns the chosen item from 1, or 0 for ESC.
int16_t menu_select(int16_t left, int16_t top, int16_t entry_count, int16_t entry_size, uint8_t box_attr,
                    uint8_t title_attr, int16_t initial, const char* entries, int16_t save_flag);
