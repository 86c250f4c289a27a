/*
 * Turns a plan, either the text of a TOML file or the command line's options, into the TestPlan
 * that the run follows, and prints a plan as a numbered listing. For a file, parse_test_plan walks
 * the parsed tables with a Reader, which copies accepted values into the plan and notes what it
 * refuses with its line and column, so one pass can report many faults. The plan may be used only
 * if no fault was noted. For the command line, command_line_plan fills the steps itself and
 * plan_toml writes them as TOML, so that plan has a text and a SHA-256 as well.
 */
#include "batch/test_plan.h"

#include <openssl/evp.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include "batch/measurements.h"
#include "batch/serial_input.h"

namespace batch {

namespace {

// Pairs a test with the word a plan file uses for it. Reader::step looks words up here, and
// plan_toml writes them with the same test_name, so reading and writing agree.
struct TestNameRow {
    TestKind test;
    const char* name;
};
constexpr TestNameRow test_names[] = {
    {TestKind::Identity, test_name(TestKind::Identity)},
    {TestKind::ResetValues, test_name(TestKind::ResetValues)},
    {TestKind::Loopback, test_name(TestKind::Loopback)},
    {TestKind::Advanced, test_name(TestKind::Advanced)},
};

// The keys of each table of a plan file, in the order a reader meets them.
constexpr const char* top_keys[] = {"plan", "unit", "fixture", "defaults", "step"};
constexpr const char* plan_keys[] = {"product", "part_number", "version", "description"};
constexpr const char* unit_keys[] = {"serial_pattern", "mac_first", "mac_last", "max_tests"};
constexpr const char* fixture_keys[] = {"sockets", "closes_by_itself"};
constexpr const char* defaults_keys[] = {"seconds",  "in_flight",  "pacing",
                                         "soft_crc", "max_errors", "on_fail"};
// The keys an advanced step may have. It repeats the keys of [defaults], so a key added to one
// list for run_settings to read belongs in the other as well.
constexpr const char* step_keys[] = {"test",   "modes",    "sizes",      "lengths", "seconds", "in_flight",
                                     "pacing", "soft_crc", "max_errors", "on_fail", "limits"};
// The other tests have no settings of their own, so a key such as seconds in an identity step is
// reported as unknown, not silently ignored.
constexpr const char* basic_step_keys[] = {"test", "on_fail"};
constexpr const char* bound_keys[] = {"low", "high", "marginal_low", "marginal_high"};

// Joins the keys for a message: two give "low and high", three give "a, b and c". The first key is
// tested for before the last, so a list of one key has no "and" before it.
template <size_t N>
std::string key_list(const char* const (&keys)[N]) {
    std::string out;
    for (size_t i = 0; i < N; ++i) out += (i == 0 ? "" : i + 1 == N ? " and " : ", ") + std::string(keys[i]);
    return out;
}

// The key is a string_view, so std::find compares the characters and not the pointers.
template <size_t N>
bool is_one_of(std::string_view key, const char* const (&keys)[N]) {
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Ten significant digits without trailing zeros: 0.99 prints as "0.99" and not as the longer
// binary value next to it. The longest result, with sign, point and exponent, fits the 32 bytes
// easily.
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// The settings record's own sweep, as --sizes sweep gives it.
std::vector<SizeSweep> default_sweep() {
    // The sweep comes from the same parser that reads a plan's sizes, so the two cannot drift
    // apart. The word is fixed here, so the parser's message is not looked at.
    std::vector<SizeSweep> sizes;
    std::string ignored;
    parse_sizes("sweep", sizes, ignored);
    return sizes;
}

std::string lengths_text(const std::vector<uint16_t>& lengths) {
    std::string out;
    for (uint16_t l : lengths) out += (out.empty() ? "" : ",") + std::to_string(l);
    return out;
}

// Collects the faults of one file, each with its place.
class Reader {
public:
    // Keeps a reference to the caller's list, which must outlive the Reader. The list is not
    // cleared here; parse_test_plan does that first.
    Reader(std::string path, std::vector<std::string>& faults) : path_(std::move(path)), faults_(faults) {}

    // Gives "file:line:column", for example "a.toml:12:3". Steps keep this text as their source
    // too.
    std::string place(const toml::source_region& region) const {
        return path_ + ":" + std::to_string(region.begin.line) + ":" + std::to_string(region.begin.column);
    }
    // Only records the fault and returns. The calling method decides whether to go on with the
    // next entry or leave, and the plan is refused at the end because the list is not empty.
    void fault(const toml::source_region& region, const std::string& what) {
        faults_.push_back(place(region) + ": " + what);
    }

    // Looks at the names only; the values are checked by the methods that read them. An unknown
    // key is a fault because a misspelt optional key would otherwise leave its default in force
    // unnoticed.
    template <size_t N>
    void check_keys(const toml::table& table, const char* const (&keys)[N], const std::string& where) {
        for (auto&& [key, value] : table)
            if (!is_one_of(key.str(), keys))
                fault(key.source(), "unknown key \"" + std::string(key.str()) + "\" in " + where +
                                        "; the keys are " + key_list(keys));
    }

    // Returns null both for a key that is absent and for one that is not a table, but notes a
    // fault only for the second. A caller that requires the table must ask separately whether the
    // key is there, as parse_test_plan does for [plan].
    const toml::table* table(const toml::table& parent, std::string_view key, const std::string& shown) {
        const toml::node* node = parent.get(key);
        if (node == nullptr) return nullptr;
        if (const toml::table* t = node->as_table()) return t;
        fault(node->source(), shown + " is a table");
        return nullptr;
    }

    // Leaves out unchanged when the key is absent or is not a string. A missing required key has
    // no place of its own in the file, so the fault points at the table that should hold it.
    void text(const toml::table& t, std::string_view key, std::string& out, bool required,
              const toml::source_region& table_place, const std::string& where) {
        const toml::node* node = t.get(key);
        if (node == nullptr) {
            if (required) fault(table_place, where + " has no " + std::string(key));
            return;
        }
        if (const auto* s = node->as_string()) out = s->get();
        else fault(node->source(), std::string(key) + " is a string in quotes");
    }

    // Both ends of the range are allowed. When the key is absent or refused, out keeps what it
    // held; this is how a step keeps the value it took from [defaults].
    void whole(const toml::table& t, std::string_view key, uint32_t low, uint32_t high, uint32_t& out) {
        const toml::node* node = t.get(key);
        if (node == nullptr) return;
        const auto* i = node->as_integer();
        // The TOML value is a signed 64-bit integer and is compared at that width, so -1 or
        // 5000000000 is refused here before the cast below could wrap it into the range.
        if (i == nullptr || i->get() < low || i->get() > high) {
            fault(node->source(), std::string(key) + " is a whole number " + std::to_string(low) + "-" +
                                      std::to_string(high));
            return;
        }
        out = static_cast<uint32_t>(i->get());
    }

    void flag(const toml::table& t, std::string_view key, bool& out) {
        const toml::node* node = t.get(key);
        if (node == nullptr) return;
        if (const auto* b = node->as_boolean()) out = b->get();
        else fault(node->source(), std::string(key) + " is true or false");
    }

    // Takes the two exact words only; any other value leaves stop as it was and notes a fault.
    void on_fail(const toml::table& t, bool& stop) {
        const toml::node* node = t.get("on_fail");
        if (node == nullptr) return;
        const auto* s = node->as_string();
        if (s == nullptr || (s->get() != "continue" && s->get() != "stop")) {
            fault(node->source(), "on_fail is \"continue\" or \"stop\"");
            return;
        }
        stop = s->get() == "stop";
    }

    // The settings a step takes from [defaults] or sets itself.
    void run_settings(const toml::table& t, PlanStep& step) {
        // Used twice: first on the [defaults] table with a fresh PlanStep, then on an advanced
        // step that starts as a copy of it. With seconds = 5 in [defaults], a step that says 2
        // gets 2 and a step that says nothing keeps 5.
        whole(t, "seconds", 1, seconds_max, step.seconds);
        // whole() writes 32 bits and the step's field is narrower, so the value goes through a
        // local. It starts as the inherited value, so an absent key writes the same number back.
        uint32_t in_flight = step.in_flight;
        whole(t, "in_flight", 1, in_flight_max, in_flight);
        step.in_flight = static_cast<uint16_t>(in_flight);
        whole(t, "pacing", 0, UINT32_MAX, step.pacing);
        flag(t, "soft_crc", step.soft_crc);
        whole(t, "max_errors", 0, UINT32_MAX, step.max_errors);
        on_fail(t, step.stop_on_fail);
    }

    // Takes either a text, read by the command line's own parser, or a list of integers. Without
    // the key, the step keeps the modes it started with.
    void modes(const toml::table& t, PlanStep& step) {
        const toml::node* node = t.get("modes");
        if (node == nullptr) return;
        std::string message;
        if (const auto* s = node->as_string()) {
            // The first two characters of the parser's message are cut off, as the place is put in
            // front here. A failing parser must give at least two characters, since substr throws
            // on a shorter text.
            if (!parse_modes(s->get(), step.modes, message)) fault(node->source(), message.substr(2));
            return;
        }
        const toml::array* list = node->as_array();
        if (list == nullptr || list->empty()) {
            fault(node->source(),
                  "modes is a list of operation modes 1-6 ([2, 4]) or a text as --modes takes it");
            return;
        }
        // A list replaces the modes the step started with; without the clear it would add to them.
        step.modes.clear();
        for (const toml::node& item : *list) {
            const auto* i = item.as_integer();
            if (i == nullptr || i->get() < mode_first || i->get() > mode_last) {
                fault(item.source(), "a mode is a whole number " + std::to_string(mode_first) + "-" +
                                         std::to_string(mode_last));
                continue;
            }
            // A mode named again is dropped without a fault and the first order is kept: [4, 2, 4]
            // gives 4, 2. A repeated mode would otherwise be listed twice by plan_listing.
            if (std::find(step.modes.begin(), step.modes.end(), i->get()) == step.modes.end())
                step.modes.push_back(static_cast<uint16_t>(i->get()));
        }
    }

    // Reads whichever of the two keys is there. With neither, both lists stay as they were, and
    // step() then puts in the default sweep.
    void sizes(const toml::table& t, PlanStep& step) {
        const toml::node* sizes = t.get("sizes");
        const toml::node* lengths = t.get("lengths");
        if (sizes != nullptr && lengths != nullptr) {
            fault(lengths->source(), "a step has sizes or lengths, not both");
            return;
        }
        if (sizes != nullptr) {
            std::string message;
            const auto* s = sizes->as_string();
            if (s == nullptr) fault(sizes->source(), "sizes is a text as --sizes takes it (\"rfc2544\")");
            else if (!parse_sizes(s->get(), step.sizes, message)) fault(sizes->source(), message.substr(2));
            return;
        }
        if (lengths == nullptr) return;
        const toml::array* list = lengths->as_array();
        if (list == nullptr || list->empty() || list->size() > plan_max_lengths) {
            fault(lengths->source(),
                  "lengths is a list of 1-" + std::to_string(plan_max_lengths) + " frame lengths");
            return;
        }
        // Order and repeats are kept, unlike in modes: the list is a sequence of frames, so [64,
        // 64, 1518] stays three lengths.
        for (const toml::node& item : *list) {
            const auto* i = item.as_integer();
            if (i == nullptr || i->get() < length_min || i->get() > length_max) {
                fault(item.source(), "a length is a whole number " + std::to_string(length_min) + "-" +
                                         std::to_string(length_max));
                continue;
            }
            step.lengths.push_back(static_cast<uint16_t>(i->get()));
        }
    }

    // An integer is taken as well as a floating-point number, so low = 1 means the same as low =
    // 1.0. An absent or refused bound stays unset.
    void bound(const toml::table& t, std::string_view key, std::optional<double>& out) {
        const toml::node* node = t.get(key);
        if (node == nullptr) return;
        if (const auto* i = node->as_integer()) out = static_cast<double>(i->get());
        else if (const auto* f = node->as_floating_point()) {
            // TOML writes nan and inf as numbers; as a limit they would switch it off.
            if (std::isfinite(f->get())) out = f->get();
            else
                fault(node->source(),
                      std::string(key) + " " + number_text(f->get()) + " is not a finite number");
        } else fault(node->source(), std::string(key) + " is a number");
    }

    // A limit's bounds must leave a band to pass in, and a marginal band inside it.
    void check_order(const toml::node& node, const std::string& name, const report::Bounds& b) {
        // Holds references into the Bounds under check, so a Pair must not outlive the call.
        struct Pair {
            const std::optional<double>& lower;
            const char* lower_name;
            const std::optional<double>& upper;
            const char* upper_name;
        };
        // The order kept is low, marginal_low, marginal_high, high. The six pairs are every
        // pairing of the four, because any bound may be missing: with only low and marginal_high
        // set, a check of neighbours alone would compare nothing.
        const Pair pairs[] = {{b.low, "low", b.high, "high"},
                              {b.low, "low", b.marginal_low, "marginal_low"},
                              {b.marginal_high, "marginal_high", b.high, "high"},
                              {b.marginal_low, "marginal_low", b.marginal_high, "marginal_high"},
                              {b.low, "low", b.marginal_high, "marginal_high"},
                              {b.marginal_low, "marginal_low", b.high, "high"}};
        // Equal bounds pass. One misplaced bound may give several faults: low 5 with 1, 2 and 3
        // for the others is reported three times.
        for (const Pair& p : pairs)
            if (p.lower && p.upper && *p.lower > *p.upper)
                fault(node.source(), name + ": " + p.lower_name + " " + number_text(*p.lower) + " is above " +
                                         p.upper_name + " " + number_text(*p.upper));
    }

    // Adds one NamedLimit for each name that is a known measurement, is not a repeat and has a
    // table as its value. Names are compared after collapse_blanks, and the limit is stored under
    // that form.
    void limits(const toml::table& t, PlanStep& step) {
        const toml::table* limits = table(t, "limits", "limits");
        if (limits == nullptr) return;
        std::map<std::string, std::string> written;   // each limit's name as the file writes it
        for (auto&& [key, node] : *limits) {
            const std::string name = collapse_blanks(key.str());
            if (!is_measurement_name(name)) {
                fault(key.source(), "no measurement \"" + std::string(key.str()) +
                                        "\"; the measurements are " + measurement_names_text());
                continue;
            }
            // Two ways of writing one label's blanks are one counter.
            if (auto [known, fresh] = written.emplace(name, key.str()); !fresh) {
                fault(key.source(), "\"" + known->second + "\" and \"" + std::string(key.str()) +
                                        "\" both name " + name + ": one limit each");
                continue;
            }
            const toml::table* bounds = node.as_table();
            if (bounds == nullptr) {
                fault(node.source(), name + " is a table of bounds ({ low = 0.99 })");
                continue;
            }
            check_keys(*bounds, bound_keys, "the limit " + name);
            NamedLimit limit{name, {}};
            bound(*bounds, "low", limit.bounds.low);
            bound(*bounds, "high", limit.bounds.high);
            bound(*bounds, "marginal_low", limit.bounds.marginal_low);
            bound(*bounds, "marginal_high", limit.bounds.marginal_high);
            if (limit.bounds == report::Bounds{}) fault(node.source(), name + " names no bound");
            check_order(node, name, limit.bounds);
            step.limits.push_back(limit);
        }
    }

    // Parses into a local, because parse_mac may have written some bytes before it fails; out
    // changes only for a whole address.
    void mac(const toml::table& t, std::string_view key, std::optional<Mac>& out) {
        const toml::node* node = t.get(key);
        if (node == nullptr) return;
        Mac mac{};
        const auto* s = node->as_string();
        if (s == nullptr || !parse_mac(s->get(), mac)) {
            fault(node->source(), std::string(key) + " is a MAC address \"xx:xx:xx:xx:xx:xx\"");
            return;
        }
        out = mac;
    }

    void unit(const toml::table& t, TestPlan& plan) {
        check_keys(t, unit_keys, "[unit]");
        if (const toml::node* node = t.get("serial_pattern")) {
            text(t, "serial_pattern", plan.serial_pattern, false, t.source(), "[unit]");
            try {
                // Compiled only to find a bad pattern now, while its place in the file is known;
                // the result is dropped and the plan keeps the text.
                serial_pattern_regex(plan.serial_pattern);
            } catch (const std::regex_error& e) {
                fault(node->source(), e.code() == std::regex_constants::error_complexity
                                          ? "serial_pattern: back-references are not taken (a serial is "
                                            "matched without backtracking)"
                                          : "serial_pattern does not compile: " + std::string(e.what()));
            }
        }
        mac(t, "mac_first", plan.mac_first);
        mac(t, "mac_last", plan.mac_last);
        // A range needs both ends, so later code may test mac_first alone, as plan_listing does.
        // Equal ends are allowed and name a range of one address.
        if (plan.mac_first.has_value() != plan.mac_last.has_value())
            fault(t.source(), "[unit] gives mac_first and mac_last together, or neither");
        else if (plan.mac_first && *plan.mac_first > *plan.mac_last)
            fault(t.get("mac_first")->source(), "mac_first is above mac_last");
        whole(t, "max_tests", 1, 1000, plan.max_tests);
    }

    // sockets = ["300", "320"]: the bases as --adapters names them.
    void fixture(const toml::table& t, TestPlan& plan) {
        check_keys(t, fixture_keys, "[fixture]");
        flag(t, "closes_by_itself", plan.closes_by_itself);
        const toml::node* node = t.get("sockets");
        if (node == nullptr) return;
        const toml::array* list = node->as_array();
        if (list == nullptr || list->empty()) {
            fault(node->source(),
                  "sockets is a list of I/O bases in quotes, as --adapters takes them "
                  "([\"300\", \"320\"])");
            return;
        }
        // An entry must name one base, since only bases[0] is used below. A comma or "all" is
        // therefore refused before parse_bases sees the text. A refused entry is skipped and the
        // rest are still checked.
        for (const toml::node& item : *list) {
            const auto* text = item.as_string();
            std::vector<uint16_t> bases;
            std::string why;
            if (text == nullptr || text->get().find(',') != std::string::npos || text->get() == "all" ||
                !parse_bases(text->get(), bases, why)) {
                fault(item.source(), "a socket is an I/O base 300, 310, ... 370 in quotes (\"300\")");
                continue;
            }
            // Repeats are found by the parsed number and not by the text. Unlike a repeated mode,
            // a repeated socket is a fault.
            if (std::find(plan.sockets.begin(), plan.sockets.end(), bases[0]) != plan.sockets.end())
                fault(item.source(), "socket " + text->get() + " is named twice");
            else plan.sockets.push_back(bases[0]);
        }
    }

    // Starts from a copy of the defaults and lays the step's own keys over it. A step whose values
    // were faulty may still be added to the plan, which does no harm because parse_test_plan then
    // returns false.
    void step(const toml::table& t, const PlanStep& defaults, TestPlan& plan) {
        PlanStep step = defaults;
        step.source = place(t.source());
        const toml::node* test = t.get("test");
        const auto* name = test != nullptr ? test->as_string() : nullptr;
        const TestNameRow* row = nullptr;
        for (const TestNameRow& r : test_names)
            if (name != nullptr && name->get() == r.name) row = &r;
        // A missing test, one that is not a string and an unknown word all end here with one
        // fault. The other keys are not looked at, because which keys are allowed depends on the
        // test.
        if (row == nullptr) {
            fault(test != nullptr ? test->source() : t.source(),
                  "a step's test is identity, reset-values, loopback or advanced");
            return;
        }
        step.test = row->test;
        if (step.test != TestKind::Advanced) {
            check_keys(t, basic_step_keys, "a step of test " + std::string(row->name));
            on_fail(t, step.stop_on_fail);
            plan.steps.push_back(step);
            return;
        }
        check_keys(t, step_keys, "[[step]]");
        run_settings(t, step);
        modes(t, step);
        sizes(t, step);
        limits(t, step);
        // Must come after sizes(): put in earlier, the sweep would stay in a step that gives
        // lengths.
        if (step.sizes.empty() && step.lengths.empty()) step.sizes = default_sweep();
        plan.steps.push_back(step);
    }

private:
    std::string path_;
    std::vector<std::string>& faults_;
};

// TOML integers are signed 64-bit, so the values are widened before they go in.
toml::array toml_list(const std::vector<uint16_t>& values) {
    toml::array list;
    for (uint16_t v : values) list.push_back(int64_t{v});
    return list;
}

// Writes sweeps joined by commas. A sweep with equal ends is a single size and its step is left
// out: 64 to 64 gives "64", while 64 to 1518 by 2 gives "64-1518/2".
std::string sizes_spec(const std::vector<SizeSweep>& sizes) {
    std::string out;
    for (const SizeSweep& s : sizes) {
        if (!out.empty()) out += ",";
        out += s.start == s.end
                   ? std::to_string(s.start)
                   : std::to_string(s.start) + "-" + std::to_string(s.end) + "/" + std::to_string(s.step);
    }
    return out;
}

// An unset bound gets no key at all, so it cannot be mistaken for a bound of 0.
toml::table bounds_table(const report::Bounds& b) {
    toml::table t;
    if (b.low) t.insert("low", *b.low);
    if (b.high) t.insert("high", *b.high);
    if (b.marginal_low) t.insert("marginal_low", *b.marginal_low);
    if (b.marginal_high) t.insert("marginal_high", *b.marginal_high);
    return t;
}

// The plan written as a plan file would write it.
std::string plan_toml(const TestPlan& plan) {
    // Writes [plan] and the steps only; command_line_plan, which calls this, sets nothing of
    // [unit] or [fixture]. toml++ keeps a table's keys sorted, so the text, and the hash made from
    // it, does not depend on the order of the inserts.
    toml::table root;
    root.insert("plan", toml::table{{"product", plan.info.product},
                                    {"part_number", plan.info.part_number},
                                    {"version", plan.info.version},
                                    {"description", plan.description}});
    toml::array steps;
    for (const PlanStep& s : plan.steps) {
        toml::table step{{"test", test_name(s.test)}};
        // The other tests get only test and on_fail, the two keys that basic_step_keys allows
        // them.
        if (s.test == TestKind::Advanced) {
            step.insert("modes", toml_list(s.modes));
            if (s.lengths.empty()) step.insert("sizes", sizes_spec(s.sizes));
            else step.insert("lengths", toml_list(s.lengths));
            step.insert("seconds", int64_t{s.seconds});
            step.insert("in_flight", int64_t{s.in_flight});
            step.insert("pacing", int64_t{s.pacing});
            step.insert("soft_crc", s.soft_crc);
            step.insert("max_errors", int64_t{s.max_errors});
            toml::table limits;
            for (const NamedLimit& l : s.limits) limits.insert(l.name, bounds_table(l.bounds));
            step.insert("limits", limits);
        }
        step.insert("on_fail", s.stop_on_fail ? "stop" : "continue");
        steps.push_back(step);
    }
    root.insert("step", steps);
    std::ostringstream out;
    out << root << "\n";
    return out.str();
}

std::string bounds_text(const report::Bounds& b) {
    std::string out;
    auto add = [&](const char* name, const std::optional<double>& v) {
        if (v) out += std::string(out.empty() ? "" : " ") + name + " " + number_text(*v);
    };
    add("low", b.low);
    add("marginal_low", b.marginal_low);
    add("marginal_high", b.marginal_high);
    add("high", b.high);
    return out;
}

}   // namespace

// Takes exactly six pairs of hex digits with colons, in either case: 6 * 2 digits and 5 colons are
// 17 characters. On failure mac may already hold the first bytes, so a caller must not use it
// then.
bool parse_mac(const std::string& text, Mac& mac) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < 6; ++i) {
        // Byte i has its digits at 3i and 3i + 1, and the colon before it at 3i - 1. For i = 2
        // these are 6, 7 and 5. The first byte has no colon before it.
        if (i > 0 && text[3 * i - 1] != ':') return false;
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            const char c = text[3 * i + j];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            // The first digit ends up as the high half: "a5" gives 10, then 10 * 16 + 5 = 165.
            value = value * 16 + unsigned(digit);
        }
        mac[i] = static_cast<uint8_t>(value);
    }
    return true;
}

