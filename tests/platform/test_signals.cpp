// The process's signals: a terminating signal ends the program at its next key wait or
// interrupt point with 128 + the signal; fatal signals keep their course.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

#include <unistd.h>

#include "platform/console.h"
#include "platform/headless.h"
#include "platform/host.h"
#include "platform/keys.h"
#include "platform/machine.h"
#include "platform/signals.h"
#include "support/sim_bench.h"

namespace {

// Each case runs in a child process (gtest death tests), so the handlers never stay in
// the test runner.

// Every catchable signal whose default action ends the process.
std::vector<int> terminating_signals() {
    std::vector<int> s = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,  SIGVTALRM,
                          SIGPROF, SIGXCPU, SIGSYS, SIGTRAP, SIGPOLL, SIGPWR,  SIGSTKFLT};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) s.push_back(sig);
    return s;
}

TEST(Signals, TerminatingSignalsEndTheProgramAtTheNextKeyWait) {
    for (int sig : terminating_signals()) {
        EXPECT_EXIT(
            {
                signals_install();
                HeadlessConsole con;
                con.key('a');
                raise(sig);
                // The handler only records it.
                if (host_signal_pending != sig) std::_Exit(98);
                con_get_key();
                std::_Exit(97);
            },
            testing::ExitedWithCode(128 + sig), "")
            << sig;
    }
}

// A write to a pipe with no reader, or past the file-size limit, fails with its error
// and the program goes on.
TEST(Signals, BrokenPipeAndFileSizeLimitAreIgnored) {
    EXPECT_EXIT(
        {
            signals_install();
            raise(SIGPIPE);
            raise(SIGXFSZ);
            int fds[2];
            if (pipe(fds) != 0) std::_Exit(96);
            close(fds[0]);
            const ssize_t n = write(fds[1], "x", 1);
            std::_Exit(n < 0 && errno == EPIPE && host_signal_pending == 0 ? 0 : 97);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Signals, AKeyPollInABusyLoopSeesTheSignal) {
    EXPECT_EXIT(
        {
            signals_install();
            HeadlessConsole con;
            con.key_after_ms(PC_ESC, 60000);
            for (int i = 0; i < 1000; ++i) {
                if (i == 10) raise(SIGTERM);
                if (con_key_ready()) break;
            }
            std::_Exit(97);
        },
        testing::ExitedWithCode(128 + SIGTERM), "");
}

TEST(Signals, APortAccessOfTheSimulatedPcSeesTheSignal) {
    EXPECT_EXIT(
        {
            signals_install();
            SimBench bench;
            raise(SIGINT);
            for (int i = 0; i < 1000; ++i) port_in8(0x300);
            std::_Exit(97);
        },
        testing::ExitedWithCode(128 + SIGINT), "");
}

TEST(Signals, ASecondSignalWhileTheFirstWaitsEndsAtOnce) {
    EXPECT_EXIT(
        {
            signals_install();
            raise(SIGINT);
            raise(SIGTERM);   // nothing served the first: the handler ends the process
            std::_Exit(97);
        },
        testing::ExitedWithCode(128 + SIGINT), "");
}

TEST(Signals, FatalSignalsKeepTheirDefaultCourse) {
    const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    for (int sig : signals) {
        EXPECT_EXIT(
            {
                std::signal(sig, SIG_DFL);   // whatever a sanitizer put there
                signals_install();
                signals_install();   // twice: still no loop back into the handler
                raise(sig);
                std::_Exit(97);
            },
            testing::KilledBySignal(sig), "")
            << sig;
    }
}

void earlier_handler(int sig) { std::_Exit(40 + sig); }

TEST(Signals, FatalSignalsGoOnToAHandlerInstalledBefore) {
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, earlier_handler);
            signals_install();
            raise(SIGSEGV);
            std::_Exit(97);
        },
        testing::ExitedWithCode(40 + SIGSEGV), "");
}

}   // namespace
