// The record described once: each field of a run, a unit, a step, a measurement and a
// counter is one row of one table (report/record_fields.cpp), with its column, its SQL
// declaration, the schema version that added it, the member of the record it reads, and
// its keys in JSON Lines and in the exact JSON of the spool. The schema's column lists, the
// INSERTs and UPDATEs of the results database, the line view's SELECTs, JSON Lines' step
// and unit lines and the spool's units and steps are made from these tables, and rows are
// read back by column name or key; a new figure is one row there and its renderers.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "report/db_connection.h"
#include "report/html_report.h"
#include "report/results.h"

namespace report {

// A column's text as a database gives it back, nullopt for NULL.
using Cell = std::optional<std::string>;

// When a store writes a field: in the row's INSERT, in the UPDATE at the record's end, or
// in both (a run's state). A key the database makes (id) is never written.
enum Moment : unsigned { Never = 0, AtInsert = 1, AtEnd = 2, AtBoth = 3 };

// A field's value in JSON Lines, as its writer writes it and its reader checks it.
enum class LineValue : uint8_t {
    None,           // not in JSON Lines
    Whole16,        // a whole number 0-65535
    Whole32,        // 0-4294967295
    Count,          // 0-2^64-1
    Real,           // a number
    Text,           // a text
    Flag,           // true or false (0 or 1 in the databases)
    Time,           // "2026-12-24T07:13:38.250Z", as the databases keep it
    StepVerdict,    // "pass", "fail", "interrupted"
    UnitVerdict,    // "pass", "marginal", "fail", "interrupted"
    Lengths,        // a list of lengths (the databases' "64,1000,64")
    Counters,       // the step's counters, an object of names and values, by its renderer
    Measurements,   // the step's measurements, a list of objects, by its renderer
};

// When a line has the field: always; only for an advanced step; only when it is not empty
// (a cause, a length sequence); in every line of its unit, first (its key: socket, serial, MAC).
enum class Shown : uint8_t { Always, Advanced, NotEmpty, AdvancedNotEmpty, UnitKey };

// A field in its JSON Lines event: its key as a JSON pointer ("/tx_bytes", "/size/start"),
// its value, when the line has it, and its place among the line's keys, in the order a
// person reading the line expects them (1 first).
struct LineKey {
    std::string_view pointer = {};
    LineValue value = LineValue::None;
    Shown shown = Shown::Always;
    int place = 0;
};

// A field in the records' exact JSON (report/record_json.h: the spool's events and a
// fixture's worker's), a JSON pointer ("/seq", "/size/0"); one that older spools do not
// have is optional there.
struct ExactKey {
    std::string_view pointer = {};
    bool optional = false;
};

// One field. `Written` is what a store writes a row from: the record and the keys that
// place it (its run, its unit, its position); `Record` what a reader fills. A field without
// a column is in JSON Lines only (a step's place in the plan), or kept in a table of its own
// (a step's counters and measurements).
template <class Written, class Record>
struct Field {
    std::string_view column;              // its column in the table; "" for none
    std::string_view type;                // its declaration: "BIGINT NOT NULL", "TEXT NOT NULL DEFAULT ''"
    int since;                            // the schema version that added the column
    Moment moment;                        // when a store writes it
    db::Value (*write)(const Written&);   // the value bound; nullptr for the database's clock
    void (*read)(Record&, const Cell&);   // nullptr: a key, read by the one who needs it
    LineKey line = {};                    // where JSON Lines have it
    ExactKey exact = {};                  // where the exact JSON has it
    nlohmann::json (*to_exact)(const Record&) = nullptr;
    void (*from_exact)(Record&, const nlohmann::json&) = nullptr;   // throws nlohmann::json::exception
};

// What the steps table's row is written from: with the set of limits its measurements are
// told by, when they are only its own figures passing (see measurements_follow_figures).
struct StepRow {
    int64_t run_id = 0, unit_id = 0, seq = 0;
    const StepRecord& step;
    std::optional<int64_t> limits_id = std::nullopt;
};
struct CounterRow {
    int64_t step_id = 0, position = 0;
    const Counter& counter;
};
struct MeasurementRow {
    int64_t step_id = 0, position = 0;
    const Measurement& measurement;
};
// A measurement's name, unit and limits in a set of limits (its value and outcome are the
// step's).
struct LimitRow {
    int64_t set_id = 0, position = 0;
    const Measurement& measurement;
};
struct UnitRow {
    int64_t run_id = 0, seq = 0;
    const UnitRecord& unit;
    const RunInfo& run;
};
// A run at its start (with its station's and plan's keys) and at its end.
struct RunRow {
    int64_t station_id = 0, plan_id = 0;
    const RunInfo& run;
    const RunEnd& end;
    bool ended = false;   // false at its start: `end` is not known yet
};

using StepField = Field<StepRow, StepRecord>;
using CounterField = Field<CounterRow, Counter>;
using MeasurementField = Field<MeasurementRow, Measurement>;
using LimitField = Field<LimitRow, Measurement>;
using UnitField = Field<UnitRow, UnitRecord>;
using RunField = Field<RunRow, RunRecord>;

extern const std::span<const StepField> step_fields;
extern const std::span<const CounterField> counter_fields;
extern const std::span<const MeasurementField> measurement_fields;
extern const std::span<const LimitField> limit_fields;
extern const std::span<const UnitField> unit_fields;
extern const std::span<const RunField> run_fields;

// A column of a described table, as the schema declares it.
struct Column {
    std::string_view name, type;
    int since;
};

// A table made from its description: "steps", "step_counters", "measurements",
// "measurement_limits", "units", "runs". A table that a later version replaced by a view
// of the same columns says since when: the older versions' statements still make it.
struct DescribedTable {
    std::string_view name;
    std::vector<Column> columns;
    int view_since = 0;
};
const std::vector<DescribedTable>& described_tables();
// The columns of `table`, none when it is not described.
std::vector<Column> described_columns(std::string_view table);

// The fields as a SELECT list of table alias `alias`: "st.id, st.run_id, ...".
template <class Written, class Record>
std::vector<std::string> column_names(std::span<const Field<Written, Record>> fields,
                                      std::string_view alias) {
    std::vector<std::string> out;
    for (const auto& field : fields)
        if (!field.column.empty()) out.push_back(std::string(alias) + "." + std::string(field.column));
    return out;
}

// The statement that writes a row's fields of `moment` into `table`, with one '?' per bound
// value and the database's clock (`now`) for a field without one: an INSERT, or for AtEnd
// an UPDATE, to which the caller adds which row ("WHERE id = ?", its key bound last).
template <class Written, class Record>
std::string write_statement(std::string_view table, std::span<const Field<Written, Record>> fields,
                            Moment moment, const std::string& now) {
    std::string columns, values;
    for (const auto& field : fields) {
        if (field.column.empty() || !(field.moment & moment)) continue;
        const std::string value = field.write ? "?" : now;
        if (moment == AtEnd) {
            columns += (columns.empty() ? "" : ", ") + std::string(field.column) + " = " + value;
        } else {
            columns += (columns.empty() ? "" : ", ") + std::string(field.column);
            values += (values.empty() ? "" : ", ") + value;
        }
    }
    if (moment == AtEnd) return "UPDATE " + std::string(table) + " SET " + columns;
    return "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + values + ")";
}

