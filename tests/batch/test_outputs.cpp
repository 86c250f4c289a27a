// wxtest-batch's outputs as the processes around it treat them: what a path may name, a
// run that never starts, a reader that goes away, a full file, closed descriptors, hostile
// text, a supervisor's signals and a password on the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "batch/batch_process.h"

namespace {

using batch_test::BatchResult;
using batch_test::json_lines;
using batch_test::Launch;
using batch_test::run_batch;
using batch_test::run_launched;
using batch_test::ScratchDir;
using nlohmann::json;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool xml_well_formed(const std::string& file) {
    return shell("xmllint --noout '" + file + "' 2>/dev/null") == 0;
}

std::string sibling_binary(const std::string& name) {
    const std::string batch = batch_test::batch_binary();
    return batch.substr(0, batch.rfind('/') + 1) + name;
}

// The scratch directory's names apart from the process's captured output.
std::vector<std::string> files_in(const ScratchDir& dir) {
    std::vector<std::string> out;
    for (const std::string& name : dir.names())
        if (!name.starts_with(".std")) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

// A reader of the named pipe that never reads, with the smallest buffer a pipe has, and a
// wait until the writer's lines fill it (its next write then waits for ever).
int stuck_reader(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) fcntl(fd, F_SETPIPE_SZ, 4096);
    return fd;
}

bool wait_until_full(int fd) {
    for (int tries = 0; tries < 6000; ++tries) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued > 4096 - 1024) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct TargetRefusal {
    const char* what;
    std::vector<std::string> args;
    const char* bench;   // nullptr: the default
    const char* named;   // in the message
};

// Each is refused before anything runs, naming the option and the file.
const TargetRefusal target_refusals[] = {
    {"JUnit through a link", {"--junit", "link"}, nullptr, "--junit link: it is a symbolic link"},
    {"HTML through a link", {"--html", "link"}, nullptr, "--html link: it is a symbolic link"},
    {"JSON through a link", {"--json", "link"}, nullptr, "--json link: it is a symbolic link"},
    {"SQLite through a link", {"--db", "link"}, nullptr, "--db link: it is a symbolic link"},
    {"JUnit on a device", {"--junit", "/dev/zero"}, nullptr, "--junit /dev/zero: it is a device"},
    {"HTML on a device", {"--html", "/dev/full"}, nullptr, "--html /dev/full: it is a device"},
    {"SQLite on /dev/null", {"--db", "/dev/null"}, nullptr, "--db /dev/null: it is a device"},
    {"JSON to a pipe nobody reads",
     {"--json", "pipe"},
     nullptr,
     "--json pipe: it is a named pipe that nothing reads"},
    {"JUnit to a pipe", {"--junit", "pipe"}, nullptr, "--junit pipe: it is a named pipe"},
    {"a directory", {"--html", "folder"}, nullptr, "--html folder: Is a directory"},
    {"customer.dat", {"--json", "customer.dat"}, nullptr, "--json customer.dat: that is customer.dat"},
    {"JSON and the database", {"--json", "x", "--db", "x"}, nullptr, "--json x and --db x name one file"},
    {"JUnit and the database",
     {"--junit", "x", "--db", "./x"},
     nullptr,
     "--junit x and --db ./x name one file"},
    {"JSON and the capture", {"--json", "keep"}, "pcap=keep", "--json keep and pcap=keep name one file"},
    {"JUnit and HTML, both missing", {"--junit", "new.xml", "--html", "new.xml"}, nullptr, "name one file"},
    {"the capture through a link",
     {},
     "pcap=link",
     "cannot create the capture file link: it is a symbolic link"},
    // The spool is a SQLite file written in place, as --db's is.
    {"the spool through a link",
     {"--db", "r.sqlite", "--spool", "link"},
     nullptr,
     "--spool link: it is a symbolic link"},
    {"the spool a device",
     {"--db", "r.sqlite", "--spool", "/dev/null"},
     nullptr,
     "--spool /dev/null: it is a device"},
    {"the spool a directory",
     {"--db", "r.sqlite", "--spool", "folder"},
     nullptr,
     "--spool folder: Is a directory"},
    {"the spool customer.dat",
     {"--db", "r.sqlite", "--spool", "customer.dat"},
     nullptr,
     "--spool customer.dat: that is customer.dat"},
    {"the spool in a missing folder",
     {"--db", "r.sqlite", "--spool", "/nonexistent-wx-dir/spool.sqlite"},
     nullptr,
     "--spool /nonexistent-wx-dir/spool.sqlite: No such file or directory"},
    {"JSON and the spool",
     {"--json", "x", "--db", "r.sqlite", "--spool", "x"},
     nullptr,
     "--json x and --spool x name one file"},
    {"the database and the spool",
     {"--db", "x", "--spool", "./x"},
     nullptr,
     "--db x and --spool ./x name one file"},
    // A file with a second name would change under that name too.
    {"JSON Lines at a second name", {"--json", "twin"}, nullptr, "--json twin: it has more than one name"},
    {"JUnit at a second name", {"--junit", "twin"}, nullptr, "--junit twin: it has more than one name"},
    {"HTML at a second name", {"--html", "twin"}, nullptr, "--html twin: it has more than one name"},
    {"SQLite at a second name", {"--db", "twin"}, nullptr, "--db twin: it has more than one name"},
    {"the spool at a second name",
     {"--db", "r.sqlite", "--spool", "twin"},
     nullptr,
     "--spool twin: it has more than one name"},
    {"the capture at a second name",
     {},
     "pcap=twin",
     "cannot create the capture file twin: it has more than one name"},
};

TEST(BatchOutputs, PathsThatAreNotFilesAreRefusedBeforeAnythingRuns) {
    ScratchDir dir;
    std::ofstream(dir.file("keep")) << "kept";
    std::ofstream(dir.file("x")) << "kept";
    std::ofstream(dir.file("target")) << "kept";
    ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    std::ofstream(dir.file("customer.dat")) << "kept";
    std::ofstream(dir.file("original")) << "kept";
    ASSERT_EQ(link(dir.file("original").c_str(), dir.file("twin").c_str()), 0);
    const std::vector<std::string> before = files_in(dir);
    for (const TargetRefusal& r : target_refusals) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> args{"--tests", "basic"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const BatchResult result =
            run_batch(dir, args, r.bench ? std::optional<std::string>(r.bench) : std::nullopt);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(r.named), std::string::npos) << result.err;
        EXPECT_EQ(files_in(dir), before);
        for (const char* name : {"keep", "x", "target", "customer.dat", "original"})
            EXPECT_EQ(dir.read(name), "kept") << name;
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
    }
}

