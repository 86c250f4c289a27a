// The TAP cable on a real TAP interface of this machine, made by the test: the adapter's
// frames on the host's side, the host's frames in the adapter's receiver, and the
// interface left as it was found. Needs root (CI runs as root); skipped otherwise.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/bench_config.h"
#include "sim/pc.h"
#include "sim/wire_setup.h"
#include "support/test_capture_support.h"
#include "support/test_tap_support.h"
#include "test_wx7300_driver.h"

namespace {

using capture_test::PcPorts;
using namespace tap_test;

// Attaches a simulated PC to the machine's interfaces through a cable=tap:NAME setting and checks
// the traffic and what becomes of the interface. The tests build a BenchConfig with tap_bench,
// make a SimPc in virtual time from it and call attach_wire_extras, which returns false with an
// error text when it refuses. tap_bench records a parse failure without ending the test, so the
// caller goes on with whatever the config then holds.
BenchConfig tap_bench(const std::string& name, const std::string& more = "") {
    BenchConfig config;
    std::string error;
    EXPECT_TRUE(parse_bench_config("cable=tap:" + name + " " + more, config, error)) << error;
    return config;
}

class TapHost : public testing::Test {
protected:
    void SetUp() override {
        const std::string why = why_no_tap();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    // Runs even after a skipped SetUp, a refused attach or a test that detached by itself, so the
    // detach must cope with nothing attached. It is there for an ASSERT that leaves the body
    // early; the test's local SimPc is already destroyed by then.
    void TearDown() override { detach_wire_extras(); }
};

TEST_F(TapHost, InterfaceMadeByTheProgramIsUpWhileAttachedAndGoesAfter) {
    const std::string name = unique_name('c');
    ASSERT_FALSE(interface_exists(name));
    const BenchConfig config = tap_bench(name);
    SimPc pc(config, TimeMode::Virtual);
    std::string error;
    ASSERT_TRUE(attach_wire_extras(pc, config, error)) << error;
    EXPECT_TRUE(interface_exists(name));
    EXPECT_TRUE(interface_flags(name) & IFF_UP);
    detach_wire_extras();
    EXPECT_FALSE(interface_exists(name));
}

class TapHostPersistent : public TapHost, public testing::WithParamInterface<bool> {};

TEST_P(TapHostPersistent, InterfaceFoundIsLeftAsItWas) {
    // The state the interface has before the attach. Both are needed: an attach that brought every
    // interface up would still pass with true alone.
    const bool up = GetParam();
    PersistentTap tap(unique_name(up ? 'u' : 'd'), up);
    ASSERT_TRUE(tap.ok());
    const int flags = interface_flags(tap.name());
    ASSERT_EQ(bool(flags & IFF_UP), up);

    const BenchConfig config = tap_bench(tap.name());
    SimPc pc(config, TimeMode::Virtual);
    std::string error;
    ASSERT_TRUE(attach_wire_extras(pc, config, error)) << error;
    EXPECT_EQ(bool(interface_flags(tap.name()) & IFF_UP), up);   // not brought up by us
    detach_wire_extras();
    EXPECT_TRUE(interface_exists(tap.name()));   // still persistent
    EXPECT_EQ(interface_flags(tap.name()) & IFF_UP, flags & IFF_UP);
}

INSTANTIATE_TEST_SUITE_P(UpOrDown, TapHostPersistent, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "up" : "down"; });

TEST_F(TapHost, FramesFlowBetweenTheAdapterAndTheHost) {
    PersistentTap tap(unique_name('f'));
    ASSERT_TRUE(tap.ok());
    // Opened before the adapter sends, because a packet socket sees only the traffic that passes
    // once it is bound.
    PacketSocket host(tap.name());
    ASSERT_TRUE(host.ok());
    const BenchConfig config = tap_bench(tap.name());
    SimPc pc(config, TimeMode::Virtual);
    std::string error;
    ASSERT_TRUE(attach_wire_extras(pc, config, error)) << error;
    PcPorts nic{pc, 0x300};

    // Out: the frame without its FCS.
    const std::vector<uint8_t> out = pattern_frame(64);
    nic.send(out);
    // Virtual time: 68 bytes with FCS need about 54 µs at 10 Mbit/s, so 1 ms is ample for the
    // frame to leave.
    pc.wait_ns(1'000'000);
    const auto seen = host.incoming();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], out);

    nic.write(0x05, 0x01);   // receiver on (after the echo of that frame): own address and broadcasts

    // In: a short broadcast, through the receiver's filters, padded and with its FCS.
    const std::vector<uint8_t> in = marked_broadcast(50, 0xA5);
    ASSERT_TRUE(host.send(in));
    // The frame crosses the kernel in real time while the adapter runs on virtual time, so each
    // turn moves both: 200 µs simulated, then at least 1 ms slept. The steady clock ends the loop
    // after about 2 s if no frame comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (nic.read(0x06) == 0 && std::chrono::steady_clock::now() < deadline) {
        pc.wait_ns(200'000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(nic.read(0x06), 1) << "the adapter's receiver did not count the host's frame";
    std::vector<uint8_t> bytes;
    EXPECT_EQ(nic.receive(bytes), 0x4001);   // ready, group address, no CRC error
    // The 50 bytes are filled with zeros to 60, and with_fcs adds 4 to reach Ethernet's minimum of
    // 64.
    std::vector<uint8_t> padded = in;
    padded.resize(60, 0x00);
    EXPECT_EQ(bytes, with_fcs(padded));
}

