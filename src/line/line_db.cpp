#include "line/line_db.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "report/db_connection.h"
#include "report/db_target.h"

namespace line {
namespace {

using report::db::Row;
using report::db::Value;

std::string stations_query(const report::db::Connection& connection, std::chrono::seconds lost_after);
std::string units_query(const report::db::Connection& connection, std::chrono::seconds lost_after,
                        std::string_view condition);
std::string run_query(const report::db::Connection& connection, std::chrono::seconds lost_after);
int64_t integer(const Row& row, size_t column);

// One read: a connection of its own in one read-only transaction, so a page sees the
// database as it was at one moment and a database that went away is found at once.
class Session {
public:
    std::optional<Unavailable> open(const Settings& settings) {
        std::string error;
        const bool server = report::is_server_target(settings.target);
        connection_ = server ? report::db::open_postgres_read_only(settings.target, error)
                             : report::db::open_sqlite_read_only(settings.target, error);
        if (!connection_) return Unavailable{"the database cannot be opened: " + error, std::nullopt};
        if (!connection_->execute(server ? "BEGIN READ ONLY" : "BEGIN", {}, nullptr)) return failure();
        std::vector<Row> rows;
        if (!connection_->execute("SELECT MAX(version) FROM schema_version", {}, &rows))
            return Unavailable{"it holds no results schema: " + connection_->error(), std::nullopt};
        // Another program's table of that name may hold any text, or numbers beyond an int.
        version_ = rows.empty() || rows[0].empty() ? 0 : integer(rows[0], 0);
        if (version_ < oldest_schema_read || version_ > newest_schema_read)
            return Unavailable{
                "its schema version " + std::to_string(version_) + " is not one this program reads (" +
                    std::to_string(oldest_schema_read) +
                    (oldest_schema_read == newest_schema_read ? ""
                                                              : " to " + std::to_string(newest_schema_read)) +
                    ")",
                version_};
        return std::nullopt;
    }

    // The rows of a query, or the reason it failed in *unavailable.
    std::vector<Row> rows(std::string_view sql, const std::vector<Value>& params,
                          std::optional<Unavailable>& unavailable) {
        std::vector<Row> out;
        if (!unavailable && !connection_->execute(sql, params, &out)) unavailable = failure();
        return out;
    }

    int64_t version() const { return version_; }
    std::string stations_query(const Settings& settings) const {
        return line::stations_query(*connection_, settings.lost_after);
    }
    std::string units_query(const Settings& settings, std::string_view condition) const {
        return line::units_query(*connection_, settings.lost_after, condition);
    }
    std::string run_query(const Settings& settings) const {
        return line::run_query(*connection_, settings.lost_after);
    }

private:
    Unavailable failure() const {
        return {"the database does not answer: " + connection_->error(), std::nullopt};
    }

