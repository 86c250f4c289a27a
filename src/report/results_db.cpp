#include "report/results_db.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <type_traits>

#include "report/db_connection.h"
#include "report/db_target.h"
#include "report/record_fields.h"
#include "report/schema.h"
#include "report/summaries.h"
#include "report/targets.h"
#include "report/text.h"

namespace report {
namespace {

using db::Row;
using db::Value;

// The rows of the record as report/record_fields.cpp describes them; a row already there
// (its key of the run's own) is not written again.
const std::string insert_step = write_statement("steps", step_fields, AtInsert, "");
const std::string insert_measurement = write_statement("measurements", measurement_fields, AtInsert, "");
const std::string insert_limit = write_statement("measurement_limits", limit_fields, AtInsert, "");
const std::string insert_unit =
    write_statement("units", unit_fields, AtInsert, "") + " ON CONFLICT (run_id, socket) DO NOTHING";
const std::string end_unit = write_statement("units", unit_fields, AtEnd, "") + " WHERE id = ?";

// The element type of each value a row of `fields` binds at its INSERT, where the column's
// declaration asks for one ("json" for a {json} column, which takes no text); "" for the
// type the values have.
template <class Written, class Record>
std::vector<std::string_view> element_types(std::span<const Field<Written, Record>> fields) {
    std::vector<std::string_view> out;
    for (const auto& field : fields)
        if (!field.column.empty() && (field.moment & AtInsert) && field.write)
            out.push_back(field.type.starts_with("{json}") ? "json" : "");
    return out;
}
const std::vector<std::string_view> step_element_types = element_types(step_fields);

// A column of rows as a PostgreSQL array's text, each text made visible ("{1,NULL,2}", "{\"a\",\"b\"}") and the
// element type it has: bigint, float8 or text.
struct ArrayColumn {
    std::string text = "{";
    std::string_view type;
    bool all_null = true;
};

void append_element(ArrayColumn& column, const Value& value) {
    if (column.text.size() > 1) column.text += ',';
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                column.text += "NULL";
                return;
            } else if constexpr (std::is_same_v<T, std::string>) {
                column.text += '"';
                for (char c : visible(v)) {
                    if (c == '"' || c == '\\') column.text += '\\';
                    column.text += c;
                }
                column.text += '"';
                column.type = "text";
            } else {
                char digits[32];
                const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
                column.text.append(digits, end);
                if (column.type != "text")
                    column.type = std::is_same_v<T, double> || column.type == "float8" ? "float8" : "bigint";
            }
            column.all_null = false;
        },
        value);
}

// A one-row INSERT ("INSERT INTO t (a, b) VALUES (?, ?)") made to write `rows` rows in
// PostgreSQL as one statement with one array bound per column, however many the rows: the
// server parses and plans it once, not once a row. A column NULL in every row is the NULL
// the table takes; a column of `types` that names a type has elements of that type. The
// arrays go into *arrays.
std::string unnested_rows(std::string_view one_row, const std::vector<std::vector<Value>>& rows,
                          std::span<const std::string_view> types, std::vector<Value>& arrays) {
    std::vector<ArrayColumn> columns(rows.front().size());
    for (const std::vector<Value>& row : rows)
        for (size_t c = 0; c < columns.size(); ++c) append_element(columns[c], row[c]);
    for (size_t c = 0; c < columns.size() && c < types.size(); ++c)
        if (!types[c].empty()) columns[c].type = types[c];
    std::string select, from, names;
    for (size_t c = 0; c < columns.size(); ++c) {
        const std::string name = "c" + std::to_string(c);
        select += (c ? ", " : "") + (columns[c].all_null ? std::string("NULL") : name);
        if (columns[c].all_null) continue;
        from += (from.empty() ? "" : ", ") + std::string("?::") + std::string(columns[c].type) + "[]";
        names += (names.empty() ? "" : ", ") + name;
        arrays.emplace_back(std::move(columns[c].text += '}'));
    }
    const std::string_view head = one_row.substr(0, one_row.rfind("VALUES"));
    return std::string(head) + "SELECT " + select + " FROM unnest(" + from + ") AS batch (" + names + ")";
}

// A statement binds at most this many values: below PostgreSQL's 65,535 and SQLite's 32,766.
constexpr size_t max_bound_values = 30000;

