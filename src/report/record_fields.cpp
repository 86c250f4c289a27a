#include "report/record_fields.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "report/db_target.h"
#include "report/text.h"

namespace report {

namespace {

using db::Value;

// Both databases keep integers as signed 64 bits; a counter beyond that is stored at the top.
Value integer(uint64_t value) {
    constexpr uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(std::min(value, top));
}

Value bound(const std::optional<double>& value) {
    if (value) return *value;
    return nullptr;
}

Value text(std::string_view value) { return std::string(value); }

std::string text_of(const Cell& cell) { return cell.value_or(""); }
uint64_t count_of(const Cell& cell) { return static_cast<uint64_t>(std::max<int64_t>(0, integer_of(cell))); }

// The enumerations by their names; a name this program does not know reads as the last.
template <class Enum, size_t N>
Enum enum_of(const Cell& cell, const Enum (&values)[N], const char* (*name)(Enum)) {
    for (Enum value : values)
        if (text_of(cell) == name(value)) return value;
    return values[N - 1];
}

constexpr Verdict verdicts[] = {Verdict::Pass, Verdict::Fail, Verdict::Interrupted};
constexpr UnitVerdict unit_verdicts[] = {UnitVerdict::Fail, UnitVerdict::Marginal, UnitVerdict::Pass,
                                         UnitVerdict::Interrupted};
constexpr Outcome outcomes[] = {Outcome::Fail, Outcome::Marginal, Outcome::Pass};

std::string sequence_text(const StepRecord& step) { return lengths_text(step.lengths); }

}   // namespace

std::string lengths_text(const std::vector<uint16_t>& lengths) {
    std::string out;
    for (uint16_t length : lengths) out += (out.empty() ? "" : ",") + std::to_string(length);
    return out;
}

std::vector<uint16_t> lengths_of_text(const std::string& text) {
    std::vector<uint16_t> out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        try {
            out.push_back(static_cast<uint16_t>(std::stoul(text.substr(begin, end - begin))));
        } catch (const std::exception&) {
            return {};
        }
        begin = end + 1;
    }
    return out;
}

