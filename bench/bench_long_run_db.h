// A SQLite results database of one run of `step_count` advanced steps in modes 1-6 over seven
// lengths, each with its 15 counters and its ratio measured, every 97th failing: the run's
// row and unit as the results database writes them, its steps, counters and measurements by
// the same statements in one transaction. False, with the reason on standard error, when
// it cannot be made.
#pragma once
#include <cstdint>
#include <string>

bool make_long_run(const std::string& database, uint32_t step_count);
