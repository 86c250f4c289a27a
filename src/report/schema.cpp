#include "report/schema.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "report/causes.h"
#include "report/db_connection.h"
#include "report/record_fields.h"
#include "report/results.h"
#include "report/summaries.h"
#include "report/text.h"

namespace report {

namespace {

// Portable column types for both databases; the generated key of each table is written
// {key}. Times are RFC 3339 UTC text, so they sort and compare as text in both. The tables
// of the record (runs, units, steps, step_counters, measurements) are described in
// report/record_fields.cpp: {columns:TABLE} is the column list of TABLE as the version at
// hand has it, {add:TABLE} the statements that add the columns this version added.
constexpr std::string_view version_1 = R"SQL(
CREATE TABLE IF NOT EXISTS stations (
    id {key},
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS runs (
{columns:runs}
);
CREATE INDEX IF NOT EXISTS runs_by_start ON runs (started_at);
CREATE INDEX IF NOT EXISTS runs_by_station ON runs (station_id, started_at);
CREATE TABLE IF NOT EXISTS adapters (
    id {key},
    run_id BIGINT NOT NULL REFERENCES runs (id),
    mac TEXT NOT NULL,
    base INTEGER NOT NULL,
    width TEXT NOT NULL,
    serial TEXT NOT NULL,
    UNIQUE (run_id, mac)
);
CREATE INDEX IF NOT EXISTS adapters_by_mac ON adapters (mac);
CREATE TABLE IF NOT EXISTS steps (
{columns:steps}
);
CREATE INDEX IF NOT EXISTS steps_by_run ON steps (run_id);
CREATE INDEX IF NOT EXISTS steps_by_adapter ON steps (adapter_id, verdict);
CREATE INDEX IF NOT EXISTS steps_by_test ON steps (test, mode, verdict);
CREATE TABLE IF NOT EXISTS step_counters (
{columns:step_counters},
    PRIMARY KEY (step_id, position)
);
)SQL";

// Test plans: each plan's text once, by the SHA-256 of its bytes, and every run pointing
// at the plan it followed; each step's measurements with the limits that applied. The rows
// of version 1 stay as they are: their runs have no plan, their steps no measurements.
constexpr std::string_view version_2 = R"SQL(
CREATE TABLE plans (
    id {key},
    sha256 TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    product TEXT NOT NULL,
    part_number TEXT NOT NULL,
    version TEXT NOT NULL,
    text TEXT NOT NULL
);
{add:runs}
{add:steps}
CREATE TABLE measurements (
{columns:measurements},
    PRIMARY KEY (step_id, position)
);
CREATE INDEX runs_by_plan ON runs (plan_id);
CREATE INDEX measurements_by_name ON measurements (name, outcome);
)SQL";

// Units: a card in its socket, the key of its records within the run, never its MAC (two
// cards may show one). `adapters` becomes a view over `units`, so the queries of version 1
// still answer; steps point at their unit and carry their sequence number in the run. Runs
// get the UUID that makes forwarding idempotent, a state and a heartbeat from the
// database's own clock; stations the time they were last seen. Only the rebuild of the
// old table differs: SQLite cannot drop a constraint, so it copies the rows into a new
// table, which takes the old one's place in the steps' reference by the two renames.
constexpr std::string_view version_3_sqlite = R"SQL(
CREATE TABLE units_new (
{columns:units}
);
INSERT INTO units_new (id, run_id, socket, serial, mac, width)
    SELECT id, run_id, base, serial, mac, width FROM adapters;
DROP TABLE adapters;
ALTER TABLE units_new RENAME TO adapters;
ALTER TABLE adapters RENAME TO units;
CREATE INDEX units_by_mac ON units (mac);
)SQL";

constexpr std::string_view version_3_postgres = R"SQL(
ALTER TABLE adapters RENAME TO units;
ALTER TABLE units DROP CONSTRAINT adapters_run_id_mac_key;
ALTER INDEX adapters_by_mac RENAME TO units_by_mac;
ALTER TABLE units RENAME COLUMN base TO socket;
{add:units}
)SQL";

