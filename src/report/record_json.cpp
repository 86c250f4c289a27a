#include "report/record_json.h"

#include "report/text.h"

namespace report {

namespace {

using nlohmann::json;

int64_t ticks(Clock::time_point time) { return time.time_since_epoch().count(); }
Clock::time_point time_of(const json& j) { return Clock::time_point(Clock::duration(j.get<int64_t>())); }

json bound(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }
std::optional<double> bound_of(const json& j) {
    if (j.is_null()) return std::nullopt;
    return j.get<double>();
}

// The enumerations by their names, so that a spool outlives a change of their order.
template <class Enum, size_t N>
Enum enum_of(const json& j, const Enum (&values)[N], const char* (*name)(Enum)) {
    const std::string text = j.get<std::string>();
    for (Enum value : values)
        if (text == name(value)) return value;
    throw json::other_error::create(501, "unknown value \"" + text + "\"", &j);
}

constexpr Verdict verdicts[] = {Verdict::Pass, Verdict::Fail, Verdict::Interrupted};
constexpr UnitVerdict unit_verdicts[] = {UnitVerdict::Pass, UnitVerdict::Marginal, UnitVerdict::Fail,
                                         UnitVerdict::Interrupted};
constexpr Outcome outcomes[] = {Outcome::Pass, Outcome::Marginal, Outcome::Fail};

}   // namespace

json to_json(const RunInfo& run) {
    json options = json::array();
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
    run.plan = {p.at("name").get<std::string>(),        p.at("product").get<std::string>(),
                p.at("part_number").get<std::string>(), p.at("version").get<std::string>(),
                p.at("sha256").get<std::string>(),      p.at("text").get<std::string>(),
                p.at("shortened").get<bool>()};
    run.operator_id = j.at("operator").get<std::string>();
    return run;
}

json to_json(const UnitRecord& unit) {
    return {{"socket", unit.base},
            {"mac", unit.mac},
            {"width", unit.width},
            {"serial", unit.serial},
            {"verdict", unit_verdict_name(unit.verdict)},
            {"cause", unit.cause}};
}

UnitRecord unit_of(const json& j) {
    UnitRecord unit;
    unit.base = j.at("socket").get<uint16_t>();
    unit.mac = j.at("mac").get<std::string>();
    unit.width = j.at("width").get<std::string>();
    unit.serial = j.at("serial").get<std::string>();
    unit.verdict = enum_of(j.at("verdict"), unit_verdicts, unit_verdict_name);
    // A spool written before causes holds none.
    unit.cause = j.value("cause", "");
    return unit;
}

json to_json(const StepRecord& step) {
    json counters = json::array();
    for (const Counter& c : step.counters) counters.push_back({c.name, c.value});
    json measurements = json::array();
    for (const Measurement& m : step.measurements)
        measurements.push_back({{"name", m.name},
                                {"value", m.value},
                                {"unit", m.unit},
                                {"low", bound(m.limits.low)},
                                {"high", bound(m.limits.high)},
                                {"marginal_low", bound(m.limits.marginal_low)},
                                {"marginal_high", bound(m.limits.marginal_high)},
                                {"outcome", outcome_name(m.outcome)}});
    return {{"seq", step.seq},
            {"iteration", step.iteration},
            {"test", step.test},
            {"mode", step.mode},
            {"size", {step.size_start, step.size_end, step.size_step}},
            {"lengths", step.lengths},
            {"verdict", verdict_name(step.verdict)},
            {"message", step.message},
            {"cause", step.cause},
            {"counters", counters},
            {"limits",
             {step.limits.max_errors, step.limits.min_ratio, step.limits.in_flight, step.limits.soft_crc}},
            {"tx_bytes", step.tx_bytes},
            {"rx_bytes", step.rx_bytes},
            {"elapsed_ms", step.elapsed_ms},
            {"bytes_per_s", step.bytes_per_s},
            {"ratio", step.ratio},
            {"exit_bits", step.exit_bits},
            {"measurements", measurements},
            {"marginal", step.marginal},
            {"start", ticks(step.start)},
            {"end", ticks(step.end)}};
}

StepRecord step_of(const json& j) {
    StepRecord step;
    step.seq = j.at("seq").get<uint32_t>();
    step.iteration = j.at("iteration").get<uint32_t>();
    step.test = j.at("test").get<std::string>();
    step.mode = j.at("mode").get<uint16_t>();
    const json& size = j.at("size");
    step.size_start = size.at(0).get<uint16_t>();
    step.size_end = size.at(1).get<uint16_t>();
    step.size_step = size.at(2).get<uint16_t>();
    step.lengths = j.at("lengths").get<std::vector<uint16_t>>();
    step.verdict = enum_of(j.at("verdict"), verdicts, verdict_name);
    step.message = j.at("message").get<std::string>();
    step.cause = j.value("cause", "");
    // A spool written before counters had one name holds the panel's labels.
    for (const json& c : j.at("counters"))
        step.counters.push_back({collapse_blanks(c.at(0).get<std::string>()), c.at(1).get<uint64_t>()});
    const json& limits = j.at("limits");
    step.limits = {limits.at(0).get<uint32_t>(), limits.at(1).get<double>(), limits.at(2).get<uint16_t>(),
                   limits.at(3).get<bool>()};
    step.tx_bytes = j.at("tx_bytes").get<uint64_t>();
    step.rx_bytes = j.at("rx_bytes").get<uint64_t>();
    step.elapsed_ms = j.at("elapsed_ms").get<uint64_t>();
    step.bytes_per_s = j.at("bytes_per_s").get<double>();
    step.ratio = j.at("ratio").get<double>();
    step.exit_bits = j.at("exit_bits").get<uint32_t>();
    for (const json& m : j.at("measurements"))
        step.measurements.push_back({m.at("name").get<std::string>(),
                                     m.at("value").get<double>(),
                                     m.at("unit").get<std::string>(),
                                     {bound_of(m.at("low")), bound_of(m.at("high")),
                                      bound_of(m.at("marginal_low")), bound_of(m.at("marginal_high"))},
                                     enum_of(m.at("outcome"), outcomes, outcome_name)});
    step.marginal = j.at("marginal").get<bool>();
    step.start = time_of(j.at("start"));
    step.end = time_of(j.at("end"));
    return step;
}

json to_json(const RunEnd& end) {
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
    for (const json& c : j.at("changes"))
        interval.changes.push_back({c.at(0).get<std::string>(), c.at(1).get<uint64_t>()});
    return interval;
}

}   // namespace report
