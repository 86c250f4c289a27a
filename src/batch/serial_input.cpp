/*
 * Collects one serial number per socket from a stream and checks it before it is accepted. Both
 * ways of reading share read_line(), parse_line() and serial_fault(); they differ in what a bad
 * line does. At a terminal the sockets are handled in turn and a refused line is asked for again,
 * while other input is read to its end first and the first fault ends it. The serials map is both
 * the result and the list of serials already taken, so a duplicate is found at the later socket.
 */
#include "batch/serial_input.h"

#include <cstdlib>
#include <optional>
#include <regex>

#include "batch/options.h"
#include "report/text.h"

namespace batch {

namespace {

// The line as typed, without its line end and the blanks around it.
std::string trimmed(std::string line) {
    // The carriage return goes too, so lines ending in CR LF give the same serial as lines ending
    // in LF.
    while (!line.empty() &&
           (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    return first == std::string::npos ? "" : line.substr(first);
}

// A scanner types a serial and a line end: a line of more than this is no serial, and is
// neither kept nor echoed whole.
constexpr size_t line_max_bytes = 4096;
// More lines than any bench has sockets, by far: the rest of the input is not read.
constexpr size_t lines_max = 64;

struct ReadLine {
    std::string text;
    bool too_long = false;   // text holds its first line_max_bytes bytes
};

// A line, to its line end or the input's; nothing at the input's end. A line longer than
// line_max_bytes is read no further when `drain` is false, otherwise to its end without
// being kept (a terminal's next line is the next scan).
std::optional<ReadLine> read_line(std::FILE* in, bool drain) {
    ReadLine line;
    // An int, because EOF lies outside the values of a character.
    int c = 0;
    bool any = false;
    while ((c = std::getc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.text.size() < line_max_bytes) {
            line.text += char(c);
            continue;
        }
        // Reached at byte 4097 of a line. Without draining, the rest of the line stays in the
        // stream, so the caller must stop reading there.
        line.too_long = true;
        if (!drain) break;
    }
    // An empty line still gives a result with empty text; only an end of input before any byte
    // gives nothing. A last line without a line end is therefore kept.
    if (!any) return std::nullopt;
    if (!line.too_long) line.text = trimmed(std::move(line.text));
    return line;
}

std::string too_long_fault(const ReadLine& line) {
    return "a line longer than " + std::to_string(line_max_bytes) + " bytes (\"" +
           report::visible(line.text.substr(0, 32)) + "..." + "\"); a serial number is one line of at most " +
           std::to_string(report::outside_text_max) + " characters";
}

// "BASE=SN" with a base of the bench's range, or nothing.
struct Line {
    // Empty for a bare serial number, which the caller then assigns to a socket.
    std::optional<uint16_t> socket;
    std::string serial;
};

Line parse_line(const std::string& text) {
    const size_t eq = text.find('=');
    if (eq != std::string::npos) {
        std::vector<uint16_t> base;
        std::string ignored;
        // The text before the first "=" must name exactly one base, so "310=A=B" is serial "A=B"
        // for socket 310. Otherwise the whole line is the serial, "=" included.
        if (parse_bases(text.substr(0, eq), base, ignored) && base.size() == 1)
            return {base[0], text.substr(eq + 1)};
    }
    return {std::nullopt, text};
}

bool ask_at_terminal(const SerialSource& source, const std::vector<uint16_t>& sockets,
                     const std::string& pattern, std::map<uint16_t, std::string>& serials,
                     std::string& message) {
    for (uint16_t socket : sockets) {
        for (;;) {
            std::fprintf(source.prompt, "%s: serial number of the unit in socket %s: ", PROGRAM_NAME,
                         socket_text(socket).c_str());
            // The prompt has no line end, so a buffered stream could hold it back while the
            // program waits for input.
            std::fflush(source.prompt);
            const std::optional<ReadLine> read = read_line(source.in, true);
            if (!read) {
                // Ends the prompt's line, so that what is written next starts on a fresh one.
                std::fputc('\n', source.prompt);
                message = "--serial -: no serial for the unit in socket " + socket_text(socket) +
                          ": standard input ended";
                return false;
            }
            const Line line = parse_line(read->text);
            // Length is judged first, because an overlong line holds only its beginning and what
            // was parsed from it means nothing. A line may name its socket, but it must be the one
            // being asked for; an empty line ends up in serial_fault() and is asked for again.
            std::string fault = read->too_long ? too_long_fault(*read)
                                : line.socket && *line.socket != socket
                                    ? "that line names socket " + socket_text(*line.socket)
                                    : serial_fault(line.serial, socket, pattern, serials);
            if (fault.empty()) {
                serials[socket] = line.serial;
                break;
            }
            std::fprintf(source.prompt, "%s: %s; scan it again\n", PROGRAM_NAME,
                         report::visible(fault).c_str());
        }
    }
    return true;
}

bool read_all(const SerialSource& source, const std::vector<uint16_t>& sockets, const std::string& pattern,
              std::map<uint16_t, std::string>& serials, std::string& message) {
    std::vector<Line> lines;
    while (const std::optional<ReadLine> read = read_line(source.in, false)) {
        if (read->too_long) {
            message = "--serial -: " + too_long_fault(*read);
            return false;
        }
        // Blank lines do not count as units, so a trailing one does not upset the pairing with the
        // sockets.
        if (read->text.empty()) continue;
        if (lines.size() == lines_max) {
            message = "--serial -: more than " + std::to_string(lines_max) + " serial numbers for " +
                      std::to_string(sockets.size()) + " units; one line per unit, in base order";
            return false;
        }
        lines.push_back(parse_line(read->text));
    }
    size_t with_socket = 0;
    for (const Line& line : lines) with_socket += line.socket.has_value();
    // Either no line names its socket or all do. In a mixture, a bare line could not be paired by
    // its position.
    if (with_socket != 0 && with_socket != lines.size()) {
        message = "--serial -: the lines mix BASE=SN and bare serial numbers; give one form";
        return false;
    }
    std::map<uint16_t, std::string> given;
    if (with_socket == 0) {
        // Bare lines are paired by position alone, so a missing or extra one could shift serials
        // to the wrong units. Empty input is refused here too, as 0 serial numbers.
        if (lines.size() != sockets.size()) {
            message = "--serial -: " + std::to_string(lines.size()) + " serial numbers for " +
                      std::to_string(sockets.size()) + " units; one line per unit, in base order";
            return false;
        }
        for (size_t i = 0; i < sockets.size(); ++i) given[sockets[i]] = lines[i].serial;
    } else {
        for (const Line& line : lines) {
            const uint16_t socket = *line.socket;
            const bool known = std::find(sockets.begin(), sockets.end(), socket) != sockets.end();
            if (!known || given.count(socket) != 0) {
                message = "--serial -: the line \"" + socket_text(socket) + "=" + line.serial + "\": " +
                          (known ? "socket given twice" : "no unit in socket " + socket_text(socket));
                return false;
            }
            given[socket] = line.serial;
        }
    }
    // Checked in socket order against the serials accepted so far: if sockets 300 and 310 are both
    // given "A1", the refusal names 310. A socket without an entry can only come from the BASE=SN
    // form, as bare lines were counted above.
    for (uint16_t socket : sockets) {
        auto found = given.find(socket);
        const std::string fault = found == given.end()
                                      ? "no serial given: standard input ended"
                                      : serial_fault(found->second, socket, pattern, serials);
        if (!fault.empty()) {
            message = "--serial -: the unit in socket " + socket_text(socket) + ": " + fault;
            return false;
        }
        serials[socket] = found->second;
    }
    return true;
}

}   // namespace

std::string socket_text(uint16_t socket) {
    // A 16-bit value has at most four hexadecimal digits, so the buffer is large enough; 784 gives
    // "310".
    char text[8];
    std::snprintf(text, sizeof text, "%X", socket);
    return text;
}

std::string text_fault(const std::string& text) {
    std::string why;
    if (report::outside_text_ok(text, why)) return "";
    // A text too long for a label is shown as far as a label would hold it.
    const bool long_text = report::character_count(text) > report::outside_text_max;
    const std::string shown =
        long_text ? report::fit_columns(text, report::outside_text_max + 3) : std::string(text);
    return "\"" + report::visible(shown) + "\" " + why;
}

std::regex serial_pattern_regex(const std::string& pattern) {
    // The __polynomial flag is an extension of libstdc++, so this line ties the code to that
    // library.
    return std::regex(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
}

std::string serial_fault(const std::string& serial, uint16_t socket, const std::string& pattern,
                         const std::map<uint16_t, std::string>& taken) {
    // The text check comes first, so the messages below quote only a serial that has passed it.
    if (const std::string fault = text_fault(serial); !fault.empty()) return "the serial number: " + fault;
    // The whole serial must match, not a part of it: "[0-9]{6}" refuses "1234567". The pattern is
    // compiled anew on each call, and a malformed one throws std::regex_error through the callers
    // here.
    if (!pattern.empty() && !std::regex_match(serial, serial_pattern_regex(pattern)))
        return "\"" + serial + "\" does not match the plan's serial_pattern \"" + pattern + "\"";
    // The socket's own entry is skipped, so checking a serial again for the same socket does not
    // report it as a duplicate.
    for (const auto& [other, text] : taken)
        if (other != socket && text == serial)
            return "\"" + serial + "\" is the serial of the unit in socket " + socket_text(other) +
                   " already";
    return "";
}

bool read_serials(const SerialSource& source, const std::vector<uint16_t>& sockets,
                  const std::string& pattern, std::map<uint16_t, std::string>& serials,
                  std::string& message) {
    // Old entries would count as taken serials. After a false return the map may hold the sockets
    // accepted before the fault, so it is complete only on true.
    serials.clear();
    return source.terminal ? ask_at_terminal(source, sockets, pattern, serials, message)
                           : read_all(source, sockets, pattern, serials, message);
}

}   // namespace batch
