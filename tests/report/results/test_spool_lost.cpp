// A station whose spool cannot be written stops testing after the step in progress, and
// what its JSON Lines hold reaches the database by --import, every row once, as the
// forwarder would have stored it; --forward with a spool it cannot read says why.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "report/db_target.h"
#include "report/results/backends.h"

namespace report_test {
namespace {

using Rows = std::vector<std::string>;
using nlohmann::json;

constexpr int exit_report = 64;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> batch(std::vector<std::string> prefix, const std::vector<std::string>& args) {
    prefix.push_back(WXTEST_BATCH_PROGRAM);
    prefix.insert(prefix.end(), args.begin(), args.end());
    return prefix;
}

// The steps of a run as the database has them, and as its JSON Lines say them.
std::string stored_steps(const std::string& uuid) {
    return "SELECT st.seq, u.socket, st.test, st.mode, st.verdict, st.message, st.tx_bytes, st.exit_bits "
           "FROM steps st JOIN units u ON u.id = st.unit_id JOIN runs r ON r.id = st.run_id WHERE r.uuid = "
           "'" +
           uuid + "' ORDER BY st.seq, st.id";
}

Rows json_steps(const std::vector<json>& steps) {
    Rows rows;
    for (const json& line : steps) {
        std::ostringstream row;
        row << line.at("seq") << '|' << line.at("socket") << '|' << line.at("test").get<std::string>() << '|'
            << line.value("mode", 0) << '|' << line.at("verdict").get<std::string>() << '|'
            << line.at("message").get<std::string>() << '|' << line.value("tx_bytes", 0) << '|'
            << line.at("exit_bits");
        rows.push_back(row.str());
    }
    return rows;
}

// How a spool's disk fills in the middle of a run.
enum class Fill { SmallFileSystem, FileSizeLimit };

// The prefix that starts the batch with its spool's disk at `spool_dir` filling up; empty
// when this machine cannot give it (no mount namespace for this user).
std::vector<std::string> filling(Fill fill, const std::string& spool_dir) {
    if (fill == Fill::FileSizeLimit) return {"prlimit", "--fsize=262144", "--"};
    // A file system of its own, of 256 kB, in a mount namespace.
    const std::string script =
        "mount -t tmpfs -o size=256k tmpfs '" + spool_dir + "' || exit 90\nexec \"$@\"\n";
    std::vector<std::string> prefix = {"unshare", getuid() == 0 ? "-m" : "-Urm", "sh", "-c", script, "sh"};
    std::vector<std::string> probe = prefix;
    probe.push_back("true");
    return run_program(probe).status == 0 ? prefix : std::vector<std::string>{};
}

// Per unit 17 steps: identity, the two basic tests, seven sizes in each of two modes.
constexpr size_t steps_per_unit = 17;
const std::vector<std::string> long_plan = {"--tests", "basic,advanced", "--modes",   "1-2",
                                            "--sizes", "rfc2544",        "--seconds", "1"};

class SpoolFilled : public testing::TestWithParam<std::tuple<const char*, Fill>> {};

TEST_P(SpoolFilled, TheRunStopsAfterTheStepInProgressAndItsImportStoresEveryStepOnce) {
    std::unique_ptr<Backend> backend = make_backend(std::get<0>(GetParam()));
    for (const char* parallel : {"1", "2"}) {
        SCOPED_TRACE(std::string("--parallel ") + parallel);
        TempDir dir, spool_dir;
        const std::vector<std::string> prefix = filling(std::get<1>(GetParam()), spool_dir.path());
        if (prefix.empty()) GTEST_SKIP() << "no mount namespace for a file system of the test's own here";
        const std::string target = backend->fresh_target();
        const std::string shown = report::redact_password(target);
        const std::string spool = spool_dir.file("spool.sqlite");
        std::vector<std::string> args = long_plan;
        args.insert(args.end(), {"--parallel", parallel});
        const std::vector<std::string> outputs = {"--db",    target,
                                                  "--spool", spool,
                                                  "--json",  dir.file("run.jsonl"),
                                                  "--junit", dir.file("run.xml")};
        args.insert(args.end(), outputs.begin(), outputs.end());
        const Finished run = run_program(batch(prefix, args), {"WXTEST_SIM=base=300,340"});

        // On one PC, stopped in the first unit's steps: the second unit is tested not at all;
        // at once, each unit stopped after its step in progress.
        EXPECT_EQ(run.status, exit_report) << run.err;
        const std::vector<json> lines = json_lines(dir.file("run.jsonl"));
        ASSERT_FALSE(lines.empty());
        const std::vector<json> steps = events(lines, "step");
        const size_t ran = steps.size();
        ASSERT_GE(ran, 1u);
        ASSERT_LT(ran, (parallel == std::string("1") ? 1 : 2) * steps_per_unit)
            << "the spool did not fill in the first unit's steps";
        for (size_t i = 0; i < ran; ++i) EXPECT_EQ(steps[i].at("seq"), i + 1);
        EXPECT_EQ(run.err.rfind("wxtest-batch: the spool " + spool + ": ", 0), 0u) << run.err;
        EXPECT_TRUE(run.err.ends_with("; the testing stopped after step " + std::to_string(ran) +
                                      ", since its results could not be kept\n"))
            << run.err;
        EXPECT_NE(run.out.find("INTERRUPTED: " + std::to_string(ran) + " steps, "), std::string::npos)
            << run.out;
        EXPECT_NE(
            run.out.find("exit code 64; not all stored in " + shown + ": the spool could not be written\n"),
            std::string::npos)
            << run.out;
        EXPECT_EQ(lines.back().at("event"), "run-end");
        EXPECT_EQ(lines.back().at("exit_code"), exit_report);
        EXPECT_EQ(lines.back().at("verdict"), "interrupted");
        // The units are not counted as tested, and the steps not reached say why.
        for (const json& unit : events(lines, "unit")) EXPECT_EQ(unit.at("verdict"), "interrupted");
        EXPECT_EQ(events(lines, "unit").size(), 2u);
        EXPECT_EQ(occurrences(file_text(dir.file("run.xml")),
                              "<skipped message=\"not reached: the spool could not be written\""),
                  2 * steps_per_unit - ran);

        // The step whose record the spool did not take reached no database yet.
        const std::string uuid = lines.front().at("uuid").get<std::string>();
        const Rows before = backend->rows(target, stored_steps(uuid));
        EXPECT_LT(before.size(), ran);

        const Rows expected = json_steps(steps);
        const std::string stored =
            "run " + uuid + ", " + std::to_string(ran) + " steps: stored in " + shown + "\n";
        for (int time = 1; time <= 2; ++time) {
            SCOPED_TRACE("import " + std::to_string(time));
            const Finished imported =
                run_program(batch({}, {"--db", target, "--import", dir.file("run.jsonl")}));
            EXPECT_EQ(imported.status, 0) << imported.err;
            EXPECT_EQ(imported.out, stored);
            EXPECT_EQ(backend->rows(target, stored_steps(uuid)), expected);
            EXPECT_EQ(backend->rows(target,
                                    "SELECT rs.state, r.verdict, r.exit_code FROM run_states rs JOIN runs r "
                                    "ON r.id = rs.run_id"),
                      Rows{"interrupted|interrupted|64"});
            EXPECT_EQ(backend->rows(target, "SELECT socket, verdict FROM units ORDER BY seq"),
                      (Rows{"768|interrupted", "832|interrupted"}));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, SpoolFilled,
                         testing::Combine(testing::Values("sqlite", "postgresql"),
                                          testing::Values(Fill::SmallFileSystem, Fill::FileSizeLimit)),
                         [](const testing::TestParamInfo<SpoolFilled::ParamType>& info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) == Fill::SmallFileSystem ? "_small_file_system"
                                                                                      : "_file_size_limit");
                         });

// Every table of a run, as both ways of storing it must leave it (the heartbeat and the
// station's last-seen time are the database's clock at the storing).
const char* const stored_tables[] = {
    "SELECT uuid, program_version, started_at, ended_at, options, bench, verdict, exit_code, interrupted, "
    "plan_id, plan_shortened, state FROM runs ORDER BY id",
    "SELECT * FROM units ORDER BY id",
    "SELECT * FROM steps ORDER BY id",
    "SELECT * FROM step_counters ORDER BY step_id, position",
    "SELECT * FROM measurements ORDER BY step_id, position",
    "SELECT * FROM plans ORDER BY id",
    "SELECT id, name FROM stations ORDER BY id",
};

std::vector<Rows> tables(Backend& backend, const std::string& target) {
    std::vector<Rows> out;
    for (const char* sql : stored_tables) out.push_back(backend.rows(target, sql));
    return out;
}

class ImportedRun : public testing::TestWithParam<const char*> {};

TEST_P(ImportedRun, IsStoredAsTheForwarderStoresItAndNeverTwice) {
    std::unique_ptr<Backend> backend = make_backend(GetParam());
    TempDir dir;
    // A plan file whose text has lines and tabs, two units with serials, a failing step.
    std::ofstream(dir.file("plan.toml"))
        << "[plan]\nproduct = \"WX-2\"\npart_number = \"PN-1\"\nversion = \"3\"\n\n"
           "[[step]]\ntest = \"identity\"\n[[step]]\ntest = \"advanced\"\n"
           "modes = [2]\nlengths = [60, 1514]\nseconds = 1\n[step.limits]\n"
           "ratio = { low = 0.5, marginal_low = 0.99 }\n\t\"HW CRC\" = { high = 0 }\n";
    const std::string forwarded = backend->fresh_target();
    // Two runs, their JSON Lines one after the other in one file.
    std::string both;
    for (const char* serials : {"300=SN-1,340=SN-2", "300=SN-3,340=SN-1"}) {
        const Finished run = run_program(
            batch({}, {"--plan", dir.file("plan.toml"), "--serial", serials, "--operator", "op-1", "--db",
                       forwarded, "--spool", dir.file("spool.sqlite"), "--json", dir.file("run.jsonl")}),
            {"WXTEST_SIM=base=300,340 fault=wire-noise:20"});
        ASSERT_TRUE(run.status == 0 || run.status == 16) << run.err;
        both += file_text(dir.file("run.jsonl"));
    }
    std::ofstream(dir.file("both.jsonl")) << both;
    const std::vector<Rows> as_forwarded = tables(*backend, forwarded);
    ASSERT_EQ(as_forwarded[0].size(), 2u);
    ASSERT_GE(as_forwarded[2].size(), 8u);

    const std::string imported = backend->fresh_target();
    const Finished import = run_program(batch({}, {"--db", imported, "--import", dir.file("both.jsonl")}));
    EXPECT_EQ(import.status, 0) << import.err;
    EXPECT_EQ(occurrences(import.out, " steps: stored in "), 2u) << import.out;
    const std::vector<Rows> as_imported = tables(*backend, imported);
    for (size_t t = 0; t < std::size(stored_tables); ++t)
        EXPECT_EQ(as_imported[t], as_forwarded[t]) << stored_tables[t];

    // The forwarded runs imported as well gain nothing, not even another end.
    const Finished again = run_program(batch({}, {"--db", forwarded, "--import", dir.file("both.jsonl")}));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(tables(*backend, forwarded), as_forwarded);
}

INSTANTIATE_TEST_SUITE_P(Databases, ImportedRun, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

TEST(SpoolUnread, ForwardSaysWhyAndNeverStored) {
    TempDir dir;
    // A server nobody listens at: the run waits in the spool.
    const std::string target = "postgresql://wx@/results?host=" + dir.file("nowhere");
    const Finished run =
        run_program(batch({}, {"--tests", "basic", "--db", target, "--spool", dir.file("whole.sqlite")}),
                    {"WXTEST_SIM=base=300"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_NE(run.out.find("stored in the spool; 1 run waits for"), std::string::npos) << run.out;
    const std::string whole = file_text(dir.file("whole.sqlite"));

    const struct {
        const char* name;
        std::string bytes;
        bool read_only;
        std::string reason;
    } cases[] = {
        {"cut in half", whole.substr(0, whole.size() / 2), false, "database disk image is malformed"},
        {"not a SQLite file", std::string(4096, 'x'), false, "file is not a database"},
        {"read-only", whole, true, "the file is read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string spool = dir.file(std::string(c.name) + ".sqlite");
        std::ofstream(spool, std::ios::binary) << c.bytes;
        ASSERT_EQ(chmod(spool.c_str(), c.read_only ? 0444 : 0644), 0);
        const Finished forward =
            run_program(batch(c.read_only ? unprivileged_prefix() : std::vector<std::string>{},
                              {"--db", target, "--spool", spool, "--forward"}));
        EXPECT_EQ(forward.status, exit_report);
        EXPECT_EQ(forward.err, "wxtest-batch: the spool " + spool + ": " + c.reason + "\n");
        EXPECT_EQ(forward.out, "not all stored in " + target + ": the spool could not be read\n");
        EXPECT_EQ(file_text(spool), c.bytes);
    }
}

}   // namespace
}   // namespace report_test
