// One load of the fixture, tested by wxtest-batch: the station starts the program beside
// its own executable as a child with the load's plan, operator, serials and outputs, reads
// its JSON Lines from a pipe as they come, and follows each socket's steps. A station's
// run is so a wxtest-batch run, with the same records in every output.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "batch/test_plan.h"

namespace station {

// What a load runs with: the plan file and what the records carry.
struct LoadSettings {
    std::string batch;   // the wxtest-batch program
    std::string plan_path;
    std::string station, operator_id;
    std::string db, spool;
    bool require_db = false;
    std::string clock = "real";
    std::vector<std::string> extra;   // further options for the batch (its outputs)
};

struct UnitToTest {
    uint16_t socket = 0;
    std::string serial;
    bool retest_confirmed = false;
};

// wxtest-batch's options for the load.
std::vector<std::string> batch_arguments(const LoadSettings& settings, const std::vector<UnitToTest>& units);
// Its standard input: one "BASE=SN" line per unit.
std::string serial_lines(const std::vector<UnitToTest>& units);

// A socket's progress and its end, from the events of the batch.
struct SocketProgress {
    uint16_t socket = 0;
    std::string serial;
    uint32_t steps_done = 0;
    uint32_t seconds_done = 0;     // whole advanced steps' seconds, and the current step's
    uint32_t current_second = 0;   // seconds of the step in progress (its intervals)
    std::string figure;
    std::string verdict;   // "" until its unit event
    std::string cause;
};

class Load {
public:
    // The plan's steps per unit and their seconds give the place and the time left.
    Load(const batch::TestPlan& plan, const std::vector<UnitToTest>& units);

    // Takes one JSON Line of the batch; false when it is not one (ignored).
    bool take_line(const std::string& line);
    // Each line of the batch's JSON Lines is also appended to `fd` (the station's --json)
    // as it comes; a write that fails stops that copy only.
    void copy_lines_to(int fd) { copy_fd_ = fd; }
    // A line of the batch's standard error (its table and messages).
    void take_message(const std::string& line);

    const std::vector<SocketProgress>& sockets() const { return sockets_; }
    uint32_t plan_steps() const { return static_cast<uint32_t>(step_names_.size()); }
    uint32_t plan_seconds() const { return plan_seconds_; }
    std::string step_name(uint32_t index) const;   // the step at 0-based place `index`
    bool ended() const { return ended_; }
    int exit_code() const { return exit_code_; }
    const std::string& stored() const { return stored_; }   // run-end's "stored", "" without --db
    bool spool_failed() const { return spool_failed_; }
    const std::vector<std::string>& messages() const { return messages_; }
    // The last line of its standard output that is no event (--forward's "stored ...").
    const std::string& output() const { return output_; }

private:
    SocketProgress* socket(uint16_t base);
    void copy_line(const std::string& line);

    std::vector<SocketProgress> sockets_;
    std::vector<std::string> step_names_;
    std::vector<uint32_t> step_seconds_;
    uint32_t plan_seconds_ = 0;
    bool ended_ = false;
    int exit_code_ = -1;
    std::string stored_;
    bool spool_failed_ = false;
    std::vector<std::string> messages_;
    int copy_fd_ = -1;
    std::string output_;
    // Each socket's counters over the intervals of its step in progress.
    std::map<uint16_t, std::map<std::string, uint64_t>> interval_totals_;
};

// The batch as a child process: its standard input the serial lines, its JSON Lines on
// one pipe and its standard error on another, in a process group of its own (a key the
// terminal turns into a signal reaches the station, which passes it on), and ended by
// SIGTERM when the station goes.
class BatchChild {
public:
    BatchChild() = default;
    ~BatchChild();
    BatchChild(const BatchChild&) = delete;
    BatchChild& operator=(const BatchChild&) = delete;

    bool start(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& input, std::string& error);
    int events_fd() const { return events_fd_; }
    int messages_fd() const { return messages_fd_; }
    // Reads what is ready on either pipe, whole lines to the load.
    void read_ready(Load& load);
    bool running() const { return pid_ > 0; }
    // The child has exited: its status is collected (-1 while it runs).
    bool reap(int& status);
    void terminate();   // SIGTERM: the batch completes its reports and ends
    void kill_now();

private:
    void read_pipe(int& fd, std::string& pending, Load& load, bool events);

    pid_t pid_ = -1;
    int events_fd_ = -1, messages_fd_ = -1;
    std::string events_pending_, messages_pending_;
};

// The program beside this one: `name` in the folder of /proc/self/exe.
std::string sibling_program(const std::string& name);

}   // namespace station
