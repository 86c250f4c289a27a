// The PC's sixteen text colours on a terminal with 256 colours.
//
// Entries 0-15 of a 256-colour terminal are the terminal's own sixteen colours, which
// themes change at will (light grey is often nearly white, brown a yellow). Entries
// 16-255 are fixed: a 6x6x6 colour cube (16 + 36r + 6g + b, levels 0, 95, 135, 175, 215,
// 255) and a grey ramp (232 + n, level 8 + 10n). Each PC colour is drawn with the fixed
// entry nearest to it: the least squared distance in RGB, the lower index on equal
// distance (no PC colour has two entries at the same distance).
#pragma once
#include <cstdint>

struct PcColour256 {
    uint8_t r, g, b;   // the PC's colour
    uint8_t index;     // the nearest fixed palette entry, and what it shows
};

// In PC order (attribute colour 0-15); beside each, what its entry shows.
inline constexpr PcColour256 pc_colours_256[16] = {
    {0x00, 0x00, 0x00, 16},    // black         #000000
    {0x00, 0x00, 0xAA, 19},    // blue          #0000AF
    {0x00, 0xAA, 0x00, 34},    // green         #00AF00
    {0x00, 0xAA, 0xAA, 37},    // cyan          #00AFAF
    {0xAA, 0x00, 0x00, 124},   // red           #AF0000
    {0xAA, 0x00, 0xAA, 127},   // magenta       #AF00AF
    {0xAA, 0x55, 0x00, 130},   // brown         #AF5F00
    {0xAA, 0xAA, 0xAA, 248},   // light grey    #A8A8A8
    {0x55, 0x55, 0x55, 240},   // dark grey     #585858
    {0x55, 0x55, 0xFF, 63},    // light blue    #5F5FFF
    {0x55, 0xFF, 0x55, 83},    // light green   #5FFF5F
    {0x55, 0xFF, 0xFF, 87},    // light cyan    #5FFFFF
    {0xFF, 0x55, 0x55, 203},   // light red     #FF5F5F
    {0xFF, 0x55, 0xFF, 207},   // light magenta #FF5FFF
    {0xFF, 0xFF, 0x55, 227},   // yellow        #FFFF5F
    {0xFF, 0xFF, 0xFF, 231},   // white         #FFFFFF
};