// A SQLite file's -wal, -shm and -journal are the database: an output naming one, or a
// database named as another's, would destroy it. Each is refused before anything runs and
// both databases stay whole with their runs.
struct CompanionRefusal {
    std::vector<std::string> args;
    const char* bench;   // nullptr: the default
    const char* named;
};

const CompanionRefusal companion_refusals[] = {
    {{"--json", "results.sqlite-wal"},
     nullptr,
     "--json results.sqlite-wal and --db results.sqlite name one file"},
    {{"--json", "results.sqlite-shm"}, nullptr, "--json results.sqlite-shm and --db results.sqlite"},
    {{"--json", "results.sqlite-journal"}, nullptr, "--json results.sqlite-journal and --db results.sqlite"},
    {{"--junit", "results.sqlite-wal"}, nullptr, "--junit results.sqlite-wal and --db results.sqlite"},
    {{"--html", "./results.sqlite-shm"}, nullptr, "--html ./results.sqlite-shm and --db results.sqlite"},
    {{}, "pcap=results.sqlite-wal", "--db results.sqlite and pcap=results.sqlite-wal name one file"},
    {{"--json", "sp.sqlite-wal"}, nullptr, "--json sp.sqlite-wal and --spool sp.sqlite name one file"},
    {{}, "pcap=sp.sqlite-journal", "--spool sp.sqlite and pcap=sp.sqlite-journal"},
};

TEST(BatchOutputs, ACompanionOfADatabaseIsThatDatabaseAndIsRefused) {
    ScratchDir dir;
    const std::vector<std::string> stored{"--tests",        "basic",   "--db",
                                          "results.sqlite", "--spool", "sp.sqlite"};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(run_batch(dir, stored).exit_code, 0);
    const auto whole = [&](const char* file) {
        return shell("test \"$(sqlite3 '" + dir.file(file) + "' 'pragma integrity_check')\" = ok") == 0;
    };
    const std::vector<std::string> before = files_in(dir);
    const std::string database = dir.read("results.sqlite"), spool = dir.read("sp.sqlite");
    struct Case {
        std::vector<std::string> args;
        const char* bench;
        const char* named;
    };
    std::vector<Case> cases;
    for (const CompanionRefusal& r : companion_refusals) {
        std::vector<std::string> args = stored;
        args.insert(args.end(), r.args.begin(), r.args.end());
        cases.push_back({args, r.bench, r.named});
    }
    // A database named as the other's companion.
    cases.push_back({{"--tests", "basic", "--db", "results.sqlite", "--spool", "results.sqlite-wal"},
                     nullptr,
                     "--db results.sqlite and --spool results.sqlite-wal name one file"});
    cases.push_back({{"--tests", "basic", "--db", "sp.sqlite-shm", "--spool", "sp.sqlite"},
                     nullptr,
                     "--db sp.sqlite-shm and --spool sp.sqlite name one file"});
    cases.push_back({{"--forward", "--db", "results.sqlite", "--spool", "results.sqlite-journal"},
                     nullptr,
                     "--spool results.sqlite-journal"});
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += arg + " ";
        SCOPED_TRACE(shown + (c.bench ? c.bench : ""));
        const BatchResult r =
            run_batch(dir, c.args, c.bench ? std::optional<std::string>(c.bench) : std::nullopt);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(files_in(dir), before);
        EXPECT_EQ(dir.read("results.sqlite"), database);
        EXPECT_EQ(dir.read("sp.sqlite"), spool);
    }
    EXPECT_TRUE(whole("results.sqlite"));
    EXPECT_TRUE(whole("sp.sqlite"));
    EXPECT_EQ(
        shell("test \"$(sqlite3 '" + dir.file("results.sqlite") + "' 'SELECT count(*) FROM runs')\" = 3"), 0);
    // The next run is stored as before.
    EXPECT_EQ(run_batch(dir, stored).exit_code, 0);
    EXPECT_EQ(
        shell("test \"$(sqlite3 '" + dir.file("results.sqlite") + "' 'SELECT count(*) FROM runs')\" = 4"), 0);
}

