// The options of test plans and the database's schema: --plan, --list and --migrate, and
// the options a plan sets, which are refused beside it.
#pragma once
#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

#include "batch/options.h"

namespace batch {

void add_plan_options(CLI::App& app, Options& options);
// Whether a plan file decides what `option` ("--modes") sets, for each of its steps;
// --seconds beside it only shortens them.
bool a_plan_sets(std::string_view option);
// After parsing: false with a message naming the options that cannot stand together.
bool check_plan_options(const CLI::App& app, Options& options, std::string& message);

}   // namespace batch

#include <vector>

#include "batch/test_plan.h"

namespace batch {

// The plan the run follows: the --plan file (shortened by --seconds), or the options' own.
// False with the messages to show when the file cannot be read or is refused.
bool load_plan(const Options& options, TestPlan& plan, std::vector<std::string>& messages);

}   // namespace batch
