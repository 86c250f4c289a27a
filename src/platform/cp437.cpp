/*
 * Translates single code-page-437 bytes to Unicode and back, and gives a plainer substitute for
 * terminals that cannot show Unicode. Two constant glyph tables, for the control codes and the
 * upper half, serve both directions: the forward lookup indexes them and the reverse one searches
 * them. The UTF-8 encoder builds on the forward lookup, while the substitutes come from a separate
 * 256-entry table worked out at compile time. Nothing here changes at run time, so the functions
 * can be called in any order.
 */
#include "platform/cp437.h"

#include <array>

namespace {

// The 128 code points of bytes 0x80-0xFF.
constexpr char16_t HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,   // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,   // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,   // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,   // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,   // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,   // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,   // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,   // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,   // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,   // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,   // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,   // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,   // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,   // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,   // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,   // F8
};

// The glyphs of the control codes 0x00-0x1F (0x00 is a blank on the PC's screen).
constexpr char16_t LOW[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,   // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,   // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,   // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,   // 18
};

// Stand-ins where Unicode cannot be shown: an ACS key, or the ASCII character itself.
// Bytes not listed here are printable ASCII, a base letter, or '?'.
struct FallbackEntry {
    // The code-page-437 byte, used directly as the index into the finished table.
    uint8_t byte;
    // Decides how ch is read: true makes it a key into the terminal's alternate character set,
    // false a character to print as it is.
    bool acs;
    // With acs set this must not be printed literally: 0xC4 has 'q', which means a horizontal line
    // and not the letter.
    char ch;
};

// Single and double forms share a key, so the difference is lost here: 0xC4 and 0xCD both become
// 'q'.
constexpr FallbackEntry FALLBACKS[] = {
    // Box drawing, single and double lines alike.
    {0xC4, true, 'q'},
    {0xCD, true, 'q'},   // ─ ═
    {0xB3, true, 'x'},
    {0xBA, true, 'x'},   // │ ║
    {0xDA, true, 'l'},
    {0xC9, true, 'l'},
    {0xD5, true, 'l'},
    {0xD6, true, 'l'},   // ┌ ╔ ╒ ╓
    {0xBF, true, 'k'},
    {0xBB, true, 'k'},
    {0xB8, true, 'k'},
    {0xB7, true, 'k'},   // ┐ ╗ ╕ ╖
    {0xC0, true, 'm'},
    {0xC8, true, 'm'},
    {0xD4, true, 'm'},
    {0xD3, true, 'm'},   // └ ╚ ╘ ╙
    {0xD9, true, 'j'},
    {0xBC, true, 'j'},
    {0xBE, true, 'j'},
    {0xBD, true, 'j'},   // ┘ ╝ ╛ ╜
    {0xC3, true, 't'},
    {0xCC, true, 't'},
    {0xC6, true, 't'},
    {0xC7, true, 't'},   // ├ ╠ ╞ ╟
    {0xB4, true, 'u'},
    {0xB9, true, 'u'},
    {0xB5, true, 'u'},
    {0xB6, true, 'u'},   // ┤ ╣ ╡ ╢
    {0xC2, true, 'w'},
    {0xCB, true, 'w'},
    {0xD1, true, 'w'},
    {0xD2, true, 'w'},   // ┬ ╦ ╤ ╥
    {0xC1, true, 'v'},
    {0xCA, true, 'v'},
    {0xCF, true, 'v'},
    {0xD0, true, 'v'},   // ┴ ╩ ╧ ╨
    {0xC5, true, 'n'},
    {0xCE, true, 'n'},
    {0xD7, true, 'n'},
    {0xD8, true, 'n'},   // ┼ ╬ ╫ ╪
    // Shades and blocks.
    {0xB0, true, 'h'},
    {0xB1, true, 'a'},
    {0xB2, true, 'a'},   // ░ ▒ ▓
    {0xDB, true, '0'},
    {0xDC, true, '0'},
    {0xDD, true, '0'},
    {0xDE, true, '0'},
    {0xDF, true, '0'},
    // Arrows and symbols the terminal may have.
    {0x18, true, '-'},
    {0x1E, true, '-'},
    {0x19, true, '.'},
    {0x1F, true, '.'},   // ↑ ▲ ↓ ▼
    {0x1A, true, '+'},
    {0x10, true, '+'},
    {0x1B, true, ','},
    {0x11, true, ','},   // → ► ← ◄
    {0x07, true, '~'},
    {0xF9, true, '~'},
    {0xFA, true, '~'},
    {0xFE, true, '~'},   // • ∙ · ■
    {0xF8, true, 'f'},
    {0xF1, true, 'g'},
    {0xF3, true, 'y'},
    {0xF2, true, 'z'},   // ° ± ≤ ≥
    {0xE3, true, '{'},
    {0x9C, true, '}'},   // π £
    // Plain ASCII look-alikes.
    {0x00, false, ' '},
    {0xFF, false, ' '},
    {0x7F, false, '^'},
    {0x12, false, '|'},
    {0x1D, false, '-'},
    {0x17, false, '|'},
    {0x16, false, '_'},
    {0x1C, false, 'L'},
    {0x13, false, '!'},
    {0x14, false, 'P'},
    {0x15, false, 'S'},
    {0x01, false, 'o'},
    {0x02, false, 'o'},
    {0x08, false, 'o'},
    {0x09, false, 'o'},
    {0x0A, false, 'o'},
    {0x0F, false, '*'},
    {0x03, false, 'v'},
    {0x04, false, 'o'},
    {0x05, false, '+'},
    {0x06, false, '+'},
    {0x0B, false, 'm'},
    {0x0C, false, 'f'},
    {0x0D, false, 'd'},
    {0x0E, false, 'd'},
    {0x9B, false, 'c'},
    {0x9D, false, 'Y'},
    {0x9E, false, 'P'},
    {0x9F, false, 'f'},
    {0xA6, false, 'a'},
    {0xA7, false, 'o'},
    {0xA8, false, '?'},
    {0xA9, false, '-'},
    {0xAA, false, '-'},
    {0xAB, false, '%'},
    {0xAC, false, '%'},
    {0xAD, false, '!'},
    {0xAE, false, '<'},
    {0xAF, false, '>'},
    {0xE0, false, 'a'},
    {0xE1, false, 'B'},
    {0xE2, false, 'G'},
    {0xE4, false, 'S'},
    {0xE5, false, 's'},
    {0xE6, false, 'u'},
    {0xE7, false, 't'},
    {0xE8, false, 'F'},
    {0xE9, false, 'O'},
    {0xEA, false, 'O'},
    {0xEB, false, 'd'},
    {0xEC, false, '8'},
    {0xED, false, 'f'},
    {0xEE, false, 'e'},
    {0xEF, false, 'n'},
    {0xF0, false, '='},
    {0xF4, false, '('},
    {0xF5, false, ')'},
    {0xF6, false, '/'},
    {0xF7, false, '~'},
    {0xFB, false, 'v'},
    {0xFC, false, 'n'},
    {0xFD, false, '2'},
};

