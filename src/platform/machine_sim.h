// The machine services (platform/machine.h) and the machine half of platform/host.h,
// realised over one simulated PC. The PC is attached by whoever builds it (the host's
// main, a test's SimBench); with none attached every port reads 0xFF and every other
// service does nothing, so nothing crashes.
#pragma once

class SimPc;

// Makes pc the machine behind the services; nullptr detaches. The PC must outlive the
// attachment.
void machine_attach(SimPc* pc);
SimPc* machine_pc();