// A JUnit or HTML report is renamed over its name at the end of the run only while that
// name holds what the program found there: a link or a file put there during the run
// stays, and the report's failure is said and counted as any unwritable report's.
TEST(BatchOutputs, AReportPathReplacedDuringTheRunIsSaidNotRenamedOver) {
    struct Plant {
        const char* option;
        const char* what;
        bool exists_at_start;
        void (*plant)(const ScratchDir& dir, const std::string& name);
    } const plants[] = {
        {"--junit", "a link", true,
         [](const ScratchDir& d, const std::string& n) {
             std::filesystem::remove(d.file(n));
             ASSERT_EQ(symlink("victim", d.file(n).c_str()), 0);
         }},
        {"--html", "a link", false,
         [](const ScratchDir& d, const std::string& n) {
             ASSERT_EQ(symlink("victim", d.file(n).c_str()), 0);
         }},
        {"--junit", "another file", false,
         [](const ScratchDir& d, const std::string& n) { std::ofstream(d.file(n)) << "theirs"; }},
        {"--html", "a second name of the file", true,
         [](const ScratchDir& d, const std::string& n) {
             ASSERT_EQ(link(d.file(n).c_str(), d.file("twin").c_str()), 0);
         }},
    };
    // All at once: each waits for a run of its own to be under way.
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::unique_ptr<batch_test::BatchProcess>> processes;
    for (const Plant& p : plants) {
        dirs.push_back(std::make_unique<ScratchDir>());
        const ScratchDir& dir = *dirs.back();
        std::ofstream(dir.file("victim")) << "victim";
        if (p.exists_at_start) std::ofstream(dir.file("report")) << "old";
        processes.push_back(std::make_unique<batch_test::BatchProcess>(
            dir,
            std::vector<std::string>{"--tests", "advanced", "--seconds", "2", "--clock", "real", "--json",
                                     "r.jsonl", p.option, "report"},
            Launch()));
    }
    std::vector<ino_t> planted(std::size(plants));
    for (size_t i = 0; i < std::size(plants); ++i) {
        const ScratchDir& dir = *dirs[i];
        ASSERT_TRUE(batch_test::wait_for_text(dir, "r.jsonl", "\"event\":\"interval\""));
        plants[i].plant(dir, "report");
        struct stat st {};
        ASSERT_EQ(lstat(dir.file("report").c_str(), &st), 0);
        planted[i] = st.st_ino;
    }
    for (size_t i = 0; i < std::size(plants); ++i) {
        const Plant& p = plants[i];
        const ScratchDir& dir = *dirs[i];
        SCOPED_TRACE(std::string(p.option) + ", " + p.what);
        const BatchResult r = processes[i]->wait();
        EXPECT_EQ(r.exit_code, 64) << r.err;
        EXPECT_NE(r.err.find("report: it was replaced by something else since the program started"),
                  std::string::npos)
            << r.err;
        struct stat after {};
        ASSERT_EQ(lstat(dir.file("report").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, planted[i]);
        EXPECT_EQ(dir.read("victim"), "victim");
        EXPECT_EQ(json_lines(dir.read("r.jsonl")).back().at("exit_code"), 64);
        for (const std::string& name : dir.names()) EXPECT_FALSE(name.starts_with(".report.")) << name;
    }
}

TEST(BatchOutputs, DevNullAndANonTerminalStandardOutputAreWrittenDirectly) {
    ScratchDir dir;
    const BatchResult r = run_batch(dir, {"--tests", "basic", "--junit", "/dev/null", "--html", "/dev/null"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));   // never replaced by a regular file
    EXPECT_EQ(files_in(dir), std::vector<std::string>{});

    // /dev/stdout is standard output, as "-" is: the table moves to standard error.
    const BatchResult s = run_batch(dir, {"--tests", "basic", "--json", "/dev/stdout"});
    EXPECT_EQ(s.exit_code, 0) << s.err;
    const std::vector<json> lines = json_lines(s.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().at("event"), "run-end");
    EXPECT_NE(s.err.find("PASS: 3 steps"), std::string::npos) << s.err;   // the identity first
}

// The events of a run in their order, with what tells one interval or step from another.
std::vector<std::string> event_sequence(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const json& line : lines)
        out.push_back(line.at("event").get<std::string>() + " " + line.value("seq", json(0)).dump() + " " +
                      line.value("second", json(0)).dump());
    return out;
}

const std::vector<std::string> many_lines = {"--tests", "advanced", "--modes", "all", "--seconds", "5"};

struct ReaderPace {
    const char* what;
    std::chrono::milliseconds pause;   // after each read
    size_t read_bytes;
};

const ReaderPace reader_paces[] = {
    {"a reader that takes all at once", std::chrono::milliseconds(0), 4096},
    {"a reader slower than the run", std::chrono::milliseconds(2), 256},
};

