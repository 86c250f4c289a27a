/*
 * Looks up how often a unit has passed and failed before, and records new verdicts in a SQLite
 * file kept by the station. A lookup asks the configured line database first, opened read-only for
 * that one call, and turns to the station's own file when the line gives no answer. Recording
 * writes to the station's file alone. That file is opened on first use and its connection kept, so
 * lookups and recording share it, along with the text of its last error.
 */
#include "station/history.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "report/db_connection.h"
#include "report/db_target.h"

namespace station {

namespace {

// Run at each successful open, so both statements must leave an existing table and its rows alone.
// Nothing makes serial unique: a retest adds a row and counts again. The index serves the serial
// and product filter of own_query.
constexpr std::string_view own_schema = R"SQL(
CREATE TABLE IF NOT EXISTS tests (
    serial TEXT NOT NULL,
    product TEXT NOT NULL,
    verdict TEXT NOT NULL,
    tested_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS tests_by_serial ON tests (serial, product);
)SQL";

// The earlier tests that reached a verdict, as the database's units hold them.
constexpr std::string_view line_query =
    "SELECT verdict, COUNT(*) FROM units WHERE serial = ? AND product = ? "
    "AND verdict IN ('pass', 'marginal', 'fail') GROUP BY verdict";
constexpr std::string_view own_query =
    "SELECT verdict, COUNT(*) FROM tests WHERE serial = ? AND product = ? GROUP BY verdict";

// Adds to the counts already in history, and leaves them untouched when the query fails.
// Everything but "fail" counts as passed: groups of 3 pass, 1 marginal and 2 fail add 4 to passed
// and 2 to failed.
bool count_verdicts(report::db::Connection& c, std::string_view sql, const std::string& serial,
                    const std::string& product, UnitHistory& history) {
    std::vector<report::db::Row> rows;
    if (!c.execute(sql, {serial, product}, &rows)) return false;
    for (const report::db::Row& row : rows) {
        if (row.size() < 2 || !row[0] || !row[1]) continue;
        const auto n = static_cast<uint32_t>(std::strtoul(row[1]->c_str(), nullptr, 10));
        if (*row[0] == "fail") history.failed += n;
        else history.passed += n;
    }
    return true;
}

bool make_parent_directories(const std::string& path) {
    // The search starts at 1 to skip a leading slash, and what follows the last slash is not
    // created: "/a/b/h.sqlite" makes "/a", then "/a/b". EEXIST is the usual case, not a failure.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (::mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
    return true;
}

}   // namespace

std::string history_source_text(UnitHistory::Source source) {
    switch (source) {
    case UnitHistory::Source::Line: return "history: the line's database";
    case UnitHistory::Source::Station: return "history: this station's";
    case UnitHistory::Source::Unknown: break;
    }
    return "history unknown";
}

std::string default_history_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, as it would tie the history to the working directory.
    if (state && *state == '/') return std::string(state) + "/wxtest/station-history.sqlite";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.local/state/wxtest/station-history.sqlite";
}

HistoryStore::HistoryStore(std::string own, std::string db) : own_path_(std::move(own)), db_(std::move(db)) {}

HistoryStore::~HistoryStore() = default;

bool HistoryStore::open_own() {
    if (own_) return true;
    if (own_path_.empty()) return false;
    if (!make_parent_directories(own_path_)) {
        own_error_ = own_path_ + ": its folder cannot be made";
        return false;
    }
    std::string error;
    own_ = report::db::open_sqlite(own_path_, error);
    if (own_ && !own_->execute_script(own_schema)) {
        error = own_->error();
        // Dropping the connection keeps the rule that a non-null own_ has its table, and lets the
        // next call try again.
        own_.reset();
    }
    if (!own_) own_error_ = own_path_ + ": " + error;
    return own_ != nullptr;
}

std::optional<UnitHistory> HistoryStore::line_history(const std::string& db, const std::string& serial,
                                                      const std::string& product) {
    if (db.empty()) return std::nullopt;
    std::string error;
    // A line's database that does not answer within two seconds a call is away: the
    // station's own history stands in.
    const report::db::CallLimits limits{std::chrono::milliseconds(2000), nullptr};
    std::unique_ptr<report::db::Connection> line =
        report::is_server_target(db) ? report::db::open_postgres_read_only(db, error, limits)
                                     : report::db::open_sqlite_read_only(db, error);
    UnitHistory history;
    history.source = UnitHistory::Source::Line;
    // No matching rows is still an answer: a unit new to the line returns zero counts with source
    // Line, and lookup() does not consult the station's file.
    if (line && count_verdicts(*line, line_query, serial, product, history)) return history;
    return std::nullopt;
}

UnitHistory HistoryStore::lookup(const std::string& serial, const std::string& product) {
    if (const std::optional<UnitHistory> line = line_history(db_, serial, product)) return *line;
    return own_history(serial, product);
}

UnitHistory HistoryStore::own_history(const std::string& serial, const std::string& product) {
    UnitHistory history;
    if (open_own() && count_verdicts(*own_, own_query, serial, product, history)) {
        history.source = UnitHistory::Source::Station;
        return history;
    }
    return UnitHistory{};
}

void HistoryStore::record(const std::string& serial, const std::string& product, const std::string& verdict) {
    // tested_at is left to the column's default, SQLite's current UTC time. The caller gets no
    // result; a failure shows only in own_error_.
    if (open_own() && !own_->execute("INSERT INTO tests (serial, product, verdict) VALUES (?, ?, ?)",
                                     {serial, product, verdict}))
        own_error_ = own_path_ + ": " + own_->error();
}

}   // namespace station
