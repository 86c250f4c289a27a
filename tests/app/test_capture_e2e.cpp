// The program's basic diagnostic on a bench with a capture file and with a TAP cable: the
// frames it sends, as tcpdump and the host's interface see them.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include "app/entry.h"
#include "platform/headless.h"
#include "platform/keys.h"
#include "sim/cable.h"
#include "sim/wire_setup.h"
#include "support/sim_bench.h"
#include "support/test_capture_support.h"
#include "support/test_tap_support.h"
#include "support/ui_test_support.h"

namespace {

using capture_test::read_capture;

struct TcpdumpOutput {
    bool ran = false;
    std::vector<std::string> lines;
};

const char* tcpdump_path() {
    for (const char* p : {"/usr/bin/tcpdump", "/usr/sbin/tcpdump"})
        if (::access(p, X_OK) == 0) return p;
    return nullptr;
}

TcpdumpOutput tcpdump(const std::string& args) {
    TcpdumpOutput out;
    const char* tool = tcpdump_path();
    if (tool == nullptr) return out;
    const std::string command = std::string(tool) + " " + args + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char line[4096];
    // One line per frame; the hex dump tcpdump adds for an unknown EtherType is indented.
    while (std::fgets(line, sizeof line, p) != nullptr)
        if (line[0] != '\t' && line[0] != ' ') out.lines.emplace_back(line);
    out.ran = ::pclose(p) == 0;
    return out;
}

bool fcs_ok(const std::vector<uint8_t>& frame) {
    if (frame.size() < 4) return false;
    const size_t n = frame.size() - 4;
    const uint32_t fcs = ethernet_crc32(std::span<const uint8_t>(frame.data(), n));
    return frame[n] == uint8_t(fcs) && frame[n + 1] == uint8_t(fcs >> 8) &&
           frame[n + 2] == uint8_t(fcs >> 16) && frame[n + 3] == uint8_t(fcs >> 24);
}

// The program from its start to the main menu's exit, by way of the basic diagnostic.
// Returns the screen's two verdicts as the diagnostic left them.
struct BasicRun {
    int exit_code = -1;
    std::string reset_verdict;      // row 8, columns 66-69
    std::string loopback_verdict;   // row 9, columns 66-69
};

BasicRun run_basic_diagnostic(SimBench& bench, bool read_verdicts) {
    BasicRun run;
    HeadlessConsole con;
    const char* argv[] = {"wxtest"};
    con.keys({' ', PC_DOWN, PC_ENTER, PC_ESC, PC_ESC});   // warning, Basic Diagnostic, its key, menu
    if (!read_verdicts) {
        run.exit_code = program_main(1, argv);
        return run;
    }
    // Row 25 only: looking at the whole screen at every interrupt point costs more than
    // the diagnostic.
    ScreenWatch watch(con, bench.pc);
    const int done = watch.when([](const HeadlessConsole& c) {
        return c.row(25).find("Diagonostic program complete.") != std::string::npos;
    });
    run.exit_code = program_main(1, argv);
    if (const auto& shot = watch.taken(done)) {
        run.reset_verdict = shot->cols(8, 66, 69);
        run.loopback_verdict = shot->cols(9, 66, 69);
    }
    return run;
}

class CaptureEndToEnd : public testing::Test {
protected:
    void TearDown() override { detach_wire_extras(); }
    TempDir dir;

    // The basic diagnostic on the default bench with pcap=path.
    BasicRun capture_basic(const std::string& path, const std::string& more = "", bool read_verdicts = true) {
        const std::string text = "pcap=" + path + (more.empty() ? "" : " " + more);
        SimBench bench(text);
        std::string error;
        EXPECT_TRUE(attach_wire_extras(bench.pc, sim_bench_config(text), error)) << error;
        BasicRun run = run_basic_diagnostic(bench, read_verdicts);
        detach_wire_extras();
        return run;
    }
};

// The loopback test sends 256 frames of 64 bytes, counter in byte 6; at 10 Mbit/s half
// duplex each comes back through the transceiver's echo. The file holds each as it went
// out and as it came in: 512 frames of 68 bytes (64 and the FCS), out and in in turn.
TEST_F(CaptureEndToEnd, BasicDiagnosticLoopbackAsTcpdumpReadsIt) {
    const std::string path = dir.path() + "/basic.pcap";
    const BasicRun run = capture_basic(path);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.reset_verdict, "PASS");
    EXPECT_EQ(run.loopback_verdict, "PASS");