// Every line, whole and in order, as a file of the same run has them.
TEST(BatchOutputs, JsonLinesGoToANamedPipeThatHasAReader) {
    ScratchDir dir;
    ASSERT_EQ(run_batch(dir, with(many_lines, {"--json", "r.jsonl"})).exit_code, 0);
    const std::vector<std::string> in_a_file = event_sequence(json_lines(dir.read("r.jsonl")));
    for (const ReaderPace& pace : reader_paces) {
        SCOPED_TRACE(pace.what);
        ASSERT_EQ(mkfifo(dir.file("live").c_str(), 0644), 0);
        // The reader is there before the batch looks.
        const int fd = stuck_reader(dir.file("live"));
        ASSERT_GE(fd, 0);
        fcntl(fd, F_SETFL, 0);
        std::string received;
        std::thread reader([&] {
            // The end of the input once the batch has written and let go; before it opens
            // the pipe a read finds no writer and returns 0 too.
            std::vector<char> buffer(pace.read_bytes);
            for (;;) {
                const ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n > 0) received.append(buffer.data(), size_t(n));
                else if (n == 0 && !received.empty()) break;
                else if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                else if (errno != EINTR) break;
                if (n > 0) std::this_thread::sleep_for(pace.pause);
            }
            close(fd);
        });
        const BatchResult r = run_batch(dir, with(many_lines, {"--json", "live"}));
        reader.join();
        std::remove(dir.file("live").c_str());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::vector<json> lines = json_lines(received);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(event_sequence(lines), in_a_file);
        EXPECT_EQ(lines.back().at("exit_code"), 0);
    }
}

// A reader of JSON Lines that stops reading (here this test, holding the pipe open) stops
// them alone: the run goes to its end, the other outputs are whole, and one message says
// how many lines the reader can still read whole, with bit 64 as for any output that failed.
struct StoppedJsonReader {
    const char* what;
    std::vector<std::string> json;
    bool on_standard_output;   // the pipe is standard output; the table goes to standard error
    const char* shown;
};

const StoppedJsonReader stopped_json_readers[] = {
    {"a named pipe", {"--json", "stuck"}, false, "stuck"},
    {"standard output", {"--json", "-"}, true, "standard output"},
    {"/dev/stdout", {"--json", "/dev/stdout"}, true, "standard output"},
};

TEST(BatchOutputs, JsonLinesWhoseReaderStopsReadingStopAloneAndTheRunGoesOn) {
    for (const StoppedJsonReader& c : stopped_json_readers) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        ASSERT_EQ(mkfifo(dir.file("stuck").c_str(), 0644), 0);
        const int reader = stuck_reader(dir.file("stuck"));
        ASSERT_GE(reader, 0);
        Launch launch;
        if (c.on_standard_output) launch.with_stdout_to("stuck");
        const BatchResult r = run_launched(
            dir, with(with(many_lines, c.json), {"--junit", "k.xml", "--db", "r.sqlite"}), launch);
        std::string held;
        char buffer[4096];
        for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) held.append(buffer, size_t(n));
        close(reader);
        EXPECT_EQ(r.exit_code, 64) << r.err;
        const size_t whole = size_t(std::count(held.begin(), held.end(), '\n'));
        ASSERT_GT(whole, 0u);
        const std::string said = std::string("cannot write ") + c.shown +
                                 ": its reader stopped reading; it holds the first " + std::to_string(whole) +
                                 " lines";
        size_t times = 0;
        for (const std::string& line : lines_of(r.err)) times += line.find(said) != std::string::npos;
        EXPECT_EQ(times, 1u) << r.err;
        const std::vector<json> lines = json_lines(held.substr(0, held.rfind('\n') + 1));
        EXPECT_EQ(lines.front().at("event"), "run-start");
        // The others whole: JUnit, the database, the table's summary.
        EXPECT_TRUE(xml_well_formed(dir.file("k.xml")));
        EXPECT_EQ(
            shell("test \"$(sqlite3 '" + dir.file("r.sqlite") + "' 'SELECT count(*) FROM steps')\" = 7"), 0);
        const std::string table = c.on_standard_output ? r.err : r.out;
        EXPECT_NE(
            table.find("PASS: 7 steps, 7 passed, 0 failed, 0 interrupted; exit code 64; stored in r.sqlite"),
            std::string::npos)
            << table;
    }
}

// A stop request ends the wait for a reader that stopped reading at once, and says so.
TEST(BatchOutputs, AStopEndsTheWaitForJsonLinesReader) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("stuck").c_str(), 0644), 0);
    const int reader = stuck_reader(dir.file("stuck"));
    ASSERT_GE(reader, 0);
    // The completion limit far off: only the give way can end the run's end soon.
    batch_test::BatchProcess process(
        dir, {"--tests", "advanced", "--seconds", "86400", "--json", "stuck", "--junit", "k.xml"},
        Launch().with_environment("WXTEST_BATCH_SIGNAL_MS", "1000,600000"));
    ASSERT_TRUE(wait_until_full(reader));
    process.signal(SIGTERM);
    const BatchResult r = process.wait();
    close(reader);
    EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
    EXPECT_NE(
        r.err.find("cannot write stuck: the run was stopped before its reader had taken it all; it holds "
                   "the first "),
        std::string::npos)
        << r.err;
    EXPECT_TRUE(xml_well_formed(dir.file("k.xml")));
}

