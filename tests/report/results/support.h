// What the report tests need around the code under test: temporary directories, programs
// started and waited for, the sqlite3 and psql command-line tools, a PostgreSQL server of
// their own, and the unprivileged user a read-only file is refused to.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scratch_dir.h"

namespace report_test {

using TempDir = ::ScratchDir;

struct Finished {
    int status = -1;   // the exit code, or 128 + the signal that ended it
    std::string out, err;
};

// Environment changes for a started program: "NAME=value" sets, "NAME" removes.
using Environment = std::vector<std::string>;

// Runs a program to its end with standard input from /dev/null.
Finished run_program(const std::vector<std::string>& argv, const Environment& environment = {});

// A program running beside the test, its output going to files.
class Started {
public:
    Started(const std::vector<std::string>& argv, const Environment& environment = {}, int stdin_fd = -1);
    ~Started();   // kills it if it still runs
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    // Waits until its standard output contains `text`; false on timeout or when it ended first.
    bool wait_for_output(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60));
    std::string output() const;   // its standard output so far
    void signal(int number);
    // Whether it has ended within `timeout` (it is left to wait() either way).
    bool ends_within(std::chrono::milliseconds timeout);
    Finished wait();
    pid_t pid() const { return pid_; }

private:
    TempDir outputs_;
    pid_t pid_ = -1;
};

// The writer processes of the tests (tests/report/writer).
std::string writer_program();
std::string source_dir();

// The prefix that runs a program as an unprivileged user when the tests run as root
// (empty otherwise), so that file permissions hold for it.
std::vector<std::string> unprivileged_prefix();

// Headless Chromium with a profile of its own in `profile_dir`, quiet and off the network,
// then `what` (--dump-dom, --screenshot=FILE, ...) and `url`; its command line, under a
// time-out, for run_program.
std::vector<std::string> headless_chromium(const std::string& profile_dir,
                                           const std::vector<std::string>& what, const std::string& url);

// Rows of a query through the sqlite3 tool, each row's columns joined by '|'; like a
// station, it leaves the file's -wal and -shm in place.
std::vector<std::string> sqlite_rows(const std::string& file, const std::string& sql);

// A spool holding one ended run of `steps` steps waiting for `target` (as shown): a short
// run of `batch_program` with its database away, its longest step (an advanced step, with
// its counters and measurements) copied until the run has `steps`. The run's UUID.
std::string spool_backlog(const std::string& batch_program, const std::string& spool,
                          const std::string& target, int steps);

// A PostgreSQL server of this test process: a fresh cluster in a temporary directory,
// listening on a Unix socket there and nowhere else, run as an unprivileged user. It stops
// and its directory goes when the process ends, however it ends.
class PostgresServer {
public:
    static PostgresServer& instance();   // started on first use
    // A hot standby of `primary` (its base backup, streaming from it) in a directory of its
    // own, on the next port: it takes read-only sessions and refuses writes.
    static std::unique_ptr<PostgresServer> standby_of(const PostgresServer& primary);
    // Returns once this standby has replayed everything the primary had written when called.
    void wait_for_replay_of(const PostgresServer& primary) const;
    const std::string& socket_dir() const { return dir_; }
    // A new database of the line's user "wx" (password `password`), so that the tests of
    // one process never see each other's rows.
    std::string new_database();
    // URI of `database` for user wx, with `password` in it when not empty.
    std::string uri(const std::string& database, const std::string& password = "") const;
    // Rows through psql as the administrator, columns joined by '|'.
    std::vector<std::string> rows(const std::string& database, const std::string& sql) const;
    static constexpr const char* password = "line-secret";
    // The server stopped as `pg_ctl -m fast` stops it (returns once it no longer answers),
    // and started again (returns once it answers).
    void stop();
    void start();
    // The postmaster and every backend stopped with SIGSTOP, as a hung host holds them (the
    // kernel still takes connections), and continued. The server is continued before it is
    // stopped, whenever and however the test process ends.
    void freeze();
    void thaw();
    ~PostgresServer();   // waits for the server to stop

private:
    explicit PostgresServer(const PostgresServer* primary);
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;
    void wait_until_up() const;
    std::string dir_;
    int keepalive_fd_ = -1;   // its closing stops the server
    pid_t watchdog_ = -1;
    int databases_ = 0;
    int port_;
};

// The executable of a Debian program that may be outside PATH ("initdb" under
// /usr/lib/postgresql/*/bin); empty when not installed.
std::string find_program(const std::string& name);

// A free port of 127.0.0.1 at this moment.
int free_port();

// A JSON Lines file's whole lines, each parsed; the lines of one event.
std::vector<nlohmann::json> json_lines(const std::string& path);
std::vector<nlohmann::json> events(const std::vector<nlohmann::json>& lines, const std::string& name);

}   // namespace report_test
