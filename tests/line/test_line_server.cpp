// wxtest-line against real databases that batch processes fill while it serves: the pages
// as a client and as headless Chromium see them, the metrics as a real Prometheus scrapes
// them, and what it refuses (methods, paths, large requests, too many connections, SQL in a
// search); a database that is away or of a schema it does not read, and its return.
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include "batch/options.h"

#include "line/pages.h"
#include "report/db_connection.h"
#include "report/db_target.h"
#include "report/html_report.h"
#include "report/results.h"
#include "report/results/samples.h"
#include "report/results/support.h"
#include "report/results_db.h"

namespace line_test {
namespace {

using namespace report_test;
using namespace std::chrono_literals;

// A wxtest-line of the test's own on a free port of 127.0.0.1, its figures refreshed every second.
class LineServer {
public:
    explicit LineServer(const std::string& target, const Environment& environment = {},
                        const std::vector<std::string>& options = {})
        : started_(with(options,
                        {WXTEST_LINE_PROGRAM, "--db", target, "--listen", "127.0.0.1:0", "--refresh", "1"}),
                   environment) {
        if (!started_.wait_for_output("/\n", 60s)) throw std::runtime_error("wxtest-line did not start");
        std::smatch port;
        std::string out = started_.output();
        if (!std::regex_search(out, port, std::regex("127\\.0\\.0\\.1:([0-9]+)/")))
            throw std::runtime_error("no port in: " + out);
        port_ = std::stoi(port[1]);
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    Started& process() { return started_; }

    // The response to a GET (status 0: no answer).
    httplib::Response get(const std::string& path, const httplib::Headers& headers = {}) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(60, 0);
        auto result = client.Get(path.c_str(), headers);
        if (!result) {
            httplib::Response none;
            none.status = 0;
            return none;
        }
        return *result;
    }

private:
    static std::vector<std::string> with(const std::vector<std::string>& options,
                                         std::vector<std::string> argv) {
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }
    Started started_;
    int port_ = 0;
};

// Each station's own spool, as on a line: one per station and database.
std::string spool_of(const std::string& station, const std::string& target) {
    static TempDir spools;
    return spools.file(std::to_string(std::hash<std::string>{}(station + "\n" + target)) + ".sqlite");
}

// The batch's basic tests of one unit at one station into `target`.
std::vector<std::string> batch_argv(const std::string& target, const std::string& station,
                                    const std::string& serial) {
    return {WXTEST_BATCH_PROGRAM,     "--tests",  "basic", "--station", station, "--operator",
            "op-" + station,          "--serial", serial,  "--db",      target,  "--spool",
            spool_of(station, target)};
}

Environment bench(const std::string& sim, const Environment& more = {}) {
    Environment environment = more;
    environment.push_back("WXTEST_SIM=" + sim);
    return environment;
}

// A unit whose EEPROM never answers fails its identity step.
constexpr const char* FAILING_BENCH = "base=300 fault=eeprom-busy";
constexpr const char* GOOD_BENCH = "base=300";
constexpr const char* HOSTILE_STATION = "st-<4>&\"'";
constexpr const char* HOSTILE_SERIAL = "SN<script>alert(1)</script>";

// Waits until `done` holds, polling; false after the time-out.
template <class Condition>
bool eventually(Condition done, std::chrono::seconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

// What headless Chromium makes of a page, scripts run: its DOM.
std::string dumped_dom(const std::string& url) {
    TempDir profile;
    std::vector<std::string> argv = headless_chromium(profile.path(), {"--dump-dom"}, url);
    Finished done = run_program(argv);
    EXPECT_EQ(done.status, 0) << done.err;
    return done.out;
}

// /metrics once it holds every line of `lines` (its figures are read every --refresh
// second), or as it is after the time-out.
std::string metrics_with(const LineServer& server, const std::vector<std::string>& lines) {
    std::string body;
    eventually([&] {
        body = server.get("/metrics").body;
        return std::all_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return body.find(line) != std::string::npos; });
    });
    return body;
}

// What promtool's check of Prometheus's text format and naming conventions says of `body`
// ("" when it finds nothing).
std::string promtool_findings(const std::string& body) {
    TempDir dir;
    std::ofstream(dir.file("metrics.txt")) << body;
    Finished checked = run_program(
        {"sh", "-c", "exec /usr/bin/promtool check metrics <\"$0\" 2>&1", dir.file("metrics.txt")});
    return checked.status == 0 && checked.out.empty()
               ? ""
               : "status " + std::to_string(checked.status) + ": " + checked.out;
}

// A run's --html page as the line serves it: its style sheet linked, the line's links first
// and the run's state said.
void as_line_page(const std::string& html_path, std::string& page) {
    std::ifstream file(html_path);
    page.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    const size_t style = page.find("<style>"), style_end = page.find("</style>\n");
    ASSERT_NE(style_end, std::string::npos);
    page.replace(style, style_end + 9 - style, line::head_links());
    page.insert(page.find("<body>\n") + 7, line::navigation());
    page.insert(page.find("<dt>Ended</dt>"), "<dt>State</dt><dd>ended</dd>\n");
}

class LineOverDatabase : public ::testing::TestWithParam<std::string> {
protected:
    std::string fresh_target() {
        if (GetParam() == "sqlite") return dir_.file("results.sqlite");
        PostgresServer& server = PostgresServer::instance();
        database_ = server.new_database();
        return server.uri(database_, PostgresServer::password);
    }
    // The rows of a query of the fresh target's database, columns joined by '|'.
    std::vector<std::string> rows(const std::string& target, const std::string& sql) const {
        return GetParam() == "sqlite" ? sqlite_rows(target, sql)
                                      : PostgresServer::instance().rows(database_, sql);
    }
    // PGPASSWORD and PGPASSFILE of the test's environment stay out of its processes.
    Environment environment() const { return {"PGPASSWORD", "PGPASSFILE"}; }
    TempDir dir_;
    std::string database_;
};

// Four stations store their runs while the server runs; the pages and metrics show them,
// a retest counts for the final yield and not the first-pass one, hostile names come out
// escaped, and Chromium's DOM has the same figures.
TEST_P(LineOverDatabase, FourStationsOnThePagesAndMetrics) {
    const std::string target = fresh_target();
    // The schema is there before the server starts reading.
    ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-A"), bench(GOOD_BENCH, environment())).status, 0);
    LineServer server(target, environment());
    const std::pair<const char*, const char*> stations[] = {
        {"st-2", "SN-B"}, {"st-3", "SN-C"}, {HOSTILE_STATION, HOSTILE_SERIAL}, {"st-1", "SN-D"}};
    std::vector<std::unique_ptr<Started>> batches;
    for (const auto& [station, serial] : stations)
        batches.push_back(std::make_unique<Started>(
            batch_argv(target, station, serial),
            bench(std::string(station) == "st-3" ? FAILING_BENCH : GOOD_BENCH, environment())));
    for (auto& batch : batches) {
        Finished done = batch->wait();
        EXPECT_TRUE(done.status == 0 || done.status == 4) << done.out << done.err;
    }

    httplib::Response line = server.get("/");
    ASSERT_EQ(line.status, 200) << line.body;
    for (const char* name :
         {"<td>st-1</td>", "<td>st-2</td>", "<td>st-3</td>", "<td>st-&lt;4&gt;&amp;&quot;&#39;</td>"})
        EXPECT_NE(line.body.find(name), std::string::npos) << name;
    EXPECT_EQ(line.body.find("<script>alert"), std::string::npos);
    EXPECT_NE(line.body.find("<td>st-2</td><td class=\"idle\">idle</td><td>op-st-2</td>"), std::string::npos)
        << line.body;
    EXPECT_NE(line.body.find("SN&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(
        line.body.find("<tr><td>st-3</td><td class=\"number\">1</td><td class=\"number first-pass\">0.0 "
                       "%</td><td class=\"number final\">0.0 %</td></tr>"),
        std::string::npos)
        << line.body;
    EXPECT_NE(
        line.body.find("<tr><td>st-1</td><td class=\"number\">2</td><td class=\"number first-pass\">100.0 "
                       "%</td><td class=\"number final\">100.0 %</td></tr>"),
        std::string::npos);
    EXPECT_NE(line.body.find("Units tested in the last hour: <span id=\"last-hour-count\" class=\"count\" "
                             "data-live>5</span>"),
              std::string::npos);
    // The Pareto's one failed unit, by its cause.
    EXPECT_NE(
        line.body.find("<code>identity.eeprom</code> <span class=\"example\">e.g. EEPROM ERR</span></td>"
                       "<td class=\"number\">1</td>"),
        std::string::npos);

    // What the page's script refreshes: the page's own live parts, and nothing of the rest (the
    // chart's hours may move on between the two reads, so the yields are compared by a row).
    httplib::Response figures = server.get("/figures.json");
    ASSERT_EQ(figures.status, 200);
    EXPECT_EQ(figures.get_header_value("Content-Type"), "application/json");
    const nlohmann::json live = nlohmann::json::parse(figures.body).at("live");
    for (const char* id : {"stations", "pareto", "last-hour-count"})
        EXPECT_NE(line.body.find(live.at(id).get<std::string>()), std::string::npos) << id << ": " << live;
    EXPECT_NE(live.at("yield").get<std::string>().find("<tr><td>st-1</td><td class=\"number\">2</td>"),
              std::string::npos);
    EXPECT_NE(live.at("updated").get<std::string>().find("<p id=\"updated\" data-live>As of "),
              std::string::npos);
    for (const auto& [id, html] : live.items())
        EXPECT_EQ(html.get<std::string>().find("<table class=\"units\">"), std::string::npos) << id;
    EXPECT_LT(figures.body.size(), line.body.size());

    // SN-C fixed and tested again at st-3: a retest, so the first-pass yield stays 0.
    ASSERT_EQ(run_program(batch_argv(target, "st-3", "SN-C"), bench(GOOD_BENCH, environment())).status, 0);
    line = server.get("/");
    EXPECT_NE(
        line.body.find("<tr><td>st-3</td><td class=\"number\">2</td><td class=\"number first-pass\">0.0 "
                       "%</td><td class=\"number final\">100.0 %</td></tr>"),
        std::string::npos)
        << line.body;
    httplib::Response unit = server.get("/unit?q=SN-C");
    ASSERT_EQ(unit.status, 200);
    const size_t first = unit.body.find("<td class=\"fail\">fail</td><td class=\"number\">0</td>"),
                 second = unit.body.find("<td class=\"pass\">pass</td><td class=\"number\">1</td>");
    EXPECT_NE(first, std::string::npos) << unit.body;
    EXPECT_NE(second, std::string::npos);
    EXPECT_LT(first, second);   // oldest first
    std::smatch run_link;
    ASSERT_TRUE(std::regex_search(unit.body, run_link, std::regex("href=\"(/run/[0-9]+)\"")));
    httplib::Response run = server.get(run_link[1]);
    ASSERT_EQ(run.status, 200);
    EXPECT_NE(run.body.find("<p class=\"banner fail\">"), std::string::npos);
    EXPECT_NE(run.body.find("<link rel=\"stylesheet\" href=\"/style.css\">"), std::string::npos);

    // SN-C's second test is a test and not a first test; every verdict of a station shown.
    const std::vector<std::string> counted = {
        "wxtest_database_up 1\n",
        "wxtest_units_total{station=\"st-1\",product=\"\",verdict=\"pass\"} 2\n",
        "wxtest_units_total{station=\"st-1\",product=\"\",verdict=\"fail\"} 0\n",
        "wxtest_units_total{station=\"st-3\",product=\"\",verdict=\"fail\"} 1\n",
        "wxtest_units_total{station=\"st-3\",product=\"\",verdict=\"pass\"} 1\n",
        "wxtest_units_total{station=\"st-<4>&\\\"'\",product=\"\",verdict=\"pass\"} 1\n",
        "wxtest_first_tests_total{station=\"st-3\",product=\"\",verdict=\"fail\"} 1\n",
        "wxtest_first_tests_total{station=\"st-3\",product=\"\",verdict=\"pass\"} 0\n",
        "wxtest_first_tests_total{station=\"st-1\",product=\"\",verdict=\"pass\"} 2\n",
        "wxtest_unit_failures_total{station=\"st-3\",product=\"\",cause=\"identity.eeprom\"} 1\n",
        "wxtest_station_state{station=\"st-2\",state=\"idle\"} 1\n"};
    const std::string metrics = metrics_with(server, counted);
    for (const std::string& line : counted)
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    EXPECT_EQ(promtool_findings(metrics), "") << metrics;
    // Heartbeats as the time they were, by the database's clock: within a minute of now.
    std::smatch heartbeat;
    ASSERT_TRUE(std::regex_search(
        metrics, heartbeat,
        std::regex("\nwxtest_station_heartbeat_timestamp_seconds\\{station=\"st-2\"\\} ([0-9.]+)\n")))
        << metrics;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(std::stod(heartbeat[1]), now, 60);
    for (const char* gone : {"_last_hour", "_age_seconds", "wxtest_units_tested_total"})
        EXPECT_EQ(metrics.find(gone), std::string::npos) << gone;
    EXPECT_EQ(server.get("/healthz").status, 200);

    std::string dom = dumped_dom(server.url("/"));
    EXPECT_NE(dom.find("<td>st-&lt;4&gt;&amp;\"'</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td class=\"number final\">100.0 %</td>"), std::string::npos);
    EXPECT_EQ(dom.find("<script>alert"), std::string::npos);
}

// The state in the cell after a row's first cells `before` (as HTML) on `page`; "" when none.
std::string state_after(const std::string& page, const std::string& before) {
    std::smatch state;
    return std::regex_search(page, state, std::regex(before + "<td class=\"([a-z]+)\">([a-z]+)</td>")) &&
                   state[1] == state[2]
               ? state[1].str()
               : std::string();
}

// A station testing while its run goes on, then SIGKILLed: once its heartbeat is older than
// --lost-after, its run is lost on the line page (the station and the last hour's unit), the
// unit's history, the run's page (no end time, no exit code) and in the metrics.
TEST_P(LineOverDatabase, AKilledRunIsLostOnEveryPage) {
    const std::string target = fresh_target();
    ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-A"), bench(GOOD_BENCH, environment())).status, 0);
    // Heartbeats every 300 ms: a live run is never 3 seconds silent.
    LineServer server(target, environment(), {"--lost-after", "3"});
    auto line_state = [&] { return state_after(server.get("/").body, "<tr><td>st-1</td>"); };
    auto unit_state = [&](const std::string& page) {
        return state_after(page, "<td><a href=\"/unit\\?q=SN-B\">SN-B</a></td><td>[0-9a-f:]*</td>");
    };
    EXPECT_EQ(line_state(), "idle");
    Started running(
        {WXTEST_BATCH_PROGRAM, "--tests", "advanced", "--seconds", "600", "--clock", "real", "--station",
         "st-1", "--serial", "SN-B", "--db", target, "--spool", spool_of("st-1", target)},
        bench(GOOD_BENCH, [&] {
            Environment quick = environment();
            quick.push_back("WXTEST_BATCH_TIMING=heartbeat=300");
            return quick;
        }()));
    EXPECT_TRUE(eventually([&] { return line_state() == "testing"; }));
    EXPECT_TRUE(eventually([&] { return unit_state(server.get("/unit?q=SN-B").body) == "testing"; }));
    running.signal(SIGKILL);
    running.wait();
    EXPECT_TRUE(eventually([&] { return line_state() == "lost"; }));

    EXPECT_EQ(unit_state(server.get("/").body), "lost");   // the last hour's units
    const httplib::Response unit = server.get("/unit?q=SN-B");
    EXPECT_EQ(unit_state(unit.body), "lost") << unit.body;
    std::smatch run_link;
    ASSERT_TRUE(std::regex_search(unit.body, run_link, std::regex("href=\"(/run/[0-9]+)\"")));
    const httplib::Response run = server.get(run_link[1]);
    ASSERT_EQ(run.status, 200);
    EXPECT_NE(
        run.body.find("<p class=\"banner lost\">LOST: its station went silent before the run&#39;s end</p>"),
        std::string::npos)
        << run.body;
    EXPECT_NE(run.body.find("<dt>State</dt><dd>lost</dd>"), std::string::npos);
    EXPECT_NE(run.body.find(", serial SN-B: lost</h2>"), std::string::npos);
    // No time read as the epoch (the date, as the options' paths may hold any digits).
    for (const char* never : {"1970-01-01", "<dt>Ended</dt>", "<dt>Exit code</dt>", "<dt>Verdict</dt>"})
        EXPECT_EQ(run.body.find(never), std::string::npos) << never;

    // The unit reached no verdict: it is not counted as tested.
    const std::vector<std::string> lost = {
        "wxtest_station_state{station=\"st-1\",state=\"lost\"} 1\n",
        "wxtest_station_state{station=\"st-1\",state=\"testing\"} 0\n",
        "wxtest_station_state{station=\"st-1\",state=\"idle\"} 0\n",
        "wxtest_units_total{station=\"st-1\",product=\"\",verdict=\"pass\"} 1\n"};
    const std::string metrics = metrics_with(server, lost);
    for (const std::string& line : lost) EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;

    // The database's own view says lost too, by its threshold of a minute: a heartbeat two
    // minutes old (the run's, as the station left it, moved back) is lost for both.
    const std::string two_minutes_ago = report::rfc3339_utc(std::chrono::system_clock::now() - 120s);
    const std::string update =
        "UPDATE runs SET heartbeat_at = '" + two_minutes_ago + "' WHERE state = 'running'";
    rows(target, update);
    EXPECT_EQ(rows(target, "SELECT state FROM run_states ORDER BY run_id"),
              (std::vector<std::string>{"ended", "lost"}));
    EXPECT_EQ(line_state(), "lost");
}

// Serials, an operator and a station with blanks, quotes and '=' are stored, written and
// shown as they were given: in the database's columns and its stored options, in JSON
// Lines and on the run's page; the password of --db is in none of them.
TEST_P(LineOverDatabase, ValuesReadBackAsGiven) {
    const std::string target = fresh_target();
    const std::string serial = "300=SN \"A\" 1,310=S=N'B", station = "line 1 \"east\"=x",
                      operator_id = "op=7 'night'";
    TempDir dir;
    Finished done = run_program(
        {WXTEST_BATCH_PROGRAM, "--tests", "basic", "--serial", serial, "--operator", operator_id, "--station",
         station, "--db", target, "--spool", spool_of(station, target), "--json", dir.file("run.jsonl")},
        bench("base=300; base=310", environment()));
    ASSERT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_EQ(rows(target, "SELECT serial, operator FROM units ORDER BY socket"),
              (std::vector<std::string>{"SN \"A\" 1|" + operator_id, "S=N'B|" + operator_id}));
    EXPECT_EQ(rows(target, "SELECT name FROM stations"), std::vector<std::string>{station});
    const std::vector<std::string> stored = rows(target, "SELECT options FROM runs");
    ASSERT_EQ(stored.size(), 1u);
    std::ifstream lines(dir.file("run.jsonl"));
    std::string run_start;
    std::getline(lines, run_start);
    for (const nlohmann::json& options :
         {nlohmann::json::parse(stored[0]), nlohmann::json::parse(run_start).at("options")}) {
        EXPECT_EQ(options.at("serial"), serial);
        EXPECT_EQ(options.at("station"), station);
        EXPECT_EQ(options.at("operator"), operator_id);
        EXPECT_EQ(options.at("db"), report::redact_password(target));
    }

    LineServer server(target, environment());
    const httplib::Response page = server.get("/run/" + rows(target, "SELECT id FROM runs")[0]);
    ASSERT_EQ(page.status, 200);
    for (const auto& [option, value] :
         {std::pair{"serial", serial}, std::pair{"station", station}, std::pair{"operator", operator_id}})
        EXPECT_NE(page.body.find("<tr><td>--" + std::string(option) + "</td><td>" +
                                 report::html_escaped(value) + "</td></tr>"),
                  std::string::npos)
            << option << page.body;
    for (const std::string& text : {stored[0], run_start, page.body, done.out, done.err})
        EXPECT_EQ(text.find(PostgresServer::password), std::string::npos);
}

// A long run, stored and written as --html writes it: step i's ratio varies with i and is
// judged against a limit with a marginal band, every 97th step fails. Its page on the line
// is the run's --html page (with the line's head, links and the run's state): the first
// kept_steps steps whole, every step in the summaries, the banner and the figures.
TEST_P(LineOverDatabase, ALongRunsPageIsItsHtmlPage) {
    const std::string target = fresh_target();
    constexpr uint32_t steps = 5000;
    {
        std::vector<std::unique_ptr<report::ReportSink>> sinks;
        sinks.push_back(report::open_results_db(target));
        sinks.push_back(report::open_html_report(dir_.file("run.html")));
        const report::RunInfo run = sample_run("st-long", report::redact_password(target));
        const report::AdapterRecord adapter = sample_adapter("SN-LONG");
        report::RunEnd end = sample_end();
        end.verdict = report::Verdict::Fail;
        end.exit_code = 16;
        for (auto& sink : sinks) {
            ASSERT_TRUE(sink->ok()) << sink->error();
            sink->run_start(run);
            sink->adapter(adapter);
        }
        for (uint32_t i = 1; i <= steps; ++i) {
            report::StepRecord step = sample_step(i, 97);
            if (step.test == "advanced") {
                step.ratio = 0.95 + 0.001 * (i % 41);
                const report::Outcome outcome = step.verdict == report::Verdict::Fail ? report::Outcome::Fail
                                                : step.ratio < 0.96 ? report::Outcome::Marginal
                                                                    : report::Outcome::Pass;
                step.marginal = outcome == report::Outcome::Marginal;
                step.measurements.push_back(
                    {"ratio", step.ratio, "ratio", {0.95, std::nullopt, 0.96, std::nullopt}, outcome});
            }
            for (auto& sink : sinks) sink->step(adapter, step);
        }
        report::UnitRecord unit = adapter;
        unit.verdict = report::UnitVerdict::Fail;
        for (auto& sink : sinks) {
            sink->unit_end(unit);
            sink->run_end(end);
            ASSERT_TRUE(sink->ok()) << sink->error();
        }
    }
    std::string expected;
    ASSERT_NO_FATAL_FAILURE(as_line_page(dir_.file("run.html"), expected));

    LineServer server(target, environment());
    const httplib::Response page = server.get("/run/" + rows(target, "SELECT id FROM runs")[0]);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body, expected);
    EXPECT_NE(page.body.find("FAIL: 51 of 5000 steps failed"), std::string::npos);
    EXPECT_NE(page.body.find("<p>4800 later steps of the run are in the summary only.</p>"),
              std::string::npos);
}

// The shipped 16-bit plan, its ratio's marginal band raised so that the longer frames pass
// only just, on a good card and a noisy one: steps that passed (their measurements a set of
// limits in the database), marginal ones and failing ones. The run's page on the line is
// its --html page, measurements, counters, figures and their limits alike.
TEST_P(LineOverDatabase, AShippedPlansRunPageIsItsHtmlPage) {
    const std::string target = fresh_target();
    std::ifstream shipped(source_dir() + "/plans/wx7300-isa16.toml");
    std::string plan((std::istreambuf_iterator<char>(shipped)), std::istreambuf_iterator<char>());
    const std::string band = "marginal_low = 0.97";
    ASSERT_NE(plan.find(band), std::string::npos);
    plan.replace(plan.find(band), band.size(), "marginal_low = 0.999");
    std::ofstream(dir_.file("plan.toml")) << plan;
    Environment environment = this->environment();
    environment.push_back("WXTEST_SIM=base=300; base=310 fault=wire-noise:3");
    const Finished done =
        run_program({WXTEST_BATCH_PROGRAM, "--plan", dir_.file("plan.toml"), "--seconds", "1", "--serial",
                     "300=WX00000001,310=WX00000002", "--station", "st-plan", "--db", target, "--spool",
                     dir_.file("spool.sqlite"), "--html", dir_.file("run.html")},
                    environment);
    ASSERT_LT(done.status, 64) << done.err;   // failing steps, and every report written
    // Each kind of advanced step is there: passed (by a set of limits), marginal, failed.
    EXPECT_EQ(
        rows(target,
             "SELECT DISTINCT verdict, marginal, CASE WHEN limits_id IS NULL THEN 0 ELSE 1 END FROM steps "
             "WHERE test = 'advanced' ORDER BY 1, 2, 3"),
        (std::vector<std::string>{"fail|0|0", "pass|0|1", "pass|1|0"}));

    std::string expected;
    ASSERT_NO_FATAL_FAILURE(as_line_page(dir_.file("run.html"), expected));
    // Where the station's results went is the station's to say.
    const size_t results = expected.find("<dt>Results</dt>");
    ASSERT_NE(results, std::string::npos);
    expected.erase(results, expected.find("</dd>\n", results) + 6 - results);
    LineServer server(target, this->environment());
    const httplib::Response page = server.get("/run/" + rows(target, "SELECT id FROM runs")[0]);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body, expected);
    EXPECT_NE(page.body.find("limit 0.95"), std::string::npos);
}

