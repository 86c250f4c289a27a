// How wxtest-batch takes the signals a person or a supervisor sends. SIGINT, SIGTERM and
// SIGHUP ask the run to stop: the step in progress ends, the reports are completed with
// what was done. Signals that come within the same request window of the first (GNU
// timeout signals the program and then its process group, so it is hit twice at once)
// are the same request; one that comes later ends the process at once, with no report
// file left half-written (the aside files are removed). Completing the reports after a
// stop request takes at most the completion limit; then the process ends with 128 + n
// anyway, its aside files removed (the limit runs from the first signal, so a write that
// waits for ever cannot hold the process). SIGPIPE and SIGXFSZ never end it: the write that failed
// returns its error, and that output alone stops.
//
// The two durations are 1 s and 5 s; WXTEST_BATCH_SIGNAL_MS="WINDOW,LIMIT" (milliseconds)
// changes them, for the tests.
#pragma once
#include <chrono>
#include <csignal>
#include <optional>

namespace batch {

class StopSignals {
public:
    StopSignals();    // installs the handlers
    ~StopSignals();   // puts back what was there, unless a stop was asked
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Non-zero once a stop was asked: the first signal's number.
    static const volatile std::sig_atomic_t* flag();
    static int signal_number();
    // The completion limit; a run's end without a stop has as long for its last reports.
    static std::chrono::milliseconds completion_limit();
    // Once a stop was asked: when the completion limit ends the process.
    static std::optional<std::chrono::steady_clock::time_point> completion_deadline();
};

}   // namespace batch
