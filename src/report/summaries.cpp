/*
 * Counts a unit into hourly and lifetime tables when its verdict is stored, and keeps the retest
 * numbers of its serial in step. store_unit_verdict drives the work: it reads the unit's place,
 * counts the serial's tests on either side, gathers the changes per summary row in a map, runs the
 * caller's store and then writes the rows. The neighbouring tests are queried before store runs,
 * so the queries see the serial as it was without this verdict. No transaction is opened here: the
 * caller holds one, takes lock_serial first, and has to roll back on false, since earlier
 * statements may already have written.
 */
#include "report/summaries.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <vector>

#include "report/db_connection.h"

namespace report {
namespace {

using db::Row;
using db::Value;

std::string text_of(const std::optional<std::string>& cell) { return cell.value_or(""); }
// NULL and empty cells read as 0. Other text has to begin with a number, because std::stoll throws
// on what it cannot convert.
int64_t integer_of(const std::optional<std::string>& cell) {
    return cell && !cell->empty() ? std::stoll(*cell) : 0;
}

// A unit as its verdict's summaries need it: its serial and product, its run's place in
// the serial's order, its station and hour.
struct Placed {
    // Unset while the column is NULL, which is how store_unit_verdict knows that the unit has not
    // been counted.
    std::optional<std::string> verdict;
    std::string serial, product, started_at, uuid, hour;
    int64_t station_id = 0;
};

// The run of alias `alias` before (`order` "<") or after (">") the unit's, bound by
// key_values.
std::string run_placed(std::string_view alias, std::string_view order) {
    // Takes three placeholders: start, start, UUID. The comparison is strict both ways, so the
    // unit's own run is neither before nor after it. The order has to match run_before, which
    // states it between two joined runs.
    const std::string a(alias), o(order);
    return "(" + a + ".started_at " + o + " ? OR (" + a + ".started_at = ? AND " + a + ".uuid " + o + " ?))";
}
std::vector<Value> key_values(const Placed& unit) { return {unit.started_at, unit.started_at, unit.uuid}; }

// The serial's other tests, alias l in runs lr, with `condition` on them.
std::string serial_tests(std::string_view selected, std::string_view condition) {
    // The serial and product placeholders come ahead of those in `condition`, so callers bind
    // serial, product and then key_values. Both arguments are pasted into the statement as SQL, so
    // values belong in placeholders.
    return "SELECT " + std::string(selected) +
           " FROM units l JOIN runs lr ON lr.id = l.run_id WHERE l.serial = ? AND l.product = ? AND " +
           std::string(condition);
}

// What one summary row of hourly_units gains or loses.
struct HourKey {
    int64_t station_id;
    std::string product, hour, verdict;
    // The member order (station, product, hour, verdict) is the sort order of HourDeltas, and so
    // the order in which add_hours touches the rows.
    auto operator<=>(const HourKey&) const = default;
};
struct HourDelta {
    // These are changes, not totals: a test that loses its place as first or final adds -1.
    int64_t units = 0, first_tests = 0, final_tests = 0;
};
using HourDeltas = std::map<HourKey, HourDelta>;

// 64 bits of FNV-1a over the serial and product: the key of the serial's advisory lock.
int64_t serial_lock_key(const std::string& serial, const std::string& product) {
    uint64_t hash = 14695981039346656037ull;
    // The zero byte keeps the parts distinct: serial "AB" with product "C" would otherwise hash
    // the same text as "A" with "BC".
    const std::string text = serial + '\0' + product;
    // The unsigned multiplication wraps modulo 2^64 by definition. Two pairs that share a hash
    // only wait for each other needlessly.
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return static_cast<int64_t>(hash);
}

bool read_placed(db::Connection& connection, int64_t unit_id, Placed& out) {
    std::vector<Row> rows;
    if (!connection.execute("SELECT u.verdict, u.serial, u.product, r.started_at, r.uuid, r.station_id, "
                            "SUBSTR(r.started_at, 1, 13) FROM units u JOIN runs r ON r.id = u.run_id "
                            "WHERE u.id = ?",
                            {unit_id}, &rows))
        return false;
    if (rows.empty() || rows[0].size() != 7) return false;
    const Row& row = rows[0];
    // Placed holds the hour ahead of the station, so columns 6 and 5 swap places here.
    out = {row[0],          text_of(row[1]), text_of(row[2]),   text_of(row[3]),
           text_of(row[4]), text_of(row[6]), integer_of(row[5])};
    return true;
}

// The serial's tests that reached a verdict before and after the unit's.
bool count_around(db::Connection& connection, const Placed& unit, int64_t& earlier, int64_t& later) {
    const std::string counted = "l.verdict " + std::string(counted_verdict) + " AND ";
    std::vector<Value> params;
    // Each of the two subqueries needs its own serial, product, start, start and UUID, so ten
    // values are bound.
    for (int query = 0; query < 2; ++query) {
        params.insert(params.end(), {unit.serial, unit.product});
        for (const Value& v : key_values(unit)) params.push_back(v);
    }
    std::vector<Row> rows;
    if (!connection.execute("SELECT (" + serial_tests("COUNT(*)", counted + run_placed("lr", "<")) + "), (" +
                                serial_tests("COUNT(*)", counted + run_placed("lr", ">")) + ")",
                            params, &rows) ||
        rows.empty() || rows[0].size() != 2)
        return false;
    earlier = integer_of(rows[0][0]);
    later = integer_of(rows[0][1]);
    return true;
}

// The serial's tests that `condition` picks, each taking `change` in its hour's row.
bool change_tests(db::Connection& connection, const Placed& unit, const std::string& condition,
                  HourDelta change, HourDeltas& deltas) {
    std::vector<Value> params = {unit.serial, unit.product};
    for (const Value& v : key_values(unit)) params.push_back(v);
    std::vector<Row> rows;
    if (!connection.execute(serial_tests("lr.station_id, SUBSTR(lr.started_at, 1, 13), l.verdict",
                                         "l.verdict " + std::string(counted_verdict) + " AND " + condition),
                            params, &rows))
        return false;
    for (const Row& row : rows) {
        if (row.size() != 3) return false;
        // Tests of one station, hour and verdict add up in one entry, which may be that of the
        // unit being stored. If the previous final test passed in the same hour and station as a
        // new pass, the row ends with units 1 and final_tests 1 - 1 = 0.
        HourDelta& delta = deltas[{integer_of(row[0]), unit.product, text_of(row[1]), text_of(row[2])}];
        delta.first_tests += change.first_tests;
        delta.final_tests += change.final_tests;
    }
    return true;
}

// The summary rows in one order, the same in every transaction, so that two stations'
// transactions never wait for each other's rows in a circle.
bool add_hours(db::Connection& connection, const HourDeltas& deltas) {
    for (const auto& [key, delta] : deltas) {
        if (delta.units == 0 && delta.first_tests == 0 && delta.final_tests == 0) continue;
        // The database adds to the row's current value, so counts that other stations commit to
        // the same row are not lost.
        if (!connection.execute(
                "INSERT INTO hourly_units (station_id, product, hour, verdict, units, first_tests, "
                "final_tests) "
                "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (station_id, product, hour, verdict) DO UPDATE SET "
                "units = hourly_units.units + excluded.units, "
                "first_tests = hourly_units.first_tests + excluded.first_tests, "
                "final_tests = hourly_units.final_tests + excluded.final_tests",
                {key.station_id, key.product, key.hour, key.verdict, delta.units, delta.first_tests,
                 delta.final_tests}))
            return false;
    }
    return true;
}

// A failed unit in its hour's row of its cause, its latest failing step of that cause the
// row's example when it is the latest the row has seen.
bool add_cause(db::Connection& connection, int64_t unit_id, const Placed& unit, const std::string& cause) {
    std::vector<Row> rows;
    if (!connection.execute(
            "SELECT message, seq FROM steps WHERE unit_id = ? AND verdict = 'fail' AND cause = ? "
            "ORDER BY seq DESC LIMIT 1",
            {unit_id, cause}, &rows))
        return false;
    const bool example = !rows.empty() && rows[0].size() == 2;
    // A unit of an older run stored late still raises the row's count but leaves its example
    // alone. Within one start, the higher step sequence wins.
    const std::string newer =
        "(excluded.example_started_at > hourly_causes.example_started_at OR "
        "(excluded.example_started_at = hourly_causes.example_started_at AND "
        "excluded.example_seq > hourly_causes.example_seq))";
    // One comparison switches all three columns, and SQL evaluates each right side against the row
    // as it was before the update, so message, start and sequence stay from the same step.
    auto latest = [&](const std::string& column) {
        return column + " = CASE WHEN " + newer + " THEN excluded." + column + " ELSE hourly_causes." +
               column + " END";
    };
    return connection.execute(
        "INSERT INTO hourly_causes (station_id, product, hour, cause, units, example, example_started_at, "
        "example_seq) VALUES (?, ?, ?, ?, 1, ?, ?, ?) ON CONFLICT (station_id, product, hour, cause) DO "
        "UPDATE "
        "SET units = hourly_causes.units + 1, " +
            latest("example") + ", " + latest("example_started_at") + ", " + latest("example_seq"),
        {unit.station_id, unit.product, unit.hour, cause, example ? text_of(rows[0][0]) : std::string(),
         example ? unit.started_at : std::string(), example ? integer_of(rows[0][1]) : int64_t{0}});
}

}   // namespace

std::string run_before(std::string_view earlier, std::string_view later) {
    const std::string e(earlier), l(later);
    return "(" + e + ".started_at < " + l + ".started_at OR (" + e + ".started_at = " + l +
           ".started_at AND " + e + ".uuid < " + l + ".uuid))";
}

bool number_unit(db::Connection& connection, int64_t unit_id) {
    // Two earlier tests with a counted verdict give retest 2. A unit that has no serial or already
    // has a verdict keeps its number.
    return connection.execute(
        "UPDATE units SET retest = (SELECT COUNT(*) FROM units e JOIN runs er ON er.id = e.run_id "
        "JOIN runs r ON r.id = units.run_id WHERE e.serial = units.serial AND e.product = units.product "
        "AND e.verdict " +
            std::string(counted_verdict) + " AND " + run_before("er", "r") +
            ") WHERE id = ? AND serial <> '' AND verdict IS NULL",
        {unit_id});
}

bool lock_serial(db::Connection& connection, const std::string& serial, const std::string& product) {
    if (serial.empty() || !connection.is_server()) return true;
    // PostgreSQL releases this lock at commit or rollback, so nothing unlocks it. Without it, two
    // stations storing one serial could both find no earlier test and both count a first one.
    return connection.execute("SELECT pg_advisory_xact_lock(?::bigint)", {serial_lock_key(serial, product)});
}

bool store_unit_verdict(db::Connection& connection, int64_t unit_id, const std::string& verdict,
                        const std::string& cause, const std::function<bool()>& store) {
    Placed unit;
    if (!read_placed(connection, unit_id, unit)) return false;
    if (unit.verdict) return true;   // stored before: counted then
    const bool traced = !unit.serial.empty();
    // Has to name the same verdicts as counted_verdict. A unit with another verdict still counts
    // in its hourly row, but not as a first or final test, nor in the totals.
    const bool counted = verdict == "pass" || verdict == "marginal" || verdict == "fail";
    int64_t earlier = 0, later = 0;
    // Without a serial both counts stay 0, so a counted unit is both a first and a final test.
    if (traced && !count_around(connection, unit, earlier, later)) return false;
    HourDeltas deltas;
    HourDelta& own = deltas[{unit.station_id, unit.product, unit.hour, verdict}];
    own.units = 1;
    own.first_tests = counted && earlier == 0;
    own.final_tests = counted && later == 0;
    // With one pass at 10:00 stored, a 09:00 test arriving late finds earlier 0 and later 1: the
    // 10:00 row loses a first test and that unit goes from retest 0 to 1. An 11:00 test finds
    // earlier 1 and later 0, and takes the final test from the 10:00 row instead.
    if (traced && counted) {
        // A first test stored late makes the serial's first test so far a retest; a final
        // one makes its final tests so far earlier tests.
        if (earlier == 0 &&
            !change_tests(connection, unit, "l.retest = 0 AND " + run_placed("lr", ">"), {0, -1, 0}, deltas))
            return false;
        // Picks the earlier tests that no counted test follows, which are the final ones until
        // now.
        if (later == 0 &&
            !change_tests(connection, unit,
                          run_placed("lr", "<") +
                              " AND NOT EXISTS (SELECT 1 FROM units m JOIN runs mr ON mr.id = m.run_id "
                              "WHERE m.serial = l.serial AND m.product = l.product AND m.verdict " +
                              std::string(counted_verdict) + " AND " + run_before("lr", "mr") + ")",
                          {0, 0, -1}, deltas))
            return false;
        std::vector<Value> params = {unit.serial, unit.product};
        for (const Value& v : key_values(unit)) params.push_back(v);
        // Has to come after the query on l.retest = 0, which would no longer find the former first
        // test once it is raised to 1. With no condition on the verdict, later units still being
        // tested are renumbered too.
        if (!connection.execute("UPDATE units SET retest = retest + 1 WHERE id IN (" +
                                    serial_tests("l.id", run_placed("lr", ">")) + ")",
                                params))
            return false;
    }
    // The retest number is written afresh from `earlier`, the count this transaction has just
    // made.
    if (!store() || !connection.execute("UPDATE units SET retest = ? WHERE id = ?", {earlier, unit_id}) ||
        !add_hours(connection, deltas))
        return false;
    if (verdict == "fail" && !add_cause(connection, unit_id, unit, cause)) return false;
    if (!counted) return true;
    // Totals only grow. In the 09:00 case above both tests found no earlier one, so they add 2
    // first tests here, while the hourly rows together keep 1.
    return connection.execute(
               "INSERT INTO unit_totals (station_id, product, verdict, units, first_tests) VALUES (?, ?, ?, "
               "1, ?) "
               "ON CONFLICT (station_id, product, verdict) DO UPDATE SET units = unit_totals.units + 1, "
               "first_tests = unit_totals.first_tests + excluded.first_tests",
               {unit.station_id, unit.product, verdict, int64_t{earlier == 0}}) &&
           (verdict != "fail" ||
            connection.execute(
                "INSERT INTO cause_totals (station_id, product, cause, units) VALUES (?, ?, ?, 1) "
                "ON CONFLICT (station_id, product, cause) DO UPDATE SET "
                "units = cause_totals.units + 1",
                {unit.station_id, unit.product, cause}));
}

bool mark_confirmed_retests(db::Connection& connection) {
    std::vector<Row> rows;
    // LIKE only narrows the rows, as the text may stand anywhere in the options; the parsed JSON
    // decides.
    if (!connection.execute("SELECT id, options FROM runs WHERE options LIKE '%retest-confirmed%'", {},
                            &rows))
        return false;
    for (const Row& row : rows) {
        if (row.size() != 2) return false;
        // With exceptions off, invalid JSON gives a discarded value, which is not an object, so
        // that run is skipped and the migration goes on.
        const nlohmann::json options = nlohmann::json::parse(text_of(row[1]), nullptr, false);
        if (!options.is_object() || !options.contains("retest-confirmed") ||
            !options["retest-confirmed"].is_string())
            continue;
        const std::string sockets = options["retest-confirmed"].get<std::string>();
        // For "300,310" the first piece spans 0 to 3 and is read as hexadecimal, 768; the second
        // starts at 4, runs to the end at 7 and gives 784; `from` is then 8 and the loop ends.
        for (size_t from = 0; from < sockets.size();) {
            size_t to = sockets.find(',', from);
            if (to == std::string::npos) to = sockets.size();
            const std::string socket = sockets.substr(from, to - from);
            // Advancing before the checks lets a skipped piece move on to the next one.
            from = to + 1;
            char* end = nullptr;
            const long base = std::strtol(socket.c_str(), &end, 16);
            // An empty piece, or one with anything left after its hexadecimal digits, is passed
            // over, and the rest of the list still applies.
            if (socket.empty() || *end != '\0') continue;
            if (!connection.execute("UPDATE units SET retest_confirmed = 1 WHERE run_id = ? AND socket = ?",
                                    {integer_of(row[0]), int64_t{base}}))
                return false;
        }
    }
    return true;
}

}   // namespace report
