// Test plan files: what a plan reads as, every refusal with its file, line and column, and
// the example plans of plans/ as they are shipped.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "batch/serial_input.h"
#include "batch/test_plan.h"

#ifndef WX_SOURCE_DIR
// Without a definition from the build the plans are looked for under the working directory, so the
// tests that read plans/ then have to be started from the source root.
#define WX_SOURCE_DIR "."
#endif

namespace {

using batch::TestKind;
using batch::TestPlan;

constexpr const char* header = R"(
[plan]
product = "WX7300 ISA 16-bit"
part_number = "PN-0420-01"
version = "3"
)";

// A refused text fails the test here with its faults printed, but the plan is returned all the
// same and the caller goes on with whatever was read. The name p.toml is what titles and fault
// texts carry, also for plans that come from plans/.
TestPlan parsed(const std::string& text) {
    TestPlan plan;
    std::vector<std::string> faults;
    EXPECT_TRUE(batch::parse_test_plan("p.toml", text, plan, faults)) << testing::PrintToString(faults);
    return plan;
}

// One text covers both ways a value arrives: the third step sets some keys itself and takes the
// rest from [defaults], and the fourth gives only its lengths, so its other values show what an
// advanced step gets when it says nothing.
TEST(TestPlanFile, StepsSettingsAndLimitsReadAsWritten) {
    const std::string text = std::string(header) + R"(
[unit]
serial_pattern = "WX[0-9]{8}"
mac_first = "02:00:57:58:73:00"
mac_last  = "02:00:57:58:7F:FF"

[defaults]
seconds = 10
in_flight = 2
soft_crc = true

[[step]]
test = "identity"
on_fail = "stop"
[[step]]
test = "loopback"
[[step]]
test = "advanced"
modes = [2, 4]
sizes = "rfc2544"
seconds = 5
pacing = 300
[step.limits]
ratio = { low = 0.99, marginal_low = 0.995 }
bytes_per_s = { low = 1000000 }
"HW CRC" = { high = 0 }
"TX   Colli" = { high = 10, marginal_high = 2 }
[[step]]
test = "advanced"
lengths = [64, 1000, 64]
)";
    const TestPlan plan = parsed(text);
    EXPECT_EQ(plan.info.product, "WX7300 ISA 16-bit");
    EXPECT_EQ(plan.info.part_number, "PN-0420-01");
    EXPECT_EQ(plan.info.version, "3");
    EXPECT_EQ(plan.info.name, "p.toml");
    EXPECT_EQ(plan.info.text, text);
    // The hash is taken over the text as written, not over what was read from it, so a change of a
    // blank or a comment in a plan gives another hash.
    EXPECT_EQ(plan.info.sha256, batch::sha256_hex(text));
    EXPECT_EQ(plan.serial_pattern, "WX[0-9]{8}");
    ASSERT_TRUE(plan.mac_first.has_value());
    // The address was written with capital digits, 7F:FF, and comes back in small ones: the
    // comparison is with mac_text's own form, not with the plan's spelling.
    EXPECT_EQ(batch::mac_text(*plan.mac_last), "02:00:57:58:7f:ff");

    // An assertion rather than an expectation, because the lines below index the steps up to 3 and
    // must not run on a shorter list.
    ASSERT_EQ(plan.steps.size(), 4u);
    EXPECT_EQ(plan.steps[0].test, TestKind::Identity);
    EXPECT_TRUE(plan.steps[0].stop_on_fail);
    // The loopback step has no on_fail, which reads as going on after a failure.
    EXPECT_FALSE(plan.steps[1].stop_on_fail);
    const batch::PlanStep& rfc = plan.steps[2];
    EXPECT_EQ(rfc.modes, (std::vector<uint16_t>{2, 4}));
    // The word rfc2544 stands for a list of seven sizes; the count of planned steps further down
    // multiplies by this number.
    EXPECT_EQ(rfc.sizes.size(), 7u);
    EXPECT_EQ(rfc.seconds, 5u);    // its own
    EXPECT_EQ(rfc.in_flight, 2);   // the defaults'
    EXPECT_TRUE(rfc.soft_crc);     // the defaults'
    EXPECT_EQ(rfc.pacing, 300u);
    ASSERT_EQ(rfc.limits.size(), 4u);
    // Looks a limit up by the name the parser stored, which is the label after its blanks were
    // collapsed. A name that is not found fails the test and gives bounds with nothing set, so the
    // comparisons that follow fail too instead of reading a limit that is not there.
    auto limit = [&](const std::string& name) -> report::Bounds {
        for (const batch::NamedLimit& l : rfc.limits)
            if (l.name == name) return l.bounds;
        ADD_FAILURE() << "no limit " << name;
        return {};
    };
    EXPECT_EQ(limit("ratio").low, 0.99);
    EXPECT_EQ(limit("ratio").marginal_low, 0.995);
    // A bound the plan does not name stays unset rather than becoming zero or some extreme value.
    EXPECT_FALSE(limit("ratio").high.has_value());
    EXPECT_EQ(limit("bytes_per_s").low, 1e6);
    // Zero is a bound like any other: an unset bound does not compare equal to 0, so this tells
    // "at most none" from "no limit".
    EXPECT_EQ(limit("HW CRC").high, 0);
    EXPECT_EQ(limit("TX Colli").marginal_high, 2);   // the label's blanks collapse
    const batch::PlanStep& sequence = plan.steps[3];
    // The second 64 is kept: lengths is a sequence to send in its order, not a set of sizes.
    EXPECT_EQ(sequence.lengths, (std::vector<uint16_t>{64, 1000, 64}));
    // Neither the step nor [defaults] names a mode, so this is the built-in choice, a single mode
    // 4. It also makes the sequence count as one planned step below.
    EXPECT_EQ(sequence.modes, std::vector<uint16_t>{4});
    EXPECT_EQ(sequence.seconds, 10u);

    // One planned step per mode and size; a sequence is one step per mode.
    const std::vector<batch::PlannedStep> planned = batch::make_plan(plan);
    // Identity and loopback give one each, modes 2 and 4 over seven sizes give 14, and the
    // sequence in its one mode gives 1: 17 in all.
    EXPECT_EQ(planned.size(), 2u + 2 * 7 + 1);
    // A planned step points into the plan's own steps instead of holding a copy, so the plan has
    // to outlive the list, and its steps must not be moved or added to while the list is in use.
    EXPECT_EQ(planned.back().step, &plan.steps[3]);
}