// Without the privilege: the user learns what is needed, and nothing is left behind.
TEST_F(TapHost, WithoutPrivilegeTheMessageSaysWhatIsNeeded) {
    const std::string name = unique_name('n');
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Privilege is dropped in a child because the setuid cannot be undone and other tests need
    // root. The child answers through the pipe and its exit status, and leaves by _exit so that it
    // does not go on as a second test runner.
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string error;
        // The group goes first: once the user is no longer root, setgid would be refused.
        bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        if (ok) {
            const BenchConfig config = tap_bench(name);
            SimPc pc(config, TimeMode::Virtual);
            ok = !attach_wire_extras(pc, config, error);
        } else {
            error = "could not drop privilege";
        }
        ssize_t written = ::write(pipe_fds[1], error.data(), error.size());
        (void)written;
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buf[512];
    // Ends at end of file, which comes only when no write end is open, hence the parent's own
    // close beforehand. Reading before waitpid keeps the child from blocking on a full pipe while
    // the parent waits for it.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) message.append(buf, size_t(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << message;
    EXPECT_EQ(message.rfind("cable=tap:" + name + ": ", 0), 0u) << message;
    EXPECT_NE(message.find("CAP_NET_ADMIN"), std::string::npos) << message;
    EXPECT_FALSE(interface_exists(name));
}

TEST_F(TapHost, InterfaceThatIsNotATapIsRefused) {
    const BenchConfig config = tap_bench("lo");
    SimPc pc(config, TimeMode::Virtual);
    std::string error;
    EXPECT_FALSE(attach_wire_extras(pc, config, error));
    EXPECT_EQ(error, "cable=tap:lo: interface lo exists and is not a TAP interface");
}

TEST_F(TapHost, InterfaceInUseIsRefused) {
    const std::string name = unique_name('b');
    const int holder = open_tap(name);   // not persistent: ours while the descriptor is open
    ASSERT_GE(holder, 0);
    const BenchConfig config = tap_bench(name);
    SimPc pc(config, TimeMode::Virtual);
    std::string error;
    // Tried while holder is still open; after its close the interface would be gone and the name
    // free.
    EXPECT_FALSE(attach_wire_extras(pc, config, error));
    EXPECT_EQ(error, "cable=tap:" + name + ": TAP interface " + name + " is in use by another program");
    ::close(holder);
}

TEST_F(TapHost, RefusedCaptureLeavesNoInterfaceBehind) {
    const std::string name = unique_name('r');
    capture_test::ScratchDir dir;
    // Nothing creates no/such in the scratch directory, so the capture fails although the TAP name
    // itself could be used.
    const BenchConfig config = tap_bench(name, "pcap=" + dir.file("no/such/x.pcap"));
    SimPc pc(config, TimeMode::Virtual);
    std::string error;
    EXPECT_FALSE(attach_wire_extras(pc, config, error));
    EXPECT_NE(error.find("cannot create the capture file"), std::string::npos) << error;
    EXPECT_FALSE(interface_exists(name));
}

}   // namespace
