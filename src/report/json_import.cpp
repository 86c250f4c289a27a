#include "report/json_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>

#include "report/record_fields.h"
#include "report/text.h"

namespace report {

namespace {

// In the order written, so that counters and options keep the order the run gave them.
using json = nlohmann::ordered_json;

constexpr int format_version = 2;
// The longest line read: a run-start with a large plan's text fits many times over.
constexpr size_t line_max = 16 * 1024 * 1024;

// Why a line is not a record of a run; said with the file and the line's number.
struct BadLine {
    std::string reason;
};

[[noreturn]] void bad(const std::string& reason) { throw BadLine{reason}; }

const json& field(const json& j, const char* key) {
    if (!j.is_object()) bad("it is not a JSON object");
    const auto found = j.find(key);
    if (found == j.end()) bad(std::string("it has no \"") + key + "\"");
    return *found;
}

std::string text(const json& j, const char* key) {
    const json& value = field(j, key);
    if (!value.is_string()) bad(std::string("its \"") + key + "\" is not a text");
    return value.get<std::string>();
}

bool flag(const json& j, const char* key) {
    const json& value = field(j, key);
    if (!value.is_boolean()) bad(std::string("its \"") + key + "\" is not true or false");
    return value.get<bool>();
}

double real(const json& j, const char* key) {
    const json& value = field(j, key);
    if (!value.is_number()) bad(std::string("its \"") + key + "\" is not a number");
    return value.get<double>();
}

// A whole number 0..max.
template <class Unsigned>
Unsigned whole_value(const json& value, const char* key) {
    if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<Unsigned>::max())
        bad(std::string("its \"") + key + "\" is not a whole number 0-" +
            std::to_string(std::numeric_limits<Unsigned>::max()));
    return static_cast<Unsigned>(value.get<uint64_t>());
}

template <class Unsigned>
Unsigned whole(const json& j, const char* key) {
    return whole_value<Unsigned>(field(j, key), key);
}

// A time as rfc3339_utc() writes it, and only so: "2026-12-24T07:13:38.250Z".
Clock::time_point time_of(const json& j, const char* key) {
    const std::string value = text(j, key);
    std::tm utc{};
    int ms = 0;
    char zone = 0;
    int used = 0;
    if (std::sscanf(value.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                    &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &ms, &zone, &used) == 8 &&
        zone == 'Z' && size_t(used) == value.size()) {
        utc.tm_year -= 1900;
        utc.tm_mon -= 1;
        const Clock::time_point time = Clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(ms);
        if (rfc3339_utc(time) == value) return time;
    }
    bad(std::string("its \"") + key + "\" is not a time as 2026-12-24T07:13:38.250Z");
}

template <class Enum, size_t N>
Enum named(const json& j, const char* key, const Enum (&values)[N], const char* (*name)(Enum)) {
    const std::string value = text(j, key);
    for (Enum e : values)
        if (value == name(e)) return e;
    bad(std::string("its \"") + key + "\" \"" + visible(value) + "\" is none of the words it may be");
}

constexpr Verdict verdicts[] = {Verdict::Pass, Verdict::Fail, Verdict::Interrupted};
constexpr UnitVerdict unit_verdicts[] = {UnitVerdict::Pass, UnitVerdict::Marginal, UnitVerdict::Fail,
                                         UnitVerdict::Interrupted};
constexpr Outcome outcomes[] = {Outcome::Pass, Outcome::Marginal, Outcome::Fail};

// 36 characters as new_run_uuid() makes them: lower-case hex in groups of 8, 4, 4, 4 and 12.
bool is_run_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

RunInfo run_of(const json& line) {
    RunInfo run;
    run.uuid = text(line, "uuid");
    if (!is_run_uuid(run.uuid)) bad("its \"uuid\" \"" + visible(run.uuid) + "\" is not a run's UUID");
    run.start = time_of(line, "time");
    run.program_version = text(line, "program_version");
    run.station = text(line, "station");
    run.operator_id = text(line, "operator");
    const json& options = field(line, "options");
    if (!options.is_object()) bad("its \"options\" is not an object");
    for (const auto& [name, value] : options.items()) {
        if (!value.is_string()) bad("its option \"" + visible(name) + "\" is not a text");
        run.options.emplace_back(name, value.get<std::string>());
    }
    run.bench = text(line, "bench");
    const json& plan = field(line, "plan");
    if (!plan.contains("text"))
        bad("its plan has no \"text\" (written by an earlier wxtest-batch), which the database keeps");
    run.plan = {text(plan, "name"),   text(plan, "product"), text(plan, "part_number"), text(plan, "version"),
                text(plan, "sha256"), text(plan, "text"),    flag(plan, "shortened")};
    return run;
}

// The object that holds the last key of `pointer` ("/size/start": the line's "size"), and
// that key.
const json& holder(const json& line, std::string_view pointer, std::string& key) {
    const json* at = &line;
    for (size_t begin = 1;;) {
        const size_t end = pointer.find('/', begin);
        key = std::string(pointer.substr(begin, end == std::string_view::npos ? end : end - begin));
        if (end == std::string_view::npos) return *at;
        at = &field(*at, key.c_str());
        begin = end + 1;
    }
}

// A field's value in a line, checked as its kind of value is, as the databases' text.
Cell cell_of(const json& line, const LineKey& where) {
    std::string key;
    const json& j = holder(line, where.pointer, key);
    const char* k = key.c_str();
    switch (where.value) {
    case LineValue::Whole16: return std::to_string(whole<uint16_t>(j, k));
    case LineValue::Whole32: return std::to_string(whole<uint32_t>(j, k));
    case LineValue::Count: return std::to_string(whole<uint64_t>(j, k));
    case LineValue::Real: {
        char exact[32];
        std::snprintf(exact, sizeof exact, "%.17g", real(j, k));
        return exact;
    }
    case LineValue::Flag: return flag(j, k) ? "1" : "0";
    case LineValue::Time: return rfc3339_utc(time_of(j, k));
    case LineValue::StepVerdict: return verdict_name(named(j, k, verdicts, verdict_name));
    case LineValue::UnitVerdict: return unit_verdict_name(named(j, k, unit_verdicts, unit_verdict_name));
    case LineValue::Lengths: {
        const json& lengths = field(j, k);
        if (!lengths.is_array()) bad(std::string("its \"") + k + "\" is not a list");
        std::vector<uint16_t> out;
        for (const json& length : lengths) out.push_back(whole_value<uint16_t>(length, k));
        return lengths_text(out);
    }
    default: return text(j, k);
    }
}

// The fields of a record that a line has, each from its key; `rendered` takes those their
// renderers wrote (a step's counters and measurements). A field shown only when it is not
// empty may be absent.
template <class Written, class Record, class Rendered>
void read_fields(const json& line, std::span<const Field<Written, Record>> fields, bool advanced,
                 Record& record, Rendered rendered) {
    for (const auto* f : line_fields(fields)) {
        const Shown shown = f->line.shown;
        if (!line_has(shown, advanced)) continue;
        if ((shown == Shown::NotEmpty || shown == Shown::AdvancedNotEmpty) &&
            !line.contains(json::json_pointer(std::string(f->line.pointer))))
            continue;
        if (rendered_in_lines(f->line.value)) rendered(f->line.value);
        else if (f->read) f->read(record, cell_of(line, f->line));
    }
}

void nothing_rendered(LineValue) {}

UnitRecord unit_key_of(const json& line) {
    UnitRecord unit;
    for (const UnitField* f : line_fields(unit_fields))
        if (f->line.shown == Shown::UnitKey) f->read(unit, cell_of(line, f->line));
    return unit;
}

std::vector<Counter> counters_of(const json& j, const char* key) {
    const json& object = field(j, key);
    if (!object.is_object()) bad(std::string("its \"") + key + "\" is not an object");
    std::vector<Counter> counters;
    for (const auto& [name, value] : object.items())
        counters.push_back({name, whole_value<uint64_t>(value, key)});
    return counters;
}

std::optional<double> bound_of(const json& limits, const char* key) {
    if (!limits.contains(key)) return std::nullopt;
    return real(limits, key);
}

std::vector<Measurement> measurements_of(const json& line) {
    const json& list = field(line, "measurements");
    if (!list.is_array()) bad("its \"measurements\" is not a list");
    std::vector<Measurement> out;
    for (const json& m : list) {
        const json& limits = field(m, "limits");
        if (!limits.is_object()) bad("a measurement's \"limits\" is not an object");
        out.push_back({text(m, "name"),
                       real(m, "value"),
                       text(m, "unit"),
                       {bound_of(limits, "low"), bound_of(limits, "high"), bound_of(limits, "marginal_low"),
                        bound_of(limits, "marginal_high")},
                       named(m, "outcome", outcomes, outcome_name)});
    }
    return out;
}

// A step line back into the record JsonLinesSink::step() wrote it from; what it leaves out
// for the basic tests is what their records hold.
StepRecord step_of(const json& line) {
    StepRecord step;
    read_fields(line, step_fields, text(line, "test") == "advanced", step, [&](LineValue kind) {
        if (kind == LineValue::Counters) step.counters = counters_of(line, "counters");
        else step.measurements = measurements_of(line);
    });
    if (step.seq == 0) bad("its \"seq\" is 0; a run numbers its steps from 1");
    return step;
}

RunEnd run_end_of(const json& line) {
    RunEnd end;
    end.end = time_of(line, "time");
    end.verdict = named(line, "verdict", verdicts, verdict_name);
    const json& code = field(line, "exit_code");
    if (!code.is_number_integer() || code.get<int64_t>() < 0 || code.get<int64_t>() > 255)
        bad("its \"exit_code\" is not an exit code 0-255");
    end.exit_code = code.get<int>();
    end.interrupted = flag(line, "interrupted");
    return end;
}

// The parser's reason without its own tag and place ("[json.exception.parse_error.101]
// parse error at line 1, column 7: syntax error ..."): the line is said, the byte in it too.
std::string parse_reason(const std::string& what) {
    const size_t colon = what.find(": ");
    return colon == std::string::npos ? what : what.substr(colon + 2);
}

json parsed(const std::string& source) {
    json line;
    try {
        line = json::parse(source);
    } catch (const json::parse_error& e) {
        bad("it is not JSON: at byte " + std::to_string(e.byte) + ": " + parse_reason(e.what()));
    }
    const json& version = field(line, "v");
    if (!version.is_number_integer() || version.get<int64_t>() != format_version)
        bad("it is not of version " + std::to_string(format_version) + " of wxtest-batch's JSON Lines");
    return line;
}

std::string socket_text(uint16_t base) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", base);
    return text;
}

