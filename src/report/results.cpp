/*
 * Turns the values of a run's records into the words and texts that reports show and the database
 * stores. The functions share no state. Stored rows carry these same words, so a changed word
 * would no longer match the rows written before it.
 */
#include "report/results.h"

#include <cstdio>
#include <ctime>

namespace report {

const char* verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::Pass: return "pass";
    case Verdict::Fail: return "fail";
    case Verdict::Interrupted: return "interrupted";
    }
    // A value outside the enumerators ends up here and reads as "fail", so it cannot be taken for
    // a pass.
    return "fail";
}

const char* outcome_name(Outcome outcome) {
    switch (outcome) {
    case Outcome::Pass: return "pass";
    case Outcome::Marginal: return "marginal";
    case Outcome::Fail: return "fail";
    }
    return "fail";
}

const char* unit_verdict_name(UnitVerdict verdict) {
    switch (verdict) {
    case UnitVerdict::Pass: return "pass";
    case UnitVerdict::Marginal: return "marginal";
    case UnitVerdict::Fail: return "fail";
    case UnitVerdict::Interrupted: return "interrupted";
    }
    return "fail";
}

std::string unit_name(const UnitRecord& unit) {
    char base[8];
    // The base has 16 bits, so at most four hex digits and the end mark go into the buffer: 0x300
    // gives "300".
    std::snprintf(base, sizeof base, "%X", unit.base);
    return unit.serial.empty() ? std::string(base) : std::string(base) + " " + unit.serial;
}

std::string PlanInfo::title() const {
    std::string text = name == "command line" ? name : "plan " + name;
    return shortened ? text + ", shortened" : text;
}

std::string rfc3339_utc(Clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Whole seconds go through the calendar and the rest is printed apart: 1500 ms gives second 1
    // and ".500".
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

namespace {

std::string lengths_text(const StepRecord& step, int added) {
    // The sum is an int, so adding the FCS to a large 16-bit length does not wrap.
    auto shown = [added](uint16_t length) { return std::to_string(length + added); };
    if (!step.lengths.empty()) {
        std::string out;
        for (uint16_t length : step.lengths) out += (out.empty() ? "" : ",") + shown(length);
        return out;
    }
    if (step.size_start == step.size_end) return shown(step.size_start);
    // The step is a distance between lengths, so nothing is added to it: 60-1514/1 with 4 added
    // reads "64-1518/1".
    return shown(step.size_start) + "-" + shown(step.size_end) + "/" + std::to_string(step.size_step);
}

}   // namespace

std::string size_text(const StepRecord& step) { return lengths_text(step, 0); }

std::string wire_size_text(const StepRecord& step) { return lengths_text(step, fcs_bytes); }

}   // namespace report
