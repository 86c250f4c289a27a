// A socket's worker: the process that tests one socket of a fixture on a simulated PC of its
// own, so that the program's diagnostics, whose state is one set of records per process,
// are never shared between sockets. The station starts it (batch/fixture.h) by running its
// own program again with worker_option as the only argument; standard input carries the
// job, one JSON object on one line, and standard output the worker's events, one JSON
// object a line, each written whole:
//
//   job:    {"args": [the station's arguments], "bench": WXTEST_SIM, "socket": BASE,
//            "cards": [[BASE, "MAC"], ...] (every card the station's probe found),
//            "plan_sha256": "...", "station": PID}
//   events: {"event": "step-start", "iteration": I, "plan_step": P}
//           {"event": "interval", "interval": {...}}                  (report/record_json.h)
//           {"event": "step", "plan_step": P, "step": {...}}
//           {"event": "not-reached", "plan_step": P, "step": {...}, "reason": "..."}
//           {"event": "capture-failure", "text": "..."}              (its capture stopped)
//           {"event": "end"}                                           (the last one)
//
// SIGINT, SIGTERM and SIGHUP end the step in progress, as they end the station's; SIGUSR1
// ends the socket's run after it. The worker never outlives its station: the kernel ends it
// when the station ends (PR_SET_PDEATHSIG), and it ends itself when its events cannot be
// written any more.
#pragma once
#include <csignal>
#include <string_view>

#include "batch/batch.h"

namespace batch {

inline constexpr std::string_view worker_option = "--socket-worker";
// The signal that ends a worker's run after its step in progress.
inline constexpr int end_after_step_signal = SIGUSR1;

// The worker's whole life; returns its exit code (0: it sent "end").
int worker_main(const Io& io);

}   // namespace batch