// `state` is what the station said last: running, ended or interrupted; the view
// `run_states` adds lost ({run_state}: a running run whose heartbeat is older than a minute).
constexpr std::string_view version_3 = R"SQL(
CREATE UNIQUE INDEX units_by_socket ON units (run_id, socket);
CREATE INDEX units_by_serial ON units (serial, product);
UPDATE units SET seq = (SELECT COUNT(*) FROM units o WHERE o.run_id = units.run_id AND o.socket <= units.socket);
CREATE VIEW adapters AS SELECT id, run_id, mac, socket AS base, width, serial FROM units;
{add:steps}
UPDATE steps SET unit_id = adapter_id,
                 seq = (SELECT COUNT(*) FROM steps o WHERE o.run_id = steps.run_id AND o.id <= steps.id);
CREATE UNIQUE INDEX steps_by_seq ON steps (run_id, seq);
CREATE INDEX steps_by_unit ON steps (unit_id, verdict);
{add:runs}
UPDATE runs SET uuid = 'schema-1-run-' || CAST(id AS TEXT);
CREATE UNIQUE INDEX runs_by_uuid ON runs (uuid);
UPDATE runs SET state = CASE WHEN ended_at IS NULL THEN 'running'
                             WHEN interrupted = 1 THEN 'interrupted' ELSE 'ended' END;
UPDATE runs SET heartbeat_at = COALESCE(ended_at, started_at);
ALTER TABLE stations ADD COLUMN last_seen_at TEXT;
UPDATE stations SET last_seen_at = (SELECT MAX(r.heartbeat_at) FROM runs r WHERE r.station_id = stations.id);
CREATE VIEW run_states AS
    SELECT r.id AS run_id, r.uuid, r.station_id,
           {run_state} AS state,
           r.heartbeat_at
      FROM runs r;
)SQL";

// Causes: every failing step carries one, and every unit its first failing step's. Older
// rows are given what they already hold: a counter its one name (the panel's label with its
// blanks collapsed, as the measurements have it), a failing step the cause its message
// begins with ({older_causes}), a unit of an ended run its product (its plan's) and its
// verdict (by its steps, as the batch decides it), so that earlier tests count.
constexpr std::string_view version_4 = R"SQL(
{add:steps}
{add:units}
UPDATE step_counters SET name = {collapsed:name} WHERE name <> {collapsed:name};
UPDATE steps SET cause = {older_causes} WHERE verdict = 'fail';
UPDATE units SET product = COALESCE((SELECT p.product FROM runs r JOIN plans p ON p.id = r.plan_id
                                      WHERE r.id = units.run_id), '')
 WHERE product = '';
UPDATE units SET verdict =
       CASE WHEN EXISTS (SELECT 1 FROM steps f WHERE f.unit_id = units.id AND f.verdict = 'fail') THEN 'fail'
            WHEN EXISTS (SELECT 1 FROM steps f WHERE f.unit_id = units.id AND f.verdict = 'interrupted')
              OR (SELECT r.interrupted FROM runs r WHERE r.id = units.run_id) = 1 THEN 'interrupted'
            WHEN EXISTS (SELECT 1 FROM steps f WHERE f.unit_id = units.id AND f.marginal = 1) THEN 'marginal'
            ELSE 'pass' END
 WHERE verdict IS NULL AND (SELECT r.ended_at FROM runs r WHERE r.id = units.run_id) IS NOT NULL;
UPDATE units SET cause = COALESCE((SELECT f.cause FROM steps f WHERE f.unit_id = units.id AND f.verdict = 'fail'
                                    ORDER BY f.seq LIMIT 1), '')
 WHERE verdict = 'fail';
CREATE INDEX units_by_cause ON units (product, cause);
)SQL";

