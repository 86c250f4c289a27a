#include "batch/steps.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "batch/measurements.h"
#include "report/causes.h"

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

// A counter's name in every record: its panel label with its runs of blanks collapsed, as
// the measurements and the plans' limits name it.
std::string counter_name(const PanelRow& row) { return collapse_blanks(row.label); }

// The cause of each check a basic test can fail, by BasicCheck.
constexpr report::CauseId basic_causes[] = {
    report::CauseId::Unclassified,          // passed: no cause
    report::CauseId::ResetValuesRegister,   // register_value
    report::CauseId::LoopbackTx,            // transmit
    report::CauseId::LoopbackNoFrame,       // no_frame
    report::CauseId::LoopbackStatus,        // status
    report::CauseId::LoopbackLength,        // length
    report::CauseId::LoopbackData,          // data
};
static_assert(std::size(basic_causes) == static_cast<size_t>(BasicCheck::data) + 1);

// The settings record as wxtest starts with it, then what the plan's step changes.
void prepare_settings(const PlannedStep& planned) {
    reset_test_settings();
    TestSettings& ts = test_settings;
    ts.direct_test = true;
    if (planned.test != TestKind::Advanced) return;
    const PlanStep& step = *planned.step;
    ts.packets_per_transmit = step.in_flight;
    ts.rx_check_mode = step.soft_crc ? 1 : 0;
    ts.tx_delay_count = step.pacing;
    ts.operation_mode = planned.mode;
    if (step.lengths.empty()) {
        ts.start_length = planned.size.start;
        ts.end_length = planned.size.end;
        ts.length_step = planned.size.step;
        return;
    }
    ts.length_sequence_count =
        static_cast<uint16_t>(std::min<size_t>(step.lengths.size(), length_sequence_max));
    std::copy_n(step.lengths.begin(), ts.length_sequence_count, ts.length_sequence);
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
    if (result.code != 0) record.cause = report::cause_code(basic_causes[static_cast<size_t>(result.check)]);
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

// The lower bound the plan puts on the ratio, as the step's record of its rules keeps it.
double ratio_low(const PlanStep& step) {
    for (const NamedLimit& l : step.limits)
        if (l.name == "ratio" && l.bounds.low) return *l.bounds.low;
    return 0;
}

void run_advanced(const PlannedStep& planned, const StepContext& context, report::StepRecord& record) {
    const PlanStep& step = *planned.step;
    record.limits = {step.max_errors, ratio_low(step), step.in_flight, step.soft_crc};

    std::array<uint32_t, panel_row_count> previous{};
    batch_bench::Step screen;
    screen.end_run_after(uint64_t{step.seconds} * ns_per_second, run_window_opened, context.stop,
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
    judge_advanced(record, step.limits);
    if (screen.stopped()) {
        record.verdict = report::Verdict::Interrupted;
        record.message = "interrupted after " + std::to_string(record.elapsed_ms) + " ms";
    }
}

}   // namespace

std::vector<CounterRow> panel_counter_rows() {
    std::vector<CounterRow> rows;
    const std::string soft_crc = "SOFT CRC";
    for (const PanelRow& row : panel_rows) {
        if (row.size_field) continue;
        const std::string name = collapse_blanks(row.label);
        const CounterRole role = !row.error_counter ? CounterRole::Count
                                 : name == soft_crc ? CounterRole::SoftCrc
                                                    : CounterRole::Error;
        rows.push_back({name, role});
    }
    return rows;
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
        record.lengths = planned.step->lengths;
        if (!record.lengths.empty()) {
            record.size_start = *std::min_element(record.lengths.begin(), record.lengths.end());
            record.size_end = *std::max_element(record.lengths.begin(), record.lengths.end());
            record.size_step = 0;
        }
    }
    return record;
}

report::StepRecord run_step(const PlannedStep& planned, const StepContext& context) {
    report::StepRecord record = step_identity(planned, context.iteration);
    prepare_settings(planned);
    // Each step starts from the adapter as the probe found it and the transmit pattern as
    // the program lays it down, whatever the step before left there.
    adapter_info = context.adapter;
    fill_tx_pattern(adapter_info.mac_address);

    record.start = report::Clock::now();
    switch (planned.test) {
    case TestKind::Identity: {
        BenchCard card{adapter_info.io_base, {}};
        std::copy_n(adapter_info.mac_address, card.mac.size(), card.mac.begin());
        run_identity(card, context.bench, context.plan, record);
        break;
    }
    case TestKind::ResetValues: run_reset_values(record); break;
    case TestKind::Loopback: run_loopback(record); break;
    case TestKind::Advanced: run_advanced(planned, context, record); break;
    }
    record.end = report::Clock::now();
    // A basic test is short and runs to its end; when a signal came meanwhile it is the
    // step in progress and is reported as interrupted, with the message it gave.
    if (planned.test != TestKind::Advanced && context.stop != nullptr && *context.stop != 0)
        record.verdict = report::Verdict::Interrupted;
    if (record.verdict == report::Verdict::Interrupted) {
        record.exit_bits = 0;
        record.cause.clear();
    }
    return record;
}

}   // namespace batch
