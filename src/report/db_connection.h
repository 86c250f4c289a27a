// One connection to the results database, SQLite or PostgreSQL, behind the few calls the
// results sink needs. Statements mark their parameters with '?' and every value is bound,
// never spliced into the text.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace report::db {

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Steady = std::chrono::steady_clock;

// The moment by which a caller needs every database call to have ended, which it may bring
// forward from another thread (the run's end, a stop request): a call still waiting for the
// database then gives up, as an outage.
class Cutoff {
public:
    void bring_forward(Steady::time_point when) {
        const Steady::rep at = when.time_since_epoch().count();
        Steady::rep now = at_.load();
        while (at < now && !at_.compare_exchange_weak(now, at)) {}
    }
    Steady::time_point when() const { return Steady::time_point(Steady::duration(at_.load())); }
    bool passed() const { return Steady::now() >= when(); }

private:
    std::atomic<Steady::rep> at_{Steady::time_point::max().time_since_epoch().count()};
};

// How long a call may wait for the database. A server's connection and each of its
// statements have `server_call`; the server is dropped when it has not answered by then
// (a frozen server answers nothing, its kernel still answers TCP). A SQLite file held by
// another is waited for up to its busy time-out (30 s). Either gives up at the cutoff.
struct CallLimits {
    std::chrono::milliseconds server_call{3000};
    const Cutoff* cutoff = nullptr;   // none: no cutoff
};
using Row = std::vector<std::optional<std::string>>;   // each column as text, nullopt for NULL
// Takes one row of a streamed statement; the row is gone once it returns.
using RowSink = std::function<void(const Row&)>;

class Connection {
public:
    virtual ~Connection() = default;
    // One statement; the rows it returns are appended to *rows when rows is given.
    virtual bool execute(std::string_view sql, const std::vector<Value>& params = {},
                         std::vector<Row>* rows = nullptr) = 0;
    // One statement whose rows are handed to `on_row` one at a time as the database gives
    // them, none kept: however many it returns, the caller keeps what it wants of them. A
    // server that gives no row for `server_call` is dropped, as for execute; one that goes
    // on giving rows is read to the end (or the cutoff).
    virtual bool each_row(std::string_view sql, const std::vector<Value>& params, const RowSink& on_row) = 0;
    // Several statements without parameters (the schema).
    virtual bool execute_script(std::string_view sql) = 0;
    // The statement that opens a transaction for writing.
    virtual std::string_view begin_statement() const = 0;
    // The column definition of a table's generated key.
    virtual std::string_view key_column() const = 0;
    // Makes the schema's creation one at a time across connections, inside a transaction.
    virtual bool lock_schema() = 0;
    // After the schema is in place: anything the backend records of it itself.
    virtual bool schema_ready(int version) = 0;
    // After the schema's transaction has committed: what the backend turns on only then.
    virtual bool schema_committed() { return true; }
    // True for the PostgreSQL server, whose schema statements differ in a few places.
    virtual bool is_server() const = 0;
    // An expression for the database's own clock, offset by `seconds`, as RFC 3339 UTC
    // text with milliseconds: a line's stations compare heartbeats on one clock.
    virtual std::string clock_text(int seconds = 0) const = 0;
    // Why the last call failed, without any password.
    const std::string& error() const { return error_; }
    // Whether the last failure was an outage (the database cannot be reached or is held
    // by another: try again later) rather than a refusal (it will not take these rows).
    bool outage() const { return outage_; }

protected:
    std::string error_;
    bool outage_ = false;
};

// Whether a SQLite file's -wal and -shm stay beside it when its last writer closes it: the
// results database keeps them, so that a reader that may not write there can read it.
enum class WalFiles { Removed, Kept };

// Null and the reason (without passwords) when the database cannot be opened; *outage
// says whether it may open later (a server down, a file held by another).
std::unique_ptr<Connection> open_sqlite(const std::string& path, std::string& error, bool* outage = nullptr,
                                        CallLimits limits = {}, WalFiles wal_files = WalFiles::Removed);
std::unique_ptr<Connection> open_postgres(const std::string& uri, std::string& error, bool* outage = nullptr,
                                          CallLimits limits = {});

// For a reader that must never write: the SQLite file opened read-only (its WAL lets the
// stations go on writing beside it), the PostgreSQL session's transactions read-only.
std::unique_ptr<Connection> open_sqlite_read_only(const std::string& path, std::string& error);
std::unique_ptr<Connection> open_postgres_read_only(const std::string& uri, std::string& error,
                                                    CallLimits limits = {});

}   // namespace report::db
