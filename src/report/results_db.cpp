#include "report/results_db.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "report/db_connection.h"
#include "report/db_target.h"
#include "report/targets.h"
#include "report/text.h"

namespace report {
namespace {

using db::Row;
using db::Value;

// One schema for both databases: portable column types, and the generated key of each
// table written as {key}. Times are RFC 3339 UTC text, so they sort and compare as text
// in both. `interrupted` is 1 from the run's first row until its end is written.
constexpr std::string_view schema_text = R"SQL(
CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER NOT NULL PRIMARY KEY,
    applied_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS stations (
    id {key},
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS runs (
    id {key},
    station_id BIGINT NOT NULL REFERENCES stations (id),
    program_version TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    options TEXT NOT NULL,
    bench TEXT NOT NULL,
    verdict TEXT,
    exit_code INTEGER,
    interrupted INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS runs_by_start ON runs (started_at);
CREATE INDEX IF NOT EXISTS runs_by_station ON runs (station_id, started_at);
CREATE TABLE IF NOT EXISTS adapters (
    id {key},
    run_id BIGINT NOT NULL REFERENCES runs (id),
    mac TEXT NOT NULL,
    base INTEGER NOT NULL,
    width TEXT NOT NULL,
    serial TEXT NOT NULL,
    UNIQUE (run_id, mac)
);
CREATE INDEX IF NOT EXISTS adapters_by_mac ON adapters (mac);
CREATE TABLE IF NOT EXISTS steps (
    id {key},
    run_id BIGINT NOT NULL REFERENCES runs (id),
    adapter_id BIGINT NOT NULL REFERENCES adapters (id),
    iteration INTEGER NOT NULL,
    test TEXT NOT NULL,
    mode INTEGER NOT NULL,
    size_start INTEGER NOT NULL,
    size_end INTEGER NOT NULL,
    size_step INTEGER NOT NULL,
    verdict TEXT NOT NULL,
    message TEXT NOT NULL,
    max_errors BIGINT NOT NULL,
    min_ratio DOUBLE PRECISION NOT NULL,
    in_flight INTEGER NOT NULL,
    soft_crc INTEGER NOT NULL,
    tx_bytes BIGINT NOT NULL,
    rx_bytes BIGINT NOT NULL,
    elapsed_ms BIGINT NOT NULL,
    bytes_per_s DOUBLE PRECISION NOT NULL,
    ratio DOUBLE PRECISION NOT NULL,
    exit_bits INTEGER NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS steps_by_run ON steps (run_id);
CREATE INDEX IF NOT EXISTS steps_by_adapter ON steps (adapter_id, verdict);
CREATE INDEX IF NOT EXISTS steps_by_test ON steps (test, mode, verdict);
CREATE TABLE IF NOT EXISTS step_counters (
    step_id BIGINT NOT NULL REFERENCES steps (id),
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    value BIGINT NOT NULL,
    PRIMARY KEY (step_id, position)
);
)SQL";

constexpr std::string_view insert_step = R"SQL(
INSERT INTO steps (run_id, adapter_id, iteration, test, mode, size_start, size_end, size_step,
                   verdict, message, max_errors, min_ratio, in_flight, soft_crc, tx_bytes,
                   rx_bytes, elapsed_ms, bytes_per_s, ratio, exit_bits, started_at, ended_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id
)SQL";

std::string schema_for(const db::Connection& connection) {
    std::string text(schema_text);
    const std::string_view marker = "{key}";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
        text.replace(at, marker.size(), connection.key_column());
    return text;
}

// Both databases keep integers as signed 64 bits; a counter beyond that is stored at the top.
Value integer(uint64_t value) {
    constexpr uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(std::min(value, top));
}

// The options as a JSON object in the order given; a database URI among them loses its
// password here even if the caller forgot.
std::string options_text(const RunInfo& run) {
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    for (const auto& [name, value] : run.options) options[name] = redact_password(value);
    return options.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<int64_t> first_id(const std::vector<Row>& rows) {
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return std::nullopt;
    return std::stoll(*rows[0][0]);
}

class ResultsDatabase final : public ReportSink {
public:
    explicit ResultsDatabase(const std::string& target) : shown_(redact_password(target)) {
        std::string reason;
        if (!is_server_target(target)) {
            // A file path goes by the rules of every output: never a link, a device or a pipe.
            output_target::Target file;
            if (!output_target::check("--db", target, database_accepts, file, reason)) {
                fail(reason);
                return;
            }
        }
        connection_ =
            is_server_target(target) ? db::open_postgres(target, reason) : db::open_sqlite(target, reason);
        if (!connection_) fail(reason);
        else in_transaction([this] { return ensure_schema(); });
    }

    void run_start(const RunInfo& run) override {
        in_transaction([&] {
            std::vector<Row> rows;
            if (!execute("INSERT INTO stations (name) VALUES (?) ON CONFLICT (name) DO NOTHING",
                         {run.station}) ||
                !execute("SELECT id FROM stations WHERE name = ?", {run.station}, &rows))
                return false;
            std::optional<int64_t> station = first_id(rows);
            rows.clear();
            if (!station ||
                !execute(
                    "INSERT INTO runs (station_id, program_version, started_at, options, bench, interrupted) "
                    "VALUES (?, ?, ?, ?, ?, 1) RETURNING id",
                    {*station, run.program_version, rfc3339_utc(run.start), options_text(run), run.bench},
                    &rows))
                return false;
            run_id_ = first_id(rows);
            return run_id_.has_value();
        });
    }

    void adapter(const AdapterRecord& adapter) override {
        in_transaction([&] { return adapter_id(adapter).has_value(); });
    }

    void step(const AdapterRecord& adapter, const StepRecord& step) override {
        in_transaction([&] {
            std::optional<int64_t> adapter_key = adapter_id(adapter);
            if (!adapter_key) return false;
            std::vector<Row> rows;
            if (!execute(insert_step,
                         {*run_id_,
                          *adapter_key,
                          int64_t{step.iteration},
                          step.test,
                          int64_t{step.mode},
                          int64_t{step.size_start},
                          int64_t{step.size_end},
                          int64_t{step.size_step},
                          std::string(verdict_name(step.verdict)),
                          step.message,
                          int64_t{step.limits.max_errors},
                          step.limits.min_ratio,
                          int64_t{step.limits.in_flight},
                          int64_t{step.limits.soft_crc},
                          integer(step.tx_bytes),
                          integer(step.rx_bytes),
                          integer(step.elapsed_ms),
                          step.bytes_per_s,
                          step.ratio,
                          int64_t{step.exit_bits},
                          rfc3339_utc(step.start),
                          rfc3339_utc(step.end)},
                         &rows))
                return false;
            std::optional<int64_t> step_key = first_id(rows);
            if (!step_key) return false;
            for (size_t i = 0; i < step.counters.size(); ++i)
                if (!execute("INSERT INTO step_counters (step_id, position, name, value) VALUES (?, ?, ?, ?)",
                             {*step_key, static_cast<int64_t>(i + 1), step.counters[i].name,
                              integer(step.counters[i].value)}))
                    return false;
            return true;
        });
    }

    void run_end(const RunEnd& end) override {
        in_transaction([&] {
            if (!run_id_) {
                reason_ = "no run was started";
                return false;
            }
            return execute(
                "UPDATE runs SET ended_at = ?, verdict = ?, exit_code = ?, interrupted = ? WHERE id = ?",
                {rfc3339_utc(end.end), std::string(verdict_name(end.verdict)), int64_t{end.exit_code},
                 int64_t{end.interrupted}, *run_id_});
        });
    }

    bool ok() const override { return error_.empty(); }
    std::string error() const override { return error_; }

private:
    template <class Body>
    void in_transaction(Body body) {
        if (!ok()) return;
        if (!execute(connection_->begin_statement())) return fail(connection_->error());
        if (body() && execute("COMMIT")) return;
        std::string reason = reason_ ? *reason_ : connection_->error();
        execute("ROLLBACK");
        fail(reason);
    }

    // Text goes in as valid UTF-8 (which PostgreSQL insists on): a byte of a screen's
    // message or of the bench description that is not is stored as \xNN.
    bool execute(std::string_view sql, std::vector<Value> params = {}, std::vector<Row>* rows = nullptr) {
        for (Value& value : params)
            if (auto* text = std::get_if<std::string>(&value)) *text = visible(*text);
        return connection_->execute(sql, params, rows);
    }

    bool ensure_schema() {
        std::vector<Row> rows;
        if (!connection_->lock_schema() || !connection_->execute_script(schema_for(*connection_)) ||
            !execute("SELECT MAX(version) FROM schema_version", {}, &rows))
            return false;
        std::optional<int64_t> version = first_id(rows);
        if (version && *version > results_schema_version) {
            reason_ = "its schema version " + std::to_string(*version) + " is newer than this program's " +
                      std::to_string(results_schema_version);
            return false;
        }
        // Version 1 is the first; a later version adds its ALTER statements here, each
        // applied when the stored version is below it, and records the version it reached.
        if (!version && !execute("INSERT INTO schema_version (version, applied_at) VALUES (?, ?)",
                                 {int64_t{results_schema_version}, rfc3339_utc(Clock::now())}))
            return false;
        return connection_->schema_ready(results_schema_version);
    }

    // The adapter's row in this run, written the first time the run names it.
    std::optional<int64_t> adapter_id(const AdapterRecord& adapter) {
        if (!run_id_) {
            reason_ = "no run was started";
            return std::nullopt;
        }
        if (auto known = adapter_ids_.find(adapter.mac); known != adapter_ids_.end()) return known->second;
        std::vector<Row> rows;
        if (!execute("INSERT INTO adapters (run_id, mac, base, width, serial) VALUES (?, ?, ?, ?, ?) "
                     "ON CONFLICT (run_id, mac) DO NOTHING",
                     {*run_id_, adapter.mac, int64_t{adapter.base}, adapter.width, adapter.serial}) ||
            !execute("SELECT id FROM adapters WHERE run_id = ? AND mac = ?", {*run_id_, adapter.mac}, &rows))
            return std::nullopt;
        std::optional<int64_t> id = first_id(rows);
        if (id) adapter_ids_[adapter.mac] = *id;
        return id;
    }

    void fail(const std::string& reason) {
        if (ok()) error_ = "results database " + shown_ + ": " + reason;
        connection_.reset();
    }

    std::string shown_;
    std::unique_ptr<db::Connection> connection_;
    std::optional<int64_t> run_id_;
    std::map<std::string, int64_t> adapter_ids_;
    std::optional<std::string> reason_;   // a refusal of this sink's own, not the database's
    std::string error_;
};

}   // namespace

std::unique_ptr<ReportSink> open_results_db(const std::string& target) {
    return std::make_unique<ResultsDatabase>(target);
}

}   // namespace report
