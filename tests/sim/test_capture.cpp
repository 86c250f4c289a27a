// The capture file: what a chip puts on and takes from the wire, read back through libpcap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/capture.h"
#include "sim/pc.h"
#include "sim/test_wx7300_driver.h"
#include "sim/wire_setup.h"
#include "support/test_capture_support.h"

namespace {

using capture_test::read_capture;
using capture_test::ScratchDir;

// Nanoseconds from 1970 to the start of 2000 in UTC. The product is about 9.5e17 and fits in 64
// bits, but would overflow 32-bit arithmetic, hence the ull on both factors.
constexpr uint64_t epoch_2000_ns = 946'684'800ull * 1'000'000'000ull;

// Computes the FCS again over all but the last four bytes and compares it with those four, so it
// tells what a receiver would find.
bool fcs_ok(const std::vector<uint8_t>& frame) {
    // Without this, size() - 4 would wrap round to a huge length for a shorter frame.
    if (frame.size() < 4) return false;
    const size_t n = frame.size() - 4;
    const uint32_t fcs = ethernet_crc32(std::span<const uint8_t>(frame.data(), n));
    // The FCS is stored with its least significant byte first: 39 A3 4F 41 reads as 0x414FA339.
    // Each byte is widened before the shift, as a plain uint8_t becomes an int and a top byte of
    // 0x80 or more would not fit in it after a shift by 24.
    const uint32_t stored = uint32_t(frame[n]) | uint32_t(frame[n + 1]) << 8 | uint32_t(frame[n + 2]) << 16 |
                            uint32_t(frame[n + 3]) << 24;
    return fcs == stored;
}

TEST(CaptureFile, HoldsEveryFrameOfTheWireWithItsFcsAndTime) {
    ScratchDir dir;
    std::string error;
    ChipDriver d;
    // The second argument is the calendar time of the wire's time 0; the capture adds it to the
    // time of each frame.
    auto capture = PcapCapture::create(dir.file("wire.pcap"), epoch_2000_ns, error);
    ASSERT_TRUE(capture) << error;
    // Watching starts before the first send, so the file and the driver's own list cover the same
    // frames.
    PcapCapture::watch(capture, d.chip);

    // Power-on PHY: 10 Mbit/s half duplex, so each frame sent also comes back by the echo.
    d.send(pattern_frame(64));
    // Settling between the two sends keeps each frame next to its echo: records 0 and 1 are the
    // 64-byte frame, 2 and 3 the 100-byte one. The checks on records 0 and 2 below count on this
    // order.
    d.settle();
    d.send(pattern_frame(100));
    d.settle();
    // Records are buffered, so the file has to be closed before it is read back.
    capture->close();
    // Two frames and their two echoes. The driver's list is the reference that the file is
    // compared with.
    ASSERT_EQ(d.wire.size(), 4u);

    const auto file = read_capture(dir.file("wire.pcap"));
    ASSERT_TRUE(file.opened) << file.error;
    EXPECT_EQ(file.link_type, DLT_EN10MB);
    EXPECT_EQ(file.snap_length, 65535);
    EXPECT_TRUE(file.nanosecond);
    // ASSERT, because the loop indexes the records by the length of the driver's list.
    ASSERT_EQ(file.records.size(), d.wire.size());
    for (size_t i = 0; i < d.wire.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(file.records[i].bytes, d.wire[i].bytes);
        // The stored length and the length on the wire agree, so no frame was cut short.
        EXPECT_EQ(file.records[i].wire_length, d.wire[i].bytes.size());
        EXPECT_EQ(file.records[i].stamp_ns, epoch_2000_ns + d.wire[i].at_ns);
        EXPECT_TRUE(fcs_ok(file.records[i].bytes));
    }
    EXPECT_EQ(file.records[0].bytes, with_fcs(pattern_frame(64)));
    // 100 bytes and 4 of FCS.
    EXPECT_EQ(file.records[2].bytes.size(), 104u);
    EXPECT_EQ(capture->frames_written(), 4u);
}

// The point of keeping the FCS: a frame that is wrong on the wire must look wrong in the file.
struct BadFcsCase {
    // Becomes part of the test's name, so it must be unique among the cases and use just letters,
    // digits and underscores.
    const char* name;
    std::vector<Fault> faults;
    // Handed to the driver's send with the frame; 0x02 is the case without a generated CRC.
    uint8_t tx_control;
    size_t tx_length;   // what the Tx record holds
    // For record 0, the frame as it left the chip.
    bool tx_fcs_ok;
    // For record 1, the same frame as it came back through the plug.
    bool rx_fcs_ok;
};

// Lets a failed test print the case's name; without it the framework would print the raw bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const BadFcsCase& c) { return out << c.name; }

class CaptureShowsFcs : public testing::TestWithParam<BadFcsCase> {};

TEST_P(CaptureShowsFcs, AsTheWireCarriedIt) {
    const BadFcsCase& c = GetParam();
    ScratchDir dir;
    std::string error;
    // The faults go in through the board's configuration, so they are in place before the first
    // frame.
    ChipDriver d(test_board_config(CableKind::Plug, c.faults));
    // The start time is 0, as this test does not look at the time stamps.
    auto capture = PcapCapture::create(dir.file("fcs.pcap"), 0, error);
    ASSERT_TRUE(capture) << error;
    PcapCapture::watch(capture, d.chip);

    d.send(pattern_frame(64), c.tx_control);
    d.settle();
    // The chip's observer does not keep the capture alive, so letting go of this pointer is enough
    // to finish the file.
    capture.reset();   // closes

    const auto file = read_capture(dir.file("fcs.pcap"));
    // One frame out and one back. ASSERT, because both are indexed below.
    ASSERT_EQ(file.records.size(), 2u) << file.error;
    EXPECT_EQ(file.records[0].bytes.size(), c.tx_length);
    EXPECT_EQ(fcs_ok(file.records[0].bytes), c.tx_fcs_ok);
    // With wire noise the frame leaves intact and is damaged on its way back, so the two results
    // differ. With the CRC suppressed both are bad, since the last four bytes are just frame data
    // and do not match.
    EXPECT_EQ(fcs_ok(file.records[1].bytes), c.rx_fcs_ok);
}

// 64 bytes and 4 of FCS make the 68 of the first two cases. The noise has every = 1 and from_frame
// = 0, so it hits the single frame that comes back.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureShowsFcs,
    testing::Values(BadFcsCase{"clean", {}, 0x00, 68, true, true},
                    BadFcsCase{
                        "wire_noise", {Fault{FaultKind::WireNoise, 0, 0, 1, 0}}, 0x00, 68, true, false},
                    // CRC generation off for P1: the 64 bytes written go out as they are.
                    BadFcsCase{"crc_suppressed", {}, 0x02, 64, false, false}),
    [](const testing::TestParamInfo<BadFcsCase>& i) { return std::string(i.param.name); });

