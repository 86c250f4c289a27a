// wxtest-batch: the program's diagnostics on every adapter of the bench, unattended, with
// verdicts a script reads.
#pragma once
#include <cstdio>

namespace batch {

struct Io {
    std::FILE* in = stdin;     // serial numbers with --serial -
    std::FILE* out = stdout;   // the table, or JSON Lines with --json -
    std::FILE* err = stderr;   // messages; the progress line when it is a terminal
};

// The whole run; returns the exit code. The bench comes from WXTEST_SIM.
int batch_main(int argc, const char* const* argv, const Io& io = {});

}   // namespace batch
