// The line's history of bench_line_view, made apart from the figures' printing (whose report()
// would hide the records' namespace).
#include "bench_line_history.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "line/line_db.h"
#include "line/pages.h"
#include "line/snapshot.h"
#include "report/db_connection.h"
#include "report/results/support.h"
#include "report/schema.h"

#ifndef WXTEST_BATCH_BINARY
#define WXTEST_BATCH_BINARY "wxtest-batch"
#endif
#ifndef WX_SOURCE_DIR
// Base of the `plans/` path handed to wxtest-batch; with this fallback the plans are looked for
// under the working directory.
#define WX_SOURCE_DIR "."
#endif

namespace {

using report::db::Connection;
using report::db::Row;

constexpr int STATIONS = 12;
constexpr int RUN_INTERVAL_S = 83;   // across the line: about 1,040 runs a day
// Counts the calling thread's own connection too, so a copy starts at most three extra threads.
constexpr int64_t COPYING_CONNECTIONS = 4;

// The two runs every copy is made from, as wxtest-batch stores them: the 16-bit board's plan
// on 8 cards, two of them failing, and the 8-bit board's on 8 cards.
struct BaseRun {
    // `station` has to follow the `line-<n>` pattern, because copy_sql finds stations by that
    // name; `serial_prefix` gets the socket's digit 0 to 7 appended; `bench` becomes the value of
    // WXTEST_SIM.
    const char* station;
    const char* plan;
    const char* serial_prefix;
    const char* bench;
};
// The order matters: the runs are stored one after the other and the SQL below counts on their ids
// being 1 and 2, on stations line-1 and line-2.
constexpr BaseRun base_runs[] = {
    {"line-1", "wx7300-isa16.toml", "WX1000000",
     "base=300; base=310; base=320; base=330 fault=wire-noise:200; base=340; base=350; base=360 "
     "fault=rx-data; base=370"},
    {"line-2", "wx7300-isa8-homenet.toml", "WH2000000", "base=300,310,320,330,340,350,360,370 io=byte"},
};
constexpr int64_t BASE_RUNS = std::size(base_runs);

bool store_base_run(const BaseRun& run, const std::string& target, const std::string& spool) {
    std::string serials;
    // Gives `300=WX10000000,310=WX10000001,...` up to 370. The decimal arithmetic only has to
    // produce the same digits as the `base=` list of the run.
    for (int socket = 0; socket < 8; ++socket)
        serials += (socket ? "," : "") + std::to_string(300 + 10 * socket) + "=" + run.serial_prefix +
                   std::to_string(socket);
    const report_test::Finished done = report_test::run_program(
        {WXTEST_BATCH_BINARY, "--plan", std::string(WX_SOURCE_DIR) + "/plans/" + run.plan, "--station",
         run.station, "--serial", serials, "--db", target, "--spool", spool},
        {"WXTEST_SIM=" + std::string(run.bench)});
    // A failing card is part of the line: exit codes with verdict bits are results.
    if (done.status < 0 || done.status >= 64) {
        std::fprintf(stderr, "bench_line_view: the base run failed (%d): %s\n", done.status,
                     done.err.c_str());
        return false;
    }
    return true;
}

// The steady clock is not moved by changes to the system time, but its values mean something only
// as differences.
uint64_t now_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

}   // namespace

// The database the benchmark fills and reads, through the program's own connections.
class LineHistory::Database {
public:
    Database(std::string name, std::string target) : name_(std::move(name)), target_(std::move(target)) {}

    // Has to succeed before any other call that reaches the database, since connection_ is null
    // until then; read_base also has to see the tables before the first copy is made.
    bool open() {
        connection_ = connect();
        return connection_ != nullptr && read_base();
    }
    const std::string& name() const { return name_; }
    const std::string& target() const { return target_; }
    // Picks the SQL dialect as well as the way to connect. Any target that does not begin with
    // exactly this prefix is opened as a SQLite file.
    bool server() const { return target_.rfind("postgresql://", 0) == 0; }
    int64_t base_steps() const { return base_steps_; }

