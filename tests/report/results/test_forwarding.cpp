// Store and forward against a PostgreSQL server of the test's own: stations test on while
// the server is away, what waited is forwarded when it is back (by the run, the next run or
// --forward), every step arrives exactly once and equal to its JSON Lines record, and a
// refusal is told from an outage.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "report/results.h"
#include "report/results/backends.h"

namespace report_test {
namespace {

using Rows = std::vector<std::string>;
using nlohmann::json;

constexpr int exit_report = 64;
// Retries and heartbeats shortened, so a test waits for them in tenths of a second.
constexpr const char* quick_timing = "WXTEST_BATCH_TIMING=retry=100,retry_max=400,heartbeat=200";

// A station of the line: its own spool and JSON Lines in dir, the given bench.
std::vector<std::string> station(const TempDir& dir, const std::string& name, const std::string& target,
                                 std::vector<std::string> args) {
    std::vector<std::string> argv = {WXTEST_BATCH_PROGRAM,      "--station", name,   "--spool",
                                     dir.file(name + ".spool"), "--db",      target, "--json",
                                     dir.file(name + ".jsonl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Environment station_environment(const std::string& bench = "base=300") {
    return {"WXTEST_SIM=" + bench, quick_timing};
}

// The steps of the station's run as the database has them, against its JSON Lines: each
// once, equal field by field.
void expect_run_stored_once(const PostgresServer& server, const std::string& database,
                            const std::string& jsonl, const std::string& state) {
    const std::vector<json> lines = json_lines(jsonl);
    ASSERT_FALSE(lines.empty());
    const std::string uuid = lines.front().at("uuid").get<std::string>();
    Rows expected;
    for (const json& line : lines) {
        if (line.at("event") != "step") continue;
        std::ostringstream row;
        row << line.at("seq") << '|' << line.at("socket") << '|' << line.at("test").get<std::string>() << '|'
            << line.value("mode", 0) << '|' << line.at("verdict").get<std::string>() << '|'
            << line.at("message").get<std::string>() << '|' << line.value("tx_bytes", 0) << '|'
            << line.at("exit_bits");
        expected.push_back(row.str());
    }
    EXPECT_EQ(server.rows(database,
                          "SELECT st.seq, u.socket, st.test, st.mode, st.verdict, st.message, st.tx_bytes, "
                          "st.exit_bits FROM steps st JOIN units u ON u.id = st.unit_id JOIN runs r ON "
                          "r.id = st.run_id WHERE r.uuid = '" +
                              uuid + "' ORDER BY st.seq, st.id"),
              expected)
        << jsonl;
    EXPECT_EQ(server.rows(database, "SELECT state FROM run_states WHERE uuid = '" + uuid + "'"), Rows{state});
}

TEST(Forwarding, DatabaseAwayForAWholeRunIsForwardedByForward) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string target = server.uri(database, PostgresServer::password);
    const std::string shown = server.uri(database);
    TempDir dir;
    server.stop();
    Finished away = run_program(station(dir, "line-1", target, {"--tests", "basic", "--adapters", "300"}),
                                station_environment());
    EXPECT_EQ(away.status, 0) << away.err;   // an outage is no failure of the run
    EXPECT_NE(away.out.find("exit code 0; stored in the spool; 1 run waits for " + shown), std::string::npos)
        << away.out;
    EXPECT_EQ(json_lines(dir.file("line-1.jsonl")).back().at("stored"),
              "stored in the spool; 1 run waits for " + shown);

    // --forward with the server still away leaves it waiting; --require-db refuses to test.
    Finished still = run_program(station(dir, "line-1", target, {"--forward"}), station_environment());
    EXPECT_EQ(still.status, exit_report);
    EXPECT_EQ(still.out, "stored in the spool; 1 run waits for " + shown + "\n");
    Finished required = run_program(station(dir, "line-1", target, {"--tests", "basic", "--require-db"}),
                                    station_environment());
    EXPECT_EQ(required.status, 1);
    EXPECT_EQ(required.err.rfind("wxtest-batch: --require-db: results database " + shown + ": ", 0), 0u)
        << required.err;
    EXPECT_EQ(required.out.find("reset-values"), std::string::npos);

    server.start();
    Finished forwarded = run_program(station(dir, "line-1", target, {"--forward"}), station_environment());
    EXPECT_EQ(forwarded.status, 0) << forwarded.err;
    EXPECT_EQ(forwarded.out, "stored in " + shown + "\n");
    expect_run_stored_once(server, database, dir.file("line-1.jsonl"), "ended");
    Finished again = run_program(station(dir, "line-1", target, {"--forward"}), station_environment());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*) FROM runs"), Rows{"1"});
}

TEST(Forwarding, WrongPasswordIsARefusalAtOnceAndTheRunWaits) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string target = server.uri(database, "not-the-password");
    const std::string shown = server.uri(database);
    TempDir dir;
    Finished done = run_program(station(dir, "line-1", target, {"--tests", "basic"}), station_environment());
    EXPECT_EQ(done.status, exit_report) << done.err;
    EXPECT_NE(done.err.find("results database " + shown + ": "), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("password authentication failed"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("; the run waits in the spool"), std::string::npos) << done.err;
    EXPECT_EQ(done.err.find("not-the-password"), std::string::npos);
    EXPECT_NE(done.out.find("stored in the spool; 1 run waits for " + shown), std::string::npos) << done.out;
    // With the right password the run that waited is forwarded.
    Finished forwarded =
        run_program(station(dir, "line-1", server.uri(database, PostgresServer::password), {"--forward"}),
                    station_environment());
    EXPECT_EQ(forwarded.status, 0) << forwarded.err;
    expect_run_stored_once(server, database, dir.file("line-1.jsonl"), "ended");
}

// Eight stations at once, the server stopped and started again twice while they test.
TEST(Forwarding, EightStationsTestOnThroughTwoServerRestarts) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string target = server.uri(database, PostgresServer::password);
    TempDir dir;
    constexpr int stations = 8;
    std::vector<std::unique_ptr<Started>> running;
    for (int i = 1; i <= stations; ++i)
        running.push_back(std::make_unique<Started>(
            station(dir, "line-" + std::to_string(i), target,
                    {"--clock", "real", "--seconds", "1", "--tests", "advanced", "--modes", "1-6"}),
            station_environment()));
    // The server goes away twice while they test: each time once a step has ended since it
    // was last back, and back once another has ended while it was away.
    auto steps_ended_after = [&](const std::string& time) {
        size_t ended = 0;
        for (int i = 1; i <= stations; ++i)
            for (const json& line : json_lines(dir.file("line-" + std::to_string(i) + ".jsonl")))
                ended += line.at("event") == "step" && line.at("end").get<std::string>() > time;
        return ended;
    };
    auto wait_for_a_step_after = [&](const std::string& time) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (steps_ended_after(time) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return steps_ended_after(time) != 0;
    };
    std::vector<std::pair<std::string, std::string>> away;   // from, to, as RFC 3339 text
    std::string back;
    for (int restart = 0; restart < 2; ++restart) {
        ASSERT_TRUE(wait_for_a_step_after(back));
        server.stop();
        const std::string from = report::rfc3339_utc(report::Clock::now());
        ASSERT_TRUE(wait_for_a_step_after(from));
        back = report::rfc3339_utc(report::Clock::now());
        away.emplace_back(from, back);
        server.start();
    }
    for (int i = 1; i <= stations; ++i) {
        const std::string name = "line-" + std::to_string(i);
        Finished done = running[i - 1]->wait();
        EXPECT_EQ(done.status, 0) << name << ": " << done.err;
        // What ended while the server was away waits, and --forward brings it.
        if (done.out.find("runs wait") != std::string::npos ||
            done.out.find("run waits") != std::string::npos) {
            Finished forwarded =
                run_program(station(dir, name, target, {"--forward"}), station_environment());
            EXPECT_EQ(forwarded.status, 0) << forwarded.err;
        }
        expect_run_stored_once(server, database, dir.file(name + ".jsonl"), "ended");
    }
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*), COUNT(DISTINCT uuid) FROM runs"), Rows{"8|8"});
    // Steps ended while the server was away, in each of the two times: they waited and came.
    for (const auto& [from, to] : away)
        EXPECT_NE(server.rows(database, "SELECT COUNT(*) FROM steps WHERE ended_at > '" + from +
                                            "' AND ended_at < '" + to + "'"),
                  Rows{"0"})
            << from << " - " << to;
}