// The line's figures kept as the line goes, so that a page or a scrape reads a few rows
// whatever the history: units by their run's station, product and hour (UTC, "2027-01-05T08")
// and verdict, with how many were their serial's first test (retest 0) and final test (no
// later one), revised when a late earlier test renumbers them; failed units by cause per
// hour, with the latest message of that cause; and totals ever, counted when a verdict is
// stored and never revised, which the metrics' counters are. Every unit carries its retest
// number and whether its operator confirmed the retest; MACs are kept in lower case, as a
// search takes them. Older rows are counted here as the store counts new ones
// (report/summaries.cpp); {counted} is a verdict that is a test, {earlier:A} and {later:A}
// the units of the serial and product of unit `u` of run `r` tested before or after it.
constexpr std::string_view version_5 = R"SQL(
{add:units}
UPDATE units SET mac = LOWER(mac) WHERE mac <> LOWER(mac);
CREATE TABLE hourly_units (
    station_id BIGINT NOT NULL REFERENCES stations (id),
    product TEXT NOT NULL,
    hour TEXT NOT NULL,
    verdict TEXT NOT NULL,
    units BIGINT NOT NULL,
    first_tests BIGINT NOT NULL,
    final_tests BIGINT NOT NULL,
    PRIMARY KEY (station_id, product, hour, verdict)
);
CREATE INDEX hourly_units_by_hour ON hourly_units (hour);
CREATE TABLE hourly_causes (
    station_id BIGINT NOT NULL REFERENCES stations (id),
    product TEXT NOT NULL,
    hour TEXT NOT NULL,
    cause TEXT NOT NULL,
    units BIGINT NOT NULL,
    example TEXT NOT NULL,
    example_started_at TEXT NOT NULL,
    example_seq BIGINT NOT NULL,
    PRIMARY KEY (station_id, product, hour, cause)
);
CREATE INDEX hourly_causes_by_hour ON hourly_causes (hour);
CREATE TABLE unit_totals (
    station_id BIGINT NOT NULL REFERENCES stations (id),
    product TEXT NOT NULL,
    verdict TEXT NOT NULL,
    units BIGINT NOT NULL,
    first_tests BIGINT NOT NULL,
    PRIMARY KEY (station_id, product, verdict)
);
CREATE TABLE cause_totals (
    station_id BIGINT NOT NULL REFERENCES stations (id),
    product TEXT NOT NULL,
    cause TEXT NOT NULL,
    units BIGINT NOT NULL,
    PRIMARY KEY (station_id, product, cause)
);
)SQL";

// The retest numbers and the summaries counted from the rows, into empty summary tables.
constexpr std::string_view summaries_of_rows = R"SQL(
UPDATE units SET retest = (SELECT COUNT(*) FROM units e JOIN runs er ON er.id = e.run_id
                             JOIN runs r ON r.id = units.run_id
                            WHERE e.serial = units.serial AND e.product = units.product AND e.verdict {counted}
                              AND {earlier:er})
 WHERE serial <> '';
INSERT INTO hourly_units (station_id, product, hour, verdict, units, first_tests, final_tests)
SELECT r.station_id, u.product, SUBSTR(r.started_at, 1, 13), u.verdict, COUNT(*),
       SUM(CASE WHEN u.verdict {counted} AND u.retest = 0 THEN 1 ELSE 0 END),
       SUM(CASE WHEN u.verdict {counted} AND (u.serial = '' OR NOT EXISTS (
                SELECT 1 FROM units l JOIN runs lr ON lr.id = l.run_id
                 WHERE l.serial = u.serial AND l.product = u.product AND l.verdict {counted} AND {later:lr}))
                THEN 1 ELSE 0 END)
  FROM units u JOIN runs r ON r.id = u.run_id
 WHERE u.verdict IS NOT NULL
 GROUP BY r.station_id, u.product, SUBSTR(r.started_at, 1, 13), u.verdict;
INSERT INTO hourly_causes (station_id, product, hour, cause, units, example, example_started_at, example_seq)
SELECT r.station_id, u.product, SUBSTR(r.started_at, 1, 13), u.cause, COUNT(*), '', '', 0
  FROM units u JOIN runs r ON r.id = u.run_id
 WHERE u.verdict = 'fail'
 GROUP BY r.station_id, u.product, SUBSTR(r.started_at, 1, 13), u.cause;
UPDATE hourly_causes SET example = COALESCE((SELECT f.message {example}), ''),
                         example_started_at = COALESCE((SELECT fr.started_at {example}), ''),
                         example_seq = COALESCE((SELECT f.seq {example}), 0);
INSERT INTO unit_totals (station_id, product, verdict, units, first_tests)
SELECT r.station_id, u.product, u.verdict, COUNT(*), SUM(CASE WHEN u.retest = 0 THEN 1 ELSE 0 END)
  FROM units u JOIN runs r ON r.id = u.run_id
 WHERE u.verdict {counted}
 GROUP BY r.station_id, u.product, u.verdict;
INSERT INTO cause_totals (station_id, product, cause, units)
SELECT r.station_id, u.product, u.cause, COUNT(*)
  FROM units u JOIN runs r ON r.id = u.run_id
 WHERE u.verdict = 'fail'
 GROUP BY r.station_id, u.product, u.cause;
)SQL";

