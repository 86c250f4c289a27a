// The long run of bench_run_page_memory, made apart from the figures' printing (whose report()
// would hide the records' namespace).
#include "bench_long_run_db.h"

#include <sqlite3.h>

#include <cstdio>

#include "report/record_fields.h"
#include "report/results_db.h"

namespace {

// Each step stores one counter per name, so this list's length sets how many counters a step's row
// carries.
constexpr const char* counter_names[] = {"TX Size",     "TX Count",    "RX Size",     "RX Count",
                                         "HW CRC",      "TX Colli",    "Exce Col",    "SOFT CRC",
                                         "FIFO Over",   "AligmentErr", "PhysicalErr", "WatchDog",
                                         "Late Collis", "Multicast F", "Runt Frame"};
constexpr uint16_t lengths[] = {60, 124, 252, 508, 1020, 1276, 1514};

// Step i of the long run: advanced, in modes 1-6 over seven lengths, every 97th failing.
report::StepRecord long_run_step(uint32_t i) {
    // The step depends on i alone, apart from its clock times. Step 97, for example, runs in mode
    // 2 (97 % 6 = 1) at length 1514 (97 % 7 = 6) and fails. As 6 and 7 share no factor, all 42
    // pairs of mode and length come up before one repeats.
    report::StepRecord step;
    step.seq = i;
    step.iteration = i;
    step.test = "advanced";
    step.mode = static_cast<uint16_t>(i % 6 + 1);
    step.size_start = step.size_end = lengths[i % 7];
    step.size_step = 1;
    const bool failed = i % 97 == 0;
    step.verdict = failed ? report::Verdict::Fail : report::Verdict::Pass;
    step.message = failed ? "HW CRC 3 > 0" : "PASS";
    step.start = step.end = report::Clock::now();
    // A failing step holds 3 in all its counters, though its message names only HW CRC.
    for (const char* name : counter_names) step.counters.push_back({name, failed ? 3u : 0u});
    // Cycles through 41 values from 0.95 to 0.99; step 97 gets 0.965.
    step.ratio = 0.95 + 0.001 * (i % 41);
    step.tx_bytes = step.rx_bytes = uint64_t{step.size_start} * 1000;
    step.elapsed_ms = 1000;
    // The outcome follows the step's verdict, not its ratio, which stays above 0.9 even when the
    // step fails.
    step.measurements.push_back({"ratio",
                                 step.ratio,
                                 "ratio",
                                 {0.9, std::nullopt, 0.96, std::nullopt},
                                 failed ? report::Outcome::Fail : report::Outcome::Pass});
    return step;
}

// Runs a prepared insert once with these values, so one statement serves all the rows. The reset
// comes first because SQLite refuses to bind to a statement that has been stepped and not reset.
bool bind_all(sqlite3_stmt* statement, const std::vector<report::db::Value>& values) {
    sqlite3_reset(statement);
    for (size_t i = 0; i < values.size(); ++i) {
        // SQLite numbers its parameters from 1, so values[0] goes to parameter 1.
        const int at = static_cast<int>(i + 1);
        int result = SQLITE_OK;
        if (const auto* n = std::get_if<int64_t>(&values[i])) result = sqlite3_bind_int64(statement, at, *n);
        else if (const auto* d = std::get_if<double>(&values[i]))
            result = sqlite3_bind_double(statement, at, *d);
        else if (const auto* t = std::get_if<std::string>(&values[i]))
            result = sqlite3_bind_text(statement, at, t->data(), int(t->size()), SQLITE_TRANSIENT);
        else result = sqlite3_bind_null(statement, at);
        if (result != SQLITE_OK) return false;
    }
    return sqlite3_step(statement) == SQLITE_DONE;
}

// The run's row and its unit as the results database writes them, then its steps (their counters
// in their rows) and measurements by the same statements, in one transaction, their keys counted here.
}   // namespace

bool make_long_run(const std::string& database, uint32_t step_count) {
    // A -wal left from an earlier database could be taken for part of the new one, so all three
    // files go. A file that is absent is no error here.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((database + suffix).c_str());
    {
        // The sink lives only in this block, so it is destroyed before the same file is opened
        // directly below.
        auto sink = report::open_results_db(database);
        report::RunInfo run;
        run.program_version = "bench";
        run.station = "st-long";
        run.start = report::Clock::now();
        const report::AdapterRecord adapter{0x300, "02:00:57:58:73:00", "word", "SN-LONG"};
        sink->run_start(run);
        sink->adapter(adapter);
        report::RunEnd end;
        end.verdict = report::Verdict::Fail;
        end.exit_code = 16;
        end.end = report::Clock::now();
        sink->run_end(end);
        if (!sink->ok()) return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) return false;
    // A reader of the results database reads it beside its -wal and -shm, which stay.
    int persist_wal = 1;
    // Without this, the last connection to close a database in WAL mode deletes both files.
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist_wal);
    // The single quotes are part of the string, which makes it an SQL text literal.
    const std::string now = "'2027-01-01T00:00:00.000Z'";
    sqlite3_stmt *steps = nullptr, *measurements = nullptr;
    const std::string step_sql = report::write_statement("steps", report::step_fields, report::AtInsert, now),
                      measurement_sql = report::write_statement("measurements", report::measurement_fields,
                                                                report::AtInsert, now);
    // The chain stops at the first failure and leaves the later statements null, which
    // sqlite3_finalize accepts.
    bool good = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(db, step_sql.c_str(), -1, &steps, nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(db, measurement_sql.c_str(), -1, &measurements, nullptr) == SQLITE_OK;
    int64_t run_id = 0, unit_id = 0;
    sqlite3_stmt* keys = nullptr;
    // The file is new and holds one run with one adapter, so the first row gives the keys that the
    // steps refer to.
    good = good &&
           sqlite3_prepare_v2(db, "SELECT r.id, u.id FROM runs r JOIN units u ON u.run_id = r.id", -1, &keys,
                              nullptr) == SQLITE_OK &&
           sqlite3_step(keys) == SQLITE_ROW;
    if (good) {
        run_id = sqlite3_column_int64(keys, 0);
        unit_id = sqlite3_column_int64(keys, 1);
    }
    sqlite3_finalize(keys);
    for (uint32_t i = 1; good && i <= step_count; ++i) {
        const report::StepRecord step = long_run_step(i);
        good = bind_all(steps, report::written_values(report::step_fields, report::AtInsert,
                                                      report::StepRow{run_id, unit_id, i, step}));
        // Read before the measurements go in, since each insert on this connection replaces the
        // last rowid.
        const int64_t step_id = sqlite3_last_insert_rowid(db);
        for (size_t m = 0; good && m < step.measurements.size(); ++m)
            good = bind_all(
                measurements,
                report::written_values(report::measurement_fields, report::AtInsert,
                                       report::MeasurementRow{step_id, int64_t(m), step.measurements[m]}));
    }
    // Printed before the calls below, which could replace the connection's error message.
    if (!good) std::fprintf(stderr, "bench_run_page_memory: %s\n", sqlite3_errmsg(db));
    // Both must be finalized before the close, as sqlite3_close refuses a connection with
    // statements outstanding.
    for (sqlite3_stmt* statement : {steps, measurements}) sqlite3_finalize(statement);
    // After a failure nothing is committed, and closing the connection rolls the steps and
    // measurements back; the run and its unit, written earlier by the sink, stay in the file.
    good = good && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return good;
}
