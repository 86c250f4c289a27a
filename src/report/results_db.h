// The results database: every run, its adapters and its steps as rows, in a SQLite file
// or in a PostgreSQL server a line of stations shares.
#pragma once
#include <memory>
#include <string>

#include "report/results.h"

namespace report {

// The version of the schema this program writes. A database created by an older program
// is brought up to it when opened; one from a newer program is refused.
constexpr int results_schema_version = 1;

// Opens `target` (a file path, or a "postgresql://" or "postgres://" URI handed to libpq
// unchanged) and creates the schema on first use. A database that cannot be used gives a
// sink whose ok() is false and whose error() names the database and the reason.
std::unique_ptr<ReportSink> open_results_db(const std::string& target);

}   // namespace report
