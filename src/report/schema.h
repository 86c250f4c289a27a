// The results database's schema and its versions: each version's statements in order, a
// fresh database brought to the newest at once, and an older one migrated in place, in the
// transaction that opens it. A SQLite file is a station's own and is migrated on first use;
// a PostgreSQL database is shared by a line's stations and is migrated only when asked
// (--migrate), so that one upgraded station never locks the others out.
#pragma once
#include <chrono>
#include <string>

namespace report {

namespace db {
class Connection;
}

// The version of the schema this program writes.
constexpr int results_schema_version = 6;

// A running run whose heartbeat is older than this is lost: the threshold of the view
// run_states, which plain SQL reads, and the line view's unless it is told another.
constexpr std::chrono::seconds lost_after_default{60};

// The state of run `r` now: what its station said last (running, ended, interrupted), and
// lost for a running run whose heartbeat is older than `lost_after` by the database's
// clock. The view run_states is made from it, and every page and metric of the line view.
std::string run_state_sql(const db::Connection& connection, std::chrono::seconds lost_after);

enum class Migration { OnFirstUse, WhenAsked, Now };

struct SchemaState {
    int found = 0;   // the version the database had (0: none, a fresh database)
    int now = 0;     // the version it has now
};

// The units' retest numbers and the summary tables counted again from the rows, as the
// migration to version 5 counts them: for rows written without them (a benchmark's copies).
bool recount_summaries_from_rows(db::Connection& connection);

// Inside an open transaction: creates or migrates the schema as `migration` allows; false
// with the reason (naming both versions, and the command that migrates) otherwise. `shown`
// is the database as a message names it, without its password.
// `up_to` stops at an older version, as a station of that version made or migrated the
// database: the migrations' tests start from there.
bool ensure_schema(db::Connection& connection, Migration migration, const std::string& shown,
                   SchemaState& state, std::string& reason, int up_to = results_schema_version);

}   // namespace report
