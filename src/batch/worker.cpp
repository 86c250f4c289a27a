/*
 * Runs one socket's share of a test plan in a child process and streams what happens to its parent
 * as JSON lines. worker_main reads the job, rebuilds the options and plan from it, opens the
 * bench, probes the card and hands over to run_socket, which calls run_step for each planned step
 * and passes the results to send. Signal handlers do no more than set two flags; run_socket reads
 * them between steps, and the step in progress gets a pointer to the stop flag. The order of
 * worker_main's checks matters: a job that fails one is given up before any step starts.
 */
#include "batch/worker.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/options.h"
#include "batch/plan.h"
#include "batch/plan_options.h"
#include "batch/serial_input.h"
#include "batch/steps.h"
#include "batch/test_plan.h"
#include "chip/registers.h"
#include "platform/batch_bench.h"
#include "report/record_json.h"
#include "report/text.h"

namespace batch {

namespace {

using nlohmann::json;

volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t end_after_step = 0;

// Keeps the first stop signal: a SIGTERM that follows a SIGINT leaves SIGINT in the flag.
void on_stop(int sig) {
    if (stop_signal == 0) stop_signal = sig;
}
void on_end_after_step(int) { end_after_step = 1; }

// The handlers must be in place before the signals are unblocked, because one already pending is
// delivered at that moment and its default action would kill the process. Ignoring SIGPIPE turns a
// write to a closed pipe into an error that send can see, and ignoring SIGXFSZ does the same for a
// write past the file size limit.
void take_signals() {
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &stop, nullptr);
    struct sigaction end {};
    end.sa_handler = on_end_after_step;
    sigemptyset(&end.sa_mask);
    end.sa_flags = SA_RESTART;
    sigaction(end_after_step_signal, &end, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGPIPE, SIGXFSZ}) sigaction(sig, &ignore, nullptr);
    // The station started the worker with these blocked; what came since is taken now.
    sigset_t taken;
    sigemptyset(&taken);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, end_after_step_signal}) sigaddset(&taken, sig);
    sigprocmask(SIG_UNBLOCK, &taken, nullptr);
}

// One event, whole; a station that reads no more (it ended) ends the worker.
void send(const json& event) {
    // The replace handler substitutes invalid UTF-8, where the default would throw. Line breaks
    // inside strings are escaped by dump, so the one appended here is the event's only raw one.
    const std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    size_t done = 0;
    while (done < line.size()) {
        // A pipe may take part of a long line, so the loop goes on from the first byte not yet
        // written.
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(1);
        done += size_t(n);
    }
}

void refuse(const Io& io, const std::string& text) {
    std::fprintf(io.err, "%s: the socket's worker: %s\n", PROGRAM_NAME, report::visible(text).c_str());
}

struct Job {
    std::vector<std::string> args;
    std::string bench;
    uint16_t socket = 0;
    std::vector<BenchCard> cards;
    std::string plan_sha256;
    pid_t station = 0;
};

// Input that ends without a line break is still parsed. Malformed JSON, a missing key or a wrong
// type throws, and all end as false with a message; the job may then be partly filled.
bool read_job(std::FILE* in, Job& job, std::string& message) {
    std::string text;
    for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) text += char(c);
    try {
        const json j = json::parse(text);
        job.args = j.at("args").get<std::vector<std::string>>();
        job.bench = j.at("bench").get<std::string>();
        job.socket = j.at("socket").get<uint16_t>();
        for (const json& card : j.at("cards")) {
            BenchCard c{card.at(0).get<uint16_t>(), {}};
            if (!parse_mac(card.at(1).get<std::string>(), c.mac)) throw std::runtime_error("a card's MAC");
            job.cards.push_back(c);
        }
        job.plan_sha256 = j.at("plan_sha256").get<std::string>();
        job.station = j.at("station").get<pid_t>();
    } catch (const std::exception& e) {
        message = std::string("no job from the station (") + e.what() + ")";
        return false;
    }
    return true;
}

// Counts `from` from 0 while events count plan steps from 1. With five steps and an interruption
// in the third (p = 2), run_socket passes 3 and steps 4 and 5 are reported; after the last step
// nothing is sent. Later iterations are not reported.
void send_not_reached(const std::vector<PlannedStep>& plan, uint32_t iteration, size_t from) {
    for (size_t p = from; p < plan.size(); ++p)
        send({{"event", "not-reached"},
              {"plan_step", p + 1},
              {"step", report::to_json(step_identity(plan[p], iteration))},
              {"reason", "not reached: the run was interrupted"}});
}

