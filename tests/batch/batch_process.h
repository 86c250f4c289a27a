// wxtest-batch as a process, as a script or CI job runs it: standard input from /dev/null,
// no terminal, standard output and standard error kept in files of a scratch directory
// that is also its working directory.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// How the process is started beyond its arguments, as shells and supervisors start it.
struct Launch {
    std::optional<std::string> bench;               // WXTEST_SIM; nullopt: unset
    std::optional<unsigned long> file_size_limit;   // ulimit -f, in bytes
    bool close_stdout = false;                      // >&-
    bool close_stderr = false;                      // 2>&-
    bool stdout_reader_gone = false;                // standard output a pipe nobody reads any more
    bool stderr_reader_gone = false;                // standard error so
    std::string stdout_file;   // standard output a file of the scratch directory (a named pipe)
    std::vector<std::pair<std::string, std::string>> environment;
    std::string binary;   // "": wxtest-batch

    Launch& with_bench(std::string text) { return bench = std::move(text), *this; }
    Launch& with_file_size_limit(unsigned long bytes) { return file_size_limit = bytes, *this; }
    Launch& with_closed_stdout_and_stderr() { return close_stdout = close_stderr = true, *this; }
    Launch& with_stdout_reader_gone() { return stdout_reader_gone = true, *this; }
    Launch& with_stderr_reader_gone() { return stderr_reader_gone = true, *this; }
    Launch& with_stdout_to(std::string name) { return stdout_file = std::move(name), *this; }
    Launch& with_environment(std::string name, std::string value) {
        environment.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Launch& with_binary(std::string path) { return binary = std::move(path), *this; }
};

class BatchProcess {
public:
    // Starts it in dir; bench nullopt leaves WXTEST_SIM unset.
    BatchProcess(const ScratchDir& dir, const std::vector<std::string>& args,
                 std::optional<std::string> bench);
    BatchProcess(const ScratchDir& dir, const std::vector<std::string>& args, const Launch& launch);
    pid_t pid() const { return pid_; }
    ~BatchProcess();
    void signal(int sig);
    BatchResult wait();   // until it ends (a generous limit, then it is killed)

private:
    const ScratchDir& dir_;
    pid_t pid_ = -1;
};

BatchResult run_batch(const ScratchDir& dir, const std::vector<std::string>& args,
                      std::optional<std::string> bench = std::nullopt);

BatchResult run_launched(const ScratchDir& dir, const std::vector<std::string>& args, const Launch& launch);

// A JSON Lines report read back: every line parsed (a line that does not parse throws).
std::vector<nlohmann::json> json_lines(const std::string& text);
// The lines of one event, in order.
std::vector<nlohmann::json> events(const std::vector<nlohmann::json>& lines, const std::string& name);

// A recorded command_line's arguments after the program's name (its words hold no blanks).
std::vector<std::string> command_arguments(const std::string& command_line);

// Waits (with a limit) until the scratch file holds text; false on time-out.
bool wait_for_text(const ScratchDir& dir, const std::string& name, const std::string& text,
                   std::chrono::seconds limit = std::chrono::seconds(60));

}   // namespace batch_test
