#include "report/schema.h"

#include <optional>

#include "report/db_connection.h"
#include "report/results.h"

namespace report {

namespace {

// Portable column types for both databases; the generated key of each table is written
// {key}. Times are RFC 3339 UTC text, so they sort and compare as text in both.
// `interrupted` is 1 from the run's first row until its end is written.
constexpr std::string_view version_1 = R"SQL(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL PRIMARY KEY,
    applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS stations (
    id {key},
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS runs (
    id {key},
    station_id BIGINT NOT NULL REFERENCES stations (id),
    program_version TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    options TEXT NOT NULL,
    bench TEXT NOT NULL,
    verdict TEXT,
    exit_code INTEGER,
    interrupted INTEGER NOT NULL DEFAULT 1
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
    id {key},
    run_id BIGINT NOT NULL REFERENCES runs (id),
    adapter_id BIGINT NOT NULL REFERENCES adapters (id),
    iteration INTEGER NOT NULL,
    test TEXT NOT NULL,
    mode INTEGER NOT NULL,
    size_start INTEGER NOT NULL,
    size_end INTEGER NOT NULL,
    size_step INTEGER NOT NULL,
    verdict TEXT NOT NULL,
    message TEXT NOT NULL,
    max_errors BIGINT NOT NULL,
    min_ratio DOUBLE PRECISION NOT NULL,
    in_flight INTEGER NOT NULL,
    soft_crc INTEGER NOT NULL,
    tx_bytes BIGINT NOT NULL,
    rx_bytes BIGINT NOT NULL,
    elapsed_ms BIGINT NOT NULL,
    bytes_per_s DOUBLE PRECISION NOT NULL,
    ratio DOUBLE PRECISION NOT NULL,
    exit_bits INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS steps_by_run ON steps (run_id);
CREATE INDEX IF NOT EXISTS steps_by_adapter ON steps (adapter_id, verdict);
CREATE INDEX IF NOT EXISTS steps_by_test ON steps (test, mode, verdict);
CREATE TABLE IF NOT EXISTS step_counters (
    step_id BIGINT NOT NULL REFERENCES steps (id),
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    value BIGINT NOT NULL,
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
ALTER TABLE runs ADD COLUMN plan_id BIGINT REFERENCES plans (id);
ALTER TABLE runs ADD COLUMN plan_shortened INTEGER NOT NULL DEFAULT 0;
ALTER TABLE steps ADD COLUMN lengths TEXT NOT NULL DEFAULT '';
ALTER TABLE steps ADD COLUMN marginal INTEGER NOT NULL DEFAULT 0;
CREATE TABLE measurements (
    step_id BIGINT NOT NULL REFERENCES steps (id),
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    value DOUBLE PRECISION NOT NULL,
    unit TEXT NOT NULL,
    low DOUBLE PRECISION,
    high DOUBLE PRECISION,
    marginal_low DOUBLE PRECISION,
    marginal_high DOUBLE PRECISION,
    outcome TEXT NOT NULL,
    PRIMARY KEY (step_id, position)
);
CREATE INDEX runs_by_plan ON runs (plan_id);
CREATE INDEX measurements_by_name ON measurements (name, outcome);
)SQL";

// Version N's statements are versions[N - 1].
constexpr std::string_view versions[] = {version_1, version_2};
static_assert(std::size(versions) == results_schema_version);

std::string with_keys(std::string_view script, const db::Connection& connection) {
    std::string text(script);
    const std::string_view marker = "{key}";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
        text.replace(at, marker.size(), connection.key_column());
    return text;
}

bool apply(db::Connection& connection, int version) {
    return connection.execute_script(with_keys(versions[version - 1], connection)) &&
           connection.execute("INSERT INTO schema_version (version, applied_at) VALUES (?, ?)",
                              {int64_t{version}, rfc3339_utc(Clock::now())}, nullptr);
}

}   // namespace

bool ensure_schema(db::Connection& connection, Migration migration, const std::string& shown,
                   SchemaState& state, std::string& reason) {
    // Version 1's statements create only what is missing, so they also find out whether
    // the database has a schema at all.
    std::vector<db::Row> rows;
    if (!connection.lock_schema() || !connection.execute_script(with_keys(version_1, connection)) ||
        !connection.execute("SELECT MAX(version) FROM schema_version", {}, &rows))
        return false;
    const bool fresh = rows.empty() || rows[0].empty() || !rows[0][0];
    state.found = fresh ? 0 : std::stoi(*rows[0][0]);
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
    if (fresh && !connection.execute("INSERT INTO schema_version (version, applied_at) VALUES (?, ?)",
                                     {int64_t{1}, rfc3339_utc(Clock::now())}, nullptr))
        return false;
    for (int version = std::max(state.found, 1) + 1; version <= results_schema_version; ++version)
        if (!apply(connection, version)) return false;
    state.now = results_schema_version;
    return connection.schema_ready(results_schema_version);
}

}   // namespace report