// A refused plan: a label for the trace, the whole text handed to the parser, and the complete
// fault list it must give.
struct BadPlan {
    const char* what;
    std::string text;
    std::vector<std::string> faults;   // exactly, in order
};

// The smallest step that is accepted, two lines long, so that a bad plan has no fault besides the
// one it is about. It has to stay above bad_plans, which is built from it at start-up: objects of
// one source file are initialised in the order they are defined.
const std::string one_step = "[[step]]\ntest = \"identity\"\n";

const BadPlan bad_plans[] = {
    {"not TOML",
     std::string(header) + "product = \"again\"\n",
     {"p.toml:6:11: Error while parsing key-value pair: cannot redefine existing string 'product'"}},
    {"an unknown key at the top",
     std::string(header) + one_step + "[limits]\n",
     {"p.toml:8:2: unknown key \"limits\" in the plan; the keys are plan, unit, fixture, defaults and step"}},
    {"an unknown key in [plan]",
     "[plan]\nproduct = \"X\"\npart = \"1\"\nversion = \"1\"\n" + one_step,
     {"p.toml:3:1: unknown key \"part\" in [plan]; the keys are product, part_number, version and "
      "description",
      "p.toml:1:1: [plan] has no part_number"}},
    {"no [plan]",
     one_step,
     {"p.toml:1:1: no [plan] table: a plan names its product, part_number and version"}},
    {"no step", header, {"p.toml:1:1: no [[step]]: a plan runs at least one step"}},
    {"a wrong type",
     std::string(header) + "[defaults]\nseconds = \"5\"\n" + one_step,
     {"p.toml:7:11: seconds is a whole number 1-86400"}},
    {"a value out of range",
     std::string(header) + "[[step]]\ntest = \"advanced\"\nin_flight = 4\nmodes = [4, 7]\n",
     {"p.toml:8:13: in_flight is a whole number 1-3", "p.toml:9:13: a mode is a whole number 1-6"}},
    {"an unknown test",
     std::string(header) + "[[step]]\ntest = \"burn-in\"\n",
     {"p.toml:7:8: a step's test is identity, reset-values, loopback or advanced"}},
    {"an advanced key on a basic step",
     std::string(header) + "[[step]]\ntest = \"loopback\"\nseconds = 3\n",
     {"p.toml:8:1: unknown key \"seconds\" in a step of test loopback; the keys are test and on_fail"}},
    {"a limit on a counter that does not exist",
     std::string(header) + "[[step]]\ntest = \"advanced\"\n[step.limits]\n\"HW CRCs\" = { high = 0 }\n",
     {"p.toml:9:1: no measurement \"HW CRCs\"; the measurements are ratio, bytes_per_s, \"TX Count\", \"RX "
      "Count\", \"HW CRC\", \"TX Colli\", \"Exce Col\", \"SOFT CRC\", \"FIFO Over\", \"AligmentErr\", "
      "\"PhysicalErr\", \"WatchDog\", \"Late Collis\", \"Multicast F\", \"Runt Frame\""}},
    {"a limit on a size, which is no count",
     std::string(header) + "[[step]]\ntest = \"advanced\"\n[step.limits]\n\"TX Size\" = { high = 0 }\n",
     {"p.toml:9:1: no measurement \"TX Size\"; the measurements are ratio, bytes_per_s, \"TX Count\", \"RX "
      "Count\", \"HW CRC\", \"TX Colli\", \"Exce Col\", \"SOFT CRC\", \"FIFO Over\", \"AligmentErr\", "
      "\"PhysicalErr\", \"WatchDog\", \"Late Collis\", \"Multicast F\", \"Runt Frame\""}},
    {"an unknown bound and a bound out of order",
     std::string(header) +
         "[[step]]\ntest = \"advanced\"\n[step.limits]\nratio = { low = 0.99, marginal_low = "
         "0.9, lowest = 1 }\n",
     {"p.toml:9:43: unknown key \"lowest\" in the limit ratio; the keys are low, high, marginal_low and "
      "marginal_high",
      "p.toml:9:9: ratio: low 0.99 is above marginal_low 0.9"}},
    {"bounds that leave no value to pass",
     std::string(header) +
         "[[step]]\ntest = \"advanced\"\n[step.limits]\nratio = { high = 0.9, marginal_low = 0.95 }\n"
         "\"TX Colli\" = { low = 5, marginal_high = 3 }\n",
     {"p.toml:10:14: TX Colli: low 5 is above marginal_high 3",
      "p.toml:9:9: ratio: marginal_low 0.95 is above high 0.9"}},
    {"one counter limited twice, its blanks written another way",
     std::string(header) + "[[step]]\ntest = \"advanced\"\n[step.limits]\n\"HW CRC\" = { high = 0 }\n\"HW  "
                           "CRC\" = { high = 5 }\n",
     {"p.toml:9:1: \"HW  CRC\" and \"HW CRC\" both name HW CRC: one limit each"}},
    {"a bound that is no finite number",
     std::string(header) + "[[step]]\ntest = \"advanced\"\n[step.limits]\nratio = { low = nan }\n"
                           "\"HW CRC\" = { high = inf }\n",
     {"p.toml:10:21: high inf is not a finite number", "p.toml:10:12: HW CRC names no bound",
      "p.toml:9:17: low nan is not a finite number", "p.toml:9:9: ratio names no bound"}},
    {"a pattern that does not compile",
     std::string(header) + "[unit]\nserial_pattern = \"WX[0-9\"\n" + one_step,
     {"p.toml:7:18: serial_pattern does not compile: Unexpected character within '[...]' in regular "
      "expression"}},
    {"a back-reference",
     std::string(header) + "[unit]\nserial_pattern = \"(WX)\\\\1\"\n" + one_step,
     {"p.toml:7:18: serial_pattern: back-references are not taken (a serial is matched without "
      "backtracking)"}},
    {"half a MAC range",
     std::string(header) + "[unit]\nmac_first = \"02:00:57:58:73:00\"\n" + one_step,
     {"p.toml:6:1: [unit] gives mac_first and mac_last together, or neither"}},
    {"a MAC that is none",
     std::string(header) + "[unit]\nmac_first = \"02:00:57\"\nmac_last = \"02:00:57:58:7F:FF\"\n" + one_step,
     {"p.toml:7:13: mac_first is a MAC address \"xx:xx:xx:xx:xx:xx\"",
      "p.toml:6:1: [unit] gives mac_first and mac_last together, or neither"}},
    {"max_tests that is no count",
     std::string(header) + "[unit]\nmax_tests = 0\n" + one_step,
     {"p.toml:7:13: max_tests is a whole number 1-1000"}},
    {"closes_by_itself that is no flag",
     std::string(header) + "[fixture]\ncloses_by_itself = \"yes\"\n" + one_step,
     {"p.toml:7:20: closes_by_itself is true or false"}},
    {"sizes and lengths",
     std::string(header) + "[[step]]\ntest = \"advanced\"\nsizes = \"rfc2544\"\nlengths = [64]\n",
     {"p.toml:9:11: a step has sizes or lengths, not both"}},
    {"seventeen lengths",
     std::string(header) +
         "[[step]]\ntest = \"advanced\"\nlengths = [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]\n",
     {"p.toml:8:11: lengths is a list of 1-16 frame lengths"}},
    {"a size as --sizes refuses it",
     std::string(header) + "[[step]]\ntest = \"advanced\"\nsizes = \"1515\"\n",
     {"p.toml:8:9: sizes: \"1515\" is not a frame length 1-1514"}},
    {"on_fail",
     std::string(header) + "[[step]]\ntest = \"identity\"\non_fail = \"retry\"\n",
     {"p.toml:8:11: on_fail is \"continue\" or \"stop\""}},
};

