#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "report/db_connection.h"
#include "report/db_target.h"

namespace report::db {
namespace {

// Over TCP, a server that goes away without a word (a cable pulled, a host down) is found
// within about a minute instead of the system's hours, unless the URI says otherwise.
struct Default {
    const char* keyword;
    const char* value;
};
constexpr Default tcp_defaults[] = {
    {"keepalives_idle", "30"},
    {"keepalives_interval", "10"},
    {"keepalives_count", "3"},
};

// Any number; every station takes the same lock while it creates or checks the schema,
// because two CREATE TABLE IF NOT EXISTS at once can still collide in the catalogue.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7300)";

// libpq's messages end in a newline and may run over several lines; one line is shown.
std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
        size_t next = text.find_first_not_of(" \t\n", at);
        text.replace(at, (next == std::string::npos ? text.size() : next) - at, "; ");
    }
    return text;
}

// Statements are written with '?' (none has one in a literal); the server numbers its
// parameters.
std::string numbered_parameters(std::string_view sql) {
    std::string out;
    int number = 0;
    for (char c : sql) {
        if (c == '?') out += "$" + std::to_string(++number);
        else out += c;
    }
    return out;
}

std::optional<std::string> text_of(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::optional<std::string> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) return std::nullopt;
            else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(v);
            else if constexpr (std::is_same_v<T, double>) {
                char text[32];
                std::snprintf(text, sizeof text, "%.17g", v);
                return std::string(text);
            } else return v;
        },
        value);
}

void ignore_notice(void*, const char*) {}

// A call's deadline: its own limit from now, or the caller's cutoff when that comes first.
Steady::time_point deadline_of(const CallLimits& limits) {
    const Steady::time_point own = Steady::now() + limits.server_call;
    return limits.cutoff ? std::min(own, limits.cutoff->when()) : own;
}

// The cutoff may be brought forward by another thread while a call waits: a wait looks at
// it this often.
constexpr std::chrono::milliseconds CUTOFF_LOOK{50};

