// wxtest-station's settings: GNU long options (CLI11), and a TOML file that may hold the
// same settings (/etc/wxtest/station.toml, or the one --config names); the command line
// wins over the file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace station {

inline constexpr const char* PROGRAM_NAME = "wxtest-station";
inline constexpr const char* DEFAULT_CONFIG = "/etc/wxtest/station.toml";

struct Settings {
    std::string station;       // the station's name in the records
    std::string plans;         // the folder of the products' plans
    std::string db;            // the line's results database
    std::string spool;         // "": the batch's default
    bool require_db = false;   // test only while the database answers
    std::string clock = "real";
    std::vector<uint16_t> sockets;   // the fixture's, when a plan names none
    std::string history;             // the station's own history file
    // The batch's reports: each load's JSON Lines appended to `json`; each load's JUnit XML
    // and HTML page written whole to `junit` and `html` (the latest load's). "": none.
    std::string json, junit, html;
    std::string config;   // the file read, "" when none
};

enum class Parsed { Run, Done, Refused };

// Done: --help or --version answered on `out`. Refused: `message` says why (without the
// program's name).
Parsed parse_settings(int argc, const char* const* argv, Settings& settings, std::string& out,
                      std::string& message);

}   // namespace station