// What a station takes from a plan: the tests a serial may have, and whether the fixture
// closes on the units by itself.
TEST(TestPlanFile, StationKeysReadAsWrittenAndDefaultToNone) {
    const TestPlan plain = parsed(std::string(header) + one_step);
    // Zero can only mean that the key was left out, since a written max_tests = 0 is refused as
    // outside 1-1000.
    EXPECT_EQ(plain.max_tests, 0u);
    EXPECT_FALSE(plain.closes_by_itself);
    const TestPlan set = parsed(std::string(header) +
                                "[unit]\nmax_tests = 3\n[fixture]\ncloses_by_itself = true\n" + one_step);
    EXPECT_EQ(set.max_tests, 3u);
    EXPECT_TRUE(set.closes_by_itself);
}

TEST(TestPlanFile, EachFaultIsRefusedWithItsPlace) {
    for (const BadPlan& bad : bad_plans) {
        SCOPED_TRACE(bad.what);
        // A new plan and a new list for each row, so that nothing left by one refusal is counted
        // in the next.
        TestPlan plan;
        std::vector<std::string> faults;
        EXPECT_FALSE(batch::parse_test_plan("p.toml", bad.text, plan, faults));
        // The whole list is compared, so a second fault that merely follows from the first fails
        // the row as much as a missing one or a changed wording.
        EXPECT_EQ(faults, bad.faults);
    }
}