// Lower-case text that parse_mac reads back to the same bytes. The buffer is the 17 characters and
// the terminating zero.
std::string mac_text(const Mac& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

// Two lower-case digits for each byte of the digest, so the 32 bytes of SHA-256 give 64
// characters. "%02x" keeps the leading zero that a byte below 16 needs.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

TestPlan command_line_plan(const Options& options) {
    TestPlan plan;
    auto add = [&plan](TestKind test) {
        PlanStep step;
        step.test = test;
        plan.steps.push_back(step);
    };
    // The identity step is there whatever the options say, and comes first; with neither basic nor
    // advanced chosen it is the whole plan.
    add(TestKind::Identity);
    if (options.basic) {
        add(TestKind::ResetValues);
        add(TestKind::Loopback);
    }
    if (options.advanced) {
        PlanStep advanced;
        advanced.test = TestKind::Advanced;
        advanced.modes = options.modes;
        advanced.sizes = options.sizes;
        advanced.seconds = options.seconds;
        advanced.in_flight = options.in_flight;
        advanced.soft_crc = options.soft_crc;
        advanced.max_errors = options.max_errors;
        // A minimum ratio of 0 means that none was asked for, so no limit is added; a limit here
        // has only its low bound.
        if (options.min_ratio > 0) {
            NamedLimit ratio{"ratio", {}};
            ratio.bounds.low = options.min_ratio;
            advanced.limits.push_back(ratio);
        }
        plan.steps.push_back(advanced);
    }
    // Must follow the last change to the steps, as the text is made from them and the hash from
    // the text.
    plan.info.text = plan_toml(plan);
    plan.info.sha256 = sha256_hex(plan.info.text);
    return plan;
}

// Returns true only when no fault was noted. Whatever plan and faults held before the call is
// dropped first, so both can be used again for another file.
bool parse_test_plan(const std::string& path, const std::string& text, TestPlan& plan,
                     std::vector<std::string>& faults) {
    plan = TestPlan{};
    faults.clear();
    Reader reader(path, faults);
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        // After a syntax error there is no tree to walk, so this is the one fault reported, and
        // the plan stays empty.
        reader.fault(e.source(), std::string(e.description()));
        return false;
    }
    reader.check_keys(root, top_keys, "the plan");

    const toml::source_region file_start{{1, 1}, {1, 1}, nullptr};
    if (const toml::table* t = reader.table(root, "plan", "[plan]")) {
        reader.check_keys(*t, plan_keys, "[plan]");
        reader.text(*t, "product", plan.info.product, true, t->source(), "[plan]");
        reader.text(*t, "part_number", plan.info.part_number, true, t->source(), "[plan]");
        reader.text(*t, "version", plan.info.version, true, t->source(), "[plan]");
        reader.text(*t, "description", plan.description, false, t->source(), "[plan]");
    } else if (!root.contains("plan")) {
        reader.fault(file_start, "no [plan] table: a plan names its product, part_number and version");
    }
    if (const toml::table* t = reader.table(root, "unit", "[unit]")) reader.unit(*t, plan);
    if (const toml::table* t = reader.table(root, "fixture", "[fixture]")) reader.fixture(*t, plan);

    // Read before any step, because each step copies it. This makes [defaults] count for the steps
    // above it in the file as well.
    PlanStep defaults;
    if (const toml::table* t = reader.table(root, "defaults", "[defaults]")) {
        reader.check_keys(*t, defaults_keys, "[defaults]");
        reader.run_settings(*t, defaults);
    }
    const toml::node* steps = root.get("step");
    const toml::array* list = steps != nullptr ? steps->as_array() : nullptr;
    if (steps != nullptr && (list == nullptr || !list->is_array_of_tables()))
        reader.fault(steps->source(), "steps are [[step]] tables");
    else if (list == nullptr || list->empty())
        reader.fault(file_start, "no [[step]]: a plan runs at least one step");
    else
        for (const toml::node& node : *list) reader.step(*node.as_table(), defaults, plan);

    plan.info.name = path;
    plan.info.text = text;
    // The hash is of the file's text as it was given and not of the values read from it, so even a
    // changed comment or blank gives another hash.
    plan.info.sha256 = sha256_hex(text);
    return faults.empty();
}