// The values bound by write_statement, in its order.
template <class Written, class Record>
std::vector<db::Value> written_values(std::span<const Field<Written, Record>> fields, Moment moment,
                                      const Written& row) {
    std::vector<db::Value> out;
    for (const auto& field : fields)
        if (!field.column.empty() && (field.moment & moment) && field.write) out.push_back(field.write(row));
    return out;
}

// The columns of a SELECT by their names, so that a reader takes each by its name.
class SelectedColumns {
public:
    SelectedColumns() = default;
    explicit SelectedColumns(std::vector<std::string> names) : names_(std::move(names)) {}
    void add(std::string name) { names_.push_back(std::move(name)); }
    void add(const std::vector<std::string>& names) {
        names_.insert(names_.end(), names.begin(), names.end());
    }
    // An expression, selected as `name`.
    void add_as(std::string expression, std::string name) {
        expressions_.resize(names_.size());
        expressions_.push_back(std::move(expression));
        names_.push_back(std::move(name));
    }
    // "a, b, expression AS c", for the SELECT.
    std::string list() const;
    // The cell of column `name` in `row`; a name not selected is a fault of the caller, and
    // reads as NULL.
    const Cell& at(const db::Row& row, std::string_view name) const;

private:
    std::vector<std::string> names_;
    std::vector<std::string> expressions_;   // by the names' places; "" for a column
};

