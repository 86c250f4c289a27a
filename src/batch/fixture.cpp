#include "batch/fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "batch/plan.h"
#include "batch/steps.h"
#include "batch/stop_signals.h"
#include "batch/worker.h"
#include "report/causes.h"
#include "report/record_json.h"

namespace batch {

namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// How long a worker may be silent beyond its step's own time before it counts as lost;
// WXTEST_BATCH_WORKER_MS changes it, for the tests.
std::chrono::milliseconds silence_margin() {
    const char* text = std::getenv("WXTEST_BATCH_WORKER_MS");
    const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 30'000);
}

constexpr std::chrono::milliseconds look_every{100};
// A worker's start (its program, the plan, its PC and the probe) before it says anything.
constexpr std::chrono::milliseconds start_allowance{30'000};

struct Worker {
    size_t socket = 0;
    pid_t pid = -1;
    int events = -1;   // its standard output, read without blocking
    std::string pending;
    bool heard_once = false;   // it sent an event
    bool ended = false;        // it sent "end"
    bool lost = false;         // the station gave up on it; its events are not taken any more
    std::string lost_why;
    // Its last step that ended, iteration and place in the plan (0: none yet).
    uint32_t done_iteration = 1, done_plan_step = 0;
    // Its step in progress, from its step-start to its step.
    std::optional<uint32_t> iteration;
    uint32_t plan_step = 0;
    report::Clock::time_point step_start;
    Steady::time_point heard;
};

// The worker's job line: what it needs beyond its program (batch/worker.h). The arguments
// go through the pipe, never the command line, where anyone would read a password.
std::string job_line(const FixtureJob& job, size_t socket) {
    json cards = json::array();
    for (const BenchCard& card : job.cards) cards.push_back({card.base, mac_text(card.mac)});
    const json line = {{"args", job.args},
                       {"bench", job.bench},
                       {"socket", job.cards[socket].base},
                       {"cards", cards},
                       {"plan_sha256", job.plan.info.sha256},
                       {"station", ::getpid()}};
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// fork and exec of the program itself: the station has threads running (the forwarder),
// and the program's records are one set per process, so the worker is a program of its
// own from its first instruction. Between the two only async-signal-safe calls.
bool start_worker(const FixtureJob& job, size_t socket, Worker& worker) {
    int job_pipe[2], event_pipe[2];
    if (::pipe2(job_pipe, O_CLOEXEC) != 0) return false;
    if (::pipe2(event_pipe, O_CLOEXEC) != 0) {
        ::close(job_pipe[0]);
        ::close(job_pipe[1]);
        return false;
    }
    const std::string option(worker_option);
    char* const argv[] = {const_cast<char*>(PROGRAM_NAME), const_cast<char*>(option.c_str()), nullptr};
    // The signals the worker takes wait, blocked, until it has its handlers: one that came
    // before would end it as a lost worker.
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, end_after_step_signal}) sigaddset(&held, sig);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(job_pipe[0], STDIN_FILENO);
        ::dup2(event_pipe[1], STDOUT_FILENO);
        ::close_range(3, ~0U, 0);
        ::sigprocmask(SIG_SETMASK, &held, nullptr);
        ::execv("/proc/self/exe", argv);
        _exit(127);
    }
    ::close(job_pipe[0]);
    ::close(event_pipe[1]);
    if (pid < 0) {
        ::close(job_pipe[1]);
        ::close(event_pipe[0]);
        return false;
    }
    worker.socket = socket;
    worker.pid = pid;
    worker.events = event_pipe[0];
    worker.heard = Steady::now();
    // A worker that died before it read its job is found at its pipe's end.
    write_all(job_pipe[1], job_line(job, socket));
    ::close(job_pipe[1]);
    ::fcntl(worker.events, F_SETFL, ::fcntl(worker.events, F_GETFL) | O_NONBLOCK);
    return true;
}

std::string exit_text(int status) {
    if (WIFSIGNALED(status)) return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "ended with exit code " + std::to_string(WEXITSTATUS(status));
    return "ended before its last step";
}

class Station {
public:
    Station(const FixtureJob& job, FixtureEvents& events)
        : job_(job), events_(events), plan_(make_plan(job.plan)), margin_(silence_margin()) {}
    ~Station() {
        for (Worker& w : running_) {
            ::kill(w.pid, SIGKILL);
            ::waitpid(w.pid, nullptr, 0);
            ::close(w.events);
        }
    }

