#include "report/spool.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "report/db_connection.h"
#include "report/record_json.h"
#include "report/text.h"

namespace report {

namespace {

constexpr std::string_view spool_schema = R"SQL(
CREATE TABLE IF NOT EXISTS spool_runs (
    uuid TEXT NOT NULL PRIMARY KEY,
    target TEXT NOT NULL,
    started_at TEXT NOT NULL,
    writer INTEGER NOT NULL,
    ended INTEGER NOT NULL DEFAULT 0,
    writer_started TEXT NOT NULL DEFAULT ''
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

// A spool made before its runs kept their writer's start gains the column.
bool add_writer_started(db::Connection& connection) {
    auto has_column = [&] {
        std::vector<db::Row> rows;
        return connection.execute(
                   "SELECT name FROM pragma_table_info('spool_runs') WHERE name = "
                   "'writer_started'",
                   {}, &rows) &&
               !rows.empty();
    };
    return has_column() ||
           connection.execute("ALTER TABLE spool_runs ADD COLUMN writer_started TEXT NOT NULL DEFAULT ''") ||
           has_column();   // another process added it meanwhile
}

// A process beyond its ID, which the system gives to another process once it has ended
// (after a power cut, to whatever starts first): the boot and the moment in it the process
// started. "" where /proc does not say.
std::string process_identity(pid_t pid) {
    std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
    std::string boot;
    std::getline(boot_file, boot);
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which may hold blanks and ')': the 22nd of the
    // line is the start, in clock ticks since the boot.
    const size_t name_end = stat.rfind(')');
    if (boot.empty() || name_end == std::string::npos) return "";
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number)
        if (number == 22) return boot + "/" + field;
    return "";
}

// A spool gives the pages its deleted rows leave back when asked (incremental auto-vacuum),
// so that it shrinks as its runs are forwarded. A file made before is converted once, by a
// VACUUM in the same connection; a new file is converted while it is still empty (its WAL
// mode has written its first page already). A spool held by another process at that moment
// stays as it is, to be converted another time.
void use_incremental_vacuum(db::Connection& connection) {
    constexpr std::string_view incremental = "2";
    std::vector<db::Row> mode;
    if (!connection.execute("PRAGMA auto_vacuum", {}, &mode) || mode.empty() || mode[0].empty() ||
        mode[0][0] == incremental)
        return;
    connection.execute("PRAGMA auto_vacuum = INCREMENTAL") && connection.execute("VACUUM");
}

// Rows a bounded transaction of the spool deletes: the station's next event waits for it.
constexpr int64_t delete_rows = 2000;

}   // namespace

bool Spool::writer_alive(const Run& run) {
    if (run.writer <= 0 || (kill(run.writer, 0) != 0 && errno != EPERM)) return false;
    if (run.writer_started.empty()) return true;   // spooled before the start was kept
    const std::string now = process_identity(run.writer);
    return now.empty() || now == run.writer_started;
}

std::string default_spool_path() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') return std::string(state) + "/wxtest/spool.sqlite";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/") + "/.local/state/wxtest/spool.sqlite";
}

Spool::Spool(const std::string& path, Role role) : path_(path) {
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
    if (role == Role::Writer) use_incremental_vacuum(*connection_);
    if (!connection_->execute_script(spool_schema) || !add_writer_started(*connection_) ||
        !connection_->schema_committed())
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
               "INSERT INTO spool_runs (uuid, target, started_at, writer, writer_started) VALUES (?, ?, "
               "?, ?, ?) ON CONFLICT (uuid) DO NOTHING",
               {uuid, target, rfc3339_utc(start), int64_t{getpid()}, process_identity(getpid())}) ||
           fail(connection_->error());
}

// A run's events are numbered by the one process that spools it: the forwarder deletes
// the steps it has forwarded, the last ones too, and a number must never come again.
bool Spool::add_event(const std::string& uuid, const std::string& kind, const std::string& body) {
    if (!ok()) return false;
    auto last = last_seq_.find(uuid);
    if (last == last_seq_.end()) {
        std::vector<db::Row> rows;
        if (!connection_->execute("SELECT COALESCE(MAX(seq), 0) FROM spool_events WHERE uuid = ?", {uuid},
                                  &rows) ||
            rows.empty())
            return fail(connection_->error());
        last = last_seq_.emplace(uuid, std::stoll(rows[0][0].value_or("0"))).first;
    }
    if (!connection_->execute("INSERT INTO spool_events (uuid, seq, kind, body) VALUES (?, ?, ?, ?)",
                              {uuid, last->second + 1, kind, body}))
        return fail(connection_->error());
    ++last->second;
    return true;
}

