// The settings record, its defaults and the command line.
#include "app/settings.h"

#include "platform/console.h"

// All zero at process start, not at the defaults: those arrive only with reset_test_settings,
// which parse_command_line calls first.
TestSettings test_settings;

namespace {

constexpr TestSettings default_settings = {
    .start_length = 60,
    .end_length = 1514,
    .repeat_count = 100,
    .length_step = 1,
    .tx_delay_count = 0,
    .random_length = 0,
    .packets_per_transmit = 1,
    .stats_interval = 15,
    .stats_enable = 1,
    .rx_check_mode = 0,
    .transmit_enable = 1,
    .operation_mode = 4,
    .reg00_image = 0x00,
    .reg02_image = 0x00,
    .reg05_image = 0x02,
    .reg08_image = 0x37,
    .reg09_image = 0x38,
    .reg0a_image = 0x00,
    .reg0f_image = 0x00,
    .direct_test = false,
    .exit_request = 0,
    .length_sequence = {},
    .length_sequence_count = 0,
};

enum class OptionAction : uint8_t {
    store_value,       // field = the hexadecimal value after the letter (none: 0)
    store_mode,        // the same, values above the last operation mode become that mode
    set_soft_crc,      // rx_check_mode = 1, the rest of the argument ignored
    set_direct_test,   // direct_test set, the rest of the argument ignored
    help,              // usage text and exit code 1
};

// The member pointer lets one table row say which 16-bit setting its option writes. It is null
// where the action needs none: direct_test is a bool and cannot be named by this type.
struct CommandOption {
    char letter;
    OptionAction action;
    uint16_t TestSettings::*field;
};

constexpr uint16_t last_operation_mode = 6;

// Upper-case letters only: every other character after the dash is an error.
constexpr CommandOption command_options[] = {
    {'C', OptionAction::store_value, &TestSettings::reg00_image},
    {'E', OptionAction::store_value, &TestSettings::end_length},
    {'L', OptionAction::store_value, &TestSettings::start_length},
    {'M', OptionAction::store_mode, &TestSettings::operation_mode},
    {'S', OptionAction::set_soft_crc, &TestSettings::rx_check_mode},
    {'T', OptionAction::set_direct_test, nullptr},
    {'X', OptionAction::store_value, &TestSettings::reg05_image},
    {'H', OptionAction::help, nullptr},
    {'?', OptionAction::help, nullptr},
};

const CommandOption* find_option(char letter) {
    // A lone dash puts its terminating zero here. Returning null keeps the caller from forming
    // argument + 2, which would lie beyond the string's end.
    if (letter == '\0') return nullptr;
    for (const CommandOption& option : command_options)
        if (option.letter == letter) return &option;
    return nullptr;
}

void apply_option(const CommandOption& option, const char* value) {
    switch (option.action) {
    case OptionAction::store_value: test_settings.*option.field = parse_hex(value); break;
    // Only the upper end is limited: -M9 stores 6, while -M0 and a bare -M both store 0.
    case OptionAction::store_mode: {
        uint16_t mode = parse_hex(value);
        test_settings.*option.field = mode > last_operation_mode ? last_operation_mode : mode;
        break;
    }
    case OptionAction::set_soft_crc: test_settings.*option.field = 1; break;
    case OptionAction::set_direct_test: test_settings.direct_test = true; break;
    case OptionAction::help: test_settings.exit_request = 1; break;
    }
}

constexpr const char* usage_lines[] = {
    "WXTEST -T -S -Mx -Lxxxx -Exxxx -Cxx -Xxx -[H|?]\n",
    "-T: Directlt test mode\n",
    "-S: Do SOFT-CRC check\n",
    "-M: byte, 1:10MHD, 2:10MFD, 3:100MHD, 4:100MFD. Default 100MFD\n",
    "-L: word, Packet start length. Default 60\n",
    "-E: word, Packet end length. Default 1514\n",
    "-C: byte, Network Control Register_0. Default 0x00\n",
    "-X: byte, RX Control Register_5. Default 0x02\n",
    "-[H|?]: Display this help description\n",
};

}   // namespace

// Each digit shifts the value left by four bits, so "5EA" goes 5, 94, 1514. Digits are hexadecimal
// even without a prefix: -L60 means 96. Errors are signalled through exit_request, not the return
// value, and an empty text gives 0 without an error.
uint16_t parse_hex(const char* text) {
    uint16_t value = 0;
    const char* p = text;
    for (; *p != '\0'; ++p) {
        char c = *p;
        uint16_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint16_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint16_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint16_t>(c - 'a' + 10);
        } else {
            test_settings.exit_request = 1;
            // The bad character adds no digit and the scan goes on: "1G2" returns 0x12 with
            // exit_request set.
            continue;
        }
        value = static_cast<uint16_t>((value << 4) | digit);
    }
    // Counts characters, not significant digits, so "00010" is refused although its value fits.
    // Longer input has also lost its top digits by now: "12345" leaves 0x2345.
    if (p - text > 4) test_settings.exit_request = 1;
    return value;
}

void reset_test_settings() { test_settings = default_settings; }

// The reset must come before the loop, because the options and parse_hex report errors by setting
// exit_request, which the caller reads afterwards. A repeated option overwrites the earlier one:
// -L40 -L80 leaves 128.
void parse_command_line(int argc, const char* const* argv) {
    reset_test_settings();
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument == nullptr || argument[0] != '-') {
            // The arguments after one without a dash are not examined.
            test_settings.exit_request = 1;
            return;
        }
        const CommandOption* option = find_option(argument[1]);
        if (option == nullptr) {
            test_settings.exit_request = 1;
            // Unlike an argument without a dash, an unknown letter does not end the scan; later
            // options are still applied, but exit_request stays set.
            continue;
        }
        apply_option(*option, argument + 2);
    }
}

void print_usage() {
    for (const char* line : usage_lines) out_print("%s", line);
}
