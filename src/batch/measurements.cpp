/*
 * Turns a step's counters and figures into measurements, a verdict and one message. Each value is
 * held against its bounds in judge_value, and reason() then tests the sides in the same order, so
 * the wording names the bound that decided the outcome. Failures pass through add_failure, which
 * sets the exit bits the verdict is read from. Marginal reasons are gathered apart and reach the
 * message only when no bit is set.
 */
#include "batch/measurements.h"

#include <cstdio>
#include <cstring>

#include "batch/steps.h"
#include "report/causes.h"

namespace batch {

namespace {

constexpr const char* ratio_name = "ratio";
constexpr const char* bytes_per_s_name = "bytes_per_s";

// "0.9966 below 0.997": the value and its bound each to the fewest decimals (three at
// least for a ratio, none for rates and counts) at which the two differ, so that a message
// never reads as a bound met; the bound as it was given, without the zeros that only line
// it up with the value.
std::string value_against(const report::Measurement& m, double value, double bound, const char* words) {
    char text[64], other[64];
    // For 0.9966 against 0.997, three decimals give 0.997 twice and four give 0.9966 and 0.9970,
    // so the loop stops at four. The cap of 17 ends it for values whose digits agree that far.
    for (int decimals = m.unit == "ratio" ? 3 : 0;; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        std::snprintf(other, sizeof other, "%.*f", decimals, bound);
        if (std::strcmp(text, other) != 0 || decimals >= 17) break;
    }
    std::string shown = other;
    // Zeros may go only after a point: without this test a bound of 100 would be cut to 1.
    if (shown.find('.') != std::string::npos) {
        while (shown.back() == '0') shown.pop_back();
        if (shown.back() == '.') shown.pop_back();
    }
    return text + std::string(words) + shown;
}

// "ratio 0.900 below 0.95", "HW CRC 3 above 0", "ratio 0.993 below marginal 0.995".
std::string reason(const report::Measurement& m) {
    const report::Bounds& b = m.limits;
    struct Side {
        const std::optional<double>& bound;
        bool below;
        const char* words;
    };
    // Failing bounds stand before marginal ones: a value below both low and marginal_low is worded
    // by low, the bound that failed it.
    const Side sides[] = {{b.low, true, " below "},
                          {b.high, false, " above "},
                          {b.marginal_low, true, " below marginal "},
                          {b.marginal_high, false, " above marginal "}};
    for (const Side& s : sides)
        if (s.bound && (s.below ? m.value < *s.bound : m.value > *s.bound))
            return m.name + " " + value_against(m, m.value, *s.bound, s.words);
    return m.name;
}

// The first entry with the name wins. The pointer leads into the caller's vector, so it holds only
// while that vector is unchanged.
const NamedLimit* find_limit(const std::vector<NamedLimit>& limits, const std::string& name) {
    for (const NamedLimit& l : limits)
        if (l.name == name) return &l;
    return nullptr;
}

uint64_t counter_value(const report::StepRecord& step, const std::string& name) {
    for (const report::Counter& c : step.counters)
        if (collapse_blanks(c.name) == name) return c.value;
    // A counter the step does not carry reads as 0, so a step without a TX Count is judged as
    // having sent nothing.
    return 0;
}

void add_reason(std::string& message, const std::string& reason) {
    if (!message.empty()) message += "; ";
    message += reason;
}

// The step's cause is its first reason's, as its message names them.
void add_failure(report::StepRecord& step, std::string& failures, const std::string& reason,
                 report::CauseId cause, uint32_t bit) {
    // Empty text marks the first failure, so this test has to come before the reason is added.
    if (failures.empty()) step.cause = report::cause_code(cause);
    add_reason(failures, reason);
    step.exit_bits |= bit;
}

}   // namespace

bool is_measurement_name(const std::string& name) {
    if (name == ratio_name || name == bytes_per_s_name) return true;
    for (const CounterRow& row : panel_counter_rows())
        if (row.name == name) return true;
    return false;
}

std::string measurement_names_text() {
    std::string out = std::string(ratio_name) + ", " + bytes_per_s_name;
    for (const CounterRow& row : panel_counter_rows()) out += ", \"" + row.name + "\"";
    return out;
}

report::Outcome judge_value(double value, const report::Bounds& b) {
    if ((b.low && value < *b.low) || (b.high && value > *b.high)) return report::Outcome::Fail;
    if ((b.marginal_low && value < *b.marginal_low) || (b.marginal_high && value > *b.marginal_high))
        return report::Outcome::Marginal;
    return report::Outcome::Pass;
}

void judge_advanced(report::StepRecord& step, const std::vector<NamedLimit>& limits) {
    const report::Limits& rules = step.limits;
    std::string failures, marginals;
    // add_failure only adds bits and sets the cause on a first failure, so values from an earlier
    // judgement would survive without these resets.
    step.exit_bits = 0;
    step.cause.clear();
    step.measurements.clear();

    // The rules that always apply: something completed, and nothing was lost beyond the
    // frames still in flight when the window closed.
    const uint64_t tx = counter_value(step, "TX Count");
    const uint64_t rx = counter_value(step, "RX Count");
    // With tx 100, rx 97 and in_flight 1, 100 > 98 fails as "lost 3 frames"; rx 99 would pass. The
    // message gives the whole difference, not just the excess.
    if (tx == 0)
        add_failure(step, failures, "no frame sent", report::CauseId::AdvancedNoFrame, exit_advanced);
    else if (tx > rx + rules.in_flight)
        add_failure(step, failures, "lost " + std::to_string(tx - rx) + " frames",
                    report::CauseId::AdvancedLostFrames, exit_advanced);

    auto measure = [&](const std::string& name, double value, const char* unit, report::Bounds fallback,
                       uint32_t bit) {
        const NamedLimit* limit = find_limit(limits, name);
        // A named limit replaces the fallback whole, even on sides it leaves unset: a plan limit
        // on ratio holding only marginal_low switches the min_ratio bound off.
        report::Measurement m{name, value, unit, limit ? limit->bounds : fallback, report::Outcome::Pass};
        m.outcome = judge_value(value, m.limits);
        if (m.outcome == report::Outcome::Fail) {
            add_failure(step, failures, reason(m), report::measurement_cause(name), bit);
        } else if (m.outcome == report::Outcome::Marginal) {
            add_reason(marginals, reason(m));
        }
        step.measurements.push_back(m);
    };

    report::Bounds ratio_rule;
    // An unset bound takes part in no comparison, so a min_ratio of 0 turns the rule off.
    if (rules.min_ratio > 0) ratio_rule.low = rules.min_ratio;
    measure(ratio_name, step.ratio, "ratio", ratio_rule, exit_ratio);
    measure(bytes_per_s_name, step.bytes_per_s, "B/s", {}, exit_advanced);
    // With max_errors 0 a single counted error fails the step, as 1 > 0. Rows without a rule are
    // still recorded, and only a named limit can fail them.
    for (const CounterRow& row : panel_counter_rows()) {
        report::Bounds rule;
        if (row.role == CounterRole::Error || (row.role == CounterRole::SoftCrc && rules.soft_crc))
            rule.high = double(rules.max_errors);
        measure(row.name, double(counter_value(step, row.name)), "frames", rule, exit_advanced);
    }

    step.verdict = step.exit_bits == 0 ? report::Verdict::Pass : report::Verdict::Fail;
    step.marginal = step.exit_bits == 0 && !marginals.empty();
    step.message = step.exit_bits != 0 ? failures : step.marginal ? "marginal: " + marginals : "PASS";
}

}   // namespace batch
