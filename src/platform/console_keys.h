// The key codes the program reads from con_get_key(): an ordinary key is its own code;
// an extended key is key_extended (0), and the next call gives its scan code.
#pragma once
#include <cstdint>

constexpr int16_t key_extended = 0x00;
constexpr int16_t key_enter = 0x0D;
constexpr int16_t key_esc = 0x1B;

constexpr int16_t scan_up = 0x48;
constexpr int16_t scan_left = 0x4B;
constexpr int16_t scan_right = 0x4D;
constexpr int16_t scan_down = 0x50;
constexpr int16_t scan_del = 0x53;
