// Serial numbers of the units on the bench: given with --serial, or read from standard
// input with `--serial -`, one line per card, as a barcode scanner types them. At a
// terminal each socket is asked for in turn and a serial that cannot be taken is asked for
// again; from a pipe or a file, such a serial refuses the run before any test.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace batch {

// A socket (an I/O base) as messages name it: "310".
std::string socket_text(uint16_t socket);

// Why a text from outside (a serial, a station's name, an operator's ID) cannot be
// recorded, with the text shown escaped: empty, not printable UTF-8, or longer than a label
// holds (report::outside_text_ok); "" when it can. Every such text is checked here.
std::string text_fault(const std::string& text);

// A plan's serial_pattern as it is matched: ECMAScript, by an automaton whose time is
// polynomial in the serial's length. Backtracking would take hours on a 40-character
// serial against a pattern such as "(a|a)*b"; a back-reference, which only backtracking
// can match, is refused (std::regex_error) as the plan is read.
std::regex serial_pattern_regex(const std::string& pattern);

// Why `serial` cannot be the unit's in `socket` (its text, the plan's pattern, a serial
// another socket has in `taken`), or "" when it can. `pattern` "" checks no pattern.
std::string serial_fault(const std::string& serial, uint16_t socket, const std::string& pattern,
                         const std::map<uint16_t, std::string>& taken);

struct SerialSource {
    std::FILE* in = stdin;
    bool terminal = false;   // `in` is a terminal: prompt on `prompt` and ask again
    std::FILE* prompt = stderr;
};

// Reads a serial for every socket (in base order): lines "BASE=SN", or bare "SN" lines
// taken in base order, one per unit. False with a message naming the socket when a serial
// is missing or refused and cannot be asked for again.
bool read_serials(const SerialSource& source, const std::vector<uint16_t>& sockets,
                  const std::string& pattern, std::map<uint16_t, std::string>& serials, std::string& message);

}   // namespace batch
