// The station's settings: the command line, a TOML file of the same keys that the command
// line overrides, and each refusal with the option it names.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "station/options.h"
#include "support/scratch_dir.h"

namespace {

using station::Parsed;
using station::Settings;

// What one parse leaves behind: the returned verdict, the settings filled in, and the two texts.
// The tests print message when a parse that should run does not, and match its start when one is
// refused.
struct Outcome {
    Parsed parsed;
    Settings settings;
    std::string out, message;
};

// Runs the parser on args as if typed after the program name, which goes in front because argv[0]
// is not an option. The insert has to come before the pointers are collected: argv borrows each
// string's c_str(), and a later change to args could leave those pointers dangling.
Outcome parse(std::vector<std::string> args) {
    args.insert(args.begin(), "wxtest-station");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    Outcome o;
    o.parsed =
        station::parse_settings(static_cast<int>(argv.size()), argv.data(), o.settings, o.out, o.message);
    return o;
}

TEST(StationOptions, AConfigFileHoldsTheSettingsAndTheCommandLineWins) {
    ScratchDir dir;
    {
        // The inner block closes the stream at its end, so the text is on disk before parse opens
        // the file.
        std::ofstream config(dir.file("station.toml"));
        config << "station = \"line-4\"\nplans = \"" << dir.path() << "\"\ndb = \"results.sqlite\"\n"
               << "require-db = true\nadapters = \"300,310\"\n";
    }
    const Outcome from_file = parse({"--config", dir.file("station.toml")});
    // An assertion that stops the test here, since the settings checked below mean nothing after a
    // refusal.
    ASSERT_EQ(from_file.parsed, Parsed::Run) << from_file.message;
    EXPECT_EQ(from_file.settings.station, "line-4");
    EXPECT_EQ(from_file.settings.plans, dir.path());
    EXPECT_EQ(from_file.settings.db, "results.sqlite");
    EXPECT_TRUE(from_file.settings.require_db);
    // Sockets are read as hexadecimal without a prefix: "300,310" gives 0x300 and 0x310, not
    // decimal 300 and 310.
    EXPECT_EQ(from_file.settings.sockets, (std::vector<uint16_t>{0x300, 0x310}));
    // Neither the file nor the command line names a clock here, so this is the default.
    EXPECT_EQ(from_file.settings.clock, "real");

    const Outcome overridden =
        parse({"--config", dir.file("station.toml"), "--station", "line-9", "--clock", "virtual"});
    ASSERT_EQ(overridden.parsed, Parsed::Run) << overridden.message;
    EXPECT_EQ(overridden.settings.station, "line-9");
    EXPECT_EQ(overridden.settings.clock, "virtual");
    // Overriding works key by key: db is given only in the file and survives beside the overridden
    // station.
    EXPECT_EQ(overridden.settings.db, "results.sqlite");
}

TEST(StationOptions, EachBadSettingIsRefusedNamingItsOption) {
    ScratchDir dir;
    { std::ofstream(dir.file("unknown.toml")) << "plans = \"" << dir.path() << "\"\nseconds = 1\n"; }
    struct Case {
        std::vector<std::string> args;
        // Only the beginning of the message is compared, so a row giving just "--" accepts
        // whichever of the two clashing options is named first.
        std::string message_start;
    };
    // A folder that exists, so that rows using it are refused for their other option and not for
    // --plans.
    const std::string plans = dir.path();
    const Case cases[] = {
        {{}, "--plans: give the folder"},
        {{"--plans", dir.file("none")}, "--plans: " + dir.file("none") + " is not a folder"},
        {{"--plans", plans, "--spool", "s.sqlite"}, "--spool: needs --db"},
        {{"--plans", plans, "--require-db"}, "--require-db: needs --db"},
        {{"--plans", plans, "--adapters", "all"}, "--adapters: a list of sockets"},
        {{"--plans", plans, "--adapters", "301"}, "--adapters: a list of sockets"},
        {{"--plans", plans, "--station", "st\x1b]0;x\x07"}, "--station: "},
        {{"--plans", plans, "--clock", "wall"}, "--clock"},
        {{"--plans", plans, "--db", "host='x"}, "--db: (a connection string libpq refuses): "},
        // The reports: a file each, none of them the terminal, a folder or another's file.
        {{"--plans", plans, "--json", "-"}, "--json: needs a file name (the screen is the terminal)"},
        {{"--plans", plans, "--html", plans}, "--html " + plans + ": "},
        {{"--plans", plans, "--junit", dir.file("r.xml"), "--html", dir.file("r.xml")}, "--"},
        {{"--plans", plans, "--db", dir.file("r.sqlite"), "--json", dir.file("r.sqlite-wal")}, "--"},
        {{"--plans", plans, "--history", dir.file("h.sqlite"), "--json", dir.file("h.sqlite")}, "--"},
        // A key the station does not know (a plan's seconds: nothing shortens a plan here).
        {{"--config", dir.file("unknown.toml")},
         "--config " + dir.file("unknown.toml") +
             ": INI was not able to parse seconds (the keys are the long options"},
        {{"--config", dir.file("absent.toml"), "--plans", plans}, ""},
    };
    for (const Case& c : cases) {
        const Outcome o = parse(c.args);
        EXPECT_EQ(o.parsed, Parsed::Refused) << testing::PrintToString(c.args);
        // rfind with position 0 can match only at the very start, so it returns 0 for a message
        // with this prefix and npos otherwise.
        EXPECT_EQ(o.message.rfind(c.message_start, 0), 0u) << o.message;
    }
}

}   // namespace