// A record's fields from a row selected with column_names(fields, alias).
template <class Written, class Record>
void read_fields(std::span<const Field<Written, Record>> fields, const SelectedColumns& selected,
                 std::string_view alias, const db::Row& row, Record& record) {
    for (const auto& field : fields)
        if (!field.column.empty() && field.read)
            field.read(record, selected.at(row, std::string(alias) + "." + std::string(field.column)));
}

// The fields a JSON Lines event has, in their places.
template <class Written, class Record>
std::vector<const Field<Written, Record>*> line_fields(std::span<const Field<Written, Record>> fields) {
    std::vector<const Field<Written, Record>*> out;
    for (const auto& field : fields)
        if (field.line.value != LineValue::None) out.push_back(&field);
    std::stable_sort(out.begin(), out.end(), [](auto a, auto b) { return a->line.place < b->line.place; });
    return out;
}

// Whether a field's JSON Lines value is made by its renderer (a step's counters and
// measurements), whatever its column holds.
inline bool rendered_in_lines(LineValue value) {
    return value == LineValue::Counters || value == LineValue::Measurements;
}

// Whether the line of a step, advanced or not, has a field shown so (a unit's key is
// written by the line's head).
inline bool line_has(Shown shown, bool advanced) {
    if (shown == Shown::UnitKey) return false;
    return advanced || (shown != Shown::Advanced && shown != Shown::AdvancedNotEmpty);
}

// A step's counters as its row keeps them: a JSON object of names and values in their
// order, without the counters that are zero unless the step failed or was marginal (a
// counter that is not there reads as zero); and back.
std::string counters_text(const StepRecord& step);
std::vector<Counter> counters_of_text(const std::string& text);

// The figure of a step that a measurement of `name` judges: the step's ratio or bytes_per_s,
// or its counter of that name (0 when it has none).
double figure_of(const StepRecord& step, const std::string& name);
// Whether every measurement of the step passed and is the step's own figure, and the step
// neither failed nor was marginal: then its measurements are told by their names, units and
// limits alone (a set of limits shared by the steps judged alike), and take no rows.
bool measurements_follow_figures(const StepRecord& step);
// The measurements of such a step from its set of limits (name, unit and limits each).
void measurements_from_limits(StepRecord& step, const std::vector<Measurement>& limits);
// A set of limits as the key it is found by: its measurements' names, units and limits.
std::string limits_signature(const std::vector<Measurement>& measurements);

// A length sequence as the steps table keeps it ("64,1000,64"; "" for a sweep), and back.
std::string lengths_text(const std::vector<uint16_t>& lengths);
std::vector<uint16_t> lengths_of_text(const std::string& text);

// A cell as a reader takes it: a number that does not read is 0, a time that does not read
// the epoch.
int64_t integer_of(const Cell& cell);
double real_of(const Cell& cell);
uint64_t whole_of(const Cell& cell);   // a count up to 2^64-1
std::optional<double> optional_real_of(const Cell& cell);
Clock::time_point time_of(const Cell& cell);
// "2026-12-24T07:13:38.250Z" (or without the fraction) as a time; none when not that form.
std::optional<Clock::time_point> parse_rfc3339(const std::string& text);

}   // namespace report
