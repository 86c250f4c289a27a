// Test plans in the results database, through the program: each plan's text once by its
// hash, every run pointing at its plan, each step's measurements with their limits; and
// databases of the first schema, a SQLite file migrated on first use, a PostgreSQL database
// refused until `--migrate`, both keeping their old rows for the queries of doc/databases.md.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "report/results/backends.h"

namespace report_test {
namespace {

using Rows = std::vector<std::string>;

constexpr int exit_report = 64;

constexpr const char* plan_text = R"(#	A plan as a line keeps it, with a tab in this comment.
[plan]
product = "WX7300 ISA 16-bit"
part_number = "PN-0420-01"
version = "7"

[[step]]
test = "identity"
[[step]]
test = "advanced"
sizes = "1514"
seconds = 1
[step.limits]
ratio = { low = 0.9, marginal_low = 1.0 }
"HW CRC" = { high = 0 }
)";

std::vector<std::string> with_program(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {WXTEST_BATCH_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Finished run_batch(const std::vector<std::string>& args) {
    return run_program(with_program(args), Environment{"WXTEST_SIM"});
}

std::string sha256_of(const std::string& path) {
    Finished done = run_program({"sha256sum", path});
    return done.out.substr(0, 64);
}

class PlansDb : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override { backend_ = make_backend(GetParam()); }
    Rows rows(const std::string& target, const std::string& sql) { return backend_->rows(target, sql); }
    std::unique_ptr<Backend> backend_;
    TempDir dir_;
};

TEST_P(PlansDb, RunsPointAtTheirPlanStoredOnceWithTheMeasurementsOfEachStep) {
    const std::string target = backend_->fresh_target();
    const std::string plan = dir_.file("line.toml");
    std::ofstream(plan) << plan_text;
    for (int run = 0; run < 2; ++run) {
        Finished done = run_batch({"--plan", plan, "--db", target});
        ASSERT_EQ(done.status, 0) << done.err;
    }
    ASSERT_EQ(run_batch({"--tests", "basic", "--db", target}).status, 0);

    const std::string sha = sha256_of(plan);
    ASSERT_EQ(sha.size(), 64u);
    const Rows plans =
        rows(target, "SELECT sha256, name, product, part_number, version FROM plans ORDER BY id");
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0], sha + "|" + plan + "|WX7300 ISA 16-bit|PN-0420-01|7");
    EXPECT_EQ(plans[1].substr(64), "|command line|||");
    EXPECT_EQ(rows(target, "SELECT COUNT(*) FROM plans WHERE text LIKE '%version = \"7\"%'"), Rows{"1"});
    // The file's text whole, its lines and tab as they are (each \xNN would be four characters).
    EXPECT_EQ(rows(target, "SELECT length(text) FROM plans WHERE sha256 = '" + sha + "'"),
              Rows{std::to_string(std::string_view(plan_text).size())});
    EXPECT_EQ(rows(target,
                   "SELECT p.version, COUNT(*), SUM(r.plan_shortened) FROM runs r "
                   "JOIN plans p ON p.id = r.plan_id GROUP BY p.version ORDER BY p.version"),
              (Rows{"|1|0", "7|2|0"}));

    // The advanced step of each plan run: the ratio in its marginal band (nothing reaches 1.0),
    // the CRC counter against the plan's limit, the others against the command line's rule.
    EXPECT_EQ(rows(target, "SELECT marginal, verdict FROM steps WHERE test = 'advanced' ORDER BY id"),
              (Rows{"1|pass", "1|pass"}));
    EXPECT_EQ(
        rows(target,
             "SELECT m.position, m.name, m.unit, CAST(m.low * 100 AS INTEGER), "
             "CAST(m.marginal_low * 100 AS INTEGER), CAST(m.high AS INTEGER), m.outcome FROM measurements m "
             "JOIN steps s ON s.id = m.step_id WHERE s.id = (SELECT MIN(id) FROM steps WHERE "
             "test = 'advanced') AND m.position IN (1, 2, 5, 6) ORDER BY m.position"),
        (Rows{"1|ratio|ratio|90|100||marginal", "2|bytes_per_s|B/s||||pass", "5|HW CRC|frames|||0|pass",
              "6|TX Colli|frames|||0|pass"}));
    EXPECT_EQ(rows(target, "SELECT COUNT(*) FROM measurements"), Rows{"30"});
}

INSTANTIATE_TEST_SUITE_P(Databases, PlansDb, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// The first schema with one run of two steps in it, as a station of that version left it.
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
VALUES (1, 'wxtest-batch 1.0', '2026-01-05T08:00:00.000Z', '2026-01-05T08:00:12.000Z', '{}', '', 'fail',
        16, 0);
INSERT INTO adapters (run_id, mac, base, width, serial) VALUES (1, '02:00:57:58:73:00', 768, 'word', 'OLD-1');
INSERT INTO steps (run_id, adapter_id, iteration, test, mode, size_start, size_end, size_step, verdict,
                   message, max_errors, min_ratio, in_flight, soft_crc, tx_bytes, rx_bytes, elapsed_ms,
                   bytes_per_s, ratio, exit_bits, started_at, ended_at)
VALUES (1, 1, 1, 'loopback', 0, 0, 0, 0, 'pass', 'PASS', 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
        '2026-01-05T08:00:00.000Z', '2026-01-05T08:00:01.000Z'),
       (1, 1, 1, 'advanced', 3, 60, 1514, 1, 'fail', 'HW   CRC 2', 0, 0, 1, 0, 1000, 900, 10000, 90,
        0.5, 16, '2026-01-05T08:00:01.000Z', '2026-01-05T08:00:11.000Z');
)SQL";
}