// Read in binary, so line ends stay as they are in the file and the hash is that of its bytes. A
// file that cannot be opened gives an empty text, not an error of its own; the parser then refuses
// it for want of a [plan] table.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TestPlanFile, ExamplePlansReadAndListTheirSteps) {
    for (const char* name : {"wx7300-isa16.toml", "wx7300-isa8-homenet.toml"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(WX_SOURCE_DIR) + "/plans/" + name;
        const TestPlan plan = parsed(read_file(path));
        EXPECT_FALSE(plan.info.product.empty());
        EXPECT_EQ(plan.steps.front().test, TestKind::Identity);
        const std::vector<std::string> lines = batch::plan_listing(plan);
        // A heading, then one line per step the plan runs.
        EXPECT_EQ(lines.size(), 1 + batch::make_plan(plan).size());
        // The heading carries the plan's hash, which ties a printed listing to the exact text it
        // was made from.
        EXPECT_NE(lines[0].find(plan.info.sha256), std::string::npos) << lines[0];
    }
    const TestPlan plan = parsed(read_file(std::string(WX_SOURCE_DIR) + "/plans/wx7300-isa16.toml"));
    const std::vector<std::string> lines = batch::plan_listing(plan);
    EXPECT_EQ(
        lines[4],
        "4 advanced mode 2 size 60, 5 s, in flight 1, pacing 0, soft CRC; HW CRC high 0; SOFT CRC high 0; "
        "TX Colli marginal_high 2 high 10; bytes_per_s low 500000; ratio low 0.95 marginal_low 0.97; "
        "error counters without a limit at most 0");
}

