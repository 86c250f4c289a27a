#include "report/record_fields.h"

#include <algorithm>
#include <cmath>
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
// (So is a counter in a step's JSON object, which the view step_counters reads as one.)
constexpr uint64_t largest_integer = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
Value integer(uint64_t value) { return static_cast<int64_t>(std::min(value, largest_integer)); }

std::string text_of(const Cell& cell) { return cell.value_or(""); }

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

// A member as the databases keep it, by its type: numbers as numbers (a flag 0 or 1), times
// as RFC 3339 text, the enumerations by their names, a length sequence as "64,1000,64", a
// bound that is not there as NULL; and back from a cell.
Value stored(uint16_t value) { return int64_t{value}; }
Value stored(uint32_t value) { return int64_t{value}; }
Value stored(uint64_t value) { return integer(value); }
Value stored(bool value) { return int64_t{value}; }
Value stored(double value) { return value; }
Value stored(const std::string& value) { return value; }
Value stored(Clock::time_point value) { return rfc3339_utc(value); }
Value stored(Verdict value) { return std::string(verdict_name(value)); }
Value stored(UnitVerdict value) { return std::string(unit_verdict_name(value)); }
Value stored(Outcome value) { return std::string(outcome_name(value)); }
Value stored(const std::vector<uint16_t>& lengths) { return lengths_text(lengths); }
Value stored(const std::optional<double>& value) {
    if (value) return *value;
    return nullptr;
}

void take(uint16_t& value, const Cell& c) { value = static_cast<uint16_t>(integer_of(c)); }
void take(uint32_t& value, const Cell& c) { value = static_cast<uint32_t>(integer_of(c)); }
void take(uint64_t& value, const Cell& c) { value = whole_of(c); }
void take(bool& value, const Cell& c) { value = integer_of(c) != 0; }
void take(double& value, const Cell& c) { value = real_of(c); }
void take(std::string& value, const Cell& c) { value = text_of(c); }
void take(Clock::time_point& value, const Cell& c) { value = time_of(c); }
void take(Verdict& value, const Cell& c) { value = enum_of(c, verdicts, verdict_name); }
void take(UnitVerdict& value, const Cell& c) { value = enum_of(c, unit_verdicts, unit_verdict_name); }
void take(Outcome& value, const Cell& c) { value = enum_of(c, outcomes, outcome_name); }
void take(std::vector<uint16_t>& lengths, const Cell& c) { lengths = lengths_of_text(text_of(c)); }
void take(std::optional<double>& value, const Cell& c) { value = optional_real_of(c); }