// A one-row INSERT ("... VALUES (?, ?)") made to write `rows` rows: its tuple repeated.
std::string repeated_rows(std::string_view one_row, size_t rows) {
    const size_t tuple = one_row.rfind('(');
    std::string out(one_row);
    out.reserve(one_row.size() + (rows - 1) * (one_row.size() - tuple + 2));
    for (size_t r = 1; r < rows; ++r) {
        out += ", ";
        out += one_row.substr(tuple);
    }
    return out;
}

// A station's last-seen time after a run's row is written: its latest run's heartbeat, to
// the millisecond (a run handed over late, or again, leaves it at the latest run's). Only a
// station's heartbeat between runs takes it past that, so that the line can tell a station
// that keeps one and went silent (lost) from one that ended with its run (idle).
constexpr std::string_view latest_heartbeat =
    "(SELECT r.heartbeat_at FROM runs r WHERE r.station_id = stations.id "
    "ORDER BY r.started_at DESC, r.id DESC LIMIT 1)";
const std::string seen_at_latest_run =
    "UPDATE stations SET last_seen_at = " + std::string(latest_heartbeat) + " WHERE id = ?";
const std::string seen_at_latest_run_by_name =
    "UPDATE stations SET last_seen_at = " + std::string(latest_heartbeat) + " WHERE name = ?";

// Reads the key from the first column of the first row. No row or a null gives nullopt, which
// callers take as "not there"; the column is expected to hold a whole number, as stoll throws on
// other text.
std::optional<int64_t> first_id(const std::vector<Row>& rows) {
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return std::nullopt;
    return std::stoll(*rows[0][0]);
}

}   // namespace

ResultsDatabase::ResultsDatabase(const std::string& target, bool migrate, db::CallLimits limits)
    : shown_(redact_password(target)) {
    std::string reason;
    bool outage = false;
    const bool server = is_server_target(target);
    if (!server) {
        // A file path goes by the rules of every output: never a link, a device or a pipe.
        output_target::Target file;
        if (!output_target::check("--db", target, database_accepts, file, reason)) {
            fail(reason, false);
            return;
        }
    }
    connection_ = server ? db::open_postgres(target, reason, &outage, limits)
                         : db::open_sqlite(target, reason, &outage, limits, db::WalFiles::Kept);
    const Migration migration = migrate  ? Migration::Now
                                : server ? Migration::WhenAsked
                                         : Migration::OnFirstUse;
    if (!connection_) {
        fail(reason, outage);
        return;
    }
    in_transaction([&] { return ensure_schema(migration); });
    if (ok() && !connection_->schema_committed()) fail(connection_->error(), connection_->outage());
}

ResultsDatabase::~ResultsDatabase() = default;

namespace {

// Changes the text values in place and leaves numbers and nulls alone. Callers pass their own copy
// of the parameters, so the records themselves stay as they were.
void make_visible(std::vector<Value>& params) {
    for (Value& value : params)
        if (auto* text = std::get_if<std::string>(&value)) *text = visible(*text);
}

}   // namespace

bool ResultsDatabase::execute(std::string_view sql, std::vector<Value> params, std::vector<Row>* rows) {
    make_visible(params);
    return connection_->execute(sql, params, rows);
}

bool ResultsDatabase::execute_with_document(std::string_view sql, std::vector<Value> params,
                                            const std::string& document) {
    make_visible(params);
    // The document is bound last, so its placeholder must be the last one in the statement. It is
    // added after make_visible so that it gets the document's treatment and not that of a short
    // text.
    params.emplace_back(visible_document(document));
    return connection_->execute(sql, params, nullptr);
}

void ResultsDatabase::run_start(const RunInfo& run) {
    run_ = run;
    if (run_.uuid.empty()) run_.uuid = new_run_uuid();
    in_transaction([&] {
        std::vector<Row> rows;
        const std::string now = connection_->clock_text();
        if (!execute("INSERT INTO stations (name) VALUES (?) ON CONFLICT (name) DO NOTHING", {run.station}) ||
            !execute("UPDATE stations SET last_seen_at = " + now + " WHERE name = ? RETURNING id",
                     {run.station}, &rows))
            return false;
        station_id_ = first_id(rows);
        std::optional<int64_t> plan = plan_id(run.plan);
        rows.clear();
        if (!station_id_ || !plan) return false;
        const RunEnd no_end;
        const RunRow row{*station_id_, *plan, run_, no_end};
        if (!execute(write_statement("runs", run_fields, AtInsert, now) + " ON CONFLICT (uuid) DO NOTHING",
                     written_values(run_fields, AtInsert, row)) ||
            !execute("SELECT id FROM runs WHERE uuid = ?", {run_.uuid}, &rows))
            return false;
        run_id_ = first_id(rows);
        return run_id_.has_value() && execute(seen_at_latest_run, {*station_id_});
    });
}

