#include "report/results_db.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "report/db_connection.h"
#include "report/db_target.h"
#include "report/schema.h"
#include "report/targets.h"
#include "report/text.h"

namespace report {
namespace {

using db::Row;
using db::Value;

constexpr std::string_view insert_step = R"SQL(
INSERT INTO steps (run_id, adapter_id, iteration, test, mode, size_start, size_end, size_step,
                   verdict, message, max_errors, min_ratio, in_flight, soft_crc, tx_bytes,
                   rx_bytes, elapsed_ms, bytes_per_s, ratio, exit_bits, started_at, ended_at,
                   lengths, marginal)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id
)SQL";

constexpr std::string_view insert_measurement = R"SQL(
INSERT INTO measurements (step_id, position, name, value, unit, low, high, marginal_low,
                          marginal_high, outcome)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
)SQL";

// A length sequence as the steps table keeps it ("" for a sweep).
std::string size_text_of_sequence(const StepRecord& step) {
    return step.lengths.empty() ? "" : size_text(step);
}

Value bound(const std::optional<double>& value) {
    if (value) return *value;
    return nullptr;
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
    // A SQLite file is migrated on first use; a server's database only when asked.
    ResultsDatabase(const std::string& target, bool migrate) : shown_(redact_password(target)) {
        std::string reason;
        if (!is_server_target(target)) {
            // A file path goes by the rules of every output: never a link, a device or a pipe.
            output_target::Target file;
            if (!output_target::check("--db", target, database_accepts, file, reason)) {
                fail(reason);
                return;
            }
        }
        const bool server = is_server_target(target);
        connection_ = server ? db::open_postgres(target, reason) : db::open_sqlite(target, reason);
        const Migration migration = migrate  ? Migration::Now
                                    : server ? Migration::WhenAsked
                                             : Migration::OnFirstUse;
        if (!connection_) fail(reason);
        else in_transaction([&] { return ensure_schema(migration); });
    }

    const SchemaState& schema() const { return schema_; }
    const std::string& shown() const { return shown_; }

    void run_start(const RunInfo& run) override {
        in_transaction([&] {
            std::vector<Row> rows;
            if (!execute("INSERT INTO stations (name) VALUES (?) ON CONFLICT (name) DO NOTHING",
                         {run.station}) ||
                !execute("SELECT id FROM stations WHERE name = ?", {run.station}, &rows))
                return false;
            std::optional<int64_t> station = first_id(rows);
            std::optional<int64_t> plan = plan_id(run.plan);
            rows.clear();
            if (!station || !plan ||
                !execute("INSERT INTO runs (station_id, program_version, started_at, options, bench, "
                         "interrupted, plan_id, plan_shortened) VALUES (?, ?, ?, ?, ?, 1, ?, ?) RETURNING id",
                         {*station, run.program_version, rfc3339_utc(run.start), options_text(run), run.bench,
                          *plan, int64_t{run.plan.shortened}},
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
                          rfc3339_utc(step.end),
                          size_text_of_sequence(step),
                          int64_t{step.marginal}},
                         &rows))
                return false;
            std::optional<int64_t> step_key = first_id(rows);
            if (!step_key) return false;
            for (size_t i = 0; i < step.counters.size(); ++i)
                if (!execute("INSERT INTO step_counters (step_id, position, name, value) VALUES (?, ?, ?, ?)",
                             {*step_key, static_cast<int64_t>(i + 1), step.counters[i].name,
                              integer(step.counters[i].value)}))
                    return false;
            for (size_t i = 0; i < step.measurements.size(); ++i) {
                const Measurement& m = step.measurements[i];
                if (!execute(insert_measurement,
                             {*step_key, static_cast<int64_t>(i + 1), m.name, m.value, m.unit,
                              bound(m.limits.low), bound(m.limits.high), bound(m.limits.marginal_low),
                              bound(m.limits.marginal_high), std::string(outcome_name(m.outcome))}))
                    return false;
            }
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

    bool ensure_schema(Migration migration) {
        std::string reason;
        if (report::ensure_schema(*connection_, migration, shown_, schema_, reason)) return true;
        if (!reason.empty()) reason_ = reason;
        return false;
    }

    // The plan's row, written the first time a run follows it; found by its hash after that.
    std::optional<int64_t> plan_id(const PlanInfo& plan) {
        std::vector<Row> rows;
        if (!execute("INSERT INTO plans (sha256, name, product, part_number, version, text) "
                     "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (sha256) DO NOTHING",
                     {plan.sha256, plan.name, plan.product, plan.part_number, plan.version, plan.text}) ||
            !execute("SELECT id FROM plans WHERE sha256 = ?", {plan.sha256}, &rows))
            return std::nullopt;
        return first_id(rows);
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
    SchemaState schema_;
};

}   // namespace

std::unique_ptr<ReportSink> open_results_db(const std::string& target) {
    return std::make_unique<ResultsDatabase>(target, false);
}

bool migrate_results_db(const std::string& target, std::string& message) {
    ResultsDatabase database(target, true);
    if (!database.ok()) {
        message = database.error();
        return false;
    }
    const SchemaState& schema = database.schema();
    message = "results database " + database.shown() + ": schema version " + std::to_string(schema.now) +
              (schema.found == schema.now ? ", as it was"
               : schema.found == 0        ? ", created"
                                          : ", migrated from " + std::to_string(schema.found));
    return true;
}

}   // namespace report