// The socket's steps, iteration after iteration, as the station runs them on one PC.
void run_socket(const Options& options, const TestPlan& test_plan, const AdapterInfo& info,
                const std::vector<BenchCard>& cards) {
    const std::vector<PlannedStep> plan = make_plan(test_plan);
    for (uint64_t iteration = 1; options.repeat == 0 || iteration <= options.repeat; ++iteration) {
        for (size_t p = 0; p < plan.size(); ++p) {
            const PlannedStep& planned = plan[p];
            // Tested before the other flag, so a stop wins when both are set; ending after a step
            // returns without not-reached events.
            if (stop_signal != 0) return send_not_reached(plan, uint32_t(iteration), p);
            if (end_after_step != 0) return;
            send({{"event", "step-start"}, {"iteration", iteration}, {"plan_step", p + 1}});
            StepContext context{test_plan,
                                cards,
                                info,
                                uint32_t(iteration),
                                &stop_signal,
                                [&](report::IntervalRecord interval) {
                                    // The interval's identity is taken from the planned step, so
                                    // it matches the step's own record. The lambda holds
                                    // references to this pass's variables and is valid only during
                                    // it.
                                    const report::StepRecord identity =
                                        step_identity(planned, uint32_t(iteration));
                                    interval.test = identity.test;
                                    interval.size_start = identity.size_start;
                                    interval.size_end = identity.size_end;
                                    interval.size_step = identity.size_step;
                                    interval.plan_step = uint32_t(p + 1);
                                    send({{"event", "interval"}, {"interval", report::to_json(interval)}});
                                }};
            report::StepRecord step = run_step(planned, context);
            step.plan_step = uint32_t(p + 1);
            send({{"event", "step"}, {"plan_step", p + 1}, {"step", report::to_json(step)}});
            // The flag is tested too, since a signal may arrive when the step already has another
            // verdict; that step's record has been sent, so reporting starts at the next one.
            if (step.verdict == report::Verdict::Interrupted || stop_signal != 0)
                return send_not_reached(plan, uint32_t(iteration), p + 1);
            if (options.until_fail && step.verdict == report::Verdict::Fail) return;
            // Leaves this iteration only: the next one starts again at the first step, whereas
            // until_fail above ends the whole run.
            if (step.verdict == report::Verdict::Fail && planned.step->stop_on_fail) break;
        }
    }
}

}   // namespace

int worker_main(const Io& io) {
    // The kernel ends the worker with its station; a station that ended before this line
    // is seen by the parent's pid below.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    take_signals();
    Job job;
    std::string text;
    if (!read_job(io.in, job, text)) {
        refuse(io, text);
        return 1;
    }
    // An orphan is given a new parent, so a different pid means the station has gone. The death
    // signal is requested first, which leaves no gap between the two.
    if (getppid() != job.station) return 1;
    std::vector<const char*> argv{PROGRAM_NAME};
    for (const std::string& arg : job.args) argv.push_back(arg.c_str());
    Options options;
    std::string out;
    if (parse_options(int(argv.size()), argv.data(), options, out, text) != Parsed::Run) {
        refuse(io, text);
        return 1;
    }
    TestPlan plan;
    std::vector<std::string> faults;
    // The plan is loaded anew here, so the hash catches one that changed after the station read
    // it.
    if (!load_plan(options, plan, faults) || plan.info.sha256 != job.plan_sha256) {
        refuse(io, "the plan is not the station's any more");
        return 1;
    }
    if (!batch_bench::open_socket(job.bench, job.socket,
                                  options.real_time ? batch_bench::Time::Real : batch_bench::Time::Virtual,
                                  text)) {
        refuse(io, text);
        return 1;
    }
    // Closes the bench on the early return below; on the normal path it calls close a second time,
    // after the explicit call.
    struct BenchClosed {
        ~BenchClosed() { batch_bench::close(); }
    } bench_closed;
    // The card as the station's probe found it, on this PC's own probe.
    adapter_info = AdapterInfo{};
    if (!probe_adapter_at(job.socket)) {
        refuse(io, "no card answers the probe at " + socket_text(job.socket));
        return 1;
    }
    AdapterInfo info = adapter_info;
    info.adapter_count = 1;
    run_socket(options, plan, info, job.cards);
    // The capture is complete once the bench is closed.
    batch_bench::close();
    if (const std::string failure = batch_bench::capture_failure(); !failure.empty())
        send({{"event", "capture-failure"}, {"text", failure}});
    // Exit code 0 says the run was reported to its end, even when steps failed or were
    // interrupted: verdicts travel in the events.
    send({{"event", "end"}});
    return 0;
}

}   // namespace batch
