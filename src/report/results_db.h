// The results database: every run, its units and their steps as rows, in a SQLite file
// or in a PostgreSQL server a line of stations shares. Every row has a key of the run's own
// (the run's UUID, a unit's socket, a step's sequence number), and a row already there is
// not written again: handing the same events over twice stores them once.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "report/db_connection.h"
#include "report/results.h"
#include "report/schema.h"

namespace report {

// A step and the unit it tested, as a batch of steps holds them.
struct UnitStep {
    const UnitRecord& unit;
    const StepRecord& step;
};

class ResultsDatabase final : public ReportSink {
public:
    // Opens `target` (a file path, or a "postgresql://" or "postgres://" URI handed to
    // libpq unchanged) and creates the schema on first use; a SQLite file of an older
    // schema is migrated, a server's database of an older schema is refused unless
    // `migrate`. A database that cannot be used is a sink whose ok() is false and whose
    // error() names the database and the reason. Every call it makes to the database has
    // the `limits`' deadline.
    ResultsDatabase(const std::string& target, bool migrate, db::CallLimits limits = {});
    ~ResultsDatabase() override;

    void run_start(const RunInfo& run) override;
    void adapter(const UnitRecord& unit) override;
    void step(const UnitRecord& unit, const StepRecord& step) override;
    // Steps of the run in one transaction, as multi-row INSERTs: a forward of many steps
    // costs a few statements per batch rather than a few per step.
    void steps(std::span<const UnitStep> batch);
    void unit_end(const UnitRecord& unit) override;
    void run_end(const RunEnd& end) override;
    // The run's heartbeat and its station's last-seen time, from the database's clock.
    void heartbeat();
    // A station between its runs: Idle, alive (its last-seen time now, by the database's
    // clock); Off, it has quit (its last-seen time its latest run's heartbeat again, as a
    // station that keeps no heartbeat between runs has it). A station with no run yet is
    // not written: false then, and when the database could not be used (see ok()).
    enum class BetweenRuns { Idle, Off };
    bool station_between_runs(const std::string& station, BetweenRuns state);
    bool ok() const override { return error_.empty(); }
    std::string error() const override { return error_; }
    // After a failure: whether it was an outage (try again later) or a refusal.
    bool outage() const { return outage_; }
    const SchemaState& schema() const { return schema_; }
    const std::string& shown() const { return shown_; }

private:
    template <class Body>
    void in_transaction(Body body);
    // Text goes in as valid UTF-8 (which PostgreSQL insists on): a byte of a screen's
    // message or of the bench description that is not is stored as \xNN.
    bool execute(std::string_view sql, std::vector<db::Value> params = {},
                 std::vector<db::Row>* rows = nullptr);
    // The same, with a document's text (visible_document) bound after params.
    bool execute_with_document(std::string_view sql, std::vector<db::Value> params,
                               const std::string& document);
    bool store_steps(std::span<const UnitStep> batch);
    // A one-row INSERT written for each of `rows`, in as few statements as the bound
    // values allow, with `suffix` after each; the rows they return appended to *returned.
    // In PostgreSQL, a value of a column that `types` names a type for is bound as that type.
    bool insert_rows(std::string_view one_row, const std::vector<std::vector<db::Value>>& rows,
                     std::string_view suffix, std::vector<db::Row>* returned,
                     std::span<const std::string_view> types = {});
    std::optional<int64_t> limit_set_id(const std::vector<Measurement>& measurements);
    bool ensure_schema(Migration migration);
    std::optional<int64_t> plan_id(const PlanInfo& plan);
    std::optional<int64_t> unit_id(const UnitRecord& unit);
    bool require_run();
    void fail(const std::string& reason, bool outage);

    std::string shown_;
    std::unique_ptr<db::Connection> connection_;
    std::optional<int64_t> run_id_, station_id_;
    RunInfo run_;
    std::map<uint16_t, int64_t> unit_ids_;           // by socket
    std::map<std::string, int64_t> limit_set_ids_;   // by signature
    uint32_t steps_ = 0;
    std::optional<std::string> reason_;   // a refusal of this sink's own, not the database's
    std::string error_;
    bool outage_ = false;
    SchemaState schema_;
};

// The database as a sink of the batch's events.
std::unique_ptr<ReportSink> open_results_db(const std::string& target);

// Brings the database's schema up to this program's, whichever database it is; the message
// says what was done, or why not.
bool migrate_results_db(const std::string& target, std::string& message);

// A new run UUID (version 4, random), as 36 characters of lower-case hex and dashes.
std::string new_run_uuid();

}   // namespace report
