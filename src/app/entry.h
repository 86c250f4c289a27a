#pragma once
#include <cstdint>

// The entry routine: command line, opening screens, probe, optional direct run, main
// menu, final screen reset. Returns the exit code 0, 1 or 2.
int16_t program_main(int argc, const char* const* argv);