// What the mean-ratio query of doc/databases.md says of the old run's mode 3 after the migration.
const char* old_rows_query =
    "SELECT s.name, st.mode, COUNT(*), st.message FROM steps st JOIN runs r ON r.id = st.run_id "
    "JOIN stations s ON s.id = r.station_id WHERE s.name = 'station-old' AND st.test = 'advanced' "
    "GROUP BY s.name, st.mode, st.message";

// The old run's adapter is a unit in its socket, its steps under it numbered in order, the
// view `adapters` still answers as the table did, and the old run reads as ended.
template <class Query>
void expect_old_unit_kept(Query rows, int units) {
    EXPECT_EQ(rows("SELECT id, run_id, mac, base, width, serial FROM adapters WHERE run_id = 1"),
              Rows{"1|1|02:00:57:58:73:00|768|word|OLD-1"});
    EXPECT_EQ(rows("SELECT socket, seq, serial, mac FROM units WHERE run_id = 1"),
              Rows{"768|1|OLD-1|02:00:57:58:73:00"});
    EXPECT_EQ(rows("SELECT seq, unit_id, adapter_id, test FROM steps WHERE run_id = 1 ORDER BY seq"),
              (Rows{"1|1|1|loopback", "2|1|1|advanced"}));
    EXPECT_EQ(rows("SELECT uuid, state FROM run_states WHERE run_id = 1"), Rows{"schema-1-run-1|ended"});
    // The new run's unit went in after the old one, its key taken from where the table's left off.
    const std::string count = std::to_string(units);
    EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT id), MIN(socket) FROM units"),
              Rows{count + "|" + count + "|768"});
}

TEST(SchemaMigration, Version1SqliteFileIsMigratedInPlaceAndKeepsItsRows) {
    TempDir dir;
    const std::string file = dir.file("results.sqlite");
    Finished made = run_program({"sqlite3", file, version_1_database("INTEGER PRIMARY KEY")});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(sqlite_rows(file, "SELECT MAX(version) FROM schema_version"), Rows{"1"});

    Finished done = run_batch({"--tests", "basic", "--db", file});
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(sqlite_rows(file, "PRAGMA user_version"), Rows{"3"});
    EXPECT_EQ(sqlite_rows(file, "SELECT version FROM schema_version ORDER BY version"),
              (Rows{"1", "2", "3"}));
    EXPECT_EQ(sqlite_rows(file, old_rows_query), Rows{"station-old|3|1|HW   CRC 2"});
    expect_old_unit_kept([&](const std::string& sql) { return sqlite_rows(file, sql); }, 2);
    // The old run has no plan and its steps no measurements; the new one has both.
    EXPECT_EQ(sqlite_rows(file, "SELECT COUNT(plan_id), COUNT(*) FROM runs"), Rows{"1|2"});
    EXPECT_EQ(sqlite_rows(file, "SELECT COUNT(*) FROM steps"), Rows{"5"});
}

TEST(SchemaMigration, Version1PostgresDatabaseIsRefusedUntilMigrated) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    // Made as the line's user, who owns the tables, as a station of version 1 made them.
    server.rows(database, "SET ROLE wx; " + version_1_database("BIGINT GENERATED BY DEFAULT AS IDENTITY "
                                                               "PRIMARY KEY"));
    const std::string target = server.uri(database, PostgresServer::password);
    const std::string shown = server.uri(database);

    Finished refused = run_batch({"--tests", "basic", "--db", target});
    EXPECT_EQ(refused.status, exit_report);
    EXPECT_NE(refused.err.find("results database " + shown +
                               ": its schema version 1 is older than this program's 3; the line's stations "
                               "share it, so it is migrated once, by: wxtest-batch --db '" +
                               shown + "' --migrate"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*), MAX(version) FROM schema_version"), Rows{"1|1"});
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*) FROM runs"), Rows{"1"});

    Finished migrated = run_batch({"--db", target, "--migrate"});
    EXPECT_EQ(migrated.status, 0) << migrated.err;
    EXPECT_EQ(migrated.out, "results database " + shown + ": schema version 3, migrated from 1\n");
    Finished again = run_batch({"--db", target, "--migrate"});
    EXPECT_EQ(again.out, "results database " + shown + ": schema version 3, as it was\n");

    Finished done = run_batch({"--tests", "basic", "--db", target});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(server.rows(database, old_rows_query), Rows{"station-old|3|1|HW   CRC 2"});
    // The run refused before the migration waited in the spool and came with the next one.
    EXPECT_EQ(server.rows(database, "SELECT COUNT(plan_id), COUNT(*) FROM runs"), Rows{"2|3"});
    expect_old_unit_kept([&](const std::string& sql) { return server.rows(database, sql); }, 3);
}

}   // namespace
}   // namespace report_test
