// wxtest-batch with --db and --html, as a line runs it: four stations writing into one
// server at once, a run stopped by SIGTERM in the middle of a step, and every refusal of
// the database as a message and exit bit 64 with the other reports still whole.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "report/db_target.h"
#include "report/results/backends.h"

namespace report_test {
namespace {

using Rows = std::vector<std::string>;
using nlohmann::json;

constexpr int exit_report = 64;

// A step as both the JSON Lines and the database say it: adapter, iteration, test, mode,
// first length, verdict, message, bytes sent.
std::string json_step(const json& step) {
    // The columns must stay in the order of the SELECT in stored_steps, joined by the '|' that
    // rows() uses. A basic step has no mode, size or byte count in the JSON, and 0 is put in their
    // place to match the stored row.
    std::ostringstream row;
    row << step.at("mac").get<std::string>() << '|' << step.at("iteration") << '|'
        << step.at("test").get<std::string>() << '|' << step.value("mode", 0) << '|'
        << (step.contains("size") ? step["size"].at("start").get<int>() : 0) << '|'
        << step.at("verdict").get<std::string>() << '|' << step.at("message").get<std::string>() << '|'
        << step.value("tx_bytes", 0);
    return row.str();
}

// Ends inside an open quote: the caller appends the station's name, the closing quote and any
// ORDER BY.
constexpr const char* stored_steps =
    "SELECT a.mac, st.iteration, st.test, st.mode, st.size_start, st.verdict, st.message, st.tx_bytes "
    "FROM steps st JOIN adapters a ON a.id = st.adapter_id JOIN runs r ON r.id = st.run_id "
    "JOIN stations s ON s.id = r.station_id WHERE s.name = '";

std::vector<std::string> with_program(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {WXTEST_BATCH_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Four processes at once, two of them with two cards; one advanced step a card at 10 Mbit/s
// is enough to give every station rows of each kind.
TEST(BatchResults, FourStationsWriteIntoOneServerAtOnce) {
    PostgresServer& server = PostgresServer::instance();
    std::string database = server.new_database();
    TempDir dir;
    std::string passfile = dir.file("pgpass");
    std::ofstream(passfile) << "*:*:*:wx:" << PostgresServer::password << "\n";
    chmod(passfile.c_str(), 0600);
    const char* benches[] = {"base=300,340", "base=300 fault=wire-noise:10",
                             "base=300; base=320 fault=reset:08=36", "base=310 io=byte"};
    std::vector<std::unique_ptr<Started>> stations;
    for (int i = 0; i < 4; ++i) {
        std::string name = "line-" + std::to_string(i + 1);
        stations.push_back(std::make_unique<Started>(
            with_program({"--station", name, "--modes", "2", "--sizes", "1514", "--seconds", "1", "--db",
                          server.uri(database), "--spool", dir.file(name + ".spool"), "--json",
                          dir.file(name + ".jsonl")}),
            // Four stations are four machines, each with its spool; the server's time for
            // a call and the run's end are generous, as this one host runs all four and
            // their first schema statements wait on each other.
            Environment{std::string("WXTEST_SIM=") + benches[i], "PGPASSFILE=" + passfile, "PGPASSWORD",
                        "WXTEST_BATCH_TIMING=call=30000", "WXTEST_BATCH_SIGNAL_MS=1000,40000"}));
    }
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(benches[i]);
        Finished done = stations[i]->wait();
        std::string name = "line-" + std::to_string(i + 1);
        std::vector<json> lines = json_lines(dir.file(name + ".jsonl"));
        std::vector<json> end = events(lines, "run-end");
        ASSERT_EQ(end.size(), 1u) << done.err;
        EXPECT_EQ(done.status, end[0].at("exit_code").get<int>());
        EXPECT_EQ(done.status & exit_report, 0) << done.err;
        EXPECT_EQ(server.rows(database,
                              "SELECT r.verdict, r.exit_code, r.interrupted FROM runs r JOIN stations s "
                              "ON s.id = r.station_id WHERE s.name = '" +
                                  name + "'"),
                  Rows{end[0].at("verdict").get<std::string>() + "|" + std::to_string(done.status) + "|0"});
        Rows expected;
        for (const json& step : events(lines, "step")) expected.push_back(json_step(step));
        EXPECT_EQ(expected.size(), (i == 0 || i == 2 ? 2u : 1u) * 4u);
        EXPECT_EQ(server.rows(database, stored_steps + name + "' ORDER BY st.id"), expected);
        std::vector<json> adapters = events(lines, "unit");
        EXPECT_EQ(server.rows(database,
                              "SELECT COUNT(*) FROM adapters a JOIN runs r ON r.id = a.run_id JOIN "
                              "stations s ON s.id = r.station_id WHERE s.name = '" +
                                  name + "'"),
                  Rows{std::to_string(adapters.size())});
    }
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*), COUNT(DISTINCT station_id) FROM runs"), Rows{"4|4"});
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*) FROM steps"), Rows{"24"});
    // The ratio is stored to the last bit of the figure the batch measured.
    std::vector<json> first = events(json_lines(dir.file("line-1.jsonl")), "step");
    Rows ratio = server.rows(database,
                             "SELECT ratio FROM steps st JOIN runs r ON r.id = st.run_id JOIN stations s "
                             "ON s.id = r.station_id WHERE s.name = 'line-1' AND st.test = 'advanced' "
                             "ORDER BY st.id LIMIT 1");
    ASSERT_EQ(ratio.size(), 1u);
    const auto advanced =
        std::find_if(first.begin(), first.end(), [](const json& s) { return s.at("test") == "advanced"; });
    ASSERT_NE(advanced, first.end());
    EXPECT_EQ(std::stod(ratio[0]), advanced->at("ratio").get<double>());
}

class BatchInterrupted : public testing::TestWithParam<std::string> {};

TEST_P(BatchInterrupted, SigtermMidStepLeavesTheFinishedStepsAndTheMark) {
    std::unique_ptr<Backend> backend = make_backend(GetParam());
    std::string target = backend->fresh_target();
    TempDir dir;
    // A day per advanced step means the run cannot finish by itself before the signal.
    Started batch(with_program({"--station", "line-1", "--seconds", "86400", "--db", target, "--json",
                                dir.file("run.jsonl"), "--html", dir.file("run.html")}),
                  Environment{"WXTEST_SIM"});
    // The advanced step is under way once its first second is reported.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the JSON Lines file for the first interval event. If none comes within the deadline,
    // the signal is sent anyway and the checks below report what was stored.
    while (std::chrono::steady_clock::now() < deadline &&
           events(json_lines(dir.file("run.jsonl")), "interval").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    batch.signal(SIGTERM);
    Finished done = batch.wait();
    EXPECT_EQ(done.status, 128 + SIGTERM) << done.err;
    // COUNT(ended_at) skips nulls, so the final 1 says that there is one such run and that its end
    // time was written. A second run would add a row or raise the count.
    EXPECT_EQ(backend->rows(target,
                            "SELECT interrupted, verdict, exit_code, COUNT(ended_at) FROM runs "
                            "GROUP BY interrupted, verdict, exit_code"),
              Rows{"1|interrupted|143|1"});
    // The three basic steps finished before the signal and keep their verdicts; the step that was
    // cut short is stored too, with a verdict of its own.
    EXPECT_EQ(backend->rows(target, "SELECT test, mode, verdict FROM steps ORDER BY id"),
              (Rows{"identity|0|pass", "reset-values|0|pass", "loopback|0|pass", "advanced|4|interrupted"}));
    Rows elapsed = backend->rows(target, "SELECT elapsed_ms FROM steps WHERE test = 'advanced'");
    ASSERT_EQ(elapsed.size(), 1u);
    // The signal followed the report of the first full second, so less than 1000 ms would mean
    // that the figures gathered so far were lost.
    EXPECT_GE(std::stoll(elapsed[0]), 1000);   // its figures so far
    std::ifstream page(dir.file("run.html"));
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(page), {})
                  .find("<td class=\"interrupted\">interrupted</td>"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Databases, BatchInterrupted, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// A refusal through the program: the basic test passes, so the exit code is the report's
// bit alone; the JSON Lines and the HTML page are whole; the message names the database.
// An outage instead (`message` empty) is no failure: the run waits in the spool, and says so.
void expect_refused(const std::vector<std::string>& prefix, const std::string& target,
                    const std::string& message, const Environment& environment = {}) {
    const bool outage = message.empty();
    TempDir dir;
    chmod(dir.path().c_str(), 01777);   // the reports' place, writable to an unprivileged run too
    // The prefix comes first, so that setpriv or unshare starts the batch program and passes its
    // exit status on.
    std::vector<std::string> argv = prefix;
    for (const std::string& arg :
         with_program({"--tests", "basic", "--db", target, "--spool", dir.file("spool.sqlite"), "--json",
                       dir.file("run.jsonl"), "--html", dir.file("run.html")}))
        argv.push_back(arg);
    Environment with_bench = environment;
    // Removing the variable keeps a bench set in the developer's shell from changing the outcome.
    with_bench.push_back("WXTEST_SIM");
    Finished done = run_program(argv, with_bench);
    const int status = outage ? 0 : exit_report;
    EXPECT_EQ(done.status, status) << done.err;
    if (!outage) {
        EXPECT_NE(done.err.find(message + "; the run waits in the spool"), std::string::npos) << done.err;
    }
    // The same sentence is expected on standard output and in the run-end event, with the target's
    // password taken out.
    const std::string waits = "stored in the spool; 1 run waits for " + report::redact_password(target);
    EXPECT_NE(done.out.find("exit code " + std::to_string(status) + "; " + waits), std::string::npos)
        << done.out;
    std::vector<json> lines = json_lines(dir.file("run.jsonl"));
    ASSERT_EQ(events(lines, "run-end").size(), 1u);
    EXPECT_EQ(events(lines, "run-end")[0].at("exit_code"), status);
    EXPECT_EQ(events(lines, "run-end")[0].at("stored"), waits);
    // A refused database must not cost any steps: the three basic ones are still in the file.
    EXPECT_EQ(events(lines, "step").size(), 3u);
    EXPECT_TRUE(std::filesystem::exists(dir.file("run.html")));
}

TEST(BatchResults, RefusedServerIsExitBit64AndAMessage) {
    PostgresServer& server = PostgresServer::instance();
    std::string database = server.new_database();
    TempDir nowhere;
    std::string socket =
        "connection to server on socket \"" + server.socket_dir() + "/.s.PGSQL.5432\" failed: ";
    {
        // A connection string libpq does not read is the command line's fault: nothing runs.
        SCOPED_TRACE("bad URI");
        TempDir refused;
        // The run ends with status 1, not 64, and the absent JSON file shows that the target is
        // checked before any output is opened.
        Finished done =
            run_program(with_program({"--tests", "basic", "--db", server.uri(database) + "&frobnicate=1",
                                      "--json", refused.file("run.jsonl")}),
                        {"WXTEST_SIM"});
        EXPECT_EQ(done.status, 1) << done.err;
        EXPECT_NE(done.err.find("--db: " + server.uri(database) +
                                "&frobnicate=1: invalid URI query parameter: \"frobnicate\""),
                  std::string::npos)
            << done.err;
        EXPECT_FALSE(std::filesystem::exists(refused.file("run.jsonl")));
    }
    {
        SCOPED_TRACE("server down: an outage");
        // An empty directory holds no server socket, so the connection fails as it would with a
        // stopped server. The empty message tells expect_refused to treat this as an outage, with
        // exit status 0.
        expect_refused({}, "postgresql://wx@/results?host=" + nowhere.path(), "");
    }
    {
        SCOPED_TRACE("wrong password");
        // The target contains the wrong password while the expected message has the URI without
        // one, so this also checks that a refused password is not printed.
        expect_refused({}, server.uri(database, "wrong-pass"),
                       "results database " + server.uri(database) + ": " + socket +
                           "FATAL:  password authentication failed for user \"wx\"");
    }
}

TEST(BatchResults, RefusedFileIsExitBit64AndAMessage) {
    TempDir dir;
    std::string file = dir.file("results.sqlite");
    // The first run creates a good database, so the later refusal can come only from the file's
    // permissions.
    ASSERT_EQ(run_program(with_program({"--tests", "basic", "--db", file}), {"WXTEST_SIM"}).status, 0);
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    {
        SCOPED_TRACE("read-only file");
        // Root may write to a read-only file regardless of its mode, hence the unprivileged
        // prefix.
        expect_refused(unprivileged_prefix(), file, "results database " + file + ": the file is read-only");
    }
    {
        SCOPED_TRACE("full disk: an outage");
        // A file system of its own, filled to the last block, in a mount namespace.
        TempDir full;
        // Status 90 is kept for a failed mount, so it can be told apart from the batch's own exit
        // codes. dd stops when the space runs out, which is the aim, so its status is not checked.
        // exec then turns the shell into the program given as arguments; the extra "sh" in the
        // prefix fills $0.
        std::string script = "mount -t tmpfs -o size=256k tmpfs '" + full.path() +
                             "' || exit 90\ndd if=/dev/zero of='" + full.path() +
                             "/fill' bs=4096 2>/dev/null\nexec \"$@\"\n";
        std::vector<std::string> prefix = {"unshare", getuid() == 0 ? "-m" : "-Urm", "sh", "-c", script,
                                           "sh"};
        // Tries the same script with "true" as the program. The mount lives in that process's
        // namespace and goes with it, so the real run below starts from an unmounted directory.
        Finished probe =
            run_program({"unshare", getuid() == 0 ? "-m" : "-Urm", "sh", "-c", script, "sh", "true"});
        if (probe.status == 90) GTEST_SKIP() << "no mount namespace here: " << probe.err;
        // Only the results file is on the full file system. The spool is in expect_refused's own
        // directory, where there is still room for the run to wait.
        expect_refused(prefix, full.file("results.sqlite"), "");   // an outage: the run waits
    }
}

TEST(BatchResults, SpoolThatCannotBeOpenedTestsNothingAndIsExitBit64AndAMessage) {
    TempDir dir;
    // A file the rule of every output lets through (a regular file) that SQLite cannot use.
    std::ofstream(dir.file("spool.sqlite")) << "not a database, but long enough to have a header of its own";
    Finished done = run_program(with_program({"--tests", "basic", "--db", dir.file("results.sqlite"),
                                              "--spool", dir.file("spool.sqlite")}),
                                {"WXTEST_SIM"});
    EXPECT_EQ(done.status, exit_report) << done.err;
    // A station that cannot keep its results tests nothing.
    EXPECT_EQ(done.err,
              "wxtest-batch: the spool " + dir.file("spool.sqlite") +
                  ": file is not a database; nothing was tested, since its results could not be kept\n");
    EXPECT_NE(done.out.find("INTERRUPTED: 0 steps, 0 passed"), std::string::npos) << done.out;
    // Nothing reached the database, and the summary does not say it did.
    EXPECT_NE(done.out.find("exit code 64; not all stored in " + dir.file("results.sqlite") +
                            ": the spool could not be written\n"),
              std::string::npos)
        << done.out;
    EXPECT_FALSE(std::ifstream(dir.file("results.sqlite")).good());
}

TEST(BatchResults, PasswordNeverInAMessageTheReportsOrTheStoredOptions) {
    PostgresServer& server = PostgresServer::instance();
    std::string database = server.new_database();
    TempDir dir;
    // The password is put in the URI here so that there is something to leak; the other checks
    // look for this exact text.
    std::string uri = server.uri(database, PostgresServer::password);
    Finished done =
        run_program(with_program({"--tests", "basic", "--db", uri, "--json", dir.file("run.jsonl"), "--junit",
                                  dir.file("run.xml"), "--html", dir.file("run.html")}),
                    {"WXTEST_SIM"});
    ASSERT_EQ(done.status, 0) << done.err;
    Rows options = server.rows(database, "SELECT options FROM runs");
    ASSERT_EQ(options.size(), 1u);
    // The options keep the target in its form without the password, so a reader of the database
    // still sees where the run was sent.
    EXPECT_NE(options[0].find("\"db\":\"" + server.uri(database) + "\""), std::string::npos) << options[0];
    for (const char* file : {"run.jsonl", "run.xml", "run.html"}) {
        std::ifstream in(dir.file(file));
        std::string text(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(text.find(PostgresServer::password), std::string::npos) << file;
    }
    // The streams and the stored options are searched as well as the files, since the target
    // appears in the summary line too.
    for (const std::string& text : {done.out, done.err, options[0]})
        EXPECT_EQ(text.find(PostgresServer::password), std::string::npos);
}

}   // namespace
}   // namespace report_test
