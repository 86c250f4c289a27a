/*
 * Turns argv into a checked Options record. CLI11 fills the typed fields and checks their ranges,
 * while lists, bases, serials and the ratio arrive as text and go through the parsers here. Checks
 * across several options follow, and the first fault ends the parse with a message, leaving the
 * options partly filled. Only then is the record built from the texts as they were written, and
 * the command line that repeats the plan is derived from that record, so it has to come last.
 */
#include "batch/options.h"

#include <unistd.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app/settings.h"
#include "batch/plan_options.h"
#include "batch/serial_input.h"
#include "report/db_target.h"
#include "report/spool.h"
#include "report/text.h"

namespace batch {

namespace {

// RFC 2544's frames of 64, 128, 256, 512, 1024, 1280 and 1518 bytes on the wire, without
// the 4 bytes of FCS the chip appends.
constexpr uint16_t rfc2544_lengths[] = {60, 124, 252, 508, 1020, 1276, 1514};
// Together these give eight bases, 300, 310 and so on to 370, all hexadecimal.
constexpr uint16_t base_first = 0x300;
constexpr uint16_t base_last = 0x370;
constexpr uint16_t base_step = 0x10;

constexpr const char* EXIT_CODES =
    "Exit codes:\n"
    "  0    every step passed\n"
    "  1    command line or bench description (WXTEST_SIM) refused, nothing run\n"
    "  2    no adapter answered and none was expected\n"
    "  otherwise the sum of\n"
    "  4    the identity or reset-value test failed, or an expected card did not answer\n"
    "  8    the loopback test failed\n"
    "  16   an advanced step lost frames or counted errors (or completed none)\n"
    "  32   an advanced step's throughput ratio was below --min-ratio\n"
    "  64   a report or the spool could not be written (a spool that cannot be\n"
    "       written ends the testing), or the results database refused the run\n"
    "       (it waits in the spool), or a socket's worker was lost (its unit\n"
    "       interrupted, cause station.worker-lost)\n"
    "  128+N  ended by signal N (SIGINT, SIGTERM, SIGHUP); the reports hold what was done\n";

// Empty items are kept: "1,,3" gives "1", "" and "3", and an empty text gives one empty item. The
// result therefore has at least one element, which the callers' front() and back() rely on, and an
// empty item is left for them to refuse.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) return parts;
        from = at + 1;
    }
}

// A whole decimal (or, with base 16, hexadecimal) number within [low, high].
bool parse_number(const std::string& text, uint32_t low, uint32_t high, uint32_t& value, int base = 10) {
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars does not take a 0x prefix itself, so it is stepped over here. A bare "0x" is not,
    // and fails below because the parse stops at the x.
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) first += 2;
    if (first == last) return false;
    auto [end, error] = std::from_chars(first, last, value, base);
    // end == last refuses trailing characters such as "4x", and a number too large for 32 bits
    // comes back as an error. A number outside the range has already been written to value, so
    // callers may use value only after true.
    return error == std::errc{} && end == last && value >= low && value <= high;
}

// given: the whole value as written, which the message names.
bool parse_size(const std::string& text, uint16_t& size, std::string& message, const std::string& given) {
    // Parsed in 32 bits so that the range test sees the number as written: 70000 narrowed first
    // would turn into 4464 and pass.
    uint32_t value = 0;
    if (!parse_number(text, length_min, length_max, value)) {
        message = "--sizes: \"" + report::visible(given) + "\" is not a frame length " +
                  std::to_string(length_min) + "-" + std::to_string(length_max);
        return false;
    }
    size = static_cast<uint16_t>(value);
    return true;
}

// A serial number, a station name or an operator ID: printable UTF-8 of bounded length, or a refusal
// that shows its bytes escaped.
bool outside_text(const char* option, const std::string& text, std::string& message) {
    // An empty fault means the text is accepted, so true here is the good outcome.
    const std::string fault = text_fault(text);
    if (fault.empty()) return true;
    message = std::string(option) + ": " + fault;
    return false;
}

// A ratio limit as written: a finite number from 0 to 1.
bool parse_ratio(const std::string& text, double& ratio, std::string& message) {
    char* end = nullptr;
    errno = 0;
    // An empty text needs its own test: strtod would return 0 with end at the start, which is also
    // the end of the text, and so pass as a ratio of 0. The test also comes first in the condition
    // below, before end is compared while still null.
    const double value = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value) ||
        value < 0 || value > 1) {
        message = "--min-ratio: \"" + report::visible(text) + "\" is not a ratio 0-1";
        return false;
    }
    ratio = value;
    return true;
}

