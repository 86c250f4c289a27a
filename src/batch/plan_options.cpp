#include "batch/plan_options.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace batch {

namespace {

// What a plan file decides for each of its steps; --seconds may still shorten them.
constexpr const char* options_a_plan_sets[] = {"--tests",    "--modes",      "--sizes",    "--in-flight",
                                               "--soft-crc", "--max-errors", "--min-ratio"};

}   // namespace

void add_plan_options(CLI::App& app, Options& o) {
    app.add_option("--plan", o.plan_path,
                   "a test plan (TOML): the steps, their settings and limits;\n"
                   "--seconds beside it shortens every advanced step")
        ->type_name("FILE");
    app.add_flag("--list", o.list, "print the steps the plan would run, with their limits, and exit");
    app.add_flag("--migrate", o.migrate, "bring the --db database's schema up to this program's and exit");
}

bool check_plan_options(const CLI::App& app, Options& o, std::string& message) {
    o.seconds_given = app.count("--seconds") != 0;
    if (app.count("--plan") != 0) {
        if (o.plan_path.empty()) {
            message = "--plan: needs a file name";
            return false;
        }
        std::string given;
        for (const char* name : options_a_plan_sets)
            if (app.count(name) != 0) given += (given.empty() ? "" : ", ") + std::string(name);
        if (!given.empty()) {
            message = "--plan " + o.plan_path + " sets the steps and their limits; " + given +
                      " cannot be given beside it";
            return false;
        }
    }
    if (o.migrate && app.count("--db") == 0) {
        message = "--migrate: needs --db, the database to migrate";
        return false;
    }
    return true;
}

bool load_plan(const Options& options, TestPlan& plan, std::vector<std::string>& messages) {
    messages.clear();
    if (options.plan_path.empty()) {
        plan = command_line_plan(options);
        return true;
    }
    std::error_code ignored;
    if (std::filesystem::is_directory(options.plan_path, ignored)) {
        messages.push_back("cannot read the plan " + options.plan_path + ": it is a directory");
        return false;
    }
    std::ifstream file(options.plan_path, std::ios::binary);
    std::ostringstream text;
    if (file) text << file.rdbuf();
    if (!file || file.bad()) {
        messages.push_back("cannot read the plan " + options.plan_path + ": " + std::strerror(errno));
        return false;
    }
    if (!parse_test_plan(options.plan_path, text.str(), plan, messages)) return false;
    if (options.seconds_given) shorten_plan(plan, options.seconds);
    return true;
}

}   // namespace batch
