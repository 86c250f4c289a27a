#include "report/forwarder.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "report/db_target.h"
#include "report/record_json.h"
#include "report/results_db.h"
#include "report/spool.h"

namespace report {

namespace {

using Steady = std::chrono::steady_clock;

// A run as the database has it so far: its sink, and the last event handed to it.
struct Replay {
    std::unique_ptr<ResultsDatabase> sink;
    int64_t at = 0;
};

// The spool is read this many events at a time, and steps go to the database this many in
// a transaction: what the forwarder holds is bounded, however long the backlog.
constexpr size_t events_read = 500;
constexpr size_t batch_steps = 500;

void apply(ResultsDatabase& sink, const Spool::Event& event) {
    const nlohmann::json body = nlohmann::json::parse(event.body);
    if (event.kind == "run-start") sink.run_start(run_info_of(body));
    else if (event.kind == "unit") sink.adapter(unit_of(body));
    else if (event.kind == "unit-end") sink.unit_end(unit_of(body));
    else if (event.kind == "run-end") sink.run_end(run_end_of(body));
}

// Step events read, waiting to go to the database in one transaction.
class StepBatch {
public:
    void add(const Spool::Event& event) {
        const nlohmann::json body = nlohmann::json::parse(event.body);
        units_.push_back(unit_of(body.at("unit")));
        steps_.push_back(step_of(body.at("step")));
        if (first_ == 0) first_ = event.seq;
        last_ = event.seq;
    }
    bool full() const { return steps_.size() >= batch_steps; }
    bool empty() const { return steps_.empty(); }
    int64_t first() const { return first_; }
    int64_t last() const { return last_; }
    void store(ResultsDatabase& sink) const {
        std::vector<UnitStep> batch;
        batch.reserve(steps_.size());
        for (size_t i = 0; i < steps_.size(); ++i) batch.push_back({units_[i], steps_[i]});
        sink.steps(batch);
    }
    void clear() {
        units_.clear();
        steps_.clear();
        first_ = last_ = 0;
    }

private:
    std::vector<UnitRecord> units_;
    std::vector<StepRecord> steps_;
    int64_t first_ = 0, last_ = 0;
};

// A run's events read from the spool and parsed on a thread of their own, ahead of the
// database's writes, and the steps the database has stored deleted from the spool there:
// the forwarder's thread waits only for the database, while this one reads the next batch.
class RunReader {
public:
    // A batch of steps, another event, or the end of what the run has (or a failure).
    struct Item {
        StepBatch steps;
        Spool::Event event;   // kind "" unless another event
        bool end = false;
        std::string failure;   // a record that does not read
    };

    RunReader(Spool& spool, std::string uuid, int64_t after)
        : spool_(spool), uuid_(std::move(uuid)), thread_([this, after] { read(after); }) {}
    // What was stored leaves the spool before the thread ends.
    ~RunReader() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    RunReader(const RunReader&) = delete;
    RunReader& operator=(const RunReader&) = delete;

    Item next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !items_.empty(); });
        Item item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }
    // The database holds the run's steps from `from` to `to` now.
    void stored(int64_t from, int64_t to) {
        {
            std::lock_guard lock(mutex_);
            stored_.emplace_back(from, to);
        }
        changed_.notify_all();
    }

private:
    // Items read ahead: two batches, so that one is ready when the database has the other.
    static constexpr size_t ahead = 2;

    void read(int64_t at) {
        StepBatch batch;
        try {
            for (bool more = true; more && spool_.ok();) {
                const std::vector<Spool::Event> events = spool_.events(uuid_, at, events_read);
                more = events.size() == events_read;
                for (const Spool::Event& event : events) {
                    at = event.seq;
                    if (event.kind == "step") {
                        batch.add(event);
                        if (batch.full() && !hand_over(batch)) return finish();
                        continue;
                    }
                    if (!batch.empty() && !hand_over(batch)) return finish();
                    Item item;
                    item.event = event;
                    if (!hand_over(std::move(item))) return finish();
                }
            }
            if (!batch.empty() && !hand_over(batch)) return finish();
        } catch (const nlohmann::json::exception& e) {
            Item failed;
            failed.failure = e.what();
            hand_over(std::move(failed));
            return finish();
        }
        Item end;
        end.end = true;
        hand_over(std::move(end));
        finish();
    }

    bool hand_over(StepBatch& batch) {
        Item item;
        item.steps = std::move(batch);
        batch.clear();
        return hand_over(std::move(item));
    }

    // False once the forwarder wants no more.
    bool hand_over(Item item) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stop_) return false;
            if (!stored_.empty()) {
                delete_stored(lock);
                continue;
            }
            if (items_.size() < ahead) break;
            changed_.wait(lock);
        }
        items_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }

    // Until the forwarder is done with the run, what it stores leaves the spool.
    void finish() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!stored_.empty()) delete_stored(lock);
            else if (stop_) return;
            else changed_.wait(lock);
        }
    }

    void delete_stored(std::unique_lock<std::mutex>& lock) {
        const auto [from, to] = stored_.front();
        stored_.pop_front();
        lock.unlock();
        spool_.remove_steps(uuid_, from, to);
        lock.lock();
    }

    Spool& spool_;
    const std::string uuid_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_;
    std::deque<std::pair<int64_t, int64_t>> stored_;
    bool stop_ = false;
    std::thread thread_;   // last: it starts once the rest is made
};

}   // namespace