// A fixture of six cards, one of each planted fault (two sharing a MAC), and an empty
// socket, tested twice under the same serials: every failed unit is counted once by its
// cause, however many steps failed and whatever values their messages show; the line's
// Pareto, the documented query and /metrics give the same counts.
TEST_P(LineOverDatabase, ParetoCountsFailedUnitsByCause) {
    const std::string target = fresh_target();
    const std::string faults =
        "base=300 mac=02:00:57:58:73:10; base=310 mac=02:00:57:58:73:10; base=320 fault=eeprom-busy; "
        "base=330 fault=tx-stuck; base=340 fault=wire-noise:500; base=350 fault=reset:08=36; base=370";
    const std::vector<std::string> run = {WXTEST_BATCH_PROGRAM,
                                          "--seconds",
                                          "1",
                                          "--adapters",
                                          "300,310,320,330,340,350,360,370",
                                          "--serial",
                                          "300=S0,310=S1,320=S2,330=S3,340=S4,350=S5,360=S6,370=S7",
                                          "--station",
                                          "st-f",
                                          "--db",
                                          target,
                                          "--spool",
                                          spool_of("st-f", target)};
    for (int pass = 0; pass < 2; ++pass) {
        Finished done = run_program(run, bench(faults, environment()));
        ASSERT_EQ(done.status, 4 | 8 | 16) << done.out << done.err;
    }
    // Two runs: each failed unit twice, the two cards of one MAC four times.
    const std::map<std::string, int> expected = {
        {"identity.mac-duplicate", 4},  {"identity.eeprom", 2},       {"loopback.tx", 2},
        {"advanced.counter.hw-crc", 2}, {"reset-values.register", 2}, {"unit.absent", 2}};

    LineServer server(target, environment());
    httplib::Response line = server.get("/");
    ASSERT_EQ(line.status, 200);
    const size_t pareto = line.body.find("<section id=\"pareto\"");
    ASSERT_NE(pareto, std::string::npos);
    const std::string section = line.body.substr(pareto, line.body.find("</section>", pareto) - pareto);
    std::map<std::string, int> shown;
    std::vector<int> order;
    const std::regex bar(
        "<tr><td class=\"cause\"><code>([a-z.-]+)</code> <span class=\"example\">e\\.g\\. ([^<]+)</span></td>"
        "<td class=\"number\">([0-9]+)</td>");
    for (std::sregex_iterator it(section.begin(), section.end(), bar), end; it != end; ++it) {
        shown[(*it)[1]] = std::stoi((*it)[3]);
        order.push_back(std::stoi((*it)[3]));
        EXPECT_FALSE((*it)[2].str().empty());
    }
    EXPECT_EQ(shown, expected) << section;
    EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << section;   // most frequent first
    EXPECT_NE(section.find("e.g. no card answers the probe at 360"), std::string::npos);

    // The query of doc/databases.md, through the database's own tool.
    std::map<std::string, int> queried;
    const std::string query = report_test::documented_queries()[report_test::causes_today];
    const std::vector<std::string> rows = GetParam() == "sqlite" ? sqlite_rows(target, query) : [&] {
        const size_t at = target.find("@/") + 2;
        const std::string database = target.substr(at, target.find('?') - at);
        return PostgresServer::instance().rows(database, query);
    }();
    for (const std::string& row : rows) {
        const size_t first = row.find('|'), second = row.find('|', first + 1),
                     third = row.find('|', second + 1);
        queried[row.substr(first + 1, second - first - 1)] =
            std::stoi(row.substr(second + 1, third - second - 1));
    }
    EXPECT_EQ(queried, expected) << testing::PrintToString(rows);

    std::vector<std::string> counted = {
        "wxtest_units_total{station=\"st-f\",product=\"\",verdict=\"fail\"} 14\n"};
    for (const auto& [cause, count] : expected)
        counted.push_back("wxtest_unit_failures_total{station=\"st-f\",product=\"\",cause=\"" + cause +
                          "\"} " + std::to_string(count) + "\n");
    const std::string metrics = metrics_with(server, counted);
    for (const std::string& line : counted)
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;

    // As a browser renders it, every label whole, as text of the page.
    const std::string dom = dumped_dom(server.url("/"));
    for (const auto& [cause, count] : expected)
        EXPECT_NE(dom.find("<code>" + cause + "</code>"), std::string::npos) << cause;
    EXPECT_NE(dom.find("e.g. no card answers the probe at 360</span>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, LineOverDatabase, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Anything but a small GET or HEAD of a known path is refused, and every answer carries
// the headers that keep a browser to the server's own content.
TEST(LineSafety, RefusedRequestsAndHeadersOfEveryAnswer) {
    TempDir dir;
    const std::string target = dir.file("results.sqlite");
    ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-A"), bench(GOOD_BENCH)).status, 0);
    LineServer server(target);
    httplib::Client client("127.0.0.1", server.port());
    struct Case {
        const char* what;
        std::function<httplib::Result()> send;
        int status;
    };
    const std::string big(9000, 'x');
    const Case cases[] = {
        {"GET /", [&] { return client.Get("/"); }, 200},
        {"HEAD /", [&] { return client.Head("/"); }, 200},
        {"POST /", [&] { return client.Post("/", "a=1", "application/x-www-form-urlencoded"); }, 405},
        {"PUT /metrics", [&] { return client.Put("/metrics", "x", "text/plain"); }, 405},
        {"DELETE /run/1", [&] { return client.Delete("/run/1"); }, 405},
        {"OPTIONS /", [&] { return client.Options("/"); }, 405},
        {"an unknown path", [&] { return client.Get("/admin"); }, 404},
        {"a run not stored", [&] { return client.Get("/run/999"); }, 404},
        {"a run that is no number", [&] { return client.Get("/run/1;DROP"); }, 404},
        {"a long search", [&] { return client.Get(("/unit?q=" + std::string(300, 'A')).c_str()); }, 400},
        {"a header of 9000 bytes",
         [&] {
             return client.Get("/", {{"X-Big", big}});
         },
         431},
        {"many headers",
         [&] {
             httplib::Headers headers;
             for (int i = 0; i < 200; ++i) headers.emplace("X-H" + std::to_string(i), std::string(50, 'y'));
             return client.Get("/", headers);
         },
         431},
        // A GET's body, which the HTTP library does not hold to its limit, as it says it is.
        {"a GET with a body of 9000 bytes",
         [&] {
             httplib::Request request;
             request.method = "GET";
             request.path = "/healthz";
             request.body = big;
             request.set_header("Content-Type", "text/plain");
             return client.send(request);
         },
         413},
        {"a GET with a body of unknown length",
         [&] {
             httplib::Request request;
             request.method = "GET";
             request.path = "/healthz";
             request.set_header("Transfer-Encoding", "chunked");
             return client.send(request);
         },
         413},
    };
    for (const Case& c : cases) {
        httplib::Result result = c.send();
        ASSERT_TRUE(result) << c.what;
        EXPECT_EQ(result->status, c.status) << c.what;
        EXPECT_EQ(result->get_header_value("Content-Security-Policy"),
                  "default-src 'self'; frame-ancestors 'none'")
            << c.what;
        EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff") << c.what;
    }

    // SQL in a search finds nothing and changes nothing.
    const std::vector<std::string> before = sqlite_rows(target, "SELECT COUNT(*) FROM units");
    for (const char* sql : {"' OR '1'='1", "x'; DROP TABLE units; --", "SN-A' --", "%"}) {
        httplib::Params params{{"q", sql}};
        httplib::Result result = client.Get("/unit", params, httplib::Headers{});
        ASSERT_TRUE(result) << sql;
        EXPECT_EQ(result->status, 200) << sql;
        EXPECT_NE(result->body.find("No unit has that serial or MAC."), std::string::npos) << sql;
    }
    EXPECT_EQ(sqlite_rows(target, "SELECT COUNT(*) FROM units"), before);
    EXPECT_EQ(sqlite_rows(target, "SELECT COUNT(*) FROM units WHERE serial = 'SN-A'"),
              std::vector<std::string>{"1"});
}

// A plan's product, version and file name from the outside world come out as text.
TEST(LineSafety, HostilePlanNamesRenderEscaped) {
    TempDir dir;
    const std::string target = dir.file("results.sqlite"), plan = dir.file("p<i>'&.toml");
    std::ofstream(plan) << "[plan]\nproduct = \"<b>P&Q</b>\"\npart_number = \"PN-<1>\"\nversion = \"<v>\"\n\n"
                           "[[step]]\ntest = \"identity\"\n";
    Finished run = run_program({WXTEST_BATCH_PROGRAM, "--plan", plan, "--station", "st-1", "--serial", "SN-1",
                                "--db", target, "--spool", spool_of("st-1", target)},
                               bench(GOOD_BENCH));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    LineServer server(target);
    const std::string line = server.get("/").body, unit = server.get("/unit?q=SN-1").body,
                      run_page = server.get("/run/1").body;
    EXPECT_NE(line.find("<td>&lt;b&gt;P&amp;Q&lt;/b&gt;</td>"), std::string::npos) << line;
    EXPECT_NE(unit.find("<td>&lt;b&gt;P&amp;Q&lt;/b&gt;</td><td>&lt;v&gt;</td>"), std::string::npos) << unit;
    EXPECT_NE(run_page.find("p&lt;i&gt;&#39;&amp;.toml"), std::string::npos) << run_page;
    for (const std::string& page : {line, unit, run_page}) {
        EXPECT_EQ(page.find("<b>P"), std::string::npos);
        EXPECT_EQ(page.find("<v>"), std::string::npos);
        EXPECT_EQ(page.find("<i>"), std::string::npos);
    }
    const std::string counted =
        "wxtest_units_total{station=\"st-1\",product=\"<b>P&Q</b>\",verdict=\"pass\"} 1\n";
    const std::string metrics = metrics_with(server, {counted});
    EXPECT_NE(metrics.find(counted), std::string::npos) << metrics;
}

// A socket connected to the server, holding one of its connections: with a request it has
// begun and not finished, or with nothing sent at all.
struct IdleConnection {
    IdleConnection(int port, std::string_view begun) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, begun.data(), begun.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(begun.size());
    }
    ~IdleConnection() { ::close(fd); }
    int fd = -1;
    bool connected = false;
};

// The bound holds for connections that have sent nothing and for those that have sent half a
// request alike: the 65th is answered 503 and closed; once the 64 are gone (their deadline
// to send a whole request passed, or closed), the server answers again.
TEST(LineSafety, AtMost64ConnectionsAtOnce) {
    TempDir dir;
    const std::string target = dir.file("results.sqlite");
    ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-A"), bench(GOOD_BENCH)).status, 0);
    LineServer server(target);
    for (std::string_view begun :
         {std::string_view(), std::string_view("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")}) {
        std::vector<std::unique_ptr<IdleConnection>> held;
        for (int i = 0; i < 64; ++i) {
            held.push_back(std::make_unique<IdleConnection>(server.port(), begun));
            EXPECT_TRUE(held.back()->connected);
        }
        // One beyond them is answered, and refused.
        EXPECT_TRUE(eventually([&] {
            httplib::Response response = server.get("/healthz");
            return response.status == 503 && response.body.find("too many connections") != std::string::npos;
        })) << begun;
        EXPECT_TRUE(eventually([&] { return server.get("/healthz").status == 200; })) << begun;
    }
}

// A database that is not there, or of a schema version this program does not read, is a
// 503 page saying so; the server answers again once the database does; SIGTERM ends it.
TEST(LineAvailability, UnavailableDatabaseAndItsReturn) {
    TempDir dir;
    const std::string target = dir.file("results.sqlite");
    LineServer server(target);
    httplib::Response away = server.get("/");
    EXPECT_EQ(away.status, 503);
    EXPECT_NE(away.body.find("The results database is unavailable"), std::string::npos);
    EXPECT_NE(away.body.find(target), std::string::npos);
    EXPECT_EQ(server.get("/healthz").status, 503);
    // The server is up and says the database is not.
    httplib::Response metrics = server.get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.body.find("\nwxtest_database_up 0\n"), std::string::npos) << metrics.body;

    ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-A"), bench(GOOD_BENCH)).status, 0);
    EXPECT_TRUE(eventually([&] { return server.get("/").status == 200; }));
    EXPECT_TRUE(eventually([&] { return server.get("/healthz").status == 200; }));
    EXPECT_NE(metrics_with(server, {"\nwxtest_database_up 1\n"}).find("\nwxtest_database_up 1\n"),
              std::string::npos);

    // A newer program's schema.
    sqlite_rows(target,
                "INSERT INTO schema_version (version, applied_at) VALUES (99, '2030-01-01T00:00:00Z')");
    httplib::Response newer = server.get("/");
    EXPECT_EQ(newer.status, 503);
    EXPECT_NE(newer.body.find("its schema version 99 is not one this program reads"), std::string::npos)
        << newer.body;
    EXPECT_NE(newer.body.find("<span class=\"schema-version\">99</span>"), std::string::npos);
    sqlite_rows(target, "DELETE FROM schema_version WHERE version = 99");
    EXPECT_EQ(server.get("/").status, 200);
    // A version beyond an int is named as it is, not a crash.
    sqlite_rows(target, "INSERT INTO schema_version (version, applied_at) VALUES (99999999999, 'x')");
    newer = server.get("/");
    EXPECT_EQ(newer.status, 503);
    EXPECT_NE(newer.body.find("its schema version 99999999999 is not one"), std::string::npos) << newer.body;
    sqlite_rows(target, "DELETE FROM schema_version WHERE version = 99999999999");
    EXPECT_EQ(server.get("/").status, 200);
    // An older version's database, the viewer upgraded first: the page and /healthz name the
    // command that migrates it.
    sqlite_rows(target, "UPDATE schema_version SET version = -version WHERE version > 4");
    const std::string migrate =
        "its schema version 4 is older than this program's 6; it is migrated once, by: "
        "wxtest-batch --db '" +
        target + "' --migrate";
    httplib::Response older = server.get("/");
    EXPECT_EQ(older.status, 503);
    std::string migrate_escaped;
    for (char c : migrate) migrate_escaped += c == '\'' ? std::string("&#39;") : std::string(1, c);
    EXPECT_NE(older.body.find(migrate_escaped), std::string::npos) << older.body;
    EXPECT_NE(older.body.find("<span class=\"schema-version\">4</span>"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return server.get("/healthz").body.find(migrate) != std::string::npos; }));
    sqlite_rows(target, "UPDATE schema_version SET version = -version WHERE version < 0");
    EXPECT_EQ(server.get("/").status, 200);

    server.process().signal(SIGTERM);
    Finished ended = server.process().wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
}