    void run() {
        while (next_ < job_.cards.size() || !running_.empty()) {
            start_workers();
            wait_for_events();
            look_at_stop();
            look_at_silence();
            reap();
        }
    }

private:
    void start_workers() {
        if (!ending_ && !stopping_) look_at_stop_reason();
        while (!stopping_ && !ending_ && next_ < job_.cards.size() && running_.size() < job_.parallel) {
            Worker worker;
            const size_t socket = next_++;
            if (!start_worker(job_, socket, worker)) {
                events_.worker_lost(socket, std::string("could not be started: ") + std::strerror(errno));
                continue;
            }
            running_.push_back(std::move(worker));
        }
    }

    void wait_for_events() {
        std::vector<pollfd> fds;
        for (const Worker& w : running_) fds.push_back({w.events, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), int(look_every.count())) <= 0) return;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0) read_events(running_[i]);
    }

    void read_events(Worker& w) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(w.events, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;   // nothing more for now
            if (n == 0) {
                finished_.push_back(w.pid);
                return;
            }
            w.pending.append(buffer, size_t(n));
            for (size_t end; !w.lost && (end = w.pending.find('\n')) != std::string::npos;) {
                const std::string line = w.pending.substr(0, end);
                w.pending.erase(0, end + 1);
                take_event(w, line);
            }
        }
    }

    void take_event(Worker& w, const std::string& line) {
        w.heard = Steady::now();
        w.heard_once = true;
        try {
            const json event = json::parse(line);
            const std::string name = event.at("event").get<std::string>();
            if (name == "step-start") {
                w.iteration = event.at("iteration").get<uint32_t>();
                w.plan_step = event.at("plan_step").get<uint32_t>();
                w.step_start = report::Clock::now();
                events_.step_started(w.socket, *w.iteration, w.plan_step);
            } else if (name == "interval") {
                events_.interval(w.socket, report::interval_of(event.at("interval")));
            } else if (name == "step") {
                report::StepRecord step = report::step_of(event.at("step"));
                step.plan_step = event.at("plan_step").get<uint32_t>();
                w.iteration.reset();
                w.done_iteration = step.iteration;
                w.done_plan_step = step.plan_step;
                events_.step(w.socket, step);
                if (job_.options.until_fail && step.verdict == report::Verdict::Fail) end_the_others(w);
                if (!ending_ && !stopping_) look_at_stop_reason();
            } else if (name == "not-reached") {
                report::StepRecord step = report::step_of(event.at("step"));
                step.plan_step = event.at("plan_step").get<uint32_t>();
                events_.not_reached(w.socket, step, event.at("reason").get<std::string>());
            } else if (name == "capture-failure") {
                events_.capture_failed(w.socket, event.at("text").get<std::string>());
            } else if (name == "end") {
                w.ended = true;
            }
        } catch (const std::exception& e) {
            lose(w, std::string("sent what is no event (") + e.what() + ")");
        }
    }

    // --until-fail: a failing step ends its socket (its worker stops by itself), the
    // others after their step in progress, and no socket starts.
    void end_the_others(const Worker& failed) {
        ending_ = true;
        for (const Worker& w : running_)
            if (w.pid != failed.pid) ::kill(w.pid, end_after_step_signal);
    }

    // The station can keep no more results: every socket ends after its step in progress,
    // and what no socket reached is said to be so.
    void look_at_stop_reason() {
        const std::string reason = events_.stop_reason();
        if (reason.empty()) return;
        ending_ = true;
        not_reached_reason_ = reason;
        for (const Worker& w : running_) ::kill(w.pid, end_after_step_signal);
        for (; next_ < job_.cards.size(); ++next_) report_not_reached(next_, 1, 0, reason);
    }

    // The steps a worker ended without, when the station ended it for a reason: the rest of
    // the iteration it was in, or of the next one when it had ended one.
    void report_left_out(const Worker& w) {
        if (not_reached_reason_.empty()) return;
        uint32_t iteration = w.done_iteration;
        size_t from = w.done_plan_step;
        if (from == plan_.size()) {
            ++iteration;
            from = 0;
        }
        if (job_.options.repeat != 0 && iteration > job_.options.repeat) return;
        report_not_reached(w.socket, iteration, from, not_reached_reason_);
    }

    // A stop signal ends every socket's step in progress; the sockets not started yet
    // are not reached.
    void look_at_stop() {
        if (stopping_ || StopSignals::signal_number() == 0) return;
        stopping_ = true;
        for (const Worker& w : running_) ::kill(w.pid, SIGTERM);
        for (; next_ < job_.cards.size(); ++next_)
            if (!ending_) report_not_reached(next_, 1, 0);
        // The workers have part of the completion limit to end their steps, the reports
        // the rest.
        const auto limit = StopSignals::completion_limit();
        stop_until_ = Steady::now() + limit / 2;
    }

    void look_at_silence() {
        const Steady::time_point now = Steady::now();
        for (Worker& w : running_) {
            if (w.lost) continue;
            if (stopping_ && now > stop_until_) lose(w, "did not end its step after the stop");
            else if (now - w.heard > allowance(w))
                lose(w, "stopped answering for " +
                            std::to_string(
                                std::chrono::duration_cast<std::chrono::seconds>(now - w.heard).count()) +
                            " s");
        }
    }

    // An advanced step is silent between its intervals; the others are short.
    std::chrono::milliseconds allowance(const Worker& w) const {
        if (!w.heard_once) return std::max(margin_, start_allowance);
        if (!w.iteration || w.plan_step == 0 || w.plan_step > plan_.size()) return margin_;
        const PlannedStep& planned = plan_[w.plan_step - 1];
        const uint32_t seconds = planned.test == TestKind::Advanced ? planned.step->seconds : 0;
        return margin_ + std::chrono::seconds(seconds);
    }

    // The station takes nothing more from the worker; it is killed, and reaped at its end.
    void lose(Worker& w, const std::string& why) {
        w.lost = true;
        w.lost_why = why;
        ::kill(w.pid, SIGKILL);
    }

    void reap() {
        for (pid_t pid : finished_) {
            auto w = std::find_if(running_.begin(), running_.end(),
                                  [pid](const Worker& x) { return x.pid == pid; });
            if (w == running_.end()) continue;
            int status = 0;
            while (::waitpid(w->pid, &status, 0) < 0 && errno == EINTR) {}
            ::close(w->events);
            if (!w->lost && !(w->ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
                w->lost = true;
                w->lost_why = exit_text(status);
            }
            if (w->lost) report_lost(*w);
            else report_left_out(*w);
            running_.erase(w);
        }
        finished_.clear();
    }

    void report_lost(const Worker& w) {
        const std::string why = "the socket's worker " + w.lost_why;
        if (w.iteration && w.plan_step >= 1 && w.plan_step <= plan_.size()) {
            report::StepRecord step = step_identity(plan_[w.plan_step - 1], *w.iteration);
            step.plan_step = w.plan_step;
            step.verdict = report::Verdict::Interrupted;
            step.message = why;
            step.cause = report::cause_code(report::CauseId::StationWorkerLost);
            step.start = w.step_start;
            step.end = report::Clock::now();
            events_.step(w.socket, step);
            report_not_reached(w.socket, *w.iteration, w.plan_step, "not reached: " + why);
        }
        events_.worker_lost(w.socket, why);
    }

    void report_not_reached(size_t socket, uint32_t iteration, size_t from,
                            const std::string& reason = "not reached: the run was interrupted") {
        for (size_t p = from; p < plan_.size(); ++p) {
            report::StepRecord step = step_identity(plan_[p], iteration);
            step.plan_step = uint32_t(p + 1);
            events_.not_reached(socket, step, reason);
        }
    }

    const FixtureJob& job_;
    FixtureEvents& events_;
    const std::vector<PlannedStep> plan_;
    const std::chrono::milliseconds margin_;
    std::vector<Worker> running_;
    std::vector<pid_t> finished_;
    size_t next_ = 0;
    bool stopping_ = false;
    bool ending_ = false;
    std::string not_reached_reason_;   // why the sockets ended early, when the station ended them
    Steady::time_point stop_until_;
};

}   // namespace

void run_fixture(const FixtureJob& job, FixtureEvents& events) { Station(job, events).run(); }

unsigned default_parallel(size_t sockets) {
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set))
                                                                   : std::thread::hardware_concurrency();
    cores = std::max(cores, 1u);
    return unsigned(std::min<size_t>(sockets, cores));
}

}   // namespace batch