    if (tcpdump_path() == nullptr) {
        ADD_FAILURE() << "tcpdump is not installed (tools/ensure-deps installs it)";
    } else {
        const TcpdumpOutput dump = tcpdump("-r " + path + " -nn -e");
        ASSERT_TRUE(dump.ran);
        ASSERT_EQ(dump.lines.size(), 512u);
        for (size_t i = 0; i < dump.lines.size(); ++i) {
            EXPECT_NE(dump.lines[i].find("> ff:ff:ff:ff:ff:ff"), std::string::npos) << dump.lines[i];
            EXPECT_NE(dump.lines[i].find(", length 68"), std::string::npos) << dump.lines[i];
        }
        // The counter is the first byte of the source address: frame 1 goes out from 01:...
        EXPECT_EQ(dump.lines[2].find("01:00:57:58:73:00 > ff:ff:ff:ff:ff:ff"), 16u) << dump.lines[2];
    }

    const auto file = read_capture(path);
    ASSERT_EQ(file.records.size(), 512u) << file.error;
    for (size_t i = 0; i < 256; ++i) {
        const auto& out = file.records[2 * i];
        const auto& in = file.records[2 * i + 1];
        SCOPED_TRACE(i);
        ASSERT_EQ(out.bytes.size(), 68u);
        EXPECT_EQ(out.bytes[6], uint8_t(i));
        EXPECT_EQ(out.bytes[7], 0x00);
        EXPECT_TRUE(fcs_ok(out.bytes));
        EXPECT_EQ(in.bytes, out.bytes);
        EXPECT_LE(out.stamp_ns, in.stamp_ns);
    }
}

TEST_F(CaptureEndToEnd, WireNoiseShowsAsABadFcsOnTheWayIn) {
    const std::string path = dir.path() + "/noise.pcap";
    const BasicRun run = capture_basic(path, "fault=wire-noise:1");
    EXPECT_EQ(run.loopback_verdict.substr(0, 3), "STS");   // the chip saw the CRC error too
    const auto file = read_capture(path);
    ASSERT_EQ(file.records.size(), 2u) << file.error;   // the first frame ends the test
    EXPECT_TRUE(fcs_ok(file.records[0].bytes));
    EXPECT_FALSE(fcs_ok(file.records[1].bytes));
}

TEST_F(CaptureEndToEnd, CaptureInVirtualTimeIsTheSameOnEveryRun) {
    const std::string first = dir.path() + "/first.pcap", second = dir.path() + "/second.pcap";
    EXPECT_EQ(capture_basic(first, "", false).exit_code, 0);
    EXPECT_EQ(capture_basic(second, "", false).exit_code, 0);
    const auto a = capture_test::file_bytes(first);
    const auto b = capture_test::file_bytes(second);
    ASSERT_GT(a.size(), 512u * 68u);
    EXPECT_TRUE(a == b) << "the two captures differ";
}

// On a TAP interface the host sees the diagnostic's frames as they left the adapter, less
// the FCS; the transceiver's echo still brings each back, so the diagnostic passes.
TEST_F(CaptureEndToEnd, BasicDiagnosticOverATapIsSeenOnTheHost) {
    const std::string why = tap_test::why_no_tap();
    if (!why.empty()) GTEST_SKIP() << why;
    tap_test::PersistentTap tap(tap_test::unique_name('e'));
    ASSERT_TRUE(tap.ok());
    tap_test::PacketSocket host(tap.name());
    ASSERT_TRUE(host.ok());

    const std::string path = dir.path() + "/tap.pcap";
    const BasicRun run = capture_basic(path, "cable=tap:" + tap.name());
    EXPECT_EQ(run.loopback_verdict, "PASS");

    const auto frames = host.incoming();
    ASSERT_EQ(frames.size(), 256u);
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(frames[i].size(), 64u);
        EXPECT_EQ(frames[i][6], uint8_t(i));
    }
    const auto file = read_capture(path);
    ASSERT_EQ(file.records.size(), 512u) << file.error;
    for (size_t i = 0; i < frames.size(); ++i) {
        const std::vector<uint8_t>& on_wire = file.records[2 * i].bytes;
        EXPECT_EQ(std::vector<uint8_t>(on_wire.begin(), on_wire.end() - 4), frames[i]) << i;
    }
}

}   // namespace