struct CreateFailure {
    const char* name;
    // A function and not a string, because the scratch directory does not exist yet when the table
    // of cases is built. A lambda without captures converts to this plain pointer.
    std::string (*path)(const ScratchDir&);
    // A part of the message that tells this failure from the others.
    const char* why;
};

std::ostream& operator<<(std::ostream& out, const CreateFailure& c) { return out << c.name; }

class CaptureCannotBeCreated : public testing::TestWithParam<CreateFailure> {};

TEST_P(CaptureCannotBeCreated, SaysSoNamingTheFile) {
    ScratchDir dir;
    // Needed by the a_directory case; the other cases do not touch it.
    std::filesystem::create_directory(dir.file("subdir"));
    const std::string path = GetParam().path(dir);
    std::string error;
    // A failed create gives a null pointer and puts its reason in error; it does not throw.
    EXPECT_EQ(PcapCapture::create(path, 0, error), nullptr);
    EXPECT_NE(error.find("cannot create the capture file " + path + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().why), std::string::npos) << error;
}

// The first two reasons are the system's own texts for ENOENT and EISDIR, so the capture has to
// pass on the real error of the failed call.
INSTANTIATE_TEST_SUITE_P(
    Paths, CaptureCannotBeCreated,
    testing::Values(
        CreateFailure{"missing_directory", [](const ScratchDir& d) { return d.file("no/such/dir/x.pcap"); },
                      "No such file or directory"},
        CreateFailure{"a_directory", [](const ScratchDir& d) { return d.file("subdir"); }, "Is a directory"},
        CreateFailure{"no_name", [](const ScratchDir&) { return std::string(); }, "no file name"}),
    [](const testing::TestParamInfo<CreateFailure>& i) { return std::string(i.param.name); });

// Targets the program must not write over, as it often runs as root: each refused with a
// message naming the file, nothing of it changed, nothing left behind, and never a wait.
struct RefusedTarget {
    const char* name;
    // Makes the target in the scratch directory (the current directory during the call)
    // and returns the path to give.
    std::string (*make)(const ScratchDir&);
    // A part of the reason, which must say what kind of target was refused.
    const char* why;
};

// Written into each existing regular file that a case sets up, and compared afterwards to show
// that the file was neither truncated nor written to.
constexpr const char* kPrecious = "the contents must survive\n";

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// contents are in the file when the function returns.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::ostream& operator<<(std::ostream& out, const RefusedTarget& c) { return out << c.name; }

class CaptureRefuses : public testing::TestWithParam<RefusedTarget> {};