ForwardTiming ForwardTiming::from_environment() {
    ForwardTiming timing;
    const char* text = std::getenv("WXTEST_BATCH_TIMING");
    if (!text) return timing;
    const std::pair<const char*, std::chrono::milliseconds*> keys[] = {{"retry=", &timing.retry_first},
                                                                       {"retry_max=", &timing.retry_max},
                                                                       {"heartbeat=", &timing.heartbeat},
                                                                       {"call=", &timing.call}};
    std::string words(text);
    for (size_t from = 0; from <= words.size();) {
        size_t to = words.find(',', from);
        if (to == std::string::npos) to = words.size();
        const std::string word = words.substr(from, to - from);
        for (const auto& [key, value] : keys) {
            const std::string prefix(key);
            char* end = nullptr;
            if (word.rfind(prefix, 0) != 0) continue;
            const long ms = std::strtol(word.c_str() + prefix.size(), &end, 10);
            if (*end == '\0' && ms > 0) *value = std::chrono::milliseconds(ms);
        }
        from = to + 1;
    }
    return timing;
}

Forwarder::Forwarder(std::string spool_path, std::string target, std::string own_uuid, ForwardTiming timing,
                     std::function<void(const std::string&)> refused)
    : spool_path_(std::move(spool_path)),
      target_(std::move(target)),
      shown_(redact_password(target_)),
      own_uuid_(std::move(own_uuid)),
      timing_(timing),
      on_refused_(std::move(refused)) {}

Forwarder::~Forwarder() { finish(); }

void Forwarder::start() {
    thread_ = std::thread([this] {
        loop();
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
    });
}

void Forwarder::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cue_.notify_one();
}

void Forwarder::finish() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    cue_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Forwarder::finish(const std::function<Steady::time_point()>& until) {
    cutoff_.bring_forward(until());
    {
        std::unique_lock lock(mutex_);
        finishing_ = true;
        cue_.notify_one();
        // The cutoff is looked at again this often: a stop request may bring it forward.
        while (thread_.joinable() && !done_) {
            ended_.wait_for(lock, std::chrono::milliseconds(20));
            cutoff_.bring_forward(until());
        }
    }
    if (thread_.joinable()) thread_.join();
}

bool Forwarder::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

size_t Forwarder::waiting() const {
    Spool spool(spool_path_);
    const size_t runs = spool.runs(shown_).size();
    if (!spool.ok()) {
        std::lock_guard lock(mutex_);
        if (spool_error_.empty()) spool_error_ = spool.error();
    }
    return runs;
}

std::string Forwarder::spool_error() const {
    std::lock_guard lock(mutex_);
    return spool_error_;
}

std::string Forwarder::stored_so_far() const {
    if (!refused() && waiting() != 0) return "in the spool, forwarding to " + shown_;
    return stored();
}

std::string Forwarder::stored() const {
    const size_t runs = waiting();
    // A spool that does not read may hold anything: nothing is said to be stored.
    if (!spool_error().empty()) return "not all stored in " + shown_ + ": the spool could not be read";
    if (runs == 0) return "stored in " + shown_;
    return "stored in the spool; " + std::to_string(runs) + (runs == 1 ? " run waits" : " runs wait") +
           " for " + shown_;
}

