#include "report/json_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "report/record_fields.h"
#include "report/targets.h"

namespace report {

namespace {

// Keys in the order they are written: a person reading a line finds the counters in panel order.
using json = nlohmann::ordered_json;

// Goes into each line through event(), so a reader can tell the layout from any single line.
constexpr int format_version = 2;

// Text that is not UTF-8 (a screen's message in the PC's character set) is written with
// the replacement character rather than making the whole line fail.
std::string text_of(const json& line) { return line.dump(-1, ' ', false, json::error_handler_t::replace); }

// Starts an object with its two fixed keys. The ordered type keeps insertion order, so "v" and
// "event" stand first on the line whatever is added later.
json event(const char* name) { return json{{"v", format_version}, {"event", name}}; }

// Starts from an explicit object, so a step without counters gives {} and not null. If a name
// comes twice, the later value replaces the earlier one at its first position.
json counters_object(const std::vector<Counter>& counters) {
    json out = json::object();
    for (const Counter& c : counters) out[c.name] = c.value;
    return out;
}

// A limit that is not set has no key at all, so a reader must take a missing key as "no such
// limit"; a limit of 0 is still written. With only low = 0.9 set, "limits" is {"low": 0.9}, and
// with none set it is {}.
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

// A field's value as a line has it, from the value the databases are given.
json line_value(LineValue kind, const db::Value& value) {
    switch (kind) {
    case LineValue::Whole16:
    case LineValue::Whole32:
    case LineValue::Count: return static_cast<uint64_t>(std::get<int64_t>(value));
    case LineValue::Real: return std::get<double>(value);
    case LineValue::Flag: return std::get<int64_t>(value) != 0;
    case LineValue::Lengths: return lengths_of_text(std::get<std::string>(value));
    default: return std::get<std::string>(value);
    }
}

// A flag shown only when set is empty when false.
bool empty_value(const json& value) {
    if (value.is_boolean()) return !value.get<bool>();
    return value.is_string() ? value.get_ref<const std::string&>().empty() : value.empty();
}

// The fields of a record that a line has, each at its key, in their places; `rendered`
// gives the values their renderers make (a step's counters and measurements).
template <class Written, class Record, class Rendered>
void put_fields(json& line, std::span<const Field<Written, Record>> fields, const Written& row, bool advanced,
                Rendered rendered) {
    for (const auto* field : line_fields(fields)) {
        const Shown shown = field->line.shown;
        if (!line_has(shown, advanced)) continue;
        json value = field->write && !rendered_in_lines(field->line.value)
                         ? line_value(field->line.value, field->write(row))
                         : rendered(field->line.value);
        if ((shown == Shown::NotEmpty || shown == Shown::AdvancedNotEmpty) && empty_value(value)) continue;
        line[json::json_pointer(std::string(field->line.pointer))] = std::move(value);
    }
}

json nothing_rendered(LineValue) { return nullptr; }

UnitRow unit_row(const UnitRecord& unit) {
    static const RunInfo no_run;
    return {0, 0, unit, no_run};
}

// A unit's records are keyed by its socket; serial and MAC say which card it was.
void put_unit_key(json& line, const UnitRecord& unit) {
    for (const UnitField* field : line_fields(unit_fields))
        if (field->line.shown == Shown::UnitKey)
            line[json::json_pointer(std::string(field->line.pointer))] =
                line_value(field->line.value, field->write(unit_row(unit)));
}

}   // namespace

JsonLinesSink::JsonLinesSink(const std::string& path) : shown_(path == "-" ? "standard output" : path) {
    // The target is opened only if this check left error_ empty; otherwise the sink starts out not
    // ok() and never has a descriptor.
    output_target::Target target = checked_or_refused("--json", path, json_accepts, error_);
    if (ok()) open(target);
}

JsonLinesSink::JsonLinesSink(output_target::Target target, const volatile std::sig_atomic_t* stop)
    : shown_(target.kind() == output_target::Kind::StandardOutput ? "standard output" : target.path()),
      stop_(stop) {
    open(target);
}

void JsonLinesSink::open(output_target::Target& target) {
    std::string why;
    bool pipe = false;
    fd_ = target.open_without_waiting(why, pipe);
    if (fd_ < 0) error_ = "cannot write " + shown_ + ": " + why;
    if (pipe) pipe_writer_.emplace(fd_, pipe_backlog_bytes);
    regular_ = target.replaceable();
}

JsonLinesSink::~JsonLinesSink() {
    // stop() sets fd_ to -1 after closing, so a descriptor is not closed a second time here.
    if (fd_ >= 0) ::close(fd_);
}

void JsonLinesSink::write_line(const std::string& text) {
    if (!ok()) return;
    // A line goes out whole and at once, so a reader never sees half an object.
    const std::string line = text + "\n";
    if (pipe_writer_) return hand_to_pipe(line);
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return stop(n < 0 ? errno : ENOSPC);
        done += size_t(n);
    }
    whole_bytes_ += line.size();
    ++lines_;
}