TEST_P(CaptureRefuses, NamingItAndLeavingItAlone) {
    ScratchDir dir;
    // The current directory belongs to the whole process. It is changed for the cases that give a
    // relative name, and has to be put back for the tests that follow.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const std::string path = GetParam().make(dir);
    std::string error;
    const auto capture = PcapCapture::create(path, 0, error);
    // Put back before the first check and before the scratch directory goes out of scope.
    std::filesystem::current_path(previous);
    EXPECT_EQ(capture, nullptr);
    EXPECT_NE(error.find("cannot create the capture file " + path + ": "), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().why), std::string::npos) << error;
    // Which of the two files exists depends on the case, and some cases make neither; those are
    // checked by the message alone.
    for (const char* kept : {"customer.dat", "target"})
        if (std::filesystem::exists(dir.file(kept))) {
            const auto bytes = capture_test::file_bytes(dir.file(kept));
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kPrecious) << kept;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CaptureRefuses,
    testing::Values(
        RefusedTarget{"symlink",
                      [](const ScratchDir& d) {
                          write_file(d.file("target"), kPrecious);
                          // The link leads to an existing file, so a capture that followed it
                          // would overwrite "target"; the loop in the test would then find other
                          // contents.
                          std::filesystem::create_symlink(d.file("target"), d.file("link.pcap"));
                          return d.file("link.pcap");
                      },
                      "symbolic link"},
        RefusedTarget{"dangling_symlink",
                      [](const ScratchDir& d) {
                          // The link's target does not exist. An open that follows links and may
                          // create files would make "nowhere".
                          std::filesystem::create_symlink(d.file("nowhere"), d.file("link.pcap"));
                          return d.file("link.pcap");
                      },
                      "symbolic link"},
        RefusedTarget{"device", [](const ScratchDir&) { return std::string("/dev/null"); }, "a device"},
        RefusedTarget{"terminal",
                      [](const ScratchDir&) {
                          // The other end of a pseudo-terminal, as /dev/tty would be.
                          static int master = posix_openpt(O_RDWR | O_NOCTTY);
                          // The order matters: the other end cannot be opened until it has been
                          // granted and unlocked. The first descriptor is static so that it stays
                          // open after this function returns, as the path is used later, in
                          // create.
                          grantpt(master);
                          unlockpt(master);
                          // ptsname returns a buffer that its next call may overwrite, so the name
                          // is copied into a string at once.
                          return std::string(ptsname(master));
                      },
                      "a terminal"},
        RefusedTarget{"customer_dat",
                      [](const ScratchDir&) {
                          // The name is relative and lands in the scratch directory, which is the
                          // current one during this call.
                          write_file("customer.dat", kPrecious);
                          return std::string("customer.dat");
                      },
                      "customer.dat"},
        RefusedTarget{"customer_dat_full_path",
                      [](const ScratchDir& d) {
                          // The same file as in the case before, but given by its full path: the
                          // refusal must not depend on how the name is spelled.
                          write_file("customer.dat", kPrecious);
                          return d.file("customer.dat");
                      },
                      "customer.dat"},
        RefusedTarget{"customer_dat_not_yet_there",
                      [](const ScratchDir&) { return std::string("./customer.dat"); }, "customer.dat"},
        RefusedTarget{"customer_dat_hard_link",
                      [](const ScratchDir& d) {
                          write_file("customer.dat", kPrecious);
                          // Here the name gives nothing away, since other.pcap and customer.dat
                          // are two names of one file. Truncating one would empty the other, and
                          // the contents check would see it.
                          std::filesystem::create_hard_link(d.file("customer.dat"), d.file("other.pcap"));
                          return d.file("other.pcap");
                      },
                      "customer.dat"},
        RefusedTarget{"pipe_without_reader",
                      [](const ScratchDir& d) {
                          // A plain open for writing waits until some process opens the pipe for
                          // reading. None does here, so a create that waited would hang the test.
                          mkfifo(d.file("pipe").c_str(), 0600);
                          return d.file("pipe");
                      },
                      "named pipe that nothing reads"}),
    [](const testing::TestParamInfo<RefusedTarget>& i) { return std::string(i.param.name); });

TEST(CaptureFile, RefusedNewTargetLeavesNoFileBehind) {
    ScratchDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::string error;
    // The name is refused even though no such file exists, so there is nothing to protect yet; the
    // point is that the attempt itself must not create it.
    EXPECT_EQ(PcapCapture::create("customer.dat", 0, error), nullptr);
    std::filesystem::current_path(previous);
    // Uses the full path, as the current directory has been put back by now.
    EXPECT_FALSE(std::filesystem::exists(dir.file("customer.dat")));
}

TEST(CaptureFile, ReplacesAnExistingRegularFile) {
    ScratchDir dir;
    // Far longer than the new capture, so any old bytes left behind would show in the file size.
    write_file(dir.file("old.pcap"), std::string(100000, 'x'));
    std::string error;
    auto capture = PcapCapture::create(dir.file("old.pcap"), 0, error);
    ASSERT_TRUE(capture) << error;
    capture->record(WireDirection::Tx, with_fcs(pattern_frame(60)), 5);
    capture->close();
    // The file header has 24 bytes, a record header 16, and the frame 60 and 4 of FCS: 104 in all.
    EXPECT_EQ(std::filesystem::file_size(dir.file("old.pcap")), 24u + 16u + 64u);
    EXPECT_EQ(read_capture(dir.file("old.pcap")).records.size(), 1u);
}

