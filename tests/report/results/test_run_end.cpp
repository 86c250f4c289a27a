// A run's end against a database that holds it: a table of the PostgreSQL server locked by
// another session, the server frozen (SIGSTOP: its kernel still takes the connections), a
// SQLite file held by another's write. The run ends within its bound with its rows in the
// spool, a SIGTERM during its end still leaves JUnit, run-end and the summary whole, and the
// rows arrive exactly once when the database lets go.
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <thread>

#include "report/results/support.h"

namespace report_test {
namespace {

using Rows = std::vector<std::string>;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

enum class Hold { LockedTable, FrozenServer, HeldFile };

// The bound a run's end keeps to from its last step, with the program's own durations.
constexpr auto run_end_bound = std::chrono::seconds(10);

// A database with the results schema, held by another until release() or the end of the
// test, however the test ends.
class HeldDatabase {
public:
    explicit HeldDatabase(Hold hold) : hold_(hold) {
        if (hold == Hold::HeldFile) {
            target_ = shown_ = dir_.file("results.sqlite");
        } else {
            PostgresServer& server = PostgresServer::instance();
            database_ = server.new_database();
            target_ = server.uri(database_, PostgresServer::password);
            shown_ = server.uri(database_);
        }
        Finished schema = run_program({WXTEST_BATCH_PROGRAM, "--db", target_, "--migrate"});
        if (schema.status != 0) throw std::runtime_error("--migrate failed: " + schema.err);
        switch (hold) {
        case Hold::LockedTable: {
            const std::string admin =
                "host=" + PostgresServer::instance().socket_dir() + " dbname=" + database_ + " user=wxadmin";
            locker_ = PQconnectdb(admin.c_str());
            for (const char* sql : {"BEGIN", "LOCK TABLE steps IN ACCESS EXCLUSIVE MODE"}) {
                PGresult* result = PQexec(locker_, sql);
                const bool good = PQresultStatus(result) == PGRES_COMMAND_OK;
                PQclear(result);
                if (!good) throw std::runtime_error(std::string("cannot lock: ") + PQerrorMessage(locker_));
            }
            break;
        }
        case Hold::FrozenServer: PostgresServer::instance().freeze(); break;
        case Hold::HeldFile:
            if (sqlite3_open(target_.c_str(), &writer_) != SQLITE_OK ||
                sqlite3_exec(writer_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
                throw std::runtime_error("cannot hold the file");
            break;
        }
    }
    ~HeldDatabase() { release(); }
    HeldDatabase(const HeldDatabase&) = delete;
    HeldDatabase& operator=(const HeldDatabase&) = delete;

    void release() {
        if (locker_) PQfinish(locker_);   // its transaction, and the lock, end with it
        locker_ = nullptr;
        if (writer_) sqlite3_close(writer_);
        writer_ = nullptr;
        if (hold_ == Hold::FrozenServer) PostgresServer::instance().thaw();
    }
    // Whether the server's backends of the line's user have all gone within a few seconds,
    // those of the connections the program dropped too (a lock may be held for hours).
    bool backends_gone() const {
        const Steady::time_point give_up = Steady::now() + std::chrono::seconds(10);
        const std::string sql = "SELECT COUNT(*) FROM pg_stat_activity WHERE usename = 'wx'";
        while (rows(sql) != Rows{"0"} && Steady::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return rows(sql) == Rows{"0"};
    }
    const std::string& target() const { return target_; }
    const std::string& shown() const { return shown_; }
    Rows rows(const std::string& sql) const {
        return hold_ == Hold::HeldFile ? sqlite_rows(target_, sql)
                                       : PostgresServer::instance().rows(database_, sql);
    }

private:
    Hold hold_;
    TempDir dir_;
    std::string target_, shown_, database_;
    PGconn* locker_ = nullptr;
    sqlite3* writer_ = nullptr;
};

// The table's summary: its last line.
std::string last_line(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t start = text.rfind('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

struct Case {
    const char* name;
    Hold hold;
    bool sigterm;   // sent once JUnit is there: while the forwarder has its share of the end
};

const Case cases[] = {
    {"LockedTable", Hold::LockedTable, false},   {"LockedTableSigterm", Hold::LockedTable, true},
    {"FrozenServer", Hold::FrozenServer, false}, {"FrozenServerSigterm", Hold::FrozenServer, true},
    {"HeldFile", Hold::HeldFile, false},         {"HeldFileSigterm", Hold::HeldFile, true},
};

class RunEnd : public testing::TestWithParam<Case> {};

TEST_P(RunEnd, IsBoundedWithTheRowsInTheSpoolAndForwardedOnceWhenTheDatabaseLetsGo) {
    const Case& c = GetParam();
    HeldDatabase held(c.hold);
    TempDir dir;
    const std::string junit = dir.file("run.xml"), jsonl = dir.file("run.jsonl");
    const std::vector<std::string> station = {WXTEST_BATCH_PROGRAM,     "--station", "line-1",     "--spool",
                                              dir.file("spool.sqlite"), "--db",      held.target()};
    std::vector<std::string> run_argv = station;
    for (const char* arg : {"--tests", "basic", "--adapters", "300", "--junit"}) run_argv.push_back(arg);
    run_argv.insert(run_argv.end(), {junit, "--json", jsonl});
    // The program's own durations: 3 s a call, the completion limit's 5 s for the end.
    const Environment environment = {"WXTEST_SIM=base=300", "WXTEST_BATCH_TIMING", "WXTEST_BATCH_SIGNAL_MS"};

    Started run(run_argv, environment);
    if (c.sigterm) {
        const Steady::time_point give_up = Steady::now() + run_end_bound;
        while (!exists(junit) && Steady::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(exists(junit)) << "JUnit is not written before the forwarder's share";
        run.signal(SIGTERM);
    }
    // A run held by its database is failed here, not waited for.
    if (!run.ends_within(std::chrono::seconds(30))) {
        run.signal(SIGKILL);
        FAIL() << "the run is still held by its database after 30 s";
    }
    Finished done = run.wait();
    const std::vector<json> lines = json_lines(jsonl);
    ASSERT_FALSE(lines.empty()) << done.err;
    std::string last_step_end;
    for (const json& line : lines)
        if (line.at("event") == "step") last_step_end = line.at("end").get<std::string>();
    ASSERT_FALSE(last_step_end.empty());
    // The run's times are the host's: the end is measured on them too.
    const auto ended = std::chrono::system_clock::now();
    std::tm parts{};
    int ms = 0;
    ASSERT_EQ(std::sscanf(last_step_end.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon,
                          &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms),
              7)
        << last_step_end;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    const auto last_step =
        std::chrono::system_clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(ms);
    EXPECT_LT(ended - last_step, run_end_bound) << done.out << done.err;

    const int code = c.sigterm ? 128 + SIGTERM : 0;
    EXPECT_EQ(done.status, code) << done.err;
    const std::string waits = "stored in the spool; 1 run waits for " + held.shown();
    EXPECT_EQ(lines.back().at("event"), "run-end");
    EXPECT_EQ(lines.back().at("exit_code"), code);
    EXPECT_EQ(lines.back().at("stored"), waits);
    EXPECT_NE(last_line(done.out).find("; exit code " + std::to_string(code) + "; " + waits),
              std::string::npos)
        << done.out;
    EXPECT_EQ(last_line(done.out).rfind("PASS: ", 0), 0u) << done.out;
    // JUnit was written before the forward: where the results were then, and the code known then.
    pugi::xml_document report;
    ASSERT_TRUE(report.load_file(junit.c_str())) << "JUnit is not whole";
    const pugi::xml_node suite = report.child("testsuites").child("testsuite");
    const auto property = [&](const char* name) {
        return std::string(suite.child("properties")
                               .find_child_by_attribute("property", "name", name)
                               .attribute("value")
                               .value());
    };
    EXPECT_EQ(property("stored"), "in the spool, forwarding to " + held.shown());
    EXPECT_EQ(property("exit_code"), "0");

    if (c.hold == Hold::LockedTable) {
        EXPECT_TRUE(held.backends_gone()) << "dropped connections wait on the lock";
    }

    // Back: every step of the run once, by its sequence number.
    held.release();
    std::vector<std::string> forward_argv = station;
    forward_argv.push_back("--forward");
    Finished forwarded = run_program(forward_argv, environment);
    EXPECT_EQ(forwarded.status, 0) << forwarded.err;
    EXPECT_EQ(forwarded.out, "stored in " + held.shown() + "\n");
    Rows seqs;
    for (const json& line : lines)
        if (line.at("event") == "step") seqs.push_back(std::to_string(line.at("seq").get<int>()));
    const std::string uuid = lines.front().at("uuid").get<std::string>();
    EXPECT_EQ(held.rows("SELECT st.seq FROM steps st JOIN runs r ON r.id = st.run_id WHERE r.uuid = '" +
                        uuid + "' ORDER BY st.seq, st.id"),
              seqs);
    EXPECT_EQ(held.rows("SELECT COUNT(*), MIN(state) FROM runs"), Rows{"1|ended"});
}

INSTANTIATE_TEST_SUITE_P(HeldDatabases, RunEnd, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}   // namespace
}   // namespace report_test
