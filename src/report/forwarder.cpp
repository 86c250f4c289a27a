#include "report/forwarder.h"

#include <cstdlib>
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
            StepBatch batch;
            // The batch's steps stored: they leave the spool, and the run is that far.
            auto flush = [&] {
                if (batch.empty()) return true;
                batch.store(*replay.sink);
                if (!replay.sink->ok()) return false;
                replay.at = batch.last();
                spool.remove_steps(run.uuid, batch.first(), batch.last());
                batch.clear();
                return true;
            };
            try {
                for (bool more = true; more && !cut_short;) {
                    const std::vector<Spool::Event> events =
                        spool.events(run.uuid, batch.empty() ? replay.at : batch.last(), events_read);
                    more = events.size() == events_read;
                    for (const Spool::Event& event : events) {
                        if (cutoff_.passed()) return Pass::Pending;   // what is left waits in the spool
                        if ((cut_short = stopping())) break;
                        if (event.kind == "step") {
                            batch.add(event);
                            if (batch.full() && !flush()) return failure(*replay.sink);
                            continue;
                        }
                        if (!flush()) return failure(*replay.sink);
                        apply(*replay.sink, event);
                        if (!replay.sink->ok()) return failure(*replay.sink);
                        replay.at = event.seq;
                    }
                }
                if (!cut_short && !flush()) return failure(*replay.sink);
            } catch (const nlohmann::json::exception& e) {
                refusal = "the spool " + spool_path_ + ": a record of run " + run.uuid +
                          " does not read: " + e.what();
                return Pass::Refused;
            }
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
        if (!spool.ok()) {
            std::lock_guard lock(mutex_);
            spool_error_ = spool.error();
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
