#include "line/line_db.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "report/db_connection.h"
#include "report/db_target.h"
#include "report/record_fields.h"
#include "report/text.h"

namespace line {
namespace {

using report::Cell;
using report::SelectedColumns;
using report::db::Row;
using report::db::Value;

// A query and its columns by name: every reader takes a cell by the name it selected.
struct Query {
    SelectedColumns columns;
    std::string sql;
    const Cell& at(const Row& row, std::string_view name) const { return columns.at(row, name); }
    std::string text(const Row& row, std::string_view name) const { return at(row, name).value_or(""); }
    int64_t integer(const Row& row, std::string_view name) const { return report::integer_of(at(row, name)); }
    Clock::time_point time(const Row& row, std::string_view name) const {
        return report::time_of(at(row, name));
    }
};

Query stations_query(const report::db::Connection& connection, std::chrono::seconds lost_after);
Query units_query(const report::db::Connection& connection, std::chrono::seconds lost_after,
                  std::string_view condition);
Query run_query(const report::db::Connection& connection, std::chrono::seconds lost_after);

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
        version_ = rows.empty() || rows[0].empty() ? 0 : report::integer_of(rows[0][0]);
        if (version_ >= 1 && version_ < oldest_schema_read) return older_schema(settings);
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
        // Once a failure is recorded no further query runs and the first reason stays. Callers can
        // thus chain several reads, loop over the empty results, and check once at the end.
        if (!unavailable && !connection_->execute(sql, params, &out)) unavailable = failure();
        return out;
    }

    // Each row of a query handed to `on_row` as it is read, or the reason it failed in
    // *unavailable.
    void each_row(std::string_view sql, const std::vector<Value>& params, const report::db::RowSink& on_row,
                  std::optional<Unavailable>& unavailable) {
        if (!unavailable && !connection_->each_row(sql, params, on_row)) unavailable = failure();
    }

    int64_t version() const { return version_; }
    Query stations_query(const Settings& settings) const {
        return line::stations_query(*connection_, settings.lost_after);
    }
    Query units_query(const Settings& settings, std::string_view condition) const {
        return line::units_query(*connection_, settings.lost_after, condition);
    }
    Query run_query(const Settings& settings) const {
        return line::run_query(*connection_, settings.lost_after);
    }

private:
    // A line whose viewer was upgraded before its database: the page tells its administrator
    // the one command that brings the database up (the stations then write it again too).
    Unavailable older_schema(const Settings& settings) const {
        return {"its schema version " + std::to_string(version_) + " is older than this program's " +
                    std::to_string(oldest_schema_read) + "; it is migrated once, by: wxtest-batch --db '" +
                    report::visible(report::redact_password(settings.target)) + "' --migrate",
                version_};
    }

    Unavailable failure() const {
        return {"the database does not answer: " + connection_->error(), std::nullopt};
    }

    std::unique_ptr<report::db::Connection> connection_;
    int64_t version_ = 0;
};

std::string rfc3339(Clock::time_point time) { return report::rfc3339_utc(time); }

// An hour as the summaries key it ("2027-01-05T08", UTC), and back to its start.
std::string hour_text(Clock::time_point hour) { return rfc3339(hour).substr(0, 13); }
Clock::time_point hour_start_of(const std::string& text) {
    return parse_rfc3339(text + ":00:00Z").value_or(Clock::time_point{});
}

// Every page and the metrics take a run's state from the rule the view run_states is made of.
using report::run_state_sql;

// Shared by the unit list and the totals so that both join alike. Plans are joined with LEFT JOIN
// because a run may have none; an inner join would drop its units.
constexpr std::string_view units_from = R"SQL(
  FROM units u
  JOIN runs r ON r.id = u.run_id
  JOIN stations s ON s.id = r.station_id
  LEFT JOIN plans p ON p.id = r.plan_id
)SQL";

