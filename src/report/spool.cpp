#include "report/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "report/db_connection.h"
#include "report/record_json.h"

namespace report {

namespace {

constexpr std::string_view spool_schema = R"SQL(
CREATE TABLE IF NOT EXISTS spool_runs (
    uuid TEXT NOT NULL PRIMARY KEY,
    target TEXT NOT NULL,
    started_at TEXT NOT NULL,
    writer INTEGER NOT NULL,
    ended INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS spool_events (
    uuid TEXT NOT NULL REFERENCES spool_runs (uuid),
    seq INTEGER NOT NULL,
    kind TEXT NOT NULL,
    body TEXT NOT NULL,
    PRIMARY KEY (uuid, seq)
);
)SQL";

// The directories of the default path, made as `mkdir -p` would, for this user only.
bool make_directories(const std::string& file, std::string& reason) {
    for (size_t at = file.find('/', 1); at != std::string::npos; at = file.find('/', at + 1)) {
        const std::string dir = file.substr(0, at);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            reason = dir + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}   // namespace

std::string default_spool_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') return std::string(state) + "/wxtest/spool.sqlite";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.local/state/wxtest/spool.sqlite";
}

Spool::Spool(const std::string& path) : path_(path) {
    std::string reason;
    if (path == default_spool_path() && !make_directories(path, reason)) {
        fail(reason);
        return;
    }
    connection_ = db::open_sqlite(path, reason);
    if (!connection_) {
        fail(reason);
        return;
    }
    if (!connection_->execute_script(spool_schema) || !connection_->schema_committed())
        fail(connection_->error());
}

Spool::~Spool() = default;

bool Spool::fail(const std::string& reason) {
    if (ok()) error_ = "the spool " + path_ + ": " + reason;
    connection_.reset();
    return false;
}

bool Spool::add_run(const std::string& uuid, const std::string& target, Clock::time_point start) {
    if (!ok()) return false;
    return connection_->execute(
               "INSERT INTO spool_runs (uuid, target, started_at, writer) VALUES (?, ?, ?, ?) "
               "ON CONFLICT (uuid) DO NOTHING",
               {uuid, target, rfc3339_utc(start), int64_t{getpid()}}) ||
           fail(connection_->error());
}

bool Spool::add_event(const std::string& uuid, const std::string& kind, const std::string& body) {
    if (!ok()) return false;
    return connection_->execute(
               "INSERT INTO spool_events (uuid, seq, kind, body) VALUES (?, (SELECT "
               "COALESCE(MAX(seq), 0) + 1 FROM spool_events WHERE uuid = ?), ?, ?)",
               {uuid, uuid, kind, body}) ||
           fail(connection_->error());
}

bool Spool::end_run(const std::string& uuid) {
    if (!ok()) return false;
    return connection_->execute("UPDATE spool_runs SET ended = 1 WHERE uuid = ?", {uuid}) ||
           fail(connection_->error());
}

std::vector<Spool::Run> Spool::runs(const std::string& target) {
    std::vector<Run> out;
    std::vector<db::Row> rows;
    if (!ok() || !connection_->execute("SELECT uuid, ended, writer FROM spool_runs WHERE target = ? "
                                       "ORDER BY started_at, rowid",
                                       {target}, &rows)) {
        if (ok()) fail(connection_->error());
        return out;
    }
    for (const db::Row& row : rows)
        out.push_back({row[0].value_or(""), row[1].value_or("0") == "1",
                       static_cast<pid_t>(std::stol(row[2].value_or("0")))});
    return out;
}

std::vector<Spool::Event> Spool::events(const std::string& uuid, int64_t after_seq) {
    std::vector<Event> out;
    std::vector<db::Row> rows;
    if (!ok() || !connection_->execute("SELECT seq, kind, body FROM spool_events WHERE uuid = ? AND seq > ? "
                                       "ORDER BY seq",
                                       {uuid, after_seq}, &rows)) {
        if (ok()) fail(connection_->error());
        return out;
    }
    for (const db::Row& row : rows)
        out.push_back({std::stoll(row[0].value_or("0")), row[1].value_or(""), row[2].value_or("")});
    return out;
}

bool Spool::remove(const std::string& uuid) {
    if (!ok()) return false;
    return (connection_->execute("BEGIN IMMEDIATE") &&
            connection_->execute("DELETE FROM spool_events WHERE uuid = ?", {uuid}) &&
            connection_->execute("DELETE FROM spool_runs WHERE uuid = ?", {uuid}) &&
            connection_->execute("COMMIT")) ||
           (connection_->execute("ROLLBACK"), fail(connection_->error()));
}

SpoolSink::SpoolSink(const std::string& path, std::string target, std::function<void()> spooled)
    : spool_(path), target_(std::move(target)), spooled_(std::move(spooled)) {}

void SpoolSink::add(const std::string& kind, const nlohmann::json& body) {
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (spool_.add_event(uuid_, kind, text) && spooled_) spooled_();
}

void SpoolSink::run_start(const RunInfo& run) {
    uuid_ = run.uuid;
    if (spool_.add_run(uuid_, target_, run.start)) add("run-start", to_json(run));
}

void SpoolSink::adapter(const UnitRecord& unit) { add("unit", to_json(unit)); }

void SpoolSink::step(const UnitRecord& unit, const StepRecord& step) {
    add("step", nlohmann::json{{"unit", to_json(unit)}, {"step", to_json(step)}});
}

void SpoolSink::unit_end(const UnitRecord& unit) { add("unit-end", to_json(unit)); }

void SpoolSink::run_end(const RunEnd& end) {
    // The end and the mark that nothing follows, in this order: a forwarder that sees the
    // mark has the end already.
    add("run-end", to_json(end));
    if (spool_.end_run(uuid_) && spooled_) spooled_();
}

}   // namespace report
