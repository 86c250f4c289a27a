#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "report/db_connection.h"
#include "report/db_target.h"

namespace report::db {
namespace {

// A server that does not answer is a message after this long, unless the URI or
// PGCONNECT_TIMEOUT says otherwise.
constexpr const char* DEFAULT_CONNECT_TIMEOUT_S = "10";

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
    PostgresConnection(PGconn* handle, std::vector<std::string> secrets)
        : handle_(handle), secrets_(std::move(secrets)) {
        PQsetNoticeProcessor(handle_, ignore_notice, nullptr);
    }
    ~PostgresConnection() override { PQfinish(handle_); }

    bool execute(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows) override {
        std::vector<std::optional<std::string>> texts;
        for (const Value& value : params) texts.push_back(text_of(value));
        std::vector<const char*> pointers;
        for (const auto& text : texts) pointers.push_back(text ? text->c_str() : nullptr);
        std::string numbered = numbered_parameters(sql);
        PGresult* result = PQexecParams(handle_, numbered.c_str(), static_cast<int>(pointers.size()), nullptr,
                                        pointers.data(), nullptr, nullptr, 0);
        return finished(result, rows);
    }

    bool execute_script(std::string_view sql) override {
        std::string text(sql);
        return finished(PQexec(handle_, text.c_str()), nullptr);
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
    bool finished(PGresult* result, std::vector<Row>* rows) {
        ExecStatusType status = PQresultStatus(result);
        bool good = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (good && rows) {
            for (int r = 0; r < PQntuples(result); ++r) {
                Row row;
                for (int c = 0; c < PQnfields(result); ++c)
                    row.emplace_back(PQgetisnull(result, r, c)
                                         ? std::nullopt
                                         : std::optional<std::string>(PQgetvalue(result, r, c)));
                rows->push_back(std::move(row));
            }
        }
        if (!good) {
            std::string reason = result ? PQresultErrorMessage(result) : "";
            if (reason.empty()) reason = PQerrorMessage(handle_);
            const bool lost = PQstatus(handle_) == CONNECTION_BAD;
            if (lost) reason = "connection lost: " + reason;
            error_ = scrub_secrets(one_line(reason), secrets_);
            const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
            outage_ = lost || is_outage_state(state ? state : "");
        }
        PQclear(result);
        return good;
    }

    PGconn* handle_;
    std::vector<std::string> secrets_;
};

// Every transaction of a read-only session is read-only: the server refuses any write.
constexpr const char* READ_ONLY_OPTIONS = "-c default_transaction_read_only=on";

std::unique_ptr<Connection> connect(const std::string& uri, bool read_only, std::string& error,
                                    bool* outage) {
    if (outage) *outage = false;
    std::vector<std::string> secrets = target_passwords(uri);
    if (const char* password = std::getenv("PGPASSWORD")) secrets.emplace_back(password);
    // The URI is expanded in place of "dbname", so whatever it says wins over the defaults
    // given before it.
    std::vector<const char*> keywords, values;
    if (!std::getenv("PGCONNECT_TIMEOUT")) {
        keywords.push_back("connect_timeout");
        values.push_back(DEFAULT_CONNECT_TIMEOUT_S);
    }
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
    PGconn* handle = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (!handle) {
        error = "out of memory";
        return nullptr;
    }
    if (PQstatus(handle) != CONNECTION_OK) {
        error = scrub_secrets(one_line(PQerrorMessage(handle)), secrets);
        if (outage) *outage = connect_failure_is_outage(PQerrorMessage(handle));
        PQfinish(handle);
        return nullptr;
    }
    auto connection = std::make_unique<PostgresConnection>(handle, std::move(secrets));
    // Options in the URI come after the ones above and could undo them; the session's own
    // setting holds whatever they say.
    if (read_only &&
        !connection->execute("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", {}, nullptr)) {
        error = connection->error();
        return nullptr;
    }
    return connection;
}

}   // namespace

std::unique_ptr<Connection> open_postgres(const std::string& uri, std::string& error, bool* outage) {
    return connect(uri, false, error, outage);
}

std::unique_ptr<Connection> open_postgres_read_only(const std::string& uri, std::string& error) {
    return connect(uri, true, error, nullptr);
}

}   // namespace report::db