// The unit of a run that a line names, by its socket.
size_t unit_named(const ImportedRun& run, const UnitRecord& key) {
    for (size_t u = 0; u < run.units.size(); ++u)
        if (run.units[u].base == key.base) return u;
    bad("its unit in socket " + socket_text(key.base) + " is none of the run's");
}

// The runs as the lines come, each line checked against the run it belongs to.
class Reader {
public:
    explicit Reader(std::vector<ImportedRun>& runs) : runs_(runs) {}

    void line(const std::string& source, long offset, uint64_t number) {
        const json line = parsed(source);
        const std::string event = visible(text(line, "event"));
        if (event == "run-start") return start(line, offset, number);
        if (runs_.empty()) bad("its " + event + " comes before any run-start");
        ImportedRun& run = runs_.back();
        if (run.end) bad("its " + event + " comes after the run's end");
        ++run.lines;
        if (event == "step") {
            unit_index(run, line);
            const StepRecord step = step_of(line);
            // A run numbers its steps as they end, and writes them in that order.
            if (step.seq <= last_seq_)
                bad("its step " + std::to_string(step.seq) + " does not follow step " +
                    std::to_string(last_seq_));
            last_seq_ = step.seq;
            ++run.steps;
        } else if (event == "unit") {
            const size_t unit = unit_index(run, line);
            if (run.unit_ended[unit])
                bad("its unit in socket " + socket_text(run.units[unit].base) + " has ended already");
            read_fields(line, unit_fields, true, run.units[unit], nothing_rendered);
            run.unit_ended[unit] = true;
        } else if (event == "run-end") {
            run.end = run_end_of(line);
        } else if (event != "interval") {
            bad("its event \"" + event + "\" is none of a run's");
        }
    }

private:
    void start(const json& line, long offset, uint64_t number) {
        if (!runs_.empty() && !runs_.back().end) bad("its run-start comes before the run before it ended");
        ImportedRun run;
        run.run = run_of(line);
        for (const ImportedRun& before : runs_)
            if (before.run.uuid == run.run.uuid)
                bad("its run " + visible(run.run.uuid) + " is in the file already");
        run.offset = offset;
        run.first_line = number;
        run.lines = 1;
        runs_.push_back(std::move(run));
        last_seq_ = 0;
    }