namespace {

// The options as a JSON object in the order given, each value as it was given; the
// database's connection string (the option "db") loses its secrets here even if the caller
// forgot. No other value is a connection string: a serial "300=SN" read as one is lost.
std::string options_text(const RunInfo& run) {
    nlohmann::ordered_json options = nlohmann::ordered_json::object();
    for (const auto& [name, value] : run.options)
        options[name] = name == "db" ? redact_password(value) : value;
    return options.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::pair<std::string, std::string>> options_of(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    nlohmann::ordered_json options = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!options.is_object()) return out;
    for (const auto& [name, value] : options.items())
        out.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    return out;
}

// A run is marked interrupted from its first row until its end says otherwise.
bool interrupted(const RunRow& r) { return !r.ended || r.end.interrupted; }
std::string_view run_state(const RunRow& r) {
    return !r.ended ? "running" : r.end.interrupted ? "interrupted" : "ended";
}

// The rows of each table in its columns' order, each column's declaration as the schema
// version named beside it added it.
constexpr StepField steps[] = {
    {"id", "{key}", 1, Never, nullptr, nullptr},
    {"run_id", "BIGINT NOT NULL REFERENCES runs (id)", 1, AtInsert,
     [](const StepRow& r) -> Value { return r.run_id; }, nullptr},
    // Version 1's key of the unit, which units keep.
    {"adapter_id", "BIGINT NOT NULL REFERENCES adapters (id)", 1, AtInsert,
     [](const StepRow& r) -> Value { return r.unit_id; }, nullptr},
    {"iteration",
     "INTEGER NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return int64_t{r.step.iteration}; },
     [](StepRecord& s, const Cell& c) { s.iteration = static_cast<uint32_t>(integer_of(c)); },
     {"/iteration", LineValue::Whole32, Shown::Always, 2}},
    {"test",
     "TEXT NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) { return text(r.step.test); },
     [](StepRecord& s, const Cell& c) { s.test = text_of(c); },
     {"/test", LineValue::Text, Shown::Always, 4}},
    {"mode",
     "INTEGER NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return int64_t{r.step.mode}; },
     [](StepRecord& s, const Cell& c) { s.mode = static_cast<uint16_t>(integer_of(c)); },
     {"/mode", LineValue::Whole16, Shown::Advanced, 5}},
    {"size_start",
     "INTEGER NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return int64_t{r.step.size_start}; },
     [](StepRecord& s, const Cell& c) { s.size_start = static_cast<uint16_t>(integer_of(c)); },
     {"/size/start", LineValue::Whole16, Shown::Advanced, 6}},
    {"size_end",
     "INTEGER NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return int64_t{r.step.size_end}; },
     [](StepRecord& s, const Cell& c) { s.size_end = static_cast<uint16_t>(integer_of(c)); },
     {"/size/end", LineValue::Whole16, Shown::Advanced, 7}},
    {"size_step",
     "INTEGER NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return int64_t{r.step.size_step}; },
     [](StepRecord& s, const Cell& c) { s.size_step = static_cast<uint16_t>(integer_of(c)); },
     {"/size/step", LineValue::Whole16, Shown::Advanced, 8}},
    {"verdict",
     "TEXT NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) { return text(verdict_name(r.step.verdict)); },
     [](StepRecord& s, const Cell& c) { s.verdict = enum_of(c, verdicts, verdict_name); },
     {"/verdict", LineValue::StepVerdict, Shown::Always, 9}},
    {"message",
     "TEXT NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) { return text(r.step.message); },
     [](StepRecord& s, const Cell& c) { s.message = text_of(c); },
     {"/message", LineValue::Text, Shown::Always, 10}},
    {"max_errors",
     "BIGINT NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return int64_t{r.step.limits.max_errors}; },
     [](StepRecord& s, const Cell& c) { s.limits.max_errors = static_cast<uint32_t>(integer_of(c)); },
     {"/limits/max_errors", LineValue::Whole32, Shown::Advanced, 15}},
    {"min_ratio",
     "DOUBLE PRECISION NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return r.step.limits.min_ratio; },
     [](StepRecord& s, const Cell& c) { s.limits.min_ratio = real_of(c); },
     {"/limits/min_ratio", LineValue::Real, Shown::Advanced, 16}},
    {"in_flight",
     "INTEGER NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return int64_t{r.step.limits.in_flight}; },
     [](StepRecord& s, const Cell& c) { s.limits.in_flight = static_cast<uint16_t>(integer_of(c)); },
     {"/limits/in_flight", LineValue::Whole16, Shown::Advanced, 17}},
    {"soft_crc",
     "INTEGER NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return int64_t{r.step.limits.soft_crc}; },
     [](StepRecord& s, const Cell& c) { s.limits.soft_crc = integer_of(c) != 0; },
     {"/limits/soft_crc", LineValue::Flag, Shown::Advanced, 18}},
    {"tx_bytes",
     "BIGINT NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) { return integer(r.step.tx_bytes); },
     [](StepRecord& s, const Cell& c) { s.tx_bytes = whole_of(c); },
     {"/tx_bytes", LineValue::Count, Shown::Advanced, 19}},
    {"rx_bytes",
     "BIGINT NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) { return integer(r.step.rx_bytes); },
     [](StepRecord& s, const Cell& c) { s.rx_bytes = whole_of(c); },
     {"/rx_bytes", LineValue::Count, Shown::Advanced, 20}},
    {"elapsed_ms",
     "BIGINT NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) { return integer(r.step.elapsed_ms); },
     [](StepRecord& s, const Cell& c) { s.elapsed_ms = whole_of(c); },
     {"/elapsed_ms", LineValue::Count, Shown::Advanced, 21}},
    {"bytes_per_s",
     "DOUBLE PRECISION NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return r.step.bytes_per_s; },
     [](StepRecord& s, const Cell& c) { s.bytes_per_s = real_of(c); },
     {"/bytes_per_s", LineValue::Real, Shown::Advanced, 22}},
    {"ratio",
     "DOUBLE PRECISION NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return r.step.ratio; },
     [](StepRecord& s, const Cell& c) { s.ratio = real_of(c); },
     {"/ratio", LineValue::Real, Shown::Advanced, 23}},
    {"exit_bits",
     "INTEGER NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) -> Value { return int64_t{r.step.exit_bits}; },
     [](StepRecord& s, const Cell& c) { s.exit_bits = static_cast<uint32_t>(integer_of(c)); },
     {"/exit_bits", LineValue::Whole32, Shown::Always, 27}},
    {"started_at",
     "TEXT NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) { return text(rfc3339_utc(r.step.start)); },
     [](StepRecord& s, const Cell& c) { s.start = time_of(c); },
     {"/start", LineValue::Time, Shown::Always, 12}},
    {"ended_at",
     "TEXT NOT NULL",
     1,
     AtInsert,
     [](const StepRow& r) { return text(rfc3339_utc(r.step.end)); },
     [](StepRecord& s, const Cell& c) { s.end = time_of(c); },
     {"/end", LineValue::Time, Shown::Always, 13}},
    {"lengths",
     "TEXT NOT NULL DEFAULT ''",
     2,
     AtInsert,
     [](const StepRow& r) { return text(sequence_text(r.step)); },
     [](StepRecord& s, const Cell& c) { s.lengths = lengths_of_text(text_of(c)); },
     {"/lengths", LineValue::Lengths, Shown::AdvancedNotEmpty, 24}},
    {"marginal",
     "INTEGER NOT NULL DEFAULT 0",
     2,
     AtInsert,
     [](const StepRow& r) -> Value { return int64_t{r.step.marginal}; },
     [](StepRecord& s, const Cell& c) { s.marginal = integer_of(c) != 0; },
     {"/marginal", LineValue::Flag, Shown::Advanced, 26}},
    {"unit_id", "BIGINT REFERENCES units (id)", 3, AtInsert,
     [](const StepRow& r) -> Value { return r.unit_id; }, nullptr},
    {"seq",
     "INTEGER",
     3,
     AtInsert,
     [](const StepRow& r) -> Value { return r.seq; },
     [](StepRecord& s, const Cell& c) { s.seq = static_cast<uint32_t>(integer_of(c)); },
     {"/seq", LineValue::Whole32, Shown::Always, 1}},
    {"cause",
     "TEXT NOT NULL DEFAULT ''",
     4,
     AtInsert,
     [](const StepRow& r) { return text(r.step.cause); },
     [](StepRecord& s, const Cell& c) { s.cause = text_of(c); },
     {"/cause", LineValue::Text, Shown::NotEmpty, 11}},
    // In JSON Lines only: its place in the plan, which its intervals name too.
    {"",
     "",
     0,
     Never,
     [](const StepRow& r) -> Value { return int64_t{r.step.plan_step}; },
     [](StepRecord& s, const Cell& c) { s.plan_step = static_cast<uint32_t>(integer_of(c)); },
     {"/plan_step", LineValue::Whole32, Shown::Always, 3}},
    // Tables of their own (counter_fields, measurement_fields), in JSON Lines by their renderers.
    {"", "", 0, Never, nullptr, nullptr, {"/counters", LineValue::Counters, Shown::Advanced, 14}},
    {"", "", 0, Never, nullptr, nullptr, {"/measurements", LineValue::Measurements, Shown::Advanced, 25}},
};

constexpr CounterField counters[] = {
    {"step_id", "BIGINT NOT NULL REFERENCES steps (id)", 1, AtInsert,
     [](const CounterRow& r) -> Value { return r.step_id; }, nullptr},
    {"position", "INTEGER NOT NULL", 1, AtInsert, [](const CounterRow& r) -> Value { return r.position; },
     nullptr},
    // One name in every table and output: the panel's label with its blanks collapsed.
    {"name", "TEXT NOT NULL", 1, AtInsert,
     [](const CounterRow& r) { return text(collapse_blanks(r.counter.name)); },
     [](Counter& k, const Cell& c) { k.name = text_of(c); }},
    {"value", "BIGINT NOT NULL", 1, AtInsert, [](const CounterRow& r) { return integer(r.counter.value); },
     [](Counter& k, const Cell& c) { k.value = count_of(c); }},
};

constexpr MeasurementField measurements[] = {
    {"step_id", "BIGINT NOT NULL REFERENCES steps (id)", 2, AtInsert,
     [](const MeasurementRow& r) -> Value { return r.step_id; }, nullptr},
    {"position", "INTEGER NOT NULL", 2, AtInsert, [](const MeasurementRow& r) -> Value { return r.position; },
     nullptr},
    {"name", "TEXT NOT NULL", 2, AtInsert, [](const MeasurementRow& r) { return text(r.measurement.name); },
     [](Measurement& m, const Cell& c) { m.name = text_of(c); }},
    {"value", "DOUBLE PRECISION NOT NULL", 2, AtInsert,
     [](const MeasurementRow& r) -> Value { return r.measurement.value; },
     [](Measurement& m, const Cell& c) { m.value = real_of(c); }},
    {"unit", "TEXT NOT NULL", 2, AtInsert, [](const MeasurementRow& r) { return text(r.measurement.unit); },
     [](Measurement& m, const Cell& c) { m.unit = text_of(c); }},
    {"low", "DOUBLE PRECISION", 2, AtInsert,
     [](const MeasurementRow& r) { return bound(r.measurement.limits.low); },
     [](Measurement& m, const Cell& c) { m.limits.low = optional_real_of(c); }},
    {"high", "DOUBLE PRECISION", 2, AtInsert,
     [](const MeasurementRow& r) { return bound(r.measurement.limits.high); },
     [](Measurement& m, const Cell& c) { m.limits.high = optional_real_of(c); }},
    {"marginal_low", "DOUBLE PRECISION", 2, AtInsert,
     [](const MeasurementRow& r) { return bound(r.measurement.limits.marginal_low); },
     [](Measurement& m, const Cell& c) { m.limits.marginal_low = optional_real_of(c); }},
    {"marginal_high", "DOUBLE PRECISION", 2, AtInsert,
     [](const MeasurementRow& r) { return bound(r.measurement.limits.marginal_high); },
     [](Measurement& m, const Cell& c) { m.limits.marginal_high = optional_real_of(c); }},
    {"outcome", "TEXT NOT NULL", 2, AtInsert,
     [](const MeasurementRow& r) { return text(outcome_name(r.measurement.outcome)); },
     [](Measurement& m, const Cell& c) { m.outcome = enum_of(c, outcomes, outcome_name); }},
};

// A unit's row is written when the run first names it, its verdict and cause at its end.
constexpr UnitField units[] = {
    {"id", "{key}", 1, Never, nullptr, nullptr},
    {"run_id", "BIGINT NOT NULL REFERENCES runs (id)", 1, AtInsert,
     [](const UnitRow& r) -> Value { return r.run_id; }, nullptr},
    {"socket",
     "INTEGER NOT NULL",
     1,
     AtInsert,
     [](const UnitRow& r) -> Value { return int64_t{r.unit.base}; },
     [](UnitRecord& u, const Cell& c) { u.base = static_cast<uint16_t>(integer_of(c)); },
     {"/socket", LineValue::Whole16, Shown::UnitKey, 1}},
    {"seq", "INTEGER NOT NULL DEFAULT 0", 3, AtInsert, [](const UnitRow& r) -> Value { return r.seq; },
     nullptr},
    {"serial",
     "TEXT NOT NULL",
     1,
     AtInsert,
     [](const UnitRow& r) { return text(r.unit.serial); },
     [](UnitRecord& u, const Cell& c) { u.serial = text_of(c); },
     {"/serial", LineValue::Text, Shown::UnitKey, 2}},
    {"mac",
     "TEXT NOT NULL",
     1,
     AtInsert,
     [](const UnitRow& r) { return text(r.unit.mac); },
     [](UnitRecord& u, const Cell& c) { u.mac = text_of(c); },
     {"/mac", LineValue::Text, Shown::UnitKey, 3}},
    {"width",
     "TEXT NOT NULL",
     1,
     AtInsert,
     [](const UnitRow& r) { return text(r.unit.width); },
     [](UnitRecord& u, const Cell& c) { u.width = text_of(c); },
     {"/width", LineValue::Text, Shown::Always, 4}},
    {"product", "TEXT NOT NULL DEFAULT ''", 3, AtInsert,
     [](const UnitRow& r) { return text(r.run.plan.product); }, nullptr},
    {"operator", "TEXT NOT NULL DEFAULT ''", 3, AtInsert,
     [](const UnitRow& r) { return text(r.run.operator_id); }, nullptr},
    {"verdict",
     "TEXT",
     3,
     AtEnd,
     [](const UnitRow& r) { return text(unit_verdict_name(r.unit.verdict)); },
     [](UnitRecord& u, const Cell& c) { u.verdict = enum_of(c, unit_verdicts, unit_verdict_name); },
     {"/verdict", LineValue::UnitVerdict, Shown::Always, 5}},
    {"cause",
     "TEXT NOT NULL DEFAULT ''",
     4,
     AtEnd,
     [](const UnitRow& r) { return text(r.unit.cause); },
     [](UnitRecord& u, const Cell& c) { u.cause = text_of(c); },
     {"/cause", LineValue::Text, Shown::NotEmpty, 6}},
};

// A run's row is written at its start and completed at its end; its heartbeat is the
// database's clock, so that a line's stations compare heartbeats on one clock.
constexpr RunField runs[] = {
    {"id", "{key}", 1, Never, nullptr, nullptr},
    {"station_id", "BIGINT NOT NULL REFERENCES stations (id)", 1, AtInsert,
     [](const RunRow& r) -> Value { return r.station_id; }, nullptr},
    {"program_version", "TEXT NOT NULL", 1, AtInsert,
     [](const RunRow& r) { return text(r.run.program_version); },
     [](RunRecord& k, const Cell& c) { k.run.program_version = text_of(c); }},
    {"started_at", "TEXT NOT NULL", 1, AtInsert,
     [](const RunRow& r) { return text(rfc3339_utc(r.run.start)); },
     [](RunRecord& k, const Cell& c) { k.run.start = time_of(c); }},
    // A run without an end (running, lost, or cut off before its end was stored) has no end
    // time, exit code or verdict to show.
    {"ended_at", "TEXT", 1, AtEnd, [](const RunRow& r) { return text(rfc3339_utc(r.end.end)); },
     [](RunRecord& k, const Cell& c) {
         k.ended = c.has_value();
         k.end.end = k.ended ? time_of(c) : Clock::time_point{};
     }},
    {"options", "TEXT NOT NULL", 1, AtInsert, [](const RunRow& r) { return text(options_text(r.run)); },
     [](RunRecord& k, const Cell& c) { k.run.options = options_of(text_of(c)); }},
    {"bench", "TEXT NOT NULL", 1, AtInsert, [](const RunRow& r) { return text(r.run.bench); },
     [](RunRecord& k, const Cell& c) { k.run.bench = text_of(c); }},
    {"verdict", "TEXT", 1, AtEnd, [](const RunRow& r) { return text(verdict_name(r.end.verdict)); },
     [](RunRecord& k, const Cell& c) { k.end.verdict = enum_of(c, verdicts, verdict_name); }},
    {"exit_code", "INTEGER", 1, AtEnd, [](const RunRow& r) -> Value { return int64_t{r.end.exit_code}; },
     [](RunRecord& k, const Cell& c) { k.end.exit_code = static_cast<int>(integer_of(c)); }},
    {"interrupted", "INTEGER NOT NULL DEFAULT 1", 1, AtBoth,
     [](const RunRow& r) -> Value { return int64_t{interrupted(r)}; },
     [](RunRecord& k, const Cell& c) { k.end.interrupted = integer_of(c) != 0; }},
    {"plan_id", "BIGINT REFERENCES plans (id)", 2, AtInsert,
     [](const RunRow& r) -> Value { return r.plan_id; }, nullptr},
    {"plan_shortened", "INTEGER NOT NULL DEFAULT 0", 2, AtInsert,
     [](const RunRow& r) -> Value { return int64_t{r.run.plan.shortened}; },
     [](RunRecord& k, const Cell& c) { k.run.plan.shortened = integer_of(c) != 0; }},
    {"uuid", "TEXT", 3, AtInsert, [](const RunRow& r) { return text(r.run.uuid); },
     [](RunRecord& k, const Cell& c) { k.run.uuid = text_of(c); }},
    // What the station said last; a reader takes the state now (lost or not) in its place.
    {"state", "TEXT NOT NULL DEFAULT 'running'", 3, AtBoth,
     [](const RunRow& r) { return text(run_state(r)); }, nullptr},
    {"heartbeat_at", "TEXT", 3, AtBoth, nullptr, nullptr},
};

// No two fields of a table share a column, nor a JSON Lines key or place.
template <class Field, size_t N>
constexpr bool each_once(const Field (&fields)[N]) {
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j) {
            const Field &a = fields[i], &b = fields[j];
            if (!a.column.empty() && a.column == b.column) return false;
            if (a.line.value != LineValue::None && b.line.value != LineValue::None &&
                (a.line.pointer == b.line.pointer || a.line.place == b.line.place))
                return false;
        }
    return true;
}
static_assert(each_once(steps) && each_once(counters) && each_once(measurements) && each_once(units) &&
              each_once(runs));

