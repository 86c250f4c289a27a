// The record of one wxtest-batch run, as every report writes it: the run, the adapters of
// the bench, and one step after another as each ends. A sink is one place results go
// (JSON Lines, JUnit XML, the results database, the HTML page); the batch hands every
// event to every sink in the order it happens.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace report {

using Clock = std::chrono::system_clock;   // host UTC, in virtual time too

enum class Verdict { Pass, Fail, Interrupted };
const char* verdict_name(Verdict verdict);   // "pass", "fail", "interrupted"

// A host time as RFC 3339 in UTC with milliseconds: "2026-12-24T07:13:38.250Z".
std::string rfc3339_utc(Clock::time_point time);

// The test plan a run was judged by: a plan file, or the command line's options taken as one.
struct PlanInfo {
    std::string name = "command line";   // the file as given, or "command line"
    std::string product;
    std::string part_number;
    std::string version;
    std::string sha256;       // of text, lower-case hex
    std::string text;         // the file's bytes; for the command line, the plan it makes as TOML
    bool shortened = false;   // --seconds shortened its advanced steps
    // "command line", "plan X", or "plan X, shortened", as a person reads it.
    std::string title() const;
};

struct RunInfo {
    std::string uuid;   // the run's own key, the same in the spool and every database; "": made on storing
    std::string program_version;
    std::string station;
    // The options as given and as defaulted, name and value ("modes", "4"), in --help order.
    // Never a password: a database URI is stored without it.
    std::vector<std::pair<std::string, std::string>> options;
    std::string bench;   // WXTEST_SIM as given ("" for the default bench)
    Clock::time_point start;
    PlanInfo plan;
    std::string operator_id;   // --operator, "" when not given
};

// A unit's verdict by its steps: fail when one failed, marginal when all passed and one
// was marginal, pass otherwise; interrupted when a signal ended the run before its steps
// were done and none failed.
enum class UnitVerdict { Pass, Marginal, Fail, Interrupted };
const char* unit_verdict_name(UnitVerdict verdict);   // "pass", "marginal", "fail", "interrupted"

// A unit: the card in its socket (its I/O base), the key of its records within the run.
struct AdapterRecord {
    uint16_t base = 0;    // the socket
    std::string mac;      // "02:00:57:58:73:00" as the probe read it; two sockets may show one
    std::string width;    // "word", "dword", "byte"
    std::string serial;   // "" when none was given
    UnitVerdict verdict = UnitVerdict::Pass;   // known at unit_end
    std::string cause{};                       // its first failing step's (report/causes.h), "" else
    // The operator confirmed testing again a serial that had already passed.
    bool retest_confirmed = false;
};
using UnitRecord = AdapterRecord;

// A unit as reports name it: "300 SN-0001", or "300" without a serial.
std::string unit_name(const UnitRecord& unit);

// What an advanced step was judged by.
struct Limits {
    uint32_t max_errors = 0;
    double min_ratio = 0;     // 0: off
    uint16_t in_flight = 1;   // frames in flight allowed to be short in RX Count
    bool soft_crc = false;    // "SOFT CRC" counts as an error counter
};

struct Counter {
    std::string name;   // the panel's label with its runs of blanks collapsed ("TX Count")
    uint64_t value = 0;
};

// A bound of a measurement, present or not.
struct Bounds {
    std::optional<double> low, high, marginal_low, marginal_high;
    bool operator==(const Bounds&) const = default;
};

enum class Outcome { Pass, Marginal, Fail };
const char* outcome_name(Outcome outcome);   // "pass", "marginal", "fail"

// One figure or counter of a step against the limits that applied to it.
struct Measurement {
    std::string name;   // "ratio", "bytes_per_s", or a panel label with single blanks ("HW CRC")
    double value = 0;
    std::string unit;   // "ratio", "B/s", "frames"
    Bounds limits;
    Outcome outcome = Outcome::Pass;
};

struct StepRecord {
    uint32_t seq = 0;          // 1.. within the run, in the order steps end; 0: numbered on storing
    uint32_t iteration = 1;    // 1.. with --repeat
    uint32_t plan_step = 0;    // its place in the plan, from 1, as its intervals give it
    std::string test;          // "reset-values", "loopback", "advanced"
    uint16_t mode = 0;         // advanced: 1-6; 0 for the basic tests
    uint16_t size_start = 0;   // advanced: the lengths handed to the chip
    uint16_t size_end = 0;
    uint16_t size_step = 0;
    std::vector<uint16_t> lengths;   // advanced: a fixed length sequence, in place of the sweep
    Verdict verdict = Verdict::Pass;
    std::string message;             // the screen's message ("PASS", "REG_08 ERR") or why it failed
    std::string cause;               // a failing step's cause (report/causes.h); "" otherwise
    std::vector<Counter> counters;   // advanced: every panel counter, in panel order
    Limits limits;
    uint64_t tx_bytes = 0;   // advanced, in the run loop's window
    uint64_t rx_bytes = 0;
    uint64_t elapsed_ms = 0;   // simulated milliseconds of the window
    double bytes_per_s = 0;
    double ratio = 0;                        // wire time of the completed frames over the window, 0-1
    uint32_t exit_bits = 0;                  // the exit-code bits this step's failure sets
    std::vector<Measurement> measurements;   // advanced: each figure and counter, judged
    bool marginal = false;                   // passed, with a measurement in its marginal band
    Clock::time_point start;
    Clock::time_point end;
};

// The lengths of an advanced step as a person reads them: "60-1514/1", "1514" for one, or
// a length sequence "64,1000,64".
std::string size_text(const StepRecord& step);

// A frame on the wire is the length handed to the chip and its 4-byte FCS.
constexpr int fcs_bytes = 4;
// The same lengths as frames on the wire: "64-1518/1", "1518", "68,1004,68".
std::string wire_size_text(const StepRecord& step);

// Once a simulated second during an advanced step: how much each counter changed.
struct IntervalRecord {
    uint32_t iteration = 1;
    // The step's identity: its test, mode and lengths, and its place in the plan (1..).
    std::string test = "advanced";
    uint16_t mode = 0;
    uint16_t size_start = 0;
    uint16_t size_end = 0;
    uint16_t size_step = 0;
    uint32_t plan_step = 0;
    uint64_t second = 0;   // 1, 2, ... from the start of the step's window
    std::vector<Counter> changes;
};

struct RunEnd {
    Verdict verdict = Verdict::Pass;
    int exit_code = 0;
    bool interrupted = false;
    Clock::time_point end;
    // With a results database: "stored in TARGET", or "stored in the spool; N runs wait
    // for TARGET"; "" without one.
    std::string stored;
};

class ReportSink {
public:
    virtual ~ReportSink() = default;
    virtual void run_start(const RunInfo& run) = 0;
    virtual void adapter(const AdapterRecord& adapter) = 0;
    virtual void step(const AdapterRecord& adapter, const StepRecord& step) = 0;
    virtual void interval(const AdapterRecord&, const IntervalRecord&) {}
    // A step of the plan that an interrupted run did not reach (its identity only), and why.
    virtual void not_reached(const AdapterRecord&, const StepRecord&, const std::string&) {}
    // After the unit's last step, with its verdict; before run_end.
    virtual void unit_end(const UnitRecord&) {}
    virtual void run_end(const RunEnd& end) = 0;
    // False once the sink could not write; error() names the target and the reason. A sink
    // that failed takes further events and ignores them, so the others go on.
    virtual bool ok() const = 0;
    virtual std::string error() const = 0;
};

}   // namespace report