// The accented letters 0x80-0xA5 by their base letter.
constexpr char LETTERS[] = "CueaaaaceeeiiiAAEaAooouuyOU" /* 80-9A */;
// Kept apart from LETTERS because 0x9B-0x9F, between the two runs, are not letters and get their
// substitutes from FALLBACKS.
constexpr char LETTERS_A0[] = "aiounN" /* A0-A5 */;

// Fills the table in layers, each overwriting the one before, so the order of the loops matters.
constexpr std::array<Cp437Fallback, 256> make_fallbacks() {
    std::array<Cp437Fallback, 256> t{};
    // Gives every byte a printable default, so a byte that no later layer covers shows as '?' and
    // not as a NUL.
    for (int b = 0; b < 256; ++b) t[b] = Cp437Fallback{false, '?'};
    for (int b = 0x20; b < 0x7F; ++b) t[b] = Cp437Fallback{false, static_cast<char>(b)};
    // The bounds must match the string's length: 0x80-0x9A is 27 bytes for 27 letters. For example
    // 0x81 takes LETTERS[1], 'u'.
    for (int b = 0x80; b <= 0x9A; ++b) t[b] = Cp437Fallback{false, LETTERS[b - 0x80]};
    for (int b = 0xA0; b <= 0xA5; ++b) t[b] = Cp437Fallback{false, LETTERS_A0[b - 0xA0]};
    // Runs last so that a listed entry wins over the layers above; if a byte were listed twice,
    // the later entry would stand.
    for (const FallbackEntry& e : FALLBACKS) t[e.byte] = Cp437Fallback{e.acs, e.ch};
    return t;
}

// Being constexpr, the table is ready before any run-time initialisation, and an index outside the
// letter strings would fail to compile.
constexpr std::array<Cp437Fallback, 256> FALLBACK_TABLE = make_fallbacks();

}   // namespace

// Control codes give their screen glyphs, not control characters: 0x0A becomes U+25D9, never a
// line feed.
char32_t cp437_to_unicode(uint8_t byte) {
    if (byte < 0x20) return LOW[byte];
    if (byte < 0x7F) return byte;
    if (byte == 0x7F) return 0x2302;
    // Only 0x80-0xFF get this far, so the index stays within 0-127.
    return HIGH[byte - 0x80];
}

// Returns int so that -1, for no match, stays distinct from byte 0xFF. Matching is exact: U+00B5
// gives 0xE6, but the Greek mu U+03BC gives -1.
int unicode_to_cp437(char32_t cp) {
    // Answers a space with 0x20 before the tables are searched, although LOW[0] holds a space too.
    if (cp >= 0x20 && cp < 0x7F) return static_cast<int>(cp);
    if (cp == 0x2302) return 0x7F;
    // Starts at 1 to leave out the blank of byte 0x00, which therefore does not survive a round
    // trip: it comes back as 0x20.
    for (int b = 1; b < 0x20; ++b)
        if (LOW[b] == cp) return b;
    for (int i = 0; i < 128; ++i)
        if (HIGH[i] == cp) return 0x80 + i;
    return -1;
}

// Three bytes are enough because both tables hold 16-bit values.
std::string cp437_utf8(uint8_t byte) {
    char32_t cp = cp437_to_unicode(byte);
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Two bytes: 0x80 is U+00C7, which becomes C3 87.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Three bytes, carrying 4, 6 and 6 bits: 0xC4 is U+2500, which becomes E2 94 80.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The caller has to look at acs before using ch. A uint8_t cannot index past the 256 entries, so
// no check is needed.
Cp437Fallback cp437_fallback(uint8_t byte) { return FALLBACK_TABLE[byte]; }
