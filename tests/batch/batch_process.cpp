/*
 * Starts wxtest-batch in a child process for the tests and turns its end into an exit code and two
 * texts. A Launch goes into the constructor, which forks; the parent returns at once with the
 * child's pid while the child rewires its descriptors, limits and environment and then execs.
 * wait() reaps the child and only then reads the output files. pid_ is the shared state: above
 * zero means a child still to be reaped. The scratch directory is held by reference, so it must
 * outlive the process object.
 */
#include "batch/batch_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef WXTEST_BATCH_BINARY
#define WXTEST_BATCH_BINARY "wxtest-batch"
#endif

namespace batch_test {

namespace {
const bool state_of_its_own = keep_state_in_this_process();
}   // namespace

std::string batch_binary() {
    // An empty variable counts as unset; a value of /b gives /b/wxtest-batch.
    if (const char* dir = std::getenv("WXTEST_BUILD_DIR"); dir && *dir)
        return std::string(dir) + "/wxtest-batch";
    return WXTEST_BATCH_BINARY;
}

// An empty bench string still sets WXTEST_SIM, to nothing; only nullopt unsets it.
BatchProcess::BatchProcess(const ScratchDir& dir, const std::vector<std::string>& args,
                           std::optional<std::string> bench)
    : BatchProcess(dir, args, bench ? Launch().with_bench(std::move(*bench)) : Launch()) {}

BatchProcess::BatchProcess(const ScratchDir& dir, const std::vector<std::string>& args, const Launch& launch)
    : dir_(dir) {
    const std::string binary = launch.binary.empty() ? batch_binary() : launch.binary;
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    int gone[2] = {-1, -1};
    if ((launch.stdout_reader_gone || launch.stderr_reader_gone) && pipe(gone) != 0) return;
    pid_ = fork();
    if (pid_ != 0) {
        // The parent drops both ends: if it kept the read end, the child's writes would still have
        // a reader and would not fail.
        if (gone[0] >= 0) {
            close(gone[0]);
            close(gone[1]);
        }
        return;
    }
    // The child: no terminal anywhere, as under a CI runner.
    setsid();
    int in = open("/dev/null", O_RDONLY);
    const std::string out_file = launch.stdout_file.empty() ? ".stdout" : launch.stdout_file;
    // Opening a named pipe for writing blocks until a reader comes. That happens in the child, so
    // the constructor still returns.
    int out = open(dir.file(out_file).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(dir.file(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // This follows the file redirections so that it overrides them; .stdout or .stderr then exists
    // but stays empty.
    if (gone[1] >= 0) {
        close(gone[0]);
        if (launch.stdout_reader_gone) dup2(gone[1], 1);
        if (launch.stderr_reader_gone) dup2(gone[1], 2);
        close(gone[1]);
    }
    if (launch.close_stdout) close(1);
    if (launch.close_stderr) close(2);
    close(in);
    close(out);
    close(err);
    // The limit holds for each file the child writes, .stdout included, and survives the exec.
    if (launch.file_size_limit) {
        rlimit limit{*launch.file_size_limit, *launch.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // A shell starts its commands with the default dispositions.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    if (launch.bench) setenv("WXTEST_SIM", launch.bench->c_str(), 1);
    else unsetenv("WXTEST_SIM");
    // Applied after the bench, so a WXTEST_SIM entry here wins.
    for (const auto& [name, value] : launch.environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv does not search PATH, and a relative path is resolved from the scratch directory
    // entered above.
    execv(binary.c_str(), argv.data());
    _exit(127);
}

BatchProcess::~BatchProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void BatchProcess::signal(int sig) {
    // kill() with -1 would signal every process it may reach, hence the guard.
    if (pid_ > 0) kill(pid_, sig);
}

BatchResult BatchProcess::wait() {
    BatchResult result;
    int status = 0;
    // Ten minutes: the sanitizer build is slow; a run that hangs is killed and fails.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The system may reuse a reaped pid, so the destructor must not kill it.
    pid_ = -1;
    // Death by a signal leaves -1; a program that catches SIGTERM and exits with 128 + 15 gives
    // 143.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = dir_.read(".stdout");
    result.err = dir_.read(".stderr");
    std::remove(dir_.file(".stdout").c_str());
    std::remove(dir_.file(".stderr").c_str());
    return result;
}

BatchResult run_batch(const ScratchDir& dir, const std::vector<std::string>& args,
                      std::optional<std::string> bench) {
    BatchProcess process(dir, args, std::move(bench));
    return process.wait();
}

BatchResult run_launched(const ScratchDir& dir, const std::vector<std::string>& args, const Launch& launch) {
    BatchProcess process(dir, args, launch);
    return process.wait();
}

// Empty text gives no lines, but a blank line between others throws.
std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// "wxtest-batch --modes 2" gives "--modes" and "2".
std::vector<std::string> command_arguments(const std::string& command_line) {
    std::vector<std::string> args;
    std::istringstream words(command_line);
    for (std::string word; words >> word;) args.push_back(word);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

std::vector<nlohmann::json> events(const std::vector<nlohmann::json>& lines, const std::string& name) {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& l : lines)
        if (l.at("event") == name) found.push_back(l);
    return found;
}

bool wait_for_text(const ScratchDir& dir, const std::string& name, const std::string& text,
                   std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The whole file is read again each time, so text written in two pieces is found once
    // complete.
    while (std::chrono::steady_clock::now() < until) {
        if (dir.read(name).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}   // namespace batch_test