// Another program's database with a table of the schema's name holding text: a page that
// says so, from the first look at it on.
TEST(LineAvailability, ForeignSchemaVersionIsNoVersion) {
    TempDir dir;
    const std::string target = dir.file("other.sqlite");
    sqlite_rows(target, "CREATE TABLE schema_version (version TEXT)");
    sqlite_rows(target, "INSERT INTO schema_version VALUES ('v2.1')");
    LineServer server(target);
    httplib::Response page = server.get("/");
    EXPECT_EQ(page.status, 503);
    EXPECT_NE(page.body.find("its schema version 0 is not one this program reads"), std::string::npos)
        << page.body;
    EXPECT_EQ(server.get("/healthz").status, 503);
}

// The server's connections cannot write, whatever a statement asks; its PostgreSQL session plans
// without JIT.
TEST(LineReadOnly, ConnectionsRefuseWrites) {
    TempDir dir;
    const std::string file = dir.file("results.sqlite");
    ASSERT_EQ(run_program(batch_argv(file, "st-1", "SN-A"), bench(GOOD_BENCH)).status, 0);
    std::string error;
    auto sqlite = report::db::open_sqlite_read_only(file, error);
    ASSERT_TRUE(sqlite) << error;
    EXPECT_FALSE(sqlite->execute("DELETE FROM units", {}, nullptr));
    EXPECT_NE(sqlite->error().find("readonly"), std::string::npos) << sqlite->error();

    PostgresServer& server = PostgresServer::instance();
    const std::string uri = server.uri(server.new_database(), PostgresServer::password);
    ASSERT_EQ(
        run_program(batch_argv(uri, "st-1", "SN-A"), bench(GOOD_BENCH, {"PGPASSWORD", "PGPASSFILE"})).status,
        0);
    auto postgres =
        report::db::open_postgres_read_only(uri + "&options=-c%20default_transaction_read_only%3Doff", error);
    ASSERT_TRUE(postgres) << error;
    EXPECT_FALSE(postgres->execute("DELETE FROM steps", {}, nullptr));
    EXPECT_NE(postgres->error().find("read-only transaction"), std::string::npos) << postgres->error();
    EXPECT_FALSE(postgres->execute("SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE; DELETE FROM steps",
                                   {}, nullptr));
    // Its queries are planned without compiling them, which costs more than it saves here.
    std::vector<report::db::Row> jit;
    ASSERT_TRUE(postgres->execute("SHOW jit", {}, &jit)) << postgres->error();
    ASSERT_EQ(jit.size(), 1u);
    EXPECT_EQ(jit[0][0].value_or(""), "off");
}