// A station killed mid-run leaves its run in the spool; the next run forwards it with its
// own, each row once, and the killed run reads as lost once its heartbeat is old.
TEST(Forwarding, StationKilledMidRunIsForwardedByTheNextRunAndReadsAsLost) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string target = server.uri(database, PostgresServer::password);
    TempDir dir;
    {
        Started killed(
            station(dir, "line-1", target, {"--clock", "real", "--seconds", "30", "--tests", "advanced"}),
            station_environment());
        ASSERT_TRUE(killed.wait_for_output("adapter 300"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
    }
    const std::vector<json> first = json_lines(dir.file("line-1.jsonl"));
    ASSERT_FALSE(first.empty());
    const std::string killed_uuid = first.front().at("uuid").get<std::string>();
    std::rename(dir.file("line-1.jsonl").c_str(), dir.file("killed.jsonl").c_str());

    Finished next = run_program(station(dir, "line-1", target, {"--tests", "basic"}), station_environment());
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("stored in " + server.uri(database)), std::string::npos) << next.out;
    expect_run_stored_once(server, database, dir.file("line-1.jsonl"), "ended");
    // The killed run: no step had ended, its run row is there with no end, and it is lost
    // once its heartbeat is a minute old.
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*) FROM runs WHERE uuid = '" + killed_uuid +
                                        "' AND ended_at IS NULL"),
              Rows{"1"});
    server.rows(database, "UPDATE runs SET heartbeat_at = '2020-01-01T00:00:00.000Z' WHERE uuid = '" +
                              killed_uuid + "'");
    EXPECT_EQ(server.rows(database, "SELECT state FROM run_states WHERE uuid = '" + killed_uuid + "'"),
              Rows{"lost"});
    Finished forward = run_program(station(dir, "line-1", target, {"--forward"}), station_environment());
    EXPECT_EQ(forward.out, "stored in " + server.uri(database) + "\n");
}

