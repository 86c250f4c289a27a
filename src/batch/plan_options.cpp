#include "batch/plan_options.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace batch {

namespace {

// A plan is a page or two of text.
constexpr size_t plan_max_bytes = 1024 * 1024;

// What a plan file decides for each of its steps; --seconds may still shorten them.
constexpr const char* options_a_plan_sets[] = {"--tests",    "--modes",      "--sizes",    "--in-flight",
                                               "--soft-crc", "--max-errors", "--min-ratio"};

}   // namespace

bool a_plan_sets(std::string_view option) {
    return option == "--seconds" || std::find(std::begin(options_a_plan_sets), std::end(options_a_plan_sets),
                                              option) != std::end(options_a_plan_sets);
}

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
    auto refused = [&](const std::string& why) {
        messages.push_back("cannot read the plan " + options.plan_path + ": " + why);
        return false;
    };
    std::error_code ignored;
    if (std::filesystem::is_directory(options.plan_path, ignored)) return refused("it is a directory");
    std::ifstream file(options.plan_path, std::ios::binary);
    if (!file.is_open()) return refused(std::strerror(errno));
    // Read up to one byte past the bound, so that a device that never ends is no wait.
    std::string text(plan_max_bytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) return refused(std::strerror(errno));
    text.resize(static_cast<size_t>(file.gcount()));
    if (text.size() > plan_max_bytes)
        return refused("it is larger than " + std::to_string(plan_max_bytes / 1024) +
                       " KiB, which no plan is");
    if (!parse_test_plan(options.plan_path, text, plan, messages)) return false;
    if (options.seconds_given) shorten_plan(plan, options.seconds);
    return true;
}

}   // namespace batch
