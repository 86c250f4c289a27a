// What the results database holds after a run, read back through sqlite3 and psql: the
// same rows in both, each step whole, interrupted runs marked, concurrent stations each
// with their own run, and the queries of doc/databases.md giving what a supervisor expects.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>

#include "report/db_target.h"
#include "report/results/backends.h"
#include "report/results/samples.h"
#include "report/results_db.h"

namespace report_test {
namespace {

using Rows = std::vector<std::string>;

class ResultsDb : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override { backend_ = make_backend(GetParam()); }

    Rows rows(const std::string& target, const std::string& sql) { return backend_->rows(target, sql); }

    // One run of `steps` made-up steps through the sink, as the batch hands them over.
    void write_run(const std::string& target, const std::string& station, uint32_t steps, uint32_t fail_every,
                   bool end = true) {
        auto sink = report::open_results_db(target);
        ASSERT_TRUE(sink->ok()) << sink->error();
        sink->run_start(sample_run(station, "postgresql://wx:hunter2-secret@db.line/results"));
        report::AdapterRecord adapter = sample_adapter();
        sink->adapter(adapter);
        for (uint32_t i = 1; i <= steps; ++i) sink->step(adapter, sample_step(i, fail_every));
        if (end) sink->run_end(sample_end());
        ASSERT_TRUE(sink->ok()) << sink->error();
    }