// A killed station's process ID, given since to another process (after a power cut, to
// whatever started first), does not keep its run in the spool for as long as that other
// process lives. A spool of the time before runs kept their writer's start still serves.
TEST(Forwarding, AKilledWritersProcessIdTakenByAnotherProcessDoesNotHoldItsRun) {
    TempDir dir;
    const std::string target = dir.file("results.sqlite");
    const std::string spool = dir.file("line-1.spool");
    {
        Started killed(
            station(dir, "line-1", target, {"--clock", "real", "--seconds", "30", "--tests", "advanced"}),
            station_environment());
        ASSERT_TRUE(killed.wait_for_output("adapter 300"));
        killed.signal(SIGKILL);
        killed.wait();
    }
    // A process started since has the killed writer's ID now. Start times count in clock
    // ticks (10 ms): it starts some ticks after the writer did (this test's own process
    // may have started in the writer's tick).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Started taker({"sleep", "600"});
    sqlite_rows(spool, "UPDATE spool_runs SET writer = " + std::to_string(taker.pid()));
    Finished forwarded = run_program(station(dir, "line-1", target, {"--forward"}), station_environment());
    EXPECT_EQ(forwarded.status, 0) << forwarded.err;
    EXPECT_EQ(forwarded.out, "stored in " + target + "\n");

    TempDir old;
    sqlite_rows(old.file("line-1.spool"),
                "CREATE TABLE spool_runs (uuid TEXT NOT NULL PRIMARY KEY, target TEXT NOT NULL, started_at "
                "TEXT NOT NULL, writer INTEGER NOT NULL, ended INTEGER NOT NULL DEFAULT 0)");
    Finished run = run_program(station(old, "line-1", old.file("results.sqlite"), {"--tests", "basic"}),
                               station_environment());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("stored in " + old.file("results.sqlite")), std::string::npos) << run.out;
}

