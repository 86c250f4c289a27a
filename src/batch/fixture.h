// A fixture's sockets tested at once: each socket's steps run in a worker process of its
// own (batch/worker.h), on a simulated PC that holds that socket's card alone, as a fixture
// has a test PC per socket. The station starts the workers, up to `parallel` at a time in
// socket order, and hands on what each reports as it arrives; it owns every output. A
// worker that dies, or is silent for longer than its step's time and a margin, is lost:
// its step in progress is interrupted with cause station.worker-lost, and the other
// sockets go on. A stop signal (batch/stop_signals.h) ends every socket's step in progress;
// with --until-fail a failing step ends its socket, and every other socket ends after its
// step in progress.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "batch/identity.h"
#include "batch/options.h"
#include "batch/test_plan.h"
#include "report/results.h"

namespace batch {

struct FixtureJob {
    const Options& options;
    const TestPlan& plan;
    std::vector<std::string> args;   // the station's own arguments, for its workers
    std::string bench;               // WXTEST_SIM
    std::vector<BenchCard> cards;    // every card the probe found, in socket order: each is tested
    unsigned parallel = 1;           // sockets at once
};

// What the sockets report, handed on as it arrives; socket is an index into the job's cards.
class FixtureEvents {
public:
    virtual ~FixtureEvents() = default;
    virtual void step_started(size_t socket, uint32_t iteration, uint32_t plan_step) = 0;
    virtual void interval(size_t socket, const report::IntervalRecord& interval) = 0;
    // plan_step is set; seq is the station's to give.
    virtual void step(size_t socket, report::StepRecord step) = 0;
    virtual void not_reached(size_t socket, const report::StepRecord& step, const std::string& reason) = 0;
    // After the record of the step it interrupted, if one was in progress.
    virtual void worker_lost(size_t socket, const std::string& why) = 0;
    // Its capture file stopped before its end (a write failed).
    virtual void capture_failed(size_t socket, const std::string& why) = 0;
    // Asked before the first socket starts and after every step: not "" once the station
    // must test nothing more (its results could not be kept). Every socket then ends after
    // its step in progress, and what none reached is reported with this as the reason.
    virtual std::string stop_reason() { return ""; }
};

// Every socket of the job, until each has ended.
void run_fixture(const FixtureJob& job, FixtureEvents& events);

// Sockets at once when --parallel does not say: every socket, up to the host's cores.
unsigned default_parallel(size_t sockets);

}   // namespace batch