// The seconds given are a ceiling, not a new length: with 2, the step of 30 comes down to 2 and
// the step of 1 stays. The loopback step is there to show that a plan may mix in steps without a
// time.
TEST(TestPlanFile, SecondsShortenEveryAdvancedStepAndMarkThePlan) {
    TestPlan plan = parsed(std::string(header) +
                           "[[step]]\ntest = \"advanced\"\nseconds = 30\n[[step]]\ntest = \"advanced\"\n"
                           "seconds = 1\n[[step]]\ntest = \"loopback\"\n");
    batch::shorten_plan(plan, 2);
    EXPECT_EQ(plan.steps[0].seconds, 2u);
    EXPECT_EQ(plan.steps[1].seconds, 1u);   // never longer
    // One step that became shorter is enough to mark the whole plan, and the mark shows in its
    // title, so results of a shortened run are not taken for those of the full plan.
    EXPECT_TRUE(plan.info.shortened);
    EXPECT_EQ(plan.info.title(), "plan p.toml, shortened");

    // Seconds no step exceeds run the plan as it is, and say so.
    TestPlan whole = parsed(std::string(header) + "[[step]]\ntest = \"advanced\"\nseconds = 30\n");
    // The edge case: a ceiling equal to the longest step changes nothing, so the mark depends on a
    // step having been cut, not on the call having been made.
    batch::shorten_plan(whole, 30);
    EXPECT_EQ(whole.steps[0].seconds, 30u);
    EXPECT_FALSE(whole.info.shortened);
    EXPECT_EQ(whole.info.title(), "plan p.toml");
}

}   // namespace

// A serial against the plan's pattern: the whole serial must match, and a pattern that
// would backtrack without end on a long serial answers at once.
TEST(SerialPattern, WholeSerialsMatchAndNoPatternHoldsTheRun) {
    struct Case {
        const char* pattern;
        std::string serial;
        bool taken;
    };
    // The leading x and the ninth digit are there because a search inside the serial would accept
    // both. The last two rows can never match, having no b at the end, and a backtracking matcher
    // would try every way of splitting the 60 letters: two choices for each a in (a|a)* makes 2^60
    // paths. No time is measured; such a matcher would show as a test that does not end. The aaab
    // row shows that the pattern itself is accepted.
    const Case cases[] = {
        {"WX[0-9]{8}", "WX12345678", true},
        {"WX[0-9]{8}", "WX1234567", false},
        {"WX[0-9]{8}", "xWX12345678", false},
        {"WX[0-9]{8}", "WX123456789", false},
        {"(a|a)*b", "aaab", true},
        {"(a|a)*b", std::string(60, 'a'), false},
        {"(a*)*b", std::string(60, 'a') + "c", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.serial);
        // serial_fault answers with the reason for a refusal, and an empty text means the serial
        // is taken.
        EXPECT_EQ(batch::serial_fault(c.serial, 0x300, c.pattern, {}).empty(), c.taken);
    }
}
