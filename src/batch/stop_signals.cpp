#include "batch/stop_signals.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/output_target.h"

namespace batch {

namespace {

constexpr int stopping[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int ignored[] = {SIGPIPE, SIGXFSZ};

volatile std::sig_atomic_t stop_signal = 0;
// Monotonic milliseconds of the first signal, and the window in which others join it.
volatile int64_t first_ms = 0;
int64_t window_ms = 1000;
int64_t limit_ms = 5000;

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);   // async-signal-safe
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

[[noreturn]] void end_now(int sig) {
    output_target::AsideFile::remove_all_now();
    _exit(128 + sig);
}

// From the first signal on the reports have the completion limit, whatever the process
// is doing (a write may wait for ever for a reader that stopped reading).
void start_limit() {
    itimerval limit{};
    limit.it_value.tv_sec = limit_ms / 1000;
    limit.it_value.tv_usec = (limit_ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &limit, nullptr);
}

void on_stop_signal(int sig) {
    if (stop_signal == 0) {
        first_ms = monotonic_ms();
        stop_signal = sig;
        start_limit();
        return;
    }
    if (monotonic_ms() - first_ms <= window_ms) return;   // the same request
    end_now(stop_signal);
}

void on_completion_limit(int) { end_now(stop_signal != 0 ? stop_signal : SIGTERM); }

void read_durations() {
    const char* text = std::getenv("WXTEST_BATCH_SIGNAL_MS");
    long window = 0, limit = 0;
    if (text != nullptr && std::sscanf(text, "%ld,%ld", &window, &limit) == 2 && window > 0 && limit > 0) {
        window_ms = window;
        limit_ms = limit;
    }
}

struct sigaction previous[std::size(stopping) + std::size(ignored) + 1];

}   // namespace

StopSignals::StopSignals() {
    stop_signal = 0;
    first_ms = 0;
    read_durations();
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : stopping) sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = SA_RESTART;
    size_t i = 0;
    for (int sig : stopping) sigaction(sig, &sa, &previous[i++]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : ignored) sigaction(sig, &ignore, &previous[i++]);
    struct sigaction alarm {};
    alarm.sa_handler = on_completion_limit;
    sigemptyset(&alarm.sa_mask);
    sigaction(SIGALRM, &alarm, &previous[i]);
}

StopSignals::~StopSignals() {
    // Once a stop was asked the process ends with that request's code: the handlers stay
    // until it has gone, so a signal of the same request that comes now (GNU timeout's
    // second, a supervisor's repeat) is still taken as one, and one that comes later
    // ends it with the same code; the completion limit still holds what is left (the
    // standard streams flushed at exit may wait for a reader).
    if (stop_signal != 0) return;
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    size_t i = 0;
    for (int sig : stopping) sigaction(sig, &previous[i++], nullptr);
    for (int sig : ignored) sigaction(sig, &previous[i++], nullptr);
    sigaction(SIGALRM, &previous[i], nullptr);
}

const volatile std::sig_atomic_t* StopSignals::flag() { return &stop_signal; }

int StopSignals::signal_number() { return stop_signal; }

std::chrono::milliseconds StopSignals::completion_limit() { return std::chrono::milliseconds(limit_ms); }

// The first signal's time is CLOCK_MONOTONIC's, which is the steady clock's here.
std::optional<std::chrono::steady_clock::time_point> StopSignals::completion_deadline() {
    if (stop_signal == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(first_ms + limit_ms));
}

}   // namespace batch
