/*
 * Gathers the whole run in memory and turns it into one XML document when the run ends. Each unit
 * has a suite, found by its I/O base through suite_of(), to which its steps are added as they
 * come; the suites keep the order in which the units were first seen. run_start() has to come
 * before run_end(), which takes station, operator and plan from the stored run. Nothing reaches
 * the disk before run_end(), so a failure to write shows in ok() only after it.
 */
#include "report/junit.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>

namespace report {

namespace {

// Converts to fractional seconds whatever the clock's tick is: a step of 1500 ms gives 1.5.
double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The node is a handle, so passing it by value still changes the document. pugixml copies the
// text, which is why temporary strings may be passed.
void add_property(pugi::xml_node properties, const char* name, const std::string& value) {
    pugi::xml_node p = properties.append_child("property");
    p.append_attribute("name") = name;
    p.append_attribute("value") = value.c_str();
}

// An I/O base as it is written on the card and in WXTEST_SIM: "0x300".
std::string base_text(uint16_t base) {
    // The longest text is "0xFFFF", six characters and the terminator, so eight bytes are enough
    // for any 16-bit base.
    char text[8];
    std::snprintf(text, sizeof text, "0x%X", base);
    return text;
}

// Six significant digits: 0.98765432 becomes "0.987654", and 1234567 becomes "1.23457e+06". Counts
// go through std::to_string instead, so that they keep every digit.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// Repeats the unit's and the station's details on each testcase, so that one can be understood
// without its suite.
void add_step_properties(pugi::xml_node testcase, const RunInfo& run, const AdapterRecord& adapter,
                         const StepRecord& step) {
    pugi::xml_node props = testcase.append_child("properties");
    add_property(props, "base", base_text(adapter.base));
    add_property(props, "mac", adapter.mac);
    add_property(props, "station", run.station);
    add_property(props, "serial", adapter.serial);
    add_property(props, "verdict", verdict_name(step.verdict));
    add_property(props, "message", step.message);
    // The figures below are written for advanced steps only; other tests end with their verdict
    // and message.
    if (step.test != "advanced") return;
    for (const Counter& c : step.counters) add_property(props, c.name.c_str(), std::to_string(c.value));
    add_property(props, "tx_bytes", std::to_string(step.tx_bytes));
    add_property(props, "rx_bytes", std::to_string(step.rx_bytes));
    add_property(props, "elapsed_ms", std::to_string(step.elapsed_ms));
    add_property(props, "bytes_per_s", number(step.bytes_per_s));
    add_property(props, "ratio", number(step.ratio));
    add_property(props, "max_errors", std::to_string(step.limits.max_errors));
    add_property(props, "min_ratio", number(step.limits.min_ratio));
    add_property(props, "marginal", step.marginal ? "true" : "false");
    // The prefix keeps a measurement's outcome apart from a counter or figure of the same name
    // above.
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

// The iteration at the end tells repeats of a step apart: the third pass of a test other than
// "advanced" is its name followed by " #3".
std::string step_case_name(const StepRecord& step) {
    std::string name = step.test;
    if (step.test == "advanced") name += " mode " + std::to_string(step.mode) + " size " + size_text(step);
    return name + " #" + std::to_string(step.iteration);
}

JUnitSink::JUnitSink(std::string path) : path_(std::move(path)) {}

// Finds the unit's suite by base alone, or adds one. The reference points into suites_ and is good
// only until the next suite is added, so callers use it at once and do not keep it.
JUnitSink::Suite& JUnitSink::suite_of(const AdapterRecord& adapter) {
    for (Suite& s : suites_)
        if (s.adapter.base == adapter.base) return s;
    suites_.push_back({adapter, {}});
    return suites_.back();
}

void JUnitSink::run_start(const RunInfo& run) { run_ = run; }

// Called for its side effect: the suite exists from here on, so a unit that never runs a step
// still appears, with 0 tests.
void JUnitSink::adapter(const AdapterRecord& adapter) { suite_of(adapter); }

// Replaces the record taken when the unit was first seen, as the verdict is known only now. The
// suite was found by the same base, so its key and its steps stay as they are.
void JUnitSink::unit_end(const UnitRecord& unit) { suite_of(unit).adapter = unit; }

void JUnitSink::step(const AdapterRecord& adapter, const StepRecord& step) {
    suite_of(adapter).steps.push_back(step);
}

void JUnitSink::run_end(const RunEnd& end) {
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("testsuites");
    root.append_attribute("name") = "wxtest-batch";
    size_t all_tests = 0, all_failures = 0, all_errors = 0;

    for (const Suite& s : suites_) {
        pugi::xml_node suite = root.append_child("testsuite");
        size_t failures = 0, errors = 0;
        double time = 0;
        for (const StepRecord& step : s.steps) {
            // Each comparison adds 0 or 1. A step that passed in its marginal band counts in
            // neither sum; it shows only in its "marginal" property.
            failures += step.verdict == Verdict::Fail;
            errors += step.verdict == Verdict::Interrupted;
            // The suite's time is the sum of its steps' times, so pauses between steps are not in
            // it.
            time += seconds_between(step.start, step.end);
        }
        // Named by socket and serial: unique in the file, whatever MAC the cards show.
        suite.append_attribute("name") = unit_name(s.adapter).c_str();
        suite.append_attribute("tests") = static_cast<unsigned long long>(s.steps.size());
        suite.append_attribute("failures") = static_cast<unsigned long long>(failures);
        suite.append_attribute("errors") = static_cast<unsigned long long>(errors);
        // No verdict handled here stands for a skipped step.
        suite.append_attribute("skipped") = 0;
        suite.append_attribute("time") = number(time).c_str();
        // The start of the run, the same for every suite, and not the time of the unit's first
        // step.
        suite.append_attribute("timestamp") = rfc3339_utc(run_.start).c_str();
        suite.append_attribute("hostname") = run_.station.c_str();
        pugi::xml_node props = suite.append_child("properties");
        add_property(props, "base", base_text(s.adapter.base));
        add_property(props, "socket", base_text(s.adapter.base));
        add_property(props, "mac", s.adapter.mac);
        add_property(props, "width", s.adapter.width);
        add_property(props, "station", run_.station);
        add_property(props, "operator", run_.operator_id);
        add_property(props, "serial", s.adapter.serial);
        add_property(props, "verdict", unit_verdict_name(s.adapter.verdict));
        add_property(props, "run_uuid", run_.uuid);
        add_property(props, "program_version", run_.program_version);
        add_plan_properties(props, run_.plan);
        if (end.interrupted) add_property(props, "interrupted", "true");

        for (const StepRecord& step : s.steps) {
            pugi::xml_node testcase = suite.append_child("testcase");
            testcase.append_attribute("name") = step_case_name(step).c_str();
            testcase.append_attribute("classname") = ("wxtest-batch." + base_text(s.adapter.base)).c_str();
            testcase.append_attribute("time") = number(seconds_between(step.start, step.end)).c_str();
            add_step_properties(testcase, run_, s.adapter, step);
            // A step that passed gets neither child element, which is how JUnit readers recognise
            // a pass.
            if (step.verdict == Verdict::Fail) {
                pugi::xml_node failure = testcase.append_child("failure");
                failure.append_attribute("message") = step.message.c_str();
                failure.append_attribute("type") = step.test.c_str();
            } else if (step.verdict == Verdict::Interrupted) {
                pugi::xml_node error = testcase.append_child("error");
                error.append_attribute("message") = ("interrupted: " + step.message).c_str();
                error.append_attribute("type") = "interrupted";
            }
        }
        all_tests += s.steps.size();
        all_failures += failures;
        all_errors += errors;
    }
    // The totals are known only after the loop. Attributes can still be added once the root has
    // children, because the document is serialised later.
    root.append_attribute("tests") = static_cast<unsigned long long>(all_tests);
    root.append_attribute("failures") = static_cast<unsigned long long>(all_failures);
    root.append_attribute("errors") = static_cast<unsigned long long>(all_errors);

    // Aside, then renamed over the target: a reader finds the old file, the new one, or
    // none, never half of one.
    const std::string aside = path_ + ".part" + std::to_string(getpid());
    // The process number in the name keeps two runs with the same target from writing into one
    // temporary file. It lies beside the target, so the rename stays within one directory.
    if (!doc.save_file(aside.c_str(), "  ", pugi::format_default, pugi::encoding_utf8)) {
        error_ = "cannot write " + path_ + ": " + std::strerror(errno);
        std::remove(aside.c_str());
        return;
    }
    // Until this succeeds an earlier report at the path is untouched; on failure the temporary
    // file is removed, so none is left behind.
    if (std::rename(aside.c_str(), path_.c_str()) != 0) {
        error_ = "cannot write " + path_ + ": " + std::strerror(errno);
        std::remove(aside.c_str());
    }
}

}   // namespace report
