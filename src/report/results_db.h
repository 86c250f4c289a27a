// The results database: every run, its adapters and its steps as rows, in a SQLite file
// or in a PostgreSQL server a line of stations shares.
#pragma once
#include <memory>
#include <string>

#include "report/results.h"
#include "report/schema.h"

namespace report {

// Opens `target` (a file path, or a "postgresql://" or "postgres://" URI handed to libpq
// unchanged) and creates the schema on first use; a SQLite file of an older schema is
// migrated, a server's database of an older schema is refused (see migrate_results_db). A
// database that cannot be used gives a sink whose ok() is false and whose error() names the
// database and the reason.
std::unique_ptr<ReportSink> open_results_db(const std::string& target);

// Brings the database's schema up to this program's, whichever database it is; the message
// says what was done, or why not.
bool migrate_results_db(const std::string& target, std::string& message);

}   // namespace report
