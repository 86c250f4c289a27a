// wxtest-batch --station-state: a station between its runs tells the database it is idle
// (its last-seen time goes past its latest run's heartbeat) or off (back to that heartbeat);
// a station with no run is not written; the option's refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "batch/batch_process.h"
#include "report/db_connection.h"

namespace {

using batch_test::BatchResult;
using batch_test::run_batch;
using batch_test::ScratchDir;

std::vector<std::string> rows(const std::string& file, const std::string& sql) {
    std::string error;
    const std::unique_ptr<report::db::Connection> db = report::db::open_sqlite_read_only(file, error);
    std::vector<report::db::Row> got;
    if (!db || !db->execute(sql, {}, &got)) return {"error: " + (db ? db->error() : error)};
    std::vector<std::string> out;
    for (const report::db::Row& row : got) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i].value_or("NULL");
        out.push_back(line);
    }
    return out;
}

// How the station's last-seen time stands to its latest run's heartbeat: "later", "equal".
std::string seen(const std::string& file, const std::string& station) {
    const std::vector<std::string> got = rows(
        file,
        "SELECT CASE WHEN s.last_seen_at > r.heartbeat_at THEN 'later' WHEN s.last_seen_at = r.heartbeat_at "
        "THEN 'equal' ELSE 'earlier' END FROM stations s JOIN runs r ON r.station_id = s.id WHERE s.name = "
        "'" +
            station + "' ORDER BY r.started_at DESC LIMIT 1");
    return got.empty() ? "" : got[0];
}

TEST(StationState, IdleTakesTheLastSeenTimePastTheRunsHeartbeatAndOffTakesItBack) {
    ScratchDir dir;
    const std::string db = dir.file("r.sqlite");
    const BatchResult run = run_batch(
        dir, {"--tests", "basic", "--station", "st-1", "--db", "r.sqlite", "--spool", "spool.sqlite"},
        std::string("base=300"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(seen(db, "st-1"), "equal");   // a run's writes leave it at the run's heartbeat
    const BatchResult idle =
        run_batch(dir, {"--db", "r.sqlite", "--station", "st-1", "--station-state", "idle"});
    EXPECT_EQ(idle.exit_code, 0) << idle.err;
    EXPECT_EQ(idle.out, "station st-1: idle in r.sqlite\n");
    EXPECT_EQ(seen(db, "st-1"), "later");
    // With --forward: the spool's runs first (none wait), then the state.
    const BatchResult both = run_batch(dir, {"--db", "r.sqlite", "--spool", "spool.sqlite", "--forward",
                                             "--station", "st-1", "--station-state", "off"});
    EXPECT_EQ(both.exit_code, 0) << both.err;
    EXPECT_EQ(both.out, "stored in r.sqlite\nstation st-1: off in r.sqlite\n");
    EXPECT_EQ(seen(db, "st-1"), "equal");
    // A station the database has no run of is not made up.
    const BatchResult unknown =
        run_batch(dir, {"--db", "r.sqlite", "--station", "st-2", "--station-state", "idle"});
    EXPECT_EQ(unknown.exit_code, 0) << unknown.err;
    EXPECT_EQ(unknown.out, "station st-2: no run of it in r.sqlite yet, so nothing told\n");
    EXPECT_EQ(rows(db, "SELECT name FROM stations ORDER BY name"), std::vector<std::string>{"st-1"});
}

TEST(StationState, RefusedWithoutADatabaseOrWithAnotherMode) {
    ScratchDir dir;
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--station-state", "idle"}, "--station-state: needs --db"},
        {{"--db", "r.sqlite", "--station-state", "busy"}, "--station-state: busy not in {idle,off}"},
        {{"--db", "r.sqlite", "--station-state", "idle", "--migrate"},
         "--station-state: give it without --import and --migrate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        const BatchResult r = run_batch(dir, c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.rfind("wxtest-batch: " + c.said, 0), 0u) << r.err;
        EXPECT_FALSE(dir.exists("r.sqlite"));
    }
}

}   // namespace