// What tcpdump says reading the file: its complaints go to standard error, joined here.
std::string tcpdump_complaints(const std::string& path) {
    // The order of the redirections matters: 2>&1 first sends the errors to the pipe that is read
    // here, then the normal output is dropped. The other way round both would go to /dev/null.
    const std::string command = "tcpdump -r '" + path + "' -nn 2>&1 >/dev/null";
    std::string out;
    // If the command cannot be started the result stays empty, which does not match the line the
    // caller expects, so the test fails and does not pass unnoticed.
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
        pclose(p);
    }
    return out;
}

// Past the file-size limit (ulimit -f) the write fails with EFBIG, as on a full disk with
// ENOSPC: the capture stops at its last whole record and says so, and recording goes on
// being called without harm. The limit is set in a child process only.
TEST(CaptureFile, WriteFailureStopsAtTheLastWholeRecord) {
    ScratchDir dir;
    const std::string path = dir.file("limited.pcap");
    // The limit has to fall inside a record, or the test would not show that a partly written one
    // is removed.
    constexpr rlim_t limit = 10000;   // not a record boundary: records are 16 + 104 bytes
    // After the fork the child has its own memory, so its result comes back as text through this
    // pipe.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ ends the process. When it is ignored, the write past the
        // limit returns EFBIG and the capture can deal with it.
        signal(SIGXFSZ, SIG_IGN);
        rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        std::string error;
        auto capture = PcapCapture::create(path, 0, error);
        // The child leaves through _exit so that it does not run the rest of the test program or
        // its exit handlers a second time. Status 2 tells the parent that create failed.
        if (!capture) _exit(2);
        const std::vector<uint8_t> frame = with_fcs(pattern_frame(100));
        // 1000 records of 120 bytes are 120000 bytes, far past the limit, so most of these calls
        // come after the capture has stopped.
        for (uint64_t i = 0; i < 1000; ++i) capture->record(WireDirection::Tx, frame, i * 2'000'000);
        capture->close();
        const std::string says = std::to_string(capture->frames_written()) + "|" + capture->failure();
        (void)!write(report[1], says.data(), says.size());
        _exit(0);
    }
    // The parent must close its copy of the writing end, or the read below would not see the end
    // of the data and would wait for ever.
    close(report[1]);
    std::string says;
    char buf[512];
    // Reads until the child has gone and its end of the pipe is closed, when read returns 0.
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) says.append(buf, size_t(n));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that was killed by a signal or could not create the file fails here, before its
    // report is looked at.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // (10000 - 24) / 120 is 83 with a remainder, so 83 records fit and end at byte 9984. The 16
    // bytes left below the limit must not hold the start of the 84th.
    const uint64_t whole = (limit - 24) / (16 + 104);
    EXPECT_EQ(says, std::to_string(whole) + "|the capture to " + path +
                        " stopped: File too large; it holds the first " + std::to_string(whole) + " frames");
    EXPECT_EQ(std::filesystem::file_size(path), 24 + whole * (16 + 104));
    EXPECT_EQ(read_capture(path).records.size(), whole);
    // tcpdump writes this line to standard error for a good file too. A record cut short would add
    // a complaint after it.
    EXPECT_EQ(tcpdump_complaints(path),
              "reading from file " + path + ", link-type EN10MB (Ethernet), snapshot length 65535\n");
}

// A named pipe is written while something reads it; when the reader goes, the capture
// stops with the frames the reader had, and the writer is not killed by SIGPIPE.
TEST(CaptureFile, PipeWhoseReaderQuitsStopsTheCapture) {
    ScratchDir dir;
    const std::string path = dir.file("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The reader must be there before create, which refuses a pipe that nothing reads. O_NONBLOCK
    // lets this open return at once although there is no writer yet.
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The default action of SIGPIPE would end the test program. Ignored, it leaves the failed
    // write to return EPIPE.
    const auto previous = signal(SIGPIPE, SIG_IGN);
    std::string error;
    auto capture = PcapCapture::create(path, 0, error);
    ASSERT_TRUE(capture) << error;
    const std::vector<uint8_t> frame = with_fcs(pattern_frame(60));
    capture->record(WireDirection::Tx, frame, 0);
    capture->pacing_point(0, false);   // a pipe's reader has every frame at the next pacing point
    // From here on writes to the pipe fail. The first frame was handed over before this, so it
    // counts as held by the reader.
    close(reader);
    // The first write after the close stops the capture, and the remaining rounds show that
    // recording and pacing may still be called on it.
    for (uint64_t i = 1; i < 100; ++i) {
        capture->record(WireDirection::Tx, frame, i * 2'000'000);
        capture->pacing_point(i, false);
    }
    signal(SIGPIPE, previous);
    EXPECT_FALSE(capture->is_open());
    // The count is 1 although more frames were recorded, since those did not reach the reader. The
    // text says "1 frame" here and "frames" for larger counts.
    EXPECT_EQ(capture->failure(),
              "the capture to " + path + " stopped: Broken pipe; it holds the first 1 frame");
}

// What a pipe's reader can still read once the writer is gone, without waiting.
std::vector<uint8_t> drain_pipe(int reader) {
    std::vector<uint8_t> got;
    uint8_t buffer[65536];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) got.insert(got.end(), buffer, buffer + n);
    return got;
}