// A stop asked while the runs that waited out an outage are forwarded: the reports are
// completed within the completion limit, and what was not forwarded yet waits for the next
// run, which stores every run once.
TEST(Forwarding, AStopIsNotHeldUpByTheRunsThatWaited) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string target = server.uri(database, PostgresServer::password);
    TempDir dir;
    const std::string spool = dir.file("line-1.spool");
    server.stop();
    Finished away = run_program(station(dir, "line-1", target, {"--tests", "basic"}), station_environment());
    ASSERT_EQ(away.status, 0) << away.err;
    // The one run that waited, as 300 runs of their own (and the stopped run makes 301).
    sqlite_rows(spool,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
                "INSERT INTO spool_events SELECT e.uuid || '-' || n.i, e.seq, e.kind, "
                "replace(e.body, e.uuid, e.uuid || '-' || n.i) FROM spool_events e, n");
    sqlite_rows(
        spool,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
        "INSERT INTO spool_runs SELECT r.uuid || '-' || n.i, r.target, r.started_at, r.writer, r.ended, "
        "r.writer_started FROM spool_runs r, n");
    server.start();

    Environment environment = station_environment();
    // A completion limit short enough that the backlog (30,000 steps, several seconds) cannot
    // be forwarded within it, with room left for the reports on a loaded host.
    environment.push_back("WXTEST_BATCH_SIGNAL_MS=100,3000");
    Started stopped(station(dir, "line-1", target,
                            {"--tests", "advanced", "--seconds", "86400", "--junit", dir.file("r.xml")}),
                    environment);
    ASSERT_TRUE(stopped.wait_for_output("adapter 300"));
    stopped.signal(SIGTERM);
    Finished done = stopped.wait();
    EXPECT_EQ(done.status, 128 + SIGTERM) << done.err;
    EXPECT_NE(done.out.find("exit code 143; stored in the spool; "), std::string::npos) << done.out;
    EXPECT_TRUE(std::ifstream(dir.file("r.xml")).good());
    const std::vector<json> lines = json_lines(dir.file("line-1.jsonl"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().at("event"), "run-end");
    EXPECT_EQ(lines.back().at("exit_code"), 128 + SIGTERM);

    Finished forwarded = run_program(station(dir, "line-1", target, {"--forward"}), station_environment());
    EXPECT_EQ(forwarded.status, 0) << forwarded.err;
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*), COUNT(DISTINCT uuid) FROM runs"), Rows{"301|301"});
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*) FROM steps"), Rows{"902"});
}

// A --forward killed while it hands a run over, and run again: every row of the run once.
TEST(Forwarding, ForwardKilledHalfWayAndRunAgainStoresEveryRowOnce) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string target = server.uri(database, PostgresServer::password);
    TempDir dir;
    server.stop();
    Finished away = run_program(station(dir, "line-1", target, {"--tests", "basic", "--repeat", "300"}),
                                station_environment());
    server.start();
    ASSERT_EQ(away.status, 0) << away.err;
    {
        Started forward(station(dir, "line-1", target, {"--forward"}), station_environment());
        // Until the first steps are stored (before that the schema may not be there yet).
        auto some_stored = [&] {
            try {
                return server.rows(database, "SELECT COUNT(*) FROM steps") != Rows{"0"};
            } catch (const std::exception&) {
                return false;
            }
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!some_stored() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        forward.signal(SIGKILL);
        forward.wait();
    }
    Finished again = run_program(station(dir, "line-1", target, {"--forward"}), station_environment());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "stored in " + server.uri(database) + "\n");
    expect_run_stored_once(server, database, dir.file("line-1.jsonl"), "ended");
}

// What a spool's steps hold, and what the database holds of the run: the steps (each seq
// once, and how many seqs), their counters (but a passing step's zeros) and their
// measurements (rows, or the set of limits a step refers to), each row once.
Rows spooled_rows(const std::string& spool) {
    return sqlite_rows(
        spool,
        "SELECT COUNT(*), (SELECT COUNT(*) FROM spool_events e, json_each(e.body, '$.step.counters') c WHERE "
        "e.kind = 'step' AND (json_extract(c.value, '$[1]') <> 0 OR json_extract(e.body, '$.step.verdict') = "
        "'fail' OR json_extract(e.body, '$.step.marginal'))), SUM(json_array_length(body, "
        "'$.step.measurements')) FROM spool_events WHERE kind = 'step'");
}

Rows stored_rows(const PostgresServer& server, const std::string& database, const std::string& uuid) {
    const std::string of_run = " FROM steps st JOIN runs r ON r.id = st.run_id WHERE r.uuid = '" + uuid + "'";
    return server.rows(
        database,
        "SELECT (SELECT COUNT(*)" + of_run + ") || '|' || (SELECT COUNT(DISTINCT seq)" + of_run +
            ") || '|' || (SELECT COUNT(*) FROM step_counters c JOIN steps st ON st.id = c.step_id JOIN runs "
            "r ON "
            "r.id = st.run_id WHERE r.uuid = '" +
            uuid +
            "') || '|' || ((SELECT COUNT(*) FROM measurements m JOIN steps st ON st.id = m.step_id JOIN runs "
            "r ON r.id = st.run_id WHERE r.uuid = '" +
            uuid +
            "') + (SELECT COUNT(*) FROM measurement_limits l JOIN steps st ON st.limits_id = l.set_id JOIN "
            "runs r "
            "ON r.id = st.run_id WHERE r.uuid = '" +
            uuid +
            "')) || '|' || (SELECT COUNT(*) FROM (SELECT step_id, position FROM step_counters GROUP BY "
            "step_id, "
            "position HAVING COUNT(*) > 1) twice)");
}