void ResultsDatabase::adapter(const UnitRecord& unit) {
    // Writing the unit here fixes its place in the order of units even if it never gets a step.
    // step() and unit_end() would also create the row if this event had not come.
    in_transaction([&] { return unit_id(unit).has_value(); });
}

void ResultsDatabase::step(const UnitRecord& unit, const StepRecord& step) {
    const UnitStep one[] = {{unit, step}};
    steps(one);
}

void ResultsDatabase::steps(std::span<const UnitStep> batch) {
    if (batch.empty()) return;
    in_transaction([&] { return store_steps(batch); });
}

// The steps' rows as multi-row INSERTs: the steps first, then the counters and measurements
// of those the database did not hold yet, each table in as few statements as the bound
// parameters allow.
bool ResultsDatabase::store_steps(std::span<const UnitStep> batch) {
    std::vector<std::vector<Value>> step_rows;
    std::vector<int64_t> seqs;
    std::vector<bool> by_limits;   // the step's measurements told by a set of limits
    for (const UnitStep& each : batch) {
        std::optional<int64_t> unit_key = unit_id(each.unit);
        if (!unit_key) return false;
        const int64_t seq = each.step.seq != 0 ? each.step.seq : steps_ + 1;
        steps_ = static_cast<uint32_t>(seq);
        seqs.push_back(seq);
        std::optional<int64_t> limits;
        if (measurements_follow_figures(each.step) && !(limits = limit_set_id(each.step.measurements)))
            return false;
        by_limits.push_back(limits.has_value());
        step_rows.push_back(
            written_values(step_fields, AtInsert, StepRow{*run_id_, *unit_key, seq, each.step, limits}));
    }
    // No row back for a step: it is stored already, with its measurements.
    std::vector<Row> stored;
    if (!insert_rows(insert_step, step_rows, " ON CONFLICT (run_id, seq) DO NOTHING RETURNING id, seq",
                     &stored, step_element_types))
        return false;
    std::map<int64_t, int64_t> new_steps;   // by seq
    for (const Row& row : stored)
        if (row.size() == 2 && row[0] && row[1]) new_steps[std::stoll(*row[1])] = std::stoll(*row[0]);
    std::vector<std::vector<Value>> measurement_rows;
    for (size_t s = 0; s < batch.size(); ++s) {
        const UnitStep& each = batch[s];
        const auto step_key = new_steps.find(seqs[s]);
        if (step_key == new_steps.end() || by_limits[s]) continue;
        for (size_t i = 0; i < each.step.measurements.size(); ++i)
            measurement_rows.push_back(written_values(
                measurement_fields, AtInsert,
                MeasurementRow{step_key->second, static_cast<int64_t>(i + 1), each.step.measurements[i]}));
    }
    return insert_rows(insert_measurement, measurement_rows, "", nullptr);
}

// The set of limits of measurements judged so: found by its signature, written with its rows
// the first time a step of the database is judged so. Another station writing the same set at
// once waits for it (the signature is unique) and finds its row.
std::optional<int64_t> ResultsDatabase::limit_set_id(const std::vector<Measurement>& measurements) {
    const std::string signature = limits_signature(measurements);
    if (auto known = limit_set_ids_.find(signature); known != limit_set_ids_.end()) return known->second;
    std::vector<Row> rows;
    if (!execute(
            "INSERT INTO limit_sets (signature) VALUES (?) ON CONFLICT (signature) DO NOTHING RETURNING id",
            {signature}, &rows))
        return std::nullopt;
    std::optional<int64_t> id = first_id(rows);
    if (id) {
        std::vector<std::vector<Value>> limit_rows;
        for (size_t i = 0; i < measurements.size(); ++i)
            limit_rows.push_back(written_values(limit_fields, AtInsert,
                                                LimitRow{*id, static_cast<int64_t>(i + 1), measurements[i]}));
        if (!insert_rows(insert_limit, limit_rows, "", nullptr)) return std::nullopt;
    } else {
        if (!execute("SELECT id FROM limit_sets WHERE signature = ?", {signature}, &rows))
            return std::nullopt;
        id = first_id(rows);
    }
    // Kept for the sink's life: a transaction that does not commit ends the sink.
    if (id) limit_set_ids_[signature] = *id;
    return id;
}

