/*
 * Keeps the figures for metrics and health current through one reader thread, which reads the
 * counts and merges them into figures_ under mutex_. start() launches the thread, figures() hands
 * out copies, and the destructor stops and joins it. changed_ signals both a finished read and the
 * stop.
 */
#include "line/snapshot.h"

#include <algorithm>

namespace line {
namespace {

void raise_to(Counters& counters, const std::vector<UnitCount>& read) {
    for (const UnitCount& count : read) {
        // A new key starts at 0, and later reads only raise it: with 120 shown and 90 read, 120
        // stays.
        int64_t& shown = counters[{count.station, count.product, count.label}];
        shown = std::max(shown, count.count);
    }
}

}   // namespace

void take_read(MetricsFigures& figures, const LineCounts& read) {
    figures.read = true;
    figures.database_up = true;
    figures.reason.clear();
    raise_to(figures.units, read.units);
    raise_to(figures.first_tests, read.first_tests);
    raise_to(figures.failures, read.causes);
    figures.stations = read.stations;
}

void take_failure(MetricsFigures& figures, const std::string& reason) {
    figures.database_up = false;
    figures.reason = reason;
}

MetricsSnapshot::~MetricsSnapshot() {
    {
        // Set under the lock, so the reader cannot miss the wake-up between its check and its
        // wait.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // A read in progress ends by its calls' deadline.
    if (reader_.joinable()) reader_.join();
}

void MetricsSnapshot::start() {
    reader_ = std::thread([this] { read_every_period(); });
}

MetricsFigures MetricsSnapshot::figures(std::chrono::milliseconds first_read) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, first_read, [this] { return first_read_done_; })) {
        MetricsFigures none = figures_;
        take_failure(none, "the database has not answered the first read yet");
        return none;
    }
    return figures_;
}

void MetricsSnapshot::read_every_period() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Unlocked during the database read, so a slow one does not block figures().
        lock.unlock();
        LineCounts read;
        const std::optional<Unavailable> unavailable = db_.counts(read);
        lock.lock();
        if (unavailable) take_failure(figures_, unavailable->reason);
        else take_read(figures_, read);
        first_read_done_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, period_, [this] { return stopping_; });
    }
}

}   // namespace line