// Each unit with its verdict (none until its steps are done), its retest number and its
// run's state. The condition selects the units `u` of runs `r`.
Query units_query(const report::db::Connection& connection, std::chrono::seconds lost_after,
                  std::string_view condition) {
    Query query{SelectedColumns({"r.id", "s.name", "u.serial", "u.mac", "u.socket", "u.product",
                                 "r.started_at", "u.verdict", "u.operator"}),
                ""};
    query.columns.add_as("COALESCE(p.version, '')", "plan_version");
    query.columns.add("u.retest");
    query.columns.add_as(run_state_sql(connection, lost_after), "run_state");
    query.sql = "\nSELECT " + query.columns.list() + std::string(units_from) + " WHERE " +
                std::string(condition) + "\n ORDER BY r.started_at, r.id, u.socket";
    return query;
}

// Units counted by station, product and one more label: what each count query selects.
Query unit_counts(std::string sql) {
    return {SelectedColumns({"station", "product", "label", "unit_count"}), std::move(sql)};
}

// Every unit ever tested to a verdict, counted by station, product and verdict as its
// verdict was stored; the first tests among them, as each was numbered then.
Query totals_query(std::string_view counted) {
    return unit_counts(
        "SELECT s.name AS station, t.product AS product, t.verdict AS label, t." + std::string(counted) +
        " AS unit_count FROM unit_totals t JOIN stations s ON s.id = t.station_id ORDER BY 1, 2, 3");
}

Unit unit_of(const Query& query, const Row& row) {
    Unit unit;
    unit.run_id = query.integer(row, "r.id");
    unit.station = query.text(row, "s.name");
    unit.serial = query.text(row, "u.serial");
    unit.mac = query.text(row, "u.mac");
    unit.socket = static_cast<uint16_t>(query.integer(row, "u.socket"));
    unit.product = query.text(row, "u.product");
    unit.plan_version = query.text(row, "plan_version");
    unit.started = query.time(row, "r.started_at");
    unit.verdict = query.at(row, "u.verdict");
    unit.operator_id = query.text(row, "u.operator");
    unit.retest = query.integer(row, "u.retest");
    unit.run_state = query.text(row, "run_state");
    return unit;
}

std::vector<Unit> units_of(const Query& query, const std::vector<Row>& rows) {
    std::vector<Unit> out;
    for (const Row& row : rows) out.push_back(unit_of(query, row));
    return out;
}

// A station that keeps a heartbeat between its runs (an operator's station at its verdicts)
// has a last-seen time later than its latest run's heartbeat; once that is older than
// `lost_after`, the station went silent without quitting (a station that quits sets it back
// to its latest run's heartbeat, and one that keeps no such heartbeat never passes it).
std::string silent_between_runs_sql(const report::db::Connection& connection,
                                    std::chrono::seconds lost_after) {
    return "CASE WHEN r.state <> 'running' AND s.last_seen_at > r.heartbeat_at AND s.last_seen_at < " +
           connection.clock_text(-static_cast<int>(lost_after.count())) + " THEN 1 ELSE 0 END";
}

// Each station's latest run (by its start), its heartbeat, its first unit's operator, and
// the database's clock, which the heartbeats are taken from.
Query stations_query(const report::db::Connection& connection, std::chrono::seconds lost_after) {
    Query query{SelectedColumns({"s.name", "r.id"}), ""};
    query.columns.add_as(run_state_sql(connection, lost_after), "run_state");
    query.columns.add_as(silent_between_runs_sql(connection, lost_after), "silent_between_runs");
    query.columns.add("r.heartbeat_at");
    query.columns.add("s.last_seen_at");
    query.columns.add_as("COALESCE(p.product, '')", "product");
    query.columns.add_as("(SELECT u.operator FROM units u WHERE u.run_id = r.id ORDER BY u.socket LIMIT 1)",
                         "operator_id");
    query.sql = "\nSELECT " + query.columns.list() + R"SQL(
  FROM stations s
  JOIN runs r ON r.id = (SELECT r2.id FROM runs r2 WHERE r2.station_id = s.id
                          ORDER BY r2.started_at DESC, r2.id DESC LIMIT 1)
  LEFT JOIN plans p ON p.id = r.plan_id
 ORDER BY s.name
)SQL";
    return query;
}

