// The results database of every older schema version brought up to this program's: a
// SQLite file on first use, a PostgreSQL database only by `--migrate` (refused before). The
// older rows keep their keys and messages and get what they already hold: one name per
// counter, a cause for each failing step and failed unit, a product and a verdict for units
// that had none, so that the documented yield query counts their tests, and only the tests
// that reached a verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <tuple>

#include "report/db_connection.h"
#include "report/db_target.h"
#include "report/record_fields.h"
#include "report/results/backends.h"
#include "report/results/samples.h"
#include "report/schema.h"

namespace report_test {
namespace {

using Rows = std::vector<std::string>;

constexpr int exit_report = 64;
const std::string isa16 = source_dir() + "/plans/wx7300-isa16.toml";

// Version 1's tables as its stations made them, with three runs in them: a unit that failed
// on a counter (its counters named by the panel's labels), a station killed while testing a
// second serial, and a later run of that serial interrupted.
std::string version_1_database(const std::string& key_column) {
    std::ifstream in(source_dir() + "/tests/report/results/schema_v1.sql");
    std::stringstream text;
    text << in.rdbuf();
    std::string sql = "\n" + text.str();   // the first byte no dash: a tool's argument, not an option
    for (size_t at = sql.find("{key}"); at != std::string::npos; at = sql.find("{key}", at))
        sql.replace(at, 5, key_column);
    return sql + R"SQL(
INSERT INTO schema_version (version, applied_at) VALUES (1, '2026-01-05T08:00:00.000Z');
INSERT INTO stations (name) VALUES ('station-old');
INSERT INTO runs (station_id, program_version, started_at, ended_at, options, bench, verdict, exit_code,
                  interrupted)
VALUES (1, 'wxtest-batch 1.0', '2026-01-05T08:00:00.000Z', '2026-01-05T08:00:12.000Z', '{}', '', 'fail', 16, 0),
       (1, 'wxtest-batch 1.0', '2026-01-06T08:00:00.000Z', NULL, '{}', '', NULL, NULL, 1),
       (1, 'wxtest-batch 1.0', '2026-01-07T08:00:00.000Z', '2026-01-07T08:00:01.000Z', '{}', '', 'interrupted',
        130, 1);
INSERT INTO adapters (run_id, mac, base, width, serial)
VALUES (1, '02:00:57:58:73:00', 768, 'word', 'WX00000001'), (2, '02:00:57:58:73:01', 784, 'word', 'WX00000002'),
       (3, '02:00:57:58:73:01', 784, 'word', 'WX00000002');
INSERT INTO steps (run_id, adapter_id, iteration, test, mode, size_start, size_end, size_step, verdict,
                   message, max_errors, min_ratio, in_flight, soft_crc, tx_bytes, rx_bytes, elapsed_ms,
                   bytes_per_s, ratio, exit_bits, started_at, ended_at)
VALUES (1, 1, 1, 'loopback', 0, 0, 0, 0, 'pass', 'PASS', 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
        '2026-01-05T08:00:00.000Z', '2026-01-05T08:00:01.000Z'),
       (1, 1, 1, 'advanced', 3, 60, 1514, 1, 'fail', 'HW   CRC 2', 0, 0, 1, 0, 1000, 900, 10000, 90,
        0.5, 16, '2026-01-05T08:00:01.000Z', '2026-01-05T08:00:11.000Z'),
       (2, 2, 1, 'loopback', 0, 0, 0, 0, 'pass', 'PASS', 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
        '2026-01-06T08:00:00.000Z', '2026-01-06T08:00:01.000Z'),
       (3, 3, 1, 'loopback', 0, 0, 0, 0, 'interrupted', 'PASS', 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
        '2026-01-07T08:00:00.000Z', '2026-01-07T08:00:01.000Z');
INSERT INTO step_counters (step_id, position, name, value) VALUES (2, 1, 'TX  Count', 1000), (2, 2, 'HW   CRC', 2);
)SQL";
}

// The statements of versions 2 up to `version`, as the stations of each version applied them.
void migrate_as_older_station(const std::string& target, int version) {
    std::string error;
    std::unique_ptr<report::db::Connection> connection = report::is_server_target(target)
                                                             ? report::db::open_postgres(target, error)
                                                             : report::db::open_sqlite(target, error);
    ASSERT_TRUE(connection) << error;
    report::SchemaState state;
    std::string reason;
    ASSERT_TRUE(connection->execute(connection->begin_statement()));
    ASSERT_TRUE(report::ensure_schema(*connection, report::Migration::Now, "", state, reason, version))
        << reason << connection->error();
    ASSERT_TRUE(connection->execute("COMMIT")) << connection->error();
    ASSERT_TRUE(connection->schema_committed());
}

Finished run_batch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {WXTEST_BATCH_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, Environment{"WXTEST_SIM=base=300,310", "PGPASSWORD", "PGPASSFILE"});
}