// A member in the exact JSON, by its type: as JSON has it, a time as its clock's ticks, the
// enumerations by their names (so that a spool outlives a change of their order); and back.
template <class T>
nlohmann::json exact(const T& value) {
    return value;
}
nlohmann::json exact(Clock::time_point value) { return value.time_since_epoch().count(); }
nlohmann::json exact(Verdict value) { return verdict_name(value); }
nlohmann::json exact(UnitVerdict value) { return unit_verdict_name(value); }
nlohmann::json exact(Outcome value) { return outcome_name(value); }
nlohmann::json exact(const std::optional<double>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

template <class Enum, size_t N>
Enum named(const nlohmann::json& j, const Enum (&values)[N], const char* (*name)(Enum)) {
    const std::string text = j.get<std::string>();
    for (Enum value : values)
        if (text == name(value)) return value;
    throw nlohmann::json::other_error::create(501, "unknown value \"" + text + "\"", &j);
}

template <class T>
void take_exact(T& value, const nlohmann::json& j) {
    value = j.get<T>();
}
void take_exact(Clock::time_point& value, const nlohmann::json& j) {
    value = Clock::time_point(Clock::duration(j.get<int64_t>()));
}
void take_exact(Verdict& value, const nlohmann::json& j) { value = named(j, verdicts, verdict_name); }
void take_exact(UnitVerdict& value, const nlohmann::json& j) {
    value = named(j, unit_verdicts, unit_verdict_name);
}
void take_exact(Outcome& value, const nlohmann::json& j) { value = named(j, outcomes, outcome_name); }
void take_exact(std::optional<double>& value, const nlohmann::json& j) {
    if (j.is_null()) value.reset();
    else value = j.get<double>();
}

// A field that is a member of the record, reached by `Path` (&StepRecord::limits,
// &Limits::max_errors): written from the record a row is written from, read back into it.
template <auto... Path>
constexpr StepField step(std::string_view column, std::string_view type, int since, LineKey line,
                         ExactKey key = {}) {
    return {column,
            type,
            since,
            AtInsert,
            [](const StepRow& r) { return stored((r.step.*....*Path)); },
            [](StepRecord& s, const Cell& c) { take((s.*....*Path), c); },
            line,
            key,
            [](const StepRecord& s) { return exact((s.*....*Path)); },
            [](StepRecord& s, const nlohmann::json& j) { take_exact((s.*....*Path), j); }};
}
template <auto Member>
constexpr CounterField counter(std::string_view column, std::string_view type, ExactKey key) {
    return {column,
            type,
            1,
            AtInsert,
            [](const CounterRow& r) { return stored(r.counter.*Member); },
            [](Counter& k, const Cell& c) { take(k.*Member, c); },
            {},
            key,
            [](const Counter& k) { return exact(k.*Member); },
            [](Counter& k, const nlohmann::json& j) { take_exact(k.*Member, j); }};
}
template <auto... Path>
constexpr MeasurementField measurement(std::string_view column, std::string_view type, ExactKey key) {
    return {column,
            type,
            2,
            AtInsert,
            [](const MeasurementRow& r) { return stored((r.measurement.*....*Path)); },
            [](Measurement& m, const Cell& c) { take((m.*....*Path), c); },
            {},
            key,
            [](const Measurement& m) { return exact((m.*....*Path)); },
            [](Measurement& m, const nlohmann::json& j) { take_exact((m.*....*Path), j); }};
}
template <auto Member>
constexpr UnitField unit(std::string_view column, std::string_view type, int since, Moment moment,
                         LineKey line, ExactKey key) {
    return {column,
            type,
            since,
            moment,
            [](const UnitRow& r) { return stored(r.unit.*Member); },
            [](UnitRecord& u, const Cell& c) { take(u.*Member, c); },
            line,
            key,
            [](const UnitRecord& u) { return exact(u.*Member); },
            [](UnitRecord& u, const nlohmann::json& j) { take_exact(u.*Member, j); }};
}
// A member of the run's start (RunInfo) or of its end (RunEnd).
template <auto... Path>
constexpr RunField run_start(std::string_view column, std::string_view type, int since) {
    return {column,
            type,
            since,
            AtInsert,
            [](const RunRow& r) { return stored((r.run.*....*Path)); },
            [](RunRecord& k, const Cell& c) { take((k.run.*....*Path), c); }};
}
template <auto Member>
constexpr RunField run_end(std::string_view column, std::string_view type, int since) {
    return {column,
            type,
            since,
            AtEnd,
            [](const RunRow& r) { return stored(r.end.*Member); },
            [](RunRecord& k, const Cell& c) { take(k.end.*Member, c); }};
}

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

std::string counters_text(const StepRecord& step) {
    const bool every_one = step.verdict == Verdict::Fail || step.marginal;
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const Counter& counter : step.counters)
        if (every_one || counter.value != 0)
            object[collapse_blanks(counter.name)] = std::min(counter.value, largest_integer);
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<Counter> counters_of_text(const std::string& text) {
    std::vector<Counter> out;
    const nlohmann::ordered_json object = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!object.is_object()) return out;
    for (const auto& [name, value] : object.items())
        out.push_back({name, value.is_number_unsigned() ? value.get<uint64_t>() : 0});
    return out;
}

namespace {

// The figures of a step that are columns of its own, by the name their measurements have.
struct NamedFigure {
    std::string_view name;
    double StepRecord::*member;
};
constexpr NamedFigure named_figures[] = {{"ratio", &StepRecord::ratio},
                                         {"bytes_per_s", &StepRecord::bytes_per_s}};

}   // namespace

double figure_of(const StepRecord& step, const std::string& name) {
    for (const NamedFigure& figure : named_figures)
        if (figure.name == name) return step.*figure.member;
    const std::string collapsed = collapse_blanks(name);
    for (const Counter& counter : step.counters)
        if (collapse_blanks(counter.name) == collapsed) return static_cast<double>(counter.value);
    return 0;
}

namespace {

// A bound that a set of limits keeps as it is: none, or a number its JSON writes (not NaN or
// an infinity, which it would write as null).
bool kept_as_it_is(const std::optional<double>& bound) { return !bound || std::isfinite(*bound); }

}   // namespace