    std::unique_ptr<report::db::Connection> connection_;
    int64_t version_ = 0;
};

std::string text(const Row& row, size_t column) { return row.at(column).value_or(""); }

int64_t integer(const Row& row, size_t column) {
    const std::optional<std::string>& value = row.at(column);
    if (!value || value->empty()) return 0;
    try {
        return std::stoll(*value);
    } catch (const std::exception&) {
        return 0;
    }
}

double real(const Row& row, size_t column) {
    const std::optional<std::string>& value = row.at(column);
    if (!value || value->empty()) return 0;
    try {
        return std::stod(*value);
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<double> optional_real(const Row& row, size_t column) {
    if (!row.at(column)) return std::nullopt;
    return real(row, column);
}

Clock::time_point time_of(const Row& row, size_t column) {
    return parse_rfc3339(text(row, column)).value_or(Clock::time_point{});
}

std::string rfc3339(Clock::time_point time) { return report::rfc3339_utc(time); }

// The state of run `r` now: what its station said last (running, ended, interrupted), and
// lost for a running run whose heartbeat is older than `lost_after` by the database's
// clock; the rule of the schema's view run_states, whose threshold is lost_after's default.
// Every page and the metrics take a run's state from here.
std::string run_state_sql(const report::db::Connection& connection, std::chrono::seconds lost_after) {
    return "CASE WHEN r.state = 'running' AND (r.heartbeat_at IS NULL OR r.heartbeat_at < " +
           connection.clock_text(-static_cast<int>(lost_after.count())) + ") THEN 'lost' ELSE r.state END";
}

constexpr std::string_view units_from = R"SQL(
  FROM units u
  JOIN runs r ON r.id = u.run_id
  JOIN stations s ON s.id = r.station_id
  LEFT JOIN plans p ON p.id = r.plan_id
)SQL";

// Each unit with its verdict (none until its steps are done) and its retest number: how
// many earlier tests its serial had for the same product that reached a verdict (an
// interrupted or lost test is no test), by the runs' start (and UUID between runs of one
// start), since forwarded runs may be stored out of order; the yield query of
// doc/databases.md counts the same way. A unit without a serial cannot be traced: it
// is never a retest. The condition selects the units `u` of runs `r`.
std::string units_query(const report::db::Connection& connection, std::chrono::seconds lost_after,
                        std::string_view condition) {
    return std::string(R"SQL(
SELECT r.id, s.name, u.serial, u.mac, u.socket, u.product, COALESCE(p.version, ''), r.started_at,
       u.verdict, u.operator,
       CASE WHEN u.serial = '' THEN 0 ELSE
         (SELECT COUNT(*) FROM units e
            JOIN runs er ON er.id = e.run_id
           WHERE e.serial = u.serial AND e.product = u.product AND e.verdict IN ('pass', 'marginal', 'fail')
             AND (er.started_at < r.started_at OR (er.started_at = r.started_at AND er.uuid < r.uuid))) END)SQL") +
           ",\n       " + run_state_sql(connection, lost_after) + std::string(units_from) + " WHERE " +
           std::string(condition) + "\n ORDER BY r.started_at, r.id, u.socket";
}

// Every unit ever tested to a verdict, counted by station, product and verdict.
std::string totals_query() {
    return "SELECT s.name, u.product, u.verdict, COUNT(*)" + std::string(units_from) +
           " WHERE u.verdict IN ('pass', 'marginal', 'fail') GROUP BY s.name, u.product, u.verdict"
           " ORDER BY 1, 2, 3";
}

// Each serial's first test of a product that reached a verdict, counted by station, product
// and verdict: the units whose retest number is 0, as the units query numbers them (the
// units of one run share a rank; a unit without a serial is a first test of its own).
std::string first_tests_query() {
    return R"SQL(
SELECT station, product, verdict, COUNT(*) FROM (
  SELECT s.name AS station, u.product AS product, u.verdict AS verdict,
         CASE WHEN u.serial = '' THEN 1
              ELSE RANK() OVER (PARTITION BY u.serial, u.product ORDER BY r.started_at, r.uuid) END AS test)SQL" +
           std::string(units_from) + R"SQL(
   WHERE u.verdict IN ('pass', 'marginal', 'fail')) tests
 WHERE test = 1
 GROUP BY station, product, verdict
 ORDER BY 1, 2, 3
)SQL";
}

Unit unit_of(const Row& row) {
    Unit unit;
    unit.run_id = integer(row, 0);
    unit.station = text(row, 1);
    unit.serial = text(row, 2);
    unit.mac = text(row, 3);
    unit.socket = static_cast<uint16_t>(integer(row, 4));
    unit.product = text(row, 5);
    unit.plan_version = text(row, 6);
    unit.started = time_of(row, 7);
    unit.verdict = row.at(8);
    unit.operator_id = text(row, 9);
    unit.retest = integer(row, 10);
    unit.run_state = text(row, 11);
    return unit;
}

std::vector<Unit> units_of(const std::vector<Row>& rows) {
    std::vector<Unit> out;
    for (const Row& row : rows) out.push_back(unit_of(row));
    return out;
}

// Each station's latest run (by its start), its heartbeat, its first unit's operator, and
// the database's clock, which the heartbeats are taken from.
std::string stations_query(const report::db::Connection& connection, std::chrono::seconds lost_after) {
    return "\nSELECT s.name, r.id, " + run_state_sql(connection, lost_after) + R"SQL(,
       r.heartbeat_at, s.last_seen_at, COALESCE(p.product, ''),
       (SELECT u.operator FROM units u WHERE u.run_id = r.id ORDER BY u.socket LIMIT 1), )SQL" +
           connection.clock_text(0) + R"SQL(
  FROM stations s
  JOIN runs r ON r.id = (SELECT r2.id FROM runs r2 WHERE r2.station_id = s.id
                          ORDER BY r2.started_at DESC, r2.id DESC LIMIT 1)
  LEFT JOIN plans p ON p.id = r.plan_id
 ORDER BY s.name
)SQL";
}