// A backlog of 10^4 steps, in a spool made before spools gave their space back, forwarded
// in batches: every step, counter and measurement once, the run ended, and the spool
// converted and shrunk to what an empty spool takes.
TEST(Forwarding, ALongBacklogIsForwardedOnceAndTheSpoolGivesItsSpaceBack) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string target = server.uri(database, PostgresServer::password);
    TempDir dir;
    const std::string spool = dir.file("line-1.spool");
    const std::string uuid = spool_backlog(WXTEST_BATCH_PROGRAM, spool, server.uri(database), 10000);
    sqlite_rows(spool, "PRAGMA auto_vacuum = NONE; VACUUM");
    const Rows spooled = spooled_rows(spool);
    ASSERT_EQ(spooled.size(), 1u);
    const long full_size = long(std::filesystem::file_size(spool));

    Finished forwarded = run_program(station(dir, "line-1", target, {"--forward"}), station_environment());
    EXPECT_EQ(forwarded.status, 0) << forwarded.err;
    EXPECT_EQ(forwarded.out, "stored in " + server.uri(database) + "\n");
    // COUNT(*) of steps and of their seqs, then counters, measurements and doubled counters.
    const std::string counts = spooled[0].substr(spooled[0].find('|') + 1);
    EXPECT_EQ(stored_rows(server, database, uuid), Rows{"10000|10000|" + counts + "|0"});
    EXPECT_EQ(server.rows(database, "SELECT state FROM run_states WHERE uuid = '" + uuid + "'"),
              Rows{"ended"});
    EXPECT_EQ(sqlite_rows(spool, "PRAGMA auto_vacuum"), Rows{"2"});
    EXPECT_EQ(sqlite_rows(spool, "SELECT COUNT(*) FROM spool_events"), Rows{"0"});
    EXPECT_LT(long(std::filesystem::file_size(spool)), full_size / 20) << full_size;
}

