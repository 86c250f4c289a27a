// Failure causes as the batch records them: each planted fault of the bench gives its
// failing step and its unit the cause of the check that failed, in JSON Lines, in JUnit's
// failure type and in the table; an expected socket without a card is a unit that failed
// as absent; and every counter a limit can name has a cause of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "batch/batch_process.h"
#include "batch/measurements.h"
#include "report/causes.h"
#include "report/db_connection.h"

#ifndef WX_SOURCE_DIR
#define WX_SOURCE_DIR "."
#endif

namespace {

using batch_test::BatchResult;
using batch_test::events;
using batch_test::json_lines;
using batch_test::run_batch;
using batch_test::ScratchDir;
using nlohmann::json;

const std::string isa16 = std::string(WX_SOURCE_DIR) + "/plans/wx7300-isa16.toml";

struct FaultCase {
    const char* bench;
    std::vector<std::string> args;
    const char* cause;        // the unit's in socket 300
    const char* first_test;   // its first failing step's test
};

const FaultCase fault_cases[] = {
    {"fault=eeprom-busy", {"--tests", "basic"}, "identity.eeprom", "identity"},
    {"base=300 mac=02:00:57:58:73:10; base=340 mac=02:00:57:58:73:10",
     {"--tests", "basic"},
     "identity.mac-duplicate",
     "identity"},
    {"mac=03:00:57:58:73:00", {"--tests", "basic"}, "identity.mac-invalid", "identity"},
    {"mac=02:00:57:58:80:00", {"--plan", isa16}, "identity.mac-range", "identity"},
    {"fault=reset:08=36", {"--tests", "basic"}, "reset-values.register", "reset-values"},
    {"fault=tx-stuck", {"--tests", "basic"}, "loopback.tx", "loopback"},
    {"fault=rx-lost", {"--tests", "basic"}, "loopback.no-frame", "loopback"},
    {"fault=rx-status:02", {"--tests", "basic"}, "loopback.status", "loopback"},
    {"fault=rx-nofcs", {"--tests", "basic"}, "loopback.length", "loopback"},
    {"fault=rx-data", {"--tests", "basic"}, "loopback.data", "loopback"},
    {"fault=tx-stuck", {"--tests", "advanced"}, "advanced.no-frame", "advanced"},
    {"fault=rx-lost", {"--tests", "advanced"}, "advanced.lost-frames", "advanced"},
    {"fault=wire-noise:50", {"--tests", "advanced"}, "advanced.counter.hw-crc", "advanced"},
    {"base=300",
     {"--tests", "advanced", "--sizes", "1514", "--min-ratio", "1"},
     "advanced.ratio",
     "advanced"},
};

TEST(BatchCauses, EachPlantedFaultGivesItsStepAndItsUnitTheCauseOfTheCheckThatFailed) {
    for (const FaultCase& c : fault_cases) {
        SCOPED_TRACE(std::string(c.bench) + " " + c.args[1]);
        ScratchDir dir;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--seconds", "1", "--json", "r.jsonl", "--junit", "r.xml"});
        const BatchResult r = run_batch(dir, args, std::string(c.bench));
        ASSERT_NE(r.exit_code, 0) << r.err;
        std::ifstream in(dir.file("r.jsonl"));
        const std::vector<json> lines = json_lines(std::string(std::istreambuf_iterator<char>(in), {}));
        // A failing step has a cause, any other none; the unit has its first failing step's.
        std::optional<json> first;
        for (const json& step : events(lines, "step")) {
            if (step.at("socket") != 0x300) continue;
            EXPECT_EQ(step.contains("cause"), step.at("verdict") == "fail") << step.dump();
            if (!first && step.at("verdict") == "fail") first = step;
        }
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->at("cause"), c.cause) << first->at("message");
        EXPECT_EQ(first->at("test"), c.first_test);
        for (const json& unit : events(lines, "unit")) {
            if (unit.at("socket") == 0x300) {
                EXPECT_EQ(unit.at("cause"), c.cause);
            }
        }
        std::ifstream xml(dir.file("r.xml"));
        const std::string junit(std::istreambuf_iterator<char>(xml), {});
        EXPECT_NE(junit.find("type=\"" + std::string(c.cause) + "\""), std::string::npos);
        EXPECT_NE(r.out.find("unit 300  serial -  MAC "), std::string::npos);
        EXPECT_NE(r.out.find(std::string(": fail (") + c.cause + ")\n"), std::string::npos) << r.out;
    }
}