// Testing while its latest run is running, lost when that run is lost, idle otherwise; the
// age by the database's clock, so the stations' clocks do not matter.
Station station_of(const Row& row) {
    Station station;
    station.name = text(row, 0);
    station.latest_run = integer(row, 1);
    station.product = text(row, 5);
    station.operator_id = text(row, 6);
    station.last_seen = parse_rfc3339(text(row, 4));
    if (!station.last_seen) station.last_seen = parse_rfc3339(text(row, 3));
    const std::string state = text(row, 2);
    station.state = state == "running" ? StationState::Testing
                    : state == "lost"  ? StationState::Lost
                                       : StationState::Idle;
    return station;
}

// Per product, the failed units of the runs since ? by their cause, each unit once, most
// frequent first, each cause with the latest message it failed with.
constexpr std::string_view failures_query = R"SQL(
SELECT u.product, u.cause, COUNT(*),
       (SELECT f.message FROM steps f
          JOIN units fu ON fu.id = f.unit_id
          JOIN runs fr ON fr.id = fu.run_id
         WHERE fu.product = u.product AND fu.cause = u.cause AND fu.verdict = 'fail'
           AND f.verdict = 'fail' AND f.cause = u.cause AND fr.started_at >= ?
         ORDER BY fr.started_at DESC, f.seq DESC LIMIT 1)
  FROM units u
  JOIN runs r ON r.id = u.run_id
 WHERE u.verdict = 'fail' AND r.started_at >= ?
 GROUP BY u.product, u.cause
 ORDER BY 1, 3 DESC, 2
)SQL";

constexpr std::string_view causes_query = R"SQL(
SELECT s.name, u.product, u.cause, COUNT(*)
  FROM units u
  JOIN runs r ON r.id = u.run_id
  JOIN stations s ON s.id = r.station_id
 WHERE u.verdict = 'fail'
 GROUP BY s.name, u.product, u.cause
 ORDER BY 1, 2, 3
)SQL";

report::Verdict verdict_of(const std::string& name) {
    if (name == "pass") return report::Verdict::Pass;
    if (name == "fail") return report::Verdict::Fail;
    return report::Verdict::Interrupted;
}

report::UnitVerdict unit_verdict_of(const std::string& name) {
    if (name == "fail") return report::UnitVerdict::Fail;
    if (name == "marginal") return report::UnitVerdict::Marginal;
    if (name == "pass") return report::UnitVerdict::Pass;
    return report::UnitVerdict::Interrupted;
}

report::Outcome outcome_of(const std::string& name) {
    if (name == "fail") return report::Outcome::Fail;
    if (name == "marginal") return report::Outcome::Marginal;
    return report::Outcome::Pass;
}

std::vector<uint16_t> lengths_of(const std::string& text) {
    std::vector<uint16_t> out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        try {
            out.push_back(static_cast<uint16_t>(std::stoul(text.substr(begin, end - begin))));
        } catch (const std::exception&) {
            return {};
        }
        begin = end + 1;
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> options_of(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    nlohmann::ordered_json options = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!options.is_object()) return out;
    for (const auto& [name, value] : options.items())
        out.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    return out;
}

// A run with its plan and its state now.
std::string run_query(const report::db::Connection& connection, std::chrono::seconds lost_after) {
    return R"SQL(
SELECT s.name, r.program_version, r.started_at, r.ended_at, r.options, r.bench, r.verdict,
       r.exit_code, r.interrupted, p.name, p.product, p.part_number, p.version, p.sha256,
       r.plan_shortened, )SQL" +
           run_state_sql(connection, lost_after) + R"SQL(
  FROM runs r
  JOIN stations s ON s.id = r.station_id
  LEFT JOIN plans p ON p.id = r.plan_id
 WHERE r.id = ?
)SQL";
}

constexpr std::string_view steps_query = R"SQL(
SELECT st.id, u.socket, st.iteration, st.test, st.mode, st.size_start, st.size_end, st.size_step,
       st.verdict, st.message, st.max_errors, st.min_ratio, st.in_flight, st.soft_crc, st.tx_bytes,
       st.rx_bytes, st.elapsed_ms, st.bytes_per_s, st.ratio, st.exit_bits, st.started_at,
       st.ended_at, st.lengths, st.marginal, st.cause
  FROM steps st
  JOIN units u ON u.id = st.unit_id
 WHERE st.run_id = ?
 ORDER BY st.seq, st.id
)SQL";