// Full, and the writer's lines go on waiting beside it: what the pipe holds has not grown
// for three tenths of a second while the run writes a line every few milliseconds.
bool wait_until_it_takes_no_more(int fd) {
    if (!wait_until_full(fd)) return false;
    int before = -1, same = 0;
    for (int tries = 0; tries < 600 && same < 3; ++tries) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) != 0) return false;
        same = queued == before ? same + 1 : 0;
        before = queued;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return same == 3;
}

// A run with standard output a pipe whose reader stopped reading, stopped by SIGTERM once
// the pipe takes no more (and by SIGINT half a second later with second_signal).
BatchResult stopped_with_standard_output_stuck(const ScratchDir& dir, const std::vector<std::string>& args,
                                               const char* signal_durations, bool second_signal = false) {
    EXPECT_EQ(mkfifo(dir.file("stuck").c_str(), 0644), 0);
    const int reader = stuck_reader(dir.file("stuck"));
    EXPECT_GE(reader, 0);
    batch_test::BatchProcess process(
        dir, args,
        Launch().with_stdout_to("stuck").with_environment("WXTEST_BATCH_SIGNAL_MS", signal_durations));
    EXPECT_TRUE(wait_until_it_takes_no_more(reader));
    process.signal(SIGTERM);
    if (second_signal) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        process.signal(SIGINT);
    }
    const BatchResult r = process.wait();
    close(reader);
    return r;
}

// Standard output a pipe whose reader stopped reading, and a stop: the table, and a page
// written to /dev/stdout, wait for the reader no longer than the completion limit allows,
// so the other reports are whole and the run's end says what the reader did not take.
struct StalledStdout {
    const char* what;
    std::vector<std::string> outputs;
    const char* said;   // on standard error
};

const StalledStdout stalled_stdouts[] = {
    {"the table",
     {"--junit", "k.xml", "--html", "h.html", "--json", "r.jsonl"},
     "cannot write the table to standard output: its reader had not taken it all when the run had to end"},
    {"JUnit on /dev/stdout after the table",
     {"--junit", "/dev/stdout", "--html", "h.html", "--json", "r.jsonl"},
     "cannot write /dev/stdout: its reader had not taken it all when the run had to end"},
};

TEST(BatchOutputs, AStopCompletesTheReportsWhenStandardOutputsReaderStopsReading) {
    for (const StalledStdout& c : stalled_stdouts) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const BatchResult r = stopped_with_standard_output_stuck(
            dir, with({"--tests", "basic", "--repeat", "1000000"}, c.outputs), "1000,3000");
        EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The reports the limit would have cut off are whole.
        if (std::count(c.outputs.begin(), c.outputs.end(), "k.xml") != 0) {
            EXPECT_TRUE(xml_well_formed(dir.file("k.xml")));
        }
        EXPECT_NE(dir.read("h.html").find("</html>"), std::string::npos);
        const std::vector<json> lines = json_lines(dir.read("r.jsonl"));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().at("event"), "run-end");
        EXPECT_EQ(lines.back().at("interrupted"), true);
    }
}

TEST(BatchOutputs, ARefusedRunWritesNoReportAndNoDatabaseRow) {
    ScratchDir dir;
    std::ofstream(dir.file("old.xml")) << "kept";
    std::ofstream(dir.file("keep.pcap")) << "kept";
    const BatchResult r = run_batch(dir,
                                    {"--tests", "basic", "--serial", "SN", "--json", "r.jsonl", "--junit",
                                     "old.xml", "--html", "r.html", "--db", "r.sqlite"},
                                    "base=300,340 pcap=keep.pcap");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--serial SN names one adapter"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"keep.pcap", "old.xml"}));
    EXPECT_EQ(dir.read("old.xml"), "kept");
    EXPECT_EQ(dir.read("keep.pcap"), "kept");
}

TEST(BatchOutputs, TheCaptureFileIsUntouchedByARunThatNeverStarts) {
    ScratchDir dir;
    std::ofstream(dir.file("keep.pcap")) << "kept";
    // wxtest: the usage text, and a refusal of the terminal after the bench was read.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-H"}, std::vector<std::string>{}}) {
        const BatchResult r = run_launched(
            dir, args, Launch().with_bench("pcap=keep.pcap").with_binary(sibling_binary("wxtest")));
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(dir.read("keep.pcap"), "kept");
    }
    // wxtest-batch with no adapter answering.
    const BatchResult none = run_batch(dir, {"--tests", "basic"}, "none");
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(dir.read("keep.pcap"), "kept");
}

