// A fixture's sockets tested at once, as processes: a socket whose worker is lost is that
// socket's alone, a signal to the station ends every socket's step and leaves no worker
// behind, and --until-fail ends the other sockets after their step in progress.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <dirent.h>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "batch/batch_process.h"

namespace {

using batch_test::BatchProcess;
using batch_test::BatchResult;
using batch_test::events;
using batch_test::json_lines;
using nlohmann::json;

constexpr const char* four_sockets = "base=300,310,320,330";

// The processes whose parent is pid (its workers), from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = readdir(proc)) {
        const pid_t child = pid_t(std::atoi(entry->d_name));
        if (child <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + name_end + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            children.push_back(child);
    }
    closedir(proc);
    return children;
}

bool gone_within(const std::vector<pid_t>& pids, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool any = false;
        for (pid_t pid : pids) any = any || ::kill(pid, 0) == 0;
        if (!any) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Waits until an interval of each socket has been written: every worker is mid-step.
bool every_socket_in_its_step(const ScratchDir& dir, const std::string& name, size_t sockets) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(dir.file(name));
        std::set<int> seen;
        for (std::string line; std::getline(in, line);)
            if (line.find("\"event\":\"interval\"") != std::string::npos && line.back() == '}')
                seen.insert(json::parse(line).at("socket").get<int>());
        if (seen.size() >= sockets) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::map<int, json> units_by_socket(const std::vector<json>& lines) {
    std::map<int, json> units;
    for (const json& unit : events(lines, "unit")) units[unit.at("socket").get<int>()] = unit;
    return units;
}

// A worker killed mid-step, or stopped so that it answers no more: its unit is interrupted
// with cause station.worker-lost and the steps it reached; the others pass; exit bit 64.
TEST(Fixture, LostWorkerIsItsSocketsAlone) {
    struct Case {
        int signal;
        const char* worker_ms;   // WXTEST_BATCH_WORKER_MS: the silence allowed beyond a step's time
        const char* why;
    };
    for (const Case& c : {Case{SIGKILL, "30000", "the socket's worker killed by SIGKILL"},
                          Case{SIGSTOP, "1000", "the socket's worker stopped answering for "}}) {
        SCOPED_TRACE(c.why);
        ScratchDir dir;
        BatchProcess station(dir,
                             {"--parallel", "4", "--clock", "real", "--seconds", "2", "--tests", "advanced",
                              "--modes", "2", "--sizes", "1514", "--json", "r.jsonl", "--junit", "r.xml"},
                             batch_test::Launch()
                                 .with_bench(four_sockets)
                                 .with_environment("WXTEST_BATCH_WORKER_MS", c.worker_ms));
        ASSERT_TRUE(every_socket_in_its_step(dir, "r.jsonl", 4));
        const std::vector<pid_t> workers = children_of(station.pid());
        ASSERT_EQ(workers.size(), 4u);
        ::kill(workers[0], c.signal);
        const BatchResult r = station.wait();
        EXPECT_EQ(r.exit_code, 64) << r.err;

        const std::vector<json> lines = json_lines(dir.read("r.jsonl"));
        const std::map<int, json> units = units_by_socket(lines);
        ASSERT_EQ(units.size(), 4u);
        int lost = 0;
        for (const auto& [socket, unit] : units) {
            if (unit.at("verdict") == "pass") continue;
            ++lost;
            EXPECT_EQ(unit.at("verdict"), "interrupted");
            EXPECT_EQ(unit.at("cause"), "station.worker-lost");
            // Its identity passed; its advanced step is the one the loss interrupted.
            std::vector<json> steps;
            for (const json& step : events(lines, "step"))
                if (step.at("socket") == socket) steps.push_back(step);
            ASSERT_EQ(steps.size(), 2u);
            EXPECT_EQ(steps[0].at("verdict"), "pass");
            EXPECT_EQ(steps[1].at("test"), "advanced");
            EXPECT_EQ(steps[1].at("verdict"), "interrupted");
            EXPECT_EQ(steps[1].at("cause"), "station.worker-lost");
            EXPECT_EQ(steps[1].at("message").get<std::string>().rfind(c.why, 0), 0u)
                << steps[1].at("message");
        }
        EXPECT_EQ(lost, 1);
        EXPECT_EQ(lines.back().at("event"), "run-end");
        EXPECT_EQ(lines.back().at("exit_code"), 64);
        EXPECT_EQ(lines.back().at("interrupted"), false);
        pugi::xml_document junit;
        ASSERT_TRUE(junit.load_file(dir.file("r.xml").c_str()));
        EXPECT_EQ(junit.select_nodes("//testcase/error[@type='interrupted']").size(), 1u);
        EXPECT_NE(r.out.find(": interrupted (station.worker-lost)"), std::string::npos) << r.out;
        EXPECT_TRUE(gone_within(workers, std::chrono::seconds(5)));
    }
}

// SIGTERM to the station ends every socket's step in progress, and the reports are whole;
// SIGKILL leaves no report to complete. Either way no worker outlives the station.
TEST(Fixture, SignalToTheStationEndsEverySocketAndLeavesNoWorker) {
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        ScratchDir dir;
        BatchProcess station(dir,
                             {"--parallel", "4", "--seconds", "86400", "--tests", "advanced", "--modes", "2",
                              "--sizes", "1514", "--json", "r.jsonl", "--junit", "r.xml", "--html", "r.html"},
                             std::optional<std::string>(four_sockets));
        ASSERT_TRUE(every_socket_in_its_step(dir, "r.jsonl", 4));
        const std::vector<pid_t> workers = children_of(station.pid());
        ASSERT_EQ(workers.size(), 4u);
        station.signal(sig);
        const BatchResult r = station.wait();
        EXPECT_TRUE(gone_within(workers, std::chrono::seconds(5)));
        if (sig == SIGKILL) continue;
        EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
        const std::vector<json> lines = json_lines(dir.read("r.jsonl"));
        std::set<int> interrupted;
        for (const json& step : events(lines, "step"))
            if (step.at("test") == "advanced") {
                EXPECT_EQ(step.at("verdict"), "interrupted");
                EXPECT_FALSE(step.contains("cause")) << step;
                interrupted.insert(step.at("socket").get<int>());
            }
        EXPECT_EQ(interrupted, (std::set<int>{0x300, 0x310, 0x320, 0x330}));
        for (const auto& [socket, unit] : units_by_socket(lines))
            EXPECT_EQ(unit.at("verdict"), "interrupted");
        EXPECT_EQ(lines.back().at("event"), "run-end");
        EXPECT_EQ(lines.back().at("interrupted"), true);
        pugi::xml_document junit;
        ASSERT_TRUE(junit.load_file(dir.file("r.xml").c_str()));
        EXPECT_EQ(junit.select_nodes("/testsuites/testsuite").size(), 4u);
        EXPECT_EQ(junit.select_nodes("//testcase/error[@type='interrupted']").size(), 4u);
        EXPECT_NE(dir.read("r.html").find("</html>"), std::string::npos);
    }
}