template <class Written, class Record>
std::vector<Column> columns_of(std::span<const Field<Written, Record>> fields) {
    std::vector<Column> out;
    for (const auto& field : fields)
        if (!field.column.empty()) out.push_back({field.column, field.type, field.since});
    return out;
}

}   // namespace

constinit const std::span<const StepField> step_fields = steps;
constinit const std::span<const CounterField> counter_fields = counters;
constinit const std::span<const MeasurementField> measurement_fields = measurements;
constinit const std::span<const UnitField> unit_fields = units;
constinit const std::span<const RunField> run_fields = runs;

const std::vector<DescribedTable>& described_tables() {
    static const std::vector<DescribedTable> tables = {
        {"runs", columns_of(run_fields)},
        {"units", columns_of(unit_fields)},
        {"steps", columns_of(step_fields)},
        {"step_counters", columns_of(counter_fields)},
        {"measurements", columns_of(measurement_fields)},
    };
    return tables;
}

std::vector<Column> described_columns(std::string_view table) {
    for (const DescribedTable& described : described_tables())
        if (described.name == table) return described.columns;
    return {};
}

std::string SelectedColumns::list() const {
    std::string out;
    for (size_t i = 0; i < names_.size(); ++i) {
        const bool expression = i < expressions_.size() && !expressions_[i].empty();
        out += (out.empty() ? "" : ", ") + (expression ? expressions_[i] + " AS " + names_[i] : names_[i]);
    }
    return out;
}

