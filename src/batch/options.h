// The command line of wxtest-batch: GNU long options read with CLI11, each value checked
// before anything runs.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace batch {

inline constexpr const char* PROGRAM_NAME = "wxtest-batch";
inline constexpr const char* PROGRAM_VERSION = "1.0";

// What an advanced step's settings may be, on the command line and in a plan: the operation
// modes; the lengths handed to the chip, an Ethernet frame without its FCS up to the longest
// that is not a long frame; the seconds of its window; the frames in flight.
constexpr uint16_t mode_first = 1;
constexpr uint16_t mode_last = 6;
constexpr uint16_t length_min = 1;
constexpr uint16_t length_max = 1514;
constexpr uint32_t seconds_max = 86400;
constexpr uint16_t in_flight_max = 3;

// The lengths handed to the chip in one advanced step: a sweep from start to end, or one
// length when start and end are equal.
struct SizeSweep {
    uint16_t start = 60;
    uint16_t end = 1514;
    uint16_t step = 1;
    bool operator==(const SizeSweep&) const = default;
};

struct Options {
    bool basic = true;
    bool advanced = true;
    std::vector<uint16_t> modes{4};
    std::vector<SizeSweep> sizes;   // one advanced step per entry, for each mode
    uint32_t seconds = 10;
    uint16_t in_flight = 1;
    bool soft_crc = false;
    std::vector<uint16_t> adapters;            // empty: every base that answers
    std::string serial;                        // for a bench of one adapter
    std::map<uint16_t, std::string> serials;   // BASE=SN
    bool serials_from_stdin = false;           // --serial -: one line per unit on standard input
    std::string operator_id;                   // --operator, "" when not given
    // --retest-confirmed: the sockets whose serial has passed before and is tested again,
    // as the operator confirmed.
    std::vector<uint16_t> retest_confirmed;
    uint32_t repeat = 1;
    bool until_fail = false;
    uint32_t max_errors = 0;
    double min_ratio = 0;
    bool real_time = false;
    unsigned parallel = 0;   // sockets tested at once; 0: every socket, up to the host's cores
    std::string station;
    std::string json_path;   // "-": standard output
    std::string junit_path;
    std::string db_target;   // a SQLite file or a postgresql:// URI; "": none
    std::string html_path;
    std::string plan_path;        // a test plan file; "": the options are the plan
    bool seconds_given = false;   // with a plan: shortens its advanced steps
    bool list = false;            // print the plan's steps and exit
    bool migrate = false;         // bring the database's schema up to date and exit
    std::string spool_path;       // --spool; "": the station's state directory
    bool forward = false;         // --forward: forward the spool to --db and exit
    std::string station_state;    // --station-state: "idle" or "off" to --db and exit; "": none
    bool require_db = false;      // refuse to test while --db cannot be reached
    std::string import_path;      // --import: store a run's JSON Lines in --db and exit
    // Every option as given or defaulted, in --help order, for the run's record.
    std::vector<std::pair<std::string, std::string>> record;
};

enum class Parsed { Run, Done, Refused };

// Reads the command line into options. Done: --help or --version was answered on out.
// Refused: message names the option or the value (without the program's name).
Parsed parse_options(int argc, const char* const* argv, Options& options, std::string& out,
                     std::string& message);

// The parsers of the option values, each false with a message naming the value.
bool parse_modes(const std::string& text, std::vector<uint16_t>& modes, std::string& message);
bool parse_sizes(const std::string& text, std::vector<SizeSweep>& sizes, std::string& message);
bool parse_bases(const std::string& text, std::vector<uint16_t>& bases, std::string& message);
bool parse_serials(const std::string& text, std::string& single, std::map<uint16_t, std::string>& serials,
                   std::string& message);

}   // namespace batch