TEST(BatchOutputs, AReaderThatGoesAwayStopsTheTableOnly) {
    ScratchDir dir;
    const BatchResult r = run_launched(dir, {"--tests", "basic", "--repeat", "3", "--json", "r.jsonl"},
                                       Launch().with_stdout_reader_gone());
    EXPECT_EQ(r.exit_code, 64) << r.err;   // not killed by SIGPIPE
    EXPECT_NE(r.err.find("cannot write the table to standard output: Broken pipe"), std::string::npos)
        << r.err;
    const std::vector<json> lines = json_lines(dir.read("r.jsonl"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().at("event"), "run-end");
    EXPECT_EQ(lines.back().at("exit_code"), 64);
}

// Before any run starts too: a refusal or a listing whose reader has gone is still the
// program's exit code, never SIGPIPE's.
struct EarlyEnd {
    const char* what;
    std::vector<std::string> args;
    const char* bench;
    bool stdout_gone;   // else standard error's reader is gone
    int exit_code;
};

const EarlyEnd early_ends[] = {
    {"a refused option", {"--bogus"}, nullptr, false, 1},
    {"no adapter at any base", {"--tests", "basic"}, "none", false, 2},
    {"a listing of the plan", {"--tests", "basic,advanced", "--modes", "all", "--list"}, nullptr, true, 0},
};

TEST(BatchOutputs, AReaderThatGoesAwayBeforeTheRunNeverKillsTheProgram) {
    for (const EarlyEnd& e : early_ends) {
        SCOPED_TRACE(e.what);
        ScratchDir dir;
        Launch launch;
        if (e.bench) launch.with_bench(e.bench);
        if (e.stdout_gone) launch.with_stdout_reader_gone();
        else launch.with_stderr_reader_gone();
        EXPECT_EQ(run_launched(dir, e.args, launch).exit_code, e.exit_code);
    }
}

TEST(BatchOutputs, JsonLinesPastTheFileSizeLimitEndWithTheirLastWholeLine) {
    ScratchDir dir;
    const BatchResult r = run_launched(dir, {"--tests", "basic", "--repeat", "50", "--json", "r.jsonl"},
                                       Launch().with_file_size_limit(4000));
    EXPECT_EQ(r.exit_code, 64) << r.err;   // not killed by SIGXFSZ
    const std::string text = dir.read("r.jsonl");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NO_THROW(json_lines(text));
    const size_t lines = lines_of(text).size();
    EXPECT_NE(r.err.find("cannot write r.jsonl: File too large; it holds the first " + std::to_string(lines) +
                         " lines"),
              std::string::npos)
        << r.err;
}

TEST(BatchOutputs, ClosedStandardOutputAndErrorNeverReachAReport) {
    ScratchDir dir;
    const BatchResult r = run_launched(dir, {"--tests", "basic", "--json", "r.jsonl", "--junit", "r.xml"},
                                       Launch().with_closed_stdout_and_stderr());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NO_THROW(json_lines(dir.read("r.jsonl")));
    EXPECT_EQ(dir.read("r.jsonl").find("PASS: "), std::string::npos);
    EXPECT_TRUE(xml_well_formed(dir.file("r.xml")));
}

TEST(BatchOutputs, TheBatchCaptureStopsAtItsLastWholeFrameAndSaysSo) {
    ScratchDir dir;
    const BatchResult r = run_launched(dir, {"--tests", "advanced", "--seconds", "1", "--json", "r.jsonl"},
                                       Launch().with_bench("pcap=wire.pcap").with_file_size_limit(200000));
    EXPECT_EQ(r.exit_code, 64) << r.err;
    size_t said = 0;
    for (const std::string& line : lines_of(r.err))
        said += line.find("the capture to wire.pcap stopped") != std::string::npos;
    EXPECT_EQ(said, 1u) << r.err;
    // Whole records only: the record headers' lengths add up to the file.
    const std::string pcap = dir.read("wire.pcap");
    size_t at = 24;
    while (at + 16 <= pcap.size()) {
        uint32_t caplen = 0;
        std::memcpy(&caplen, pcap.data() + at + 8, 4);
        at += 16 + caplen;
    }
    EXPECT_EQ(at, pcap.size());
    EXPECT_EQ(json_lines(dir.read("r.jsonl")).back().at("exit_code"), 64);
}

// A capture into a named pipe whose reader takes nothing (here this test, holding it open):
// the run goes to its end, the capture stops once its backlog is full and says so, with
// bit 64 as for any output that failed.
TEST(BatchOutputs, TheBatchCaptureToAPipeNobodyReadsStopsAndTheRunGoesOn) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("wire").c_str(), 0600), 0);
    const int reader = open(dir.file("wire").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const BatchResult r = run_launched(dir, {"--tests", "advanced", "--seconds", "1", "--json", "r.jsonl"},
                                       Launch().with_bench("pcap=wire"));
    close(reader);
    EXPECT_EQ(r.exit_code, 64) << r.err;
    size_t said = 0;
    for (const std::string& line : lines_of(r.err))
        said += line.find("the capture to wire stopped: its reader stopped reading; it holds the first ") !=
                std::string::npos;
    EXPECT_EQ(said, 1u) << r.err;
    const std::vector<json> lines = json_lines(dir.read("r.jsonl"));
    EXPECT_EQ(lines.back().at("exit_code"), 64);
    EXPECT_EQ(lines.back().at("event"), "run-end") << lines.back();
}