// Only ever lowers a time: with seconds = 5, a step of 30 becomes 5 and one of 3 stays 3. The
// plan's text and hash are left as they were, and shortened is set only if some step really
// changed.
void shorten_plan(TestPlan& plan, uint32_t seconds) {
    for (PlanStep& step : plan.steps)
        if (step.test == TestKind::Advanced && step.seconds > seconds) {
            step.seconds = seconds;
            plan.info.shortened = true;
        }
}

// Numbers lines and not plan steps: an advanced step gives a line for each pair of mode and size.
// An identity step followed by an advanced one with 2 modes and 3 sizes gives 1 + 2 * 3 = 7 lines.
std::vector<std::string> plan_listing(const TestPlan& plan) {
    std::vector<std::string> lines;
    const report::PlanInfo& info = plan.info;
    lines.push_back(info.title() + ": product \"" + info.product + "\", part number \"" + info.part_number +
                    "\", version \"" + info.version + "\", sha256 " + info.sha256);
    size_t number = 0;
    for (const PlanStep& step : plan.steps) {
        const std::string on_fail = step.stop_on_fail ? ", on fail stop" : "";
        if (step.test == TestKind::Identity) {
            std::string line = std::to_string(++number) +
                               " identity: MAC not zero, all ones, multicast or "
                               "another card's";
            if (plan.mac_first)
                line += ", within " + mac_text(*plan.mac_first) + "-" + mac_text(*plan.mac_last);
            lines.push_back(line + "; EEPROM answers" + on_fail);
            continue;
        }
        if (step.test != TestKind::Advanced) {
            lines.push_back(std::to_string(++number) + " " + test_name(step.test) + on_fail);
            continue;
        }
        std::string limits;
        // Limits follow the step's settings, each after a semicolon, as in "; ratio low 0.99". The
        // max_errors text added next covers the error counters that have no limit of their own.
        for (const NamedLimit& l : step.limits) limits += "; " + l.name + " " + bounds_text(l.bounds);
        limits += "; error counters without a limit at most " + std::to_string(step.max_errors);
        std::vector<std::string> sizes;
        for (const SizeSweep& s : step.sizes) sizes.push_back("size " + sizes_spec({s}));
        // A length sequence takes the place of the sizes and is a single entry however many
        // lengths it has, so it gives one line for each mode.
        if (!step.lengths.empty()) sizes = {"lengths " + lengths_text(step.lengths)};
        // The mode is the outer loop, so a mode's sizes are listed together before the next mode
        // begins.
        for (uint16_t mode : step.modes)
            for (const std::string& size : sizes)
                lines.push_back(std::to_string(++number) + " advanced mode " + std::to_string(mode) + " " +
                                size + ", " + std::to_string(step.seconds) + " s, in flight " +
                                std::to_string(step.in_flight) + ", pacing " + std::to_string(step.pacing) +
                                (step.soft_crc ? ", soft CRC" : "") + on_fail + limits);
    }
    return lines;
}

}   // namespace batch