// After what waits already, so that the lines stay in order.
void JsonLinesSink::hand_to_pipe(const std::string& line) {
    const output_target::Waited waited = pipe_writer_->write(line.data(), line.size(), pipe_waits());
    pipe_writer_->unit_ends_here();
    if (waited != output_target::Waited::Done) stop_pipe(waited);
}

output_target::WaitEnds JsonLinesSink::pipe_waits() const {
    output_target::WaitEnds ends;
    ends.stall = reader_stall;
    ends.stop = stop_;
    return ends;
}

// What reached the file of a line that failed is cut off, so that every line in it is whole.
void JsonLinesSink::stop(int error) {
    if (regular_) (void)!::ftruncate(fd_, off_t(whole_bytes_));
    end_with(std::strerror(error));
}

// A pipe cannot be cut back: the lines it holds are those its reader takes whole (what
// follows them is part of one line).
void JsonLinesSink::stop_pipe(output_target::Waited why) {
    lines_ = pipe_writer_->whole_units();
    end_with(output_target::why_not_taken(why, pipe_writer_->error()));
}

void JsonLinesSink::end_with(const std::string& reason) {
    error_ = "cannot write " + shown_ + ": " + reason + "; it holds the first " + std::to_string(lines_) +
             (lines_ == 1 ? " line" : " lines");
    ::close(fd_);
    fd_ = -1;
    if (pipe_writer_) pipe_writer_->release();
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
        {"version", run.plan.version}, {"sha256", run.plan.sha256},   {"shortened", run.plan.shortened},
        {"text", run.plan.text}};   // its bytes, as the database keeps them by their hash
    write_line(text_of(line));
}

// The unit's line comes after its steps, when its verdict is known.
void JsonLinesSink::adapter(const UnitRecord&) {}

void JsonLinesSink::unit_end(const UnitRecord& unit) {
    json line = event("unit");
    put_unit_key(line, unit);
    put_fields(line, unit_fields, unit_row(unit), true, nothing_rendered);
    write_line(text_of(line));
}

void JsonLinesSink::step(const AdapterRecord& adapter, const StepRecord& step) {
    json line = event("step");
    put_unit_key(line, adapter);
    put_fields(line, step_fields, StepRow{0, 0, step.seq, step}, step.test == "advanced",
               [&](LineValue kind) {
                   return kind == LineValue::Counters ? counters_object(step.counters)
                                                      : measurements_array(step.measurements);
               });
    write_line(text_of(line));
}

void JsonLinesSink::interval(const AdapterRecord& adapter, const IntervalRecord& interval) {
    json line = event("interval");
    put_unit_key(line, adapter);
    line["iteration"] = interval.iteration;
    line["plan_step"] = interval.plan_step;
    line["test"] = interval.test;
    line["mode"] = interval.mode;
    line["size"] = {{"start", interval.size_start}, {"end", interval.size_end}, {"step", interval.size_step}};
    line["second"] = interval.second;
    line["changes"] = counters_object(interval.changes);
    write_line(text_of(line));
}

void JsonLinesSink::run_end(const RunEnd& end) {
    json line = event("run-end");
    line["time"] = rfc3339_utc(end.end);
    line["verdict"] = verdict_name(end.verdict);
    line["exit_code"] = end.exit_code;
    line["interrupted"] = end.interrupted;
    if (!end.stored.empty()) line["stored"] = end.stored;
    write_line(text_of(line));
    // The last line: a pipe's reader is given all that waits.
    if (!ok() || !pipe_writer_) return;
    const output_target::Waited waited = pipe_writer_->wait(0, pipe_waits());
    if (waited != output_target::Waited::Done) stop_pipe(waited);
}

}   // namespace report
