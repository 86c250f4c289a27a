// PC key codes. Ordinary keys are their code; an extended key is 0x100 | scan code and
// reaches the program as 0 followed by the scan code.
#pragma once
#include "platform/console_keys.h"

constexpr int PC_ENTER = 0x0D;
constexpr int PC_ESC = 0x1B;
constexpr int PC_BACKSPACE = 0x08;
constexpr int PC_CTRL_ENTER = 0x0A;
constexpr int PC_TAB = 0x09;

constexpr int PC_EXTENDED = 0x100;
constexpr int PC_F1 = PC_EXTENDED | 0x3B;   // F1-F10: 0x3B-0x44
constexpr int PC_HOME = PC_EXTENDED | 0x47;
constexpr int PC_UP = PC_EXTENDED | 0x48;
constexpr int PC_PGUP = PC_EXTENDED | 0x49;
constexpr int PC_LEFT = PC_EXTENDED | 0x4B;
constexpr int PC_RIGHT = PC_EXTENDED | 0x4D;
constexpr int PC_END = PC_EXTENDED | 0x4F;
constexpr int PC_DOWN = PC_EXTENDED | 0x50;
constexpr int PC_PGDN = PC_EXTENDED | 0x51;
constexpr int PC_INS = PC_EXTENDED | 0x52;
constexpr int PC_DEL = PC_EXTENDED | 0x53;

// The program reads these same keys as 0 and the scan code (platform/console_keys.h).
static_assert(PC_ENTER == key_enter && PC_ESC == key_esc);
static_assert(PC_UP == (PC_EXTENDED | scan_up) && PC_DOWN == (PC_EXTENDED | scan_down));
static_assert(PC_LEFT == (PC_EXTENDED | scan_left) && PC_RIGHT == (PC_EXTENDED | scan_right));
static_assert(PC_DEL == (PC_EXTENDED | scan_del));
