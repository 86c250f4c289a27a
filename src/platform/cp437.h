// Code page 437, the PC's character set, and its Unicode equivalents: 0x01-0x1F and 0x7F
// have their own glyphs; 0x00 shows as a blank.
#pragma once
#include <cstdint>
#include <string>

char32_t cp437_to_unicode(uint8_t byte);     // 0x00 gives U+0020
int unicode_to_cp437(char32_t code_point);   // -1 when the character has no CP437 form
std::string cp437_utf8(uint8_t byte);        // the glyph as UTF-8

// How a byte is shown where the terminal cannot show Unicode: either one of the
// terminal's line-drawing characters (acs: the key into the curses ACS table, e.g. 'q'
// for the horizontal line) or a printable ASCII stand-in. Double lines become single
// lines, the shades the terminal's checkerboard and board.
struct Cp437Fallback {
    bool acs;
    char ch;
};
Cp437Fallback cp437_fallback(uint8_t byte);
