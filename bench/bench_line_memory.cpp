// The line view's memory over a day of requests: wxtest-line serving a SQLite file of a line
// (a few runs stored by wxtest-batch, copied in SQL to 1,500 runs a station started in the last
// hour, the steps of the first 40 copies: a line page of about 1.3 MB), its resident size after
// one request of the line page and after 1,000, 8 at once. What an answer takes is given back once it is written,
// so the size stays near one answer's whatever the count of requests.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

#ifndef WXTEST_BATCH_BINARY
#define WXTEST_BATCH_BINARY "wxtest-batch"
#endif
#ifndef WXTEST_LINE_BINARY
#define WXTEST_LINE_BINARY "wxtest-line"
#endif
#ifndef BENCH_OUTPUT_DIR
#define BENCH_OUTPUT_DIR "."
#endif

namespace {

constexpr int STATIONS = 4;
constexpr int COPIES = 1500;      // of each station's run
constexpr int STEP_COPIES = 40;   // of those, the ones with their steps
constexpr int REQUESTS = 1000;
constexpr int AT_ONCE = 8;
// About twice what the host the bounds were tuned on measured: 17 MB after one request, 25 MB
// after all.
constexpr double FIRST_BOUND_MB = 34, BOUND_MB = 50;

const std::string dir = std::string(BENCH_OUTPUT_DIR) + "/line-memory";
const std::string db_file = dir + "/results.sqlite";

bool store_run(int station) {
    const std::string name = "st-" + std::to_string(station), serial = "SN-" + std::to_string(station);
    const std::string spool = dir + "/" + name + ".spool.sqlite";
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
        setenv("WXTEST_SIM", "base=300", 1);
        execl(WXTEST_BATCH_BINARY, "wxtest-batch", "--tests", "basic", "--repeat", "200", "--station",
              name.c_str(), "--serial", serial.c_str(), "--db", db_file.c_str(), "--spool", spool.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return true;
    std::fprintf(stderr, "bench_line_memory: %s\n  in %s\n", error ? error : "?", sql.c_str());
    sqlite3_free(error);
    return false;
}

std::vector<std::string> columns_of(sqlite3* db, const std::string& table) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    sqlite3_finalize(statement);
    return out;
}

// Whether `name` is a table of its own (a schema may keep a step's counters in its row, with
// a view of them by that name).
bool is_table(sqlite3* db, const std::string& name) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &statement,
                       nullptr);
    sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return found;
}

// Copy n of each row of `table` (n = 1..copies, from the numbers table k), each column as
// the table of expressions gives it, the others as they are.
bool copy_rows(sqlite3* db, const std::string& table, const std::map<std::string, std::string>& changed,
               int copies) {
    std::string names, values;
    for (const std::string& column : columns_of(db, table)) {
        names += (names.empty() ? "" : ", ") + column;
        auto it = changed.find(column);
        values += (values.empty() ? "" : ", ") + (it == changed.end() ? "t." + column : it->second);
    }
    return exec(db, "INSERT INTO " + table + " (" + names + ") SELECT " + values + " FROM " + table +
                        " AS t JOIN k ON k.n <= " + std::to_string(copies));
}