report::StepRecord step_of(const Row& row) {
    report::StepRecord step;
    step.iteration = static_cast<uint32_t>(integer(row, 2));
    step.test = text(row, 3);
    step.mode = static_cast<uint16_t>(integer(row, 4));
    step.size_start = static_cast<uint16_t>(integer(row, 5));
    step.size_end = static_cast<uint16_t>(integer(row, 6));
    step.size_step = static_cast<uint16_t>(integer(row, 7));
    step.verdict = verdict_of(text(row, 8));
    step.message = text(row, 9);
    step.limits.max_errors = static_cast<uint32_t>(integer(row, 10));
    step.limits.min_ratio = real(row, 11);
    step.limits.in_flight = static_cast<uint16_t>(integer(row, 12));
    step.limits.soft_crc = integer(row, 13) != 0;
    step.tx_bytes = static_cast<uint64_t>(integer(row, 14));
    step.rx_bytes = static_cast<uint64_t>(integer(row, 15));
    step.elapsed_ms = static_cast<uint64_t>(integer(row, 16));
    step.bytes_per_s = real(row, 17);
    step.ratio = real(row, 18);
    step.exit_bits = static_cast<uint32_t>(integer(row, 19));
    step.start = time_of(row, 20);
    step.end = time_of(row, 21);
    step.lengths = lengths_of(text(row, 22));
    step.marginal = integer(row, 23) != 0;
    step.cause = text(row, 24);
    return step;
}

}   // namespace

bool good_verdict(const std::optional<std::string>& verdict) {
    return verdict && (*verdict == "pass" || *verdict == "marginal");
}

const char* state_name(StationState state) {
    switch (state) {
    case StationState::Testing: return "testing";
    case StationState::Idle: return "idle";
    case StationState::Lost: return "lost";
    }
    return "idle";
}

std::optional<Clock::time_point> parse_rfc3339(const std::string& text) {
    std::tm fields{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6)
        return std::nullopt;
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    Clock::time_point time = Clock::from_time_t(timegm(&fields));
    std::string_view rest = std::string_view(text).substr(static_cast<size_t>(consumed));
    if (rest.starts_with('.')) {
        int millis = 0, digits = 0;
        for (size_t i = 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits)
            if (digits < 3) millis = millis * 10 + (rest[i] - '0');
        for (int d = digits; d < 3; ++d) millis *= 10;
        time += std::chrono::milliseconds(millis);
        rest.remove_prefix(static_cast<size_t>(digits) + 1);
    }
    if (rest != "Z") return std::nullopt;
    return time;
}

std::optional<Unavailable> LineDb::health() const {
    Session session;
    return session.open(settings_);
}

std::optional<Unavailable> LineDb::line(LineSnapshot& out) const {
    Session session;
    if (auto unavailable = session.open(settings_)) return unavailable;
    out.now = Clock::now();
    out.schema_version = session.version();
    const std::string since = rfc3339(out.now - std::chrono::hours(24));
    std::optional<Unavailable> unavailable;
    for (const Row& row : session.rows(session.stations_query(settings_), {}, unavailable))
        out.stations.push_back(station_of(row));
    out.units =
        units_of(session.rows(session.units_query(settings_, "r.started_at >= ?"), {since}, unavailable));
    for (const Row& row : session.rows(failures_query, {since, since}, unavailable))
        out.failures.push_back({text(row, 0), text(row, 1), text(row, 3), integer(row, 2)});
    return unavailable;
}

std::optional<Unavailable> LineDb::counts(LineCounts& out) const {
    Session session;
    if (auto unavailable = session.open(settings_)) return unavailable;
    std::optional<Unavailable> unavailable;
    for (const Row& row : session.rows(session.stations_query(settings_), {}, unavailable))
        out.stations.push_back(station_of(row));
    const auto counted = [&](std::string_view sql, std::vector<UnitCount>& into) {
        for (const Row& row : session.rows(sql, {}, unavailable))
            into.push_back({text(row, 0), text(row, 1), text(row, 2), integer(row, 3)});
    };
    counted(totals_query(), out.units);
    counted(first_tests_query(), out.first_tests);
    counted(causes_query, out.causes);
    return unavailable;
}

