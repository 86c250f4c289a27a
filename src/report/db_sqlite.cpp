#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <type_traits>

#include "report/db_connection.h"

namespace report::db {
namespace {

// Long enough for the other stations' step transactions ahead of this one, short enough
// that a database held by a stuck process is a message rather than a hang.
constexpr std::chrono::milliseconds busy_timeout{30000};

// SQLite's busy handler: a file held by another is waited for up to the busy time-out from
// the first "busy" of each wait, or until the caller's cutoff, whichever comes first.
struct BusyWait {
    const Cutoff* cutoff = nullptr;
    Steady::time_point since;

    bool over(Steady::time_point now) const {
        return now - since >= busy_timeout || (cutoff && now >= cutoff->when());
    }
    static int again(void* data, int tries) {
        auto* wait = static_cast<BusyWait*>(data);
        const Steady::time_point now = Steady::now();
        if (tries == 0) wait->since = now;
        if (wait->over(now)) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(tries < 5 ? 1 << tries : 20));
        return 1;
    }
};

std::string sqlite_reason(sqlite3* handle) {
    std::string reason = handle ? sqlite3_errmsg(handle) : "out of memory";
    int system_error = handle ? sqlite3_system_errno(handle) : 0;
    if (system_error != 0 && system_error != ENOSPC)
        reason += std::string(" (") + std::strerror(system_error) + ")";
    return reason;
}

class SqliteConnection final : public Connection {
public:
    SqliteConnection(sqlite3* handle, const Cutoff* cutoff) : handle_(handle) {
        busy_.cutoff = cutoff;
        sqlite3_busy_handler(handle_, BusyWait::again, &busy_);
    }
    ~SqliteConnection() override { sqlite3_close_v2(handle_); }

    bool execute(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows) override {
        if (!rows) return each_row(sql, params, nullptr);
        return each_row(sql, params, [rows](const Row& row) { rows->push_back(row); });
    }

    bool each_row(std::string_view sql, const std::vector<Value>& params, const RowSink& on_row) override {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
            SQLITE_OK)
            return failed(statement);
        for (size_t i = 0; i < params.size(); ++i)
            if (!bind(statement, static_cast<int>(i + 1), params[i])) return failed(statement);
        for (;;) {
            int result = sqlite3_step(statement);
            if (result == SQLITE_DONE) break;
            if (result != SQLITE_ROW) return failed(statement);
            if (on_row) on_row(row_of(statement));
        }
        sqlite3_finalize(statement);
        return true;
    }

    bool execute_script(std::string_view sql) override {
        std::string text(sql);
        if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
        note_failure();
        return false;
    }

    std::string_view begin_statement() const override { return "BEGIN IMMEDIATE"; }
    std::string_view key_column() const override { return "INTEGER PRIMARY KEY"; }
    bool lock_schema() override { return true; }   // BEGIN IMMEDIATE already holds the write lock

    bool schema_ready(int version) override {
        return execute("PRAGMA user_version = " + std::to_string(version), {}, nullptr);
    }

    // The schema's rebuilds move tables that others refer to, which SQLite allows only
    // with the references unchecked; they are checked from here on.
    bool schema_committed() override { return execute("PRAGMA foreign_keys = ON", {}, nullptr); }
    bool is_server() const override { return false; }
    std::string clock_text(int seconds) const override {
        return "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '" + std::to_string(seconds) + " seconds')";
    }