// A reader that opens the pipe and then takes nothing: the frames wait in the capture up
// to its backlog, the recording then waits for the reader a moment only, and the capture
// stops with what the reader can have: the file header and the frames it names, whole.
// Recording goes on being called without harm and without waiting.
TEST(CaptureFile, PipeWhoseReaderStopsReadingStopsTheCapture) {
    ScratchDir dir;
    const std::string path = dir.file("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string error;
    auto capture = PcapCapture::create(path, 0, error);
    ASSERT_TRUE(capture) << error;
    const std::vector<uint8_t> frame = with_fcs(pattern_frame(1510));
    constexpr uint64_t record = 16 + 1514;
    uint64_t recorded = 0;
    for (; capture->is_open() && recorded < 2 * PcapCapture::pipe_backlog_bytes / record; ++recorded) {
        capture->record(WireDirection::Tx, frame, recorded * 2'000'000);
        capture->pacing_point(recorded, false);
    }
    EXPECT_FALSE(capture->is_open());
    EXPECT_GT(recorded * record, PcapCapture::pipe_backlog_bytes) << "the backlog is used first";
    for (uint64_t i = 0; i < 100; ++i) capture->record(WireDirection::Tx, frame, i);
    capture->pacing_point(0, true);
    capture->close();

    const uint64_t held = capture->frames_written();
    EXPECT_EQ(capture->failure(), "the capture to " + path +
                                      " stopped: its reader stopped reading; it holds the first " +
                                      std::to_string(held) + " frames");
    const std::vector<uint8_t> got = drain_pipe(reader);
    close(reader);
    EXPECT_GT(held, 0u);
    EXPECT_GE(got.size(), 24 + held * record);
    EXPECT_LT(got.size(), 24 + (held + 1) * record);
}

// What waits for a pipe's reader goes out at the pacing points that follow, behind the
// frames recorded since, as the reader takes it.
TEST(CaptureFile, PipeBacklogGoesOutAtThePacingPointsAsTheReaderTakesIt) {
    ScratchDir dir;
    const std::string path = dir.file("pipe");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string error;
    auto capture = PcapCapture::create(path, 0, error);
    ASSERT_TRUE(capture) << error;
    const std::vector<uint8_t> frame = with_fcs(pattern_frame(1510));
    uint64_t recorded = 0, bytes = 24;
    const auto record_one = [&] {
        capture->record(WireDirection::Tx, frame, recorded++ * 2'000'000);
        bytes += 16 + frame.size();
    };
    for (int i = 0; i < 200; ++i) record_one();   // some 300 kB: more than the pipe takes
    capture->pacing_point(0, false);
    std::vector<uint8_t> got = drain_pipe(reader);
    EXPECT_LT(got.size(), bytes) << "the rest waits";
    for (int round = 0; round < 100 && got.size() < bytes; ++round) {
        record_one();
        capture->pacing_point(recorded, false);
        const std::vector<uint8_t> more = drain_pipe(reader);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got.size(), bytes);
    capture->close();
    close(reader);
    EXPECT_EQ(capture->failure(), "");
}

// A reader slower than the recording that never stops: the recording waits for it
// whenever the backlog is full, a rest of the program hands it everything that waits,
// and it gets every frame, byte for byte what a file gets.
TEST(CaptureFile, PipeReaderSlowerThanTheRecordingGetsEveryFrame) {
    ScratchDir dir;
    const std::string pipe_path = dir.file("pipe"), file_path = dir.file("file.pcap");
    ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
    const int reader = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string error;
    auto to_pipe = PcapCapture::create(pipe_path, epoch_2000_ns, error);
    ASSERT_TRUE(to_pipe) << error;
    auto to_file = PcapCapture::create(file_path, epoch_2000_ns, error);
    ASSERT_TRUE(to_file) << error;

    std::vector<uint8_t> got;
    std::atomic<bool> enough{false};
    std::thread slow([&] {
        uint8_t buffer[32768];
        while (!enough) {
            pollfd p{reader, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = read(reader, buffer, sizeof buffer);
            if (n > 0) got.insert(got.end(), buffer, buffer + n);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    uint64_t bytes = 24;
    constexpr int frames = 8000;
    for (int i = 0; i < frames; ++i) {
        const std::vector<uint8_t> frame = with_fcs(pattern_frame(60 + size_t(i) * 7 % 1451));
        bytes += 16 + frame.size();
        to_pipe->record(WireDirection::Rx, frame, uint64_t(i) * 30'000);
        to_file->record(WireDirection::Rx, frame, uint64_t(i) * 30'000);
        to_pipe->pacing_point(uint64_t(i), false);
    }
    to_pipe->pacing_point(frames, true);
    enough = true;
    slow.join();
    EXPECT_GT(bytes, PcapCapture::pipe_backlog_bytes + 1'000'000) << "more than the backlog holds";
    const std::vector<uint8_t> rest = drain_pipe(reader);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got.size(), bytes) << "everything is in the pipe after the rest";

    to_pipe->close();
    to_file->close();
    EXPECT_TRUE(drain_pipe(reader).empty());
    close(reader);
    EXPECT_EQ(to_pipe->failure(), "");
    EXPECT_EQ(to_pipe->frames_written(), uint64_t(frames));
    EXPECT_TRUE(got == capture_test::file_bytes(file_path)) << "the pipe's reader and the file differ";
}

TEST(CaptureFile, NamedDashIsAFileNotStandardOutput) {
    ScratchDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::string error;
    // Many tools take "-" for standard output; here it is an ordinary name in the current
    // directory, which is why that is the scratch directory.
    auto capture = PcapCapture::create("-", 0, error);
    // The file is open by now, so the later writes do not depend on the current directory.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(capture) << error;
    capture->record(WireDirection::Tx, with_fcs(pattern_frame(60)), 5);
    capture->close();
    const auto file = read_capture(dir.file("-"));
    ASSERT_EQ(file.records.size(), 1u) << file.error;
    // The start time is 0, so the stamp is the frame's own time.
    EXPECT_EQ(file.records[0].stamp_ns, 5u);
}

// A regular file takes the records in blocks of whole records: once a block is full (off
// the recording's path), at the first pacing point a second of the host's time after the
// last timed write, at a point where the program rests, and on closing.
TEST(CaptureFile, ReachesTheDiskInBlocksOfWholeRecords) {
    ScratchDir dir;
    const std::string path = dir.file("live.pcap");
    std::string error;
    auto capture = PcapCapture::create(path, 0, error);
    ASSERT_TRUE(capture) << error;
    const std::vector<uint8_t> frame = with_fcs(pattern_frame(60));
    constexpr uint64_t record = 16 + 64;
    const auto on_disk = [&] { return std::filesystem::file_size(path); };
    constexpr uint64_t second = PcapCapture::flush_interval_ns;

    capture->record(WireDirection::Tx, frame, 1'000);
    capture->pacing_point(5, false);
    EXPECT_EQ(on_disk(), 24u) << "buffered: less than a second since the start";
    capture->pacing_point(second, false);
    EXPECT_EQ(on_disk(), 24 + record) << "a second later";
    capture->record(WireDirection::Rx, frame, 2'000);
    capture->pacing_point(second + 5, false);
    EXPECT_EQ(on_disk(), 24 + record);
    capture->pacing_point(second + 6, true);
    EXPECT_EQ(on_disk(), 24 + 2 * record) << "the program rests: at once";

    // Frames flowing without pacing points: each full block goes to the file's own writer,
    // which writes it while the recording goes on; the file then ends at a block's end.
    const uint64_t per_block = (PcapCapture::block_bytes + record - 1) / record;
    for (uint64_t i = 0; i < 2 * per_block + per_block / 2; ++i)
        capture->record(WireDirection::Tx, frame, 3'000 + i);
    const uint64_t two_blocks = 24 + 2 * record + 2 * per_block * record;
    for (int look = 0; look < 1000 && on_disk() != two_blocks; ++look)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(on_disk(), two_blocks) << "two full blocks, nothing of the third";
    capture->close();
    EXPECT_EQ(read_capture(path).records.size(), 2 + 2 * per_block + per_block / 2);
}

TEST(CaptureFile, ChipOutlivingItsCaptureDropsItsFrames) {
    ScratchDir dir;
    std::string error;
    ChipDriver d;
    auto capture = PcapCapture::create(dir.file("short.pcap"), 0, error);
    ASSERT_TRUE(capture) << error;
    PcapCapture::watch(capture, d.chip);
    d.send(pattern_frame(64));
    d.settle();

    capture->close();
    d.send(pattern_frame(64));   // closed: nothing more goes in
    d.settle();
    // The first frame and its echo; the two of the second send came after the close and are not
    // counted.
    EXPECT_EQ(capture->frames_written(), 2u);
    EXPECT_FALSE(capture->is_open());
    capture.reset();   // gone: the chip's observer finds nothing
    d.send(pattern_frame(64));
    d.settle();

    EXPECT_EQ(read_capture(dir.file("short.pcap")).records.size(), 2u);
    // The driver saw all three sends with their echoes, so the chip itself works on without its
    // capture.
    EXPECT_EQ(d.wire.size(), 6u);
}

}   // namespace

// ---------------------------------------------------------------------------------------
// The bench's pcap= key, through attach_wire_extras.

namespace {

using capture_test::PcPorts;

// The path is put into the text as it stands. Blanks separate words, so a path with a blank in it
// would be cut in two and the parse would fail.
BenchConfig bench_of(const std::string& text) {
    BenchConfig config;
    std::string error;
    EXPECT_TRUE(parse_bench_config(text, config, error)) << error;
    return config;
}

struct WireSetupTest : testing::Test {
    // What attach_wire_extras sets up outlasts the test's local variables, so it is taken down
    // here, also when an ASSERT has ended the test early. The body of the destructor runs before
    // dir goes, so the capture is closed while its directory is still there.
    ~WireSetupTest() override { detach_wire_extras(); }
    ScratchDir dir;
};

TEST_F(WireSetupTest, OneFileHoldsEveryAdaptersFramesStampedByThePcCalendar) {
    const std::string path = dir.file("two.pcap");
    const BenchConfig config = bench_of("base=300,340 pcap=" + path);
    SimPc pc(config, TimeMode::Virtual);
    std::string error;
    ASSERT_TRUE(attach_wire_extras(pc, config, error)) << error;

    std::vector<uint8_t> first = pattern_frame(60), second = pattern_frame(60);
    // The two frames are otherwise equal; this byte tells which adapter sent a record.
    first[12] = 0x01;
    second[12] = 0x02;
    PcPorts a{pc, 0x300}, b{pc, 0x340};
    a.send(first);
    // A frame of 64 bytes takes about 51 microseconds at 10 Mbit/s, so it and its echo are over
    // well within this millisecond, before the second adapter sends.
    pc.wait_ns(1'000'000);
    b.send(second);
    pc.wait_ns(1'000'000);
    // Closes the file, so that the buffered records are in it when it is read.
    detach_wire_extras();

    const auto file = read_capture(path);
    ASSERT_EQ(file.records.size(), 4u) << file.error;   // each out and back by the echo
    EXPECT_EQ(file.records[0].bytes, with_fcs(first));
    EXPECT_EQ(file.records[1].bytes, with_fcs(first));
    EXPECT_EQ(file.records[2].bytes, with_fcs(second));
    EXPECT_EQ(file.records[3].bytes, with_fcs(second));
    // Virtual time's calendar starts at 2000-01-01 00:00:00 UTC; the frames end within
    // the first two milliseconds of it, in order.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GT(file.records[i].stamp_ns, epoch_2000_ns);
        // The two waits make two milliseconds in all, which bounds the time of the last frame.
        EXPECT_LT(file.records[i].stamp_ns, epoch_2000_ns + 2'000'000);
        if (i > 0) {
            EXPECT_LE(file.records[i - 1].stamp_ns, file.records[i].stamp_ns);
        }
    }
}

TEST_F(WireSetupTest, RealTimeStampsAreTheWallClock) {
    const std::string path = dir.file("real.pcap");
    const BenchConfig config = bench_of("pcap=" + path);
    SimPc pc(config, TimeMode::Real);
    std::string error;
    // time() gives whole seconds rounded down, so this is at or before the real start. It is
    // widened before the multiplication so that the nanoseconds fit.
    const uint64_t before = uint64_t(std::time(nullptr)) * 1'000'000'000;
    ASSERT_TRUE(attach_wire_extras(pc, config, error)) << error;
    // The text gives no base, so the card is at the default 0x300.
    PcPorts a{pc, 0x300};
    a.send(pattern_frame(60));
    pc.wait_ns(1'000'000);
    detach_wire_extras();
    // One second more makes up for the rounding down, so that this lies after the last frame even
    // if that came late in the current second.
    const uint64_t after = (uint64_t(std::time(nullptr)) + 1) * 1'000'000'000;

    const auto file = read_capture(path);
    ASSERT_EQ(file.records.size(), 2u) << file.error;
    EXPECT_GE(file.records[0].stamp_ns, before);
    EXPECT_LE(file.records[1].stamp_ns, after);
}

// The PC's pacing points write the capture: a file once a second of the host's time has
// passed, a named pipe at every one, and either at once where the program rests (a key
// wait in real time).
struct SetHostClock final : HostClock {
    // Starts at 0 and moves when a test sets it or when the PC sleeps.
    uint64_t now = 0;
    uint64_t now_ns() override { return now; }
    // Moves the clock at once and does not really wait. Taking the larger value keeps it from
    // going back when the time asked for is already past.
    void sleep_until(uint64_t ns) override { now = std::max(now, ns); }
};

// A PC capturing into path, on a host clock the test moves, that has sent one frame out
// and had it back by the echo.
struct OneFrameSent {
    OneFrameSent(const std::string& path, TimeMode mode)
        : config(bench_of("pcap=" + path)), pc(config, mode) {
        // The test's clock goes in before the capture is attached, so that the second between two
        // writes is measured on it.
        pc.set_host_clock(&host);
        attached = attach_wire_extras(pc, config, error);
        // A constructor cannot return a result, so the test must check attached before it uses the
        // rest.
        if (!attached) return;
        PcPorts a{pc, 0x300};
        a.send(pattern_frame(60));
        // Long enough for the frame and its echo, but too short to reach a pacing point, so both
        // records are still in the buffer afterwards.
        pc.wait_ns(1'000'000);
    }
    // Runs before the members are destroyed, so the capture is closed while the PC still exists.
    ~OneFrameSent() { detach_wire_extras(); }
    // Must stay above pc: members are built in the order of their declaration, and pc is built
    // from config.
    BenchConfig config;
    SimPc pc;
    SetHostClock host;
    std::string error;
    bool attached = false;
};

TEST_F(WireSetupTest, PacingPointsWriteTheCapture) {
    // A frame of 60 bytes with its FCS is 64, and 16 of record header make 80, once for the frame
    // and once for its echo.
    constexpr uint64_t header = 24, two_records = 2 * (16 + 64);
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "named pipe" : "regular file");
        const std::string path = dir.file(pipe ? "live-pipe" : "live.pcap");
        int reader = -1;
        if (pipe) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            // The reader has to be open before the capture is created, or the pipe would be
            // refused.
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }
        // Reading a pipe takes the bytes out of it, so the total has to be kept from one call to
        // the next.
        uint64_t seen = 0;
        // Gives the bytes written so far for either kind of target, so that the checks below are
        // the same for both.
        const auto written = [&]() -> uint64_t {
            if (!pipe) return std::filesystem::file_size(path);
            char buffer[4096];
            // The reader does not block, so on an empty pipe read returns -1 and the loop ends.
            for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) seen += uint64_t(n);
            return seen;
        };
        {
            // Lives in a block of its own, so that the capture is closed before the reader is. The
            // other way round it would be writing to a pipe without a reader.
            OneFrameSent sent(path, TimeMode::Virtual);
            ASSERT_TRUE(sent.attached) << sent.error;
            // The file header is written when the capture is created, without waiting for a pacing
            // point.
            EXPECT_EQ(written(), header) << "before a pacing point";
            sent.pc.wait_ns(10'000'000);
            // Ten milliseconds reach a pacing point. The pipe gets both records there, while the
            // file waits, as the host's second has not passed.
            EXPECT_EQ(written(), pipe ? header + two_records : header) << "at a pacing point";
            sent.host.now = PcapCapture::flush_interval_ns;
            sent.pc.wait_ns(10'000'000);
            // For the pipe the total stays as it was: the records went out before and must not be
            // written twice.
            EXPECT_EQ(written(), header + two_records) << "a second of the host's time later";
        }
        if (reader >= 0) close(reader);
    }

    const std::string path = dir.file("resting.pcap");
    OneFrameSent sent(path, TimeMode::Real);
    ASSERT_TRUE(sent.attached) << sent.error;
    EXPECT_EQ(std::filesystem::file_size(path), header);
    // The clock has not been moved on by a second here, so it is the rest at the key wait that
    // makes the capture write.
    sent.pc.key_wait();
    EXPECT_EQ(std::filesystem::file_size(path), header + two_records) << "the program rests";
}

TEST_F(WireSetupTest, CaptureThatCannotBeCreatedIsRefusedNamingTheFile) {
    const std::string path = dir.file("missing/x.pcap");
    const BenchConfig config = bench_of("pcap=" + path);
    SimPc pc(config, TimeMode::Virtual);
    std::string error;
    EXPECT_FALSE(attach_wire_extras(pc, config, error));
    // The message of the capture comes through attach_wire_extras unchanged, with nothing put in
    // front of it.
    EXPECT_EQ(error, "cannot create the capture file " + path + ": No such file or directory");
}

TEST_F(WireSetupTest, WithoutTheKeyNothingIsOpened) {
    // A capture opened by mistake under a relative name would land in the empty scratch directory
    // and be found by the last check.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const BenchConfig config = bench_of("");
    SimPc pc(config, TimeMode::Virtual);
    // Starts with an old message to show that a successful call clears it.
    std::string error = "stale";
    const bool ok = attach_wire_extras(pc, config, error);
    PcPorts a{pc, 0x300};
    a.send(pattern_frame(60));
    pc.wait_ns(1'000'000);
    detach_wire_extras();
    std::filesystem::current_path(previous);
    EXPECT_TRUE(ok);
    EXPECT_EQ(error, "");
    // A frame was sent and came back, and still no file was made.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(WireSetupTest, AttachingAgainClosesTheFirstCapture) {
    const std::string one = dir.file("one.pcap"), two = dir.file("two.pcap");
    const BenchConfig first = bench_of("pcap=" + one), second = bench_of("pcap=" + two);
    SimPc pc(first, TimeMode::Virtual);
    std::string error;
    ASSERT_TRUE(attach_wire_extras(pc, first, error)) << error;
    PcPorts a{pc, 0x300};
    a.send(pattern_frame(60));
    pc.wait_ns(1'000'000);
    // The first capture is still open at this point, with its records in the buffer, so attaching
    // again has to finish that file and not just drop it.
    ASSERT_TRUE(attach_wire_extras(pc, second, error)) << error;
    a.send(pattern_frame(60));
    pc.wait_ns(1'000'000);
    detach_wire_extras();
    detach_wire_extras();   // twice is harmless
    // Two records in each file: the first lost nothing when it was replaced and got nothing of the
    // second frame.
    EXPECT_EQ(read_capture(one).records.size(), 2u);
    EXPECT_EQ(read_capture(two).records.size(), 2u);
}

}   // namespace
