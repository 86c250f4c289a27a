// The station's flow: badge, product, a serial per socket, insert, the test, the verdicts,
// the next load; the operator's menu; the status line. Keys come from the console as PC
// codes; the load's events from the batch it runs.
#pragma once
#include <chrono>
#include <csignal>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/test_plan.h"
#include "station/history.h"
#include "station/load.h"
#include "station/options.h"
#include "station/screen.h"

namespace station {

// A plan file of the plans folder: usable, or why not.
struct PlanEntry {
    std::string path;
    bool usable = false;
    std::string why;   // the first fault, when it does not read or cannot be run here
    batch::TestPlan plan;
    std::vector<uint16_t> sockets;   // the plan's, else the station's --adapters
};
// The *.toml files of the folder in name order, each read by the batch's own reader.
std::vector<PlanEntry> read_plans(const std::string& folder, const std::vector<uint16_t>& fallback_sockets);
std::string plan_menu_text(const PlanEntry& entry);   // product, version, part number, hash

// Which bin a unit goes to: good (pass, marginal), retest (failed, tests left), repair
// (failed at the plan's max_tests); an interrupted unit's test does not count: retest.
Bin bin_for(const std::string& verdict, uint32_t failed_before, uint32_t max_tests);

// A unit the operator saw tested, for the menu's list.
struct TestedUnit {
    uint16_t socket = 0;
    std::string serial, verdict, cause, time;
};

class Station {
public:
    Station(Settings settings, Look look);
    ~Station();

    // The screen to start with; then keys and the load's progress move it on.
    void begin();
    // One key as a PC code (0x100 | scan for an extended key).
    void key(int code);
    // The load's pipes are ready, or the child may have ended: read, follow, finish.
    void service_load();
    // A stop signal: the load in progress (if any) is ended as interrupted, its reports
    // completed; true once the station may exit.
    void stop();
    bool stopping() const { return stopping_; }
    bool finished() const { return finished_; }
    // Between loads, with --db: now and then a `wxtest-batch --station-state idle` says
    // the station is alive, after a `--forward` of the runs that wait in the spool, so an
    // idle station's results reach the line's database once it is back.
    void idle_work();
    // The station goes: the line's database is told it is off (not silent), within the
    // batch's deadlines.
    void sign_off();
    // The descriptors to wait on besides the terminal.
    std::vector<int> load_fds() const;
    void redraw();
    // A serial's history asked of the line's database: the keys wait until it is in.
    bool looking_up() const;
    void service_lookup();

    // For the tests: where the flow is.
    enum class Screen { Badge, Product, Serial, Insert, Testing, Verdict, Menu, Units, Question, Failed };
    Screen screen() const { return screen_; }

private:
    enum class Ask { None, Abort, Quit, Retest };
    void to_serials();
    void take_badge(const std::string& text);
    void choose_plan(size_t index);
    void take_serial(const std::string& text);
    void take_history(const std::string& serial, const UnitHistory& history);
    void next_socket();
    void start_load();
    void finish_load(int status);
    void finish_forward(int status);
    void end_forward();
    void edit_line(int code);
    void open_menu();
    void menu_key(int code);
    void answer(bool yes);
    StatusView status() const;
    std::vector<SocketView> socket_views() const;
    const PlanEntry* plan() const;
    int json_file();

    Settings settings_;
    Look look_;
    HistoryStore history_;
    std::vector<PlanEntry> plans_;
    std::optional<size_t> plan_index_;
    size_t menu_choice_ = 0;
    Screen screen_ = Screen::Badge;
    Screen before_menu_ = Screen::Badge;
    Ask ask_ = Ask::None;
    Screen before_question_ = Screen::Badge;
    std::string typed_, refusal_;
    std::vector<std::string> notes_;
    std::string operator_id_;
    // The load being scanned, tested or shown.
    size_t socket_index_ = 0;
    std::vector<UnitToTest> units_;
    std::vector<UnitHistory> unit_history_;
    std::string pending_serial_;   // awaiting the operator's confirmation of a retest
    UnitHistory pending_history_;
    std::future<std::optional<UnitHistory>> lookup_;   // the line's answer for looking_serial_
    std::string looking_serial_;
    std::unique_ptr<Load> load_;
    std::unique_ptr<BatchChild> child_;
    std::unique_ptr<Load> forward_load_;
    std::unique_ptr<BatchChild> forward_;
    bool runs_wait_ = false;   // with --db, at the start: what an earlier session left may wait
    bool forwarding_ = false;
    int json_fd_ = -1;   // --json, appended to
    std::string
        json_error_;   // why it could not be opened   // the batch between loads forwards the spool too
    std::chrono::steady_clock::time_point next_forward_{};
    std::vector<std::string> failure_;   // why the load could not run
    // Since the badge.
    unsigned tested_ = 0, passed_ = 0, first_tests_ = 0, first_passed_ = 0;
    std::deque<TestedUnit> last_units_;
    std::string results_ = "no load yet";
    bool spool_broken_ = false;
    bool stopping_ = false, finished_ = false;
};

// The process: the terminal, the signals, the station's loop. Returns the exit code.
int station_main(int argc, const char* const* argv);

}   // namespace station
