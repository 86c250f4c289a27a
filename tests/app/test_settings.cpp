// The settings record's defaults, the command line and the usage text.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/headless.h"
#include "support/test_names.h"
#include "support/ui_test_support.h"

namespace {

// Every field, so a failure names the one that differs.
// clang-format off
#define WX_SETTINGS_FIELDS(X)                                                                  \
    X(start_length) X(end_length) X(repeat_count) X(length_step) X(tx_delay_count)             \
    X(random_length) X(packets_per_transmit) X(stats_interval) X(stats_enable) X(rx_check_mode) \
    X(transmit_enable) X(operation_mode) X(reg00_image) X(reg02_image) X(reg05_image)          \
    X(reg08_image) X(reg09_image) X(reg0a_image) X(reg0f_image) X(direct_test) X(exit_request)
// clang-format on

void expect_same_settings(const TestSettings& expected, const TestSettings& actual) {
#define WX_COMPARE(field) EXPECT_EQ(expected.field, actual.field) << #field;
    WX_SETTINGS_FIELDS(WX_COMPARE)
#undef WX_COMPARE
}

TestSettings defaults() {
    TestSettings s{};
    s.start_length = 60;
    s.end_length = 1514;
    s.repeat_count = 100;
    s.length_step = 1;
    s.tx_delay_count = 0;
    s.random_length = 0;
    s.packets_per_transmit = 1;
    s.stats_interval = 15;
    s.stats_enable = 1;
    s.rx_check_mode = 0;
    s.transmit_enable = 1;
    s.operation_mode = 4;
    s.reg00_image = 0x00;
    s.reg02_image = 0x00;
    s.reg05_image = 0x02;
    s.reg08_image = 0x37;
    s.reg09_image = 0x38;
    s.reg0a_image = 0x00;
    s.reg0f_image = 0x00;
    s.direct_test = false;
    s.exit_request = 0;
    return s;
}

void parse(const std::vector<const char*>& args) {
    std::vector<const char*> argv{"wxtest"};
    argv.insert(argv.end(), args.begin(), args.end());
    parse_command_line(static_cast<int>(argv.size()), argv.data());
}

struct CommandLineCase {
    std::vector<const char*> args;
    std::function<void(TestSettings&)> expect;   // applied to the defaults
};

std::ostream& operator<<(std::ostream& out, const CommandLineCase& c) {
    out << "wxtest";
    for (const char* a : c.args) out << " '" << a << "'";
    return out;
}

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, FillsTheSettingsRecord) {
    // Leftovers from an earlier run must not survive: every field is set again.
    test_settings.start_length = 7;
    test_settings.direct_test = true;
    test_settings.exit_request = 2;
    test_settings.reg0f_image = 0xFF;

    TestSettings expected = defaults();
    GetParam().expect(expected);
    parse(GetParam().args);
    expect_same_settings(expected, test_settings);
}