// Testing while its latest run is running, lost when that run is lost or the station went
// silent between runs, idle otherwise; the
// age by the database's clock, so the stations' clocks do not matter.
Station station_of(const Query& query, const Row& row) {
    Station station;
    station.name = query.text(row, "s.name");
    station.latest_run = query.integer(row, "r.id");
    station.product = query.text(row, "product");
    station.operator_id = query.text(row, "operator_id");
    station.last_seen = parse_rfc3339(query.text(row, "s.last_seen_at"));
    if (!station.last_seen) station.last_seen = parse_rfc3339(query.text(row, "r.heartbeat_at"));
    const std::string state = query.text(row, "run_state");
    station.state = state == "running" ? StationState::Testing
                    : state == "lost" || query.integer(row, "silent_between_runs") == 1 ? StationState::Lost
                                                                                        : StationState::Idle;
    return station;
}

// Per product, the failed units of the hours since ? by their cause, most frequent first,
// each cause with the latest message it failed with.
Query failures_query() {
    Query query{SelectedColumns({"c.product", "c.cause"}), ""};
    query.columns.add_as("SUM(c.units)", "unit_count");
    query.columns.add_as(R"SQL((SELECT e.example FROM hourly_causes e
         WHERE e.product = c.product AND e.cause = c.cause AND e.hour >= ? AND e.example_started_at <> ''
         ORDER BY e.example_started_at DESC, e.example_seq DESC LIMIT 1))SQL",
                         "example");
    query.sql = "\nSELECT " + query.columns.list() + R"SQL(
  FROM hourly_causes c
 WHERE c.hour >= ?
 GROUP BY c.product, c.cause
 ORDER BY 1, 3 DESC, 2
)SQL";
    return query;
}

// The stations' units per product, hour and verdict of the hours since ?.
Query hours_query() {
    return {SelectedColumns(
                {"s.name", "h.product", "h.hour", "h.verdict", "h.units", "h.first_tests", "h.final_tests"}),
            R"SQL(
SELECT s.name, h.product, h.hour, h.verdict, h.units, h.first_tests, h.final_tests
  FROM hourly_units h
  JOIN stations s ON s.id = h.station_id
 WHERE h.hour >= ?
 ORDER BY s.name, h.product, h.hour, h.verdict
)SQL"};
}

// Failed units ever, by station, product and cause, as each was stored.
Query causes_query() {
    return unit_counts(R"SQL(
SELECT s.name AS station, c.product AS product, c.cause AS label, c.units AS unit_count
  FROM cause_totals c
  JOIN stations s ON s.id = c.station_id
 ORDER BY 1, 2, 3
)SQL");
}

// A run with its plan and its state now, its fields as report/record_fields.cpp describes them.
Query run_query(const report::db::Connection& connection, std::chrono::seconds lost_after) {
    Query query{SelectedColumns(report::column_names(report::run_fields, "r")), ""};
    query.columns.add({"s.name", "p.name", "p.product", "p.part_number", "p.version", "p.sha256"});
    query.columns.add_as(run_state_sql(connection, lost_after), "run_state");
    query.sql = "\nSELECT " + query.columns.list() + R"SQL(
  FROM runs r
  JOIN stations s ON s.id = r.station_id
  LEFT JOIN plans p ON p.id = r.plan_id
 WHERE r.id = ?
)SQL";
    return query;
}

Query run_units_query() {
    Query query{SelectedColumns(report::column_names(report::unit_fields, "u")), ""};
    query.sql = "SELECT " + query.columns.list() + " FROM units u WHERE u.run_id = ? ORDER BY u.socket";
    return query;
}

