/*
 * Fills a Settings from the command line and a TOML file, then checks it before the station
 * starts. CLI11 holds references to the fields and writes into them while it parses; the checks
 * follow in order, and the first to fail sets the message and returns Refused. The report files
 * are compared with each other and with the SQLite files, and the socket list is turned into
 * numbers last.
 */
#include "station/options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <sstream>

#include "batch/options.h"
#include "batch/serial_input.h"
#include "platform/output_target.h"
#include "report/db_target.h"
#include "report/targets.h"
#include "report/text.h"

namespace station {

namespace {

// gethostname is not told of the buffer's last byte, which stays zero, so even a name cut short is
// terminated. An error or an empty name gives "station".
std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
    return name;
}

// stat follows links, so a link to a folder counts as one.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The reports' files by the rules of every output (never a link, a device, a folder, one
// file named twice, nor the database's, the spool's or the history's); nothing is opened
// here. Each load's batch checks its own again.
bool reports_accepted(const Settings& s, std::string& message) {
    // `path` refers to the string inside Settings, so a Report must not outlive `s`.
    struct Report {
        const char* option;
        const std::string& path;
        output_target::Accepts accepts;
    };
    // JSON Lines are appended by the station itself: to a file only.
    const Report reports[] = {{"--json", s.json, {}},
                              {"--junit", s.junit, report::page_accepts},
                              {"--html", s.html, report::page_accepts}};
    std::vector<output_target::Target> targets;
    for (const Report& r : reports) {
        if (r.path.empty()) continue;
        if (r.path == "-") {
            message = std::string(r.option) + ": needs a file name (the screen is the terminal)";
            return false;
        }
        output_target::Target target;
        std::string why;
        if (!output_target::check(r.option, r.path, r.accepts, target, why)) {
            message = std::string(r.option) + " " + report::visible(r.path) + ": " + why;
            return false;
        }
        // Kept for the comparison at the end: two reports may each be acceptable alone and still
        // name the same file.
        targets.push_back(std::move(target));
    }
    // With no report there is nothing to compare, and the database paths are not looked at.
    if (targets.empty()) return true;
    // The SQLite files beside them, as far as they can be told (their own checks are their
    // programs'): a report named as one of them, or as a companion of one, is refused.
    const std::pair<const char*, std::string> databases[] = {
        {"--db", report::is_server_target(s.db) ? std::string() : s.db},
        {"--spool", s.spool},
        {"--history", s.history}};
    // A server's URI was replaced by "" above, as it names no file, and is passed over here like
    // an option not given.
    for (const auto& [option, path] : databases) {
        // A path that fails the check is left out of the comparison without a message; it does not
        // refuse the settings.
        output_target::Target target;
        std::string ignored;
        if (!path.empty() && output_target::check(option, path, report::database_accepts, target, ignored))
            targets.push_back(std::move(target));
    }
    // Pointers are taken only now that `targets` has its final size: a later push_back could move
    // the elements and leave them dangling.
    std::vector<const output_target::Target*> named;
    for (const output_target::Target& t : targets) named.push_back(&t);
    return output_target::all_distinct(named, message);
}

}   // namespace