// The latest failing step of an hour's failed units of a cause, as the line's Pareto shows it;
// the range of the hour's starts lets the runs' index by station and start find its runs.
constexpr std::string_view hourly_example = R"SQL(FROM steps f
       JOIN units fu ON fu.id = f.unit_id
       JOIN runs fr ON fr.id = fu.run_id
      WHERE fr.station_id = hourly_causes.station_id AND fu.product = hourly_causes.product
        AND fr.started_at >= hourly_causes.hour AND fr.started_at <= hourly_causes.hour || ':59:60'
        AND SUBSTR(fr.started_at, 1, 13) = hourly_causes.hour AND fu.verdict = 'fail'
        AND fu.cause = hourly_causes.cause AND f.verdict = 'fail' AND f.cause = hourly_causes.cause
      ORDER BY fr.started_at DESC, f.seq DESC LIMIT 1)SQL";

// A step in less space: its counters one JSON object in its row, without the zeros of a
// step that passed ({counters_of_rows}; step_counters becomes a view of them), and the
// measurements of a step whose every measurement passed and is its own figure (the ratio,
// bytes_per_s or a counter) told by a set of limits that the steps judged alike share: a
// step refers to it, and only the other steps' measurements (a failing or marginal step's)
// are rows. The indexes that no query uses go: steps_by_run (steps_by_seq leads with the
// run), steps_by_adapter (the same keys as steps_by_unit), steps_by_test and
// measurements_by_name.
constexpr std::string_view version_6 = R"SQL(
CREATE TABLE limit_sets (
    id {key},
    signature TEXT NOT NULL UNIQUE
);
CREATE TABLE measurement_limits (
{columns:measurement_limits},
    PRIMARY KEY (set_id, position)
);
{add:steps}
CREATE TEMPORARY TABLE compact_steps AS
    SELECT st.id AS step_id, {signature_of_rows} AS signature
      FROM steps st
     WHERE st.verdict <> 'fail' AND st.marginal = 0
       AND EXISTS (SELECT 1 FROM measurements m WHERE m.step_id = st.id)
       AND NOT EXISTS (SELECT 1 FROM measurements m WHERE m.step_id = st.id AND (m.outcome <> 'pass' OR m.value <>
             CASE m.name WHEN 'ratio' THEN st.ratio WHEN 'bytes_per_s' THEN st.bytes_per_s
                  ELSE COALESCE((SELECT c.value FROM step_counters c WHERE c.step_id = st.id AND c.name = m.name
                                  ORDER BY c.position LIMIT 1), 0) END));
CREATE INDEX compact_steps_by_step ON compact_steps (step_id);
INSERT INTO limit_sets (signature) SELECT signature FROM compact_steps GROUP BY signature ORDER BY MIN(step_id);
INSERT INTO measurement_limits (set_id, position, name, unit, low, high, marginal_low, marginal_high)
    SELECT l.id, m.position, m.name, m.unit, m.low, m.high, m.marginal_low, m.marginal_high
      FROM limit_sets l
      JOIN (SELECT signature, MIN(step_id) AS step_id FROM compact_steps GROUP BY signature) f
        ON f.signature = l.signature
      JOIN measurements m ON m.step_id = f.step_id;
UPDATE steps SET counters = {counters_of_rows},
                 limits_id = (SELECT l.id FROM compact_steps k JOIN limit_sets l ON l.signature = k.signature
                               WHERE k.step_id = steps.id)
 WHERE id IN (SELECT step_id FROM step_counters UNION SELECT step_id FROM compact_steps);
DELETE FROM measurements WHERE step_id IN (SELECT step_id FROM compact_steps);
DROP TABLE compact_steps;
DROP TABLE step_counters;
CREATE VIEW step_counters AS {counters_view};
DROP INDEX steps_by_run;
DROP INDEX steps_by_adapter;
DROP INDEX steps_by_test;
DROP INDEX measurements_by_name;
)SQL";

