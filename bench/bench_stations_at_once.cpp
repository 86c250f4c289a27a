// A line's stations writing at once: 8 wxtest-batch stations started together, each a run of
// 2,500 iterations of the basic tests on a card of its own in virtual time (7,500 steps, as
// fast as the host goes), each with its spool, all storing into one database: a SQLite file,
// then a PostgreSQL server of the benchmark's own. The figures are the steps stored a second
// by all of them (from the start of the first to the end of the last) and by the slowest
// station (its steps over its own time), each bounded in the reference's time, and that no
// row is lost or stored twice: every station's run ended, with each of its steps once.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "report/results/support.h"

#ifndef WXTEST_BATCH_BINARY
#define WXTEST_BATCH_BINARY "wxtest-batch"
#endif

namespace {

using report_test::PostgresServer;
using report_test::Started;
using Rows = std::vector<std::string>;

constexpr int STATIONS = 8;
constexpr const char* ITERATIONS = "2500";
constexpr int STEPS = 7500;   // the basic tests' three steps an iteration
// Steps a station and the line store in the reference's time, at least: about half the
// worst seen on the host the bounds were tuned on.
struct Bounds {
    double line_per_reference, station_per_reference;
};
constexpr Bounds sqlite_bounds{17, 2}, postgres_bounds{17, 2};

struct Outcome {
    double line_steps_per_s = 0, slowest_steps_per_s = 0;
    bool all_ended = true;
};

// The stations at once; `rows` gives the database's answer to a query.
template <class RowsOf>
Outcome stations_at_once(const std::string& target, const RowsOf& rows) {
    report_test::TempDir dir;
    std::vector<std::unique_ptr<Started>> stations;
    std::vector<double> ended_s(STATIONS, 0);
    const uint64_t start = wall_ns();
    for (int s = 0; s < STATIONS; ++s) {
        const std::string name = "st-" + std::to_string(s + 1);
        stations.push_back(std::make_unique<Started>(
            std::vector<std::string>{WXTEST_BATCH_BINARY, "--tests", "basic", "--repeat", ITERATIONS,
                                     "--station", name, "--serial", "SN-" + name, "--db", target, "--spool",
                                     dir.file(name + ".spool")},
            report_test::Environment{"WXTEST_SIM=base=300"}));
    }
    Outcome out;
    for (int left = STATIONS; left > 0;)
        for (int s = 0; s < STATIONS; ++s)
            if (ended_s[s] == 0 && stations[s]->ends_within(std::chrono::milliseconds(5))) {
                ended_s[s] = double(wall_ns() - start) / 1e9;
                const report_test::Finished done = stations[s]->wait();
                if (done.status != 0) {
                    std::fprintf(stderr, "bench_stations_at_once: station %d: exit %d: %s\n", s + 1,
                                 done.status, done.err.c_str());
                    out.all_ended = false;
                }
                --left;
            }
    const double line_s = double(wall_ns() - start) / 1e9;
    out.line_steps_per_s = STATIONS * STEPS / line_s;
    out.slowest_steps_per_s = 1e18;
    for (const double s : ended_s) out.slowest_steps_per_s = std::min(out.slowest_steps_per_s, STEPS / s);
    // Every station's run ended, each with its steps once.
    Rows expected;
    for (int s = 1; s <= STATIONS; ++s)
        expected.push_back("st-" + std::to_string(s) + "|ended|" + std::to_string(STEPS) + "|" +
                           std::to_string(STEPS));
    const Rows stored = rows(
        "SELECT s.name, r.state, COUNT(st.id), COUNT(DISTINCT st.seq) FROM runs r JOIN stations s ON s.id = "
        "r.station_id LEFT JOIN steps st ON st.run_id = r.id GROUP BY s.name, r.id, r.state ORDER BY s.name");
    out.all_ended = out.all_ended && stored == expected;
    if (stored != expected)
        for (const std::string& row : stored)
            std::fprintf(stderr, "bench_stations_at_once: stored %s\n", row.c_str());
    return out;
}

void report_outcome(const char* database, const Outcome& o, const Bounds& bounds) {
    std::printf(
        "bench_stations_at_once: %d stations at once into %s, %d steps each (basic tests, virtual time)\n",
        STATIONS, database, STEPS);
    report("every run ended, each step stored once", o.all_ended ? 1 : 0, "", "bound: yes (1)", o.all_ended);
    report_rate("steps stored a second, the line", o.line_steps_per_s, "steps/s", bounds.line_per_reference);
    report_rate("steps stored a second, the slowest station", o.slowest_steps_per_s, "steps/s",
                bounds.station_per_reference);
}

}   // namespace

int main() {
    print_host("bench_stations_at_once");
    {
        report_test::TempDir dir;
        const std::string file = dir.file("results.sqlite");
        const Outcome o = stations_at_once(
            file, [&](const std::string& sql) { return report_test::sqlite_rows(file, sql); });
        report_outcome("one SQLite file", o, sqlite_bounds);
    }
    PostgresServer* server = nullptr;
    try {
        server = &PostgresServer::instance();
    } catch (const std::exception& e) {
        std::printf("bench_stations_at_once: no PostgreSQL figures: no server could be started here (%s)\n",
                    e.what());
        return bench_exit_code();
    }
    const std::string database = server->new_database();
    const Outcome o = stations_at_once(server->uri(database, PostgresServer::password),
                                       [&](const std::string& sql) { return server->rows(database, sql); });
    report_outcome("PostgreSQL", o, postgres_bounds);
    return bench_exit_code();
}
