// The one settings record of the program: defaults, then the command line, then the
// settings screens. Lives in memory only.
#pragma once
#include <cstdint>

// The most lengths the advanced run's fixed length sequence holds.
constexpr uint16_t length_sequence_max = 16;

struct TestSettings {
    uint16_t start_length;
    uint16_t end_length;
    uint16_t repeat_count;
    uint16_t length_step;
    uint32_t tx_delay_count;
    uint16_t random_length;
    uint16_t packets_per_transmit;
    uint16_t stats_interval;
    uint16_t stats_enable;
    uint16_t rx_check_mode;
    uint16_t transmit_enable;
    uint16_t operation_mode;
    uint16_t reg00_image;
    uint16_t reg02_image;
    uint16_t reg05_image;
    uint16_t reg08_image;
    uint16_t reg09_image;
    uint16_t reg0a_image;
    uint16_t reg0f_image;
    bool direct_test;
    uint16_t exit_request;   // 0 go on, 1 usage, 2 declined at the warning
    // A fixed sequence of frame lengths, sent in order again and again in place of the
    // sweep from start_length. Only wxtest-batch fills it; empty (count 0), the sweep runs.
    uint16_t length_sequence[length_sequence_max];
    uint16_t length_sequence_count;
};

extern TestSettings test_settings;

// Every field at its default: direct_test clear, exit_request 0. The command line starts
// from here; so does anyone who runs the diagnostics without one.
void reset_test_settings();
void parse_command_line(int argc, const char* const* argv);
uint16_t parse_hex(const char* text);
void print_usage();