// What version 6 words differently in each database: a step's counters rows as its JSON
// object (without a passing step's zeros), its measurements' limits as one text, and the
// counters of every step as rows.
struct Dialect {
    std::string_view counters_of_rows, signature_of_rows, counters_view;
};
constexpr Dialect sqlite_words = {
    R"SQL((SELECT json_group_object(c.name, c.value)
          FROM (SELECT name, value FROM step_counters
                 WHERE step_id = steps.id AND (value <> 0 OR steps.verdict = 'fail' OR steps.marginal = 1)
                 ORDER BY position) c))SQL",
    R"SQL((SELECT json_group_array(json_array(m.name, m.unit, m.low, m.high, m.marginal_low, m.marginal_high))
          FROM (SELECT * FROM measurements WHERE step_id = st.id ORDER BY position) m))SQL",
    R"SQL(SELECT st.id AS step_id, (SELECT COUNT(*) FROM json_each(st.counters) p WHERE p.id <= c.id) AS position,
       c.key AS name, c.value AS value
  FROM steps st, json_each(st.counters) c)SQL",
};
constexpr Dialect postgres_words = {
    R"SQL((SELECT CAST(COALESCE('{' || string_agg(CAST(to_json(c.name) AS TEXT) || ':' || c.value, ','
                                              ORDER BY c.position) || '}', '{}') AS JSON)
          FROM step_counters c
         WHERE c.step_id = steps.id AND (c.value <> 0 OR steps.verdict = 'fail' OR steps.marginal = 1)))SQL",
    R"SQL((SELECT CAST(json_agg(json_build_array(m.name, m.unit, m.low, m.high, m.marginal_low, m.marginal_high)
                             ORDER BY m.position) AS TEXT)
          FROM measurements m WHERE m.step_id = st.id))SQL",
    R"SQL(SELECT st.id AS step_id, c.position, c.name, CAST(c.value AS BIGINT) AS value
  FROM steps st, json_each_text(st.counters) WITH ORDINALITY AS c (name, value, position))SQL",
};

// A text column with its runs of blanks collapsed and none at either end, in both
// databases' SQL: the panel's labels have runs of at most three blanks.
std::string collapsed(std::string_view column) {
    std::string text(column);
    for (int pass = 0; pass < 3; ++pass) text = "REPLACE(" + text + ", '  ', ' ')";
    return "TRIM(" + text + ")";
}

// A CASE giving an older failing step its cause, by its test and how its message begins,
// each cause's pattern tried in the table's order.
std::string older_causes() {
    std::string text = "CASE";
    for (const Cause& cause : causes)
        if (!cause.older_message.empty())
            text += " WHEN test = '" + std::string(cause.test) + "' AND " + collapsed("message") + " LIKE '" +
                    std::string(cause.older_message) + "' THEN '" + std::string(cause.code) + "'";
    return text + " ELSE '" + std::string(cause_code(CauseId::Unclassified)) + "' END";
}

struct Version {
    std::string_view sqlite_first;     // SQLite's own statements, before the common ones
    std::string_view postgres_first;   // PostgreSQL's own
    std::string_view both;
    bool (*after)(db::Connection&) = nullptr;   // what SQL alone does not say the same in both
    std::string_view counted = {};              // before `after`: what is counted from the rows
};

// Version N's statements are versions[N - 1].
constexpr Version versions[] = {
    {"", "", version_1},
    {"", "", version_2},
    {version_3_sqlite, version_3_postgres, version_3},
    {"", "", version_4},
    {"", "", version_5, mark_confirmed_retests, summaries_of_rows},
    {"", "", version_6},
};
static_assert(std::size(versions) == results_schema_version);

// Each {columns:TABLE} and {add:TABLE} of version `version`'s script, from the table's
// description.
std::string with_columns(std::string_view script, int version) {
    std::string text(script);
    for (const DescribedTable& table : described_tables()) {
        std::string columns, added;
        for (const Column& column : table.columns) {
            const std::string declared = std::string(column.name) + " " + std::string(column.type);
            if (column.since <= version) columns += (columns.empty() ? "    " : ",\n    ") + declared;
            if (column.since == version)
                added += (added.empty() ? "" : "\n") +
                         ("ALTER TABLE " + std::string(table.name) + " ADD COLUMN " + declared + ";");
        }
        const std::pair<std::string, std::string> words[] = {
            {"{columns:" + std::string(table.name) + "}", columns},
            {"{add:" + std::string(table.name) + "}", added}};
        for (const auto& [marker, word] : words)
            for (size_t at = text.find(marker); at != std::string::npos;
                 at = text.find(marker, at + word.size()))
                text.replace(at, marker.size(), word);
    }
    return text;
}

