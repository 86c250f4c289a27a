#include "report/text.h"

#include <algorithm>

#include <cstdint>
#include <cstdio>

namespace report {

namespace {

// One UTF-8 character at the start of text: its code point and its length in bytes, or a
// length of 0 when the bytes there are not a valid character (overlong, a surrogate,
// beyond U+10FFFF, cut short).
struct Decoded {
    uint32_t code = 0;
    size_t length = 0;
};

Decoded decode(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0 || text.size() < length) return {};
    uint32_t code = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {};
        code = code << 6 | (byte(i) & 0x3F);
    }
    constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, length};
}

// Control characters, the line and paragraph separators, the direction overrides and
// isolates (which turn the text around it on a screen), and the two non-characters XML
// does not allow.
bool printable(uint32_t code) {
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
    if (code == 0x2028 || code == 0x2029 || (code >= 0x202A && code <= 0x202E) ||
        (code >= 0x2066 && code <= 0x2069))
        return false;
    return code != 0xFFFE && code != 0xFFFF;
}

// Unicode's format characters (category Cf): invisible, yet they make two texts that look
// alike differ (a zero-width space, a byte order mark, a word joiner, the direction marks).
struct CodeRange {
    uint32_t first, last;
};
constexpr CodeRange format_characters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool format_character(uint32_t code) {
    for (const CodeRange& range : format_characters)
        if (code >= range.first && code <= range.last) return true;
    return false;
}

// What a line of text shows: printable, and no invisible format character.
bool shown(uint32_t code) { return printable(code) && !format_character(code); }

std::string code_point_text(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(code));
    return text;
}

void escape_byte(std::string& out, uint8_t b) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 0x0F];
}

// visible() with the control characters in `kept` left as they are; allowed() tells the
// characters that stay as they are.
std::string escaped_but(std::string_view text, std::string_view kept, bool (*allowed)(uint32_t)) {
    // Printable ASCII, as most text is, stays as it is without being decoded.
    if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        return std::string(text);
    std::string out;
    while (!text.empty()) {
        const Decoded d = decode(text);
        if (d.length != 0 && (allowed(d.code) || (d.code < 0x80 && kept.find(char(d.code)) != kept.npos))) {
            out += text.substr(0, d.length);
            text.remove_prefix(d.length);
            continue;
        }
        const size_t length = d.length != 0 ? d.length : 1;
        for (size_t i = 0; i < length; ++i) escape_byte(out, static_cast<uint8_t>(text[i]));
        text.remove_prefix(length);
    }
    return out;
}

}   // namespace

std::string visible(std::string_view text, bool line_breaks) {
    return escaped_but(text, line_breaks ? "\n" : "", shown);
}

// A document's format characters (a byte order mark, a soft hyphen) stay: its text is kept
// as it was hashed.
std::string visible_document(std::string_view text) { return escaped_but(text, "\t\n\r", printable); }

bool outside_text_ok(std::string_view text, std::string& why) {
    if (text.empty()) {
        why = "is empty";
        return false;
    }
    size_t characters = 0;
    for (std::string_view rest = text; !rest.empty(); ++characters) {
        const Decoded d = decode(rest);
        if (d.length != 0 && format_character(d.code)) {
            why = "holds " + code_point_text(d.code) + ", an invisible format character";
            return false;
        }
        if (d.length == 0 || !printable(d.code)) {
            why = "is not printable UTF-8";
            return false;
        }
        rest.remove_prefix(d.length);
    }
    if (characters > outside_text_max) {
        why = "is longer than " + std::to_string(outside_text_max) + " characters";
        return false;
    }
    return true;
}

size_t character_count(std::string_view text) {
    size_t count = 0;
    while (!text.empty()) {
        const Decoded d = decode(text);
        text.remove_prefix(d.length != 0 ? d.length : 1);
        ++count;
    }
    return count;
}

std::string fit_columns(std::string_view text, size_t columns) {
    if (character_count(text) <= columns) return std::string(text);
    const size_t keep = columns > 3 ? columns - 3 : 0;
    std::string out;
    for (size_t kept = 0; kept < keep && !text.empty(); ++kept) {
        const Decoded d = decode(text);
        const size_t length = d.length != 0 ? d.length : 1;
        out += text.substr(0, length);
        text.remove_prefix(length);
    }
    return out + "...";
}

std::string collapse_blanks(std::string_view label) {
    std::string out;
    for (char c : label) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}   // namespace report
