// What the line view reads of the results database: units with their verdicts and retest
// numbers, stations with their state, failure messages, one run whole. Every read is one
// read-only transaction on a connection of its own, every value from a request a bound
// parameter; a database that is away or of a schema this program does not read is an
// Unavailable with the reason.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/html_report.h"
#include "report/record_fields.h"
#include "report/results.h"
#include "report/schema.h"

namespace line {

using Clock = report::Clock;

// The schema versions whose tables this program reads.
constexpr int oldest_schema_read = 6;
constexpr int newest_schema_read = 6;

// Why a read gave nothing: the database could not be reached or read, or its schema
// version is one this program does not read (0: none found, or not a number).
struct Unavailable {
    std::string reason;
    std::optional<int64_t> schema_version;
};

// A running run whose heartbeat is older than this is lost, as the view run_states says.
constexpr std::chrono::seconds view_lost_after = report::lost_after_default;

struct Settings {
    std::string target;                                  // --db as given
    std::chrono::seconds lost_after = view_lost_after;   // a run silent this long is lost
};

// A unit: an adapter in its socket in one run.
struct Unit {
    int64_t run_id = 0;
    std::string station, serial, mac, product, plan_version, operator_id;
    uint16_t socket = 0;                  // the adapter's base
    std::optional<std::string> verdict;   // "pass", "marginal", "fail", "interrupted"; none while running
    int64_t retest = 0;   // earlier tests of that serial for that product that reached a verdict
    Clock::time_point started;
    std::string run_state;   // its run's: "running", "ended", "interrupted", "lost"
};

bool good_verdict(const std::optional<std::string>& verdict);   // pass or marginal

enum class StationState { Testing, Idle, Lost };
const char* state_name(StationState state);

struct Station {
    std::string name, operator_id, product;
    StationState state = StationState::Idle;
    std::optional<Clock::time_point> last_seen;   // its latest heartbeat, by the database's clock
    int64_t latest_run = 0;
};

// Failed units of one product with one cause, and the latest message of a step that failed
// with it, as an example.
struct FailureCount {
    std::string product, cause, example;
    int64_t count = 0;
};

// Units counted by station, product and one more label: a verdict or a cause.
struct UnitCount {
    std::string station, product, label;
    int64_t count = 0;
};

// A station's units of one product whose runs started in one hour, with one verdict (or
// interrupted), as the summaries keep them: how many, and how many of them were their
// serial's first test and its final test (no later one).
struct HourCount {
    std::string station, product, verdict;
    Clock::time_point hour;   // its start
    int64_t units = 0, first_tests = 0, final_tests = 0;
};

// Everything the line page shows, read in one transaction.
struct LineSnapshot {
    Clock::time_point now;
    int64_t schema_version = 0;
    std::vector<Station> stations;
    std::vector<HourCount> hours;         // the 24 hours shown (today's among them), from the summaries
    std::vector<Unit> units;              // started in the last hour, oldest first
    std::vector<FailureCount> failures;   // the hours shown, per product most frequent first
};

// The first hour the line page shows at `now`: the 24 hours up to now's, by the hours'
// starts in UTC.
Clock::time_point first_hour_shown(Clock::time_point now);

// What the metrics count, ever, read in one transaction: the stations, and the units that
// reached a verdict (pass, marginal or fail) by their verdict, their serials' first tests of
// a product by theirs (retest number 0), the failed units by their cause.
struct LineCounts {
    std::vector<Station> stations;
    std::vector<UnitCount> units, first_tests, causes;
};

class LineDb {
public:
    explicit LineDb(Settings settings) : settings_(std::move(settings)) {}

    // The version of the schema, when the database answers and this program reads it.
    std::optional<Unavailable> health() const;
    std::optional<Unavailable> line(LineSnapshot& out) const;
    std::optional<Unavailable> counts(LineCounts& out) const;
    // Every unit whose serial or MAC is `query`, oldest first.
    std::optional<Unavailable> unit_history(const std::string& query, std::vector<Unit>& out) const;
    // Run `id`; false in *found when there is none.
    std::optional<Unavailable> run(int64_t id, report::RunRecord& out, bool& found) const;
    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
};

// "2026-12-24T07:13:38.250Z" (or without the fraction) as a time; none when not that form.
using report::parse_rfc3339;

}   // namespace line
