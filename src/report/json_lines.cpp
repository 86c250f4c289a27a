#include "report/json_lines.h"

#include <poll.h>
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

constexpr int format_version = 2;

constexpr const char* reader_stalled_reason = "its reader stopped reading";
constexpr const char* run_stopped_reason = "the run was stopped before its reader had taken it all";

// A signal interrupts a wait only in the thread it reaches: a stop flag is looked at this often.
constexpr std::chrono::milliseconds stop_look{20};

// Text that is not UTF-8 (a screen's message in the PC's character set) is written with
// the replacement character rather than making the whole line fail.
std::string text_of(const json& line) { return line.dump(-1, ' ', false, json::error_handler_t::replace); }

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
    fd_ = target.open_without_waiting(why, pipe_);
    if (fd_ < 0) error_ = "cannot write " + shown_ + ": " + why;
    regular_ = target.replaceable();
}

JsonLinesSink::~JsonLinesSink() {
    if (fd_ >= 0) ::close(fd_);
}

void JsonLinesSink::write_line(const std::string& text) {
    if (!ok()) return;
    // A line goes out whole and at once, so a reader never sees half an object.
    const std::string line = text + "\n";
    if (pipe_) return hand_to_pipe(line);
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
    backlog_ += line;
    handed_bytes_ += line.size();
    line_ends_.push_back(handed_bytes_);
    if (!offer_backlog()) return stop_pipe(Halt::WriteFailed);
    if (backlog_size() <= pipe_backlog_bytes) return;
    if (const std::optional<Halt> halt = wait_for_reader(pipe_backlog_bytes)) stop_pipe(*halt);
}

bool JsonLinesSink::offer_backlog() {
    while (backlog_size() > 0) {
        const ssize_t n = ::write(fd_, backlog_.data() + backlog_start_, backlog_size());
        if (n > 0) {
            backlog_start_ += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;   // the pipe is full
        write_error_ = n < 0 ? errno : EIO;
        return false;
    }
    const uint64_t taken = handed_bytes_ - backlog_size();
    for (; !line_ends_.empty() && line_ends_.front() <= taken; line_ends_.pop_front()) ++lines_;
    if (backlog_size() == 0) {
        backlog_.clear();
        backlog_start_ = 0;
    } else if (backlog_start_ >= backlog_.size() / 2) {
        // Moved down once half of it is gone: each byte is moved at most once on average.
        backlog_.erase(0, backlog_start_);
        backlog_start_ = 0;
    }
    return true;
}

std::optional<JsonLinesSink::Halt> JsonLinesSink::wait_for_reader(size_t keep) {
    using Clock = std::chrono::steady_clock;
    auto last_taken = Clock::now();
    while (backlog_size() > keep) {
        if (stop_asked()) return Halt::RunStopped;
        const Clock::duration waited = Clock::now() - last_taken;
        if (waited >= reader_stall) return Halt::ReaderStalled;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(reader_stall - waited);
        pollfd target{fd_, POLLOUT, 0};
        const int ready = ::poll(&target, 1, int(std::min(left, stop_look).count()));
        if (ready < 0 && errno != EINTR) {
            write_error_ = errno;
            return Halt::WriteFailed;
        }
        if (ready <= 0) continue;
        const size_t before = backlog_size();
        if (!offer_backlog()) return Halt::WriteFailed;
        if (backlog_size() < before) last_taken = Clock::now();
    }
    return std::nullopt;
}

// What reached the file of a line that failed is cut off, so that every line in it is whole.
void JsonLinesSink::stop(int error) {
    if (regular_) (void)!::ftruncate(fd_, off_t(whole_bytes_));
    end_with(std::strerror(error));
}

// A pipe cannot be cut back: the lines it holds are those its reader takes whole (what
// follows them is part of one line).
void JsonLinesSink::stop_pipe(Halt why) {
    switch (why) {
    case Halt::ReaderStalled: return end_with(reader_stalled_reason);
    case Halt::RunStopped: return end_with(run_stopped_reason);
    case Halt::WriteFailed: return end_with(std::strerror(write_error_));
    }
}

void JsonLinesSink::end_with(const std::string& reason) {
    error_ = "cannot write " + shown_ + ": " + reason + "; it holds the first " + std::to_string(lines_) +
             (lines_ == 1 ? " line" : " lines");
    ::close(fd_);
    fd_ = -1;
    std::string().swap(backlog_);
    backlog_start_ = 0;
    line_ends_.clear();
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
    if (!ok() || !pipe_) return;
    if (const std::optional<Halt> halt = wait_for_reader(0)) stop_pipe(*halt);
}

}   // namespace report
