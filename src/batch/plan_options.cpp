#include "batch/plan_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace batch {

namespace {

// A plan is a page or two of text.
constexpr size_t plan_max_bytes = 1024 * 1024;

// What a plan file decides for each of its steps; --seconds may still shorten them.
constexpr const char* options_a_plan_sets[] = {"--tests",    "--modes",      "--sizes",    "--in-flight",
                                               "--soft-crc", "--max-errors", "--min-ratio"};

// What a name that is not a regular file is.
const char* not_a_file(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a directory";
    if (S_ISFIFO(mode)) return "it is a named pipe, not a file";
    if (S_ISSOCK(mode)) return "it is a socket, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
    return S_ISREG(mode) ? nullptr : "it is not a regular file";
}

// The plan's text: a regular file only (through links, as any reader opens it), so that a
// named pipe or a device is a refusal, never a wait. Looked at before it is opened, opened
// without waiting, and looked at again through what was opened.
bool read_plan_file(const std::string& path, std::string& text, std::string& why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (const char* what = not_a_file(st.st_mode)) {
        why = what;
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct Closed {
        int fd;
        ~Closed() { ::close(fd); }
    } closed{fd};
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (const char* what = not_a_file(st.st_mode)) {
        why = what;
        return false;
    }
    // Up to one byte past the bound: a file that grows while it is read is no wait either.
    text.assign(plan_max_bytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    text.resize(got);
    if (text.size() > plan_max_bytes) {
        why = "it is larger than " + std::to_string(plan_max_bytes / 1024) + " KiB, which no plan is";
        return false;
    }
    return true;
}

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
    // The seconds field has a default, so its value alone can't tell whether the user gave the
    // option.
    o.seconds_given = app.count("--seconds") != 0;
    if (app.count("--plan") != 0) {
        if (o.plan_path.empty()) {
            message = "--plan: needs a file name";
            return false;
        }
        std::string given;
        // CLI11's count throws for a name the app doesn't know, so each name in the list must also
        // be registered as an option. All those given are gathered, so that one message names
        // every conflict.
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
    std::string text, why;
    if (!read_plan_file(options.plan_path, text, why)) return refused(why);
    if (!parse_test_plan(options.plan_path, text, plan, messages)) return false;
    if (options.seconds_given) shorten_plan(plan, options.seconds);
    return true;
}

}   // namespace batch