// The steps of a run in their order, each with its counters and its measurements (a row
// each, or one row of NULLs for a step without any, or whose measurements a set of limits
// tells), so that a reader takes one step at a time.
Query steps_query() {
    Query query{SelectedColumns(report::column_names(report::step_fields, "st")), ""};
    query.columns.add("u.socket");
    query.columns.add(report::column_names(report::measurement_fields, "m"));
    query.sql = "\nSELECT " + query.columns.list() + R"SQL(
  FROM steps st
  JOIN units u ON u.id = st.unit_id
  LEFT JOIN measurements m ON m.step_id = st.id
 WHERE st.run_id = ?
 ORDER BY st.seq, st.id, m.position
)SQL";
    return query;
}

// The sets of limits the steps of a run refer to, each set's measurements in their order.
Query limit_sets_query() {
    Query query{SelectedColumns(report::column_names(report::limit_fields, "l")), ""};
    query.sql = "\nSELECT " + query.columns.list() + R"SQL(
  FROM measurement_limits l
 WHERE l.set_id IN (SELECT st.limits_id FROM steps st WHERE st.run_id = ?)
 ORDER BY l.set_id, l.position
)SQL";
    return query;
}

// Each set's measurements (names, units and limits) by the set's key.
using LimitSets = std::map<int64_t, std::vector<report::Measurement>>;

// A run's steps as they are read, one at a time: every step into the summaries, the first
// kept_steps whole into the record, the others counted. What it holds is one step and the
// summaries, however long the run.
class StepReader {
public:
    StepReader(const Query& query, const LimitSets& limit_sets, report::RunRecord& out)
        : query_(query), limit_sets_(limit_sets), out_(out) {}

    void take(const Row& row) {
        const int64_t id = query_.integer(row, "st.id");
        if (!current_ || id != current_id_) {
            finish();
            current_.emplace();
            current_id_ = id;
            socket_ = static_cast<uint16_t>(query_.integer(row, "u.socket"));
            report::read_fields(report::step_fields, query_.columns, "st", row, *current_);
            if (query_.at(row, "st.limits_id")) {
                const auto set = limit_sets_.find(query_.integer(row, "st.limits_id"));
                if (set != limit_sets_.end()) report::measurements_from_limits(*current_, set->second);
            }
        }
        if (query_.at(row, "m.step_id")) {
            report::Measurement measurement;
            report::read_fields(report::measurement_fields, query_.columns, "m", row, measurement);
            current_->measurements.push_back(std::move(measurement));
        }
    }

    // The last step taken, into the record.
    void finish() {
        if (!current_) return;
        report::summarise(out_.summaries, socket_, *current_);
        if (out_.steps.size() < report::kept_steps) {
            out_.steps.emplace_back(socket_, std::move(*current_));
        } else ++out_.steps_left_out;
        current_.reset();
    }

private:
    const Query& query_;
    const LimitSets& limit_sets_;
    report::RunRecord& out_;
    std::optional<report::StepRecord> current_;
    int64_t current_id_ = 0;
    uint16_t socket_ = 0;
};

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

Clock::time_point first_hour_shown(Clock::time_point now) {
    return std::chrono::floor<std::chrono::hours>(now) - std::chrono::hours(23);
}

std::optional<Unavailable> LineDb::health() const {
    Session session;
    // Opening already connects, begins a transaction and checks the schema version, so no further
    // query is needed.
    return session.open(settings_);
}

std::optional<Unavailable> LineDb::line(LineSnapshot& out) const {
    Session session;
    if (auto unavailable = session.open(settings_)) return unavailable;
    out.now = Clock::now();
    out.schema_version = session.version();
    const std::string since = hour_text(first_hour_shown(out.now));
    std::optional<Unavailable> unavailable;
    const Query stations = session.stations_query(settings_);
    for (const Row& row : session.rows(stations.sql, {}, unavailable))
        out.stations.push_back(station_of(stations, row));
    const Query hours = hours_query();
    for (const Row& row : session.rows(hours.sql, {since}, unavailable))
        out.hours.push_back({hours.text(row, "s.name"), hours.text(row, "h.product"),
                             hours.text(row, "h.verdict"), hour_start_of(hours.text(row, "h.hour")),
                             hours.integer(row, "h.units"), hours.integer(row, "h.first_tests"),
                             hours.integer(row, "h.final_tests")});
    const Query units = session.units_query(settings_, "r.started_at >= ?");
    out.units =
        units_of(units, session.rows(units.sql, {rfc3339(out.now - std::chrono::hours(1))}, unavailable));
    const Query failures = failures_query();
    for (const Row& row : session.rows(failures.sql, {since, since}, unavailable))
        out.failures.push_back({failures.text(row, "c.product"), failures.text(row, "c.cause"),
                                failures.text(row, "example"), failures.integer(row, "unit_count")});
    return unavailable;
}