// The line served from a hot standby of the stations' server: the stations write on the
// primary while the line reads the standby, whose read-only sessions are all it needs; the
// page and the metrics show the runs once the standby has replayed them.
TEST(LineReadOnly, AHotStandbyServesTheRunsWrittenOnThePrimary) {
    PostgresServer& primary = PostgresServer::instance();
    const std::string database = primary.new_database();
    const std::string target = primary.uri(database, PostgresServer::password);
    ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-A"), bench(GOOD_BENCH, {"PGPASSWORD"})).status, 0);
    std::unique_ptr<PostgresServer> standby = PostgresServer::standby_of(primary);
    EXPECT_EQ(standby->rows("postgres", "SELECT pg_is_in_recovery()"), std::vector<std::string>{"t"});
    LineServer line(standby->uri(database, PostgresServer::password), {"PGPASSWORD", "PGPASSFILE"});
    // Written on the primary after the standby was made: they reach it by streaming.
    ASSERT_EQ(run_program(batch_argv(target, "st-2", "SN-B"), bench(FAILING_BENCH, {"PGPASSWORD"})).status,
              4);
    ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-C"), bench(GOOD_BENCH, {"PGPASSWORD"})).status, 0);
    standby->wait_for_replay_of(primary);

    const std::string metrics =
        metrics_with(line, {"wxtest_units_total{station=\"st-2\",product=\"\",verdict=\"fail\"} 1\n"});
    for (const char* counted :
         {"wxtest_database_up 1\n", "wxtest_units_total{station=\"st-1\",product=\"\",verdict=\"pass\"} 2\n",
          "wxtest_units_total{station=\"st-2\",product=\"\",verdict=\"fail\"} 1\n"})
        EXPECT_NE(metrics.find(counted), std::string::npos) << counted << metrics;
    httplib::Response page = line.get("/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<td>st-2</td>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<code>identity.eeprom</code>"), std::string::npos) << page.body;
    httplib::Response unit = line.get("/unit?q=SN-C");
    ASSERT_EQ(unit.status, 200);
    EXPECT_NE(unit.body.find("<td class=\"pass\">pass</td>"), std::string::npos) << unit.body;
    // A standby takes no write, whoever asks.
    EXPECT_THROW(standby->rows(database, "DELETE FROM steps"), std::runtime_error);
}

