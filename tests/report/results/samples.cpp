/*
 * Builds the records of a made-up run and the texts that tests compare with what a database gives
 * back. A run, its adapter, its steps and its end are separate records that share no state, so a
 * caller can send them in whatever number it needs. Steps depend only on their arguments, so a
 * test can compute the expected figures itself, while the run's start and end take the current
 * time.
 */
#include "report/results/samples.h"

#include <fstream>
#include <regex>
#include <sstream>

#include "report/results/support.h"
#include "report/schema.h"

namespace report_test {
namespace {

// The order matters: sample_step sets entries 1, 3 and 4 by index.
constexpr const char* counter_names[] = {"TX Size",     "TX Count",    "RX Size",     "RX Count",
                                         "HW CRC",      "TX Colli",    "Exce Col",    "SOFT CRC",
                                         "FIFO Over",   "AligmentErr", "PhysicalErr", "WatchDog",
                                         "Late Collis", "Multicast F", "Runt Frame"};

// A fixed instant, so that every figure read back is known: 2026-12-24T06:00:00Z.
report::Clock::time_point at_second(int64_t second) {
    return report::Clock::time_point(std::chrono::seconds(1798092000 + second));
}

}   // namespace

report::RunInfo sample_run(const std::string& station, const std::string& db_target) {
    report::RunInfo run;
    run.program_version = "1.4.0";
    run.station = station;
    run.options = {{"tests", "basic,advanced"}, {"modes", "all"}, {"sizes", "rfc2544"}, {"db", db_target}};
    run.bench = "base=300 fault=wire-noise:50";
    run.start = report::Clock::now();
    return run;
}

report::AdapterRecord sample_adapter(const std::string& serial) {
    return {0x300, "02:00:57:58:73:00", "word", serial};
}

report::StepRecord sample_step(uint32_t i, uint32_t fail_every, size_t message_bytes) {
    report::StepRecord step;
    step.iteration = i;
    bool failed = fail_every != 0 && i % fail_every == 0;
    step.verdict = failed ? report::Verdict::Fail : report::Verdict::Pass;
    step.start = at_second(10 * i);
    step.end = at_second(10 * i + 5);
    if (i <= 2) {
        step.test = i == 1 ? "reset-values" : "loopback";
        step.message = failed ? "REG_08 ERR" : "PASS";
        step.exit_bits = failed ? (i == 1 ? 4 : 8) : 0;
    } else {
        step.test = "advanced";
        // Modes cycle by 6 and lengths by 7, so a pair of them returns after 42 steps. Step 3 has
        // mode 1 and 60 bytes, step 10 has mode 2 and 60 bytes again.
        step.mode = static_cast<uint16_t>((i - 3) % 6 + 1);
        uint16_t length = sample_lengths[(i - 3) % 7];
        step.size_start = step.size_end = length;
        step.size_step = 1;
        step.message = failed ? "HW CRC 3 > 0" : "PASS";
        for (const char* name : counter_names) step.counters.push_back({name, 0});
        step.counters[1].value = step.counters[3].value = 1000 + i;
        // Matches the failure message above, which names this counter and the value 3.
        if (failed) step.counters[4].value = 3;
        step.limits = {0, 0.5, 2, true};
        // Widened before multiplying, to count in 64 bits; step 3 gives 60 * 1003 = 60180 bytes.
        step.tx_bytes = step.rx_bytes = uint64_t{length} * (1000 + i);
        step.elapsed_ms = 5000;
        step.bytes_per_s = 12345678.5;
        step.ratio = 0.984375;
        step.exit_bits = failed ? 16 : 0;
    }
    // Padding only lengthens: a message_bytes at or below the message's own length changes
    // nothing.
    if (message_bytes > step.message.size()) step.message.append(message_bytes - step.message.size(), 'x');
    return step;
}

report::RunEnd sample_end(bool interrupted) {
    report::RunEnd end;
    end.verdict = interrupted ? report::Verdict::Interrupted : report::Verdict::Pass;
    // 143 is 128 + 15, the status a shell shows for a program ended by SIGTERM.
    end.exit_code = interrupted ? 143 : 0;
    end.interrupted = interrupted;
    end.end = report::Clock::now();
    return end;
}

std::vector<std::string> without_trailing_zeros(const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    // The first pattern turns "0.500|2.000" into "0.5|2.", the second then drops the bare point:
    // "0.5|2". Whole numbers such as "100" have no point and stay as they are.
    std::regex trailing(R"((\d\.\d*?)0+(\||$))"), bare_point(R"((\d)\.(\||$))");
    for (const std::string& row : rows) {
        std::string text = row;
        for (int pass = 0; pass < 2; ++pass) text = std::regex_replace(text, trailing, "$1$2");
        out.push_back(std::regex_replace(text, bare_point, "$1$2"));
    }
    return out;
}

std::vector<std::string> documented_queries() {
    std::ifstream in(source_dir() + "/doc/databases.md");
    std::stringstream text;
    text << in.rdbuf();
    std::string doc = text.str();
    // Without the heading, or without the file, the result is empty.
    size_t section = doc.find("## Results database");
    std::vector<std::string> out;
    for (size_t at = doc.find("```sql\n", section); section != std::string::npos && at != std::string::npos;
         at = doc.find("```sql\n", at)) {
        // 7 is the length of the opening fence with its newline, so the query starts on its own
        // first line.
        at += 7;
        size_t end = doc.find("```", at);
        out.push_back(doc.substr(at, end - at));
        at = end + 3;
    }
    return out;
}

std::string newest_version() { return std::to_string(report::results_schema_version); }

std::vector<std::string> every_version() {
    std::vector<std::string> out;
    for (int version = 1; version <= report::results_schema_version; ++version)
        out.push_back(std::to_string(version));
    return out;
}

}   // namespace report_test