std::optional<Unavailable> LineDb::counts(LineCounts& out) const {
    Session session;
    if (auto unavailable = session.open(settings_)) return unavailable;
    std::optional<Unavailable> unavailable;
    const Query stations = session.stations_query(settings_);
    for (const Row& row : session.rows(stations.sql, {}, unavailable))
        out.stations.push_back(station_of(stations, row));
    const auto counted = [&](const Query& query, std::vector<UnitCount>& into) {
        for (const Row& row : session.rows(query.sql, {}, unavailable))
            into.push_back({query.text(row, "station"), query.text(row, "product"), query.text(row, "label"),
                            query.integer(row, "unit_count")});
    };
    counted(totals_query("units"), out.units);
    counted(totals_query("first_tests"), out.first_tests);
    counted(causes_query(), out.causes);
    return unavailable;
}

std::optional<Unavailable> LineDb::unit_history(const std::string& query, std::vector<Unit>& out) const {
    Session session;
    if (auto unavailable = session.open(settings_)) return unavailable;
    std::optional<Unavailable> unavailable;
    // MACs are kept in lower case, so that the index on them finds one however it was typed.
    const Query units = session.units_query(settings_, "u.serial = ? OR u.mac = ?");
    out = units_of(units, session.rows(units.sql, {query, report::lower_case(query)}, unavailable));
    return unavailable;
}

std::optional<Unavailable> LineDb::run(int64_t id, report::RunRecord& out, bool& found) const {
    Session session;
    if (auto unavailable = session.open(settings_)) return unavailable;
    std::optional<Unavailable> unavailable;
    const Query runs = session.run_query(settings_);
    std::vector<Row> rows = session.rows(runs.sql, {id}, unavailable);
    found = !rows.empty();
    if (!found) return unavailable;
    const Row& run = rows[0];
    report::read_fields(report::run_fields, runs.columns, "r", run, out);
    out.run.station = runs.text(run, "s.name");
    out.state = runs.text(run, "run_state");
    if (runs.at(run, "p.name")) {
        out.run.plan.name = runs.text(run, "p.name");
        out.run.plan.product = runs.text(run, "p.product");
        out.run.plan.part_number = runs.text(run, "p.part_number");
        out.run.plan.version = runs.text(run, "p.version");
        out.run.plan.sha256 = runs.text(run, "p.sha256");
    }
    const Query units = run_units_query();
    for (const Row& row : session.rows(units.sql, {id}, unavailable)) {
        report::AdapterRecord unit;
        report::read_fields(report::unit_fields, units.columns, "u", row, unit);
        out.adapters.push_back(unit);
    }
    // The page shows every step in its summaries and the first ones whole, as --html does.
    const Query limits = limit_sets_query();
    LimitSets limit_sets;
    session.each_row(
        limits.sql, {id},
        [&](const Row& row) {
            report::Measurement measurement;
            report::read_fields(report::limit_fields, limits.columns, "l", row, measurement);
            limit_sets[limits.integer(row, "l.set_id")].push_back(std::move(measurement));
        },
        unavailable);
    const Query steps = steps_query();
    StepReader reader(steps, limit_sets, out);
    session.each_row(
        steps.sql, {id}, [&](const Row& row) { reader.take(row); }, unavailable);
    reader.finish();
    return unavailable;
}

}   // namespace line
