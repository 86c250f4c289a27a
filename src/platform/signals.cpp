#include "platform/signals.h"
#include "sim/wire_setup.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "platform/host.h"
#include "platform/terminal.h"

volatile std::sig_atomic_t host_signal_pending = 0;

namespace {

// Every catchable signal whose default action ends the process, apart from the faults
// below and the two that are ignored. They all end the program the same way, so no
// stray kill leaves the terminal raw on the alternate screen. The real-time signals
// join them at install time (their numbers are known only at run time).
constexpr int TERMINATING[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM,
                               SIGPROF, SIGXCPU, SIGSYS, SIGTRAP, SIGPOLL, SIGPWR,  SIGSTKFLT};
constexpr int FATAL[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// A write to a pipe whose reader is gone, or past the file-size limit, returns its error
// instead: the capture stops and says so, and the program goes on.
constexpr int IGNORED[] = {SIGPIPE, SIGXFSZ};

struct sigaction previous_fatal[sizeof FATAL / sizeof FATAL[0]];

void on_terminate(int sig) {
    if (host_signal_pending != 0) {
        // The first request has not been served: the program is not reaching its
        // interrupt points. Leave now, with the terminal put back.
        terminal_async_leave();
        _exit(128 + host_signal_pending);
    }
    host_signal_pending = sig;
}

void install(int sig, void (*handler)(int), int flags, struct sigaction* previous) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, previous);
}

void on_stop(int) {
    int saved_errno = errno;
    bool had_terminal = terminal_async_leave();
    // Stop for real, as the default action would: SIGTSTP with its default action,
    // unblocked for the moment of the raise. The process continues here on SIGCONT.
    install(SIGTSTP, SIG_DFL, 0, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    install(SIGTSTP, on_stop, SA_RESTART, nullptr);
    if (had_terminal) terminal_async_reenter();
    errno = saved_errno;
}

void on_continue(int) {
    // Continued after a stop that was not ours (SIGSTOP): the shell may have drawn over
    // the screen.
    terminal_async_request_repaint();
}

void on_fatal(int sig) {
    terminal_async_leave();
    for (size_t i = 0; i < sizeof FATAL / sizeof FATAL[0]; ++i)
        if (FATAL[i] == sig) sigaction(sig, &previous_fatal[i], nullptr);
    // Delivered when this handler returns, to the handler that was there before or to
    // the default action. A fault re-raises itself anyway when the instruction runs again.
    raise(sig);
}

}   // namespace

void signals_install() {
    // SA_RESTART keeps file reads and terminal writes going; the key waits poll with a
    // timeout, which a signal interrupts regardless.
    for (int sig : TERMINATING) install(sig, on_terminate, SA_RESTART, nullptr);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) install(sig, on_terminate, SA_RESTART, nullptr);
    for (int sig : IGNORED) install(sig, SIG_IGN, 0, nullptr);
    install(SIGTSTP, on_stop, SA_RESTART, nullptr);
    install(SIGCONT, on_continue, SA_RESTART, nullptr);
    for (size_t i = 0; i < sizeof FATAL / sizeof FATAL[0]; ++i) {
        struct sigaction previous {};
        install(FATAL[i], on_fatal, SA_RESETHAND | SA_NODEFER, &previous);
        // Installed twice: the course to take afterwards stays the one from before.
        if (previous.sa_handler != on_fatal) previous_fatal[i] = previous;
    }
}

sigset_t signals_waking_a_wait() {
    sigset_t set;
    sigfillset(&set);
    for (int sig : FATAL) sigdelset(&set, sig);
    // Raised by an instruction, like the faults: held back, the kernel would kill instead.
    sigdelset(&set, SIGTRAP);
    sigdelset(&set, SIGSYS);
    return set;
}

void report_capture_failure() {
    if (const std::string& why = wire_extras_failure(); !why.empty())
        std::fprintf(stderr, "wxtest: %s\n", why.c_str());
}

void host_handle_pending_signal() {
    int sig = host_signal_pending;
    if (sig == 0) sig = SIGTERM;   // called without a signal: end as a termination would
    machine_quiesce();
    detach_wire_extras();   // the capture keeps its last frames, a created interface goes
    console_emergency_restore();
    std::fflush(stdout);
    report_capture_failure();
    std::fflush(stderr);
    _exit(128 + sig);
}