bool ResultsDatabase::insert_rows(std::string_view one_row, const std::vector<std::vector<Value>>& rows,
                                  std::string_view suffix, std::vector<Row>* returned,
                                  std::span<const std::string_view> types) {
    if (rows.empty()) return true;
    if (connection_->is_server()) {
        std::vector<Value> arrays;
        // Each text was made visible in its array already.
        const std::string sql = unnested_rows(one_row, rows, types, arrays) + std::string(suffix);
        return connection_->execute(sql, arrays, returned);
    }
    const size_t per_statement = std::max<size_t>(1, max_bound_values / rows.front().size());
    for (size_t from = 0; from < rows.size(); from += per_statement) {
        const size_t count = std::min(per_statement, rows.size() - from);
        std::vector<Value> values;
        values.reserve(count * rows.front().size());
        for (size_t r = from; r < from + count; ++r)
            values.insert(values.end(), rows[r].begin(), rows[r].end());
        if (!execute(repeated_rows(one_row, count) + std::string(suffix), std::move(values), returned))
            return false;
    }
    return true;
}

// A unit's verdict is stored once, with its retest number and the line's summaries; the
// same unit handed over again (a forward started again) leaves both as they are. The
// serial's lock comes first: whatever else the transaction writes of the serial's units
// waits for the other stations' tests of it.
void ResultsDatabase::unit_end(const UnitRecord& unit) {
    in_transaction([&] {
        if (!lock_serial(*connection_, visible(unit.serial), visible(run_.plan.product))) return false;
        std::optional<int64_t> unit_key = unit_id(unit);
        if (!unit_key) return false;
        std::vector<Value> values = written_values(unit_fields, AtEnd, UnitRow{*run_id_, 0, unit, run_});
        values.emplace_back(*unit_key);
        return store_unit_verdict(*connection_, *unit_key, unit_verdict_name(unit.verdict),
                                  visible(unit.cause), [&] { return execute(end_unit, std::move(values)); });
    });
}

void ResultsDatabase::run_end(const RunEnd& end) {
    in_transaction([&] {
        if (!require_run()) return false;
        const std::string now = connection_->clock_text();
        std::vector<Value> values = written_values(run_fields, AtEnd, RunRow{0, 0, run_, end, true});
        values.emplace_back(*run_id_);
        // A run's end is stored once: the same run handed over again (a forward started
        // again, its JSON Lines imported) leaves the end it has.
        return execute(
                   write_statement("runs", run_fields, AtEnd, now) + " WHERE id = ? AND state = 'running'",
                   std::move(values)) &&
               execute(seen_at_latest_run, {*station_id_});
    });
}

void ResultsDatabase::heartbeat() {
    in_transaction([&] {
        if (!require_run()) return false;
        const std::string now = connection_->clock_text();
        return execute("UPDATE runs SET heartbeat_at = " + now + " WHERE id = ? AND state = 'running'",
                       {*run_id_}) &&
               execute(seen_at_latest_run, {*station_id_});
    });
}

bool ResultsDatabase::station_between_runs(const std::string& station, BetweenRuns state) {
    std::vector<db::Row> known;
    in_transaction([&] {
        if (!execute("SELECT 1 FROM stations WHERE name = ?", {station}, &known)) return false;
        if (state == BetweenRuns::Off) return execute(seen_at_latest_run_by_name, {station});
        return execute("UPDATE stations SET last_seen_at = " + connection_->clock_text() + " WHERE name = ?",
                       {station});
    });
    return ok() && !known.empty();
}