// A SQLite file on one machine as doc/line.md sets it up: the stations write as their user,
// the files theirs and 0640, in a directory of theirs (0750) of the viewer's group; the
// viewer, another user in that group, may read them and write nothing. It serves the
// stations' runs with no station open and beside one that is testing, makes no file beside
// the database, and the stations go on writing after it. As root only (the users are switched).
TEST(LineReadOnly, ASqliteViewerThatMayNotWrite) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run the stations and the viewer as users of their own";
    TempDir dir;
    const std::string station_user = "--reuid=nobody", group = "--regid=nogroup";
    const std::vector<std::string> as_station = {"setpriv", station_user, group, "--clear-groups", "--"};
    const std::vector<std::string> as_viewer = {"setpriv", "--reuid=60123", group, "--clear-groups", "--"};
    auto with = [](std::vector<std::string> prefix, const std::vector<std::string>& argv) {
        prefix.insert(prefix.end(), argv.begin(), argv.end());
        return prefix;
    };
    const std::string lines = dir.file("line"), target = lines + "/results.sqlite",
                      spools = dir.file("spools");
    for (const std::string& d : {lines, spools})
        ASSERT_EQ(run_program({"install", "-d", "-m", "0750", "-o", "nobody", "-g", "nogroup", d}).status, 0);
    ASSERT_EQ(
        run_program({"install", "-m", "0640", "-o", "nobody", "-g", "nogroup", "/dev/null", target}).status,
        0);
    auto station = [&](const std::string& serial, const std::string& tests = "basic") {
        return with(as_station, {WXTEST_BATCH_PROGRAM, "--tests", tests, "--seconds", "600", "--clock",
                                 "real", "--station", "st-1", "--serial", serial, "--db", target, "--spool",
                                 spools + "/" + serial + ".sqlite"});
    };
    ASSERT_EQ(run_program(station("SN-A"), bench(GOOD_BENCH)).status, 0);
    auto files = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(lines))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> kept = files();
    EXPECT_NE(std::find(kept.begin(), kept.end(), "results.sqlite-shm"), kept.end()) << "no -shm kept";

    Started viewer(with(as_viewer, {WXTEST_LINE_PROGRAM, "--db", target, "--listen", "127.0.0.1:0"}));
    ASSERT_TRUE(viewer.wait_for_output("/\n", 60s)) << viewer.wait().err;
    std::smatch port;
    const std::string said = viewer.output();
    ASSERT_TRUE(std::regex_search(said, port, std::regex("127\\.0\\.0\\.1:([0-9]+)/")));
    httplib::Client client("127.0.0.1", std::stoi(port[1]));
    client.set_read_timeout(60, 0);
    auto page = [&] {
        auto result = client.Get("/");
        return result ? result->status == 200 ? result->body
                                              : "HTTP " + std::to_string(result->status) + result->body
                      : std::string("no answer");
    };
    EXPECT_NE(page().find("<td>st-1</td><td class=\"idle\">"), std::string::npos) << page();

    Started testing(station("SN-B", "advanced"), bench(GOOD_BENCH));
    EXPECT_TRUE(eventually([&] {
        return page().find("<td>st-1</td><td class=\"testing\">") != std::string::npos;
    })) << page();
    EXPECT_EQ(run_program(station("SN-C"), bench(GOOD_BENCH)).status, 0) << "a station beside the viewer";
    EXPECT_TRUE(eventually([&] { return page().find("SN-C") != std::string::npos; })) << page();
    testing.signal(SIGTERM);
    testing.wait();
    EXPECT_EQ(files(), kept) << "a file made beside the database";
    EXPECT_EQ(run_program(station("SN-D"), bench(GOOD_BENCH)).status, 0) << "a station after the viewer";
    EXPECT_TRUE(eventually([&] { return page().find("SN-D") != std::string::npos; })) << page();
}