    // Gives -1 when the query fails, returns no row or returns NULL, as MAX does on an empty
    // table. An empty table's -1 in max_id_ does no harm: there is no row to apply the offset to.
    int64_t count(const std::string& sql) {
        std::vector<Row> rows;
        if (!run(sql, &rows) || rows.empty() || rows[0].empty() || !rows[0][0]) return -1;
        return std::stoll(*rows[0][0]);
    }

    // Copies `from` to `to` of the base runs (every table of the record), then what the
    // line keeps of its rows. PostgreSQL takes the copies on several connections at once,
    // as a line's stations write.
    bool copy(int64_t from, int64_t to) {
        // Never more parts than copies, so no part is empty; this needs to >= from, which grow_to
        // ensures. SQLite gets one part because it admits a single writer at a time.
        const int64_t parts = server() ? std::min<int64_t>(COPYING_CONNECTIONS, to - from + 1) : 1;
        std::vector<std::vector<std::string>> scripts(parts);
        for (int64_t p = 0; p < parts; ++p) {
            // Contiguous shares without gap or overlap: copies 1 to 10 in four parts become 1-2,
            // 3-5, 6-7 and 8-10.
            const int64_t first = from + (to - from + 1) * p / parts,
                          last = from + (to - from + 1) * (p + 1) / parts - 1;
            // Built before any thread starts, because copy_sql and record_tables query
            // connection_, which the threads must not share.
            for (const std::string& table : record_tables())
                scripts[p].push_back(copy_sql(table, first, last));
        }
        // One char per part, not vector<bool>, whose packed bits could not be written by several
        // threads at once. A part whose connection fails keeps its 0.
        std::vector<char> copied(parts, 0);
        std::vector<std::thread> threads;
        for (int64_t p = 1; p < parts; ++p)
            threads.emplace_back([&, p] {
                std::unique_ptr<Connection> own = connect();
                copied[p] = own && copy_in_one_transaction(*own, scripts[p]);
            });
        // The parts need no order among themselves: a copied row refers to rows of its own copy,
        // in the same transaction, or to stations already there.
        copied[0] = copy_in_one_transaction(*connection_, scripts[0]);
        // All parts must have ended before the recount, since a retest's serial may come from a
        // copy in another part. Parts commit separately, so one failing leaves the others' rows in
        // the database.
        for (std::thread& thread : threads) thread.join();
        // What the line keeps as it goes, counted from the rows as the schema's migration counts
        // them.
        bool good = std::count(copied.begin(), copied.end(), 1) == parts &&
                    run(server() ? "BEGIN" : "BEGIN IMMEDIATE") &&
                    run("UPDATE stations SET last_seen_at = (SELECT MAX(r.heartbeat_at) FROM runs r WHERE "
                        "r.station_id = stations.id)") &&
                    report::recount_summaries_from_rows(*connection_) && run("COMMIT");
        // The copies carry explicit ids, which do not advance PostgreSQL's sequences; without
        // setval the next ordinary insert would draw an id already taken. Tables without an id
        // column are passed over.
        if (good && server()) {
            for (const std::string& table : record_tables())
                if (max_id_.count(table))
                    good = good && run("SELECT setval(pg_get_serial_sequence('" + table +
                                       "', 'id'), (SELECT "
                                       "MAX(id) FROM " +
                                       table + "))");
            // What autovacuum does soon after such a change, done now so the plans see it.
            good = good && run("ANALYZE");
        }
        if (!good)
            std::fprintf(stderr, "bench_line_view: %s: %s\n", name_.c_str(), connection_->error().c_str());
        return good;
    }

private:
    std::unique_ptr<Connection> connect() const {
        std::string error;
        // The limit is long because one INSERT copies a table's whole share of the rows in a
        // single call.
        const report::db::CallLimits limits{std::chrono::minutes(20)};
        std::unique_ptr<Connection> connection =
            server() ? report::db::open_postgres(target_, error, nullptr, limits)
                     : report::db::open_sqlite(target_, error, nullptr, limits, report::db::WalFiles::Kept);
        if (!connection) std::fprintf(stderr, "bench_line_view: %s: %s\n", name_.c_str(), error.c_str());
        return connection;
    }
    bool copy_in_one_transaction(Connection& connection, const std::vector<std::string>& script) const {
        // IMMEDIATE takes SQLite's write lock at the start, not at the first insert, where a lock
        // held elsewhere would fail the transaction halfway.
        bool good = connection.execute(server() ? "BEGIN" : "BEGIN IMMEDIATE");
        // Commits then do not wait for the log to reach the disk. LOCAL limits this to the current
        // transaction, so it has to come after BEGIN.
        if (server()) good = good && connection.execute("SET LOCAL synchronous_commit = off");
        // After the first failure the remaining statements are skipped, and the message is read
        // before ROLLBACK runs on the same connection.
        for (const std::string& sql : script) good = good && connection.execute(sql);
        if (good && connection.execute("COMMIT")) return true;
        std::fprintf(stderr, "bench_line_view: %s: %s\n", name_.c_str(), connection.error().c_str());
        connection.execute("ROLLBACK");
        return false;
    }
    bool run(const std::string& sql, std::vector<Row>* rows = nullptr) {
        return connection_->execute(sql, {}, rows);
    }
    // The first column of each row, NULLs left out. A failed query gives an empty list too, so
    // callers cannot tell it from a query without rows.
    std::vector<std::string> column_list(const std::string& sql) {
        std::vector<Row> rows;
        std::vector<std::string> out;
        if (run(sql, &rows))
            for (const Row& row : rows)
                if (!row.empty() && row[0]) out.push_back(*row[0]);
        return out;
    }
    // Restricted to the current schema on PostgreSQL, as information_schema would also list a
    // table of the same name in another schema and double its columns.
    std::vector<std::string> columns(const std::string& table) {
        return column_list(server()
                               ? "SELECT column_name FROM information_schema.columns WHERE table_schema = "
                                 "current_schema() AND table_name = '" +
                                     table + "' ORDER BY ordinal_position"
                               : "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
    }
    bool has(const std::string& table, const std::string& column) {
        const std::vector<std::string> all = columns(table);
        return std::find(all.begin(), all.end(), column) != all.end();
    }
    // The runs, their units and steps, then every table of a step's rows (its counters, its
    // measurements, whatever else the schema keeps by step).
    std::vector<std::string> record_tables() {
        // Parents come before the rows that refer to them, and copy_in_one_transaction keeps this
        // order. The step tables are found by their step_id column, so a new one is copied without
        // a change here; views are left out, as they hold no rows of their own.
        std::vector<std::string> out = {"runs", "units", "steps"};
        for (const std::string& table : column_list(
                 server()
                     ? "SELECT c.table_name FROM information_schema.columns c JOIN information_schema.tables "
                       "t USING (table_schema, table_name) WHERE c.table_schema = current_schema() AND "
                       "c.column_name = 'step_id' AND t.table_type = 'BASE TABLE' ORDER BY 1"
                     : "SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) c WHERE m.type = "
                       "'table' AND c.name = 'step_id' ORDER BY 1"))
            if (table != "steps") out.push_back(table);
        return out;
    }

    bool read_base() {
        // The copies select the base rows by id, so a database that already holds other runs is
        // refused.
        if (count("SELECT COUNT(*) FROM runs") != BASE_RUNS) {
            std::fprintf(stderr, "bench_line_view: %s: the base runs are not the database's only runs\n",
                         name_.c_str());
            return false;
        }
        // Read once, before any copy: these maxima are both the distance between copies and the
        // limit that tells base steps from copied ones.
        for (const std::string& table : record_tables())
            if (has(table, "id")) max_id_[table] = count("SELECT MAX(id) FROM " + table);
        base_steps_ = count("SELECT COUNT(*) FROM steps");
        bool good = base_steps_ > 0;
        // The base runs brought line-1 and line-2; this adds line-3 to line-12, so that the
        // station lookup in copy_sql finds a row for each name.
        for (int s = BASE_RUNS + 1; good && s <= STATIONS; ++s)
            good = run("INSERT INTO stations (name) VALUES ('line-" + std::to_string(s) + "')");
        return good;
    }

    // A time column moved back by the copy's place in the line's history.
    std::string shifted(const std::string& column, const std::string& run_index) const {
        // For base run 2 in copy 1 the index is 1 * 2 + 2 - 1 = 3, which moves its times back 249
        // s.
        const std::string seconds = "(" + run_index + ") * " + std::to_string(RUN_INTERVAL_S);
        // Both dialects write the same UTC text with milliseconds and a Z, whatever the session's
        // time zone. A NULL time stays NULL.
        if (server())
            return "to_char((t." + column + "::timestamptz - " + seconds +
                   " * interval '1 second') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
        return "strftime('%Y-%m-%dT%H:%M:%fZ', t." + column + ", '-' || (" + seconds + ") || ' seconds')";
    }
    std::string numbers(int64_t from, int64_t to) const {
        const std::string a = std::to_string(from), b = std::to_string(to);
        if (server()) return "generate_series(" + a + ", " + b + ") AS k(n)";
        // The recursion yields its first number even when `to` is below `from`, so the range must
        // not be empty.
        return "(WITH RECURSIVE n(n) AS (SELECT " + a + " UNION ALL SELECT n + 1 FROM n WHERE n < " + b +
               ") SELECT n FROM n) AS k";
    }
    std::string offset(const std::string& column, const std::string& table) const {
        // Keeps copies apart: with a highest id of 16, row 3 of copy 2 gets 3 + 2 * 16 = 35, and
        // columns referring to it move by the same amount. at() throws for a table without an id
        // column.
        return "t." + column + " + k.n * " + std::to_string(max_id_.at(table));
    }

    // Each copy k of the base rows of `table`, each column as the line's history has it.
    std::string copy_sql(const std::string& table, int64_t from, int64_t to) {
        // Position of the run in the history, the base runs being 0 and 1. Copy 6 of run 1 has
        // index 12, so it falls to station 12 % 12 + 1, line-1 again, 996 s back.
        const std::string run_index =
            "k.n * " + std::to_string(BASE_RUNS) + " + " + (table == "runs" ? "t.id" : "t.run_id") + " - 1";
        // Keyed by column name alone; a column not listed is copied as it is. In the serial's rule
        // copy 13 takes the suffix of copy 12, so WX10000004-12 appears in both. The whole map is
        // built for each table, so runs, units and steps must have an id.
        const std::map<std::string, std::string> changed = {
            {"id", max_id_.count(table) ? offset("id", table) : "t.id"},
            {"run_id", offset("run_id", "runs")},
            {"unit_id", offset("unit_id", "units")},
            {"adapter_id", offset("adapter_id", "units")},
            {"step_id", offset("step_id", "steps")},
            {"uuid", "t.uuid || '-' || CAST(k.n AS TEXT)"},
            {"station_id", "(SELECT s.id FROM stations s WHERE s.name = 'line-' || CAST((" + run_index +
                               ") % " + std::to_string(STATIONS) + " + 1 AS TEXT))"},
            // Every tenth copy tests the serials of the copy before it again.
            {"serial",
             "CASE WHEN t.serial = '' THEN '' ELSE t.serial || '-' || CAST(CASE WHEN k.n % 10 = 3 "
             "THEN k.n - 1 ELSE k.n END AS TEXT) END"},
            {"started_at", shifted("started_at", run_index)},
            {"ended_at", shifted("ended_at", run_index)},
            {"heartbeat_at", shifted("heartbeat_at", run_index)},
        };
        const bool by_run = table == "runs" || has(table, "run_id");
        // Source and destination are the same table, so this filter keeps earlier copies from
        // being copied again.
        const std::string base = table == "runs" ? "t.id <= " + std::to_string(BASE_RUNS)
                                 : by_run        ? "t.run_id <= " + std::to_string(BASE_RUNS)
                                                 : "t.step_id <= " + std::to_string(max_id_.at("steps"));
        std::string names, values;
        for (const std::string& column : columns(table)) {
            names += (names.empty() ? "" : ", ") + column;
            const auto it = changed.find(column);
            // Exceptions to the map: station_id changes only in runs and serial only in units.
            // Times stay as they are in a table without run_id, because the shift is computed from
            // t.run_id.
            const bool keep = it == changed.end() || (column == "station_id" && table != "runs") ||
                              (column == "serial" && table != "units") ||
                              (column.ends_with("_at") && !by_run);
            values += (values.empty() ? "" : ", ") + (keep ? "t." + column : it->second);
        }
        return "INSERT INTO " + table + " (" + names + ") SELECT " + values + " FROM " + table + " AS t, " +
               numbers(from, to) + " WHERE " + base;
    }

    std::string name_, target_;
    std::unique_ptr<Connection> connection_;
    // Highest id of each table that has an id column, as the base runs left it. It must not be
    // refreshed after a copy, or later copies would be spaced differently.
    std::map<std::string, int64_t> max_id_;
    int64_t base_steps_ = 0;
};

namespace {

// `requests` must be at least 1. For an even count this is the upper middle value: of 10 times,
// the sixth smallest. A failed request is still timed, and the later ones still run, but `good`
// stays false.
double median_ns(int requests, const std::function<bool()>& request, bool& good) {
    std::vector<double> times;
    for (int i = 0; i < requests; ++i) {
        const uint64_t start = now_ns();
        good = request() && good;
        times.push_back(double(now_ns() - start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The three requests as the server makes them: its reads, then its renderers.
LineRequests measure_requests(const std::string& reading_target, int requests) {
    // Created once, outside the timed part. Its reads return something that tests true on failure,
    // hence the inverted checks below.
    const line::LineDb db(line::Settings{reading_target});
    LineRequests out;
    // Each request starts from a fresh snapshot; page_bytes and units_shown are those of the last
    // one that was read.
    out.page_ns = median_ns(
        requests,
        [&] {
            line::LineSnapshot snapshot;
            if (db.line(snapshot)) return false;
            out.page_bytes = line::line_page(snapshot, {}).size();
            out.units_shown = snapshot.units.size();
            return out.page_bytes > 0;
        },
        out.good);
    out.figures_ns = median_ns(
        requests,
        [&] {
            line::LineSnapshot snapshot;
            return !db.line(snapshot) && !line::figures_json(snapshot).empty();
        },
        out.good);
    out.metrics_ns = median_ns(
        requests,
        [&] {
            line::LineCounts counts;
            if (db.counts(counts)) return false;
            line::MetricsFigures figures;
            line::take_read(figures, counts);
            return !line::metrics_text(figures).empty();
        },
        out.good);
    return out;
}

}   // namespace

LineHistory::LineHistory(std::string name, std::string target)
    : name_(std::move(name)), target_(std::move(target)) {}
// Defined here because unique_ptr needs the complete Database to delete it, and the header only
// declares it.
LineHistory::~LineHistory() = default;

// Comes before grow_to and count, which use db_ unchecked. Both runs are stored before the
// connection opens, as read_base expects to find them.
bool LineHistory::start(const std::string& spool) {
    for (const BaseRun& run : base_runs)
        if (!store_base_run(run, target_, spool)) return false;
    db_ = std::make_unique<Database>(name_, target_);
    return db_->open();
}

// Rounds up, then takes off the base runs themselves: with 100 base steps, 1000 wanted steps need
// 9 copies and 1001 need 10. Numbering continues from the copies already made, so growing from
// 1000 to 2000 adds copies 10 to 19; a smaller size changes nothing.
bool LineHistory::grow_to(int64_t steps) {
    // base_steps each, the base runs' own first.
    const int64_t wanted = (steps + db_->base_steps() - 1) / db_->base_steps() - 1;
    if (wanted <= copies_) return true;
    const bool copied = db_->copy(copies_ + 1, wanted);
    copies_ = wanted;
    return copied;
}

// The table name goes into the SQL unquoted; the result is -1 when the query fails.
int64_t LineHistory::count(const std::string& table) { return db_->count("SELECT COUNT(*) FROM " + table); }

// Reads through a LineDb of its own on the same target, not through the connection that made the
// copies.
LineRequests LineHistory::measure(int requests) { return measure_requests(target_, requests); }
