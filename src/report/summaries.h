// The line's figures kept as the line goes: each unit's retest number, and the summary
// tables the line view reads (units per station, product, hour and verdict with their first
// and final tests; failed units per hour and cause; totals ever), all written in the
// transaction that stores a unit's verdict. A retest number counts the serial's earlier
// tests of its product that reached a verdict, by their runs' start (and UUID between runs
// of one start), so a test forwarded late renumbers the later ones and moves their first
// and final tests in the summaries; the totals are counted once, when a verdict is stored,
// and never revised, so that a counter read from them never goes down.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace report {

namespace db {
class Connection;
}

// The verdicts that make a test, as a condition on a verdict column ("u.verdict IN (...)").
constexpr std::string_view counted_verdict = "IN ('pass', 'marginal', 'fail')";

// "run `earlier` started before run `later`" in SQL, by start and then UUID.
std::string run_before(std::string_view earlier, std::string_view later);

// Unit `unit_id`, just named, numbered among its serial's tests so far (0 without a serial).
bool number_unit(db::Connection& connection, int64_t unit_id);

// Takes the lock of a serial's tests of a product for the rest of the transaction, before
// anything else of it: in PostgreSQL an advisory lock, so that stations storing one serial
// at once take turns (SQLite's write lock is the file's). Nothing for a unit without a serial.
bool lock_serial(db::Connection& connection, const std::string& serial, const std::string& product);

// Inside the transaction that ends unit `unit_id`, holding its serial's lock: unless it has
// a verdict already, calls `store`, which writes the unit's verdict `verdict` and cause
// `cause`, renumbers the serial's later tests and counts the unit in the summaries. False
// when a statement failed.
bool store_unit_verdict(db::Connection& connection, int64_t unit_id, const std::string& verdict,
                        const std::string& cause, const std::function<bool()>& store);

// For a migration: each unit whose run's options confirmed its socket's retest
// ("retest-confirmed": "300,310") marked so.
bool mark_confirmed_retests(db::Connection& connection);

}   // namespace report