// A word as a POSIX shell reads it back: as it is when it holds only safe characters,
// otherwise in single quotes.
std::string shell_word(const std::string& word) {
    // An empty word must be quoted too, or it would vanish from the line and the option would take
    // the next word as its value.
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               ",._-/=:+@%") == std::string::npos)
        return word;
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The command line that runs the same plan again: every option of the plan with its value,
// a flag only when it is on ("until-fail" without --repeat repeats for ever, as it did).
// With a plan file the file is the plan: beside --plan only what may be given with it
// (--seconds only when it shortened the plan).
std::string plan_command_line(const std::vector<std::pair<std::string, std::string>>& record,
                              const Options& o) {
    // Only options that shape the plan are listed, so serials, station, operator and report files
    // do not appear in the repeated command. The order of the names here is the order on the line.
    constexpr const char* plan_options[] = {"tests",      "modes",      "sizes",     "seconds",
                                            "in-flight",  "soft-crc",   "adapters",  "repeat",
                                            "until-fail", "max-errors", "min-ratio", "clock"};
    constexpr const char* beside_a_plan[] = {"plan", "seconds", "adapters", "repeat", "until-fail", "clock"};
    const bool with_plan = !o.plan_path.empty();
    std::string line = PROGRAM_NAME;
    auto add = [&](const char* name) {
        if (with_plan && std::string_view(name) == "seconds" && !o.seconds_given) return;
        for (const auto& [key, value] : record) {
            // Flags that are off and empty values are left out. "unlimited" is the record's word
            // for repeat 0 and not a number --repeat would take, so it is dropped and --until-fail
            // alone brings the endless repeat back.
            if (key != name || value.empty() || value == "false" || value == "unlimited") continue;
            line += " --" + key;
            // "true" is how the record writes a flag that is on, which goes out as the bare option
            // name.
            if (value != "true") line += " " + shell_word(value);
        }
    };
    if (with_plan)
        for (const char* name : beside_a_plan) add(name);
    else
        for (const char* name : plan_options) add(name);
    return line;
}

// A number option given an empty value ("--max-errors ''") is refused, not read as 0.
const CLI::Validator a_value_given(
    [](std::string& text) { return text.empty() ? std::string("\"\" is not a number") : std::string(); }, "");

// This resets the global test_settings, so whatever was set there before parsing is lost.
SizeSweep settings_sweep() {
    // The settings record's own defaults, as wxtest starts with them.
    reset_test_settings();
    return {test_settings.start_length, test_settings.end_length, test_settings.length_step};
}

}   // namespace

// Modes come out in the order given, each once: "3-4,4,1" gives 3, 4, 1. After a refusal the
// vector still holds the items before the bad one.
bool parse_modes(const std::string& text, std::vector<uint16_t>& modes, std::string& message) {
    modes.clear();
    if (text == "all") {
        for (uint16_t m = mode_first; m <= mode_last; ++m) modes.push_back(m);
        return true;
    }
    for (const std::string& item : split(text, ',')) {
        // A single mode splits into one part, so front() and back() are the same and "4" is read
        // as the range 4 to 4. "1-2-3" gives three parts and is refused, and so is "4-1", whose
        // first end is above its last.
        const std::vector<std::string> ends = split(item, '-');
        uint32_t first = 0, last = 0;
        const bool ok = ends.size() <= 2 && parse_number(ends.front(), mode_first, mode_last, first) &&
                        parse_number(ends.back(), mode_first, mode_last, last) && first <= last;
        if (!ok) {
            // An empty item names the whole value, as it was given.
            message = "--modes: \"" + (item.empty() ? text : item) +
                      "\" is not an operation mode 1-6 or a range of them";
            return false;
        }
        for (uint32_t m = first; m <= last; ++m)
            if (std::find(modes.begin(), modes.end(), m) == modes.end())
                modes.push_back(static_cast<uint16_t>(m));
    }
    return true;
}

