// Text from outside the program (serial numbers, the station's name) and text the program
// shows of it. Outside text is refused unless it is UTF-8 of printable characters of a
// bounded length; every writer still makes what it writes safe for its format, so that no
// record can break its file or reach a terminal as a control sequence.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace report {

// The longest serial number or station name, in characters.
inline constexpr size_t outside_text_max = 64;

// The text with every byte that is not part of a printable UTF-8 character (a control
// byte, DEL, a C1 control, an invisible format character such as U+200B, a byte that is
// not valid UTF-8) written as \xNN. What comes
// out is valid UTF-8 and allowed in XML 1.0, HTML and on a terminal.
// With line_breaks, a line feed stays as it is (for a document's text, not a line of its own).
std::string visible(std::string_view text, bool line_breaks = false);
// A document kept whole (a plan file, whose hash is recorded beside it): as visible(), but
// its layout (tab, line feed, carriage return) and its format characters other than the
// direction overrides and isolates stay as they are.
std::string visible_document(std::string_view text);

// True when text is valid UTF-8 of printable characters without Unicode's control and
// format characters, from 1 to outside_text_max of them; otherwise false and why ("is not
// printable UTF-8", "holds U+200B, an invisible format character", "is longer than 64
// characters").
bool outside_text_ok(std::string_view text, std::string& why);

// The number of characters of UTF-8 text (each invalid byte counts as one).
size_t character_count(std::string_view text);

// "HW   CRC   " -> "HW CRC": runs of blanks become one, none at either end; a panel's
// label as every record names its counter.
std::string collapse_blanks(std::string_view label);

// ASCII letters in lower case, every other byte as it is: a MAC as the databases keep it
// and a search takes it ("02:00:5E:..." -> "02:00:5e:...").
std::string lower_case(std::string_view text);

// At most columns characters: a longer text cut, its end "...".
std::string fit_columns(std::string_view text, size_t columns);

}   // namespace report
