#include "report/json_lines.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace report {

namespace {

// Keys in the order they are written: a person reading a line finds the counters in panel order.
using json = nlohmann::ordered_json;

constexpr int format_version = 2;

json event(const char* name) { return json{{"v", format_version}, {"event", name}}; }

json counters_object(const std::vector<Counter>& counters) {
    json out = json::object();
    for (const Counter& c : counters) out[c.name] = c.value;
    return out;
}

json measurements_array(const std::vector<Measurement>& measurements) {
    json out = json::array();
    for (const Measurement& m : measurements) {
        json limits = json::object();
        if (m.limits.low) limits["low"] = *m.limits.low;
        if (m.limits.high) limits["high"] = *m.limits.high;
        if (m.limits.marginal_low) limits["marginal_low"] = *m.limits.marginal_low;
        if (m.limits.marginal_high) limits["marginal_high"] = *m.limits.marginal_high;
        out.push_back({{"name", m.name},
                       {"value", m.value},
                       {"unit", m.unit},
                       {"limits", limits},
                       {"outcome", outcome_name(m.outcome)}});
    }
    return out;
}

// A unit's records are keyed by its socket; serial and MAC say which card it was.
void put_unit_key(json& line, const UnitRecord& unit) {
    line["socket"] = unit.base;
    line["serial"] = unit.serial;
    line["mac"] = unit.mac;
}

}   // namespace

JsonLinesSink::JsonLinesSink(const std::string& path) : path_(path) {
    if (path == "-") {
        file_ = stdout;
        return;
    }
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) error_ = "cannot write " + path + ": " + std::strerror(errno);
    owned_ = file_ != nullptr;
}

JsonLinesSink::~JsonLinesSink() {
    if (owned_) std::fclose(file_);
}

void JsonLinesSink::write_line(const std::string& text) {
    if (!ok()) return;
    // A line goes out whole and at once, so a reader never sees half an object.
    if (std::fprintf(file_, "%s\n", text.c_str()) < 0 || std::fflush(file_) != 0)
        error_ = "cannot write " + (path_ == "-" ? std::string("standard output") : path_) + ": " +
                 std::strerror(errno);
}

void JsonLinesSink::run_start(const RunInfo& run) {
    json line = event("run-start");
    line["time"] = rfc3339_utc(run.start);
    line["uuid"] = run.uuid;
    line["program_version"] = run.program_version;
    line["station"] = run.station;
    line["operator"] = run.operator_id;
    json options = json::object();
    for (const auto& [name, value] : run.options) options[name] = value;
    line["options"] = options;
    line["bench"] = run.bench;
    line["plan"] = {
        {"name", run.plan.name},       {"product", run.plan.product}, {"part_number", run.plan.part_number},
        {"version", run.plan.version}, {"sha256", run.plan.sha256},   {"shortened", run.plan.shortened}};
    write_line(line.dump());
}

// The unit's line comes after its steps, when its verdict is known.
void JsonLinesSink::adapter(const UnitRecord&) {}

void JsonLinesSink::unit_end(const UnitRecord& unit) {
    json line = event("unit");
    put_unit_key(line, unit);
    line["width"] = unit.width;
    line["verdict"] = unit_verdict_name(unit.verdict);
    write_line(line.dump());
}

void JsonLinesSink::step(const AdapterRecord& adapter, const StepRecord& step) {
    json line = event("step");
    put_unit_key(line, adapter);
    line["seq"] = step.seq;
    line["iteration"] = step.iteration;
    line["test"] = step.test;
    if (step.test == "advanced") {
        line["mode"] = step.mode;
        line["size"] = {{"start", step.size_start}, {"end", step.size_end}, {"step", step.size_step}};
    }
    line["verdict"] = verdict_name(step.verdict);
    line["message"] = step.message;
    line["start"] = rfc3339_utc(step.start);
    line["end"] = rfc3339_utc(step.end);
    if (step.test == "advanced") {
        line["counters"] = counters_object(step.counters);
        line["limits"] = {{"max_errors", step.limits.max_errors},
                          {"min_ratio", step.limits.min_ratio},
                          {"in_flight", step.limits.in_flight},
                          {"soft_crc", step.limits.soft_crc}};
        line["tx_bytes"] = step.tx_bytes;
        line["rx_bytes"] = step.rx_bytes;
        line["elapsed_ms"] = step.elapsed_ms;
        line["bytes_per_s"] = step.bytes_per_s;
        line["ratio"] = step.ratio;
        if (!step.lengths.empty()) line["lengths"] = step.lengths;
        line["measurements"] = measurements_array(step.measurements);
        line["marginal"] = step.marginal;
    }
    line["exit_bits"] = step.exit_bits;
    write_line(line.dump());
}

void JsonLinesSink::interval(const AdapterRecord& adapter, const IntervalRecord& interval) {
    json line = event("interval");
    put_unit_key(line, adapter);
    line["iteration"] = interval.iteration;
    line["mode"] = interval.mode;
    line["second"] = interval.second;
    line["changes"] = counters_object(interval.changes);
    write_line(line.dump());
}

void JsonLinesSink::run_end(const RunEnd& end) {
    json line = event("run-end");
    line["time"] = rfc3339_utc(end.end);
    line["verdict"] = verdict_name(end.verdict);
    line["exit_code"] = end.exit_code;
    line["interrupted"] = end.interrupted;
    if (!end.stored.empty()) line["stored"] = end.stored;
    write_line(line.dump());
}

}   // namespace report
