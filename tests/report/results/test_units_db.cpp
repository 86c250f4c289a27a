// Units in the results database: each card by its socket, whatever MAC it shows, with its
// serial, operator and verdict; its steps under it, numbered in the run.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>

#include "report/results/backends.h"

namespace report_test {
namespace {

using Rows = std::vector<std::string>;
using nlohmann::json;

// The whole argument vector is built here, with the program's path as its first element, because
// run_program and Started are given no program name separately.
std::vector<std::string> with_program(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {WXTEST_BATCH_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The parameter names the database backend, so each TEST_P below runs once for SQLite and once for
// PostgreSQL, with the same expected rows for both.
class UnitsDb : public testing::TestWithParam<std::string> {};

// Two cards with one MAC (an EEPROM programmed twice alike), the second one also deaf.
TEST_P(UnitsDb, TwoCardsWithOneMacAreTwoUnitsEachFailingIdentity) {
    std::unique_ptr<Backend> backend = make_backend(GetParam());
    const std::string target = backend->fresh_target();
    TempDir dir;
    // The semicolon in WXTEST_SIM separates the two cards, so fault=rx-lost applies to base 310
    // alone: the loopback at 300 must still pass while the one at 310 gets NO PKT.
    Finished done = run_program(
        with_program({"--tests", "basic", "--serial", "300=GOOD,310=BAD", "--operator", "op-17", "--db",
                      target, "--junit", dir.file("r.xml"), "--json", dir.file("r.jsonl")}),
        Environment{"WXTEST_SIM=base=300 mac=02:00:00:00:00:01; base=310 mac=02:00:00:00:00:01 "
                    "fault=rx-lost"});
    // The exit status combines bits and does not count failures: two identity failures set 4 once,
    // and the failed loopback adds 8, which makes 12.
    EXPECT_EQ(done.status, 4 + 8) << done.err;

    // Sockets are stored as integers but given and shown in hexadecimal: 0x300 is 768 and 0x310 is
    // 784. Ordering by socket fixes the row order, which the comparison depends on.
    EXPECT_EQ(backend->rows(target,
                            "SELECT socket, seq, serial, mac, operator, verdict FROM units ORDER BY socket"),
              (Rows{"768|1|GOOD|02:00:00:00:00:01|op-17|fail", "784|2|BAD|02:00:00:00:00:01|op-17|fail"}));
    // Each message names the other card's socket. The first unit's identity step already reports
    // 310, so finding the double cannot wait until the second unit is tested.
    EXPECT_EQ(backend->rows(target,
                            "SELECT u.serial, st.test, st.message FROM steps st "
                            "JOIN units u ON u.id = st.unit_id ORDER BY u.socket, st.seq"),
              (Rows{"GOOD|identity|MAC ERR: also the card's at 310", "GOOD|reset-values|PASS",
                    "GOOD|loopback|PASS", "BAD|identity|MAC ERR: also the card's at 300",
                    "BAD|reset-values|PASS", "BAD|loopback|NO PKT"}));
    // The view of the first schema answers as its table did, one row per card.
    EXPECT_EQ(backend->rows(target,
                            "SELECT a.serial, COUNT(*) FROM adapters a JOIN steps st ON "
                            "st.adapter_id = a.id GROUP BY a.serial ORDER BY a.serial"),
              (Rows{"BAD|3", "GOOD|3"}));
    // Failed units do not make a run interrupted: it reached its end, so its state is "ended". The
    // target is fresh, so exactly one row is expected.
    EXPECT_EQ(backend->rows(target, "SELECT state FROM run_states"), Rows{"ended"});

    pugi::xml_document junit;
    ASSERT_TRUE(junit.load_file(dir.file("r.xml").c_str()));
    std::vector<std::string> names;
    // Suites are visited in document order, so the comparison below checks the order of the units
    // as well as their names, each made of the hexadecimal socket and the serial.
    for (pugi::xml_node suite : junit.child("testsuites").children("testsuite"))
        names.push_back(suite.attribute("name").value());
    EXPECT_EQ(names, (std::vector<std::string>{"300 GOOD", "310 BAD"}));

    std::ifstream lines(dir.file("r.jsonl"));
    std::vector<std::string> units;
    for (std::string line; std::getline(lines, line);) {
        json event = json::parse(line);
        if (event.at("event") == "unit")
            units.push_back(event.at("serial").get<std::string>() + " " +
                            event.at("verdict").get<std::string>());
        if (event.at("event") == "run-start") {
            EXPECT_EQ(event.at("operator"), "op-17");
        }
    }
    EXPECT_EQ(units, (std::vector<std::string>{"GOOD fail", "BAD fail"}));
}

// An EEPROM that never answers gives a zero MAC and a busy bit that stays: the unit fails.
TEST_P(UnitsDb, CardWhoseEepromNeverAnswersFails) {
    std::unique_ptr<Backend> backend = make_backend(GetParam());
    const std::string target = backend->fresh_target();
    Finished done = run_program(with_program({"--tests", "basic", "--serial", "SN-1", "--db", target}),
                                Environment{"WXTEST_SIM=fault=eeprom-busy"});
    // Only bit 4 is checked, so bits set by other failing steps do not matter: a status of 12
    // passes, since 12 & 4 is 4, while 8 does not.
    EXPECT_EQ(done.status & 4, 4) << done.out;
    // The MAC that was read as zeros is stored as such. A socket without a card has an empty MAC
    // instead, so the two failures stay distinguishable in the database.
    EXPECT_EQ(backend->rows(target, "SELECT serial, mac, verdict FROM units"),
              Rows{"SN-1|00:00:00:00:00:00|fail"});
    EXPECT_EQ(backend->rows(target, "SELECT message FROM steps WHERE test = 'identity'"), Rows{"EEPROM ERR"});
}

// The fixture's second socket is empty: its card is a unit all the same, failed as absent
// with the serial scanned for it, and the first socket's card is tested and stored.
TEST_P(UnitsDb, AnExpectedSocketWithoutACardIsStoredAsAFailedUnitWithItsSerial) {
    std::unique_ptr<Backend> backend = make_backend(GetParam());
    const std::string target = backend->fresh_target();
    TempDir dir;
    const std::string input = dir.file("serials.txt");
    std::ofstream(input) << "300=WX00000901\n320=WX00000902\n";
    // This descriptor becomes the batch's standard input, from which "--serial -" reads. O_CLOEXEC
    // keeps the descriptor opened here from staying open across an exec under its own number.
    const int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The simulation setting is appended to the environment the backend supplies, so that both
    // reach the batch. It puts a card at 300 only, while --adapters also expects one at 320.
    Environment environment = backend->writer_environment();
    environment.push_back("WXTEST_SIM=base=300");
    Started batch(
        with_program({"--adapters", "300,320", "--plan", source_dir() + "/plans/wx7300-isa16.toml",
                      "--seconds", "1", "--serial", "-", "--db", target, "--spool", dir.file("spool.sqlite"),
                      "--json", dir.file("r.jsonl"), "--junit", dir.file("r.xml")}),
        environment, fd);
    close(fd);
    Finished done = batch.wait();
    EXPECT_EQ(done.status, 4) << done.out << done.err;

    // 0x320 is 800. An empty column still leaves its separator: the passed unit ends in "|"
    // because it has no cause, and the absent one shows "||" where its MAC would be.
    EXPECT_EQ(backend->rows(target, "SELECT socket, serial, mac, verdict, cause FROM units ORDER BY socket"),
              (Rows{"768|WX00000901|02:00:57:58:73:00|pass|", "800|WX00000902||fail|unit.absent"}));
    // The query does not filter by test, so the single expected row also proves that nothing
    // beyond identity is recorded for the empty socket.
    EXPECT_EQ(backend->rows(target,
                            "SELECT s.test, s.verdict, s.message, s.cause, s.exit_bits FROM steps s "
                            "JOIN units u ON u.id = s.unit_id WHERE u.socket = 800"),
              Rows{"identity|fail|no card answers the probe at 320|unit.absent|4"});
    EXPECT_EQ(backend->rows(target,
                            "SELECT COUNT(*) FROM steps s JOIN units u ON u.id = s.unit_id "
                            "WHERE u.socket = 768 AND s.verdict = 'pass'"),
              Rows{"17"});

    std::ifstream lines(dir.file("r.jsonl"));
    std::vector<json> units;
    for (std::string line; std::getline(lines, line);)
        if (json event = json::parse(line); event.at("event") == "unit") units.push_back(event);
    // This must be an ASSERT, since units[1] below would be out of range if the absent card had no
    // unit event.
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[1].at("socket"), 0x320);
    EXPECT_EQ(units[1].at("serial"), "WX00000902");
    EXPECT_EQ(units[1].at("verdict"), "fail");
    EXPECT_EQ(units[1].at("cause"), "unit.absent");

    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_file(dir.file("r.xml").c_str()));
    const pugi::xpath_node suite = xml.select_node("/testsuites/testsuite[@name='320 WX00000902']");
    ASSERT_TRUE(suite);
    // The paths given to select_node here have no leading slash, so they are evaluated from this
    // suite and cannot match a failure in the other card's suite.
    EXPECT_STREQ(suite.node().select_node("testcase/failure").node().attribute("type").value(),
                 "unit.absent");
    EXPECT_STREQ(
        suite.node().select_node("properties/property[@name='verdict']").node().attribute("value").value(),
        "fail");
    EXPECT_TRUE(xml.select_node("/testsuites/testsuite[@name='300 WX00000901']"));
}

// The backend name serves as the test name's suffix, so it may hold only characters GoogleTest
// accepts there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Databases, UnitsDb, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Serials piped in, one line per card: taken when they fit, otherwise the run ends before
// any test, the socket named.
TEST(SerialsFromStandardInput, PipedLinesAreTakenOrRefuseTheRunBeforeAnyTest) {
    // Seventy lines exceed the limit of 64, and the expected message says "more than 64" and not
    // the exact number.
    std::string many_lines;
    for (int i = 0; i < 70; ++i) many_lines += "SN-" + std::to_string(i) + "\n";
    const std::string long_line = std::string(5000, 'A') + "\nSN-B\n";
    // The expected message shows the first 32 bytes of this line: six from the escape sequence,
    // with its control bytes written as \x1B and \x07, and then 26 of the letter A.
    const std::string hostile_long_line = "\x1b]0;x\a" + std::string(1 << 20, 'A') + "\n";
    // With status 0, bare serials go to the units in base order, while BASE=SN lines may come in
    // any order, with blank lines and carriage returns ignored. With status 1, expected is the
    // complete error text without its final newline.
    struct Case {
        std::string input;
        int status;
        std::string expected;   // the units (socket serial) or the message
    } const cases[] = {
        {"SN-A\nSN-B\n", 0, "300 SN-A, 310 SN-B"},
        {"310=SN-B\r\n\n300=SN-A\r\n", 0, "300 SN-A, 310 SN-B"},
        {"SN-A\n", 1,
         "wxtest-batch: --serial -: 1 serial numbers for 2 units; one line per unit, in base order"},
        {"", 1, "wxtest-batch: --serial -: 0 serial numbers for 2 units; one line per unit, in base order"},
        {"SN-A\nSN-A\n", 1,
         "wxtest-batch: --serial -: the unit in socket 310: \"SN-A\" is the serial of the unit in socket 300 "
         "already"},
        {"300=SN-A\n", 1,
         "wxtest-batch: --serial -: the unit in socket 310: no serial given: standard input ended"},
        {"300=SN-A\nSN-B\n", 1,
         "wxtest-batch: --serial -: the lines mix BASE=SN and bare serial numbers; give one form"},
        {"300=SN-A\n370=SN-B\n", 1, "wxtest-batch: --serial -: the line \"370=SN-B\": no unit in socket 370"},
        {"SN-A\nSN\x1b[2J\n", 1,
         "wxtest-batch: --serial -: the unit in socket 310: the serial number: \"SN\\x1B[2J\" is not "
         "printable UTF-8"},
        {"SN-A\nSN\u200bB\n", 1,
         "wxtest-batch: --serial -: the unit in socket 310: the serial number: \"SN\\xE2\\x80\\x8BB\" holds "
         "U+200B, an invisible format character"},
        {"\ufeffSN-A\nSN-B\n", 1,
         "wxtest-batch: --serial -: the unit in socket 300: the serial number: \"\\xEF\\xBB\\xBFSN-A\" holds "
         "U+FEFF, an invisible format character"},
        // A line no scanner types is read no further than 4 kB and shown by its start only.
        {long_line, 1,
         "wxtest-batch: --serial -: a line longer than 4096 bytes (\"" + std::string(32, 'A') +
             "...\"); a serial number is one line of at most 64 characters"},
        {hostile_long_line, 1,
         "wxtest-batch: --serial -: a line longer than 4096 bytes (\"\\x1B]0;x\\x07" + std::string(26, 'A') +
             "...\"); a serial number is one line of at most 64 characters"},
        {"SN-A\n" + std::string(100, 'B') + "\n", 1,
         "wxtest-batch: --serial -: the unit in socket 310: the serial number: \"" + std::string(64, 'B') +
             "...\" is longer than 64 characters"},
        {many_lines, 1,
         "wxtest-batch: --serial -: more than 64 serial numbers for 2 units; one line per unit, in base "
         "order"},
    };
    for (const Case& c : cases) {
        // The trace is cut to 80 bytes because one input is over a megabyte long.
        SCOPED_TRACE(c.input.substr(0, 80));
        // A new directory for each case keeps the JSON Lines of an earlier case from being read as
        // this one's.
        TempDir dir;
        const std::string input = dir.file("serials.txt");
        std::ofstream(input) << c.input;
        const int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Started batch(with_program({"--tests", "basic", "--serial", "-", "--json", dir.file("r.jsonl")}),
                      Environment{"WXTEST_SIM=base=300,310"}, fd);
        close(fd);
        Finished done = batch.wait();
        EXPECT_EQ(done.status, c.status) << done.err;
        std::ifstream lines(dir.file("r.jsonl"));
        std::string units;
        size_t steps = 0;
        for (std::string line; std::getline(lines, line);) {
            json event = json::parse(line);
            // The comparison yields a bool, which adds 1 for a step event and 0 for any other.
            steps += event.at("event") == "step";
            // The JSON holds the socket as a number, 768 for 0x300, so it is turned back into the
            // digits a user types. Anything other than 0x300 is written as 310, which suffices for
            // the two simulated cards.
            if (event.at("event") == "unit")
                units += (units.empty() ? "" : ", ") +
                         std::to_string(event.at("socket").get<int>() == 0x300 ? 300 : 310) + " " +
                         event.at("serial").get<std::string>();
        }
        if (c.status == 0) {
            EXPECT_EQ(units, c.expected);
        } else {
            // The whole of standard error is compared, so a refused run may print its one message
            // and nothing else.
            EXPECT_EQ(done.err, c.expected + "\n");
            EXPECT_EQ(steps, 0u);
        }
    }
}

}   // namespace
}   // namespace report_test
