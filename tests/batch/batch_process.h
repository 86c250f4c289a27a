// wxtest-batch as a process, as a script or CI job runs it: standard input from /dev/null,
// no terminal, standard output and standard error kept in files of a scratch directory
// that is also its working directory.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace batch_test {

struct BatchResult {
    int exit_code = -1;   // -1: it did not end normally
    std::string out;      // standard output
    std::string err;      // standard error
};

using ::ScratchDir;

// The binary of this build.
std::string batch_binary();

class BatchProcess {
public:
    // Starts it in dir; bench nullopt leaves WXTEST_SIM unset.
    BatchProcess(const ScratchDir& dir, const std::vector<std::string>& args,
                 std::optional<std::string> bench);
    ~BatchProcess();
    void signal(int sig);
    BatchResult wait();   // until it ends (a generous limit, then it is killed)

private:
    const ScratchDir& dir_;
    pid_t pid_ = -1;
};

BatchResult run_batch(const ScratchDir& dir, const std::vector<std::string>& args,
                      std::optional<std::string> bench = std::nullopt);

// Waits (with a limit) until the scratch file holds text; false on time-out.
bool wait_for_text(const ScratchDir& dir, const std::string& name, const std::string& text,
                   std::chrono::seconds limit = std::chrono::seconds(60));

}   // namespace batch_test