    // The unit a line names, known by its socket; its serial and MAC the same on every line.
    size_t unit_index(ImportedRun& run, const json& line) {
        const UnitRecord key = unit_key_of(line);
        for (size_t u = 0; u < run.units.size(); ++u) {
            if (run.units[u].base != key.base) continue;
            if (run.units[u].serial != key.serial || run.units[u].mac != key.mac)
                bad("its unit in socket " + socket_text(key.base) + " has another serial or MAC than before");
            return u;
        }
        run.units.push_back(key);
        run.unit_ended.push_back(false);
        return run.units.size() - 1;
    }

    std::vector<ImportedRun>& runs_;
    uint32_t last_seq_ = 0;
};

// One line of the file into `line`, without its newline; false at the end of the file.
bool next_line(std::FILE* file, std::string& line) {
    line.clear();
    char chunk[65536];
    while (std::fgets(chunk, sizeof chunk, file) != nullptr) {
        line += chunk;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            return true;
        }
        if (line.size() > line_max)
            bad("it is longer than " + std::to_string(line_max / (1024 * 1024)) + " MiB");
    }
    return !line.empty();
}

}   // namespace

JsonLinesFile::~JsonLinesFile() {
    if (file_ != nullptr) std::fclose(file_);
}

bool JsonLinesFile::read(const std::string& path, std::string& message) {
    shown_ = visible(path);
    // Never waiting on a pipe or a device: only a file is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        message = shown_ + ": " + (fd < 0 ? std::strerror(errno) : "it is not a regular file");
        if (fd >= 0) ::close(fd);
        return false;
    }
    file_ = ::fdopen(fd, "r");
    if (file_ == nullptr) {
        message = shown_ + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    Reader reader(runs_);
    uint64_t number = 0;
    std::string line;
    try {
        for (long offset = std::ftell(file_); ++number, next_line(file_, line); offset = std::ftell(file_))
            reader.line(line, offset, number);
    } catch (const BadLine& e) {
        message = shown_ + ": line " + std::to_string(number) + ": " + e.reason;
        return false;
    }
    if (std::ferror(file_) != 0) {
        message = shown_ + ": it could not be read";
        return false;
    }
    if (runs_.empty()) {
        message = shown_ + ": it holds no run (no run-start)";
        return false;
    }
    return true;
}

