// The line view over a line's history: what the line page (/), its figures (/figures.json) and
// the metrics' read of the counts (what /metrics answers with, read by its snapshot every
// period) cost with 10^5 and with 10^6 steps stored, in SQLite and in PostgreSQL, the
// databases filled as bench_line_history.h says. What a request reads must not grow with the
// history: each figure at 10^6 steps is at most 1.5 times the same at 10^5. The requests are
// made in this process through the server's own code (read, then rendered), each the median
// of several; each is bounded as a multiple of the reference too.
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "bench_line_history.h"
#include "bench_support.h"
#include "report/results/support.h"

namespace {

using report_test::PostgresServer;

constexpr int64_t SMALL = 100000, LARGE = 1000000;
constexpr int REQUESTS = 7;
constexpr double FLAT_BOUND = 1.5;
// Each request's time at most this many references, at either size: about twice the worst
// seen on the host the bounds were tuned on.
struct Bounds {
    double page, figures, metrics;
};
constexpr Bounds sqlite_bounds{2.5, 2.5, 0.4}, postgres_bounds{13, 13, 11};

void report_ratio(const std::string& what, double small, double large) {
    const double ratio = small > 0 ? large / small : 1e9;
    char bound[48];
    std::snprintf(bound, sizeof bound, "bound: at most %.1f", FLAT_BOUND);
    report(what.c_str(), ratio, "", bound, ratio <= FLAT_BOUND);
}

void measure_line(const std::string& name, const std::string& target, const std::string& spool,
                  const Bounds& bounds) {
    LineHistory line(name, target);
    if (!line.start(spool)) {
        report((name + ": the line's base runs stored").c_str(), 0, "", "", false);
        return;
    }
    std::map<int64_t, LineRequests> at;
    for (const int64_t size : {SMALL, LARGE}) {
        const uint64_t start = wall_ns();
        const bool grown = line.grow_to(size);
        const int64_t steps = line.count("steps");
        std::printf("bench_line_view: %s, %lld steps in %lld runs (copied in %.1f s)\n", name.c_str(),
                    static_cast<long long>(steps), static_cast<long long>(line.count("runs")),
                    double(wall_ns() - start) / 1e9);
        if (!grown || steps < size) {
            report("database filled", double(steps), "steps", "", false);
            return;
        }
        const LineRequests r = line.measure(REQUESTS);
        at[size] = r;
        const std::string of = size == SMALL ? ", 10^5 steps" : ", 10^6 steps";
        report_time(("/" + of).c_str(), r.page_ns, "ms", 1e6, bounds.page);
        report_time(("/figures.json" + of).c_str(), r.figures_ns, "ms", 1e6, bounds.figures);
        report_time(("/metrics' read" + of).c_str(), r.metrics_ns, "ms", 1e6, bounds.metrics);
        report(("units of the last hour" + of).c_str(), double(r.units_shown), "", "", r.good);
        report(("page" + of).c_str(), double(r.page_bytes) / 1e3, "kB", "", r.good);
    }
    report_ratio(name + ": /, 10^6 / 10^5 steps", at[SMALL].page_ns, at[LARGE].page_ns);
    report_ratio(name + ": /figures.json, 10^6 / 10^5 steps", at[SMALL].figures_ns, at[LARGE].figures_ns);
    report_ratio(name + ": /metrics' read, 10^6 / 10^5 steps", at[SMALL].metrics_ns, at[LARGE].metrics_ns);
}

}   // namespace

int main() {
    print_host("bench_line_view");
    report_test::TempDir dir;
    measure_line("SQLite", dir.file("results.sqlite"), dir.file("spool.sqlite"), sqlite_bounds);
    PostgresServer* server = nullptr;
    try {
        server = &PostgresServer::instance();
    } catch (const std::exception& e) {
        std::printf("bench_line_view: no PostgreSQL figures: no server could be started here (%s)\n",
                    e.what());
        return bench_exit_code();
    }
    measure_line("PostgreSQL", server->uri(server->new_database(), PostgresServer::password),
                 dir.file("pg-spool.sqlite"), postgres_bounds);
    return bench_exit_code();
}
