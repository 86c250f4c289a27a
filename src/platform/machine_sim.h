// The machine services (platform/machine.h) and the machine half of platform/host.h,
// realised over one simulated PC. The PC is attached by whoever builds it (the host's
// main, a test's SimBench); with none attached every port reads 0xFF and every other
// service does nothing, so nothing crashes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class SimPc;
enum class TimeMode;

// Makes pc the machine behind the services; nullptr detaches. The PC must outlive the
// attachment.
void machine_attach(SimPc* pc);
SimPc* machine_pc();

// The bench a WXTEST_SIM text describes (empty: the default bench), with its host interface
// opened and its capture file looked at (made by start_wire_capture() once the program will
// run); nullptr and a message naming the word or the file when it
// cannot be had. Not attached yet. Both programs build their bench here, so they accept
// and refuse the same texts with the same messages.
std::unique_ptr<SimPc> build_sim_bench(std::string_view wxtest_sim, TimeMode mode, std::string& error);