const CommandLineCase command_line_cases[] = {
    {{}, [](TestSettings&) {}},
    // Values are hexadecimal, at most four characters, directly after the letter.
    {{"-L3C"}, [](TestSettings& s) { s.start_length = 60; }},
    {{"-L003C"}, [](TestSettings& s) { s.start_length = 60; }},
    {{"-L60"}, [](TestSettings& s) { s.start_length = 0x60; }},
    {{"-L0003C"},
     [](TestSettings& s) {
         s.start_length = 0x3C;
         s.exit_request = 1;
     }},
    {{"-L"}, [](TestSettings& s) { s.start_length = 0; }},
    {{"-Lx1"},
     [](TestSettings& s) {
         s.start_length = 1;
         s.exit_request = 1;
     }},
    {{"-Eabcd"}, [](TestSettings& s) { s.end_length = 0xABCD; }},
    {{"-EFFFF"}, [](TestSettings& s) { s.end_length = 65535; }},
    {{"-C1FF"}, [](TestSettings& s) { s.reg00_image = 0x1FF; }},
    {{"-X0A"}, [](TestSettings& s) { s.reg05_image = 0x0A; }},
    // The operation mode is capped at 6; 0 stays 0.
    {{"-M3"}, [](TestSettings& s) { s.operation_mode = 3; }},
    {{"-M9"}, [](TestSettings& s) { s.operation_mode = 6; }},
    {{"-MFFFF"}, [](TestSettings& s) { s.operation_mode = 6; }},
    {{"-M0"}, [](TestSettings& s) { s.operation_mode = 0; }},
    {{"-M"}, [](TestSettings& s) { s.operation_mode = 0; }},
    // -S and -T ignore the rest of their argument.
    {{"-S"}, [](TestSettings& s) { s.rx_check_mode = 1; }},
    {{"-S1"}, [](TestSettings& s) { s.rx_check_mode = 1; }},
    {{"-Szzzzzz"}, [](TestSettings& s) { s.rx_check_mode = 1; }},
    {{"-T"}, [](TestSettings& s) { s.direct_test = true; }},
    {{"-Tx"}, [](TestSettings& s) { s.direct_test = true; }},
    {{"-T", "-S", "-M3", "-L40", "-E100", "-C8", "-X3"},
     [](TestSettings& s) {
         s.direct_test = true;
         s.rx_check_mode = 1;
         s.operation_mode = 3;
         s.start_length = 0x40;
         s.end_length = 0x100;
         s.reg00_image = 8;
         s.reg05_image = 3;
     }},
    // A later option overrides an earlier one.
    {{"-L10", "-L20"}, [](TestSettings& s) { s.start_length = 0x20; }},
    // Help and errors. Letters are case-sensitive; a bare dash and an empty argument are
    // errors too.
    {{"-H"}, [](TestSettings& s) { s.exit_request = 1; }},
    {{"-?"}, [](TestSettings& s) { s.exit_request = 1; }},
    {{"-h"}, [](TestSettings& s) { s.exit_request = 1; }},
    {{"-s"}, [](TestSettings& s) { s.exit_request = 1; }},
    {{"-Z"}, [](TestSettings& s) { s.exit_request = 1; }},
    {{"-1"}, [](TestSettings& s) { s.exit_request = 1; }},
    {{"-"}, [](TestSettings& s) { s.exit_request = 1; }},
    {{""}, [](TestSettings& s) { s.exit_request = 1; }},
    {{"L3C"}, [](TestSettings& s) { s.exit_request = 1; }},
    // An argument without a dash stops the examination; what came before stays applied.
    {{"-T", "x"},
     [](TestSettings& s) {
         s.direct_test = true;
         s.exit_request = 1;
     }},
    {{"x", "-T", "-L3C"}, [](TestSettings& s) { s.exit_request = 1; }},
    // Other errors do not stop it: later options are still applied.
    {{"-Q", "-T", "-L3C"},
     [](TestSettings& s) {
         s.exit_request = 1;
         s.direct_test = true;
         s.start_length = 60;
     }},
    {{"-LG", "-E5DC"},
     [](TestSettings& s) {
         s.exit_request = 1;
         s.start_length = 0;
         s.end_length = 1500;
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, testing::ValuesIn(command_line_cases), PrintedCaseName());

struct HexCase {
    const char* text;
    uint16_t value;
    bool error;
};

// Whatever an earlier run or screen left in the record, the reset puts every field back,
// the control fields included.
TEST(ResetTestSettings, EveryFieldBackToItsDefault) {
    test_settings = TestSettings{};
    test_settings.start_length = 7;
    test_settings.tx_delay_count = 0xFFFFFFFF;
    test_settings.reg00_image = 0x88;
    test_settings.direct_test = true;
    test_settings.exit_request = 2;
    reset_test_settings();
    expect_same_settings(defaults(), test_settings);
}

TEST(ParseHex, ConvertsAndFlagsErrors) {
    const HexCase
        cases[] =
            {
                {"", 0, false},          {"0", 0, false},         {"3C", 0x3C, false},
                {"003c", 0x3C, false},   {"aBcD", 0xABCD, false}, {"FFFF", 0xFFFF, false},
                {"0003C", 0x3C, true},                          // five characters, even valid ones
                {"12345", 0x2345, true},                        // the value keeps its low 16 bits
                {"G", 0, true},          {"1G2", 0x12, true},   // a bad character is skipped, the others still count
                {" 1", 1, true},         {"-1", 1, true},
            };
    for (const HexCase& c : cases) {
        test_settings.exit_request = 0;
        EXPECT_EQ(parse_hex(c.text), c.value) << '"' << c.text << '"';
        EXPECT_EQ(test_settings.exit_request, c.error ? 1 : 0) << '"' << c.text << '"';
    }
}

TEST(ParseHex, LeavesAnEarlierErrorInPlace) {
    test_settings.exit_request = 1;
    EXPECT_EQ(parse_hex("10"), 0x10);
    EXPECT_EQ(test_settings.exit_request, 1);
}

TEST(PrintUsage, WritesTheNineLinesToStandardOutput) {
    HeadlessConsole con;
    const std::string screen_before = con.screen();
    const std::string attributes_before = con.attributes();
    print_usage();
    EXPECT_EQ(con.standard_output(), usage_text());
    EXPECT_EQ(con.screen(), screen_before);
    EXPECT_EQ(con.attributes(), attributes_before);
}

}   // namespace