// On Done or Refused `s` may be partly filled, so only Run makes it usable. `out` is written for
// Done, `message` for Refused.
Parsed parse_settings(int argc, const char* const* argv, Settings& s, std::string& out,
                      std::string& message) {
    CLI::App app{
        "wxtest-station: the operator's screen of a production station: badge, product, "
        "a serial per socket, the test of the fixture's units, a verdict per socket",
        PROGRAM_NAME};
    app.get_formatter()->column_width(34);
    app.set_version_flag("--version", std::string(PROGRAM_NAME) + " " + batch::PROGRAM_VERSION);
    // The last argument makes the file optional, so a station without the default file runs on its
    // command line alone.
    app.set_config("--config", DEFAULT_CONFIG,
                   "settings from a TOML FILE, keys as the long options\n(station = \"line-4\")", false)
        ->type_name("FILE");
    // A key of the file that is no option is refused, as a plan's unknown key is.
    app.allow_config_extras(CLI::config_extras_mode::error);
    // Must come before the option is added: capture_default_str() takes the value of that moment
    // for the help text. A given --station replaces it.
    s.station = host_name();
    // Holds the list as typed; it becomes numbers in s.sockets only after the other checks.
    std::string sockets;
    app.add_option("--station", s.station, "the station's name in the records")
        ->type_name("NAME")
        ->capture_default_str();
    app.add_option("--plans", s.plans, "the folder of the products' test plans (*.toml)")->type_name("DIR");
    app.add_option("--db", s.db, "the line's results database: a SQLite file or a\npostgresql:// URI")
        ->type_name("TARGET");
    app.add_option("--spool", s.spool, "with --db: the station's spool")->type_name("PATH");
    app.add_flag("--require-db", s.require_db, "with --db: test only while the database answers");
    // The empty description keeps the check from adding its own list of values to the help, which
    // names them already.
    app.add_option("--clock", s.clock, "real, or virtual (fast, for trying a station out)")
        ->type_name("CLOCK")
        ->check(CLI::IsMember({"virtual", "real"}).description(""))
        ->capture_default_str();
    app.add_option("--adapters", sockets, "the fixture's sockets (300,310) for plans that name none")
        ->type_name("LIST");
    app.add_option("--history", s.history, "the station's own history of serials and verdicts")
        ->type_name("PATH");
    app.add_option("--json", s.json, "each load's JSON Lines, appended to FILE")->type_name("FILE");
    app.add_option("--junit", s.junit, "each load's JUnit XML to FILE (the latest load's)")
        ->type_name("FILE");
    app.add_option("--html", s.html, "each load's HTML page to FILE (the latest load's)")->type_name("FILE");
    app.footer(
        "Exit codes: 0 the operator quit; 1 a bad option, setting or terminal;\n"
        "128+N ended by signal N (the load in progress ended as interrupted).");
    // CLI11 derives the help, version and config exceptions from ParseError, so their handlers
    // must stand before the general one or it would take them all.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out = app.help();
        return Parsed::Done;
    } catch (const CLI::CallForVersion&) {
        out = app.version() + "\n";
        return Parsed::Done;
    } catch (const CLI::ConfigError& e) {
        // A key of the settings file that is no option: named with the file.
        const CLI::Option* config = app.get_config_ptr();
        message = "--config " + (config ? config->as<std::string>() : std::string(DEFAULT_CONFIG)) + ": " +
                  e.what() + " (the keys are the long options without their --)";
        return Parsed::Refused;
    } catch (const CLI::ParseError& e) {
        message = e.what();
        return Parsed::Refused;
    }
    if (const CLI::Option* config = app.get_config_ptr(); config && config->count() > 0)
        s.config = config->as<std::string>();
    if (s.plans.empty()) {
        message = "--plans: give the folder of the products' test plans";
        return Parsed::Refused;
    }
    if (!is_folder(s.plans)) {
        message = "--plans: " + s.plans + " is not a folder";
        return Parsed::Refused;
    }
    // An empty fault means the text is acceptable. The host's name, used by default, goes through
    // the same test.
    if (const std::string fault = batch::text_fault(s.station); !fault.empty()) {
        message = "--station: " + fault;
        return Parsed::Refused;
    }
    // The URI may carry a password, so the message shows it redacted. A SQLite path skips this
    // test.
    if (std::string why; report::is_server_target(s.db) && !report::server_target_parses(s.db, why)) {
        message = "--db: " + report::redact_password(s.db) + ": " + why;
        return Parsed::Refused;
    }
    // Asks whether the option was given, not what it holds, so an empty --spool without --db is
    // refused too.
    for (const char* needs_db : {"--spool", "--require-db"})
        if (app.count(needs_db) != 0 && s.db.empty()) {
            message = std::string(needs_db) + ": needs --db";
            return Parsed::Refused;
        }
    if (!reports_accepted(s, message)) return Parsed::Refused;
    // Without a list s.sockets stays empty, and the sockets have to come from the plan.
    if (!sockets.empty()) {
        std::string why;
        // "all" is refused before parse_bases() sees it: the fixture's sockets must be named one
        // by one.
        if (sockets == "all" || !batch::parse_bases(sockets, s.sockets, why)) {
            message = "--adapters: a list of sockets 300, 310, ... 370 (300,310)";
            return Parsed::Refused;
        }
    }
    return Parsed::Run;
}

}   // namespace station
