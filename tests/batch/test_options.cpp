// The command line: what each option accepts, and every refusal naming its option or value.
#include <gtest/gtest.h>
#include <cstdlib>
#include <map>

#include "batch/batch_process.h"
#include "batch/options.h"

namespace {

using batch::Options;
using batch::Parsed;

Parsed parse(std::vector<std::string> args, Options& options, std::string& message) {
    std::vector<const char*> argv{"wxtest-batch"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::string out;
    return batch::parse_options(int(argv.size()), argv.data(), options, out, message);
}

TEST(BatchOptions, DefaultsAreBasicAndAdvancedMode4OverTheSettingsSweep) {
    Options o;
    std::string message;
    ASSERT_EQ(parse({}, o, message), Parsed::Run) << message;
    EXPECT_TRUE(o.basic);
    EXPECT_TRUE(o.advanced);
    EXPECT_EQ(o.modes, std::vector<uint16_t>{4});
    ASSERT_EQ(o.sizes.size(), 1u);
    EXPECT_EQ(o.sizes[0], (batch::SizeSweep{60, 1514, 1}));
    EXPECT_EQ(o.seconds, 10u);
    EXPECT_EQ(o.in_flight, 1);
    EXPECT_EQ(o.repeat, 1u);
    EXPECT_EQ(o.max_errors, 0u);
    EXPECT_EQ(o.min_ratio, 0.0);
    EXPECT_FALSE(o.real_time);
    EXPECT_FALSE(o.station.empty());
    EXPECT_TRUE(o.adapters.empty());
    ASSERT_FALSE(o.record.empty());
    EXPECT_EQ(o.record.front(), (std::pair<std::string, std::string>{"tests", "basic,advanced"}));
}

TEST(BatchOptions, ValuesAreReadAsTheirOptionsSay) {
    Options o;
    std::string message;
    ASSERT_EQ(parse({"--tests", "advanced", "--modes", "1,3-4,3", "--sizes", "100-200/10", "--adapters",
                     "300,0x340", "--serial", "300=A,340=B", "--until-fail", "--clock", "real", "--min-ratio",
                     "0.95"},
                    o, message),
              Parsed::Run)
        << message;
    EXPECT_FALSE(o.basic);
    EXPECT_EQ(o.modes, (std::vector<uint16_t>{1, 3, 4}));
    ASSERT_EQ(o.sizes.size(), 1u);
    EXPECT_EQ(o.sizes[0], (batch::SizeSweep{100, 200, 10}));
    EXPECT_EQ(o.adapters, (std::vector<uint16_t>{0x300, 0x340}));
    EXPECT_EQ(o.serials.at(0x340), "B");
    EXPECT_EQ(o.repeat, 0u);   // --until-fail without --repeat: no bound
    EXPECT_TRUE(o.real_time);
    EXPECT_DOUBLE_EQ(o.min_ratio, 0.95);

    ASSERT_EQ(parse({"--modes", "all", "--sizes", "rfc2544"}, o, message), Parsed::Run);
    EXPECT_EQ(o.modes.size(), 6u);
    ASSERT_EQ(o.sizes.size(), 7u);
    EXPECT_EQ(o.sizes[0], (batch::SizeSweep{60, 60, 1}));
    EXPECT_EQ(o.sizes[6], (batch::SizeSweep{1514, 1514, 1}));

    ASSERT_EQ(parse({"--sizes", "64,1000"}, o, message), Parsed::Run);
    EXPECT_EQ(o.sizes, (std::vector<batch::SizeSweep>{{64, 64, 1}, {1000, 1000, 1}}));
}

struct Refusal {
    std::vector<std::string> args;
    const char* named;   // what the message must name
};

const Refusal refusals[] = {
    {{"--tests", "basic,fancy"}, "fancy"},
    {{"--tests", ""}, "--tests"},
    {{"--modes", "0"}, "--modes"},
    {{"--modes", "7"}, "7"},
    {{"--modes", "4-2"}, "4-2"},
    {{"--modes", "1,,2"}, "--modes: \"1,,2\""},
    {{"--sizes", "0"}, "--sizes"},
    {{"--sizes", "1515"}, "1515"},
    {{"--sizes", "200-100"}, "200-100"},
    {{"--sizes", "60-100/0"}, "--sizes"},
    {{"--sizes", "60-"}, "--sizes"},
    {{"--sizes", "big"}, "big"},
    {{"--seconds", "0"}, "--seconds"},
    {{"--seconds", "ten"}, "--seconds"},
    {{"--seconds", "-1"}, "--seconds"},
    {{"--in-flight", "4"}, "--in-flight"},
    {{"--in-flight", "0"}, "--in-flight"},
    {{"--adapters", "305"}, "305"},
    {{"--adapters", "380"}, "380"},
    {{"--adapters", "2f0"}, "2f0"},
    {{"--adapters", "300,,310"}, "--adapters: \"300,,310\""},
    {{"--serial", "300=A,300=B"}, "--serial"},
    {{"--serial", "300="}, "--serial"},
    {{"--serial", "A,B"}, "--serial"},
    {{"--repeat", "0"}, "--repeat"},
    {{"--parallel", "0"}, "--parallel"},
    {{"--parallel", "all"}, "--parallel"},
    {{"--max-errors", "many"}, "--max-errors"},
    {{"--max-errors", ""}, "--max-errors: \"\" is not a number"},
    {{"--max-errors", "1e99"}, "1e99"},
    {{"--seconds", ""}, "--seconds"},
    {{"--min-ratio", "1.5"}, "--min-ratio"},
    {{"--min-ratio", "-0.1"}, "--min-ratio"},
    {{"--min-ratio", "nan"}, "\"nan\""},
    {{"--min-ratio", "inf"}, "\"inf\""},
    {{"--min-ratio", ""}, "--min-ratio"},
    {{"--min-ratio", "0.5x"}, "\"0.5x\""},
    {{"--sizes", "-1"}, "\"-1\""},
    {{"--sizes", "64,"}, "\"64,\""},
    {{"--serial", "bad\xff"}, "\"bad\\xFF\""},
    {{"--serial", "A\x1b[2J\aB"}, "A\\x1B[2J\\x07B"},
    {{"--serial", "300=A\nB"}, "A\\x0AB"},
    {{"--serial", std::string(65, 'S')}, "longer than 64 characters"},
    {{"--station", "st\x1b]0;x\a"}, "st\\x1B]0;x\\x07"},
    // Invisible characters would make two units of one serial: Unicode's format characters
    // are refused, and its control characters beyond ASCII's too.
    {{"--serial", "WX\u200b1"},
     "--serial: \"WX\\xE2\\x80\\x8B1\" holds U+200B, an invisible format character"},
    {{"--serial", "\ufeffWX1"}, "holds U+FEFF, an invisible format character"},
    {{"--serial", "WX\u20601"}, "holds U+2060"},
    {{"--serial", "WX\u00ad1"}, "holds U+00AD"},
    {{"--serial", "1XW\u202e"}, "holds U+202E"},
    {{"--serial",
      "WX\u2066"
      "1\u2069"},
     "holds U+2066"},
    {{"--serial", "WX\U000E00411"}, "holds U+E0041"},
    {{"--station", "line\u200f2"}, "--station: \"line\\xE2\\x80\\x8F2\" holds U+200F"},
    {{"--operator", "op\u061c7"}, "--operator: \"op\\xD8\\x9C7\" holds U+061C"},
    {{"--operator", "op\u00857"}, "--operator: \"op\\xC2\\x857\" is not printable UTF-8"},
    {{"--station", "st\u009b2J"}, "is not printable UTF-8"},
    {{"--serial", "S\x7f"}, "\"S\\x7F\" is not printable UTF-8"},
    {{"--db", "host='x"}, "--db"},
    {{"--clock", "wall"}, "--clock"},
    {{"--station", ""}, "--station"},
    {{"--json", ""}, "--json"},
    {{"--junit", "-"}, "--junit"},
    {{"--db", ""}, "--db"},
    {{"--html", ""}, "--html"},
    {{"--html", "-"}, "--html"},
    {{"--bogus"}, "--bogus"},
    {{"-T"}, "-T"},
    {{"extra"}, "extra"},
    {{"--seconds"}, "--seconds"},
};

// The run's record holds what applied: without a plan every setting, defaults too; beside
// a plan only the options given (the plan's settings are its own), --seconds when it
// shortened it; the spool the run goes through, the station's own when none was given.
TEST(BatchOptions, TheRecordHoldsTheSettingsThatApplied) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> present, absent;
        std::string spool;
    };
    setenv("XDG_STATE_HOME", "/state-of-the-test", 1);
    const Case cases[] = {
        {{},
         {"tests", "modes", "sizes", "seconds", "in-flight", "soft-crc", "max-errors", "min-ratio"},
         {},
         ""},
        {{"--plan", "p.toml"},
         {"plan", "adapters", "repeat", "clock"},
         {"tests", "modes", "sizes", "seconds", "in-flight", "soft-crc", "max-errors", "min-ratio"},
         ""},
        {{"--plan", "p.toml", "--seconds", "2", "--db", "r.sqlite"},
         {"plan", "seconds"},
         {"modes", "sizes", "soft-crc"},
         "/state-of-the-test/wxtest/spool.sqlite"},
        {{"--db", "r.sqlite", "--spool", "/tmp/s.sqlite"}, {"modes"}, {}, "/tmp/s.sqlite"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string message;
        ASSERT_EQ(parse(c.args, o, message), Parsed::Run) << message;
        std::map<std::string, std::string> record(o.record.begin(), o.record.end());
        for (const std::string& name : c.present) EXPECT_EQ(record.count(name), 1u) << name;
        for (const std::string& name : c.absent) EXPECT_EQ(record.count(name), 0u) << name;
        EXPECT_EQ(record.at("spool"), c.spool);
    }
    unsetenv("XDG_STATE_HOME");
}

TEST(BatchOptions, EveryBadOptionOrValueIsRefusedNamingIt) {
    for (const Refusal& r : refusals) {
        Options o;
        std::string message;
        SCOPED_TRACE(r.args.front() + " " + (r.args.size() > 1 ? r.args[1] : ""));
        EXPECT_EQ(parse(r.args, o, message), Parsed::Refused);
        EXPECT_NE(message.find(r.named), std::string::npos) << message;
    }
}

TEST(BatchOptions, TheProgramRefusesWithExit1AndRunsNothing) {
    batch_test::ScratchDir dir;
    for (const Refusal& r : refusals) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--json", "run.jsonl"});
        const batch_test::BatchResult result = batch_test::run_batch(dir, args);
        SCOPED_TRACE(r.args.front());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("wxtest-batch: ", 0), 0u) << result.err;
        EXPECT_NE(result.err.find(r.named), std::string::npos) << result.err;
        EXPECT_FALSE(dir.exists("run.jsonl"));
    }
}

TEST(BatchOptions, HelpListsDefaultsAndExitCodesAndVersionNamesTheProgram) {
    batch_test::ScratchDir dir;
    const batch_test::BatchResult help = batch_test::run_batch(dir, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* text :
         {"--tests LIST=basic,advanced", "--modes LIST=4", "--sizes SPEC=sweep", "--seconds N=10",
          "--in-flight N=1", "--max-errors N=0", "--min-ratio R=0", "--clock CLOCK=virtual",
          "64   a report or the spool could not be written", "128+N"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    const batch_test::BatchResult version = batch_test::run_batch(dir, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "wxtest-batch 1.0\n");
}

}   // namespace
