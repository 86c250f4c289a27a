// What /metrics and /healthz answer with: the line's counts, read from the database by a
// thread of their own every period (the first read at once), so that a scrape or a health
// probe is answered at once whatever the database does. While the database is away the
// last counts read are kept, said to be so by database_up; a published counter never goes
// down while the server runs.
#pragma once
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "line/line_db.h"

namespace line {

// (station, product, verdict or cause) -> units
using Counters = std::map<std::tuple<std::string, std::string, std::string>, int64_t>;

struct MetricsFigures {
    bool read = false;          // whether the database was ever read
    bool database_up = false;   // whether the latest read was whole
    std::string reason;         // why it was not, when it was not
    Counters units, first_tests, failures;
    std::vector<Station> stations;
};

// Takes a read into the figures: each counter at the larger of what it showed and what was
// read. The database's totals are counted once and never revised, so they only grow; a
// database put back from an older copy still never shows a counter lower while the server
// runs.
void take_read(MetricsFigures& figures, const LineCounts& read);
// Takes a read that failed: the counts stay, the database is down for `reason`.
void take_failure(MetricsFigures& figures, const std::string& reason);

class MetricsSnapshot {
public:
    MetricsSnapshot(const LineDb& db, std::chrono::milliseconds period) : db_(db), period_(period) {}
    ~MetricsSnapshot();
    MetricsSnapshot(const MetricsSnapshot&) = delete;
    MetricsSnapshot& operator=(const MetricsSnapshot&) = delete;

    // Starts reading: the first read at once, then one every period.
    void start();
    // The figures of the latest read; before the first read has ended, waits for it up to
    // `first_read` (a read that has not ended by then is a database down).
    MetricsFigures figures(std::chrono::milliseconds first_read) const;

private:
    void read_every_period();

    const LineDb& db_;
    const std::chrono::milliseconds period_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    MetricsFigures figures_;
    bool first_read_done_ = false;
    bool stopping_ = false;
    std::thread reader_;
};

}   // namespace line