// A viewer that cannot read the file says which file and why, without making any.
TEST(LineReadOnly, AViewerThatCannotReadSaysWhy) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to run the viewer as a user that may not write";
    struct Case {
        const char* name;
        std::vector<std::string> broken;   // a command on the database's directory
        const char* reason;
    };
    const Case cases[] = {
        {"the -wal and -shm gone",
         {"rm", "results.sqlite-wal", "results.sqlite-shm"},
         "results.sqlite-wal and DIR/results.sqlite-shm are missing (a reader makes none"},
        {"the -shm unreadable",
         {"chmod", "0600", "results.sqlite-shm"},
         "results.sqlite-shm: Permission denied"},
        {"the file unreadable", {"chmod", "0600", "results.sqlite"}, "results.sqlite: Permission denied"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string target = dir.file("results.sqlite");
        ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-A"), bench(GOOD_BENCH)).status, 0);
        std::vector<std::string> broken = c.broken;
        for (std::string& word : broken)
            if (word.rfind("results", 0) == 0) word = dir.file(word);
        ASSERT_EQ(run_program(broken).status, 0) << c.name;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        Started viewer({"setpriv", "--reuid=60123", "--regid=60123", "--clear-groups", "--",
                        WXTEST_LINE_PROGRAM, "--db", target, "--listen", "127.0.0.1:0"});
        ASSERT_TRUE(viewer.wait_for_output("/\n", 60s)) << c.name;
        viewer.signal(SIGTERM);
        Finished done = viewer.wait();
        std::string reason = c.reason;
        if (reason.find("DIR") != std::string::npos) reason.replace(reason.find("DIR"), 3, dir.path());
        EXPECT_NE(done.err.find("the database cannot be opened: "), std::string::npos)
            << c.name << ": " << done.err;
        EXPECT_NE(done.err.find(reason), std::string::npos) << c.name << ": " << done.err;
    }
}