// A busy line: each run copied with a time of its own in the last hour (one per copy),
// its unit's serial one of 700 (so some are retests), the first copies with their steps.
bool fill_line() {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) return false;
    bool ok =
        exec(db, "BEGIN") &&
        exec(db,
             "CREATE TEMP TABLE k AS WITH RECURSIVE n(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM n WHERE n "
             "< " +
                 std::to_string(COPIES) +
                 ") SELECT n, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (n * 7 % 3590) " +
                 "|| ' seconds') AS at FROM n") &&
        exec(db,
             "CREATE TEMP TABLE m AS SELECT (SELECT max(id) FROM runs) AS runs, (SELECT max(id) FROM units) "
             "AS units, (SELECT max(id) FROM steps) AS steps");
    ok = ok &&
         copy_rows(db, "runs",
                   {{"id", "t.id + k.n * (SELECT runs FROM m)"},
                    {"uuid", "lower(hex(randomblob(16)))"},
                    {"started_at", "k.at"},
                    {"ended_at", "k.at"},
                    {"heartbeat_at", "k.at"}},
                   COPIES) &&
         copy_rows(db, "units",
                   {{"id", "t.id + k.n * (SELECT units FROM m)"},
                    {"run_id", "t.run_id + k.n * (SELECT runs FROM m)"},
                    {"serial", "'SN-' || (k.n % 700) || '-' || t.id"}},
                   COPIES) &&
         copy_rows(db, "steps",
                   {{"id", "t.id + k.n * (SELECT steps FROM m)"},
                    {"run_id", "t.run_id + k.n * (SELECT runs FROM m)"},
                    {"adapter_id", "t.adapter_id + k.n * (SELECT units FROM m)"},
                    {"unit_id", "t.unit_id + k.n * (SELECT units FROM m)"},
                    {"started_at", "k.at"},
                    {"ended_at", "k.at"}},
                   STEP_COPIES) &&
         (!is_table(db, "step_counters") ||
          copy_rows(db, "step_counters", {{"step_id", "t.step_id + k.n * (SELECT steps FROM m)"}},
                    STEP_COPIES)) &&
         copy_rows(db, "measurements", {{"step_id", "t.step_id + k.n * (SELECT steps FROM m)"}},
                   STEP_COPIES) &&
         exec(db, "COMMIT");
    sqlite3_close(db);
    return ok;
}

long resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The server on a free port; its port, or 0 when it did not say one.
int start_server(pid_t& pid) {
    const std::string out = dir + "/server.out";
    std::remove(out.c_str());   // a port said by an earlier run is not this one's
    pid = fork();
    if (pid == 0) {
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
        execl(WXTEST_LINE_BINARY, "wxtest-line", "--db", db_file.c_str(), "--listen", "127.0.0.1:0",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int tries = 0; tries < 600; ++tries) {
        std::ifstream said(out);
        std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
        std::smatch port;
        if (std::regex_search(text, port, std::regex("127\\.0\\.0\\.1:([0-9]+)/"))) return std::stoi(port[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

// `count` requests of the line page, AT_ONCE at a time; false when one was not answered whole.
bool request_pages(int port, int count, size_t& page_bytes) {
    std::vector<std::thread> clients;
    std::atomic<int> left{count};
    std::atomic<bool> ok{true};
    std::atomic<size_t> bytes{0};
    for (int c = 0; c < AT_ONCE; ++c)
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(60, 0);
            while (left.fetch_sub(1) > 0) {
                auto response = client.Get("/");
                if (!response || response->status != 200) ok = false;
                else bytes = response->body.size();
            }
        });
    for (std::thread& client : clients) client.join();
    page_bytes = bytes;
    return ok;
}

}   // namespace

int main() {
    print_host("bench_line_memory");
    mkdir(dir.c_str(), 0755);
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db_file + suffix).c_str());
    bool filled = true;
    for (int station = 1; station <= STATIONS; ++station) filled = filled && store_run(station);
    filled = filled && fill_line();
    // A reader opens the file only beside a writer's WAL: this connection holds it open.
    sqlite3* writer = nullptr;
    sqlite3_open(db_file.c_str(), &writer);
    sqlite3_exec(writer, "PRAGMA journal_mode=WAL; SELECT count(*) FROM runs", nullptr, nullptr, nullptr);

    pid_t server = 0;
    const int port = filled ? start_server(server) : 0;
    size_t page_bytes = 0;
    const bool first = port > 0 && request_pages(port, 1, page_bytes);
    const long after_one = first ? resident_kb(server) : 0;
    const bool rest = first && request_pages(port, REQUESTS - 1, page_bytes);
    const long after_all = rest ? resident_kb(server) : 0;
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    sqlite3_close(writer);

    std::printf(
        "bench_line_memory: wxtest-line on a SQLite line of %d runs, %d requests of / (%zu bytes), %d at "
        "once\n",
        STATIONS * (COPIES + 1), REQUESTS, page_bytes, AT_ONCE);
    report("resident size after 1 request", double(after_one) / 1e3, "MB", "bound: at most 34",
           first && double(after_one) / 1e3 <= FIRST_BOUND_MB);
    report("resident size after 1000 requests", double(after_all) / 1e3, "MB", "bound: at most 50",
           rest && double(after_all) / 1e3 <= BOUND_MB);
    return bench_exit_code();
}
