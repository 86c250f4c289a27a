// Serial numbers of the units on the bench: given with --serial, or read from standard
// input with `--serial -`, one line per card, as a barcode scanner types them. At a
// terminal each socket is asked for in turn and a serial that cannot be taken is asked for
// again; from a pipe or a file, such a serial refuses the run before any test.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace batch {

// A socket (an I/O base) as messages name it: "310".
std::string socket_text(uint16_t socket);

// Why a text from outside (a serial, an operator's ID) cannot be recorded: empty, too
// long for a label, or with a control character; "" when it can.
std::string text_fault(const std::string& text);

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