    // WAL, so that a supervisor's queries read beside the station writing. Switching a new
    // file to it needs the file to itself, and SQLite answers "busy" at once rather than
    // through its busy handler when another station is opening the file at the same moment:
    // this waits for it as the busy handler would.
    bool use_wal() {
        BusyWait wait{busy_.cutoff, Steady::now()};
        for (;;) {
            std::vector<Row> mode;
            if (execute("PRAGMA journal_mode = WAL", {}, &mode)) return true;
            if (sqlite3_errcode(handle_) != SQLITE_BUSY || wait.over(Steady::now())) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    static bool bind(sqlite3_stmt* statement, int index, const Value& value) {
        return std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>)
                    return sqlite3_bind_null(statement, index) == SQLITE_OK;
                else if constexpr (std::is_same_v<T, int64_t>)
                    return sqlite3_bind_int64(statement, index, v) == SQLITE_OK;
                else if constexpr (std::is_same_v<T, double>)
                    return sqlite3_bind_double(statement, index, v) == SQLITE_OK;
                else
                    return sqlite3_bind_text(statement, index, v.data(), static_cast<int>(v.size()),
                                             SQLITE_TRANSIENT) == SQLITE_OK;
            },
            value);
    }

    static Row row_of(sqlite3_stmt* statement) {
        Row row;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            const unsigned char* text = sqlite3_column_text(statement, column);
            if (text)
                row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                             static_cast<size_t>(sqlite3_column_bytes(statement, column))));
            else row.emplace_back(std::nullopt);
        }
        return row;
    }

    bool failed(sqlite3_stmt* statement) {
        note_failure();
        sqlite3_finalize(statement);
        return false;
    }

    // A file held by another past the busy time-out, or a disk that is full or failing,
    // may take the rows later; anything else will not.
    void note_failure() {
        error_ = sqlite_reason(handle_);
        const int primary = sqlite3_extended_errcode(handle_) & 0xFF;
        outage_ = primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_FULL ||
                  primary == SQLITE_IOERR;
    }

    sqlite3* handle_;
    BusyWait busy_;
};

// A reader that may not write reads a file in WAL mode only beside its -wal and -shm files;
// where the directory lets it, SQLite would make them, as the reader's own files that the
// stations then may not write. So a reader makes none: without them it says so.
std::string missing_wal_files(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    char header[20] = {};
    constexpr int wal_format = 2;   // the header's read and write versions in WAL mode
    if (!file.read(header, sizeof header) || header[18] != wal_format) return "";
    std::vector<std::string> missing;
    for (const char* suffix : {"-wal", "-shm"})
        if (::access((path + suffix).c_str(), F_OK) != 0 && errno == ENOENT) missing.push_back(path + suffix);
    if (missing.empty()) return "";
    return (missing.size() == 1 ? missing[0] + " is" : missing[0] + " and " + missing[1] + " are") +
           " missing (a reader makes none; a station's wxtest-batch makes them when it opens the file)";
}

// Why SQLite could not read: the first of the file and its -wal and -shm that this process
// may not read, or else SQLite's reason.
std::string read_only_reason(sqlite3* handle, const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string name = path + suffix;
        if (::access(name.c_str(), R_OK) != 0 && errno != ENOENT) return name + ": " + std::strerror(errno);
    }
    return sqlite_reason(handle);
}

}   // namespace

std::unique_ptr<Connection> open_sqlite(const std::string& path, std::string& error, bool* outage,
                                        CallLimits limits, WalFiles wal_files) {
    if (outage) *outage = false;
    if (path.empty()) {
        error = "no file named";
        return nullptr;
    }
    sqlite3* handle = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK) {
        error = sqlite_reason(handle);
        sqlite3_close_v2(handle);
        return nullptr;
    }
    // SQLite opens a file it may not write read-only without a word; results must be stored.
    if (sqlite3_db_readonly(handle, "main") == 1) {
        error = "the file is read-only";
        sqlite3_close_v2(handle);
        return nullptr;
    }
    sqlite3_extended_result_codes(handle, 1);
    int persist_wal = wal_files == WalFiles::Kept ? 1 : 0;
    sqlite3_file_control(handle, "main", SQLITE_FCNTL_PERSIST_WAL, &persist_wal);
    auto connection = std::make_unique<SqliteConnection>(handle, limits.cutoff);
    if (!connection->use_wal()) {
        error = connection->error();
        if (outage) *outage = connection->outage();
        return nullptr;
    }
    return connection;
}

std::unique_ptr<Connection> open_sqlite_read_only(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "no file named";
        return nullptr;
    }
    error = missing_wal_files(path);
    if (!error.empty()) return nullptr;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = read_only_reason(handle, path);
        sqlite3_close_v2(handle);
        return nullptr;
    }
    sqlite3_extended_result_codes(handle, 1);
    // SQLite opens the files only when it first reads: read now, to say which one it cannot.
    if (sqlite3_exec(handle, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK &&
        (sqlite3_extended_errcode(handle) & 0xFF) != SQLITE_BUSY) {
        error = read_only_reason(handle, path);
        sqlite3_close_v2(handle);
        return nullptr;
    }
    return std::make_unique<SqliteConnection>(handle, nullptr);
}

}   // namespace report::db