class Migration : public testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(Migration, OlderRowsGetWhatTheyHoldAndCountAsTests) {
    const auto& [backend, version] = GetParam();
    TempDir dir;
    std::string target, shown;
    std::function<Rows(const std::string&)> rows;
    if (backend == "sqlite") {
        target = shown = dir.file("results.sqlite");
        Finished made = run_program({"sqlite3", target, version_1_database("INTEGER PRIMARY KEY")});
        ASSERT_EQ(made.status, 0) << made.err;
        rows = [&](const std::string& sql) { return sqlite_rows(target, sql); };
    } else {
        PostgresServer& server = PostgresServer::instance();
        const std::string database = server.new_database();
        // As the line's user, who owns the tables, as the first stations made them.
        server.rows(database, "SET ROLE wx; " +
                                  version_1_database("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"));
        target = server.uri(database, PostgresServer::password);
        shown = server.uri(database);
        rows = [&server, database](const std::string& sql) { return server.rows(database, sql); };
    }
    if (version > 1) {
        migrate_as_older_station(target, version);
        // A plan of version 2 or later names the product the older units are of.
        rows(
            "INSERT INTO plans (sha256, name, product, part_number, version, text) VALUES "
            "('0', 'isa16.toml', 'WX7300 ISA 16-bit', 'PN-0420-01', '2', ''); UPDATE runs SET plan_id = 1");
    }
    ASSERT_EQ(rows("SELECT MAX(version) FROM schema_version"), Rows{std::to_string(version)});

    const std::vector<std::string> run = {
        "--plan",    isa16,         "--seconds", "1",   "--serial", "300=WX00000001,310=WX00000002",
        "--station", "station-new", "--db",      target};
    auto with_spool = [&](const std::string& name) {
        std::vector<std::string> args = run;
        args.insert(args.end(), {"--spool", dir.file(name)});
        return args;
    };
    if (backend != "sqlite") {
        Finished refused = run_batch(with_spool("refused.sqlite"));
        EXPECT_EQ(refused.status, exit_report);
        EXPECT_NE(
            refused.err.find("results database " + shown + ": its schema version " + std::to_string(version) +
                             " is older than this program's " + newest_version() +
                             "; the line's stations share it, so it "
                             "is migrated once, by: wxtest-batch --db '" +
                             shown + "' --migrate"),
            std::string::npos)
            << refused.err;
        Finished migrated = run_batch({"--db", target, "--migrate"});
        EXPECT_EQ(migrated.status, 0) << migrated.err;
        EXPECT_EQ(migrated.out, "results database " + shown + ": schema version " + newest_version() +
                                    ", migrated from " + std::to_string(version) + "\n");
        EXPECT_EQ(run_batch({"--db", target, "--migrate"}).out,
                  "results database " + shown + ": schema version " + newest_version() + ", as it was\n");
    }
    Finished done = run_batch(with_spool("spool.sqlite"));
    ASSERT_EQ(done.status, 0) << done.out << done.err;