TEST(BatchOutputs, HostileTextIsRefusedOrWrittenSafelyInEveryFormat) {
    ScratchDir dir;
    const BatchResult bad =
        run_batch(dir, {"--tests", "basic", "--serial", "A\x1b[2J\aB", "--json", "r.jsonl"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("A\\x1B[2J\\x07B"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find('\x1b'), std::string::npos);
    EXPECT_FALSE(dir.exists("r.jsonl"));

    // Printable UTF-8 of the longest length allowed goes into every report as it is, and
    // the table stays within 80 columns.
    std::string serial;
    for (int i = 0; i < 32; ++i)
        serial +=
            "\xc3\xa9"
            "<";   // "é<" 32 times
    const BatchResult good = run_batch(dir, {"--tests", "basic", "--serial", serial, "--station", "Prüf&\"'",
                                             "--json", "r.jsonl", "--junit", "r.xml", "--html", "r.html"});
    ASSERT_EQ(good.exit_code, 0) << good.err;
    EXPECT_EQ(json_lines(dir.read("r.jsonl"))[1].at("serial"), serial);
    EXPECT_TRUE(xml_well_formed(dir.file("r.xml")));
    EXPECT_EQ(shell("xmllint --noout --html '" + dir.file("r.html") + "' 2>/dev/null"), 0);
    for (const std::string& line : lines_of(good.out)) {
        size_t characters = 0;
        for (unsigned char c : line) characters += (c & 0xC0) != 0x80;
        EXPECT_LE(characters, 80u) << line;
    }

    // A file name is outside text too: the summary says where the results are without
    // sending the name's control bytes to the terminal, and so does --forward.
    const std::string database = "r\x1b]0;x\a.sqlite";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--tests", "basic", "--db", database, "--spool", "s.sqlite"},
          std::vector<std::string>{"--forward", "--db", database, "--spool", "s.sqlite"}}) {
        const BatchResult stored = run_batch(dir, args);
        EXPECT_EQ(stored.exit_code, 0) << stored.err;
        EXPECT_NE(stored.out.find("stored in r\\x1B]0;x\\x07.sqlite"), std::string::npos) << stored.out;
        EXPECT_EQ(stored.out.find('\x1b'), std::string::npos);
    }
}

TEST(BatchOutputs, TheBenchDescriptionIsNeverRefusedForItsTextAndEveryReportStaysValid) {
    ScratchDir dir;
    // A capture file whose name is Latin-1, as an old shell script may give it.
    const std::string bench = "pcap=caf\xe9.pcap";
    const BatchResult r = run_batch(
        dir,
        {"--tests", "basic", "--json", "r.jsonl", "--junit", "r.xml", "--html", "r.html", "--db", "r.sqlite"},
        bench);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(dir.exists("caf\xe9.pcap"));
    EXPECT_NO_THROW(json_lines(dir.read("r.jsonl")));
    EXPECT_TRUE(xml_well_formed(dir.file("r.xml")));
    EXPECT_NE(dir.read("r.html").find("pcap=caf\\xE9.pcap"), std::string::npos);
    EXPECT_EQ(shell("test \"$(sqlite3 '" + dir.file("r.sqlite") +
                    "' 'SELECT bench FROM runs')\" = 'pcap=caf\\xE9.pcap'"),
              0);
}

// A supervisor's stop: reports whole each time, whatever way the signals come.
struct StopCase {
    const char* what;
    void (*send)(pid_t pid);
    const char* durations = nullptr;   // WXTEST_BATCH_SIGNAL_MS; nullptr: the program's own
};

bool has_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

const StopCase stop_cases[] = {
    {"one signal", [](pid_t pid) { kill(pid, SIGTERM); }},
    {"the program, then its process group (GNU timeout)",
     [](pid_t pid) {
         kill(pid, SIGTERM);
         kill(-pid, SIGTERM);
     }},
    {"two a millisecond apart",
     [](pid_t pid) {
         kill(pid, SIGINT);
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
         kill(pid, SIGTERM);
     }},
    // Every signal of one request, until the process has gone: none may land where the
    // program's handlers are no longer there to take it.
    {"one request's signals until the process ends",
     [](pid_t pid) {
         kill(pid, SIGINT);
         const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
         while (!has_ended(pid) && std::chrono::steady_clock::now() < limit) {
             kill(pid, SIGTERM);
             std::this_thread::sleep_for(std::chrono::microseconds(100));
         }
     },
     "600000,600000"},
};

TEST(BatchOutputs, SignalsFromASupervisorLeaveWholeReports) {
    for (const StopCase& c : stop_cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        batch_test::BatchProcess process(
            dir, {"--tests", "advanced", "--seconds", "86400", "--json", "k.jsonl", "--junit", "k.xml"},
            c.durations ? Launch().with_environment("WXTEST_BATCH_SIGNAL_MS", c.durations) : Launch());
        ASSERT_TRUE(batch_test::wait_for_text(dir, "k.jsonl", "\"event\":\"interval\""));
        c.send(process.pid());
        const BatchResult r = process.wait();
        EXPECT_GE(r.exit_code, 128 + SIGINT) << r.err;
        EXPECT_TRUE(xml_well_formed(dir.file("k.xml")));
        const std::vector<json> lines = json_lines(dir.read("k.jsonl"));
        EXPECT_EQ(lines.back().at("event"), "run-end");
        EXPECT_EQ(lines.back().at("exit_code"), r.exit_code);
        EXPECT_NE(r.out.find("INTERRUPTED: 2 steps, 1 passed"), std::string::npos) << r.out;   // the identity
    }
}

