// A test plan: a product's steps, their settings and the limits each measurement is judged
// by, read from a TOML file kept under version control, or made from the command line's
// options ("command line"), so that every record names the plan it was judged by.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batch/options.h"
#include "batch/plan.h"
#include "report/results.h"

namespace batch {

// The most lengths a fixed length sequence holds: the settings record's table.
constexpr size_t plan_max_lengths = 16;

// A limit on one measurement, by its name: "ratio", "bytes_per_s" or a panel counter's
// label with its runs of blanks collapsed ("HW CRC").
struct NamedLimit {
    std::string name;
    report::Bounds bounds;
};

struct PlanStep {
    TestKind test = TestKind::Advanced;
    // Advanced: one run per mode and size, or per mode with the fixed sequence `lengths`.
    std::vector<uint16_t> modes{4};
    std::vector<SizeSweep> sizes;
    std::vector<uint16_t> lengths;   // sent in this order, again and again; at most 16
    uint32_t seconds = 10;
    uint16_t in_flight = 1;
    uint32_t pacing = 0;   // the settings' tx_delay_count, in run-loop passes
    bool soft_crc = false;
    uint32_t max_errors = 0;   // the rule for error counters that have no limit of their own
    bool stop_on_fail = false;
    std::vector<NamedLimit> limits;
    std::string source;   // "file:line:column" of the step in its plan ("" for the command line)
};

using Mac = std::array<uint8_t, 6>;

struct TestPlan {
    report::PlanInfo info;
    std::string description;
    std::string serial_pattern;   // ECMAScript, matched whole; "" for none
    std::optional<Mac> mac_first, mac_last;
    // [fixture] sockets: the bases a card is expected in, each a unit of every run (failed
    // as absent when its card does not answer); none when the plan names none.
    std::vector<uint16_t> sockets;
    // [fixture] closes_by_itself: the fixture closes on the units as they are inserted, so a
    // station starts the test without waiting for the operator's key.
    bool closes_by_itself = false;
    // [unit] max_tests: the tests a serial may have for this product; one that has failed
    // that many goes to repair (0: no limit).
    uint32_t max_tests = 0;
    std::vector<PlanStep> steps;
};

// The plan the options make, as the batch has always run them: identity, then the basic
// tests, then each mode with each size. Its text is that plan written as TOML.
TestPlan command_line_plan(const Options& options);

// Reads a plan from `text` (the bytes of `path`); false with one message per fault, each
// "path:line:column: what", when it does not read.
bool parse_test_plan(const std::string& path, const std::string& text, TestPlan& plan,
                     std::vector<std::string>& faults);

// Every advanced step of the plan run for at most `seconds` (a quick look): the plan is
// then recorded as shortened, when a step did get shorter.
void shorten_plan(TestPlan& plan, uint32_t seconds);

// The steps the plan would run, with their settings and limits, one line each.
std::vector<std::string> plan_listing(const TestPlan& plan);

// The lower-case hex SHA-256 of the bytes.
std::string sha256_hex(const std::string& bytes);

// "02:00:57:58:73:00" -> bytes; false when it is not six hex bytes.
bool parse_mac(const std::string& text, Mac& mac);
std::string mac_text(const Mac& mac);

}   // namespace batch
