#include "batch/steps.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "app/settings.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "diag/advanced.h"
#include "diag/basic.h"
#include "diag/isr.h"
#include "diag/panel.h"
#include "platform/batch_bench.h"

namespace batch {

namespace {

constexpr uint64_t ns_per_second = 1'000'000'000;
constexpr uint64_t ns_per_us = 1'000;
constexpr uint64_t us_per_second = 1'000'000;
constexpr uint64_t us_per_ms = 1'000;
// The basic diagnostic's box: the loopback test prints its marks and message on this row.
constexpr int16_t loopback_row = 9;

// The panel's rows the verdict looks at by what they show, found in the panel's table.
constexpr int tx_count_index = panel_row_index("TX  Count  ");
constexpr int rx_count_index = panel_row_index("RX  Count  ");
constexpr int soft_crc_index = panel_row_index("SOFT CRC   ");
static_assert(tx_count_index >= 0 && rx_count_index >= 0 && soft_crc_index >= 0);

// A counter's name in the records: its panel label without the trailing blanks.
std::string counter_name(const PanelRow& row) {
    std::string name = row.label;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

const PanelRow* panel_row_named(const std::string& name) {
    for (const PanelRow& row : panel_rows)
        if (counter_name(row) == name) return &row;
    return nullptr;
}

uint64_t counter_value(const report::StepRecord& step, const PanelRow& row) {
    const std::string name = counter_name(row);
    for (const report::Counter& c : step.counters)
        if (c.name == name) return c.value;
    return 0;
}

// The settings record as wxtest starts with it, then what the options and the step change.
void prepare_settings(const PlannedStep& planned, const Options& options) {
    reset_test_settings();
    TestSettings& ts = test_settings;
    ts.packets_per_transmit = options.in_flight;
    ts.rx_check_mode = options.soft_crc ? 1 : 0;
    ts.start_length = planned.size.start;
    ts.end_length = planned.size.end;
    ts.length_step = planned.size.step;
    ts.operation_mode = planned.mode;
    ts.direct_test = true;
}

std::string result_message(const BasicResult& result) {
    char text[basic_message_size];
    basic_result_message(result, text);
    return text;
}

void run_basic(report::StepRecord& record, const BasicResult& result, uint32_t exit_bit) {
    record.message = result_message(result);
    record.verdict = result.code == 0 ? report::Verdict::Pass : report::Verdict::Fail;
    record.exit_bits = result.code == 0 ? 0 : exit_bit;
}

void run_reset_values(report::StepRecord& record) {
    batch_bench::Step screen;
    reset_value_test();
    run_basic(record, reset_value_result, exit_reset_values);
}

void run_loopback(report::StepRecord& record) {
    batch_bench::Step screen;
    loopback_test(loopback_row);
    run_basic(record, loopback_result, exit_loopback);
}

std::vector<report::Counter> panel_counters() {
    std::vector<report::Counter> counters;
    for (const PanelRow& row : panel_rows) counters.push_back({counter_name(row), row.value(run_counters)});
    return counters;
}

// Counters whose change an interval reports: every row that counts, not the two sizes.
// previous holds each row's value at the interval before, in the table's order.
std::vector<report::Counter> interval_changes(std::array<uint32_t, panel_row_count>& previous) {
    std::vector<report::Counter> changes;
    for (int i = 0; i < panel_row_count; ++i) {
        const PanelRow& row = panel_rows[i];
        const uint32_t now = row.value(run_counters);
        if (!row.size_field) changes.push_back({counter_name(row), static_cast<uint32_t>(now - previous[i])});
        previous[i] = now;
    }
    return changes;
}

// The run keeps its window in its own record; the step's stopping key is timed from
// its opening.
bool run_window_opened(uint64_t& opened_ns) {
    if (!run_record.window_opened) return false;
    opened_ns = run_record.start_us * ns_per_us;
    return true;
}

uint64_t counted_bytes(uint32_t kbytes, uint16_t remainder) { return uint64_t{kbytes} * 1024 + remainder; }

void run_advanced(const PlannedStep& planned, const StepContext& context, report::StepRecord& record) {
    const Options& options = context.options;
    record.limits = {options.max_errors, options.min_ratio, options.in_flight, options.soft_crc};

    std::array<uint32_t, panel_row_count> previous{};
    batch_bench::Step screen;
    screen.end_run_after(uint64_t{options.seconds} * ns_per_second, run_window_opened, context.stop,
                         [&](uint64_t second) {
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
    const uint64_t window_us = run_window_us(run_record);
    record.counters = panel_counters();
    record.tx_bytes = counted_bytes(rc.tx_kbytes, rc.tx_byte_remainder);
    record.rx_bytes = counted_bytes(rc.rx_kbytes, rc.rx_byte_remainder);
    record.elapsed_ms = window_us / us_per_ms;
    if (window_us > 0) {
        record.bytes_per_s = double(record.rx_bytes) * double(us_per_second) / double(window_us);
        // The last frame's gap may reach past the key; the wire is never busier than full.
        record.ratio = std::min(1.0, double(run_record.wire_ns) / (double(window_us) * double(ns_per_us)));
    }
    judge_advanced(record);
    if (screen.stopped()) {
        record.verdict = report::Verdict::Interrupted;
        record.message = "interrupted after " + std::to_string(record.elapsed_ms) + " ms";
    }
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
    const uint64_t tx = counter_value(step, panel_rows[tx_count_index]);
    const uint64_t rx = counter_value(step, panel_rows[rx_count_index]);
    if (tx == 0) add_reason(step, "no frame sent", exit_advanced);
    else if (tx > rx + limits.in_flight)
        add_reason(step, "lost " + std::to_string(tx - rx) + " frames", exit_advanced);
    // The software check counts only when it was asked for.
    for (const report::Counter& counter : step.counters) {
        const PanelRow* row = panel_row_named(counter.name);
        const bool judged =
            row != nullptr && row->error_counter && (row != &panel_rows[soft_crc_index] || limits.soft_crc);
        if (judged && counter.value > limits.max_errors)
            add_reason(step, counter.name + " " + std::to_string(counter.value), exit_advanced);
    }
    if (limits.min_ratio > 0 && step.ratio < limits.min_ratio) {
        char text[48];
        std::snprintf(text, sizeof text, "ratio %.3f below %.3f", step.ratio, limits.min_ratio);
        add_reason(step, text, exit_ratio);
    }
    step.verdict = step.exit_bits == 0 ? report::Verdict::Pass : report::Verdict::Fail;
    if (step.exit_bits == 0) step.message = "PASS";
}

report::StepRecord run_step(const PlannedStep& planned, const StepContext& context) {
    report::StepRecord record;
    record.iteration = context.iteration;
    record.test = test_name(planned.test);
    if (planned.test == TestKind::Advanced) {
        record.mode = planned.mode;
        record.size_start = planned.size.start;
        record.size_end = planned.size.end;
        record.size_step = planned.size.step;
    }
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