// The password of a --db URI is not left in the server's argument list.
TEST(LineReadOnly, PasswordOverwrittenInTheArgumentList) {
    PostgresServer& server = PostgresServer::instance();
    const std::string uri = server.uri(server.new_database(), PostgresServer::password);
    ASSERT_EQ(
        run_program(batch_argv(uri, "st-1", "SN-A"), bench(GOOD_BENCH, {"PGPASSWORD", "PGPASSFILE"})).status,
        0);
    LineServer line(uri, {"PGPASSWORD", "PGPASSFILE"});
    std::ifstream file("/proc/" + std::to_string(line.process().pid()) + "/cmdline");
    std::string arguments(std::istreambuf_iterator<char>(file), {});
    EXPECT_EQ(arguments.find(PostgresServer::password), std::string::npos) << arguments;
    EXPECT_NE(arguments.find("postgresql://wx:"), std::string::npos);
    EXPECT_EQ(line.get("/healthz").status, 200);
    EXPECT_EQ(line.process().output().find(PostgresServer::password), std::string::npos);
}

// The role statements of the documentation (doc/line.md, and the manual page the same), run
// on a new database before any station: once the stations have made the tables and stored
// their runs, the role may read them all and serves the line.
TEST(LineReadOnly, TheDocumentedReadOnlyRoleServesTheLine) {
    auto statements_of = [](const std::string& file) {
        std::ifstream in(source_dir() + "/doc/" + file);
        std::vector<std::string> statements;
        for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, std::regex("^(CREATE ROLE|GRANT|ALTER DEFAULT PRIVILEGES) ")))
                statements.push_back(line);
        return statements;
    };
    const std::vector<std::string> documented = statements_of("line.md");
    ASSERT_EQ(documented.size(), 5u);
    EXPECT_EQ(statements_of("wxtest-line.1.scd"), documented)
        << "the manual page's role is not doc/line.md's";

    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string role = "wxview_" + database;
    for (std::string statement : documented) {
        statement = std::regex_replace(statement, std::regex("\\bwxview\\b"), role);
        statement = std::regex_replace(statement, std::regex("DATABASE results"), "DATABASE " + database);
        statement = std::regex_replace(statement, std::regex("'\\.\\.\\.'"), "'view-secret'");
        server.rows(database, statement);
    }
    ASSERT_EQ(run_program(batch_argv(server.uri(database, PostgresServer::password), "st-1", "SN-A"),
                          bench(GOOD_BENCH, {"PGPASSWORD", "PGPASSFILE"}))
                  .status,
              0);
    LineServer line("postgresql://" + role + ":view-secret@/" + database + "?host=" + server.socket_dir(),
                    {"PGPASSWORD", "PGPASSFILE"});
    httplib::Response page = line.get("/");
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<td>st-1</td>"), std::string::npos);
    EXPECT_EQ(line.get("/metrics").status, 200);
}

// The program says its version, the batch's, and refuses a missing --db or a --listen it
// does not read with a message, serving nothing.
// The address it says it serves on is one a browser takes: an IPv6 one in brackets.
TEST(LineOptions, ServingAddressIsAUrl) {
    TempDir dir;
    Started started({WXTEST_LINE_PROGRAM, "--db", dir.file("r.sqlite"), "--listen", "[::1]:0"});
    if (!started.wait_for_output("/\n", 60s)) {
        Finished done = started.wait();
        if (done.err.find("cannot listen on ::1:0") != std::string::npos) GTEST_SKIP() << "no IPv6 loopback";
        FAIL() << done.out << done.err;
    }
    EXPECT_TRUE(std::regex_search(started.output(), std::regex("on http://\\[::1\\]:[0-9]+/\n")))
        << started.output();
    started.signal(SIGTERM);
    EXPECT_EQ(started.wait().status, 0);
}