// The script with its columns, the backend's words in place of {key} (a table's generated
// key), {json} (a JSON text), version 6's of its dialect and {run_state} (a run's state, lost after the default silence), and the
// expressions made from the table of causes and for the counters' names.
std::string with_keys(std::string_view script, const db::Connection& connection, int version) {
    std::string text = with_columns(script, version);
    const Dialect& dialect = connection.is_server() ? postgres_words : sqlite_words;
    const std::pair<std::string_view, std::string> words[] = {
        {"{key}", std::string(connection.key_column())},
        {"{json}", connection.is_server() ? "JSON" : "TEXT"},
        {"{counters_of_rows}", std::string(dialect.counters_of_rows)},
        {"{signature_of_rows}", std::string(dialect.signature_of_rows)},
        {"{counters_view}", std::string(dialect.counters_view)},
        {"{run_state}", run_state_sql(connection, lost_after_default)},
        {"{older_causes}", older_causes()},
        {"{collapsed:name}", collapsed("name")},
        {"{counted}", std::string(counted_verdict)},
        {"{earlier:er}", run_before("er", "r")},
        {"{later:lr}", run_before("r", "lr")},
        {"{example}", std::string(hourly_example)}};
    for (const auto& [marker, word] : words)
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + word.size()))
            text.replace(at, marker.size(), word);
    return text;
}

bool apply(db::Connection& connection, int version) {
    const Version& v = versions[version - 1];
    const std::string_view first = connection.is_server() ? v.postgres_first : v.sqlite_first;
    return (first.empty() || connection.execute_script(with_keys(first, connection, version))) &&
           connection.execute_script(with_keys(v.both, connection, version)) &&
           (v.counted.empty() || connection.execute_script(with_keys(v.counted, connection, version))) &&
           (!v.after || v.after(connection)) &&
           connection.execute("INSERT INTO schema_version (version, applied_at) VALUES (?, ?)",
                              {int64_t{version}, rfc3339_utc(Clock::now())}, nullptr);
}

constexpr std::string_view version_table = R"SQL(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL PRIMARY KEY,
    applied_at TEXT NOT NULL
);
)SQL";

}   // namespace

std::string run_state_sql(const db::Connection& connection, std::chrono::seconds lost_after) {
    return "CASE WHEN r.state = 'running' AND (r.heartbeat_at IS NULL OR r.heartbeat_at < " +
           connection.clock_text(-static_cast<int>(lost_after.count())) + ") THEN 'lost' ELSE r.state END";
}

bool recount_summaries_from_rows(db::Connection& connection) {
    for (const char* table : {"hourly_units", "hourly_causes", "unit_totals", "cause_totals"})
        if (!connection.execute(std::string("DELETE FROM ") + table)) return false;
    return connection.execute_script(with_keys(summaries_of_rows, connection, 5));
}

bool ensure_schema(db::Connection& connection, Migration migration, const std::string& shown,
                   SchemaState& state, std::string& reason, int up_to) {
    // The version table first: a database without one is fresh and gets every version.
    std::vector<db::Row> rows;
    if (!connection.lock_schema() || !connection.execute_script(version_table) ||
        !connection.execute("SELECT MAX(version) FROM schema_version", {}, &rows))
        return false;
    const bool fresh = rows.empty() || rows[0].empty() || !rows[0][0];
    state.found = 0;
    if (!fresh) {
        // Written by some other hand, the version may be no number at all.
        const std::string& text = *rows[0][0];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), state.found);
        if (error != std::errc() || end != text.data() + text.size() || state.found < 1) {
            reason = "its schema version \"" + visible(text) + "\" is not a version of this program's schema";
            return false;
        }
    }
    state.now = state.found;
    if (state.found > results_schema_version) {
        reason = "its schema version " + std::to_string(state.found) + " is newer than this program's " +
                 std::to_string(results_schema_version);
        return false;
    }
    if (!fresh && state.found < results_schema_version && migration == Migration::WhenAsked) {
        reason = "its schema version " + std::to_string(state.found) + " is older than this program's " +
                 std::to_string(results_schema_version) +
                 "; the line's stations share it, so it is migrated once, by: wxtest-batch --db '" + shown +
                 "' --migrate";
        return false;
    }
    for (int version = state.found + 1; version <= up_to; ++version)
        if (!apply(connection, version)) return false;
    state.now = std::max(state.found, up_to);
    return connection.schema_ready(state.now);
}

}   // namespace report
