// The statistics panel of an advanced run, row by row: the label, where the row's value
// stands, the counter it shows and whether that counter counts errors. The panel's
// drawing, its refresh during the run and whoever reads the run's results afterwards all
// walk this one table, so a row is named, placed and read in one place.
#pragma once
#include <cstdint>

#include "diag/isr.h"

struct PanelRow {
    const char* label;   // 11 characters, trailing blanks included, at panel_label_column
    int16_t row;
    int16_t value_column;   // where stats_refresh prints the value
    bool size_field;        // a length: four hexadecimal digits; else a count: eight
    bool error_counter;     // counts frames in error (or an error of the transmitter)
    uint32_t (*value)(const RunCounters&);
};

constexpr int16_t panel_label_column = 4;
constexpr int16_t panel_label_length = 11;

// The first adapter column's cells span columns 18-25; a size is printed over their
// right half, so it reads "0000" and its four digits.
inline constexpr PanelRow panel_rows[] = {
    {"TX  Size   ", 8, 22, true, false,
     [](const RunCounters& c) -> uint32_t { return c.tx_length & 0xFFFF; }},
    {"TX  Count  ", 9, 18, false, false, [](const RunCounters& c) -> uint32_t { return c.tx_done_count; }},
    {"RX  Size   ", 10, 22, true, false, [](const RunCounters& c) -> uint32_t { return c.last_rx_length; }},
    {"RX  Count  ", 11, 18, false, false, [](const RunCounters& c) -> uint32_t { return c.rx_frame_count; }},
    {"HW   CRC   ", 12, 18, false, true,
     [](const RunCounters& c) -> uint32_t { return c.hw_crc_error_count; }},
    {"TX Colli   ", 13, 18, false, true,
     [](const RunCounters& c) -> uint32_t { return c.tx_collision_count; }},
    {"Exce Col   ", 14, 18, false, true,
     [](const RunCounters& c) -> uint32_t { return c.excess_collision_count; }},
    {"SOFT CRC   ", 15, 18, false, true,
     [](const RunCounters& c) -> uint32_t { return c.soft_crc_error_count; }},
    {"FIFO Over  ", 16, 18, false, true,
     [](const RunCounters& c) -> uint32_t { return c.fifo_overflow_count; }},
    {"AligmentErr", 17, 18, false, true,
     [](const RunCounters& c) -> uint32_t { return c.alignment_error_count; }},
    {"PhysicalErr", 18, 18, false, true,
     [](const RunCounters& c) -> uint32_t { return c.physical_error_count; }},
    {"WatchDog   ", 19, 18, false, true, [](const RunCounters& c) -> uint32_t { return c.watchdog_count; }},
    {"Late Collis", 20, 18, false, true,
     [](const RunCounters& c) -> uint32_t { return c.late_collision_count; }},
    {"Multicast F", 21, 18, false, false, [](const RunCounters& c) -> uint32_t { return c.multicast_count; }},
    {"Runt Frame ", 22, 18, false, true, [](const RunCounters& c) -> uint32_t { return c.runt_count; }},
};
constexpr int panel_row_count = sizeof panel_rows / sizeof panel_rows[0];
static_assert(panel_row_count == 15);

constexpr bool panel_labels_equal(const char* a, const char* b) {
    for (; *a != '\0' || *b != '\0'; ++a, ++b)
        if (*a != *b) return false;
    return true;
}

// The index of the row with this label, -1 when no row has it. Evaluated at compile time
// by those who look a row up, with a static_assert on the result.
constexpr int panel_row_index(const char* label) {
    for (int i = 0; i < panel_row_count; ++i)
        if (panel_labels_equal(panel_rows[i].label, label)) return i;
    return -1;
}