TEST(BatchOutputs, GnuTimeoutLeavesWholeReports) {
    ScratchDir dir;
    const std::string command =
        "cd '" + dir.path() + "' && timeout --preserve-status -s TERM 3 '" + batch_test::batch_binary() +
        "' --tests advanced --seconds 86400 --json k.jsonl --junit k.xml >out 2>err </dev/null";
    EXPECT_EQ(shell(command), 128 + SIGTERM) << dir.read("err");
    EXPECT_TRUE(xml_well_formed(dir.file("k.xml")));
    EXPECT_EQ(json_lines(dir.read("k.jsonl")).back().at("event"), "run-end");
    EXPECT_NE(dir.read("out").find("INTERRUPTED"), std::string::npos);
}

// A run whose table waits for a standard output that stopped reading still ends after a
// stop request: by the completion limit, or at once on a signal after the request window.
struct StuckCase {
    const char* what;
    const char* durations;   // WXTEST_BATCH_SIGNAL_MS
    bool second_signal;
};

const StuckCase stuck_cases[] = {
    {"the completion limit", "200,500", false},
    // The completion limit far off: only the second signal can end the process soon.
    {"a signal after the request window", "100,600000", true},
};

TEST(BatchOutputs, AStopEndsTheProcessEvenWhenAReportCannotCompleteAndLeavesNoHalfFile) {
    for (const StuckCase& c : stuck_cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const BatchResult r = stopped_with_standard_output_stuck(
            dir, {"--tests", "basic", "--repeat", "100000", "--junit", "k.xml"}, c.durations,
            c.second_signal);
        EXPECT_EQ(r.exit_code, 128 + SIGTERM);   // the first request's code
        // The JUnit document whole or absent, and no aside file left.
        std::vector<std::string> left = files_in(dir);
        if (dir.exists("k.xml")) {
            EXPECT_TRUE(xml_well_formed(dir.file("k.xml")));
        }
        std::erase(left, "k.xml");
        EXPECT_EQ(left, std::vector<std::string>{"stuck"});
    }
}

TEST(BatchOutputs, APasswordInTheConnectionStringIsNeitherShownNorKept) {
    ScratchDir dir;
    // A keyword/value string is a PostgreSQL target, never a SQLite file of that name.
    // A server that is not there is an outage: the run waits in the spool, which knows the
    // target without its password.
    // Every secret libpq knows, in every form it takes one.
    const std::string nowhere = dir.path() + "/nowhere";
    struct SecretCase {
        std::string target, shown;
    } const secret_cases[] = {
        {"dbname=results user=wx password=Sekr1t host=" + nowhere, "user=wx dbname=results host=" + nowhere},
        {"dbname=results user=wx sslpassword=Sekr1t host=" + nowhere,
         "user=wx dbname=results host=" + nowhere},
        {"postgresql://wx:Sekr1t@/results?host=" + nowhere, "postgresql://wx@/results?host=" + nowhere},
        {"postgresql://wx@/results?password=Sekr1t&host=" + nowhere,
         "postgresql://wx@/results?host=" + nowhere},
        {"postgresql://wx@/results?host=" + nowhere + "&sslpassword=Sekr1t",
         "postgresql://wx@/results?host=" + nowhere},
    };
    for (const SecretCase& c : secret_cases) {
        SCOPED_TRACE(c.target);
        std::filesystem::remove(dir.file("s.sqlite"));
        const BatchResult r = run_batch(dir, {"--tests", "basic", "--json", "r.jsonl", "--html", "r.html",
                                              "--spool", "s.sqlite", "--db", c.target});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(files_in(dir), (std::vector<std::string>{"r.html", "r.jsonl", "s.sqlite"}));
        EXPECT_NE(r.out.find("stored in the spool; 1 run waits for " + c.shown), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("Sekr1t"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Sekr1t"), std::string::npos) << r.out;
        for (const char* file : {"r.jsonl", "r.html", "s.sqlite"})
            EXPECT_EQ(dir.read(file).find("Sekr1t"), std::string::npos) << file;
    }

    // A URI libpq refuses is exit 1 with libpq's message, which quotes the URI: without
    // its password.
    const BatchResult refused = run_batch(dir, {"--tests", "basic", "--db", "postgresql://wx:Sekr1t@[::1"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("IPv6 host address"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("Sekr1t"), std::string::npos) << refused.err;

    // While the run lasts, the process list shows no password.
    batch_test::BatchProcess process(
        dir,
        {"--tests", "advanced", "--seconds", "86400", "--json", "p.jsonl", "--db",
         "postgresql://wx:Sekr1t@127.0.0.1:1/results?connect_timeout=1&"
         "sslpassword=K3yPass"},
        Launch());
    ASSERT_TRUE(batch_test::wait_for_text(dir, "p.jsonl", "\"event\":\"interval\""));
    std::ifstream in("/proc/" + std::to_string(process.pid()) + "/cmdline", std::ios::binary);
    const std::string cmdline(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(cmdline.find("postgresql://wx:"), std::string::npos);
    EXPECT_EQ(cmdline.find("Sekr1t"), std::string::npos);
    EXPECT_EQ(cmdline.find("K3yPass"), std::string::npos);
    process.signal(SIGTERM);
    process.wait();
}

}   // namespace