std::optional<Unavailable> LineDb::unit_history(const std::string& query, std::vector<Unit>& out) const {
    Session session;
    if (auto unavailable = session.open(settings_)) return unavailable;
    std::optional<Unavailable> unavailable;
    out = units_of(session.rows(session.units_query(settings_, "u.serial = ? OR LOWER(u.mac) = LOWER(?)"),
                                {query, query}, unavailable));
    return unavailable;
}

std::optional<Unavailable> LineDb::run(int64_t id, report::RunRecord& out, bool& found) const {
    Session session;
    if (auto unavailable = session.open(settings_)) return unavailable;
    std::optional<Unavailable> unavailable;
    std::vector<Row> runs = session.rows(session.run_query(settings_), {id}, unavailable);
    found = !runs.empty();
    if (!found) return unavailable;
    const Row& run = runs[0];
    out.run.station = text(run, 0);
    out.run.program_version = text(run, 1);
    out.run.start = time_of(run, 2);
    // A run without an end (running, lost, or cut off before its end was stored) has no end
    // time, exit code or verdict to show.
    out.ended = run.at(3).has_value();
    out.state = text(run, 15);
    out.end.end = out.ended ? time_of(run, 3) : Clock::time_point{};
    out.run.options = options_of(text(run, 4));
    out.run.bench = text(run, 5);
    out.end.verdict = verdict_of(text(run, 6));
    out.end.exit_code = static_cast<int>(integer(run, 7));
    out.end.interrupted = integer(run, 8) != 0;
    if (run.at(9)) {
        out.run.plan.name = text(run, 9);
        out.run.plan.product = text(run, 10);
        out.run.plan.part_number = text(run, 11);
        out.run.plan.version = text(run, 12);
        out.run.plan.sha256 = text(run, 13);
    }
    out.run.plan.shortened = integer(run, 14) != 0;
    for (const Row& row : session.rows(
             "SELECT mac, socket, width, serial, verdict, cause FROM units WHERE run_id = ? ORDER BY socket",
             {id}, unavailable)) {
        report::AdapterRecord unit{static_cast<uint16_t>(integer(row, 1)), text(row, 0), text(row, 2),
                                   text(row, 3)};
        unit.verdict = unit_verdict_of(text(row, 4));
        unit.cause = text(row, 5);
        out.adapters.push_back(unit);
    }
    std::map<int64_t, size_t> step_index;
    for (const Row& row : session.rows(steps_query, {id}, unavailable)) {
        step_index[integer(row, 0)] = out.steps.size();
        out.steps.emplace_back(static_cast<uint16_t>(integer(row, 1)), step_of(row));
    }
    for (const Row& row :
         session.rows("SELECT c.step_id, c.name, c.value FROM step_counters c JOIN steps st ON "
                      "st.id = c.step_id WHERE st.run_id = ? ORDER BY c.step_id, c.position",
                      {id}, unavailable))
        if (auto at = step_index.find(integer(row, 0)); at != step_index.end())
            out.steps[at->second].second.counters.push_back(
                {text(row, 1), static_cast<uint64_t>(std::max<int64_t>(0, integer(row, 2)))});
    for (const Row& row :
         session.rows("SELECT m.step_id, m.name, m.value, m.unit, m.low, m.high, m.marginal_low, "
                      "m.marginal_high, m.outcome "
                      "FROM measurements m JOIN steps st ON st.id = m.step_id WHERE st.run_id = ? "
                      "ORDER BY m.step_id, m.position",
                      {id}, unavailable))
        if (auto at = step_index.find(integer(row, 0)); at != step_index.end()) {
            report::Measurement m;
            m.name = text(row, 1);
            m.value = real(row, 2);
            m.unit = text(row, 3);
            m.limits = {optional_real(row, 4), optional_real(row, 5), optional_real(row, 6),
                        optional_real(row, 7)};
            m.outcome = outcome_of(text(row, 8));
            out.steps[at->second].second.measurements.push_back(m);
        }
    // The page shows every step in its summaries and the first ones whole, as --html does.
    for (const auto& [socket, step] : out.steps) report::summarise(out.summaries, socket, step);
    if (out.steps.size() > report::kept_steps) {
        out.steps_left_out = out.steps.size() - report::kept_steps;
        out.steps.resize(report::kept_steps);
    }
    return unavailable;
}

}   // namespace line