// Waits until the connection's socket is ready for `events`; false at the deadline (or the
// cutoff, which may come sooner while this waits) or when the socket is gone.
bool wait_for_socket(PGconn* handle, short events, Steady::time_point deadline, const Cutoff* cutoff) {
    for (;;) {
        const Steady::time_point now = Steady::now();
        const Steady::time_point until = cutoff ? std::min(deadline, cutoff->when()) : deadline;
        if (now >= until) return false;
        const int fd = PQsocket(handle);
        if (fd < 0) return false;
        pollfd watched{fd, events, 0};
        const auto slice = std::min<Steady::duration>(until - now, CUTOFF_LOOK);
        const int ms = int(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        const int ready = ::poll(&watched, 1, ms);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// libpq's own connect_timeout counts for its blocking calls only; one the URI or
// PGCONNECT_TIMEOUT gives is kept here, in place of the call's limit, for the connection.
std::optional<std::chrono::milliseconds> connect_timeout_of(PGconn* handle) {
    PQconninfoOption* options = PQconninfo(handle);
    std::optional<std::chrono::milliseconds> timeout;
    for (PQconninfoOption* o = options; o && o->keyword; ++o)
        if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) {
            char* end = nullptr;
            const long seconds = std::strtol(o->val, &end, 10);
            // libpq takes a time-out below 2 s as 2 s, and 0 as none.
            if (*end == '\0' && seconds > 0) timeout = std::chrono::seconds(std::max(seconds, 2L));
        }
    PQconninfoFree(options);
    return timeout;
}

std::string seconds_text(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(limit.count()) / 1000);
    return text;
}

// SQLSTATEs of a server that cannot serve now but may soon: a connection exception
// (class 08), a shutdown or start-up (57P01-57P03), too few resources (class 53), a
// serialization failure or deadlock (40001, 40P01).
bool is_outage_state(std::string_view state) {
    return state.starts_with("08") || state.starts_with("53") || state == "57P01" || state == "57P02" ||
           state == "57P03" || state == "40001" || state == "40P01";
}

// A connection that failed before any statement: what the server or libpq said decides.
// The server refusing who we are or what we ask for is a refusal; anything else (refused,
// timed out, no socket, starting up, shutting down) an outage.
bool connect_failure_is_outage(std::string_view message) {
    constexpr std::string_view refusals[] = {
        "authentication failed",     "no password supplied", "does not exist",
        "permission denied",         "no pg_hba.conf entry", "invalid URI",
        "invalid connection option", "missing \"=\"",        "invalid sslmode",
        "invalid integer value",     "password is required", "SSL"};
    for (std::string_view refusal : refusals)
        if (message.find(refusal) != std::string_view::npos) return false;
    return true;
}

class PostgresConnection final : public Connection {
public:
    PostgresConnection(PGconn* handle, std::vector<std::string> secrets, CallLimits limits)
        : handle_(handle), secrets_(std::move(secrets)), limits_(limits) {
        PQsetNoticeProcessor(handle_, ignore_notice, nullptr);
    }
    ~PostgresConnection() override { drop(); }

    bool execute(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows) override {
        if (!rows) return sent(handed_over(sql, params), nullptr, false);
        return sent(
            handed_over(sql, params), [rows](const Row& row) { rows->push_back(row); }, false);
    }

    // In single-row mode the server's rows come one result each, so only the one being
    // handed over is held.
    bool each_row(std::string_view sql, const std::vector<Value>& params, const RowSink& on_row) override {
        const bool handed = handed_over(sql, params);
        return sent(handed && PQsetSingleRowMode(handle_) == 1, on_row, true);
    }

    bool execute_script(std::string_view sql) override {
        std::string text(sql);
        return sent(handle_ && PQsendQuery(handle_, text.c_str()) == 1, nullptr, false);
    }

    std::string_view begin_statement() const override { return "BEGIN"; }
    std::string_view key_column() const override {
        return "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
    }
    bool lock_schema() override { return execute(SCHEMA_LOCK, {}, nullptr); }
    bool schema_ready(int) override { return true; }
    bool is_server() const override { return true; }
    std::string clock_text(int seconds) const override {
        return "to_char((now() + interval '" + std::to_string(seconds) +
               " seconds') AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
    }

private:
    // The statement and its parameters sent (or queued for the socket).
    bool handed_over(std::string_view sql, const std::vector<Value>& params) {
        std::vector<std::optional<std::string>> texts;
        for (const Value& value : params) texts.push_back(text_of(value));
        std::vector<const char*> pointers;
        for (const auto& text : texts) pointers.push_back(text ? text->c_str() : nullptr);
        std::string numbered = numbered_parameters(sql);
        return handle_ && PQsendQueryParams(handle_, numbered.c_str(), static_cast<int>(pointers.size()),
                                            nullptr, pointers.data(), nullptr, nullptr, 0) == 1;
    }

    // A statement handed over: its results, read as the server sends them until the call's
    // deadline. A server that has not answered by then is dropped: nothing it says later
    // can be told from an answer to the next statement. A row read in single-row mode is an
    // answer: the deadline starts again after it.
    bool sent(bool handed_over, const RowSink& on_row, bool single_row) {
        if (!handed_over) return finished(nullptr, on_row);
        Steady::time_point deadline = deadline_of(limits_);
        // What the socket did not take yet goes as it can; what the server sends meanwhile is
        // read, so that neither side waits for the other.
        for (int flushed = PQflush(handle_); flushed != 0; flushed = PQflush(handle_))
            if (flushed < 0 || !wait_for_socket(handle_, POLLOUT | POLLIN, deadline, limits_.cutoff) ||
                PQconsumeInput(handle_) != 1)
                return timed_out(flushed < 0 || PQstatus(handle_) == CONNECTION_BAD);
        PGresult* kept = nullptr;   // the first failure, else the last result
        bool kept_failure = false;
        for (;;) {
            while (PQisBusy(handle_)) {
                if (!wait_for_socket(handle_, POLLIN, deadline, limits_.cutoff) ||
                    PQconsumeInput(handle_) != 1) {
                    PQclear(kept);
                    return timed_out(PQstatus(handle_) == CONNECTION_BAD);
                }
            }
            PGresult* result = PQgetResult(handle_);
            if (!result) break;
            if (kept_failure) {
                PQclear(result);
                continue;
            }
            if (single_row && PQresultStatus(result) == PGRES_SINGLE_TUPLE) {
                if (on_row) on_row(row_of(result, 0));
                PQclear(result);
                deadline = deadline_of(limits_);
                continue;
            }
            PQclear(kept);
            kept = result;
            kept_failure = !good_status(result);
        }
        return finished(kept, on_row);
    }

    static Row row_of(const PGresult* result, int r) {
        Row row;
        for (int c = 0; c < PQnfields(result); ++c)
            row.emplace_back(PQgetisnull(result, r, c)
                                 ? std::nullopt
                                 : std::optional<std::string>(PQgetvalue(result, r, c)));
        return row;
    }

    bool timed_out(bool lost) {
        const bool cut = limits_.cutoff && limits_.cutoff->passed();
        error_ = lost  ? "connection lost: " + scrub_secrets(one_line(PQerrorMessage(handle_)), secrets_)
                 : cut ? std::string("the server did not answer in the time left; the connection was dropped")
                       : "the server did not answer within " + seconds_text(limits_.server_call) +
                             "; the connection was dropped";
        outage_ = true;
        drop();
        return false;
    }

    void drop() {
        if (handle_) PQfinish(handle_);
        handle_ = nullptr;
    }

    static bool good_status(const PGresult* result) {
        const ExecStatusType status = PQresultStatus(result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }

    bool finished(PGresult* result, const RowSink& on_row) {
        const bool good = result && good_status(result);
        if (good && on_row)
            for (int r = 0; r < PQntuples(result); ++r) on_row(row_of(result, r));
        if (!good) {
            std::string reason = result ? PQresultErrorMessage(result) : "";
            if (reason.empty()) reason = handle_ ? PQerrorMessage(handle_) : "it was dropped before";
            const bool lost = !handle_ || PQstatus(handle_) == CONNECTION_BAD;
            if (lost) reason = "connection lost: " + reason;
            error_ = scrub_secrets(one_line(reason), secrets_);
            const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
            outage_ = lost || is_outage_state(state ? state : "");
        }
        PQclear(result);
        return good;
    }

    PGconn* handle_;   // null once dropped
    std::vector<std::string> secrets_;
    CallLimits limits_;
};

// Every transaction of a read-only session is read-only: the server refuses any write.
constexpr const char* READ_ONLY_OPTIONS = "-c default_transaction_read_only=on";

constexpr const char* CLIENT_CHECK = "SET client_connection_check_interval = 1000";

// A reading session's queries are short and planned afresh each time: compiling them (JIT)
// costs more than it saves. A server built without JIT takes the setting all the same; one
// that has no such setting (before version 11) goes without.
constexpr const char* NO_JIT = "SET jit = off";

// libpq's non-blocking connection, polled until it is made or the deadline passes.
bool connected(PGconn* handle, const CallLimits& limits) {
    Steady::time_point deadline = deadline_of(limits);
    if (const auto timeout = connect_timeout_of(handle)) {
        deadline = Steady::now() + *timeout;
        if (limits.cutoff) deadline = std::min(deadline, limits.cutoff->when());
    }
    if (PQstatus(handle) == CONNECTION_BAD) return false;
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
        if (state == PGRES_POLLING_OK) return true;
        if (state == PGRES_POLLING_FAILED) return false;
        const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        if (!wait_for_socket(handle, events, deadline, limits.cutoff)) return false;
        state = PQconnectPoll(handle);
    }
}

std::unique_ptr<Connection> connect(const std::string& uri, bool read_only, std::string& error, bool* outage,
                                    CallLimits limits) {
    if (outage) *outage = false;
    std::vector<std::string> secrets = target_passwords(uri);
    if (const char* password = std::getenv("PGPASSWORD")) secrets.emplace_back(password);
    // The URI is expanded in place of "dbname", so whatever it says wins over the defaults
    // given before it.
    std::vector<const char*> keywords, values;
    for (const Default& d : tcp_defaults) {
        keywords.push_back(d.keyword);
        values.push_back(d.value);
    }
    if (read_only) {
        keywords.push_back("options");
        values.push_back(READ_ONLY_OPTIONS);
    }
    keywords.push_back("dbname");
    values.push_back(uri.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* handle = PQconnectStartParams(keywords.data(), values.data(), 1);
    if (!handle) {
        error = "out of memory";
        return nullptr;
    }
    if (!connected(handle, limits)) {
        const bool answered = PQstatus(handle) == CONNECTION_BAD;
        error = answered ? scrub_secrets(one_line(PQerrorMessage(handle)), secrets)
                         : "the server did not answer in time; the connection was dropped";
        if (outage) *outage = !answered || connect_failure_is_outage(PQerrorMessage(handle));
        PQfinish(handle);
        return nullptr;
    }
    PQsetnonblocking(handle, 1);
    auto connection = std::make_unique<PostgresConnection>(handle, std::move(secrets), limits);
    // Options in the URI come after the ones above and could undo them; the session's own
    // setting holds whatever they say.
    if (read_only &&
        !connection->execute("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", {}, nullptr)) {
        error = connection->error();
        return nullptr;
    }
    if (read_only && !connection->execute(NO_JIT, {}, nullptr) && connection->outage()) {
        error = connection->error();
        return nullptr;
    }
    // A connection dropped at its deadline leaves a backend that waits on, holding a slot of
    // the server, until what it waits for comes (a lock held for hours); told to look at its
    // client while it waits, it ends soon after the client has gone. A server that has no
    // such setting (before version 14) goes without; one that does not answer is an outage.
    if (!connection->execute(CLIENT_CHECK, {}, nullptr) && connection->outage()) {
        error = connection->error();
        if (outage) *outage = true;
        return nullptr;
    }
    return connection;
}

}   // namespace

std::unique_ptr<Connection> open_postgres(const std::string& uri, std::string& error, bool* outage,
                                          CallLimits limits) {
    return connect(uri, false, error, outage, limits);
}

std::unique_ptr<Connection> open_postgres_read_only(const std::string& uri, std::string& error,
                                                    CallLimits limits) {
    return connect(uri, true, error, nullptr, limits);
}

}   // namespace report::db