bool JsonLinesFile::replay(size_t index, ReportSink& sink, std::string& message) {
    const ImportedRun& run = runs_.at(index);
    sink.run_start(run.run);
    // The units in socket order, as the station announced them: the sockets of a fixture
    // tested at once begin their steps in any order.
    std::vector<size_t> by_socket(run.units.size());
    std::iota(by_socket.begin(), by_socket.end(), size_t{0});
    std::stable_sort(by_socket.begin(), by_socket.end(),
                     [&](size_t a, size_t b) { return run.units[a].base < run.units[b].base; });
    for (size_t u : by_socket) sink.adapter(run.units[u]);
    uint64_t number = run.first_line;
    std::string line;
    try {
        if (std::fseek(file_, run.offset, SEEK_SET) != 0) bad(std::strerror(errno));
        // The run-start first, then its other lines: each step as it reads.
        for (uint64_t read = 0; read < run.lines; ++read, ++number) {
            if (!next_line(file_, line)) bad("the file ends here now");
            const json parsed_line = parsed(line);
            if (read == 0 || text(parsed_line, "event") != "step") continue;
            sink.step(run.units[unit_named(run, unit_key_of(parsed_line))], step_of(parsed_line));
            if (!sink.ok()) return true;   // the sink says why
        }
    } catch (const BadLine& e) {
        message = shown_ + ": line " + std::to_string(number) + ": " + e.reason + " (the file changed)";
        return false;
    }
    for (size_t u : by_socket)
        if (run.unit_ended[u]) sink.unit_end(run.units[u]);
    if (run.end) sink.run_end(*run.end);
    return true;
}

}   // namespace report