// Runs the body between BEGIN and COMMIT. The body returns false to give up, and that closes the
// sink as a failed COMMIT does. Keys the body has cached before a failure are not used again,
// because the next call returns at once. Bodies must not call this again, as they are already
// inside a transaction.
template <class Body>
void ResultsDatabase::in_transaction(Body body) {
    if (!ok()) return;
    reason_.reset();
    if (!execute(connection_->begin_statement())) {
        fail(connection_->error(), connection_->outage());
        return;
    }
    if (body() && execute("COMMIT")) return;
    // The error and its kind are read before ROLLBACK, which is a statement of its own and could
    // replace them. A refusal set in reason_ comes before the connection's error and never counts
    // as an outage, since trying again later would not change it.
    const bool outage = !reason_ && connection_->outage();
    std::string reason = reason_ ? *reason_ : connection_->error();
    execute("ROLLBACK");
    fail(reason, outage);
}

bool ResultsDatabase::ensure_schema(Migration migration) {
    std::string reason;
    // The qualified name is needed, because the member of the same name hides the free function.
    // An empty reason means that the database itself failed, so reason_ stays unset and the
    // connection's own error is reported.
    if (report::ensure_schema(*connection_, migration, shown_, schema_, reason)) return true;
    if (!reason.empty()) reason_ = reason;
    return false;
}

// The plan's row, written the first time a run follows it; found by its hash after that.
std::optional<int64_t> ResultsDatabase::plan_id(const PlanInfo& plan) {
    // Runs inside the caller's transaction. The hash alone decides: a file with the same bytes
    // under another name gets the existing row, which keeps the name it was first stored with.
    std::vector<Row> rows;
    // The file's text as it is, lines and all: its hash is beside it.
    if (!execute_with_document("INSERT INTO plans (sha256, name, product, part_number, version, text) "
                               "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (sha256) DO NOTHING",
                               {plan.sha256, plan.name, plan.product, plan.part_number, plan.version},
                               plan.text) ||
        !execute("SELECT id FROM plans WHERE sha256 = ?", {plan.sha256}, &rows))
        return std::nullopt;
    return first_id(rows);
}

bool ResultsDatabase::require_run() {
    if (run_id_) return true;
    // Setting the reason here makes in_transaction() report a refusal instead of whatever the
    // connection last said.
    reason_ = "no run was started";
    return false;
}

// The unit's row in this run, by its socket, written the first time the run names it.
std::optional<int64_t> ResultsDatabase::unit_id(const UnitRecord& unit) {
    if (!require_run()) return std::nullopt;
    if (auto known = unit_ids_.find(unit.base); known != unit_ids_.end()) return known->second;
    std::vector<Row> rows;
    if (!execute(insert_unit,
                 written_values(unit_fields, AtInsert,
                                UnitRow{*run_id_, static_cast<int64_t>(unit_ids_.size() + 1), unit, run_})) ||
        !execute("SELECT id FROM units WHERE run_id = ? AND socket = ?", {*run_id_, int64_t{unit.base}},
                 &rows))
        return std::nullopt;
    std::optional<int64_t> id = first_id(rows);
    if (!id || !number_unit(*connection_, *id)) return std::nullopt;
    unit_ids_[unit.base] = *id;
    return id;
}

// The first error is kept, as later ones may just follow from it. Dropping the connection ends its
// use for good; the ok() test at the start of in_transaction() keeps later events from reaching
// the null pointer.
void ResultsDatabase::fail(const std::string& reason, bool outage) {
    if (ok()) {
        error_ = "results database " + shown_ + ": " + reason;
        outage_ = outage;
    }
    connection_.reset();
}

std::string new_run_uuid() {
    std::random_device random;
    uint8_t bytes[16];
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    // The upper half of the byte becomes 4 and the lower half stays random: 0xAB turns into 0x4B.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);   // version 4
    // The top two bits become 10, so 0xFF turns into 0xBF and the digit shown is 8, 9, a or b.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);   // the RFC's variant
    std::string text;
    constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}

std::unique_ptr<ReportSink> open_results_db(const std::string& target) {
    // With migrate false, a server's older schema is refused here. The sink is returned even when
    // opening failed, so the caller has to look at ok().
    return std::make_unique<ResultsDatabase>(target, false);
}

// A migration's statements rewrite whole tables of a line's database, asked for by a person
// who watches: each has minutes, not the seconds a station's row has.
constexpr std::chrono::minutes migration_call{10};

bool migrate_results_db(const std::string& target, std::string& message) {
    ResultsDatabase database(target, true, db::CallLimits{migration_call});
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