// --until-fail with the sockets at once: the failing socket ends at its failing step, the
// other after its step in progress, which it completes.
TEST(Fixture, UntilFailEndsTheOtherSocketsAfterTheirStep) {
    ScratchDir dir;
    const BatchResult r =
        batch_test::run_batch(dir,
                              {"--parallel", "2", "--clock", "real", "--seconds", "1", "--modes", "2",
                               "--sizes", "1514", "--repeat", "5", "--until-fail", "--json", "r.jsonl"},
                              "base=300; base=340 fault=rx-lost");
    EXPECT_EQ(r.exit_code, 8) << r.err;
    const std::vector<json> lines = json_lines(dir.read("r.jsonl"));
    std::vector<json> good, faulty;
    for (const json& step : events(lines, "step"))
        (step.at("socket") == 0x300 ? good : faulty).push_back(step);
    ASSERT_EQ(faulty.size(), 3u);
    EXPECT_EQ(faulty.back().at("message"), "NO PKT");
    // The good socket was in its first iteration; the step it was in ended whole.
    EXPECT_LE(good.size(), 4u);
    for (const json& step : good) EXPECT_EQ(step.at("verdict"), "pass") << step;
    const std::map<int, json> units = units_by_socket(lines);
    EXPECT_EQ(units.at(0x300).at("verdict"), "interrupted");
    EXPECT_EQ(units.at(0x340).at("verdict"), "fail");
}

}   // namespace

namespace {

// A capture per socket: pcap=cap.pcap gives cap-300.pcap and cap-310.pcap, each that
// socket's frames, and no cap.pcap; each socket's file is looked at before anything runs.
TEST(Fixture, EachSocketCapturesIntoAFileOfItsOwn) {
    ScratchDir dir;
    const std::string bench = "base=300,310 pcap=cap.pcap";
    const std::vector<std::string> args = {"--parallel", "2",       "--tests", "advanced",  "--modes",
                                           "2",          "--sizes", "1514",    "--seconds", "1"};
    const BatchResult r = batch_test::run_batch(dir, args, bench);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(dir.exists("cap.pcap"));
    for (const char* name : {"cap-300.pcap", "cap-310.pcap"}) {
        const std::string capture = dir.read(name);
        ASSERT_GT(capture.size(), 24u) << name;   // the file's header and frames
        EXPECT_EQ(capture.substr(0, 4), std::string("\x4d\x3c\xb2\xa1", 4)) << name;   // nanosecond pcap
    }
    // A link in one socket's place is refused, and nothing is written.
    std::remove(dir.file("cap-310.pcap").c_str());
    ASSERT_EQ(::symlink("elsewhere", dir.file("cap-310.pcap").c_str()), 0);
    std::remove(dir.file("cap-300.pcap").c_str());
    const BatchResult refused = batch_test::run_batch(dir, args, bench);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("cap-310.pcap"), std::string::npos) << refused.err;
    EXPECT_FALSE(dir.exists("cap-300.pcap"));
}

}   // namespace