bool measurements_follow_figures(const StepRecord& step) {
    if (step.measurements.empty() || step.verdict == Verdict::Fail || step.marginal) return false;
    return std::all_of(step.measurements.begin(), step.measurements.end(), [&](const Measurement& m) {
        const Bounds& b = m.limits;
        return m.outcome == Outcome::Pass && m.value == figure_of(step, m.name) && kept_as_it_is(b.low) &&
               kept_as_it_is(b.high) && kept_as_it_is(b.marginal_low) && kept_as_it_is(b.marginal_high);
    });
}

void measurements_from_limits(StepRecord& step, const std::vector<Measurement>& limits) {
    step.measurements = limits;
    for (Measurement& m : step.measurements) {
        m.value = figure_of(step, m.name);
        m.outcome = Outcome::Pass;
    }
}

std::string limits_signature(const std::vector<Measurement>& measurements) {
    nlohmann::json list = nlohmann::json::array();
    for (const Measurement& m : measurements)
        list.push_back({m.name, m.unit, exact(m.limits.low), exact(m.limits.high),
                        exact(m.limits.marginal_low), exact(m.limits.marginal_high)});
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

using enum LineValue;
using enum Shown;
using S = StepRecord;
using U = UnitRecord;
using M = Measurement;

// The rows of each table in its columns' order, each column's declaration as the schema
// version beside it added it; a step's and a unit's JSON Lines keys with their places.
// clang-format off
constexpr StepField steps[] = {
    {"id", "{key}", 1, Never, nullptr, nullptr},
    {"run_id", "BIGINT NOT NULL REFERENCES runs (id)", 1, AtInsert,
     [](const StepRow& r) -> Value { return r.run_id; }, nullptr},
    // Version 1's key of the unit, which units keep.
    {"adapter_id", "BIGINT NOT NULL REFERENCES adapters (id)", 1, AtInsert,
     [](const StepRow& r) -> Value { return r.unit_id; }, nullptr},
    step<&S::iteration>("iteration", "INTEGER NOT NULL", 1, {"/iteration", Whole32, Always, 2},
                        {"/iteration"}),
    step<&S::test>("test", "TEXT NOT NULL", 1, {"/test", Text, Always, 4}, {"/test"}),
    step<&S::mode>("mode", "INTEGER NOT NULL", 1, {"/mode", Whole16, Advanced, 5}, {"/mode"}),
    step<&S::size_start>("size_start", "INTEGER NOT NULL", 1, {"/size/start", Whole16, Advanced, 6},
                         {"/size/0"}),
    step<&S::size_end>("size_end", "INTEGER NOT NULL", 1, {"/size/end", Whole16, Advanced, 7}, {"/size/1"}),
    step<&S::size_step>("size_step", "INTEGER NOT NULL", 1, {"/size/step", Whole16, Advanced, 8},
                        {"/size/2"}),
    step<&S::verdict>("verdict", "TEXT NOT NULL", 1, {"/verdict", StepVerdict, Always, 9}, {"/verdict"}),
    step<&S::message>("message", "TEXT NOT NULL", 1, {"/message", Text, Always, 10}, {"/message"}),
    step<&S::limits, &Limits::max_errors>("max_errors", "BIGINT NOT NULL", 1,
                                          {"/limits/max_errors", Whole32, Advanced, 15}, {"/limits/0"}),
    step<&S::limits, &Limits::min_ratio>("min_ratio", "DOUBLE PRECISION NOT NULL", 1,
                                         {"/limits/min_ratio", Real, Advanced, 16}, {"/limits/1"}),
    step<&S::limits, &Limits::in_flight>("in_flight", "INTEGER NOT NULL", 1,
                                         {"/limits/in_flight", Whole16, Advanced, 17}, {"/limits/2"}),
    step<&S::limits, &Limits::soft_crc>("soft_crc", "INTEGER NOT NULL", 1,
                                        {"/limits/soft_crc", Flag, Advanced, 18}, {"/limits/3"}),
    step<&S::tx_bytes>("tx_bytes", "BIGINT NOT NULL", 1, {"/tx_bytes", Count, Advanced, 19}, {"/tx_bytes"}),
    step<&S::rx_bytes>("rx_bytes", "BIGINT NOT NULL", 1, {"/rx_bytes", Count, Advanced, 20}, {"/rx_bytes"}),
    step<&S::elapsed_ms>("elapsed_ms", "BIGINT NOT NULL", 1, {"/elapsed_ms", Count, Advanced, 21},
                         {"/elapsed_ms"}),
    step<&S::bytes_per_s>("bytes_per_s", "DOUBLE PRECISION NOT NULL", 1, {"/bytes_per_s", Real, Advanced, 22},
                          {"/bytes_per_s"}),
    step<&S::ratio>("ratio", "DOUBLE PRECISION NOT NULL", 1, {"/ratio", Real, Advanced, 23}, {"/ratio"}),
    step<&S::exit_bits>("exit_bits", "INTEGER NOT NULL", 1, {"/exit_bits", Whole32, Always, 27},
                        {"/exit_bits"}),
    step<&S::start>("started_at", "TEXT NOT NULL", 1, {"/start", Time, Always, 12}, {"/start"}),
    step<&S::end>("ended_at", "TEXT NOT NULL", 1, {"/end", Time, Always, 13}, {"/end"}),
    // A length sequence ("" for a sweep).
    step<&S::lengths>("lengths", "TEXT NOT NULL DEFAULT ''", 2, {"/lengths", Lengths, AdvancedNotEmpty, 24},
                      {"/lengths"}),
    step<&S::marginal>("marginal", "INTEGER NOT NULL DEFAULT 0", 2, {"/marginal", Flag, Advanced, 26},
                       {"/marginal"}),
    {"unit_id", "BIGINT REFERENCES units (id)", 3, AtInsert,
     [](const StepRow& r) -> Value { return r.unit_id; }, nullptr},
    // Its number in the run, as the run numbered it or the store did.
    {"seq", "INTEGER", 3, AtInsert, [](const StepRow& r) -> Value { return r.seq; },
     [](S& s, const Cell& c) { take(s.seq, c); }, {"/seq", Whole32, Always, 1},
     {"/seq"}, [](const S& s) { return exact(s.seq); },
     [](S& s, const nlohmann::json& j) { take_exact(s.seq, j); }},
    step<&S::cause>("cause", "TEXT NOT NULL DEFAULT ''", 4, {"/cause", Text, NotEmpty, 11}, {"/cause", true}),
    // In JSON Lines only: its place in the plan, which its intervals name too.
    step<&S::plan_step>("", "", 0, {"/plan_step", Whole32, Always, 3}),
    // Its counters as one JSON object (see counters_text); they had a table of their own,
    // step_counters, which is a view of this column now. In JSON Lines by their renderer.
    {"counters", "{json} NOT NULL DEFAULT '{}'", 6, AtInsert,
     [](const StepRow& r) -> Value { return counters_text(r.step); },
     [](S& s, const Cell& c) { s.counters = counters_of_text(text_of(c)); },
     {"/counters", Counters, Advanced, 14}},
    // The set of limits that tells its measurements when they are only its own figures
    // passing (NULL otherwise: they are rows of measurements, below).
    {"limits_id", "BIGINT REFERENCES limit_sets (id)", 6, AtInsert,
     [](const StepRow& r) -> Value { return r.limits_id ? Value(*r.limits_id) : Value(nullptr); }, nullptr},
    // A table of its own (measurements below), in JSON Lines by its renderer.
    {"", "", 0, Never, nullptr, nullptr, {"/measurements", Measurements, Advanced, 25}},
};

constexpr CounterField counters[] = {
    {"step_id", "BIGINT NOT NULL REFERENCES steps (id)", 1, AtInsert,
     [](const CounterRow& r) -> Value { return r.step_id; }, nullptr},
    {"position", "INTEGER NOT NULL", 1, AtInsert,
     [](const CounterRow& r) -> Value { return r.position; }, nullptr},
    // One name in every table and output: the panel's label with its blanks collapsed.
    // A spool written before counters had one name holds the panel's labels.
    {"name", "TEXT NOT NULL", 1, AtInsert,
     [](const CounterRow& r) -> Value { return collapse_blanks(r.counter.name); },
     [](Counter& k, const Cell& c) { take(k.name, c); }, {},
     {"/0"}, [](const Counter& k) { return exact(k.name); },
     [](Counter& k, const nlohmann::json& j) { k.name = collapse_blanks(j.get<std::string>()); }},
    counter<&Counter::value>("value", "BIGINT NOT NULL", {"/1"}),
};

constexpr MeasurementField measurements[] = {
    {"step_id", "BIGINT NOT NULL REFERENCES steps (id)", 2, AtInsert,
     [](const MeasurementRow& r) -> Value { return r.step_id; }, nullptr},
    {"position", "INTEGER NOT NULL", 2, AtInsert,
     [](const MeasurementRow& r) -> Value { return r.position; }, nullptr},
    measurement<&M::name>("name", "TEXT NOT NULL", {"/name"}),
    measurement<&M::value>("value", "DOUBLE PRECISION NOT NULL", {"/value"}),
    measurement<&M::unit>("unit", "TEXT NOT NULL", {"/unit"}),
    measurement<&M::limits, &Bounds::low>("low", "DOUBLE PRECISION", {"/low"}),
    measurement<&M::limits, &Bounds::high>("high", "DOUBLE PRECISION", {"/high"}),
    measurement<&M::limits, &Bounds::marginal_low>("marginal_low", "DOUBLE PRECISION", {"/marginal_low"}),
    measurement<&M::limits, &Bounds::marginal_high>("marginal_high", "DOUBLE PRECISION", {"/marginal_high"}),
    measurement<&M::outcome>("outcome", "TEXT NOT NULL", {"/outcome"}),
};

// A set of limits: a measurement's name, unit and limits, without the value and outcome
// that each step of the set has of its own.
template <auto... Path>
constexpr LimitField limit(std::string_view column, std::string_view type) {
    return {column,
            type,
            6,
            AtInsert,
            [](const LimitRow& r) { return stored((r.measurement.*....*Path)); },
            [](Measurement& m, const Cell& c) { take((m.*....*Path), c); }};
}

constexpr LimitField limits[] = {
    {"set_id", "BIGINT NOT NULL REFERENCES limit_sets (id)", 6, AtInsert,
     [](const LimitRow& r) -> Value { return r.set_id; }, nullptr},
    {"position", "INTEGER NOT NULL", 6, AtInsert, [](const LimitRow& r) -> Value { return r.position; },
     nullptr},
    limit<&M::name>("name", "TEXT NOT NULL"),
    limit<&M::unit>("unit", "TEXT NOT NULL"),
    limit<&M::limits, &Bounds::low>("low", "DOUBLE PRECISION"),
    limit<&M::limits, &Bounds::high>("high", "DOUBLE PRECISION"),
    limit<&M::limits, &Bounds::marginal_low>("marginal_low", "DOUBLE PRECISION"),
    limit<&M::limits, &Bounds::marginal_high>("marginal_high", "DOUBLE PRECISION"),
};

// A unit's row is written when the run first names it, its verdict and cause at its end.
constexpr UnitField units[] = {
    {"id", "{key}", 1, Never, nullptr, nullptr},
    {"run_id", "BIGINT NOT NULL REFERENCES runs (id)", 1, AtInsert,
     [](const UnitRow& r) -> Value { return r.run_id; }, nullptr},
    unit<&U::base>("socket", "INTEGER NOT NULL", 1, AtInsert, {"/socket", Whole16, UnitKey, 1}, {"/socket"}),
    {"seq", "INTEGER NOT NULL DEFAULT 0", 3, AtInsert,
     [](const UnitRow& r) -> Value { return r.seq; }, nullptr},
    unit<&U::serial>("serial", "TEXT NOT NULL", 1, AtInsert, {"/serial", Text, UnitKey, 2}, {"/serial"}),
    // In lower case in the databases, as a search for a MAC takes it, so that an index finds it.
    {"mac", "TEXT NOT NULL", 1, AtInsert, [](const UnitRow& r) -> Value { return lower_case(r.unit.mac); },
     [](U& u, const Cell& c) { take(u.mac, c); }, {"/mac", Text, UnitKey, 3},
     {"/mac"}, [](const U& u) { return exact(u.mac); },
     [](U& u, const nlohmann::json& j) { take_exact(u.mac, j); }},
    unit<&U::width>("width", "TEXT NOT NULL", 1, AtInsert, {"/width", Text, Always, 4}, {"/width"}),
    // The run's, so that a unit's tests are counted by plain SQL.
    {"product", "TEXT NOT NULL DEFAULT ''", 3, AtInsert,
     [](const UnitRow& r) -> Value { return r.run.plan.product; }, nullptr},
    {"operator", "TEXT NOT NULL DEFAULT ''", 3, AtInsert,
     [](const UnitRow& r) -> Value { return r.run.operator_id; }, nullptr},
    unit<&U::verdict>("verdict", "TEXT", 3, AtEnd, {"/verdict", UnitVerdict, Always, 5}, {"/verdict"}),
    unit<&U::cause>("cause", "TEXT NOT NULL DEFAULT ''", 4, AtEnd, {"/cause", Text, NotEmpty, 6},
                    {"/cause", true}),
    // In JSON Lines only when set, and in the spool's units (older spools lack it): the
    // operator confirmed testing again a serial that had passed (the run's options name its
    // socket too).
    unit<&U::retest_confirmed>("retest_confirmed", "INTEGER NOT NULL DEFAULT 0", 5, AtInsert,
                               {"/retest_confirmed", Flag, NotEmpty, 7}, {"/retest_confirmed", true}),
    // Its serial's earlier tests of its product that reached a verdict, by its run's start:
    // written by the store when the unit is named and when its verdict is stored, and
    // renumbered when an earlier test of the serial is stored later (report/summaries.cpp).
    {"retest", "INTEGER NOT NULL DEFAULT 0", 5, Never, nullptr, nullptr},
};

// A run's row is written at its start and completed at its end; its heartbeat is the
// database's clock, so that a line's stations compare heartbeats on one clock.
constexpr RunField runs[] = {
    {"id", "{key}", 1, Never, nullptr, nullptr},
    {"station_id", "BIGINT NOT NULL REFERENCES stations (id)", 1, AtInsert,
     [](const RunRow& r) -> Value { return r.station_id; }, nullptr},
    run_start<&RunInfo::program_version>("program_version", "TEXT NOT NULL", 1),
    run_start<&RunInfo::start>("started_at", "TEXT NOT NULL", 1),
    // A run without an end (running, lost, or cut off before its end was stored) has no end
    // time, exit code or verdict to show.
    {"ended_at", "TEXT", 1, AtEnd, [](const RunRow& r) { return stored(r.end.end); },
     [](RunRecord& k, const Cell& c) {
         k.ended = c.has_value();
         k.end.end = k.ended ? time_of(c) : Clock::time_point{};
     }},
    {"options", "TEXT NOT NULL", 1, AtInsert, [](const RunRow& r) -> Value { return options_text(r.run); },
     [](RunRecord& k, const Cell& c) { k.run.options = options_of(text_of(c)); }},
    run_start<&RunInfo::bench>("bench", "TEXT NOT NULL", 1),
    run_end<&RunEnd::verdict>("verdict", "TEXT", 1),
    {"exit_code", "INTEGER", 1, AtEnd, [](const RunRow& r) -> Value { return int64_t{r.end.exit_code}; },
     [](RunRecord& k, const Cell& c) { k.end.exit_code = static_cast<int>(integer_of(c)); }},
    {"interrupted", "INTEGER NOT NULL DEFAULT 1", 1, AtBoth,
     [](const RunRow& r) { return stored(interrupted(r)); },
     [](RunRecord& k, const Cell& c) { take(k.end.interrupted, c); }},
    {"plan_id", "BIGINT REFERENCES plans (id)", 2, AtInsert,
     [](const RunRow& r) -> Value { return r.plan_id; }, nullptr},
    run_start<&RunInfo::plan, &PlanInfo::shortened>("plan_shortened", "INTEGER NOT NULL DEFAULT 0", 2),
    run_start<&RunInfo::uuid>("uuid", "TEXT", 3),
    // What the station said last; a reader takes the state now (lost or not) in its place.
    {"state", "TEXT NOT NULL DEFAULT 'running'", 3, AtBoth,
     [](const RunRow& r) -> Value { return std::string(run_state(r)); }, nullptr},
    {"heartbeat_at", "TEXT", 3, AtBoth, nullptr, nullptr},
};
// clang-format on

// No two fields of a table share a column, a JSON Lines key or place, or an exact JSON key.
template <class Field, size_t N>
constexpr bool each_once(const Field (&fields)[N]) {
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j) {
            const Field &a = fields[i], &b = fields[j];
            if (!a.column.empty() && a.column == b.column) return false;
            if (a.line.value != LineValue::None && b.line.value != LineValue::None &&
                (a.line.pointer == b.line.pointer || a.line.place == b.line.place))
                return false;
            if (!a.exact.pointer.empty() && a.exact.pointer == b.exact.pointer) return false;
        }
    return true;
}
static_assert(each_once(steps) && each_once(counters) && each_once(measurements) && each_once(limits) &&
              each_once(units) && each_once(runs));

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
constinit const std::span<const LimitField> limit_fields = limits;
constinit const std::span<const UnitField> unit_fields = units;
constinit const std::span<const RunField> run_fields = runs;

const std::vector<DescribedTable>& described_tables() {
    static const std::vector<DescribedTable> tables = {
        {"runs", columns_of(run_fields)},
        {"units", columns_of(unit_fields)},
        {"steps", columns_of(step_fields)},
        {"step_counters", columns_of(counter_fields), 6},
        {"measurements", columns_of(measurement_fields)},
        {"measurement_limits", columns_of(limit_fields)},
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