// The sockets a card is expected in, by each way one can be: --adapters, the plan's
// fixture, a serial given for it. The absent one fails as absent, with its serial; the
// other is tested; exit bit 4 says so.
TEST(BatchCauses, AnExpectedSocketWithoutACardIsAFailedUnitAndTheOthersAreTested) {
    ScratchDir dir;
    {
        std::ofstream plan(dir.file("fixture.toml"));
        plan << "[plan]\nproduct = \"P\"\npart_number = \"1\"\nversion = \"1\"\n"
                "[fixture]\nsockets = [\"300\", \"320\"]\n"
                "[[step]]\ntest = \"identity\"\n[[step]]\ntest = \"loopback\"\n";
    }
    struct Expected {
        const char* what;
        std::vector<std::string> args;
        const char* serial;   // of the absent unit in 320
    };
    const Expected cases[] = {
        {"--adapters", {"--tests", "basic", "--adapters", "300,320"}, ""},
        {"a plan's fixture", {"--plan", "fixture.toml"}, ""},
        {"a serial", {"--tests", "basic", "--serial", "300=SN-1,320=SN-2"}, "SN-2"},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--json", "r.jsonl"});
        const BatchResult r = run_batch(dir, args, std::string("base=300"));
        EXPECT_EQ(r.exit_code, 4) << r.err;
        std::ifstream in(dir.file("r.jsonl"));
        const std::vector<json> lines = json_lines(std::string(std::istreambuf_iterator<char>(in), {}));
        const std::vector<json> units = events(lines, "unit");
        ASSERT_EQ(units.size(), 2u);
        EXPECT_EQ(units[0].at("socket"), 0x300);
        EXPECT_EQ(units[0].at("verdict"), "pass");
        EXPECT_EQ(units[1].at("socket"), 0x320);
        EXPECT_EQ(units[1].at("verdict"), "fail");
        EXPECT_EQ(units[1].at("cause"), "unit.absent");
        EXPECT_EQ(units[1].at("serial"), c.serial);
        EXPECT_EQ(units[1].at("mac"), "");
        size_t absent_steps = 0;
        for (const json& step : events(lines, "step"))
            if (step.at("socket") == 0x320) {
                ++absent_steps;
                EXPECT_EQ(step.at("message"), "no card answers the probe at 320");
            }
        EXPECT_EQ(absent_steps, 1u);
    }
}

// The first column of the first row `sql` reads from a SQLite file ("" when none).
std::string db_text(const std::string& file, const std::string& sql) {
    std::string error;
    const std::unique_ptr<report::db::Connection> db = report::db::open_sqlite_read_only(file, error);
    std::vector<report::db::Row> rows;
    if (!db || !db->execute(sql, {}, &rows) || rows.empty() || rows[0].empty() || !rows[0][0]) return "";
    return *rows[0][0];
}

// A unit tested again after a pass, as the station's operator confirmed it: with that unit
// in JSON Lines, JUnit, the HTML page and the database's units, and in the run's options
// (the database's too); not with the other unit; a list that names no socket is refused.
TEST(BatchCauses, ARetestConfirmationGoesWithItsUnitInEveryOutput) {
    ScratchDir dir;
    const BatchResult r = run_batch(
        dir,
        {"--tests", "basic", "--serial", "300=SN-1,310=SN-2", "--retest-confirmed", "310", "--json",
         "r.jsonl", "--junit", "r.xml", "--html", "r.html", "--db", "r.sqlite", "--spool", "spool.sqlite"},
        std::string("base=300,310"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::ifstream in(dir.file("r.jsonl"));
    const std::vector<json> lines = json_lines(std::string(std::istreambuf_iterator<char>(in), {}));
    const std::vector<json> units = events(lines, "unit");
    ASSERT_EQ(units.size(), 2u);
    EXPECT_FALSE(units[0].contains("retest_confirmed"));
    EXPECT_EQ(units[1].value("retest_confirmed", false), true);
    EXPECT_EQ(events(lines, "run-start").at(0).at("options").at("retest-confirmed"), "310");
    std::ifstream xml(dir.file("r.xml"));
    const std::string junit(std::istreambuf_iterator<char>(xml), {});
    const size_t second = junit.find("name=\"310 SN-2\"");
    ASSERT_NE(second, std::string::npos) << junit;
    EXPECT_NE(junit.find("<property name=\"retest_confirmed\" value=\"true\""), std::string::npos);
    EXPECT_GT(junit.find("<property name=\"retest_confirmed\""), second);
    std::ifstream page(dir.file("r.html"));
    const std::string html(std::istreambuf_iterator<char>(page), {});
    const std::string confirmed = "<p>Retest confirmed: the unit had passed before and is tested again.</p>";
    const size_t unit_310 = html.find("<h2>Unit in socket 310, serial SN-2");
    ASSERT_NE(unit_310, std::string::npos) << html;
    EXPECT_GT(html.find(confirmed), unit_310) << html;
    EXPECT_EQ(html.find(confirmed, html.find(confirmed) + 1), std::string::npos);   // once: 300's has none
    EXPECT_NE(html.find("<td>--retest-confirmed</td><td>310</td>"), std::string::npos);
    const std::string options = db_text(dir.file("r.sqlite"), "SELECT options FROM runs");
    EXPECT_EQ(json::parse(options).at("retest-confirmed"), "310") << options;
    EXPECT_EQ(db_text(dir.file("r.sqlite"), "SELECT socket FROM units WHERE retest_confirmed = 1"), "784");
    EXPECT_EQ(db_text(dir.file("r.sqlite"), "SELECT COUNT(*) FROM units WHERE retest_confirmed = 0"), "1");
    for (const char* bad : {"all", "301", ""}) {
        const BatchResult refused =
            run_batch(dir, {"--tests", "basic", "--retest-confirmed", bad}, std::string("base=300"));
        EXPECT_EQ(refused.exit_code, 1) << bad;
        EXPECT_NE(refused.err.find("--retest-confirmed"), std::string::npos) << refused.err;
    }
}

// Every panel counter a limit can name fails with a cause of its own, and no two causes
// share a code.
TEST(BatchCauses, EveryCounterHasItsCauseAndEveryCodeIsOne) {
    for (const batch::CounterRow& row : batch::panel_counter_rows())
        EXPECT_NE(report::measurement_cause(row.name), report::CauseId::Unclassified) << row.name;
    for (const char* figure : {"ratio", "bytes_per_s"})
        EXPECT_NE(report::measurement_cause(figure), report::CauseId::Unclassified) << figure;
    std::set<std::string_view> codes;
    for (const report::Cause& cause : report::causes)
        EXPECT_TRUE(codes.insert(cause.code).second) << cause.code;
}

}   // namespace
