// The process's signal handling while the program runs.
//
// Terminating signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and every other catchable one
// whose default action ends the process: SIGUSR1, SIGALRM, the real-time signals, ...)
// only set host_signal_pending; the machine's interrupt points and the console's key
// waits see it and end the program through host_handle_pending_signal(): the adapters
// quieten, the terminal is restored, the exit code is 128 + the signal. A second one while the first still waits ends the
// process at once from the handler, with the terminal restored.
//
// SIGTSTP gives the terminal back to the shell before the process stops and takes it
// again on SIGCONT; the console repaints. Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) restore the terminal with async-signal-safe calls, then take their previous
// course (a handler installed before, or the default action). SIGPIPE and SIGXFSZ are
// ignored: the failing write returns its error to whoever made it.
#pragma once
#include <csignal>

void signals_install();

// The signals a wait for a key must not miss: every one but the faults (which must never
// be held back). A console that blocks holds them back while it looks at its flags and
// lets them through atomically in its wait (ppoll), so one that comes just before the
// wait ends it at once.
sigset_t signals_waking_a_wait();
