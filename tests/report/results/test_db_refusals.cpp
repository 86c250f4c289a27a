// A database that cannot be used: a message naming it and the reason, a sink that says
// so, and never a password in what is shown.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>

#include "report/results/backends.h"
#include "report/results/samples.h"
#include "report/results_db.h"

namespace report_test {
namespace {

using Rows = std::vector<std::string>;

std::string refusal(const std::string& target) {
    auto sink = report::open_results_db(target);
    EXPECT_FALSE(sink->ok());
    // A refused sink takes the run's events and ignores them.
    sink->run_start(sample_run("station-1", target));
    sink->step(sample_adapter(), sample_step(1));
    sink->run_end(sample_end());
    EXPECT_FALSE(sink->ok());
    return sink->error();
}

TEST(SqliteRefusals, MissingDirectory) {
    EXPECT_EQ(refusal("/nonexistent-wx-dir/results.sqlite"),
              "results database /nonexistent-wx-dir/results.sqlite: No such file or directory");
}

TEST(SqliteRefusals, FileThatIsNotADatabase) {
    TempDir dir;
    std::ofstream(dir.file("notes.txt")) << std::string(4096, 'n');
    EXPECT_EQ(refusal(dir.file("notes.txt")),
              "results database " + dir.file("notes.txt") + ": file is not a database");
}

TEST(SqliteRefusals, NoFileNamed) { EXPECT_EQ(refusal(""), "results database : no file name"); }

TEST(SqliteRefusals, ReadOnlyFileIsRefusedAndLeftAlone) {
    TempDir dir;
    std::string file = dir.file("results.sqlite");
    ASSERT_EQ(run_program({writer_program(), file, "station-1", "2"}).status, 0);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    std::vector<std::string> argv = unprivileged_prefix();
    for (const std::string& arg : {writer_program(), file, std::string("station-2"), std::string("2")})
        argv.push_back(arg);
    Finished done = run_program(argv);
    EXPECT_EQ(done.status, 3);
    EXPECT_EQ(done.err, "results database " + file + ": the file is read-only\n");
    EXPECT_EQ(sqlite_rows(file, "SELECT COUNT(*) FROM runs"), Rows{"1"});
}

TEST(SqliteRefusals, FullDiskStopsAtAWholeStepAndLeavesTheRunInterrupted) {
    // A small file system of its own in a mount namespace, so that the disk is really full.
    TempDir dir;
    std::string file = dir.file("results.sqlite");
    std::string script = "mount -t tmpfs -o size=512k tmpfs '" + dir.path() + "' || exit 90\n'" +
                         writer_program() + "' '" + file +
                         "' station-1 100000 --message-bytes 3000\necho \"writer $?\"\n"
                         "sqlite3 '" +
                         file +
                         "' 'SELECT interrupted FROM runs; "
                         "SELECT COUNT(*) > 5, COUNT(*) = MAX(iteration), MIN(LENGTH(message)) FROM steps'\n";
    std::vector<std::string> argv = {"unshare", getuid() == 0 ? "-m" : "-Urm", "sh", "-c", script};
    Finished done = run_program(argv);
    if (done.status == 90) GTEST_SKIP() << "no mount namespace here: " << done.err;
    EXPECT_EQ(done.out, "writer 3\n1\n1|1|3000\n");
    EXPECT_NE(done.err.find("results database " + file + ": database or disk is full"), std::string::npos)
        << done.err;
}

class PostgresRefusals : public testing::Test {
protected:
    PostgresServer& server = PostgresServer::instance();
    std::string database = server.new_database();
};

TEST_F(PostgresRefusals, BadUri) {
    std::string target = server.uri(database) + "&frobnicate=1";
    EXPECT_EQ(refusal(target),
              "results database " + target + ": invalid URI query parameter: \"frobnicate\"");
}

TEST_F(PostgresRefusals, ServerDown) {
    TempDir nowhere;
    std::string target = "postgresql://wx:line-secret@/results?host=" + nowhere.path();
    std::string error = refusal(target);
    EXPECT_EQ(error,
              "results database postgresql://wx@/results?host=" + nowhere.path() +
                  ": connection to server on socket \"" + nowhere.path() +
                  "/.s.PGSQL.5432\" failed: No such file or directory; Is the server running locally and "
                  "accepting connections on that socket?");
}

TEST_F(PostgresRefusals, WrongPasswordInTheUri) {
    std::string error = refusal(server.uri(database, "wrong-pass"));
    EXPECT_EQ(error, "results database " + server.uri(database) + ": connection to server on socket \"" +
                         server.socket_dir() +
                         "/.s.PGSQL.5432\" failed: FATAL:  password authentication failed "
                         "for user \"wx\"");
    EXPECT_EQ(error.find("wrong-pass"), std::string::npos);
}

TEST_F(PostgresRefusals, PasswordEchoedByLibpqIsScrubbed) {
    // libpq quotes a malformed parameter back, password and all.
    std::string error = refusal(server.uri(database, "se%zzcret"));
    EXPECT_EQ(error, "results database " + server.uri(database) + ": invalid percent-encoded token: \"***\"");
}

// The ways libpq takes a password, through a writer process with its own environment.
struct PasswordCase {
    const char* name;
    const char* pgpassword;    // nullptr: unset
    const char* pgpass_line;   // nullptr: no password file
    int status;
    const char* message;     // in the refusal, after the socket
    const char* from_file;   // what libpq adds when the password came from the file
};

const PasswordCase password_cases[] = {
    {"pgpassword", "line-secret", nullptr, 0, "", ""},
    {"pgpassfile", nullptr, "*:*:*:wx:line-secret", 0, "", ""},
    {"wrong_pgpassword", "not-the-one", nullptr, 3, "FATAL:  password authentication failed for user \"wx\"",
     ""},
    {"wrong_pgpassfile", nullptr, "*:*:*:wx:not-the-one", 3,
     "FATAL:  password authentication failed for user \"wx\"", "; password retrieved from file \""},
    {"none", nullptr, nullptr, 3, "fe_sendauth: no password supplied", ""},
};

TEST_F(PostgresRefusals, PasswordsComeTheWayLibpqTakesThem) {
    TempDir dir;
    for (const PasswordCase& c : password_cases) {
        SCOPED_TRACE(c.name);
        std::string passfile = dir.file(std::string(c.name) + ".pgpass");
        if (c.pgpass_line) {
            std::ofstream(passfile) << c.pgpass_line << "\n";
            chmod(passfile.c_str(), 0600);
        }
        Environment environment = {"PGPASSFILE=" + passfile, "HOME=" + dir.path()};
        environment.push_back(c.pgpassword ? std::string("PGPASSWORD=") + c.pgpassword : "PGPASSWORD");
        Finished done = run_program({writer_program(), server.uri(database), c.name, "3"}, environment);
        EXPECT_EQ(done.status, c.status) << done.err;
        if (c.status != 0) {
            EXPECT_EQ(done.err, "results database " + server.uri(database) +
                                    ": connection to server on socket \"" + server.socket_dir() +
                                    "/.s.PGSQL.5432\" failed: " + c.message +
                                    (*c.from_file ? c.from_file + passfile + "\"" : "") + "\n");
            EXPECT_EQ(done.err.find("not-the-one"), std::string::npos);
        }
    }
    EXPECT_EQ(server.rows(database,
                          "SELECT s.name, COUNT(st.id) FROM stations s JOIN runs r ON r.station_id = s.id "
                          "JOIN steps st ON st.run_id = r.id GROUP BY s.name ORDER BY s.name"),
              (Rows{"pgpassfile|3", "pgpassword|3"}));
}

TEST_F(PostgresRefusals, LostConnectionEndsTheSinkAndLeavesTheRunInterrupted) {
    auto sink = report::open_results_db(server.uri(database, PostgresServer::password));
    ASSERT_TRUE(sink->ok()) << sink->error();
    sink->run_start(sample_run("station-1", ""));
    report::AdapterRecord adapter = sample_adapter();
    sink->adapter(adapter);
    sink->step(adapter, sample_step(1));
    ASSERT_TRUE(sink->ok()) << sink->error();
    server.rows("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'wx'");
    sink->step(adapter, sample_step(2));
    sink->run_end(sample_end());
    EXPECT_FALSE(sink->ok());
    EXPECT_TRUE(sink->error().starts_with("results database " + server.uri(database) + ": connection lost: "))
        << sink->error();
    EXPECT_EQ(server.rows(database,
                          "SELECT r.interrupted, COUNT(s.id) FROM runs r JOIN steps s ON s.run_id = r.id "
                          "GROUP BY r.interrupted"),
              Rows{"1|1"});
}

}   // namespace
}   // namespace report_test
