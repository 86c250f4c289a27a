// The process: the simulated bench from WXTEST_SIM, the PC in real time, the signal
// handlers, the terminal as the console, then the program.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/entry.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/machine_sim.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "sim/bench_config.h"
#include "sim/pc.h"
#include "sim/wire_setup.h"

int main(int argc, char** argv) {
    // The user's character set for the terminal; numbers keep the plain C formatting.
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");

    BenchConfig bench;
    std::string error;
    const char* text = std::getenv("WXTEST_SIM");
    if (!parse_bench_config(text != nullptr ? text : "", bench, error)) {
        std::fprintf(stderr, "wxtest: %s\n", error.c_str());
        return 1;
    }

    SimPc pc(bench, TimeMode::Real);
    // The capture file and the host's interface are opened before anything is drawn, so a
    // refusal is a plain message in the shell.
    if (!attach_wire_extras(pc, bench, error)) {
        // The message may echo a file or interface name from WXTEST_SIM.
        std::fprintf(stderr, "wxtest: %s\n", printable(error).c_str());
        return 1;
    }
    machine_attach(&pc);
    signals_install();
    terminal_console_install();

    const int code = program_main(argc, argv);

    // The program resets the screen at its end; the terminal goes back to the shell here
    // at the latest, before the process's standard output is flushed.
    con_end();
    machine_attach(nullptr);
    detach_wire_extras();
    std::fflush(stdout);
    report_capture_failure();
    return code;
}