const Cell& SelectedColumns::at(const db::Row& row, std::string_view name) const {
    static const Cell none;
    for (size_t i = 0; i < names_.size() && i < row.size(); ++i)
        if (names_[i] == name) return row[i];
    return none;
}

int64_t integer_of(const Cell& cell) {
    if (!cell || cell->empty()) return 0;
    try {
        return std::stoll(*cell);
    } catch (const std::exception&) {
        return 0;
    }
}

uint64_t whole_of(const Cell& cell) {
    if (!cell || cell->empty() || cell->front() == '-') return static_cast<uint64_t>(integer_of(cell));
    try {
        return std::stoull(*cell);
    } catch (const std::exception&) {
        return 0;
    }
}

double real_of(const Cell& cell) {
    if (!cell || cell->empty()) return 0;
    try {
        return std::stod(*cell);
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<double> optional_real_of(const Cell& cell) {
    if (!cell) return std::nullopt;
    return real_of(cell);
}

Clock::time_point time_of(const Cell& cell) {
    return parse_rfc3339(text_of(cell)).value_or(Clock::time_point{});
}

std::optional<Clock::time_point> parse_rfc3339(const std::string& text) {
    std::tm fields{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6)
        return std::nullopt;
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    Clock::time_point time = Clock::from_time_t(timegm(&fields));
    std::string_view rest = std::string_view(text).substr(static_cast<size_t>(consumed));
    if (rest.starts_with('.')) {
        int millis = 0, digits = 0;
        for (size_t i = 1; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i, ++digits)
            if (digits < 3) millis = millis * 10 + (rest[i] - '0');
        for (int d = digits; d < 3; ++d) millis *= 10;
        time += std::chrono::milliseconds(millis);
        rest.remove_prefix(static_cast<size_t>(digits) + 1);
    }
    if (rest != "Z") return std::nullopt;
    return time;
}

}   // namespace report