// Three forms follow the two keywords, told apart by a dash. Unlike modes, repeated lengths are
// kept, and each entry becomes a sweep of its own.
bool parse_sizes(const std::string& text, std::vector<SizeSweep>& sizes, std::string& message) {
    sizes.clear();
    if (text == "sweep") {
        sizes.push_back(settings_sweep());
        return true;
    }
    if (text == "rfc2544") {
        for (uint16_t length : rfc2544_lengths) sizes.push_back({length, length, 1});
        return true;
    }
    // Any dash makes the whole value one range, so ranges cannot be mixed into a list:
    // "60-100,200" splits into "60" and "100,200", and the second is refused as a length.
    if (text.find('-') != std::string::npos) {
        const std::vector<std::string> range_step = split(text, '/');
        const std::vector<std::string> ends = split(range_step.front(), '-');
        SizeSweep sweep;
        if (range_step.size() > 2 || ends.size() != 2) {
            message = "--sizes: \"" + text + "\" is not START-END[/STEP]";
            return false;
        }
        if (!parse_size(ends[0], sweep.start, message, text) ||
            !parse_size(ends[1], sweep.end, message, text))
            return false;
        // Without a /STEP the sweep keeps its default step of 1. A given step passes the same
        // check as a length, so it lies within 1-1514 and cannot be 0.
        if (range_step.size() == 2 && !parse_size(range_step[1], sweep.step, message, text)) return false;
        if (sweep.start > sweep.end) {
            message = "--sizes: \"" + text + "\" starts above its end";
            return false;
        }
        sizes.push_back(sweep);
        return true;
    }
    for (const std::string& item : split(text, ',')) {
        uint16_t length = 0;
        if (!parse_size(item, length, message, item.empty() ? text : item)) return false;
        // A single length is a sweep whose start and end are equal; the step of 1 has no further
        // effect on it.
        sizes.push_back({length, length, 1});
    }
    return true;
}

// An empty vector with a true result stands for "all", so a caller that needs named bases has to
// rule that case out itself.
bool parse_bases(const std::string& text, std::vector<uint16_t>& bases, std::string& message) {
    bases.clear();
    if (text == "all") return true;
    for (const std::string& item : split(text, ',')) {
        uint32_t base = 0;
        // The digits are read as hexadecimal with or without 0x, so "310" is 0x310. 0x315 lies in
        // range but leaves 5 over the step of 0x10 and is refused.
        if (!parse_number(item, base_first, base_last, base, 16) || base % base_step != 0) {
            message =
                "--adapters: \"" + (item.empty() ? text : item) + "\" is not an I/O base 300, 310, ... 370";
            return false;
        }
        if (std::find(bases.begin(), bases.end(), base) == bases.end())
            bases.push_back(static_cast<uint16_t>(base));
    }
    return true;
}

// Fills either single or serials and leaves the other empty. "300=A1,310=B2" gives two map
// entries, keyed by the bases 0x300 and 0x310.
bool parse_serials(const std::string& text, std::string& single, std::map<uint16_t, std::string>& serials,
                   std::string& message) {
    single.clear();
    serials.clear();
    // An equals sign alone selects the BASE=SN form, so a lone serial number can contain neither
    // that sign nor a comma.
    if (text.find('=') == std::string::npos) {
        if (text.empty() || text.find(',') != std::string::npos) {
            message = "--serial: \"" + text + "\" is neither one serial number nor BASE=SN,...";
            return false;
        }
        single = text;
        return outside_text("--serial", single, message);
    }
    for (const std::string& item : split(text, ',')) {
        const size_t eq = item.find('=');
        std::vector<uint16_t> base;
        std::string ignored;
        // The order of these tests matters. The search for the equals sign must succeed before
        // substr uses its position, and the size test must come before base[0] is read, because
        // "all=SN" passes parse_bases with an empty vector.
        if (eq == std::string::npos || eq + 1 == item.size() ||
            !parse_bases(item.substr(0, eq), base, ignored) || base.size() != 1 ||
            serials.count(base[0]) != 0) {
            message = "--serial: \"" + item + "\" is not BASE=SN with a base 300-370 given once";
            return false;
        }
        // Only the first equals sign separates, so a later one belongs to the serial number.
        serials[base[0]] = item.substr(eq + 1);
        if (!outside_text("--serial", serials[base[0]], message)) return false;
    }
    return true;
}