    EXPECT_EQ(rows("SELECT version FROM schema_version ORDER BY version"), every_version());
    if (backend == "sqlite") {
        EXPECT_EQ(rows("PRAGMA user_version"), Rows{newest_version()});
    }
    // Keys and messages as they were; one name per counter; the failing step's cause by
    // how its message begins.
    EXPECT_EQ(rows("SELECT id, run_id, mac, base, serial FROM adapters WHERE run_id = 1"),
              Rows{"1|1|02:00:57:58:73:00|768|WX00000001"});
    EXPECT_EQ(rows("SELECT seq, test, message, cause FROM steps WHERE run_id = 1 ORDER BY seq"),
              (Rows{"1|loopback|PASS|", "2|advanced|HW   CRC 2|advanced.counter.hw-crc"}));
    EXPECT_EQ(rows("SELECT name FROM step_counters WHERE step_id = 2 ORDER BY position"),
              (Rows{"TX Count", "HW CRC"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM step_counters WHERE name LIKE '%  %'"), Rows{"0"});
    // The product of the plan (version 1 had none), the verdict of an ended run by its
    // steps, none for the run that never ended; the failed unit's cause.
    // (Version 4's migration gave them their plan's product; from version 4 on there was none then.)
    const bool no_product = version == 1 || version >= 4;
    const std::string product = no_product ? "" : "WX7300 ISA 16-bit";
    EXPECT_EQ(rows("SELECT run_id, product, COALESCE(verdict, '-'), cause FROM units WHERE run_id <= 3 ORDER "
                   "BY run_id"),
              (Rows{"1|" + product + "|fail|advanced.counter.hw-crc", "2|" + product + "|-|",
                    "3|" + product + "|interrupted|"}));
    EXPECT_EQ(rows("SELECT state FROM run_states ORDER BY run_id LIMIT 3"),
              (Rows{"ended", "lost", "interrupted"}));

    // The older failure of WX00000001 is its first test when its product is the new run's;
    // WX00000002's killed and interrupted tests are none, so the new run's is its first.
    std::vector<std::string> queries = documented_queries();
    ASSERT_EQ(queries.size(), size_t{documented_count});
    const Rows yields = without_trailing_zeros(rows(queries[DocumentedQuery::yields]));
    ASSERT_EQ(yields.size(), 2u) << testing::PrintToString(yields);
    EXPECT_TRUE(std::regex_match(
        yields[0],
        std::regex(no_product ? R"(station-new\|WX7300 ISA 16-bit\|\d{4}-\d\d-\d\dT\d\d\|2\|1\|2\|1)"
                              : R"(station-new\|WX7300 ISA 16-bit\|\d{4}-\d\d-\d\dT\d\d\|1\|1\|2\|1)")))
        << yields[0];
    EXPECT_EQ(yields[1], no_product ? "station-old||2026-01-05T08|1|0|1|0"
                                    : "station-old|WX7300 ISA 16-bit|2026-01-05T08|1|0|0|");
}

INSTANTIATE_TEST_SUITE_P(FromEachOlderVersion, Migration,
                         testing::Combine(testing::Values("sqlite", "postgresql"),
                                          testing::Values(1, 2, 3, 4, 5)),
                         [](const testing::TestParamInfo<std::tuple<std::string, int>>& info) {
                             return std::get<0>(info.param) + "_from_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Version 4's rows as its stations wrote them: serial A failed at st-1 and passed at st-2 (its
// retest confirmed by the run's options), B passed, C's run interrupted, D's station lost, a
// unit without a serial passed; MACs as the stations wrote them, in upper case.
constexpr const char* version_4_rows = R"SQL(
INSERT INTO stations (name, last_seen_at) VALUES ('st-1', '2026-12-24T10:00:00.000Z'), ('st-2', '2026-12-24T10:00:00.000Z');
INSERT INTO runs (station_id, program_version, started_at, ended_at, options, bench, verdict, exit_code,
                  interrupted, plan_shortened, uuid, state, heartbeat_at)
VALUES (1, 'v4', '2026-12-24T09:05:00.000Z', '2026-12-24T09:06:00.000Z', '{"retest-confirmed":"300"}', '', 'pass', 0, 0, 0, 'u2', 'ended', '2026-12-24T09:06:00.000Z'),
       (2, 'v4', '2026-12-24T08:10:00.000Z', '2026-12-24T08:11:00.000Z', '{}', '', 'fail', 4, 0, 0, 'u1', 'ended', '2026-12-24T08:11:00.000Z'),
       (2, 'v4', '2026-12-24T08:20:00.000Z', '2026-12-24T08:21:00.000Z', '{}', '', 'pass', 0, 0, 0, 'u3', 'ended', '2026-12-24T08:21:00.000Z'),
       (1, 'v4', '2026-12-24T08:30:00.000Z', '2026-12-24T08:31:00.000Z', '{}', '', 'interrupted', 130, 1, 0, 'u4', 'interrupted', '2026-12-24T08:31:00.000Z'),
       (1, 'v4', '2026-12-24T08:40:00.000Z', NULL, '{}', '', NULL, NULL, 1, 0, 'u5', 'running', '2026-12-24T08:40:00.000Z');
INSERT INTO units (run_id, socket, seq, serial, mac, width, product, operator, verdict, cause)
VALUES (1, 768, 1, 'A', '02:00:5E:AA:00:01', 'word', 'P16', 'op', 'pass', ''),
       (1, 784, 2, '', '02:00:5E:AA:00:09', 'word', 'P16', 'op', 'pass', ''),
       (2, 768, 1, 'A', '02:00:5E:AA:00:01', 'word', 'P16', 'op', 'fail', 'identity.eeprom'),
       (3, 768, 1, 'B', '02:00:5e:aa:00:02', 'word', 'P16', 'op', 'pass', ''),
       (4, 768, 1, 'C', '02:00:5e:aa:00:03', 'word', 'P16', 'op', 'interrupted', ''),
       (5, 768, 1, 'D', '02:00:5e:aa:00:04', 'word', 'P16', 'op', NULL, '');
INSERT INTO steps (run_id, adapter_id, iteration, test, mode, size_start, size_end, size_step, verdict,
                   message, max_errors, min_ratio, in_flight, soft_crc, tx_bytes, rx_bytes, elapsed_ms,
                   bytes_per_s, ratio, exit_bits, started_at, ended_at, unit_id, seq, cause)
VALUES (2, 3, 1, 'identity', 0, 0, 0, 0, 'fail', 'EEPROM ERR', 0, 0, 1, 0, 0, 0, 0, 0, 0, 4,
        '2026-12-24T08:10:00.000Z', '2026-12-24T08:10:01.000Z', 3, 1, 'identity.eeprom');
)SQL";

class FromVersion4 : public testing::TestWithParam<std::string> {};

TEST_P(FromVersion4, NumbersEveryTestAndFillsTheSummariesFromTheRows) {
    std::unique_ptr<Backend> backend = make_backend(GetParam());
    const std::string target = backend->fresh_target();
    auto rows = [&](const std::string& sql) { return backend->rows(target, sql); };
    migrate_as_older_station(target, 4);
    rows(version_4_rows);
    Finished migrated = run_batch({"--db", target, "--migrate"});
    ASSERT_EQ(migrated.status, 0) << migrated.err;
    ASSERT_EQ(rows("SELECT MAX(version) FROM schema_version"), Rows{newest_version()});

    EXPECT_EQ(rows("SELECT serial, mac, retest, retest_confirmed FROM units ORDER BY id"),
              (Rows{"A|02:00:5e:aa:00:01|1|1", "|02:00:5e:aa:00:09|0|0", "A|02:00:5e:aa:00:01|0|0",
                    "B|02:00:5e:aa:00:02|0|0", "C|02:00:5e:aa:00:03|0|0", "D|02:00:5e:aa:00:04|0|0"}));
    const std::vector<std::string> queries = documented_queries();
    const Rows yields = without_trailing_zeros(rows(queries[DocumentedQuery::yields]));
    EXPECT_EQ(yields, (Rows{"st-1|P16|2026-12-24T09|1|1|2|1", "st-2|P16|2026-12-24T08|2|0.5|1|1"}));
    EXPECT_EQ(without_trailing_zeros(rows(queries[yields_from_summaries])), yields);
    EXPECT_EQ(rows("SELECT station_id, hour, verdict, units, first_tests, final_tests FROM hourly_units "
                   "ORDER BY station_id, hour, verdict"),
              (Rows{"1|2026-12-24T08|interrupted|1|0|0", "1|2026-12-24T09|pass|2|1|2",
                    "2|2026-12-24T08|fail|1|1|0", "2|2026-12-24T08|pass|1|1|1"}));
    EXPECT_EQ(rows("SELECT station_id, hour, cause, units, example, example_started_at, example_seq FROM "
                   "hourly_causes"),
              Rows{"2|2026-12-24T08|identity.eeprom|1|EEPROM ERR|2026-12-24T08:10:00.000Z|1"});
    EXPECT_EQ(
        rows("SELECT station_id, verdict, units, first_tests FROM unit_totals ORDER BY station_id, verdict"),
        (Rows{"1|pass|2|1", "2|fail|1|1", "2|pass|1|1"}));
    EXPECT_EQ(rows("SELECT station_id, cause, units FROM cause_totals"), Rows{"2|identity.eeprom|1"});
}

INSTANTIATE_TEST_SUITE_P(BothDatabases, FromVersion4, testing::Values("sqlite", "postgresql"));

// Steps of version 4 made compact: each step's counters one JSON object (a passing step's
// zeros left out: they read as zero), the measurements of a step whose every measurement
// passed and is its own figure a shared set of limits in place of its rows, every other
// step's rows as they were; the indexes those of a fresh database.
class CompactSteps : public testing::TestWithParam<std::string> {};

TEST_P(CompactSteps, OfVersion4KeepWhatTheyHeld) {
    std::unique_ptr<Backend> backend = make_backend(GetParam());
    const std::string target = backend->fresh_target(), fresh = backend->fresh_target();
    auto rows = [&](const std::string& sql) { return backend->rows(target, sql); };
    migrate_as_older_station(target, 4);
    rows(R"SQL(
INSERT INTO stations (name) VALUES ('station-4');
INSERT INTO plans (sha256, name, product, part_number, version, text)
VALUES ('0', 'isa16.toml', 'WX7300 ISA 16-bit', 'PN-0420-01', '3', '');
INSERT INTO runs (station_id, program_version, started_at, ended_at, options, bench, verdict, exit_code,
                  interrupted, plan_id, plan_shortened, uuid, state, heartbeat_at)
VALUES (1, 'wxtest-batch 4', '2026-06-01T08:00:00.000Z', '2026-06-01T08:01:00.000Z', '{}', '', 'fail', 16, 0, 1,
        0, 'run-of-version-4', 'ended', '2026-06-01T08:01:00.000Z');
INSERT INTO units (run_id, socket, seq, serial, mac, width, product, operator, verdict, cause)
VALUES (1, 768, 1, 'WX00000001', '02:00:57:58:73:00', 'word', 'WX7300 ISA 16-bit', '', 'fail',
        'advanced.counter.hw-crc');
)SQL");
    struct Step {
        const char* verdict;
        int marginal;
        const char* ratio;            // the step's
        const char* measured_ratio;   // its measurement's value
        const char* ratio_outcome;
        int hw_crc;
    };
    const Step steps[] = {
        {"pass", 0, "0.99", "0.99", "pass", 0},       // passed: a set of limits
        {"pass", 0, "0.98", "0.98", "pass", 0},       // the same set
        {"pass", 1, "0.96", "0.96", "marginal", 0},   // marginal: rows
        {"fail", 0, "0.99", "0.99", "pass", 2},       // failed: rows
        {"pass", 0, "0.99", "0.5", "pass", 0},        // a value that is not its figure: rows
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& st = steps[i];
        const std::string id = std::to_string(i + 1), crc = std::to_string(st.hw_crc);
        const bool failed = std::string(st.verdict) == "fail";
        rows(
            "INSERT INTO steps (run_id, adapter_id, iteration, test, mode, size_start, size_end, size_step, "
            "verdict, message, max_errors, min_ratio, in_flight, soft_crc, tx_bytes, rx_bytes, elapsed_ms, "
            "bytes_per_s, ratio, exit_bits, started_at, ended_at, lengths, marginal, unit_id, seq, cause) "
            "VALUES "
            "(1, 1, 1, 'advanced', 2, 60, 60, 1, '" +
            std::string(st.verdict) + "', '" + (failed ? "HW CRC 2 above 0" : "PASS") +
            "', 0, 0, 1, 1, 64000, 64000, 1000, 64000, " + st.ratio + ", " + (failed ? "16" : "0") +
            ", '2026-06-01T08:00:00.000Z', '2026-06-01T08:00:01.000Z', '', " + std::to_string(st.marginal) +
            ", 1, " + id + ", '" + (failed ? "advanced.counter.hw-crc" : "") +
            "');"
            "INSERT INTO step_counters (step_id, position, name, value) VALUES (" +
            id + ", 1, 'TX Count', 1000), (" + id + ", 2, 'HW CRC', " + crc + "), (" + id +
            ", 3, 'Runt Frame', 0);"
            "INSERT INTO measurements (step_id, position, name, value, unit, low, high, marginal_low, "
            "marginal_high, outcome) VALUES (" +
            id + ", 1, 'ratio', " + st.measured_ratio + ", 'ratio', 0.95, NULL, 0.97, NULL, '" +
            st.ratio_outcome + "'), (" + id + ", 2, 'HW CRC', " + crc + ", 'frames', NULL, 0, NULL, NULL, '" +
            (failed ? "fail" : "pass") + "'), (" + id +
            ", 3, 'TX Count', 1000, 'frames', NULL, NULL, NULL, NULL, 'pass')");
    }
    const std::string kept_rows =
        "SELECT st.seq, m.position, m.name, CAST(m.value * 100 AS INTEGER), m.unit, CAST(m.low * 100 AS "
        "INTEGER), "
        "CAST(m.high AS INTEGER), CAST(m.marginal_low * 100 AS INTEGER), m.outcome FROM measurements m JOIN "
        "steps "
        "st ON st.id = m.step_id WHERE st.seq >= 3 ORDER BY st.seq, m.position";
    const Rows kept = rows(kept_rows);
    ASSERT_EQ(kept.size(), 9u);

    Finished migrated = run_batch({"--db", target, "--migrate"});
    ASSERT_EQ(migrated.status, 0) << migrated.err;
    EXPECT_EQ(rows("SELECT MAX(version) FROM schema_version"), Rows{newest_version()});
    EXPECT_EQ(rows("SELECT seq, COALESCE(limits_id, 0) FROM steps ORDER BY seq"),
              (Rows{"1|1", "2|1", "3|0", "4|0", "5|0"}));
    EXPECT_EQ(rows("SELECT set_id, position, name, unit, CAST(low * 100 AS INTEGER), CAST(high AS INTEGER), "
                   "CAST(marginal_low * 100 AS INTEGER), COALESCE(marginal_high, -1) FROM measurement_limits "
                   "ORDER BY set_id, position"),
              (Rows{"1|1|ratio|ratio|95||97|-1", "1|2|HW CRC|frames||0||-1", "1|3|TX Count|frames||||-1"}));
    EXPECT_EQ(rows(kept_rows), kept);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM measurements"), Rows{"9"});
    EXPECT_EQ(rows("SELECT st.seq, c.position, c.name, c.value FROM step_counters c JOIN steps st ON st.id = "
                   "c.step_id ORDER BY st.seq, c.position"),
              (Rows{"1|1|TX Count|1000", "2|1|TX Count|1000", "3|1|TX Count|1000", "3|2|HW CRC|0",
                    "3|3|Runt Frame|0", "4|1|TX Count|1000", "4|2|HW CRC|2", "4|3|Runt Frame|0",
                    "5|1|TX Count|1000"}));

    // The indexes of a database made at this version.
    ASSERT_EQ(run_batch({"--db", fresh, "--migrate"}).status, 0);
    const std::string indexes =
        GetParam() == "sqlite" ? "SELECT tbl_name || '.' || name FROM sqlite_master WHERE type = 'index' AND "
                                 "name NOT LIKE 'sqlite_autoindex%' ORDER BY 1"
                               : "SELECT tablename || '.' || indexname FROM pg_indexes WHERE schemaname = "
                                 "'public' AND indexname NOT LIKE '%_pkey' AND indexname NOT LIKE '%_key' "
                                 "ORDER BY 1";
    EXPECT_EQ(rows(indexes), backend->rows(fresh, indexes));
    Rows of_steps;
    for (const std::string& index : rows(indexes))
        if (index.starts_with("steps.")) of_steps.push_back(index);
    EXPECT_EQ(of_steps, (Rows{"steps.steps_by_seq", "steps.steps_by_unit"}));
}

INSTANTIATE_TEST_SUITE_P(BothDatabases, CompactSteps, testing::Values("sqlite", "postgresql"));

// The columns of a described table as a database has them, by name: type, whether it may
// be NULL, default, whether it is the generated key, in the database's own words.
Rows database_columns(const std::function<Rows(const std::string&)>& rows, bool server,
                      std::string_view table) {
    const std::string name(table);
    if (!server)
        // The generated key is the one column of the primary key declared INTEGER (the rowid).
        return rows(
            "SELECT name, type, \"notnull\", COALESCE(dflt_value, '-'), pk = 1 AND type = 'INTEGER' AND "
            "(SELECT COUNT(*) FROM pragma_table_info('" +
            name + "') WHERE pk > 0) = 1 FROM pragma_table_info('" + name + "') ORDER BY name");
    return rows(
        "SELECT column_name, data_type, is_nullable, COALESCE(column_default, '-'), is_identity FROM "
        "information_schema.columns WHERE table_schema = current_schema() AND table_name = '" +
        name + "' ORDER BY column_name");
}

// The same from the table's description, as each database words a declaration.
Rows described_columns(bool server, std::string_view table) {
    std::vector<report::Column> columns = report::described_columns(table);
    std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    Rows out;
    for (const report::Column& column : columns) {
        const std::string name(column.name), declared(column.type);
        if (declared == "{key}") {
            out.push_back(name + (server ? "|bigint|NO|-|YES" : "|INTEGER|0|-|1"));
            continue;
        }
        std::string type = declared.substr(0, std::min({declared.find(" NOT NULL"), declared.find(" DEFAULT"),
                                                        declared.find(" REFERENCES")}));
        // A JSON text: PostgreSQL's json, SQLite's TEXT.
        const bool json = type == "{json}";
        if (json) type = server ? "JSON" : "TEXT";
        const bool not_null = declared.find(" NOT NULL") != std::string::npos;
        const size_t default_at = declared.find(" DEFAULT ");
        std::string default_value = default_at == std::string::npos
                                        ? "-"
                                        : declared.substr(default_at + std::string(" DEFAULT ").size());
        if (server) {
            std::transform(type.begin(), type.end(), type.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            if (default_value.starts_with('\'')) default_value += json ? "::json" : "::text";
            out.push_back(name + "|" + type + "|" + (not_null ? "NO" : "YES") + "|" + default_value + "|NO");
        } else {
            out.push_back(name + "|" + type + "|" + (not_null ? "1" : "0") + "|" + default_value + "|0");
        }
    }
    return out;
}

// The record's tables in a database built by this program and in one migrated from each
// older version have exactly the columns their descriptions give: the schema cannot drift
// from the description, nor a migration from a fresh database.
class DescribedColumns : public testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(DescribedColumns, AreTheDatabasesColumns) {
    const auto& [backend, version] = GetParam();
    const bool server = backend != "sqlite";
    TempDir dir;
    std::string target;
    std::function<Rows(const std::string&)> rows;
    if (!server) {
        target = dir.file("results.sqlite");
        if (version < report::results_schema_version) {
            Finished made = run_program({"sqlite3", target, version_1_database("INTEGER PRIMARY KEY")});
            ASSERT_EQ(made.status, 0) << made.err;
        }
        rows = [&](const std::string& sql) { return sqlite_rows(target, sql); };
    } else {
        PostgresServer& server_ = PostgresServer::instance();
        const std::string database = server_.new_database();
        if (version < report::results_schema_version)
            server_.rows(
                database,
                "SET ROLE wx; " + version_1_database("BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"));
        target = server_.uri(database, PostgresServer::password);
        rows = [&server_, database](const std::string& sql) { return server_.rows(database, sql); };
    }
    if (version > 1 && version < report::results_schema_version) migrate_as_older_station(target, version);
    Finished migrated = run_batch({"--db", target, "--migrate"});
    ASSERT_EQ(migrated.status, 0) << migrated.err;
    ASSERT_EQ(rows("SELECT MAX(version) FROM schema_version"),
              Rows{std::to_string(report::results_schema_version)});

    ASSERT_EQ(report::described_tables().size(), 6u);
    for (const report::DescribedTable& table : report::described_tables()) {
        if (table.view_since != 0) continue;   // a view now, its columns those of another table
        EXPECT_EQ(database_columns(rows, server, table.name), described_columns(server, table.name))
            << table.name;
    }
}

INSTANTIATE_TEST_SUITE_P(FreshAndFromEachOlderVersion, DescribedColumns,
                         testing::Combine(testing::Values("sqlite", "postgresql"),
                                          testing::Values(1, 2, 3, 4, 5, 6)),
                         [](const testing::TestParamInfo<std::tuple<std::string, int>>& info) {
                             const int version = std::get<1>(info.param);
                             return std::get<0>(info.param) + (version == report::results_schema_version
                                                                   ? std::string("_fresh")
                                                                   : "_from_" + std::to_string(version));
                         });

// What each released version of the schema added to the record's tables, as its stations
// made them: history, which no change of a description may rewrite. A new column is a new
// version's.
struct Added {
    int version;
    std::string_view table, columns;
};
constexpr Added added_by_version[] = {
    {1, "runs",
     "id station_id program_version started_at ended_at options bench verdict exit_code interrupted"},
    {1, "steps",
     "id run_id adapter_id iteration test mode size_start size_end size_step verdict message max_errors "
     "min_ratio "
     "in_flight soft_crc tx_bytes rx_bytes elapsed_ms bytes_per_s ratio exit_bits started_at ended_at"},
    {1, "step_counters", "step_id position name value"},
    {2, "runs", "plan_id plan_shortened"},
    {2, "steps", "lengths marginal"},
    {2, "measurements", "step_id position name value unit low high marginal_low marginal_high outcome"},
    {3, "runs", "uuid state heartbeat_at"},
    {3, "units", "id run_id socket seq serial mac width product operator verdict"},
    {3, "steps", "unit_id seq"},
    {4, "units", "cause"},
    {4, "steps", "cause"},
    {5, "units", "retest_confirmed retest"},
    {6, "steps", "counters limits_id"},
    {6, "measurement_limits", "set_id position name unit low high marginal_low marginal_high"},
};

Rows words_sorted(std::string_view text) {
    std::istringstream in{std::string(text)};
    Rows out{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    std::sort(out.begin(), out.end());
    return out;
}

class ReleasedVersions : public testing::TestWithParam<std::string> {};

TEST_P(ReleasedVersions, KeepTheColumnsTheyHad) {
    const bool server = GetParam() != "sqlite";
    std::unique_ptr<Backend> backend = make_backend(GetParam());
    for (int version = 1; version <= report::results_schema_version; ++version) {
        const std::string target = backend->fresh_target();
        migrate_as_older_station(target, version);
        for (const report::DescribedTable& table : report::described_tables()) {
            std::string had;
            for (const Added& added : added_by_version)
                if (added.table == table.name && added.version <= version)
                    had += " " + std::string(added.columns);
            Rows names;
            for (const std::string& row : database_columns(
                     [&](const std::string& sql) { return backend->rows(target, sql); }, server, table.name))
                names.push_back(row.substr(0, row.find('|')));
            EXPECT_EQ(names, words_sorted(had)) << table.name << " at version " << version;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothDatabases, ReleasedVersions, testing::Values("sqlite", "postgresql"));

}   // namespace
}   // namespace report_test
