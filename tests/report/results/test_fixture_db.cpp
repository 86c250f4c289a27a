// A fixture's sockets tested at once store what one PC testing them one after another
// stores, in JSON Lines and both databases, and lose nothing to a database stopped while
// they test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <regex>
#include <thread>

#include "report/results/backends.h"

namespace {

using namespace report_test;
using Rows = std::vector<std::string>;
using nlohmann::json;

// One planted fault a socket: 300 and 310 carry one MAC, 320 a noisy wire, 330 a wrong
// reset value.
constexpr const char* faulty_fixture =
    "WXTEST_SIM=base=300; base=310 mac=02:00:57:58:73:00; base=320 fault=wire-noise:3; "
    "base=330 fault=reset:08=36";

// The lines of a run without what differs between two runs of one bench (times, the run's
// numbers, the outputs' names), sorted: the order of events differs.
Rows comparable(const std::vector<json>& lines) {
    Rows out;
    for (json line : lines) {
        for (const char* key : {"time", "start", "end", "seq", "uuid", "stored"}) line.erase(key);
        if (line.contains("options"))
            for (const char* key : {"parallel", "json", "junit", "html", "db", "spool"})
                line["options"].erase(key);
        out.push_back(line.dump());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Each table's rows, keyed by socket and the steps' order within it, without ids and times.
const std::vector<std::string> stored_rows = {
    "SELECT socket, serial, mac, product, verdict, cause FROM units ORDER BY socket",
    "SELECT u.socket, st.iteration, st.test, st.mode, st.size_start, st.size_end, st.size_step, st.verdict, "
    "st.message, st.cause, st.max_errors, st.min_ratio, st.in_flight, st.soft_crc, st.tx_bytes, st.rx_bytes, "
    "st.elapsed_ms, st.bytes_per_s, st.ratio, st.exit_bits, st.lengths, st.marginal FROM steps st JOIN units "
    "u "
    "ON u.id = st.unit_id ORDER BY u.socket, st.seq",
    "SELECT u.socket, st.test, c.position, c.name, c.value FROM step_counters c JOIN steps st ON st.id = "
    "c.step_id JOIN units u ON u.id = st.unit_id ORDER BY u.socket, st.seq, c.position",
    "SELECT u.socket, st.test, m.position, m.name, m.value, m.unit, m.low, m.high, m.marginal_low, "
    "m.marginal_high, m.outcome FROM measurements m JOIN steps st ON st.id = m.step_id JOIN units u ON u.id "
    "= "
    "st.unit_id ORDER BY u.socket, st.seq, m.position",
    "SELECT verdict, exit_code, interrupted FROM runs",
};

Rows junit_suites(const std::string& path) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file(path.c_str()));
    Rows names;
    for (const pugi::xpath_node& suite : doc.select_nodes("/testsuites/testsuite"))
        names.push_back(suite.node().attribute("name").value());
    return names;
}

Rows html_units(const std::string& path) {
    std::ifstream in(path);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Rows sockets;
    const std::regex heading("<h2>Unit in socket ([0-9A-F]+)");
    for (auto m = std::sregex_iterator(page.begin(), page.end(), heading); m != std::sregex_iterator(); ++m)
        sockets.push_back((*m)[1]);
    return sockets;
}

class FixtureDb : public testing::TestWithParam<std::string> {};

TEST_P(FixtureDb, SocketsAtOnceStoreWhatOnePcStores) {
    std::unique_ptr<Backend> backend = make_backend(GetParam());
    TempDir dir;
    struct Run {
        const char* parallel;
        std::string target;
        Finished done;
    };
    Run runs[] = {{"4", backend->fresh_target(), {}}, {"1", backend->fresh_target(), {}}};
    for (Run& run : runs) {
        const std::string name = std::string("p") + run.parallel;
        Environment environment = backend->writer_environment();
        environment.push_back(faulty_fixture);
        run.done = run_program({WXTEST_BATCH_PROGRAM,
                                "--parallel",
                                run.parallel,
                                "--modes",
                                "2",
                                "--sizes",
                                "1514",
                                "--seconds",
                                "1",
                                "--serial",
                                "300=SN-A,310=SN-B,320=SN-C,330=SN-D",
                                "--spool",
                                dir.file(name + ".spool"),
                                "--db",
                                run.target,
                                "--json",
                                dir.file(name + ".jsonl"),
                                "--junit",
                                dir.file(name + ".xml"),
                                "--html",
                                dir.file(name + ".html")},
                               environment);
        // Identity (the shared MAC, twice) and reset values, loopback and advanced failures.
        EXPECT_EQ(run.done.status, 4 + 8 + 16) << run.done.err;
        EXPECT_EQ(junit_suites(dir.file(name + ".xml")),
                  (Rows{"300 SN-A", "310 SN-B", "320 SN-C", "330 SN-D"}));
        EXPECT_EQ(html_units(dir.file(name + ".html")), (Rows{"300", "310", "320", "330"}));
    }
    const Rows at_once = comparable(json_lines(dir.file("p4.jsonl")));
    const Rows one_pc = comparable(json_lines(dir.file("p1.jsonl")));
    ASSERT_EQ(at_once.size(), one_pc.size());
    for (size_t i = 0; i < at_once.size(); ++i) ASSERT_EQ(at_once[i], one_pc[i]);
    for (const std::string& sql : stored_rows) {
        const Rows at_once = backend->rows(runs[0].target, sql);
        EXPECT_FALSE(at_once.empty()) << sql;
        EXPECT_EQ(at_once, backend->rows(runs[1].target, sql)) << sql;
    }
    // The causes the sockets' faults give, each unit by its first failing step.
    EXPECT_EQ(backend->rows(runs[0].target, "SELECT socket, cause FROM units ORDER BY socket"),
              (Rows{"768|identity.mac-duplicate", "784|identity.mac-duplicate", "800|loopback.status",
                    "816|reset-values.register"}));
    // The steps' numbers are the run's: each once.
    EXPECT_EQ(backend->rows(runs[0].target, "SELECT COUNT(DISTINCT seq), COUNT(*), MAX(seq) FROM steps"),
              Rows{"16|16|16"});
}

INSTANTIATE_TEST_SUITE_P(Backends, FixtureDb, testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// A server stopped while four sockets test and started again: every step of every socket
// reaches the database once.
TEST(FixtureForwarding, ServerStoppedWhileFourSocketsTestLosesNothing) {
    PostgresServer& server = PostgresServer::instance();
    const std::string database = server.new_database();
    const std::string target = server.uri(database, PostgresServer::password);
    TempDir dir;
    Started station(
        {WXTEST_BATCH_PROGRAM, "--parallel", "4", "--clock", "real", "--seconds", "1", "--tests", "advanced",
         "--modes", "1-3", "--sizes", "1514", "--spool", dir.file("spool"), "--db", target, "--json",
         dir.file("r.jsonl")},
        {"WXTEST_SIM=base=300,310,320,330", "WXTEST_BATCH_TIMING=retry=100,retry_max=400,heartbeat=200"});
    // Counted in the file as it grows: its last line may be half-written.
    auto steps_ended = [&] {
        std::ifstream in(dir.file("r.jsonl"));
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find("\"event\":\"step\"") != std::string::npos;
        return n;
    };
    auto wait_for_steps = [&](size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (steps_ended() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return steps_ended() >= count;
    };
    ASSERT_TRUE(wait_for_steps(1));
    server.stop();
    // Steps of every socket end while it is away.
    ASSERT_TRUE(wait_for_steps(6));
    server.start();
    const Finished done = station.wait();
    EXPECT_EQ(done.status, 0) << done.err;
    if (done.out.find("wait") != std::string::npos) {
        const Finished forwarded =
            run_program({WXTEST_BATCH_PROGRAM, "--spool", dir.file("spool"), "--db", target, "--forward"},
                        {"WXTEST_BATCH_TIMING=retry=100,retry_max=400,heartbeat=200"});
        EXPECT_EQ(forwarded.status, 0) << forwarded.err;
    }
    Rows expected;
    for (const json& line : json_lines(dir.file("r.jsonl")))
        if (line.at("event") == "step")
            expected.push_back(std::to_string(line.at("seq").get<int>()) + "|" +
                               std::to_string(line.at("socket").get<int>()) + "|" +
                               std::to_string(line.value("mode", 0)) + "|" +
                               line.at("verdict").get<std::string>());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(expected.size(), 16u);   // the identity and three modes a socket
    Rows stored =
        server.rows(database,
                    "SELECT st.seq, u.socket, st.mode, st.verdict FROM steps st JOIN units u ON u.id = "
                    "st.unit_id");
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(server.rows(database, "SELECT COUNT(*) FROM units"), Rows{"4"});
}

}   // namespace
