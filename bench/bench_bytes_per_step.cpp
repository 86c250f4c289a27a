// What a step costs in the results database: the shipped 16-bit plan run on a fixture of 8
// cards once and 8 times (136 and 1,088 steps), each run's JSON Lines stored by
// `wxtest-batch --import` into a fresh SQLite file and a fresh PostgreSQL database of the
// benchmark's own server, and the growth of the database between the two divided by the
// steps between them: the SQLite file's pages after VACUUM, PostgreSQL's
// pg_total_relation_size summed over the tables (their indexes and TOAST with them). The
// bounds are about one and a half times what the host below measured: 237 bytes a step in
// SQLite, 396 in PostgreSQL 15 (1,558 and 3,089 before a step's counters were one column and
// a passing step's measurements a shared set of limits).
//
// bench_bytes_per_step [WXTEST-BATCH]: another build's wxtest-batch measured instead.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "report/results/support.h"

#ifndef WXTEST_BATCH_BINARY
#define WXTEST_BATCH_BINARY "wxtest-batch"
#endif

namespace {

using report_test::PostgresServer;
using report_test::run_program;

constexpr const char* tuned_on = "AMD EPYC, 15 usable";
constexpr double max_sqlite_bytes = 360;
constexpr double max_postgres_bytes = 600;
constexpr const char* fixture = "WXTEST_SIM=base=300,310,320,330,340,350,360,370";
constexpr const char* serials =
    "300=WX00000000,310=WX00000001,320=WX00000002,330=WX00000003,340=WX00000004,350=WX00000005,"
    "360=WX00000006,370=WX00000007";

struct Stored {
    double bytes = 0, steps = 0;
};

std::string batch_program = WXTEST_BATCH_BINARY;

// The plan run `repeat` times on the fixture, its JSON Lines in `path`.
void run_plan(int repeat, const std::string& path) {
    const report_test::Finished run = run_program(
        {batch_program, "--plan", report_test::source_dir() + "/plans/wx7300-isa16.toml", "--seconds", "1",
         "--repeat", std::to_string(repeat), "--serial", serials, "--station", "bench-bytes", "--json", path},
        {fixture});
    if (run.status != 0) throw std::runtime_error("the plan's run failed: " + run.err);
}

void import(const std::string& target, const std::string& lines) {
    const report_test::Finished stored = run_program({batch_program, "--db", target, "--import", lines});
    if (stored.status != 0) throw std::runtime_error("--import failed: " + stored.err);
}

double number(const std::vector<std::string>& rows) {
    return rows.empty() || rows[0].empty() ? 0 : std::stod(rows[0]);
}

Stored in_sqlite(report_test::TempDir& dir, const std::string& lines, const std::string& name) {
    const std::string file = dir.file(name);
    import(file, lines);
    report_test::sqlite_rows(file, "VACUUM");
    return {number(report_test::sqlite_rows(
                file, "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()")),
            number(report_test::sqlite_rows(file, "SELECT COUNT(*) FROM steps"))};
}

Stored in_postgres(PostgresServer& server, const std::string& lines) {
    const std::string database = server.new_database();
    import(server.uri(database, PostgresServer::password), lines);
    return {
        number(server.rows(database,
                           "SELECT SUM(pg_total_relation_size(c.oid)) FROM pg_class c JOIN pg_namespace n ON "
                           "n.oid = c.relnamespace WHERE c.relkind = 'r' AND n.nspname = 'public'")),
        number(server.rows(database, "SELECT COUNT(*) FROM steps"))};
}

double per_step(const Stored& small, const Stored& large) {
    return large.steps > small.steps ? (large.bytes - small.bytes) / (large.steps - small.steps) : 0;
}

}   // namespace

int main(int argc, char** argv) {
    if (argc > 1) batch_program = argv[1];
    std::printf(
        "bench_bytes_per_step: the 16-bit plan on 8 cards, 136 and 1,088 steps, stored by --import\n");
    std::printf("  host: %s (bounds tuned on %s)\n", host_cpu_description().c_str(), tuned_on);
    report_test::TempDir dir;
    const std::string once = dir.file("once.jsonl"), eight_times = dir.file("eight-times.jsonl");
    try {
        run_plan(1, once);
        run_plan(8, eight_times);
        const double sqlite =
            per_step(in_sqlite(dir, once, "once.sqlite"), in_sqlite(dir, eight_times, "eight-times.sqlite"));
        report("SQLite, bytes a step", sqlite, "bytes", "bound: at most 360",
               sqlite > 0 && sqlite <= max_sqlite_bytes);
    } catch (const std::exception& e) {
        std::printf("  failed: %s\n", e.what());
        return 1;
    }
    PostgresServer* server = nullptr;
    try {
        server = &PostgresServer::instance();
    } catch (const std::exception& e) {
        std::printf("  PostgreSQL skipped: no server could be started here (%s)\n", e.what());
        return bench_exit_code();
    }
    try {
        const double postgres = per_step(in_postgres(*server, once), in_postgres(*server, eight_times));
        report("PostgreSQL, bytes a step", postgres, "bytes", "bound: at most 600",
               postgres > 0 && postgres <= max_postgres_bytes);
    } catch (const std::exception& e) {
        std::printf("  failed: %s\n", e.what());
        return 1;
    }
    return bench_exit_code();
}
