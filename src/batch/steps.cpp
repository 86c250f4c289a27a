#include "batch/steps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/settings.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "diag/advanced.h"
#include "diag/basic.h"
#include "diag/isr.h"
#include "platform/batch_bench.h"

namespace batch {

namespace {

constexpr uint64_t ns_per_second = 1'000'000'000;
constexpr uint64_t ns_per_ms = 1'000'000;
// The basic diagnostic's box: the loopback test prints its marks and message on this row,
// the message from this column.
constexpr int loopback_row = 9;
constexpr int message_column = 66;
constexpr int message_last_column = 79;

// The panel's rows, in panel order, by label: what each shows and how the batch judges it.
enum class Role { Figure, Count, Error, SoftCrc };
struct PanelRow {
    const char* name;
    Role role;
    uint32_t (*value)(const RunCounters&);
};
constexpr PanelRow panel_rows[] = {
    {"TX  Size", Role::Figure, [](const RunCounters& c) -> uint32_t { return c.tx_length & 0xFFFF; }},
    {"TX  Count", Role::Count, [](const RunCounters& c) -> uint32_t { return c.tx_done_count; }},
    {"RX  Size", Role::Figure, [](const RunCounters& c) -> uint32_t { return c.last_rx_length; }},
    {"RX  Count", Role::Count, [](const RunCounters& c) -> uint32_t { return c.rx_frame_count; }},
    {"HW   CRC", Role::Error, [](const RunCounters& c) -> uint32_t { return c.hw_crc_error_count; }},
    {"TX Colli", Role::Error, [](const RunCounters& c) -> uint32_t { return c.tx_collision_count; }},
    {"Exce Col", Role::Error, [](const RunCounters& c) -> uint32_t { return c.excess_collision_count; }},
    {"SOFT CRC", Role::SoftCrc, [](const RunCounters& c) -> uint32_t { return c.soft_crc_error_count; }},
    {"FIFO Over", Role::Error, [](const RunCounters& c) -> uint32_t { return c.fifo_overflow_count; }},
    {"AligmentErr", Role::Error, [](const RunCounters& c) -> uint32_t { return c.alignment_error_count; }},
    {"PhysicalErr", Role::Error, [](const RunCounters& c) -> uint32_t { return c.physical_error_count; }},
    {"WatchDog", Role::Error, [](const RunCounters& c) -> uint32_t { return c.watchdog_count; }},
    {"Late Collis", Role::Error, [](const RunCounters& c) -> uint32_t { return c.late_collision_count; }},
    {"Multicast F", Role::Count, [](const RunCounters& c) -> uint32_t { return c.multicast_count; }},
    {"Runt Frame", Role::Error, [](const RunCounters& c) -> uint32_t { return c.runt_count; }},
};
constexpr size_t tx_count_row = 1;
constexpr size_t rx_count_row = 3;

// The settings record as wxtest starts with it, then what the options and the step change.
void prepare_settings(const PlannedStep& planned, const Options& options) {
    const char* argv[] = {PROGRAM_NAME};
    parse_command_line(1, argv);
    TestSettings& ts = test_settings;
    ts.packets_per_transmit = options.in_flight;
    ts.rx_check_mode = options.soft_crc ? 1 : 0;
    ts.start_length = planned.size.start;
    ts.end_length = planned.size.end;
    ts.length_step = planned.size.step;
    ts.operation_mode = planned.mode;
    ts.direct_test = true;
}

std::string reset_value_message(int16_t code) {
    if (code == 0) return "PASS";
    char text[24];
    std::snprintf(text, sizeof text, "REG_%02X ERR", static_cast<unsigned>(code - 1));
    return text;
}

void run_reset_values(report::StepRecord& record) {
    batch_bench::Step screen;
    const int16_t code = reset_value_test();
    record.message = reset_value_message(code);
    record.verdict = code == 0 ? report::Verdict::Pass : report::Verdict::Fail;
    record.exit_bits = code == 0 ? 0 : exit_reset_values;
}

void run_loopback(report::StepRecord& record) {
    batch_bench::Step screen;
    const int16_t code = loopback_test(loopback_row);
    record.message = code == 0 ? "PASS" : screen.text(loopback_row, message_column, message_last_column);
    record.verdict = code == 0 ? report::Verdict::Pass : report::Verdict::Fail;
    record.exit_bits = code == 0 ? 0 : exit_loopback;
}

std::vector<report::Counter> panel_counters() {
    std::vector<report::Counter> counters;
    for (const PanelRow& row : panel_rows) counters.push_back({row.name, row.value(run_counters)});
    return counters;
}

// Counters whose change an interval reports: every row that counts, not the two sizes.
std::vector<report::Counter> interval_changes(std::vector<report::Counter>& previous) {
    std::vector<report::Counter> now = panel_counters();
    std::vector<report::Counter> changes;
    for (size_t i = 0; i < std::size(panel_rows); ++i)
        if (panel_rows[i].role != Role::Figure)
            changes.push_back({now[i].name, static_cast<uint32_t>(now[i].value - previous[i].value)});
    previous = now;
    return changes;
}

uint64_t counted_bytes(uint32_t kbytes, uint16_t remainder) { return uint64_t{kbytes} * 1024 + remainder; }

void run_advanced(const PlannedStep& planned, const StepContext& context, report::StepRecord& record) {
    const Options& options = context.options;
    record.limits = {options.max_errors, options.min_ratio, options.in_flight, options.soft_crc};

    std::vector<report::Counter> previous = panel_counters();
    for (report::Counter& c : previous) c.value = 0;

    batch_bench::Step screen;
    screen.end_run_after(uint64_t{options.seconds} * ns_per_second, context.stop, [&](uint64_t second) {
        if (!context.interval) return;
        report::IntervalRecord interval;
        interval.iteration = context.iteration;
        interval.mode = planned.mode;
        interval.second = second;
        interval.changes = interval_changes(previous);
        context.interval(interval);
    });
    run_advanced_diagnostic(1);

    const RunCounters& rc = run_counters;
    const uint64_t window_ns = screen.window().length_ns();
    record.counters = panel_counters();
    record.tx_bytes = counted_bytes(rc.tx_kbytes, rc.tx_byte_remainder);
    record.rx_bytes = counted_bytes(rc.rx_kbytes, rc.rx_byte_remainder);
    record.elapsed_ms = window_ns / ns_per_ms;
    if (window_ns > 0) {
        record.bytes_per_s = double(record.rx_bytes) * double(ns_per_second) / double(window_ns);
        const double wire = double(sweep_wire_ns(planned.size, rc.tx_done_count, planned.mode));
        // The last frame's gap may reach past the key; the wire is never busier than full.
        record.ratio = std::min(1.0, wire / double(window_ns));
    }
    judge_advanced(record);
    if (screen.stopped()) {
        record.verdict = report::Verdict::Interrupted;
        record.message = "interrupted after " + std::to_string(record.elapsed_ms) + " ms";
    }
}

// "0.9966 below 0.997": the figure and its limit each to the fewest decimals (three at
// least) at which the two differ, so that the message never reads as a limit met.
std::string figure_below(double figure, double limit) {
    char a[40], b[40];
    for (int decimals = 3;; ++decimals) {
        std::snprintf(a, sizeof a, "%.*f", decimals, figure);
        std::snprintf(b, sizeof b, "%.*f", decimals, limit);
        if (std::strcmp(a, b) != 0 || decimals >= 17) break;
    }
    // The limit as it was given: without the zeros that only line it up with the figure.
    std::string shown = b;
    while (shown.size() > 1 && shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    return std::string(a) + " below " + shown;
}

void add_reason(report::StepRecord& step, const std::string& reason, uint32_t bit) {
    if (!step.message.empty()) step.message += "; ";
    step.message += reason;
    step.exit_bits |= bit;
}

}   // namespace

void judge_advanced(report::StepRecord& step) {
    step.message.clear();
    step.exit_bits = 0;
    const report::Limits& limits = step.limits;
    const uint64_t tx = step.counters.size() > tx_count_row ? step.counters[tx_count_row].value : 0;
    const uint64_t rx = step.counters.size() > rx_count_row ? step.counters[rx_count_row].value : 0;
    if (tx == 0) add_reason(step, "no frame sent", exit_advanced);
    else if (tx > rx + limits.in_flight)
        add_reason(step, "lost " + std::to_string(tx - rx) + " frames", exit_advanced);
    for (size_t i = 0; i < step.counters.size() && i < std::size(panel_rows); ++i) {
        const bool judged =
            panel_rows[i].role == Role::Error || (panel_rows[i].role == Role::SoftCrc && limits.soft_crc);
        if (judged && step.counters[i].value > limits.max_errors)
            add_reason(step, step.counters[i].name + " " + std::to_string(step.counters[i].value),
                       exit_advanced);
    }
    if (limits.min_ratio > 0 && step.ratio < limits.min_ratio)
        add_reason(step, "ratio " + figure_below(step.ratio, limits.min_ratio), exit_ratio);
    step.verdict = step.exit_bits == 0 ? report::Verdict::Pass : report::Verdict::Fail;
    if (step.exit_bits == 0) step.message = "PASS";
}

report::StepRecord step_identity(const PlannedStep& planned, uint32_t iteration) {
    report::StepRecord record;
    record.iteration = iteration;
    record.test = test_name(planned.test);
    if (planned.test == TestKind::Advanced) {
        record.mode = planned.mode;
        record.size_start = planned.size.start;
        record.size_end = planned.size.end;
        record.size_step = planned.size.step;
    }
    return record;
}

report::StepRecord run_step(const PlannedStep& planned, const StepContext& context) {
    report::StepRecord record = step_identity(planned, context.iteration);
    prepare_settings(planned, context.options);
    // Each step starts from the adapter as the probe found it and the transmit pattern as
    // the program lays it down, whatever the step before left there.
    adapter_info = context.adapter;
    fill_tx_pattern(adapter_info.mac_address);

    record.start = report::Clock::now();
    switch (planned.test) {
    case TestKind::ResetValues: run_reset_values(record); break;
    case TestKind::Loopback: run_loopback(record); break;
    case TestKind::Advanced: run_advanced(planned, context, record); break;
    }
    record.end = report::Clock::now();
    // A basic test is short and runs to its end; when a signal came meanwhile it is the
    // step in progress and is reported as interrupted, with the message it gave.
    if (planned.test != TestKind::Advanced && context.stop != nullptr && *context.stop != 0)
        record.verdict = report::Verdict::Interrupted;
    if (record.verdict == report::Verdict::Interrupted) record.exit_bits = 0;
    return record;
}

}   // namespace batch