bool Spool::end_run(const std::string& uuid) {
    if (!ok()) return false;
    return connection_->execute("UPDATE spool_runs SET ended = 1 WHERE uuid = ?", {uuid}) ||
           fail(connection_->error());
}

std::vector<Spool::Run> Spool::runs(const std::string& target) {
    std::vector<Run> out;
    std::vector<db::Row> rows;
    if (!ok() || !connection_->execute("SELECT uuid, ended, writer, writer_started FROM spool_runs WHERE "
                                       "target = ? "
                                       "ORDER BY started_at, rowid",
                                       {target}, &rows)) {
        if (ok()) fail(connection_->error());
        return out;
    }
    for (const db::Row& row : rows)
        out.push_back({row[0].value_or(""), row[1].value_or("0") == "1",
                       static_cast<pid_t>(std::stol(row[2].value_or("0"))), row[3].value_or("")});
    return out;
}

std::vector<Spool::Event> Spool::events(const std::string& uuid, int64_t after_seq, size_t limit) {
    std::vector<Event> out;
    std::vector<db::Row> rows;
    if (!ok() || !connection_->execute("SELECT seq, kind, body FROM spool_events WHERE uuid = ? AND seq > ? "
                                       "ORDER BY seq LIMIT ?",
                                       {uuid, after_seq, static_cast<int64_t>(limit)}, &rows)) {
        if (ok()) fail(connection_->error());
        return out;
    }
    for (const db::Row& row : rows)
        out.push_back({std::stoll(row[0].value_or("0")), row[1].value_or(""), row[2].value_or("")});
    return out;
}

bool Spool::remove_steps(const std::string& uuid, int64_t from, int64_t to) {
    if (!ok()) return false;
    if (!connection_->execute(
            "DELETE FROM spool_events WHERE uuid = ? AND seq BETWEEN ? AND ? AND kind = 'step'",
            {uuid, from, to}))
        return fail(connection_->error());
    return true;
}

bool Spool::remove(const std::string& uuid) {
    if (!ok()) return false;
    for (;;) {
        std::vector<db::Row> rows;
        if (!connection_->execute("DELETE FROM spool_events WHERE uuid = ? AND seq IN (SELECT seq FROM "
                                  "spool_events WHERE uuid = ? ORDER BY seq DESC LIMIT ?) RETURNING seq",
                                  {uuid, uuid, delete_rows}, &rows))
            return fail(connection_->error());
        if (rows.size() < static_cast<size_t>(delete_rows)) break;
    }
    if (!connection_->execute("DELETE FROM spool_runs WHERE uuid = ?", {uuid}))
        return fail(connection_->error());
    last_seq_.erase(uuid);
    give_space_back();
    return true;
}

// A spool not converted yet keeps its free pages for its next rows.
void Spool::give_space_back() {
    if (ok()) connection_->execute("PRAGMA incremental_vacuum");
}

SpoolSink::SpoolSink(const std::string& path, std::string target, std::function<void()> spooled)
    : spool_(path, Spool::Role::Writer), target_(std::move(target)), spooled_(std::move(spooled)) {}

namespace {

// Text goes into the spool as the database keeps it (valid UTF-8, any other byte as \xNN,
// see visible()), so a byte of a bench description or a screen's message that is not UTF-8
// reaches the database as it would have without the spool.
void make_visible(nlohmann::json& value) {
    if (value.is_string()) value = visible(value.get_ref<const std::string&>());
    else if (value.is_structured())
        for (nlohmann::json& item : value) make_visible(item);
}

}   // namespace

void SpoolSink::add(const std::string& kind, nlohmann::json body) {
    make_visible(body);
    add_visible(kind, std::move(body));
}

void SpoolSink::add_visible(const std::string& kind, const nlohmann::json& body) {
    const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (spool_.add_event(uuid_, kind, text) && spooled_) spooled_();
}

void SpoolSink::run_start(const RunInfo& run) {
    uuid_ = run.uuid;
    if (!spool_.add_run(uuid_, target_, run.start)) return;
    nlohmann::json body = to_json(run);
    make_visible(body);
    // The plan file's text keeps its lines, as the database keeps it.
    body["plan"]["text"] = visible_document(run.plan.text);
    add_visible("run-start", std::move(body));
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