Parsed parse_options(int argc, const char* const* argv, Options& o, std::string& out, std::string& message) {
    // Starts from fresh defaults, so nothing from an earlier call stays in the caller's record.
    o = Options{};
    // These options are held as text: the help shows the defaults in the form a user would type,
    // and the record later repeats each value as written. They must be set before
    // capture_default_str reads them.
    std::string tests = "basic,advanced";
    std::string modes = "4";
    std::string sizes = "sweep";
    std::string adapters = "all";
    std::string serial;
    std::string clock = "virtual";
    std::string min_ratio = "0";
    // The zeroed buffer and the length one short of its size keep the name terminated even when
    // the host name is cut off.
    char host[256] = {};
    o.station = gethostname(host, sizeof host - 1) == 0 ? host : "unknown";

    CLI::App app{
        "Tests every WX7300 adapter of a bench unattended: the basic diagnostic (reset values,\n"
        "internal loopback) and the advanced run, with verdicts in the exit code, a table on\n"
        "standard output and reports in JSON Lines, JUnit XML, a results database and HTML.",
        PROGRAM_NAME};
    app.set_help_flag("--help", "Print this help and exit");
    app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION);
    app.get_formatter()->column_width(26);
    app.footer(std::string("The bench is described by WXTEST_SIM, as for wxtest.\n\n") + EXIT_CODES);

    app.add_option("--tests", tests, "basic, advanced, or both as a list")
        ->type_name("LIST")
        ->capture_default_str();
    app.add_option("--modes", modes, "operation modes 1-6 as a list or ranges (1,3-4), or all")
        ->type_name("LIST")
        ->capture_default_str();
    app.add_option(
           "--sizes", sizes,
           "sweep (the settings' 60-1514/1), rfc2544 (seven sizes),\nSTART-END[/STEP], or a list of lengths")
        ->type_name("SPEC")
        ->capture_default_str();
    // The empty description keeps the range out of the option's type in the help, since the text
    // beside it already gives the numbers.
    app.add_option("--seconds", o.seconds, "simulated seconds of each advanced step, 1-86400")
        ->type_name("N")
        ->check(CLI::Range(1u, seconds_max).description(""))
        ->capture_default_str();
    app.add_option("--in-flight", o.in_flight, "frames in flight (packets per transmit), 1-3")
        ->type_name("N")
        ->check(CLI::Range(uint16_t{1}, in_flight_max).description(""))
        ->capture_default_str();
    app.add_flag("--soft-crc", o.soft_crc, "check every received frame's CRC in software");
    app.add_option("--adapters", adapters,
                   "all (every base 300-370 that answers) or a list of bases, each a unit (absent when it "
                   "does not answer)")
        ->type_name("LIST")
        ->capture_default_str();
    app.add_option("--serial", serial,
                   "SN for a bench of one adapter, BASE=SN,... for several, or -\n"
                   "to read one line per unit from standard input (BASE=SN, or\nSN in base order;"
                   " printable UTF-8,\nat most 64 characters)")
        ->type_name("SN");
    app.add_option("--operator", o.operator_id, "the operator's ID in the records")->type_name("ID");
    std::string retest_confirmed;
    app.add_option("--retest-confirmed", retest_confirmed,
                   "the sockets (300,310) whose serial passed before and is\ntested again, as confirmed")
        ->type_name("LIST");
    // 0 is refused here because it is the internal mark for repeating without limit, set further
    // down.
    app.add_option("--repeat", o.repeat, "run the whole plan N times")
        ->type_name("N")
        ->check(CLI::Range(1u, 4294967295u).description(""))
        ->capture_default_str();
    app.add_flag("--until-fail", o.until_fail, "stop at the first failing step (without --repeat: no limit)");
    app.add_option("--max-errors", o.max_errors, "an advanced step fails when an error counter exceeds N")
        ->type_name("N")
        ->check(a_value_given)
        ->capture_default_str();
    app.add_option("--min-ratio", min_ratio,
                   "an advanced step fails below this ratio to the line rate,\n0-1 (0: off)")
        ->type_name("R")
        ->capture_default_str();
    app.add_option("--clock", clock, "virtual (deterministic, fast) or real")
        ->type_name("CLOCK")
        ->check(CLI::IsMember({"virtual", "real"}).description(""))
        ->capture_default_str();
    // No default is captured, because the 0 that stands for the host's cores is not a value the
    // range accepts.
    app.add_option("--parallel", o.parallel,
                   "sockets tested at once, each on a PC of its own\n(default: every socket, up to the "
                   "host's cores;\n1: one after another on one PC)")
        ->type_name("N")
        ->check(CLI::Range(1u, 4096u).description(""));
    app.add_option("--station", o.station, "the station's name in the records")
        ->type_name("ID")
        ->capture_default_str();
    app.add_option("--json", o.json_path,
                   "JSON Lines to FILE, or - for standard output\n(the table then goes to standard error)")
        ->type_name("FILE");
    app.add_option("--junit", o.junit_path, "JUnit XML to FILE")->type_name("FILE");
    app.add_option("--db", o.db_target,
                   "store the run in a results database: a SQLite file,\nor a postgresql:// URI or libpq "
                   "keyword/value string\ngiven to libpq as is")
        ->type_name("PATH|URI");
    app.add_option("--html", o.html_path, "an HTML page of the run to FILE")->type_name("FILE");
    app.add_option("--spool", o.spool_path,
                   "the station's spool, where --db runs wait to be forwarded\n"
                   "(default $XDG_STATE_HOME/wxtest/spool.sqlite,\nelse ~/.local/state/wxtest/spool.sqlite)")
        ->type_name("PATH");
    app.add_flag("--forward", o.forward, "only forward the spool's runs to --db, then exit");
    app.add_option("--station-state", o.station_state,
                   "only tell --db that --station is idle (alive between its runs)\nor off (it has quit), "
                   "after --forward when given, then exit")
        ->type_name("idle|off")
        ->check(CLI::IsMember({"idle", "off"}).description(""));
    app.add_flag("--require-db", o.require_db, "refuse to test while the --db database cannot be reached");
    app.add_option(
           "--import", o.import_path,
           "only store the runs of a JSON Lines FILE (written by --json)\nin --db, each row once, then exit")
        ->type_name("FILE");
    // The checks below ask app.count for "--migrate", which throws for an unregistered name. None
    // of the options added above is --migrate, so this call has to register it before they run.
    add_plan_options(app, o);

    try {
        // CLI11 reports --help and --version by throwing Success, which derives from ParseError.
        // Its handler must stay first, or both would come back as refused.
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        out = e.get_name() == "CallForVersion" ? std::string(e.what()) + "\n" : app.help();
        return Parsed::Done;
    } catch (const CLI::ParseError& e) {
        message = e.what();
        return Parsed::Refused;
    }

    if (!check_plan_options(app, o, message)) return Parsed::Refused;
    if (!tests.empty()) {
        // Both flags default to true, so they are cleared before the list turns on what it names:
        // "advanced" alone leaves basic off.
        o.basic = o.advanced = false;
        for (const std::string& t : split(tests, ',')) {
            if (t == "basic") o.basic = true;
            else if (t == "advanced") o.advanced = true;
            else {
                message = "--tests: \"" + t + "\" is neither basic nor advanced";
                return Parsed::Refused;
            }
        }
    } else {
        message = "--tests: an empty list";
        return Parsed::Refused;
    }
    if (!parse_modes(modes, o.modes, message) || !parse_sizes(sizes, o.sizes, message) ||
        !parse_bases(adapters, o.adapters, message))
        return Parsed::Refused;
    // With "-" both serial fields stay empty and only this flag tells the caller to read standard
    // input.
    o.serials_from_stdin = serial == "-";
    // The count matters because an option not given leaves serial empty, which parse_serials would
    // refuse.
    if (app.count("--serial") != 0 && !o.serials_from_stdin &&
        !parse_serials(serial, o.serial, o.serials, message))
        return Parsed::Refused;
    if (app.count("--operator") != 0 && !outside_text("--operator", o.operator_id, message))
        return Parsed::Refused;
    // parse_bases would take "all" and leave the list empty, which would read as no socket
    // confirmed, so the word is refused here.
    if (app.count("--retest-confirmed") != 0 &&
        (retest_confirmed == "all" || !parse_bases(retest_confirmed, o.retest_confirmed, message))) {
        // The parser's message begins with "--adapters"; everything from its first colon on is
        // kept and put behind this option's own name.
        message = retest_confirmed == "all" ? "--retest-confirmed: a list of sockets (300,310)"
                                            : "--retest-confirmed" + message.substr(message.find(':'));
        return Parsed::Refused;
    }
    // Tested whether or not --station was given, since the host name used by default could be
    // empty as well.
    if (o.station.empty()) {
        message = "--station: an empty name";
        return Parsed::Refused;
    }
    if (!outside_text("--station", o.station, message) || !parse_ratio(min_ratio, o.min_ratio, message))
        return Parsed::Refused;
    // "-" is a valid target for the JSON output only; --junit and --html refuse it along with an
    // empty name.
    if (app.count("--json") != 0 && o.json_path.empty()) {
        message = "--json: an empty file name";
        return Parsed::Refused;
    }
    if (app.count("--junit") != 0 && (o.junit_path.empty() || o.junit_path == "-")) {
        message = "--junit: needs a file name";
        return Parsed::Refused;
    }
    if (app.count("--db") != 0 && o.db_target.empty()) {
        message = "--db: needs a file name or a URI";
        return Parsed::Refused;
    }
    // The target goes through redact_password before it is quoted, because a server URI can carry
    // a password and the message is shown to the user.
    if (std::string why;
        report::is_server_target(o.db_target) && !report::server_target_parses(o.db_target, why)) {
        message = "--db: " + report::visible(report::redact_password(o.db_target)) + ": " + why;
        return Parsed::Refused;
    }
    if (app.count("--spool") != 0 && o.spool_path.empty()) {
        message = "--spool: needs a file name";
        return Parsed::Refused;
    }
    if (app.count("--import") != 0 && o.import_path.empty()) {
        message = "--import: needs a file name";
        return Parsed::Refused;
    }
    if (app.count("--import") != 0 && (o.forward || app.count("--migrate") != 0)) {
        message = "--import: give it without --forward and --migrate";
        return Parsed::Refused;
    }
    // --forward is not refused here: it may stand beside --station-state, in which case the
    // forwarding comes first.
    if (!o.station_state.empty() && (app.count("--import") != 0 || app.count("--migrate") != 0)) {
        message = "--station-state: give it without --import and --migrate";
        return Parsed::Refused;
    }
    // An empty --db value was refused above, so an empty target at this point means that --db was
    // not given at all.
    for (const char* needs_db : {"--forward", "--require-db", "--spool", "--import", "--station-state"})
        if (app.count(needs_db) != 0 && o.db_target.empty()) {
            message = std::string(needs_db) + ": needs --db";
            return Parsed::Refused;
        }
    if (app.count("--html") != 0 && (o.html_path.empty() || o.html_path == "-")) {
        message = "--html: needs a file name";
        return Parsed::Refused;
    }
    o.real_time = clock == "real";
    // Without --repeat, --until-fail goes on until a step fails or a signal ends the run.
    if (o.until_fail && app.count("--repeat") == 0) o.repeat = 0;

    // plan_command_line looks for exactly these two words to tell a flag that is on from one that
    // is off.
    auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
    // Keys are the option names without dashes, because plan_command_line matches them by name and
    // puts the dashes back. Lists stay as typed, so modes "3-4" is not expanded.
    o.record = {
        {"tests", tests},
        {"modes", modes},
        {"sizes", sizes},
        {"seconds", std::to_string(o.seconds)},
        {"in-flight", std::to_string(o.in_flight)},
        {"soft-crc", flag(o.soft_crc)},
        {"adapters", adapters},
        {"serial", serial},
        {"repeat", o.repeat == 0 ? std::string("unlimited") : std::to_string(o.repeat)},
        {"until-fail", flag(o.until_fail)},
        {"max-errors", std::to_string(o.max_errors)},
        {"min-ratio", min_ratio},
        {"clock", clock},
        {"parallel", o.parallel == 0 ? std::string("cores") : std::to_string(o.parallel)},
        {"station", o.station},
        {"operator", o.operator_id},
        {"retest-confirmed", retest_confirmed},
        {"json", o.json_path},
        {"junit", o.junit_path},
        {"db", report::redact_password(o.db_target)},   // the record never carries a password
        {"html", o.html_path},
        // The spool the run went through: with --db, the one given or the station's own.
        {"spool", o.db_target.empty()    ? std::string()
                  : o.spool_path.empty() ? report::default_spool_path()
                                         : o.spool_path},
        {"require-db", flag(o.require_db)},
        {"plan", o.plan_path},
    };
    // A plan file sets the steps and their settings: the record keeps the options given
    // beside it, not the command line's defaults, which did not apply.
    if (!o.plan_path.empty())
        std::erase_if(o.record, [&](const auto& option) {
            // The keys lack the dashes that a_plan_sets expects, so they are added for the
            // question. A given --seconds stays in the record because it shortened the plan, and
            // the repeated command line needs it.
            return a_plan_sets("--" + option.first) && !(option.first == "seconds" && o.seconds_given);
        });
    // Built after the record has been filled and pruned, since it takes its values from there;
    // added earlier, it could repeat options that did not apply.
    o.record.emplace_back("command_line", plan_command_line(o.record, o));
    return Parsed::Run;
}

}   // namespace batch
