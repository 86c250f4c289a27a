/*
 * Turns the records of a run into JSON values and back. Units, steps, counters and measurements
 * pass through put_exact and take_exact, which walk the same field tables, so writing and reading
 * share one list of keys. The run's start, its end and its intervals are spelled out by hand, so a
 * key changed in one to_json must change in its reader too. Nothing is kept between calls, and a
 * missing required key ends a reader with an exception.
 */
#include "report/record_json.h"

#include "report/record_fields.h"
#include "report/text.h"

namespace report {

namespace {

using nlohmann::json;

// The count is in the clock's own period, which differs between standard libraries, and no unit is
// written beside it, so time_of must read it with the same period.
int64_t ticks(Clock::time_point time) { return time.time_since_epoch().count(); }
Clock::time_point time_of(const json& j) { return Clock::time_point(Clock::duration(j.get<int64_t>())); }

// The enumerations by their names, so that a spool outlives a change of their order.
template <class Enum, size_t N>
Enum enum_of(const json& j, const Enum (&values)[N], const char* (*name)(Enum)) {
    const std::string text = j.get<std::string>();
    for (Enum value : values)
        if (text == name(value)) return value;
    // A json exception, so that a caller catches an unknown name as it does a missing key.
    throw json::other_error::create(501, "unknown value \"" + text + "\"", &j);
}

// Each Verdict has to be listed: to_json writes whatever verdict_name gives, but enum_of accepts
// just the names of the values here.
constexpr Verdict verdicts[] = {Verdict::Pass, Verdict::Fail, Verdict::Interrupted};

}   // namespace

json to_json(const RunInfo& run) {
    json options = json::array();
    // An option becomes a two-element array, such as ["modes","4"]; an object would sort the names
    // and hold one value for each.
    for (const auto& [name, value] : run.options) options.push_back({name, value});
    const PlanInfo& p = run.plan;
    return {{"uuid", run.uuid},
            {"program_version", run.program_version},
            {"station", run.station},
            {"options", options},
            {"bench", run.bench},
            {"start", ticks(run.start)},
            {"plan",
             {{"name", p.name},
              {"product", p.product},
              {"part_number", p.part_number},
              {"version", p.version},
              {"sha256", p.sha256},
              {"text", p.text},
              {"shortened", p.shortened}}},
            {"operator", run.operator_id}};
}

RunInfo run_info_of(const json& j) {
    RunInfo run;
    run.uuid = j.at("uuid").get<std::string>();
    run.program_version = j.at("program_version").get<std::string>();
    run.station = j.at("station").get<std::string>();
    for (const json& option : j.at("options"))
        run.options.emplace_back(option.at(0).get<std::string>(), option.at(1).get<std::string>());
    run.bench = j.at("bench").get<std::string>();
    run.start = time_of(j.at("start"));
    const json& p = j.at("plan");
    // Filled by position, in the order PlanInfo declares its members; six strings stand in a row,
    // so a swap would still compile.
    run.plan = {p.at("name").get<std::string>(),        p.at("product").get<std::string>(),
                p.at("part_number").get<std::string>(), p.at("version").get<std::string>(),
                p.at("sha256").get<std::string>(),      p.at("text").get<std::string>(),
                p.at("shortened").get<bool>()};
    run.operator_id = j.at("operator").get<std::string>();
    return run;
}

namespace {

// A record's fields at their keys in the exact JSON, as report/record_fields.cpp describes
// them, and back; a key that older spools lack may be absent.
template <class Fields, class Record>
void put_exact(json& j, Fields fields, const Record& record) {
    // Assigning through a pointer creates the levels that are not there yet: for "/size/0" a null
    // "size" first becomes an array. A field with a pointer needs its to_exact set, as it is
    // called here.
    for (const auto& field : fields)
        if (!field.exact.pointer.empty())
            j[json::json_pointer(std::string(field.exact.pointer))] = field.to_exact(record);
}

template <class Fields, class Record>
void take_exact(const json& j, Fields fields, Record& record) {
    for (const auto& field : fields) {
        if (field.exact.pointer.empty()) continue;
        const json::json_pointer at(std::string(field.exact.pointer));
        // An absent optional key leaves the member at its default; an absent required one makes
        // at() throw.
        if (!field.exact.optional || j.contains(at)) field.from_exact(record, j.at(at));
    }
}

}   // namespace

json to_json(const UnitRecord& unit) {
    json j = json::object();
    put_exact(j, unit_fields, unit);
    return j;
}

UnitRecord unit_of(const json& j) {
    UnitRecord unit;
    take_exact(j, unit_fields, unit);
    return unit;
}

// A step with its counters (pairs of name and value) and its measurements.
json to_json(const StepRecord& step) {
    json j = json::object();
    put_exact(j, step_fields, step);
    // Set even when the step has no counters, because step_of asks for the key with at().
    json& counters = j["counters"] = json::array();
    for (const Counter& counter : step.counters) {
        // An array, so that a pointer such as "/0" is an index; in an object it would be a key
        // named "0".
        json pair = json::array();
        put_exact(pair, counter_fields, counter);
        counters.push_back(std::move(pair));
    }
    json& measurements = j["measurements"] = json::array();
    for (const Measurement& measurement : step.measurements) {
        json m = json::object();
        put_exact(m, measurement_fields, measurement);
        measurements.push_back(std::move(m));
    }
    return j;
}

StepRecord step_of(const json& j) {
    StepRecord step;
    take_exact(j, step_fields, step);
    for (const json& c : j.at("counters")) take_exact(c, counter_fields, step.counters.emplace_back());
    for (const json& m : j.at("measurements"))
        take_exact(m, measurement_fields, step.measurements.emplace_back());
    return step;
}

json to_json(const RunEnd& end) {
    // The member `stored` is not written, so it is empty in a record read back.
    return {{"verdict", verdict_name(end.verdict)},
            {"exit_code", end.exit_code},
            {"interrupted", end.interrupted},
            {"end", ticks(end.end)}};
}

RunEnd run_end_of(const json& j) {
    RunEnd end;
    end.verdict = enum_of(j.at("verdict"), verdicts, verdict_name);
    end.exit_code = j.at("exit_code").get<int>();
    end.interrupted = j.at("interrupted").get<bool>();
    end.end = time_of(j.at("end"));
    return end;
}

json to_json(const IntervalRecord& interval) {
    json changes = json::array();
    for (const Counter& c : interval.changes) changes.push_back({c.name, c.value});
    // The size goes by position, as interval_of reads it: a sweep 60-1514/1 is [60,1514,1].
    return {{"iteration", interval.iteration},
            {"test", interval.test},
            {"mode", interval.mode},
            {"size", {interval.size_start, interval.size_end, interval.size_step}},
            {"plan_step", interval.plan_step},
            {"second", interval.second},
            {"changes", changes}};
}

IntervalRecord interval_of(const json& j) {
    IntervalRecord interval;
    interval.iteration = j.at("iteration").get<uint32_t>();
    interval.test = j.at("test").get<std::string>();
    interval.mode = j.at("mode").get<uint16_t>();
    const json& size = j.at("size");
    interval.size_start = size.at(0).get<uint16_t>();
    interval.size_end = size.at(1).get<uint16_t>();
    interval.size_step = size.at(2).get<uint16_t>();
    interval.plan_step = j.at("plan_step").get<uint32_t>();
    interval.second = j.at("second").get<uint64_t>();
    // Counts are read as 64-bit unsigned integers, not through a double, so one above 2^53 keeps
    // its last digit.
    for (const json& c : j.at("changes"))
        interval.changes.push_back({c.at(0).get<std::string>(), c.at(1).get<uint64_t>()});
    return interval;
}

}   // namespace report