void Forwarder::loop() {
    Spool spool(spool_path_, Spool::Role::Writer);
    Spool reading(spool_path_);   // the RunReader's, on its thread
    std::map<std::string, Replay> replays;
    std::chrono::milliseconds backoff = timing_.retry_first;
    Steady::time_point next_beat = Steady::now() + timing_.heartbeat;
    std::string refusal;   // "" when the spool itself failed

    auto failure = [&](const ResultsDatabase& sink) {
        if (sink.outage()) return Pass::Outage;
        refusal = sink.error();
        return Pass::Refused;
    };
    // One pass over the spool: every event not yet handed over, run by run.
    auto pass = [&]() -> Pass {
        bool pending = false;
        for (const Spool::Run& run : spool.runs(shown_)) {
            const bool own = run.uuid == own_uuid_;
            const auto stopping = [&] { return !own && stop_ != nullptr && *stop_ != 0; };
            if (stopping()) continue;
            const bool orphan = !own && !run.ended && !Spool::writer_alive(run);
            if (!own && !run.ended && !orphan) continue;   // another station process's live run
            Replay& replay = replays[run.uuid];
            if (!replay.sink)
                replay.sink =
                    std::make_unique<ResultsDatabase>(target_, false, db::CallLimits{timing_.call, &cutoff_});
            if (!replay.sink->ok()) return failure(*replay.sink);
            bool cut_short = false;
            try {
                RunReader reader(reading, run.uuid, replay.at);
                for (;;) {
                    if (cutoff_.passed()) return Pass::Pending;   // what is left waits in the spool
                    if ((cut_short = stopping())) break;
                    RunReader::Item item = reader.next();
                    if (item.end) break;
                    if (!item.failure.empty()) {
                        refusal = "the spool " + spool_path_ + ": a record of run " + run.uuid +
                                  " does not read: " + item.failure;
                        return Pass::Refused;
                    }
                    if (!item.steps.empty()) {
                        item.steps.store(*replay.sink);
                        if (!replay.sink->ok()) return failure(*replay.sink);
                        replay.at = item.steps.last();
                        reader.stored(item.steps.first(), item.steps.last());
                        continue;
                    }
                    apply(*replay.sink, item.event);
                    if (!replay.sink->ok()) return failure(*replay.sink);
                    replay.at = item.event.seq;
                }
            } catch (const nlohmann::json::exception& e) {
                refusal = "the spool " + spool_path_ + ": a record of run " + run.uuid +
                          " does not read: " + e.what();
                return Pass::Refused;
            }
            if (!reading.ok()) break;   // said below
            spool.give_space_back();
            if (cut_short) continue;   // the rest waits in the spool
            // A run ended before its events were read has them all; one whose writer died
            // has all it will ever have, and is lost to the database unless it ended.
            if (run.ended || orphan) {
                spool.remove(run.uuid);
                replays.erase(run.uuid);
            } else {
                pending = true;
            }
        }
        if (!spool.ok() || !reading.ok()) {
            std::lock_guard lock(mutex_);
            spool_error_ = spool.ok() ? reading.error() : spool.error();
            return Pass::Refused;   // said by whoever asks for spool_error(); nothing to forward
        }
        return pending ? Pass::Pending : Pass::Done;
    };

    // A pass is due at once (the spool may hold runs that wait), then whenever the spool
    // has more; after an outage only when its backoff is over, or at finish().
    const Steady::time_point never = Steady::time_point::max();
    Steady::time_point retry_at = Steady::now();
    for (;;) {
        bool finishing, woken;
        {
            std::unique_lock lock(mutex_);
            cue_.wait_until(lock, std::min(retry_at, next_beat), [&] { return woken_ || finishing_; });
            woken = woken_;
            woken_ = false;
            finishing = finishing_;
        }
        const bool due = finishing || Steady::now() >= retry_at || (woken && retry_at == never);
        if (due) {
            const Pass result = pass();
            if (result == Pass::Refused) {
                {
                    std::lock_guard lock(mutex_);
                    refused_ = true;
                }
                if (on_refused_ && !refusal.empty()) on_refused_(refusal + "; the run waits in the spool");
                return;
            }
            if (result == Pass::Outage) {
                replays.clear();
                retry_at = Steady::now() + backoff;
                backoff = std::min(backoff * 2, timing_.retry_max);
                // A finish asked for while this pass waited on the target has its try: the
                // target is out now, and another wait would only double it.
                std::lock_guard lock(mutex_);
                if (finishing_) return;
            } else {
                retry_at = never;
                backoff = timing_.retry_first;
            }
            // The pass after finish() forwarded all there was, or found the target out.
            if (finishing) return;
        }
        if (Steady::now() >= next_beat) {
            next_beat = Steady::now() + timing_.heartbeat;
            auto own = replays.find(own_uuid_);
            if (own != replays.end() && own->second.sink->ok()) {
                own->second.sink->heartbeat();
                if (!own->second.sink->ok()) retry_at = Steady::now();   // the next pass says what it was
            }
        }
    }
}

}   // namespace report
