/*
 * Draws the operator's screen on a text console of 80 columns and 25 rows, counted from 1, out of
 * view data the caller passes in. draw_work_area clears the middle and writes the title; the
 * sockets, a prompt, a menu or a question are then drawn over it, while footer and status have
 * rows of their own. Text comes in as UTF-8, and put_text turns it into CP437, one byte per cell,
 * before it is cut to a width. put_bytes expects bytes already converted. No view data is kept
 * between calls.
 */
#include "station/screen.h"

#include <algorithm>
#include <cstdio>

#include "platform/console.h"
#include "platform/cp437.h"
#include "tui/screen.h"

namespace station {

namespace {

// CP437 codes, one byte per cell, so the size of a string built from them is its width on the
// screen.
constexpr uint8_t full_block = 0xDB;    // █
constexpr uint8_t upper_half = 0xDF;    // ▀
constexpr uint8_t lower_half = 0xDC;    // ▄
constexpr uint8_t light_shade = 0xB0;   // ░
constexpr uint8_t dark_shade = 0xB2;    // ▓

// The big letters, three rows each: '#' a full block, '^' its upper half, '_' its lower half.
struct Glyph {
    // The three rows of a letter must be equally long: big_word_width() and draw_big_word()
    // measure only the first.
    char letter;
    const char* rows[big_word_rows];
};
// Holds just the letters of PASS, MARG, FAIL and STOP. A new word in verdict_looks needs its
// letters added here, because a letter without a glyph is left out silently.
constexpr Glyph glyphs[] = {
    {'A', {"#^#", "#^#", "# #"}}, {'F', {"#^^", "#^ ", "#  "}}, {'G', {"#^^^", "# ^#", "^^^^"}},
    {'I', {"^#^", " # ", "_#_"}}, {'L', {"#  ", "#  ", "#__"}}, {'M', {"#_ _#", "# ^ #", "#   #"}},
    {'O', {"#^#", "# #", "^^^"}}, {'P', {"#^#", "#^^", "#  "}}, {'R', {"#^#", "#^_", "# #"}},
    {'S', {"#^^", "^^#", "^^^"}}, {'T', {"^#^", " # ", " # "}},
};

// Null for a letter without a glyph, lower case included; callers skip it.
const Glyph* glyph_of(char letter) {
    for (const Glyph& g : glyphs)
        if (g.letter == letter) return &g;
    return nullptr;
}

uint8_t glyph_cell(char c) {
    switch (c) {
    case '#': return full_block;
    case '^': return upper_half;
    case '_': return lower_half;
    default: return ' ';
    }
}

// The attributes hold the background in the high four bits and the foreground in the low four:
// 0x1A is light green on blue.
struct VerdictLook {
    std::string_view verdict;
    std::string_view word;
    uint8_t colour;   // on the work area's blue
    uint8_t mono;
};
// "interrupted" must stay at index 3, which look_of() falls back to.
constexpr VerdictLook verdict_looks[] = {
    {"pass", "PASS", 0x1A, 0x1F},          // light green
    {"marginal", "MARG", 0x1E, 0x1F},      // yellow
    {"fail", "FAIL", 0x1C, 0x70},          // light red; inverse without colours
    {"interrupted", "STOP", 0x17, 0x17},   // not a verdict: plain grey
};

// An unknown or empty verdict looks like an interrupted one, so it cannot be taken for a pass.
const VerdictLook& look_of(std::string_view verdict) {
    for (const VerdictLook& v : verdict_looks)
        if (v.verdict == verdict) return v;
    return verdict_looks[3];
}

// UTF-8 to CP437 bytes; a character without a CP437 form shows as '?'.
std::string cp437_of(std::string_view utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The top bits of the first byte tell how many bytes follow: 0xC3 >> 5 is 6, so one. A
        // continuation byte in first place gives -1.
        int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
        char32_t cp = extra == 0 ? b : extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
        // A bad first byte, or a character cut off by the end of the text, costs one '?' and one
        // byte, and decoding goes on at the next byte.
        if (extra < 0 || i + static_cast<size_t>(extra) >= utf8.size()) {
            out += '?';
            ++i;
            continue;
        }
        // Each further byte adds six bits. For "é" (C3 A9) the first byte leaves 3, and 3 << 6 |
        // 0x29 gives 0xE9.
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += extra + 1;
        const int c = unicode_to_cp437(cp);
        // Control codes could act on the console instead of showing a character, so they become
        // '?' as well, as does a negative result.
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    return out;
}

// The text goes through "%s" so that a percent sign in a serial or message is not read as a
// format. The position counts from the console's current window, which is the full screen outside
// draw_work_area().
void put_bytes(int column, int row, const std::string& bytes, uint8_t attr) {
    con_set_attr(attr);
    con_goto(static_cast<int16_t>(column), static_cast<int16_t>(row));
    con_print("%s", bytes.c_str());
}

// Both ends are included: 1 to 80 writes 80 blanks.
void fill_row(int left, int right, int row, uint8_t attr) {
    if (right < left) return;
    put_bytes(left, row, std::string(static_cast<size_t>(right - left + 1), ' '), attr);
}

// Expects CP437 bytes. The dots count within the width: 12 bytes in a width of 10 keep 7 and add
// "...". Widths up to 3 have no room for dots and cut plainly.
std::string shown_cut(std::string bytes, int width) {
    if (width <= 0) return {};
    if (static_cast<int>(bytes.size()) <= width) return bytes;
    if (width <= 3) return bytes.substr(0, static_cast<size_t>(width));
    return bytes.substr(0, static_cast<size_t>(width - 3)) + "...";
}

// Rounds to the nearest cell: half of 15 is 7.5, which fills 8 and leaves 7 light. The clamp keeps
// the filled part within the width, so the second length cannot go negative.
std::string bar(double fraction, int width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(fraction * width + 0.5);
    std::string out(static_cast<size_t>(filled), static_cast<char>(dark_shade));
    out.append(static_cast<size_t>(width - filled), static_cast<char>(light_shade));
    return out;
}

// A cause on two rows of `width` when it does not fit on one: broken after its last '.'
// that fits, else where the row ends.
std::pair<std::string, std::string> two_rows(const std::string& text, int width) {
    const auto w = static_cast<size_t>(std::max(1, width));
    if (text.size() <= w) return {text, ""};
    // The search starts at the row's last cell, so the '.' itself stays on the first row. With
    // width 10, "ab.cdef.ghijk" splits into "ab.cdef." and "ghijk". A second row that is still too
    // long is cut when drawn.
    size_t cut = text.rfind('.', w - 1);
    cut = cut == std::string::npos || cut == 0 ? w : cut + 1;
    return {text.substr(0, cut), text.substr(cut)};
}

// Text in rows of at most `width` bytes, broken at blanks where it can be.
std::vector<std::string> wrapped(std::string text, size_t width) {
    std::vector<std::string> rows;
    while (text.size() > width) {
        // Looking one place past the row lets a word that fills it exactly stay whole: with width
        // 5, "abcde fgh" gives "abcde" and "fgh". The blank at the break is dropped; a word longer
        // than the row is cut.
        size_t cut = text.rfind(' ', width);
        if (cut == std::string::npos || cut == 0) cut = width;
        rows.push_back(text.substr(0, cut));
        text.erase(0, text[cut] == ' ' ? cut + 1 : cut);
    }
    if (!text.empty()) rows.push_back(text);
    return rows;
}

// The frame takes one cell on each side, so text runs from left + 1 over right - left - 1 columns.
// A finished socket with a bin uses rows down to top + 8, so the area must be at least ten rows
// high.
void draw_area(const Rect& r, const SocketView& s, Look look) {
    draw_frame(static_cast<int16_t>(r.left), static_cast<int16_t>(r.top), static_cast<int16_t>(r.right),
               static_cast<int16_t>(r.bottom), attr_work, 0);
    char title[16];
    std::snprintf(title, sizeof title, " %X ", s.socket);
    put_text(r.left + 2, r.top, title, r.right - r.left - 3, attr_work);
    const int left = r.left + 1;
    const int width = r.right - r.left - 1;
    const int row = r.top + 1;
    put_text(left, row, s.serial, width, attr_work);
    if (s.phase == SocketView::Phase::Waiting) {
        put_text(left, row + 2, "waiting", width, attr_dim);
        return;
    }
    if (s.phase == SocketView::Phase::Testing) {
        put_text(left, row + 1, s.step, width, attr_work);
        char place[40];
        std::snprintf(place, sizeof place, "step %u of %u", s.step_number, s.steps);
        put_text(left, row + 2, place, width, attr_work);
        char seconds[16];
        std::snprintf(seconds, sizeof seconds, " %us", s.seconds_left);
        // Bar and seconds share one row: with 18 columns and " 42s" the bar gets 14. At least one
        // cell is kept for it.
        const int bar_width = std::max(1, width - static_cast<int>(std::string(seconds).size()));
        put_bytes(left, row + 3, bar(s.left_fraction, bar_width), attr_work);
        put_text(left + bar_width, row + 3, seconds, width - bar_width, attr_work);
        put_text(left, row + 4, s.figure, width, attr_work);
        return;
    }
    const std::string_view word = verdict_word(s.verdict);
    // Centres the word, or starts it at the left edge when the area is narrower.
    const int word_left = left + std::max(0, (width - big_word_width(word)) / 2);
    draw_big_word(word_left, row + 1, word, verdict_attr(s.verdict, look));
    // An interrupted test shows that word in place of a cause.
    const auto [first, second] = two_rows(s.verdict == "interrupted" ? "interrupted" : s.cause, width);
    put_text(left, row + 5, first, width, attr_work);
    put_text(left, row + 6, second, width, attr_work);
    if (s.bin != Bin::None) put_text(left, row + 7, std::string("bin: ") + bin_name(s.bin), width, attr_work);
}

}   // namespace

// Up to four sockets stand side by side over the full height; from five on there are two rows of
// four columns. `index` must be below `count`. Socket 5 of 6 (from 0) gets columns 21 to 40 in the
// lower half.
Rect socket_area(size_t index, size_t count) {
    count = std::clamp<size_t>(count, 1, 8);
    const size_t across = std::min<size_t>(count, 4);
    const size_t column = index % 4;
    const bool two_rows = count > 4;
    const int width = 80 / static_cast<int>(across);
    const int left = 1 + static_cast<int>(column) * width;
    // The last column runs to 80 and takes what the division left over: three sockets are 26 wide,
    // but the third covers 53 to 80.
    const int right = column + 1 == across ? 80 : left + width - 1;
    const int rows = work_bottom - work_top + 1;
    // With an odd number of rows the lower half is one row taller.
    const int top = two_rows && index >= 4 ? work_top + rows / 2 : work_top;
    const int bottom = two_rows && index < 4 ? work_top + rows / 2 - 1 : work_bottom;
    return {left, top, right, bottom};
}

const char* bin_name(Bin bin) {
    switch (bin) {
    case Bin::Good: return "good";
    case Bin::Retest: return "retest";
    case Bin::Repair: return "repair";
    case Bin::None: break;
    }
    return "";
}

std::string_view verdict_word(std::string_view verdict) { return look_of(verdict).word; }

uint8_t verdict_attr(std::string_view verdict, Look look) {
    const VerdictLook& v = look_of(verdict);
    return look == Look::Colour ? v.colour : v.mono;
}

// Letter widths plus one gap between letters, none after the last: PASS takes 4 * (3 + 1) - 1 = 15
// cells, MARG, with its wider letters, 18.
int big_word_width(std::string_view word) {
    int width = 0;
    for (char c : word)
        if (const Glyph* g = glyph_of(c)) width += static_cast<int>(std::string_view(g->rows[0]).size()) + 1;
    return width > 0 ? width - 1 : 0;
}

// Skips letters without a glyph just as big_word_width() does, so the width used for centring
// matches what is drawn.
void draw_big_word(int left, int top, std::string_view word, uint8_t attr) {
    int column = left;
    for (char c : word) {
        const Glyph* g = glyph_of(c);
        if (g == nullptr) continue;
        const std::string_view first = g->rows[0];
        for (int r = 0; r < big_word_rows; ++r) {
            // PASS at column 1 has its last letter at 13; 13 + 3 equals 1 + 15, so no gap follows
            // it.
            std::string cells;
            for (char p : std::string_view(g->rows[r])) cells += static_cast<char>(glyph_cell(p));
            // The gap before the next letter in the word's attribute too: one block of colour.
            if (column + static_cast<int>(first.size()) < left + big_word_width(word)) cells += ' ';
            put_bytes(column, top + r, cells, attr);
        }
        column += static_cast<int>(first.size()) + 1;
    }
}

namespace {

// The columns UTF-8 text takes: one a character.
size_t columns_of(std::string_view utf8) {
    size_t n = 0;
    // Continuation bytes have the form 10xxxxxx; counting the others counts characters.
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The first `count` characters of UTF-8 text.
std::string first_columns(const std::string& utf8, size_t count) {
    size_t at = 0;
    // Each round steps over one first byte and its continuation bytes, so the cut cannot fall
    // inside a character.
    for (size_t n = 0; at < utf8.size() && n < count; ++n) do
            ++at;
        while (at < utf8.size() && (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80);
    return utf8.substr(0, at);
}

// `left` and `right` on one row of 80 columns, `right` ending at the last: `left` cut with
// "..." when both do not fit with two blanks between them.
std::string row_of(std::string left, const std::string& right) {
    const size_t right_columns = columns_of(right);
    // The two blanks are part of the sum: a right side of 20 columns leaves 58 for the left.
    const size_t room = right_columns + 2 < 80 ? 80 - right_columns - 2 : 0;
    if (columns_of(left) > room)
        left = room > 3 ? first_columns(left, room - 3) + "..." : first_columns(left, room);
    // The minimum keeps the unsigned subtraction from wrapping round when the texts fill more than
    // 80 columns.
    return left + std::string(80 - std::min<size_t>(80, right_columns + columns_of(left)), ' ') + right;
}

}   // namespace

StatusRows status_rows(const StatusView& s) {
    std::string who = s.station + "  " + (s.operator_id.empty() ? std::string("no operator") : s.operator_id);
    if (!s.product.empty()) who += "  " + s.product + " v" + s.plan_version;
    char counts[96];
    // Adding half the divisor rounds to the nearest percent: 2 passed of 3 is (200 + 1) / 3 = 67.
    // Without first tests a dash is shown, which also avoids dividing by zero.
    if (s.first_tests > 0)
        std::snprintf(counts, sizeof counts, "tested %u  passed %u  first-pass yield %u%%", s.tested,
                      s.passed, (s.first_passed * 100 + s.first_tests / 2) / s.first_tests);
    else std::snprintf(counts, sizeof counts, "tested %u  passed %u  first-pass yield -", s.tested, s.passed);
    // The results' state beside who tests what, where the long one still leaves room; the
    // time beside the counts, which may run to five digits each.
    return {row_of(who, first_columns(s.results, 60)), row_of(counts, s.time)};
}

// Converts before cutting, so `width` counts cells and not UTF-8 bytes.
void put_text(int column, int row, std::string_view utf8, int width, uint8_t attr) {
    if (width <= 0) return;
    put_bytes(column, row, shown_cut(cp437_of(utf8), width), attr);
}

void draw_work_area(std::string_view title) {
    // The window is narrowed so that the clear touches the work rows only, then set back to the
    // full screen, on which the other drawing calls count their rows and columns.
    con_window(1, work_top, 80, work_bottom);
    con_set_attr(attr_work);
    con_clear();
    con_window(1, 1, 80, 25);
    fill_row(1, 80, title_row, attr_bar);
    put_text(2, title_row, title, 78, attr_bar);
}

void draw_footer(std::string_view keys) {
    // Blanks the whole row first, or the end of a longer text would remain behind a shorter one.
    fill_row(1, 80, footer_row, attr_bar);
    put_text(2, footer_row, keys, 78, attr_bar);
}

void draw_status(const StatusView& status) {
    // The bottom-right cell is written too: con_print leaves the cursor there without
    // scrolling the window.
    const StatusRows rows = status_rows(status);
    put_text(1, status_row, rows.who, 80, attr_bar);
    put_text(1, status_row + 1, rows.shift, 80, attr_bar);
}

// Sockets after the eighth are not drawn, as the layout has eight places.
void draw_sockets(const std::vector<SocketView>& sockets, Look look) {
    for (size_t i = 0; i < sockets.size() && i < 8; ++i)
        draw_area(socket_area(i, sockets.size()), sockets[i], look);
}

void draw_prompt(std::string_view question, std::string_view typed, std::string_view refusal,
                 const std::vector<std::string>& notes) {
    draw_frame(6, 6, 75, 19, attr_work, 0);
    put_text(9, 8, question, 64, attr_work);
    const std::string shown = cp437_of(typed);
    // Shows the last 62 characters, so the end being typed stays in view. The blanks after it wipe
    // characters that were deleted.
    const std::string tail = shown.size() > 62 ? shown.substr(shown.size() - 62) : shown;
    put_bytes(9, 10, tail + std::string(62 - tail.size(), ' '), attr_field);
    int row = 12;
    // The refusal comes first and the notes take what is left of rows 12 to 18; further lines are
    // dropped.
    for (const std::string& line : wrapped(std::string(refusal), 64))
        if (row <= 18) put_text(9, row++, line, 64, attr_refusal);
    for (const std::string& note : notes)
        for (const std::string& line : wrapped(note, 64))
            if (row <= 18) put_text(9, row++, line, 64, attr_work);
    // The cursor stands after the text, but on the field's last cell, 9 + 61 = 70, once the text
    // fills it.
    con_goto(static_cast<int16_t>(9 + std::min<size_t>(tail.size(), 61)), 10);
    con_cursor(2);
}

void draw_menu(std::string_view title, const std::vector<MenuRow>& rows, size_t chosen,
               const std::vector<std::string>& notes) {
    draw_frame(3, 3, 78, 22, attr_work, 0);
    put_text(5, 4, title, 72, attr_work);
    int row = 6;
    // Rows 6 to 19 hold 14 entries; later ones are not shown. An entry that cannot be used is dim
    // even when it is the chosen one.
    for (size_t i = 0; i < rows.size() && row <= 19; ++i, ++row) {
        const uint8_t attr = !rows[i].usable ? attr_dim : i == chosen ? attr_selected : attr_work;
        fill_row(5, 76, row, attr);
        put_text(6, row, rows[i].text, 70, attr);
    }
    // The row is raised before each write, which leaves a blank row above the notes: three entries
    // end at row 8 and the first note stands on row 10.
    for (const std::string& note : notes)
        if (row <= 21) put_text(5, ++row, note, 72, attr_work);
    con_cursor(0);
}

void draw_question(const std::vector<std::string>& lines) {
    int longest = 0;
    for (const std::string& line : lines)
        longest = std::max(longest, static_cast<int>(cp437_of(line).size()));
    // Six more columns than the longest line: the frame and two blanks on each side. A line of 30
    // gives a box of 36 from column 23 to 58. Longer lines are cut when the box reaches 76.
    const int width = std::min(76, longest + 6);
    const int left = 1 + (80 - width) / 2;
    const int top = 10;
    // Leaves a blank row above and below the text: two lines stand on rows 12 and 13 and the frame
    // closes on 15.
    const int bottom = top + static_cast<int>(lines.size()) + 3;
    draw_frame(static_cast<int16_t>(left), top, static_cast<int16_t>(left + width - 1),
               static_cast<int16_t>(bottom), 0x4F, 0);
    for (size_t i = 0; i < lines.size(); ++i)
        put_text(left + 3, top + 2 + static_cast<int>(i), lines[i], width - 6, 0x4F);
    con_cursor(0);
}

}   // namespace station
