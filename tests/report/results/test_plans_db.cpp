// Test plans in the results database, through the program: each plan's text once by its
// hash, every run pointing at its plan, each step's measurements with their limits.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "report/results/backends.h"

namespace report_test {
namespace {

using Rows = std::vector<std::string>;

constexpr const char* plan_text = R"(#	A plan as a line keeps it, with a tab in this comment.
[plan]
product = "WX7300 ISA 16-bit"
part_number = "PN-0420-01"
version = "7"

[[step]]
test = "identity"
[[step]]
test = "advanced"
sizes = "1514"
seconds = 1
[step.limits]
ratio = { low = 0.9, marginal_low = 1.0 }
"HW CRC" = { high = 0 }
)";

std::vector<std::string> with_program(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {WXTEST_BATCH_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Finished run_batch(const std::vector<std::string>& args) {
    return run_program(with_program(args), Environment{"WXTEST_SIM"});
}

std::string sha256_of(const std::string& path) {
    Finished done = run_program({"sha256sum", path});
    return done.out.substr(0, 64);
}

class PlansDb : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override { backend_ = make_backend(GetParam()); }
    Rows rows(const std::string& target, const std::string& sql) { return backend_->rows(target, sql); }
    std::unique_ptr<Backend> backend_;
    TempDir dir_;
};

TEST_P(PlansDb, RunsPointAtTheirPlanStoredOnceWithTheMeasurementsOfEachStep) {
    const std::string target = backend_->fresh_target();
    const std::string plan = dir_.file("line.toml");
    std::ofstream(plan) << plan_text;
    for (int run = 0; run < 2; ++run) {
        Finished done = run_batch({"--plan", plan, "--db", target});
        ASSERT_EQ(done.status, 0) << done.err;
    }
    ASSERT_EQ(run_batch({"--tests", "basic", "--db", target}).status, 0);

    const std::string sha = sha256_of(plan);
    ASSERT_EQ(sha.size(), 64u);
    const Rows plans =
        rows(target, "SELECT sha256, name, product, part_number, version FROM plans ORDER BY id");
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0], sha + "|" + plan + "|WX7300 ISA 16-bit|PN-0420-01|7");
    EXPECT_EQ(plans[1].substr(64), "|command line|||");
    EXPECT_EQ(rows(target, "SELECT COUNT(*) FROM plans WHERE text LIKE '%version = \"7\"%'"), Rows{"1"});
    // The file's text whole, its lines and tab as they are (each \xNN would be four characters).
    EXPECT_EQ(rows(target, "SELECT length(text) FROM plans WHERE sha256 = '" + sha + "'"),
              Rows{std::to_string(std::string_view(plan_text).size())});
    EXPECT_EQ(rows(target,
                   "SELECT p.version, COUNT(*), SUM(r.plan_shortened) FROM runs r "
                   "JOIN plans p ON p.id = r.plan_id GROUP BY p.version ORDER BY p.version"),
              (Rows{"|1|0", "7|2|0"}));

    // The advanced step of each plan run: the ratio in its marginal band (nothing reaches 1.0),
    // the CRC counter against the plan's limit, the others against the command line's rule.
    EXPECT_EQ(rows(target, "SELECT marginal, verdict FROM steps WHERE test = 'advanced' ORDER BY id"),
              (Rows{"1|pass", "1|pass"}));
    EXPECT_EQ(
        rows(target,
             "SELECT m.position, m.name, m.unit, CAST(m.low * 100 AS INTEGER), "
             "CAST(m.marginal_low * 100 AS INTEGER), CAST(m.high AS INTEGER), m.outcome FROM measurements m "
             "JOIN steps s ON s.id = m.step_id WHERE s.id = (SELECT MIN(id) FROM steps WHERE "
             "test = 'advanced') AND m.position IN (1, 2, 5, 6) ORDER BY m.position"),
        (Rows{"1|ratio|ratio|90|100||marginal", "2|bytes_per_s|B/s||||pass", "5|HW CRC|frames|||0|pass",
              "6|TX Colli|frames|||0|pass"}));
    EXPECT_EQ(rows(target, "SELECT COUNT(*) FROM measurements"), Rows{"30"});
}

INSTANTIATE_TEST_SUITE_P(Databases, PlansDb, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}   // namespace
}   // namespace report_test