TEST(LineOptions, VersionAndRefusedOptions) {
    Finished version = run_program({WXTEST_LINE_PROGRAM, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("wxtest-line ") + batch::PROGRAM_VERSION + "\n");
    // Exit 1 for what it cannot serve, the option reader's code (above 100) for the rest.
    struct Refused {
        std::vector<std::string> arguments;
        const char* message;
        bool cannot_serve;
    };
    const Refused refused[] = {
        {{}, "--db is required", false},
        {{"--db", "x.sqlite", "--listen", "nowhere"}, "--listen: \"nowhere\" is not ADDR:PORT", true},
        {{"--db", "x.sqlite", "--refresh", "0"}, "--refresh", false},
        {{"--db", ""}, "--db: an empty name names no database", true},
        // A name's control bytes are shown escaped, never sent to the terminal.
        {{"--db", "x.sqlite", "--listen", "\x1b]0;x\a"},
         "--listen: \"\\x1B]0;x\\x07\" is not ADDR:PORT",
         true},
        {{"--db", "x\x1b[2J.sqlite", "--listen", "\x1b[2J:80"}, "cannot listen on \\x1B[2J:80", true},
    };
    for (const Refused& r : refused) {
        std::vector<std::string> argv = {WXTEST_LINE_PROGRAM};
        argv.insert(argv.end(), r.arguments.begin(), r.arguments.end());
        Finished done = run_program(argv);
        if (r.cannot_serve) EXPECT_EQ(done.status, 1) << r.message;
        else EXPECT_GT(done.status, 100) << r.message;
        EXPECT_NE(done.err.find(r.message), std::string::npos) << done.err;
        EXPECT_EQ(done.out, "") << r.message;
        EXPECT_EQ(done.err.find('\x1b'), std::string::npos) << done.err;
    }
}

// Each station's look in the yield chart's legend (colour and dashes) differs from every
// other's, for more stations than the palette has colours.
TEST(LinePages, EveryStationHasALookOfItsOwn) {
    line::LineSnapshot snapshot;
    snapshot.now = std::chrono::system_clock::now();
    for (int i = 1; i <= 20; ++i) {
        line::Station station;
        station.name = "line-" + std::to_string(i);
        snapshot.stations.push_back(station);
    }
    const std::string page = line::line_page(snapshot, {});
    const std::regex legend(
        "<line x1=\"[0-9.]+\" y1=\"[0-9.]+\" x2=\"[0-9.]+\" y2=\"[0-9.]+\" stroke=\"(#[0-9a-f]{6})\" "
        "stroke-width=\"3\"( stroke-dasharray=\"[0-9 ]+\")?/>\n<text[^>]*>line-([0-9]+)</text>");
    std::set<std::string> looks, colours_of_the_first_twelve;
    for (auto at = std::sregex_iterator(page.begin(), page.end(), legend); at != std::sregex_iterator();
         ++at) {
        looks.insert((*at)[1].str() + (*at)[2].str());
        if (std::stoi((*at)[3]) <= 12) colours_of_the_first_twelve.insert((*at)[1]);
    }
    EXPECT_EQ(looks.size(), 20u) << page;
    EXPECT_EQ(colours_of_the_first_twelve.size(), 12u);
    // The whole legend lies inside the figure.
    std::smatch height;
    ASSERT_TRUE(std::regex_search(page, height, std::regex("<svg class=\"yield\"[^>]* height=\"([0-9]+)\"")));
    EXPECT_GE(std::stoi(height[1]), 12 + 8 + 18 * 19 + 4);
}

// The port is the first server's alone: a second one on it, on the same address or on all of
// them, says why it cannot listen and ends with 1, and the first goes on answering every request.
TEST(LineOptions, APortInUseIsRefused) {
    TempDir dir;
    const std::string target = dir.file("results.sqlite");
    ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-A"), bench(GOOD_BENCH)).status, 0);
    LineServer first(target);
    const std::string port = std::to_string(first.port());
    for (const std::string& address : {"127.0.0.1:" + port, "0.0.0.0:" + port}) {
        // Another database, so that a request the second one answered would show.
        Started second({WXTEST_LINE_PROGRAM, "--db", dir.file("none.sqlite"), "--listen", address});
        EXPECT_FALSE(second.wait_for_output("/\n", 10s)) << address << ": " << second.output();
        second.signal(SIGTERM);
        Finished done = second.wait();
        EXPECT_EQ(done.status, 1) << address;
        EXPECT_NE(done.err.find("cannot listen on " + address + ": Address already in use"),
                  std::string::npos)
            << done.err;
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(first.get("/healthz").status, 200) << i;
}

// Prometheus and Alertmanager of the test's own, killed with the test however it ends
// (their parent's death kills them), each on a free port of 127.0.0.1 with its storage in
// `dir`.
std::vector<std::string> killed_with_the_test(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    return argv;
}

// What a webhook receives: every request's body.
class Webhook {
public:
    Webhook() {
        server_.Post("/alerts", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            bodies_.push_back(request.body);
            response.status = 200;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Webhook() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> bodies_;
};

// A real Prometheus scraping the server every second with the shipped rules holds the
// counters the runs made; a station killed mid-run goes silent, and the "station lost" alert
// reaches Alertmanager and from it a webhook.
TEST(LineMetrics, PrometheusScrapesAndALostStationIsAlerted) {
    const std::string prometheus = "/usr/bin/prometheus", alertmanager = "/usr/bin/prometheus-alertmanager";
    for (const std::string& program : {prometheus, alertmanager})
        ASSERT_EQ(access(program.c_str(), X_OK), 0)
            << program << " is not installed (tools/ensure-deps tests)";
    TempDir dir;
    const std::string target = dir.file("results.sqlite");
    ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-A"), bench(GOOD_BENCH)).status, 0);
    ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-B"), bench(FAILING_BENCH)).status, 4);
    LineServer server(target, {}, {"--lost-after", "3"});

    Webhook hook;
    std::ofstream(dir.file("alertmanager.yml"))
        << "route:\n  receiver: hook\n  group_by: [alertname, station]\n  group_wait: 0s\n"
           "  group_interval: 1s\n  repeat_interval: 1h\n"
           "receivers:\n  - name: hook\n    webhook_configs:\n      - url: http://127.0.0.1:"
        << hook.port() << "/alerts\n";
    const int alertmanager_port = free_port();
    Started alerts(killed_with_the_test(
        {alertmanager, "--config.file=" + dir.file("alertmanager.yml"), "--storage.path=" + dir.file("am"),
         "--web.listen-address=127.0.0.1:" + std::to_string(alertmanager_port),
         "--cluster.listen-address="}));
    std::ofstream(dir.file("prometheus.yml"))
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
           "rule_files:\n  - "
        << source_dir() << "/packaging/prometheus/wxtest-rules.yml\n"
        << "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:"
        << alertmanager_port
        << "']\n"
           "scrape_configs:\n  - job_name: wxtest-line\n    static_configs:\n"
           "      - targets: ['127.0.0.1:"
        << server.port() << "']\n";
    const int port = free_port();
    Started scraper(killed_with_the_test({prometheus, "--config.file=" + dir.file("prometheus.yml"),
                                          "--storage.tsdb.path=" + dir.file("tsdb"),
                                          "--web.listen-address=127.0.0.1:" + std::to_string(port)}));
    httplib::Client api("127.0.0.1", port);
    auto value_of = [&](const std::string& query) -> std::string {
        auto result = api.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
        if (!result || result->status != 200) return "";
        std::smatch value;
        if (!std::regex_search(result->body, value, std::regex("\"value\":\\[[0-9.]+,\"([^\"]+)\"\\]")))
            return "";
        return value[1];
    };
    EXPECT_TRUE(eventually(
        [&] { return value_of("wxtest_units_total{station=\"st-1\",verdict=\"pass\"}") == "1"; }, 90s));
    EXPECT_EQ(value_of("wxtest_units_total{station=\"st-1\",verdict=\"fail\"}"), "1");
    EXPECT_EQ(value_of("wxtest_first_tests_total{station=\"st-1\",verdict=\"fail\"}"), "1");
    EXPECT_EQ(value_of("wxtest_database_up"), "1");
    EXPECT_EQ(value_of("up{job=\"wxtest-line\"}"), "1");

    // A station testing, heartbeats every 300 ms, killed: silent for --lost-after, it is lost.
    Started running(
        {WXTEST_BATCH_PROGRAM, "--tests", "advanced", "--seconds", "600", "--clock", "real", "--station",
         "st-2", "--serial", "SN-C", "--db", target, "--spool", spool_of("st-2", target)},
        bench(GOOD_BENCH, {"WXTEST_BATCH_TIMING=heartbeat=300"}));
    EXPECT_TRUE(eventually(
        [&] { return value_of("wxtest_station_state{station=\"st-2\",state=\"testing\"}") == "1"; }, 90s));
    EXPECT_TRUE(hook.bodies().empty());
    running.signal(SIGKILL);
    running.wait();
    auto alerted = [&] {
        for (const std::string& body : hook.bodies()) {
            const nlohmann::json message = nlohmann::json::parse(body, nullptr, false);
            if (!message.is_object() || !message["alerts"].is_array()) continue;
            for (const nlohmann::json& alert : message["alerts"])
                if (alert.value("status", "") == "firing" &&
                    alert["labels"].value("alertname", "") == "WxtestStationLost" &&
                    alert["labels"].value("station", "") == "st-2" &&
                    alert["annotations"].value("summary", "") == "Station st-2 lost")
                    return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(alerted, 90s)) << testing::PrintToString(hook.bodies());
}

// A database that holds the line's tables locked, and then a frozen server: /metrics (the
// last counts, wxtest_database_up 0) and /healthz (503 with the reason) answer at once
// throughout, and the figures come back with the database.
TEST(LineAvailability, ALockedOrFrozenDatabaseIsAnsweredAtOnce) {
    PostgresServer& postgres = PostgresServer::instance();
    const std::string database = postgres.new_database();
    const std::string target = postgres.uri(database, PostgresServer::password);
    const Environment environment = {"PGPASSWORD", "PGPASSFILE"};
    ASSERT_EQ(run_program(batch_argv(target, "st-1", "SN-A"), bench(GOOD_BENCH, environment)).status, 0);
    LineServer server(target, environment);
    const std::string counted = "wxtest_units_total{station=\"st-1\",product=\"\",verdict=\"pass\"} 1\n";
    ASSERT_NE(metrics_with(server, {"\nwxtest_database_up 1\n", counted}).find(counted), std::string::npos);

    // Polls both until the database is seen down, each answer timed: a functional bound, the
    // answers being the snapshot's.
    auto answered_at_once_while_down = [&](const std::string& what) {
        bool down = false;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!down && std::chrono::steady_clock::now() < deadline) {
            const auto asked = std::chrono::steady_clock::now();
            const httplib::Response metrics = server.get("/metrics"), health = server.get("/healthz");
            const auto took = std::chrono::steady_clock::now() - asked;
            EXPECT_LT(took, 2s) << what;
            EXPECT_EQ(metrics.status, 200) << what;
            EXPECT_NE(metrics.body.find(counted), std::string::npos) << what << ": " << metrics.body;
            down = metrics.body.find("\nwxtest_database_up 0\n") != std::string::npos &&
                   health.status == 503 && health.body.starts_with("unavailable: ");
            if (!down) std::this_thread::sleep_for(200ms);
        }
        EXPECT_TRUE(down) << what;
    };
    auto back_up = [&] {
        return eventually([&] {
            return server.get("/healthz").status == 200 &&
                   server.get("/metrics").body.find("\nwxtest_database_up 1\n") != std::string::npos;
        });
    };

    const std::string admin = "host=" + postgres.socket_dir() + " dbname=" + database + " user=wxadmin";
    PGconn* locker = PQconnectdb(admin.c_str());
    for (const char* sql : {"BEGIN", "LOCK TABLE units, runs IN ACCESS EXCLUSIVE MODE"}) {
        PGresult* result = PQexec(locker, sql);
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(locker);
        PQclear(result);
    }
    answered_at_once_while_down("locked");
    PQfinish(locker);
    EXPECT_TRUE(back_up());

    struct Thawed {
        ~Thawed() { PostgresServer::instance().thaw(); }
    } thawed;
    postgres.freeze();
    answered_at_once_while_down("frozen");
    postgres.thaw();
    EXPECT_TRUE(back_up());
}

}   // namespace
}   // namespace line_test
