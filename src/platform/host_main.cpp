// The process: the simulated bench from WXTEST_SIM, the PC in real time, the signal
// handlers, the terminal as the console, then the program.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/entry.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/machine_sim.h"
#include "platform/output_target.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "sim/pc.h"
#include "sim/wire_setup.h"

int main(int argc, char** argv) {
    // The user's character set for the terminal; numbers keep the plain C formatting.
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");

    // The host's interface is opened and the capture file looked at before anything is
    // drawn, so a refusal is a plain message in the shell; the capture file is made only
    // once the terminal has passed its checks, so a usage text or a refusal leaves an
    // existing file as it was.
    output_target::open_closed_standard_fds();
    std::string error;
    const char* text = std::getenv("WXTEST_SIM");
    std::unique_ptr<SimPc> bench = build_sim_bench(text != nullptr ? text : "", TimeMode::Real, error);
    if (!bench) {
        std::fprintf(stderr, "wxtest: %s\n", error.c_str());
        return 1;
    }
    SimPc& pc = *bench;
    machine_attach(&pc);
    signals_install();
    terminal_console_install();
    terminal_before_first_draw(start_wire_capture);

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