    std::unique_ptr<Backend> backend_;
};

// A step's row as the round trip reads it: floats scaled to integers, so both tools print
// them alike.
constexpr const char* step_columns =
    "SELECT iteration, test, mode, size_start, size_end, size_step, verdict, message, max_errors, "
    "CAST(min_ratio * 1000 AS INTEGER), in_flight, soft_crc, tx_bytes, rx_bytes, elapsed_ms, "
    "CAST(bytes_per_s * 10 AS INTEGER), CAST(ratio * 1000000 AS INTEGER), exit_bits, started_at, ended_at "
    "FROM steps ORDER BY id";

std::string expected_step_row(const report::StepRecord& step) {
    std::ostringstream row;
    row << step.iteration << '|' << step.test << '|' << step.mode << '|' << step.size_start << '|'
        << step.size_end << '|' << step.size_step << '|' << report::verdict_name(step.verdict) << '|'
        << step.message << '|' << step.limits.max_errors << '|'
        << static_cast<int>(step.limits.min_ratio * 1000) << '|' << step.limits.in_flight << '|'
        << (step.limits.soft_crc ? 1 : 0) << '|' << step.tx_bytes << '|' << step.rx_bytes << '|'
        << step.elapsed_ms << '|' << static_cast<long long>(step.bytes_per_s * 10) << '|'
        << static_cast<long long>(step.ratio * 1000000) << '|' << step.exit_bits << '|'
        << report::rfc3339_utc(step.start) << '|' << report::rfc3339_utc(step.end);
    return row.str();
}

TEST_P(ResultsDb, RunAdapterAndStepsReadBackAsWritten) {
    std::string target = backend_->fresh_target();
    write_run(target, "station-7", 5, 2);

    EXPECT_EQ(rows(target, "SELECT version FROM schema_version ORDER BY version"), every_version());
    EXPECT_EQ(rows(target, "SELECT name FROM stations"), Rows{"station-7"});
    EXPECT_EQ(
        rows(target, "SELECT program_version, options, bench, verdict, exit_code, interrupted FROM runs"),
        Rows{"1.4.0|{\"tests\":\"basic,advanced\",\"modes\":\"all\",\"sizes\":\"rfc2544\","
             "\"db\":\"postgresql://wx@db.line/results\"}|base=300 fault=wire-noise:50|pass|0|0"});
    Rows times = rows(target, "SELECT started_at, ended_at FROM runs");
    ASSERT_EQ(times.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(times[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\|\d{4}-.*Z)")))
        << times[0];
    EXPECT_EQ(rows(target, "SELECT mac, base, width, serial FROM adapters"),
              Rows{"02:00:57:58:73:00|768|word|SN-0001"});

    Rows expected;
    for (uint32_t i = 1; i <= 5; ++i) expected.push_back(expected_step_row(sample_step(i, 2)));
    EXPECT_EQ(rows(target, step_columns), expected);

    // The failing advanced step (4) with all its panel counters in panel order, zeros too.
    Rows counters =
        rows(target,
             "SELECT c.position, c.name, c.value FROM step_counters c JOIN steps s ON s.id = c.step_id "
             "WHERE s.iteration = 4 ORDER BY c.position");
    ASSERT_EQ(counters.size(), 15u);
    EXPECT_EQ(counters[1], "2|TX Count|1004");
    EXPECT_EQ(counters[4], "5|HW CRC|3");
    EXPECT_EQ(counters[14], "15|Runt Frame|0");
    // The passing advanced steps (3 and 5) without their counters that are zero, which read as
    // zero.
    EXPECT_EQ(
        rows(target,
             "SELECT s.iteration, c.position, c.name, c.value FROM step_counters c JOIN steps s ON s.id "
             "= c.step_id WHERE s.iteration <> 4 ORDER BY s.iteration, c.position"),
        (Rows{"3|1|TX Count|1003", "3|2|RX Count|1003", "5|1|TX Count|1005", "5|2|RX Count|1005"}));
    EXPECT_EQ(rows(target, "SELECT s.iteration, s.counters FROM steps s WHERE s.iteration = 3"),
              Rows{"3|{\"TX Count\":1003,\"RX Count\":1003}"});
}

TEST_P(ResultsDb, LaterRunsShareTheSchemaAndTheirStation) {
    std::string target = backend_->fresh_target();
    write_run(target, "station-1", 3, 0);
    write_run(target, "station-1", 3, 0);
    write_run(target, "station-2", 3, 0);
    EXPECT_EQ(rows(target, "SELECT COUNT(*) FROM schema_version"), Rows{newest_version()});
    EXPECT_EQ(rows(target,
                   "SELECT s.name, COUNT(*) FROM runs r JOIN stations s ON s.id = r.station_id "
                   "GROUP BY s.name ORDER BY s.name"),
              (Rows{"station-1|2", "station-2|1"}));
    EXPECT_EQ(rows(target, "SELECT COUNT(*), COUNT(DISTINCT adapter_id) FROM steps"), Rows{"9|3"});
}

TEST_P(ResultsDb, DatabaseOfANewerOrAnUnknownSchemaIsRefused) {
    struct Case {
        const char* version;
        std::string why;
        bool sqlite_only;   // beyond PostgreSQL's integer column
    };
    const Case cases[] = {
        {"99", "its schema version 99 is newer than this program's " + newest_version(), false},
        {"99999999999", "its schema version \"99999999999\" is not a version of this program's schema", true},
    };
    for (const Case& c : cases) {
        if (c.sqlite_only && GetParam() != "sqlite") continue;
        SCOPED_TRACE(c.version);
        std::string target = backend_->fresh_target();
        write_run(target, "station-1", 1, 0);
        rows(target, std::string("UPDATE schema_version SET version = ") + c.version + " WHERE version = 3");
        auto sink = report::open_results_db(target);
        EXPECT_FALSE(sink->ok());
        EXPECT_EQ(sink->error(), "results database " + report::redact_password(target) + ": " + c.why);
        sink->run_start(sample_run("station-1", target));   // ignored, no crash
        EXPECT_EQ(rows(target, "SELECT COUNT(*) FROM runs"), Rows{"1"});
    }
}

TEST_P(ResultsDb, RunWithoutItsEndStaysInterruptedWithItsFinishedSteps) {
    std::string target = backend_->fresh_target();
    write_run(target, "station-1", 2, 0, false);
    EXPECT_EQ(
        rows(target, "SELECT interrupted, COUNT(ended_at), COUNT(verdict) FROM runs GROUP BY interrupted"),
        Rows{"1|0|0"});
    EXPECT_EQ(rows(target, "SELECT COUNT(*) FROM steps"), Rows{"2"});

    auto sink = report::open_results_db(target);
    sink->run_start(sample_run("station-1", target));
    sink->run_end(sample_end(true));
    ASSERT_TRUE(sink->ok()) << sink->error();
    EXPECT_EQ(rows(target, "SELECT interrupted, verdict, exit_code FROM runs ORDER BY id"),
              (Rows{"1||", "1|interrupted|143"}));
}

TEST_P(ResultsDb, KilledWriterLeavesItsFinishedStepsAndTheInterruptedMark) {
    std::string target = backend_->fresh_target();
    Started writer({writer_program(), target, "station-1", "10", "--hang-after", "3"},
                   backend_->writer_environment());
    ASSERT_TRUE(writer.wait_for_output("hanging after 3 steps"));
    writer.signal(SIGKILL);
    EXPECT_EQ(writer.wait().status, 128 + SIGKILL);
    EXPECT_EQ(rows(target, "SELECT interrupted, COUNT(ended_at) FROM runs GROUP BY interrupted"),
              Rows{"1|0"});
    EXPECT_EQ(rows(target, "SELECT iteration FROM steps ORDER BY iteration"), (Rows{"1", "2", "3"}));
    EXPECT_EQ(rows(target, "SELECT COUNT(*) FROM step_counters"), Rows{"2"});   // not zero
}

TEST_P(ResultsDb, ConcurrentStationsEachGetTheirOwnRunWithEveryStepOnce) {
    // Eight writers, two per station, started together on a database none has created yet:
    // the schema, the stations and the runs are all contended at once.
    constexpr int writers = 8, steps = 12;
    std::string target = backend_->fresh_target();
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);   // only the writers' standard input stays open
    std::vector<std::unique_ptr<Started>> running;
    for (int w = 0; w < writers; ++w)
        running.push_back(std::make_unique<Started>(
            std::vector<std::string>{writer_program(), target, "line-" + std::to_string(w % 4 + 1),
                                     std::to_string(steps), "--wait-stdin", "--serial",
                                     "SN-" + std::to_string(w)},
            backend_->writer_environment(), gate[0]));
    close(gate[0]);
    close(gate[1]);   // all of them go
    for (auto& writer : running) {
        Finished done = writer->wait();
        EXPECT_EQ(done.status, 0) << done.err;
    }
    EXPECT_EQ(rows(target, "SELECT COUNT(*) FROM schema_version"), Rows{newest_version()});
    EXPECT_EQ(rows(target,
                   "SELECT s.name, COUNT(*), SUM(r.interrupted) FROM runs r "
                   "JOIN stations s ON s.id = r.station_id GROUP BY s.name ORDER BY s.name"),
              (Rows{"line-1|2|0", "line-2|2|0", "line-3|2|0", "line-4|2|0"}));
    Rows per_run = rows(target,
                        "SELECT a.serial, COUNT(*), COUNT(DISTINCT s.iteration), MIN(s.iteration), "
                        "MAX(s.iteration) FROM steps s JOIN adapters a ON a.id = s.adapter_id "
                        "WHERE a.run_id = s.run_id GROUP BY a.serial ORDER BY a.serial");
    Rows expected;
    for (int w = 0; w < writers; ++w) expected.push_back("SN-" + std::to_string(w) + "|12|12|1|12");
    EXPECT_EQ(per_run, expected);
    EXPECT_EQ(rows(target, "SELECT COUNT(*) FROM steps"), Rows{std::to_string(writers * steps)});
    EXPECT_EQ(rows(target, "SELECT COUNT(*) FROM step_counters"),
              Rows{std::to_string(writers * (steps - 2) * 2)});   // those not zero
}

TEST_P(ResultsDb, DocumentedQueriesAnswerWhatTheySay) {
    std::vector<std::string> queries = documented_queries();
    ASSERT_EQ(queries.size(), size_t{documented_count});
    std::string target = backend_->fresh_target();
    // An old run of station-1 with failures, kept out of "today" and out of the last 20
    // runs; then today's runs: station-1 failing every 4th step, station-2 passing.
    write_run(target, "station-1", 9, 3);
    rows(target, "UPDATE runs SET started_at = '2020-01-01T00:00:00.000Z'");
    for (int i = 0; i < 20; ++i) write_run(target, i % 2 ? "station-2" : "station-1", 4, i % 2 ? 0 : 4);

    // Today's failing adapters: the ten runs of station-1, each failing first at step 4.
    Rows failed = rows(target, queries[0]);
    ASSERT_EQ(failed.size(), 10u);
    for (const std::string& row : failed)
        EXPECT_TRUE(std::regex_match(
            row, std::regex(R"(02:00:57:58:73:00\|SN-0001\|station-1\|2\d{3}-.*Z\|advanced: HW CRC 3 > 0)")))
            << row;

    // Advanced steps are 3 (mode 1) and 4 (mode 2), every ratio 0.984375; the old run adds
    // modes 1-6 (steps 3-8) and its step 9 in mode 1 for station-1.
    EXPECT_EQ(without_trailing_zeros(rows(target, queries[1])),
              (Rows{"station-1|1|12|0.9844", "station-1|2|11|0.9844", "station-1|3|1|0.9844",
                    "station-1|4|1|0.9844", "station-1|5|1|0.9844", "station-1|6|1|0.9844",
                    "station-2|1|10|0.9844", "station-2|2|10|0.9844"}));

    // The last 20 runs: each test once per run; step 4 (advanced mode 2) fails in 10 of them.
    EXPECT_EQ(
        without_trailing_zeros(rows(target, queries[2])),
        (Rows{"advanced|1|20|0|0", "advanced|2|20|10|0.5", "loopback|0|20|0|0", "reset-values|0|20|0|0"}));
}

// Today's failing and marginal steps keep what they need in plain SQL: the counters of a
// failing step (a passing step has none that are zero), the measurements of a failing or
// marginal step with their limits and outcomes; a passing step's measurements, told by its
// set of limits, are in neither.
TEST_P(ResultsDb, DocumentedQueriesShowTheFailingAndMarginalStepsWhole) {
    std::vector<std::string> queries = documented_queries();
    ASSERT_EQ(queries.size(), size_t{documented_count});
    const std::string target = backend_->fresh_target();
    auto sink = report::open_results_db(target);
    sink->run_start(sample_run("station-1", target));
    const report::AdapterRecord adapter = sample_adapter();
    sink->adapter(adapter);
    using report::Outcome;
    for (uint32_t i = 1; i <= 6; ++i) {
        // 3 and 6 pass, 4 fails on its CRC counter, 5 is marginal on its ratio.
        report::StepRecord step = sample_step(i, 4);
        // A count beyond the databases' integers is kept at their top.
        if (i == 4) step.counters[5].value = std::numeric_limits<uint64_t>::max();
        if (step.test == "advanced") {
            step.marginal = i == 5;
            step.measurements.push_back({"ratio",
                                         step.ratio,
                                         "ratio",
                                         {0.5, std::nullopt, step.marginal ? 0.99 : 0.9, std::nullopt},
                                         step.marginal ? Outcome::Marginal : Outcome::Pass});
            step.measurements.push_back(
                {"HW CRC",
                 double(step.counters[4].value),
                 "frames",
                 {std::nullopt, 0, std::nullopt, std::nullopt},
                 step.verdict == report::Verdict::Fail ? Outcome::Fail : Outcome::Pass});
        }
        sink->step(adapter, step);
    }
    sink->run_end(sample_end());
    ASSERT_TRUE(sink->ok()) << sink->error();

    EXPECT_EQ(
        rows(target, queries[failing_counters]),
        (Rows{"SN-0001|768|4|advanced|2|TX Count|1004", "SN-0001|768|4|advanced|2|RX Count|1004",
              "SN-0001|768|4|advanced|2|HW CRC|3", "SN-0001|768|4|advanced|2|TX Colli|9223372036854775807"}));
    EXPECT_EQ(
        without_trailing_zeros(rows(target, queries[judged_measurements])),
        (Rows{"SN-0001|768|4|ratio|0.984375|ratio|0.5|0.9|||pass", "SN-0001|768|4|HW CRC|3|frames||||0|fail",
              "SN-0001|768|5|ratio|0.984375|ratio|0.5|0.99|||marginal",
              "SN-0001|768|5|HW CRC|0|frames||||0|pass"}));
    // The passing steps share one set of limits.
    EXPECT_EQ(
        rows(target, "SELECT seq, COALESCE(limits_id, 0) FROM steps WHERE test = 'advanced' ORDER BY seq"),
        (Rows{"3|1", "4|0", "5|0", "6|1"}));
    EXPECT_EQ(without_trailing_zeros(rows(target,
                                          "SELECT set_id, position, name, unit, low, marginal_low, high "
                                          "FROM measurement_limits ORDER BY set_id, position")),
              (Rows{"1|1|ratio|ratio|0.5|0.9|", "1|2|HW CRC|frames|||0"}));
}

// Units of two products tested and retested at two stations, handed to the database out of
// the order they were tested in, as forwarding after an outage does; tests that reached no
// verdict (a station killed, a run interrupted) are no tests.
TEST_P(ResultsDb, DocumentedYieldAndStationQueriesCountRetestsByWhenTheyRan) {
    std::vector<std::string> queries = documented_queries();
    ASSERT_EQ(queries.size(), size_t{documented_count});
    struct Test {
        const char* station;
        const char* product;
        const char* serial;
        const char* time;   // of 2026-12-24
        report::UnitVerdict verdict;
        bool killed = false;   // the station died before the unit's end
    };
    using V = report::UnitVerdict;
    const Test tests[] = {
        {"station-1", "P16", "A", "09:05", V::Pass},        {"station-1", "P16", "D", "09:20", V::Pass},
        {"station-1", "P16", "B", "08:20", V::Pass},        {"station-1", "P16", "A", "08:10", V::Fail},
        {"station-2", "P16", "D", "09:10", V::Fail},        {"station-2", "P16", "C", "08:30", V::Marginal},
        {"station-2", "P16", "D", "08:40", V::Fail},        {"station-1", "P8", "A", "08:15", V::Pass},
        {"station-2", "P16", "E", "08:50", V::Interrupted}, {"station-2", "P16", "E", "09:30", V::Pass},
        {"station-2", "P16", "C", "08:25", V::Fail, true},
    };
    const std::string target = backend_->fresh_target();
    for (const Test& t : tests) {
        auto sink = report::open_results_db(target);
        report::RunInfo run = sample_run(t.station, target);
        run.plan.product = t.product;
        std::tm when{};
        strptime((std::string("2026-12-24T") + t.time).c_str(), "%Y-%m-%dT%H:%M", &when);
        run.start = report::Clock::from_time_t(timegm(&when));
        sink->run_start(run);
        report::UnitRecord unit = sample_adapter(t.serial);
        sink->adapter(unit);
        sink->step(unit, sample_step(1));
        if (t.killed) continue;
        unit.verdict = t.verdict;
        sink->unit_end(unit);
        sink->run_end(sample_end(t.verdict == V::Interrupted));
        ASSERT_TRUE(sink->ok()) << sink->error();
    }
    // station-1 at 8: A's and B's first tests, one passed; B's is final, A's not. At 9: the
    // retests of A and D, both final and passed. The interrupted and the killed tests count
    // in neither, so E's test at 9:30 and C's at 8:30 are their first.
    EXPECT_EQ(without_trailing_zeros(rows(target, queries[yields])),
              (Rows{"station-1|P16|2026-12-24T08|2|0.5|1|1", "station-1|P16|2026-12-24T09|0||2|1",
                    "station-1|P8|2026-12-24T08|1|1|1|1", "station-2|P16|2026-12-24T08|2|0.5|1|1",
                    "station-2|P16|2026-12-24T09|1|1|1|1"}));
    EXPECT_EQ(without_trailing_zeros(rows(target, queries[yields_from_summaries])),
              without_trailing_zeros(rows(target, queries[yields])));

    // Both stations ended their last runs (station-2's killed one still runs, its heartbeat
    // fresh); a run left without its end is running while its heartbeat is fresh, lost once
    // it is a minute old.
    auto open = report::open_results_db(target);
    open->run_start(sample_run("station-3", target));
    Rows stations = rows(target, queries[4]);
    ASSERT_EQ(stations.size(), 3u);
    EXPECT_TRUE(std::regex_match(stations[0], std::regex(R"(station-1\|2\d{3}-.*Z\|ended\|0)")))
        << stations[0];
    EXPECT_TRUE(std::regex_match(stations[1], std::regex(R"(station-2\|2\d{3}-.*Z\|ended\|1)")))
        << stations[1];
    EXPECT_EQ(rows(target, "SELECT state, COUNT(*) FROM run_states GROUP BY state ORDER BY state"),
              (Rows{"ended|9", "interrupted|1", "running|2"}));
    EXPECT_TRUE(std::regex_match(stations[2], std::regex(R"(station-3\|2\d{3}-.*Z\|running\|1)")))
        << stations[2];
    rows(target, "UPDATE runs SET heartbeat_at = '2026-01-01T00:00:00.000Z' WHERE ended_at IS NULL");
    EXPECT_TRUE(std::regex_match(rows(target, queries[4])[2], std::regex(R"(station-3\|.*\|lost\|0)")));
}

TEST(SqliteFile, CarriesItsVersionAndLetsReadersBesideTheWriter) {
    TempDir dir;
    std::string file = dir.file("results.sqlite");
    ASSERT_EQ(run_program({writer_program(), file, "station-1", "3"}).status, 0);
    EXPECT_EQ(sqlite_rows(file, "PRAGMA user_version"), Rows{newest_version()});
    EXPECT_EQ(sqlite_rows(file, "PRAGMA journal_mode"), Rows{"wal"});
    // A reader holding the file open in a transaction does not stop the next station.
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    Started holding({"sqlite3", file}, {}, feed[0]);
    close(feed[0]);
    std::string hold = "BEGIN; SELECT COUNT(*) FROM steps;\n";
    ASSERT_EQ(write(feed[1], hold.data(), hold.size()), static_cast<ssize_t>(hold.size()));
    ASSERT_TRUE(holding.wait_for_output("3"));
    Finished writer = run_program({writer_program(), file, "station-2", "3"});
    EXPECT_EQ(writer.status, 0) << writer.err;
    close(feed[1]);
    EXPECT_EQ(holding.wait().status, 0);
    EXPECT_EQ(sqlite_rows(file, "SELECT COUNT(*) FROM runs WHERE interrupted = 0"), Rows{"2"});
}

INSTANTIATE_TEST_SUITE_P(Databases, ResultsDb, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}   // namespace
}   // namespace report_test