// A forward killed while it writes its batches (a transaction of steps in flight) leaves
// the steps it stored out of the spool (but for the last batches, deleted after their
// commit) and the others in it; forwarded again, every step is stored once.
TEST(Forwarding, ForwardKilledMidBatchLeavesTheRestAndStoresEveryStepOnce) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string target = server.uri(database, PostgresServer::password);
    TempDir dir;
    const std::string spool = dir.file("line-1.spool");
    const std::string uuid = spool_backlog(WXTEST_BATCH_PROGRAM, spool, server.uri(database), 10000);
    const Rows spooled = spooled_rows(spool);
    ASSERT_EQ(spooled.size(), 1u);
    {
        Started forward(station(dir, "line-1", target, {"--forward"}), station_environment());
        auto stored = [&] {
            try {
                const Rows count = server.rows(database, "SELECT COUNT(*) FROM steps");
                return count.empty() ? 0 : std::stoi(count[0]);
            } catch (const std::exception&) {
                return 0;   // the schema may not be there yet
            }
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // Killed once eight batches of 500 are stored: the spool lets go of a batch after
        // its commit, so the last two or so may still be in it.
        while (stored() < 4000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        forward.signal(SIGKILL);
        forward.wait();
    }
    const int left =
        std::stoi(sqlite_rows(spool, "SELECT COUNT(*) FROM spool_events WHERE kind = 'step'").at(0));
    // The steps stored left the spool as they went, but for the batches stored last.
    EXPECT_LT(left, 10000 - 1000);
    EXPECT_GT(left, 0) << "the forward ended before it was killed: the test proves nothing";
    Finished again = run_program(station(dir, "line-1", target, {"--forward"}), station_environment());
    EXPECT_EQ(again.status, 0) << again.err;
    const std::string counts = spooled[0].substr(spooled[0].find('|') + 1);
    EXPECT_EQ(stored_rows(server, database, uuid), Rows{"10000|10000|" + counts + "|0"});
}

// A stop asked while the forwarder streams another run's long backlog: it leaves that run
// within its batch, so the stopped run's JUnit, HTML and run-end are whole within the
// completion limit; the next --forward stores both runs, every step once.
TEST(Forwarding, AStopIsNotHeldUpByALongBacklogBeingForwarded) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string target = server.uri(database, PostgresServer::password);
    TempDir dir;
    const std::string spool = dir.file("line-1.spool");
    const std::string backlog = spool_backlog(WXTEST_BATCH_PROGRAM, spool, server.uri(database), 70000);

    Environment environment = station_environment();
    // The program's own completion limit, 5 s, of which the forwarder has four fifths: the
    // backlog (70,000 steps, about 7 s at the rate forwarding reaches here, and over 4 s at
    // the fastest seen) cannot be forwarded within it, and the last reports have their
    // second (a sanitized build under a whole suite's load overran a shorter limit's fifth).
    environment.push_back("WXTEST_BATCH_SIGNAL_MS=100,5000");
    Started stopped(station(dir, "line-1", target,
                            {"--tests", "advanced", "--seconds", "86400", "--junit", dir.file("r.xml"),
                             "--html", dir.file("r.html")}),
                    environment);
    ASSERT_TRUE(stopped.wait_for_output("adapter 300"));
    // Until the backlog is being forwarded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.rows(database, "SELECT to_regclass('steps') IS NOT NULL") != Rows{"t"} ||
           server.rows(database, "SELECT COUNT(*) > 0 FROM steps") != Rows{"t"}) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto signalled = std::chrono::steady_clock::now();
    stopped.signal(SIGTERM);
    Finished done = stopped.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::milliseconds(6500));
    EXPECT_EQ(done.status, 128 + SIGTERM) << done.err;
    std::ifstream junit(dir.file("r.xml")), html(dir.file("r.html"));
    const std::string junit_text((std::istreambuf_iterator<char>(junit)), std::istreambuf_iterator<char>());
    const std::string html_text((std::istreambuf_iterator<char>(html)), std::istreambuf_iterator<char>());
    EXPECT_NE(junit_text.find("</testsuites>"), std::string::npos) << junit_text;
    EXPECT_NE(html_text.find("</html>"), std::string::npos);
    const std::vector<json> lines = json_lines(dir.file("line-1.jsonl"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().at("event"), "run-end");
    // The stop cut the backlog's forward short: the rest waited in the spool.
    EXPECT_NE(sqlite_rows(spool, "SELECT COUNT(*) FROM spool_events WHERE uuid = '" + backlog + "'"),
              Rows{"0"});

    Finished forwarded = run_program(station(dir, "line-1", target, {"--forward"}), station_environment());
    EXPECT_EQ(forwarded.status, 0) << forwarded.err;
    EXPECT_EQ(server.rows(database,
                          "SELECT COUNT(*), COUNT(DISTINCT seq) FROM steps st JOIN runs r ON r.id = "
                          "st.run_id WHERE r.uuid = '" +
                              backlog + "'"),
              Rows{"70000|70000"});
    expect_run_stored_once(server, database, dir.file("line-1.jsonl"), "interrupted");
}

// While a step runs, the run's heartbeat and its station's last-seen time move on, from the
// server's clock: the run reads as running, and as ended once it is.
TEST(Forwarding, HeartbeatMovesOnWhileAStepRuns) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string target = server.uri(database, PostgresServer::password);
    TempDir dir;
    Started batch(
        station(dir, "line-1", target, {"--clock", "real", "--seconds", "3", "--tests", "advanced"}),
        station_environment());
    ASSERT_TRUE(batch.wait_for_output("adapter 300"));
    const std::string beat =
        "SELECT rs.state, rs.heartbeat_at, s.last_seen_at FROM run_states rs "
        "JOIN stations s ON s.id = rs.station_id";
    // The forwarder makes the schema and the run's row in its own time, after the run has
    // begun: the first look waits for them.
    Rows first;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (first.empty() && std::chrono::steady_clock::now() < limit) {
        if (server.rows(database, "SELECT to_regclass('run_states') IS NOT NULL") == Rows{"t"})
            first = server.rows(database, beat);
        if (first.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    Rows second = server.rows(database, beat);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].rfind("running|", 0), 0u) << first[0];
    EXPECT_EQ(second[0].rfind("running|", 0), 0u) << second[0];
    EXPECT_NE(first[0], second[0]);
    EXPECT_EQ(batch.wait().status, 0);
    EXPECT_EQ(server.rows(database, "SELECT state FROM run_states"), Rows{"ended"});
}

}   // namespace
}   // namespace report_test
