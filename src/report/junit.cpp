/*
 * Turns the events of a run into one XML report, built in two stages. While the run goes, each
 * step is rendered as a small document of its own, appended as text to the spool of its unit, and
 * counted there, so memory holds the counts and not the cases. At the run's end the counts are
 * totalled, the opening tags are generated and the spools are copied between them into the target.
 * The run's record has to arrive first, since the cases take their station from it. The first
 * failure is kept as the error; after it nothing more is spooled and no report is written.
 */
#include "report/junit.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>

#include "report/targets.h"
#include "report/text.h"

namespace report {

namespace {

// Fractional seconds whatever the clock's tick: 1500 ms apart gives 1.5.
double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Both strings pass through visible() here, so callers hand over raw text. pugixml copies what it
// is given, so the temporaries may go at the end of the statement.
void add_property(pugi::xml_node properties, const std::string& name, const std::string& value) {
    pugi::xml_node p = properties.append_child("property");
    p.append_attribute("name") = visible(name).c_str();
    p.append_attribute("value") = visible(value).c_str();
}

// An I/O base as it is written on the card and in WXTEST_SIM: "0x300".
std::string base_text(uint16_t base) {
    // The widest base, 0xFFFF, takes six characters and the terminator.
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", base);
    return text;
}

// A duration in seconds as the schema's decimal: no exponent.
std::string seconds_text(double value) {
    // 0.25 becomes "0.250000"; %g would turn 0.00001 into "1e-05".
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// Six significant digits without trailing zeros: 0.95 stays "0.95", 1234567 becomes "1.23457e+06".
// As an exponent can appear, this serves property values and failure text, not the time
// attributes.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

void add_step_properties(pugi::xml_node testcase, const RunInfo& run, const AdapterRecord& adapter,
                         const StepRecord& step) {
    pugi::xml_node props = testcase.append_child("properties");
    add_property(props, "base", base_text(adapter.base));
    add_property(props, "mac", adapter.mac);
    add_property(props, "station", run.station);
    add_property(props, "serial", adapter.serial);
    add_property(props, "verdict", verdict_name(step.verdict));
    add_property(props, "message", step.message);
    if (!step.cause.empty()) add_property(props, "cause", step.cause);
    // Other tests end here, so only an advanced step's case carries counters, limits and outcomes.
    if (step.test != "advanced") return;
    for (const Counter& c : step.counters) add_property(props, c.name, std::to_string(c.value));
    add_property(props, "tx_bytes", std::to_string(step.tx_bytes));
    add_property(props, "rx_bytes", std::to_string(step.rx_bytes));
    add_property(props, "elapsed_ms", std::to_string(step.elapsed_ms));
    add_property(props, "bytes_per_s", number(step.bytes_per_s));
    add_property(props, "ratio", number(step.ratio));
    add_property(props, "max_errors", std::to_string(step.limits.max_errors));
    add_property(props, "min_ratio", number(step.limits.min_ratio));
    add_property(props, "marginal", step.marginal ? "true" : "false");
    for (const Measurement& m : step.measurements)
        add_property(props, ("outcome " + m.name).c_str(), outcome_name(m.outcome));
}

void add_plan_properties(pugi::xml_node props, const PlanInfo& plan) {
    add_property(props, "plan", plan.title());
    add_property(props, "plan_product", plan.product);
    add_property(props, "plan_part_number", plan.part_number);
    add_property(props, "plan_version", plan.version);
    add_property(props, "plan_sha256", plan.sha256);
}

}   // namespace

// The iteration tells repeats of a step apart. Skipped cases take their name from here too, so a
// step is called the same whether it was reached or not.
std::string step_case_name(const StepRecord& step) {
    std::string name = step.test;
    if (step.test == "advanced") name += " mode " + std::to_string(step.mode) + " size " + size_text(step);
    return name + " #" + std::to_string(step.iteration);
}

// A measurement's bounds as a plan writes them: "low 0.95, marginal_low 0.97".
std::string bounds_text(const Bounds& b) {
    // A bound that is not set leaves no trace, and a measurement without bounds gives an empty
    // string.
    std::string out;
    auto add = [&](const char* name, const std::optional<double>& v) {
        if (v) out += (out.empty() ? "" : ", ") + std::string(name) + " " + number(*v);
    };
    // Rising order, from the lower failure bound to the upper one.
    add("low", b.low);
    add("marginal_low", b.marginal_low);
    add("marginal_high", b.marginal_high);
    add("high", b.high);
    return out;
}

// For a ratio of 0.9 that failed against low 0.95 and marginal_low 0.97, the second line is
// "counters: ratio 0.9" and the limits line ends in "; ratio low 0.95, marginal_low 0.97".
std::string failure_text(const StepRecord& step) {
    std::string text = step.message + "\n";
    if (step.test != "advanced") return text;
    // What broke a limit: each failed measurement, and TX against RX Count when frames
    // were lost.
    const bool lost = step.message.find("lost ") != std::string::npos ||
                      step.message.find("no frame sent") != std::string::npos;
    // `lost` rests on the message's wording: if the steps' messages stop saying "lost " or "no
    // frame sent", the two frame counts drop out of this text.
    std::string broke, bounds;
    if (lost)
        for (const Counter& c : step.counters)
            if (c.name == "TX Count" || c.name == "RX Count")
                broke += (broke.empty() ? "" : ", ") + c.name + " " + std::to_string(c.value);
    // Only failed measurements are named; a marginal one does not explain a failure.
    for (const Measurement& m : step.measurements)
        if (m.outcome == Outcome::Fail) {
            broke += (broke.empty() ? "" : ", ") + m.name + " " + number(m.value);
            bounds += "; " + m.name + " " + bounds_text(m.limits);
        }
    // Left out when nothing was singled out; the limits line is written regardless.
    if (!broke.empty()) text += "counters: " + broke + "\n";
    text += "limits: max_errors " + std::to_string(step.limits.max_errors) + ", min_ratio " +
            number(step.limits.min_ratio) + ", in_flight " + std::to_string(step.limits.in_flight) +
            ", soft_crc " + (step.limits.soft_crc ? "true" : "false") + bounds + "\n";
    return text;
}

// The argument has been moved into path_, so the check reads the member. A refusal leaves its
// reason in error_, and the sink is then not ok() from the start.
JUnitSink::JUnitSink(std::string path) : path_(std::move(path)) {
    target_ = checked_or_refused("--junit", path_, page_accepts, error_);
}

// path_ is declared before target_, so the path is read before the target is moved from; swapping
// the two members would break this.
JUnitSink::JUnitSink(output_target::Target target, const output_target::WaitEnds& pipe_waits)
    : path_(target.path()), target_(std::move(target)), pipe_waits_(pipe_waits) {}

// The sink owns the spools. A Suite is copied as the vector grows, so it must not close its stream
// itself: the copy would be left with a closed one.
JUnitSink::~JUnitSink() {
    for (Suite& s : suites_)
        if (s.spool != nullptr) std::fclose(s.spool);
}

// Keeps the first reason, as later failures may only follow from it.
void JUnitSink::fail(const std::string& why) {
    if (ok()) error_ = "cannot write " + path_ + ": " + why;
}

// Finds a unit's suite by its I/O base alone, or makes one at first sight. The pointer goes into
// suites_ and holds only until another unit is added. Null means that no suite exists and none
// could be made; once the sink has failed no new one is tried, but units already known are still
// found.
JUnitSink::Suite* JUnitSink::suite_of(const AdapterRecord& adapter) {
    for (Suite& s : suites_)
        if (s.adapter.base == adapter.base) return &s;
    if (!ok()) return nullptr;
    // The spool lives where the report will, so a full disk there shows while the run goes.
    Suite suite;
    suite.adapter = adapter;
    output_target::AsideFile spool_name;
    std::string why;
    // Without a replaceable target, or when the file beside it cannot be made, the system's
    // temporary file takes its place.
    const int fd = target_.replaceable() ? spool_name.create(path_, why) : -1;
    if (fd >= 0) {
        ::unlink(spool_name.path().c_str());
        // The open descriptor outlives the name, so a killed run leaves no spool behind. The mode
        // allows both the writing now and the reading back at the run's end.
        suite.spool = ::fdopen(fd, "w+b");
    } else {
        suite.spool = std::tmpfile();
    }
    spool_name.discard();
    if (suite.spool == nullptr) {
        fail(why.empty() ? std::strerror(errno) : why);
        return nullptr;
    }
    suites_.push_back(suite);
    return &suites_.back();
}

// Kept as a copy, because the steps and the final report read it long after this call.
void JUnitSink::run_start(const RunInfo& run) { run_ = run; }

// Making the suite now gives a unit without steps its testsuite too, and sets the order of the
// suites in the report.
void JUnitSink::adapter(const AdapterRecord& adapter) { suite_of(adapter); }

// The unit's verdict (and its serial, as the run ends knowing it) for its suite's name.
void JUnitSink::unit_end(const UnitRecord& unit) {
    // The whole record is replaced, but the base is the one it was found by, so later lookups
    // still match.
    if (Suite* suite = suite_of(unit)) suite->adapter = unit;
}

// Flushed at each case, so a full disk is reported at the step that met it and not at the run's
// end.
void JUnitSink::spool_case(Suite& suite, const std::string& xml) {
    if (!ok()) return;
    if (std::fwrite(xml.data(), 1, xml.size(), suite.spool) != xml.size() || std::fflush(suite.spool) != 0)
        fail(std::strerror(errno));
}

namespace {

// pugixml delivers its output in pieces, hence the append.
struct StringWriter final : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

// Printing a node, not a document, adds no XML declaration, so the pieces can be joined into one
// file. The depth affects indentation only.
std::string printed(const pugi::xml_node& node, unsigned depth) {
    StringWriter writer;
    node.print(writer, "  ", pugi::format_default, pugi::encoding_utf8, depth);
    return writer.text;
}

std::string classname(const RunInfo& run) { return "wxtest." + visible(run.station); }

// Every text of the document goes through visible(): no character XML 1.0 does not allow.
void set(pugi::xml_attribute attribute, const std::string& value) { attribute = visible(value).c_str(); }

}   // namespace

void JUnitSink::step(const AdapterRecord& adapter, const StepRecord& step) {
    Suite* suite = suite_of(adapter);
    if (suite == nullptr) return;
    // The first step's start becomes the suite's timestamp; the flag is needed because an unset
    // time point cannot be told from a real one.
    if (!suite->started) {
        suite->started = true;
        suite->first_step = step.start;
    }
    ++suite->tests;
    // Each comparison adds 0 or 1. A step with another verdict counts in tests alone and shows its
    // verdict as a property.
    suite->failures += step.verdict == Verdict::Fail;
    suite->errors += step.verdict == Verdict::Interrupted;
    // The sum of the steps' own durations; pauses between steps are not in it.
    suite->seconds += seconds_between(step.start, step.end);

    pugi::xml_document doc;
    pugi::xml_node testcase = doc.append_child("testcase");
    set(testcase.append_attribute("name"), step_case_name(step));
    set(testcase.append_attribute("classname"), classname(run_));
    testcase.append_attribute("time") = seconds_text(seconds_between(step.start, step.end)).c_str();
    add_step_properties(testcase, run_, adapter, step);
    if (step.verdict == Verdict::Fail) {
        pugi::xml_node failure = testcase.append_child("failure");
        set(failure.append_attribute("message"), step.message);
        // The type is what CI systems group failures by: the cause.
        set(failure.append_attribute("type"), step.cause.empty() ? step.test : step.cause);
        failure.text() = visible(failure_text(step), true).c_str();
    } else if (step.verdict == Verdict::Interrupted) {
        pugi::xml_node error = testcase.append_child("error");
        set(error.append_attribute("message"), "interrupted: " + step.message);
        error.append_attribute("type") = "interrupted";
        error.text() = visible("interrupted: " + step.message).c_str();
    }
    // Depth 2 because the case will stand inside testsuites and testsuite.
    spool_case(*suite, printed(testcase, 2));
}

// Counts the case in tests as well as in skipped, but adds no time and does not mark the suite
// started: a unit with skipped cases only takes the run's start as its timestamp.
void JUnitSink::not_reached(const AdapterRecord& adapter, const StepRecord& step, const std::string& reason) {
    Suite* suite = suite_of(adapter);
    if (suite == nullptr) return;
    ++suite->tests;
    ++suite->skipped;
    pugi::xml_document doc;
    pugi::xml_node testcase = doc.append_child("testcase");
    set(testcase.append_attribute("name"), step_case_name(step));
    set(testcase.append_attribute("classname"), classname(run_));
    testcase.append_attribute("time") = "0";
    set(testcase.append_child("skipped").append_attribute("message"), reason);
    spool_case(*suite, printed(testcase, 2));
}

// A time as the JUnit schema Jenkins and GitLab read takes it: ISO 8601 without a zone (UTC).
std::string junit_timestamp(Clock::time_point time) { return rfc3339_utc(time).substr(0, 19); }

void JUnitSink::run_end(const RunEnd& end) {
    if (!ok()) return;
    size_t tests = 0, failures = 0, errors = 0, skipped = 0;
    double seconds = 0;
    for (const Suite& s : suites_) {
        tests += s.tests;
        failures += s.failures;
        errors += s.errors;
        skipped += s.skipped;
        seconds += s.seconds;
    }
    auto counts = [](pugi::xml_node node, size_t t, size_t f, size_t e, size_t sk, double time) {
        node.append_attribute("tests") = static_cast<unsigned long long>(t);
        node.append_attribute("failures") = static_cast<unsigned long long>(f);
        node.append_attribute("errors") = static_cast<unsigned long long>(e);
        node.append_attribute("skipped") = static_cast<unsigned long long>(sk);
        node.append_attribute("time") = seconds_text(time).c_str();
    };
    // The elements' opening tags as pugixml prints them: each element printed with a
    // marker child, the document cut at the marker.
    auto opening = [](const pugi::xml_node& node, unsigned depth) {
        // Everything from the marker on is dropped, the closing tag included, so the caller writes
        // the closing tags itself.
        const std::string text = printed(node, depth);
        return text.substr(0, text.find("<wxtest-cases"));
    };
    std::string why;
    const bool written = write_whole(
        target_,
        [&](std::FILE* file) {
            pugi::xml_document doc;
            pugi::xml_node root = doc.append_child("testsuites");
            root.append_attribute("name") = "wxtest-batch";
            counts(root, tests, failures, errors, skipped, seconds);
            root.append_child("wxtest-cases");
            // The declaration is written by hand, since printing a node gives none.
            std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + opening(root, 0);
            bool good = std::fputs(head.c_str(), file) >= 0;
            for (Suite& s : suites_) {
                pugi::xml_document one;
                pugi::xml_node suite = one.append_child("testsuite");
                // Named by socket and serial: unique in the file, whatever MAC the cards show.
                set(suite.append_attribute("name"), unit_name(s.adapter));
                counts(suite, s.tests, s.failures, s.errors, s.skipped, s.seconds);
                suite.append_attribute("timestamp") =
                    junit_timestamp(s.started ? s.first_step : run_.start).c_str();
                set(suite.append_attribute("hostname"), run_.station);
                pugi::xml_node props = suite.append_child("properties");
                add_property(props, "base", base_text(s.adapter.base));
                add_property(props, "socket", base_text(s.adapter.base));
                add_property(props, "mac", s.adapter.mac);
                add_property(props, "width", s.adapter.width);
                add_property(props, "station", run_.station);
                add_property(props, "operator", run_.operator_id);
                add_property(props, "serial", s.adapter.serial);
                add_property(props, "verdict", unit_verdict_name(s.adapter.verdict));
                if (!s.adapter.cause.empty()) add_property(props, "cause", s.adapter.cause);
                if (s.adapter.retest_confirmed) add_property(props, "retest_confirmed", "true");
                add_property(props, "run_uuid", run_.uuid);
                add_property(props, "program_version", run_.program_version);
                add_plan_properties(props, run_.plan);
                if (end.interrupted) add_property(props, "interrupted", "true");
                // As the report is written: the forwarder may still be at work.
                add_property(props, "exit_code", std::to_string(end.exit_code));
                if (!end.stored.empty()) add_property(props, "stored", end.stored);
                // Has to be the last child: properties added after the marker would be cut away
                // with it.
                suite.append_child("wxtest-cases");
                good = good && std::fputs(opening(suite, 1).c_str(), file) >= 0;
                // Back to the start, as the stream stands at its end after the last case; C also
                // requires a reposition between writing and reading. It clears the error flag too,
                // so the check below sees read errors only, those of writing having been caught as
                // the cases were spooled.
                std::rewind(s.spool);
                char buffer[65536];
                // Copied in blocks, so a long run's cases are not held in memory. After a failed
                // write, `good` stays false and the rest is read without being written.
                for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, s.spool)) > 0;)
                    good = good && std::fwrite(buffer, 1, n, file) == n;
                good = good && std::ferror(s.spool) == 0 && std::fputs("  </testsuite>\n", file) >= 0;
            }
            // The last check also catches an error the stream recorded earlier.
            return good && std::fputs("</testsuites>\n", file) >= 0 && std::ferror(file) == 0;
        },
        why, pipe_waits_);
    if (!written) fail(why);
}

}   // namespace report
