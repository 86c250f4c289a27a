// The station's spool: every run with --db is written here first, event by event, and the
// forwarder hands it on to the line's database. A SQLite file in the station's state
// directory; a run leaves it once its database has every row of it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "report/results.h"

namespace report {

namespace db {
class Connection;
}

// $XDG_STATE_HOME/wxtest/spool.sqlite, else ~/.local/state/wxtest/spool.sqlite.
std::string default_spool_path();

class Spool {
public:
    // A writer (the station's sink, the forwarder) has the spool give the space of what
    // leaves it back to the file system: a new spool is made so, an older one converted once
    // (rewritten whole). A reader takes the file as it is.
    enum class Role { Reader, Writer };
    // Opens or creates the file (and, for the default path, its directories).
    explicit Spool(const std::string& path, Role role = Role::Reader);
    ~Spool();
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }   // "the spool PATH: REASON"
    const std::string& path() const { return path_; }

    struct Run {
        std::string uuid;
        bool ended = false;
        pid_t writer = 0;             // the process that spools it
        std::string writer_started;   // and its boot and start ("" in an older spool)
    };
    // The run's writer is still there: its process ID, and the same process that had it.
    static bool writer_alive(const Run& run);
    struct Event {
        int64_t seq = 0;
        std::string kind;   // "run-start", "unit", "step", "unit-end", "run-end"
        std::string body;   // the record as JSON
    };

    bool add_run(const std::string& uuid, const std::string& target, Clock::time_point start);
    bool add_event(const std::string& uuid, const std::string& kind, const std::string& body);
    bool end_run(const std::string& uuid);
    // The runs waiting for `target` (as shown, without a password), oldest first.
    std::vector<Run> runs(const std::string& target);
    // The run's events after `after_seq`, in their order, at most `limit` of them.
    std::vector<Event> events(const std::string& uuid, int64_t after_seq, size_t limit);
    // Steps the database holds now leave the spool: the run's step events from seq `from` to
    // `to`. The run's start, its units and its end stay until the run leaves the spool, so
    // that a forward after an outage replays the run from its start. Their pages are the
    // spool's next rows' until give_space_back().
    bool remove_steps(const std::string& uuid, int64_t from, int64_t to);
    // The free pages back to the file system. The rows after them move into them, so it is
    // cheap once a backlog is forwarded, and costs a rewrite of the backlog while it waits.
    void give_space_back();
    // The run leaves the spool, in transactions of a bounded size, its last events first:
    // cut off anywhere, what is left is the start of the run.
    bool remove(const std::string& uuid);

private:
    bool fail(const std::string& reason);
    std::string path_;
    std::map<std::string, int64_t> last_seq_;   // of the runs this process spools
    std::unique_ptr<db::Connection> connection_;
    std::string error_;
};

// The run's events into the spool, each in its own transaction; `spooled` is called after
// each one (the forwarder's cue).
class SpoolSink final : public ReportSink {
public:
    SpoolSink(const std::string& path, std::string target, std::function<void()> spooled);
    void run_start(const RunInfo& run) override;
    void adapter(const UnitRecord& unit) override;
    void step(const UnitRecord& unit, const StepRecord& step) override;
    void unit_end(const UnitRecord& unit) override;
    void run_end(const RunEnd& end) override;
    bool ok() const override { return spool_.ok(); }
    std::string error() const override { return spool_.error(); }

private:
    void add(const std::string& kind, nlohmann::json body);
    void add_visible(const std::string& kind, const nlohmann::json& body);   // its texts already visible
    Spool spool_;
    std::string target_;
    std::string uuid_;
    std::function<void()> spooled_;
};

}   // namespace report
