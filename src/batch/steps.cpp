#include "batch/steps.h"

#include <algorithm>
#include <cstdio>

#include "batch/measurements.h"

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

// The settings record as wxtest starts with it, then what the plan's step changes.
void prepare_settings(const PlannedStep& planned) {
    const char* argv[] = {PROGRAM_NAME};
    parse_command_line(1, argv);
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

// The lower bound the plan puts on the ratio, as the step's record of its rules keeps it.
double ratio_low(const PlanStep& step) {
    for (const NamedLimit& l : step.limits)
        if (l.name == "ratio" && l.bounds.low) return *l.bounds.low;
    return 0;
}

void run_advanced(const PlannedStep& planned, const StepContext& context, report::StepRecord& record) {
    const PlanStep& step = *planned.step;
    record.limits = {step.max_errors, ratio_low(step), step.in_flight, step.soft_crc};

    std::vector<report::Counter> previous = panel_counters();
    for (report::Counter& c : previous) c.value = 0;

    batch_bench::Step screen;
    screen.end_run_after(uint64_t{step.seconds} * ns_per_second, context.stop, [&](uint64_t second) {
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
        const double wire =
            double(step.lengths.empty() ? sweep_wire_ns(planned.size, rc.tx_done_count, planned.mode)
                                        : sequence_wire_ns(step.lengths, rc.tx_done_count, planned.mode));
        // The last frame's gap may reach past the key; the wire is never busier than full.
        record.ratio = std::min(1.0, wire / double(window_ns));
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
    for (const PanelRow& row : panel_rows) {
        if (row.role == Role::Figure) continue;
        const CounterRole role = row.role == Role::Error     ? CounterRole::Error
                                 : row.role == Role::SoftCrc ? CounterRole::SoftCrc
                                                             : CounterRole::Count;
        rows.push_back({collapse_blanks(row.name), role});
    }
    return rows;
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
        record.lengths = planned.step->lengths;
        if (!record.lengths.empty()) {
            record.size_start = *std::min_element(record.lengths.begin(), record.lengths.end());
            record.size_end = *std::max_element(record.lengths.begin(), record.lengths.end());
            record.size_step = 0;
        }
    }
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
    if (record.verdict == report::Verdict::Interrupted) record.exit_bits = 0;
    return record;
}

}   // namespace batch
