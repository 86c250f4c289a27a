// Records of a made-up run, the same in the tests and in the writer processes they start.
#pragma once
#include <string>
#include <vector>

#include "report/results.h"

namespace report_test {

report::RunInfo sample_run(const std::string& station, const std::string& db_target);
report::AdapterRecord sample_adapter(const std::string& serial = "SN-0001");
// Step i (1-based): basic tests for i = 1 and 2, advanced steps after that in modes 1-6
// over the RFC 2544 lengths; every step i with i % fail_every == 0 fails (0: none).
report::StepRecord sample_step(uint32_t i, uint32_t fail_every = 0, size_t message_bytes = 0);
report::RunEnd sample_end(bool interrupted = false);

// The SQL blocks of doc/databases.md's results-database section, in order.
std::vector<std::string> documented_queries();
// Where the documented queries stand among them.
enum DocumentedQuery {
    failed_today,
    mean_ratio,
    failure_rate,
    yields,
    stations,
    causes_today,
    yields_from_summaries,
    failing_counters,
    judged_measurements,
    documented_count
};

// Decimal figures as both tools agree on them: "0.500" (psql) and "0.5" (sqlite3) alike.
std::vector<std::string> without_trailing_zeros(const std::vector<std::string>& rows);

// This program's schema version as the tools print it, and every version up to it ("1", ...).
std::string newest_version();
std::vector<std::string> every_version();

constexpr uint16_t sample_lengths[] = {60, 124, 252, 508, 1020, 1276, 1514};

}   // namespace report_test
