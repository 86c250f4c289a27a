/*
 * Runs a test station's screen as a state machine: screen_ names the screen shown, key() changes
 * it according to the key pressed, and redraw() paints it from the station's fields. A shift goes
 * from badge to product to one serial per socket, then start_load() hands the units to a
 * wxtest-batch child process, service_load() reads its progress, and finish_load() books the
 * verdicts. units_ and unit_history_ grow side by side while serials are taken and are emptied by
 * to_serials(). The loop in station_main() polls the keyboard and the children's pipes, so the
 * slow work (database lookup, idle batch, load) goes on beside the screen.
 */
#include "station/station.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>

#include "batch/options.h"
#include "batch/plan_options.h"
#include "batch/serial_input.h"
#include "platform/console.h"
#include "platform/keys.h"
#include "platform/output_target.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "report/forwarder.h"

namespace station {

namespace {

// The operator's menu spells this number out as "Last 20 units", so the two have to change
// together.
constexpr size_t last_units_kept = 20;
// A batch that has not ended this long after SIGTERM (it completes within 5 s) is killed.
constexpr auto stop_limit = std::chrono::seconds(10);

// The result has to fit 32 bytes with its terminating zero: strftime leaves the buffer's contents
// undefined when it does not. "%H:%M:%S" takes 9.
std::string clock_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

std::string socket_name(uint16_t socket) { return batch::socket_text(socket); }

// Where the results are, as the status line says it, from the batch's "stored" words.
std::string stored_state(const std::string& stored) {
    // The trailing space matters: the number of runs is parsed from the character right after this
    // prefix.
    constexpr std::string_view waiting = "stored in the spool; ";
    if (stored.rfind(waiting, 0) == 0) {
        // strtoul stops at the first character that is no digit, so "stored in the spool; 2 runs
        // ..." gives 2 and "2 runs wait: database away". finish_load() looks for the word "wait"
        // in this text.
        const unsigned n = static_cast<unsigned>(std::strtoul(stored.c_str() + waiting.size(), nullptr, 10));
        return std::to_string(n) + " runs wait: database away";
    }
    // Has to come after the spool's test, whose longer prefix also begins with "stored in ": the
    // other way round, waiting runs would show as "stored".
    if (stored.rfind("stored in ", 0) == 0) return "stored";
    if (stored.find("could not be written") != std::string::npos)
        return "spool cannot be written: testing stops";
    // Wording that matches none of the cases is shown as it came; no words at all count as "not
    // stored".
    return stored.empty() ? std::string("not stored") : stored;
}

// Where the load's results went.
std::string results_state(const Load& load, bool with_db) {
    // A spool failure goes first, so it is shown with or without a database.
    if (load.spool_failed()) return "spool cannot be written: testing stops";
    if (!with_db) return "no database";
    return stored_state(load.stored());
}

struct FooterKeys {
    Station::Screen screen;
    const char* keys;
};
// Bytes 0x18 and 0x19 are the up and down arrows in CP437. The space after \x19 also ends the
// escape: a "c" directly behind it would be read as a further hex digit.
constexpr FooterKeys footers[] = {
    {Station::Screen::Badge, "Enter take the badge   Esc/F1 menu"},
    {Station::Screen::Product, "\x18\x19 choose   Enter take   Esc/F1 menu"},
    {Station::Screen::Serial, "Enter take (empty: socket unused)   Esc/F1 menu"},
    {Station::Screen::Insert, "Enter start the test   Esc/F1 menu"},
    {Station::Screen::Testing, "A/F9 abort the load"},
    {Station::Screen::Verdict, "Enter next load   Esc/F1 menu"},
    {Station::Screen::Menu, "O/F2 operator   P/F3 product   U/F4 last units   Q/F10 quit   Esc back"},
    {Station::Screen::Units, "Esc/Enter back"},
    {Station::Screen::Question, "Y yes   N no"},
    {Station::Screen::Failed, "Enter scan again   Esc/F1 menu"},
};

// A linear search over ten rows; a screen without a row gets an empty footer rather than a
// failure.
const char* footer_of(Station::Screen screen) {
    for (const FooterKeys& f : footers)
        if (f.screen == screen) return f.keys;
    return "";
}

// The letter has to be passed in upper case: the lower-case form is found by adding 32, so 'O'
// (79) also accepts 'o' (111).
bool is_key(int code, char letter, int function_key) {
    return code == function_key || code == letter || code == letter + ('a' - 'A');
}

}   // namespace

// Reads each plan once and keeps the ones that fail too, with the reason in `why`, so that the
// product menu can show them dimmed. A folder that cannot be opened gives an empty list, which
// redraw() reports as no plan.
std::vector<PlanEntry> read_plans(const std::string& folder, const std::vector<uint16_t>& fallback_sockets) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            // The length must exceed 5 so that compare() has a suffix to look at and a name in
            // front of it: "a.toml" passes, while ".toml" and hidden files do not.
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".toml") == 0 && name[0] != '.')
                names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir promises no order. Sorting keeps the menu's rows, and the digit keys 1-9 that pick
    // them by position, the same from one start to the next.
    std::sort(names.begin(), names.end());
    std::vector<PlanEntry> entries;
    for (const std::string& name : names) {
        PlanEntry entry;
        entry.path = folder + "/" + name;
        batch::Options options;
        options.plan_path = entry.path;
        std::vector<std::string> faults;
        if (!batch::load_plan(options, entry.plan, faults)) {
            // The fault as the file's name gives it: the folder is the station's setting.
            entry.why = faults.empty() ? name + ": it does not read" : faults.front();
            // Swaps a leading full path for the bare name: "/plans/a.toml: bad key" becomes
            // "a.toml: bad key".
            if (entry.why.rfind(entry.path, 0) == 0) entry.why = name + entry.why.substr(entry.path.size());
        } else {
            // Sockets named by the plan win over the station's own; with neither, the entry stays
            // unusable, since there would be no socket to ask a serial for.
            entry.sockets = entry.plan.sockets.empty() ? fallback_sockets : entry.plan.sockets;
            if (entry.sockets.empty())
                entry.why =
                    name + ": names no sockets ([fixture] sockets), and the station has no --adapters";
            else entry.usable = true;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The row's text for the product menu; the hash is cut to its first 12 characters to keep the row
// short.
std::string plan_menu_text(const PlanEntry& e) {
    if (!e.usable) return e.why;
    const report::PlanInfo& i = e.plan.info;
    return i.product + "  v" + i.version + "  " + i.part_number + "  " + i.sha256.substr(0, 12);
}

// `failed_before` excludes the test just ended, hence the + 1. With max_tests 3, a fail after 2
// earlier ones is the third and goes to repair; after 1 it goes to retest. A max_tests of 0 means
// no limit, and a verdict that is neither pass, marginal nor fail, such as an interrupted one,
// goes to retest.
Bin bin_for(const std::string& verdict, uint32_t failed_before, uint32_t max_tests) {
    if (verdict == "pass" || verdict == "marginal") return Bin::Good;
    if (verdict == "fail") return max_tests > 0 && failed_before + 1 >= max_tests ? Bin::Repair : Bin::Retest;
    return Bin::Retest;
}

// history_ is built from settings_, not from the moved-from parameter, so settings_ has to be
// declared before history_ in the class: members are initialised in declaration order.
Station::Station(Settings settings, Look look)
    : settings_(std::move(settings)),
      look_(look),
      history_(settings_.history.empty() ? default_history_path() : settings_.history, settings_.db) {
    plans_ = read_plans(settings_.plans, settings_.sockets);
    // With a database, runs are assumed to wait from the start, so the first idle batch also
    // forwards whatever an earlier session left in the spool.
    runs_wait_ = !settings_.db.empty();
    if (settings_.db.empty()) results_ = "no database";
}

Station::~Station() {
    if (json_fd_ >= 0) ::close(json_fd_);
}

// The station's --json, opened at its first load and kept: every load's lines are appended.
int Station::json_file() {
    // Returns -1 both without --json and after a failed open. A failure leaves json_fd_ negative,
    // so the next load tries the open again.
    if (settings_.json.empty() || json_fd_ >= 0) return json_fd_;
    // O_APPEND puts each write at the file's end, O_NOFOLLOW refuses a symbolic link as the last
    // path component, and O_CLOEXEC keeps the descriptor out of the programs the station starts.
    json_fd_ = ::open(settings_.json.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The loads are tested all the same; the serial prompt says why the file gets nothing.
    json_error_ = json_fd_ >= 0 ? std::string()
                                : "--json " + settings_.json + ": " + std::strerror(errno) +
                                      "; the loads' JSON Lines are not kept there";
    return json_fd_;
}

// Null until a product has been chosen. The pointer leads into plans_, which is filled in the
// constructor and not changed afterwards, so it stays good while the station lives.
const PlanEntry* Station::plan() const { return plan_index_ ? &plans_[*plan_index_] : nullptr; }

void Station::begin() {
    screen_ = Screen::Badge;
    redraw();
}

StatusView Station::status() const {
    StatusView s;
    s.station = settings_.station;
    s.operator_id = operator_id_;
    if (const PlanEntry* p = plan()) {
        s.product = p->plan.info.product;
        s.plan_version = p->plan.info.version;
    }
    s.tested = tested_;
    s.passed = passed_;
    s.first_tests = first_tests_;
    s.first_passed = first_passed_;
    s.results = results_;
    s.time = clock_text("%H:%M");
    return s;
}

// Turns the load's raw progress into what draw_sockets() shows. load_ is kept after its batch has
// ended, which is why the verdict screen can still be built from it.
std::vector<SocketView> Station::socket_views() const {
    std::vector<SocketView> views;
    if (!load_) return views;
    const uint32_t max_tests = plan() ? plan()->plan.max_tests : 0;
    for (size_t i = 0; i < load_->sockets().size(); ++i) {
        const SocketProgress& p = load_->sockets()[i];
        SocketView v;
        v.socket = p.socket;
        v.serial = p.serial;
        v.steps = load_->plan_steps();
        if (!p.verdict.empty()) {
            v.phase = SocketView::Phase::Done;
            v.verdict = p.verdict;
            v.cause = p.cause;
            // unit_history_ is filled in step with units_, from which the load was made, so index
            // i is taken as the same unit. It holds the failures from before this load, as
            // bin_for() expects.
            v.bin = bin_for(p.verdict, i < unit_history_.size() ? unit_history_[i].failed : 0, max_tests);
        } else if (p.steps_done == 0 && p.current_second == 0 && p.figure.empty()) {
            v.phase = screen_ == Screen::Testing ? SocketView::Phase::Testing : SocketView::Phase::Waiting;
            v.step = load_->step_name(0);
            v.step_number = 1;
        } else {
            v.phase = SocketView::Phase::Testing;
            v.step = load_->step_name(p.steps_done);
            // The step in progress is the one after those done; the cap keeps the number within
            // the plan once the last is done, so 8 done of 8 shows 8, not 9.
            v.step_number = std::min(p.steps_done + 1, v.steps);
        }
        const uint32_t total = load_->plan_seconds();
        // Capping at the plan's total keeps the unsigned subtraction below from wrapping when a
        // test overruns. With 120 s planned, 30 done and 15 into the step, 45 are gone and 75
        // left, a fraction of 0.625.
        const uint32_t done = std::min(total, p.seconds_done + p.current_second);
        v.seconds_left = total - done;
        // A plan without times falls back to counting steps: 3 done of 4 leaves 0.25. The max()
        // avoids dividing by zero when the plan has no steps.
        v.left_fraction =
            total > 0 ? double(total - done) / total : 1.0 - double(p.steps_done) / std::max(1u, v.steps);
        v.figure = p.figure;
        views.push_back(std::move(v));
    }
    return views;
}

// Paints the whole screen anew from the station's fields, so code that changes a field need not
// draw anything itself. The work area goes first because the rest is drawn over it, and the cursor
// stays off until the end.
void Station::redraw() {
    con_cursor(0);
    const PlanEntry* p = plan();
    const std::string title = "WXTEST STATION  " + settings_.station +
                              (p ? "  " + p->plan.info.product + "  " + p->plan.info.part_number : "");
    draw_work_area(title);
    switch (screen_) {
    case Screen::Badge:
        draw_prompt("Scan or type your badge (operator ID), then press Enter.", typed_, refusal_, notes_);
        break;
    case Screen::Product: {
        std::vector<MenuRow> rows;
        for (const PlanEntry& e : plans_) rows.push_back({plan_menu_text(e), e.usable});
        std::vector<std::string> notes;
        // Tells an empty folder apart from one whose plans are all unusable; in the second case
        // the dimmed rows carry the reasons.
        if (plans_.empty()) notes.push_back("No plan (*.toml) in " + settings_.plans + ".");
        else if (std::none_of(plans_.begin(), plans_.end(), [](const PlanEntry& e) { return e.usable; }))
            notes.push_back("No plan in " + settings_.plans + " can be used.");
        draw_menu("Choose the product:", rows, menu_choice_, notes);
        break;
    }
    case Screen::Serial: {
        // Relies on a chosen plan and a socket_index_ inside its list. to_serials() shows this
        // screen only with a plan, and next_socket() leaves it, or starts again at 0, once the
        // index passes the end.
        const uint16_t socket = plan()->sockets[socket_index_];
        char question[96];
        std::snprintf(question, sizeof question,
                      "Serial number of the unit in socket %s (%zu of %zu):", socket_name(socket).c_str(),
                      socket_index_ + 1, plan()->sockets.size());
        draw_prompt(question, typed_, refusal_, notes_);
        break;
    }
    case Screen::Insert:
        draw_prompt("insert the units and press Enter", "", "", notes_);
        // draw_prompt() puts a cursor after the typed line; nothing is typed on this screen, so it
        // is hidden again.
        con_cursor(0);
        break;
    case Screen::Testing:
    case Screen::Verdict: draw_sockets(socket_views(), look_); break;
    case Screen::Failed: {
        draw_prompt("The load could not be tested:", "", "", failure_);
        con_cursor(0);
        break;
    }
    case Screen::Menu: {
        const std::vector<MenuRow> rows = {{"O  F2   Change operator", true},
                                           {"P  F3   Change product", true},
                                           {"U  F4   Last 20 units", true},
                                           {"Q  F10  Quit", true}};
        draw_menu("Operator's menu", rows, menu_choice_, {});
        break;
    }
    case Screen::Units: {
        std::vector<MenuRow> rows;
        for (const TestedUnit& u : last_units_)
            rows.push_back({u.time + "  " + socket_name(u.socket) + "  " + u.serial + "  " + u.verdict +
                                (u.cause.empty() ? "" : "  " + u.cause),
                            true});
        if (rows.empty()) rows.push_back({"No unit tested yet.", false});
        // SIZE_MAX matches no row, so the list is shown without a chosen one.
        draw_menu("The last units tested, newest first:", rows, SIZE_MAX, {});
        break;
    }
    case Screen::Question: {
        // A question about a running load is a box over the sockets, so they are drawn first and
        // their progress keeps moving behind it.
        if (before_question_ == Screen::Testing || before_question_ == Screen::Verdict)
            draw_sockets(socket_views(), look_);
        std::vector<std::string> q;
        if (ask_ == Ask::Abort) q = {"Abort this load? Y/N", "Every socket's test ends as interrupted."};
        else if (ask_ == Ask::Quit) q = {"Quit the station? Y/N"};
        else
            q = {pending_serial_ + " has passed before (" + history_source_text(pending_history_.source) +
                     ").",
                 "Test it again? Y/N"};
        draw_question(q);
        break;
    }
    }
    draw_footer(footer_of(screen_));
    draw_status(status());
    // The line being typed keeps the cursor.
    if (screen_ == Screen::Badge || screen_ == Screen::Serial) {
        // Shows the end of a long line, where typing goes on. Bytes can stand for columns because
        // edit_line() admits ASCII alone: 5 characters put the cursor at column 14, and 61 or more
        // at column 70.
        const std::string shown = typed_.size() > 61 ? typed_.substr(typed_.size() - 61) : typed_;
        con_goto(static_cast<int16_t>(9 + shown.size()), 10);
        con_cursor(2);
    }
}

// Takes printable ASCII (0x20 to 0x7E) up to 4096 bytes; other codes are dropped, and backspace on
// an empty line does nothing.
void Station::edit_line(int code) {
    if (code == PC_BACKSPACE) {
        // One UTF-8 character back.
        while (!typed_.empty() && (static_cast<unsigned char>(typed_.back()) & 0xC0) == 0x80)
            typed_.pop_back();
        if (!typed_.empty()) typed_.pop_back();
    } else if (code >= 0x20 && code < 0x7F && typed_.size() < 4096) {
        typed_ += static_cast<char>(code);
    }
}

// An empty line is ignored, and a refused badge returns before operator_id_ is touched, so the
// previous operator stays signed on.
void Station::take_badge(const std::string& text) {
    if (text.empty()) return;
    if (const std::string fault = batch::text_fault(text); !fault.empty()) {
        refusal_ = "The badge is refused: " + fault;
        return;
    }
    operator_id_ = text;
    // The shift's counts belong to the badge: taking one starts them at zero, even when the same
    // operator scans again.
    tested_ = passed_ = first_tests_ = first_passed_ = 0;
    refusal_.clear();
    typed_.clear();
    if (plan()) to_serials();
    else {
        screen_ = Screen::Product;
        // Starts on the first usable plan. When there is none the choice ends at plans_.size(), an
        // index that choose_plan() turns down.
        menu_choice_ = 0;
        while (menu_choice_ < plans_.size() && !plans_[menu_choice_].usable) ++menu_choice_;
    }
}

void Station::choose_plan(size_t index) {
    if (index >= plans_.size() || !plans_[index].usable) return;
    plan_index_ = index;
    to_serials();
}

// The way into each new round of serials. It drops the units gathered so far, then sends the
// operator to the badge or the product first if either is missing, so a load cannot be prepared
// without both.
void Station::to_serials() {
    units_.clear();
    unit_history_.clear();
    socket_index_ = 0;
    typed_.clear();
    refusal_.clear();
    notes_.clear();
    if (operator_id_.empty()) {
        screen_ = Screen::Badge;
        return;
    }
    if (!plan()) {
        screen_ = Screen::Product;
        return;
    }
    screen_ = Screen::Serial;
    if (!json_error_.empty()) notes_.push_back(json_error_);
    if (spool_broken_) refusal_ = "The spool cannot be written: the station tests no unit until it can.";
}

// Checks one scanned serial for the socket at socket_index_, then fetches its history, at once
// from the station's own or later from the line's database. Either way take_history() decides; a
// refusal leaves the index alone, so the same socket is asked again.
void Station::take_serial(const std::string& text) {
    if (spool_broken_) return;
    const PlanEntry& p = *plan();
    const uint16_t socket = p.sockets[socket_index_];
    notes_.clear();
    // Enter on an empty line leaves this socket unused and moves on.
    if (text.empty()) {
        refusal_.clear();
        next_socket();
        return;
    }
    std::map<uint16_t, std::string> taken;
    // The serials already given in this load are passed along, so the check can see them beside
    // the new one.
    for (const UnitToTest& u : units_) taken[u.socket] = u.serial;
    if (const std::string fault = batch::serial_fault(text, socket, p.plan.serial_pattern, taken);
        !fault.empty()) {
        refusal_ = "Refused: " + fault;
        typed_.clear();
        return;
    }
    typed_.clear();
    refusal_.clear();
    if (history_.db().empty()) {
        take_history(text, history_.own_history(text, p.plan.info.product));
        return;
    }
    // The line's database is asked beside the screen: one that is frozen holds the answer
    // (within its deadlines), never the screen. The keys wait in the terminal meanwhile, so
    // the next scan goes to the next socket.
    looking_serial_ = text;
    notes_.push_back("Looking up the history of " + text + " in the line's database ...");
    // launch::async is needed: a deferred call never reports ready, and service_lookup() would
    // wait for ever. std::async copies its arguments, so the thread does not read the station's
    // own strings.
    lookup_ =
        std::async(std::launch::async, &HistoryStore::line_history, history_.db(), text, p.plan.info.product);
}

// True from the start of a lookup until service_lookup() takes its answer, because get() leaves
// the future invalid. station_main() holds back the keys as long as this is true.
bool Station::looking_up() const { return lookup_.valid(); }

void Station::service_lookup() {
    // A wait of zero seconds only asks whether the answer is there, so the screen is not held up.
    if (!lookup_.valid() || lookup_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    const std::optional<UnitHistory> line = lookup_.get();
    const std::string serial = std::move(looking_serial_);
    looking_serial_.clear();
    // No answer from the database falls back on the station's own history; take_history() then
    // notes which source was used.
    take_history(serial, line ? *line : history_.own_history(serial, plan()->plan.info.product));
}

// The serial's history decides: refused at max_tests, asked when it has passed before,
// else taken for the socket.
void Station::take_history(const std::string& text, const UnitHistory& h) {
    const PlanEntry& p = *plan();
    const uint16_t socket = p.sockets[socket_index_];
    notes_ = {history_source_text(h.source)};
    // With max_tests 3, a unit that failed 3 times is refused, while one that failed twice gets
    // its third test, after which bin_for() sends another fail to repair.
    if (p.plan.max_tests > 0 && h.failed >= p.plan.max_tests) {
        refusal_ = "Refused: " + text + " has failed " + std::to_string(h.failed) + " tests of " +
                   p.plan.info.product + ": send to repair";
        typed_.clear();
        return;
    }
    typed_.clear();
    refusal_.clear();
    // The unit is set aside in pending_serial_ and pending_history_ and socket_index_ stays put;
    // answer() either adds it or has the same socket asked again.
    if (h.passed > 0) {
        pending_serial_ = text;
        pending_history_ = h;
        ask_ = Ask::Retest;
        before_question_ = Screen::Serial;
        screen_ = Screen::Question;
        return;
    }
    // The last field is false for a unit taken without a question; answer() passes true for one
    // the operator agreed to test again. The history is pushed right after, to keep both lists at
    // equal length.
    units_.push_back({socket, text, false});
    unit_history_.push_back(h);
    next_socket();
}

void Station::next_socket() {
    ++socket_index_;
    if (socket_index_ < plan()->sockets.size()) return;
    // Sockets may be left unused, but not every one: with no unit at all the round starts again at
    // the first socket.
    if (units_.empty()) {
        socket_index_ = 0;
        refusal_ = "No serial was given: there is nothing to test.";
        return;
    }
    notes_.clear();
    // A fixture that closes by itself needs no go-ahead, so the test starts with the last serial;
    // otherwise the operator confirms on the insert screen.
    if (plan()->plan.closes_by_itself) start_load();
    else screen_ = Screen::Insert;
}

namespace {

// How often a station between loads tells the line's database it is idle (and forwards
// what waits in its spool): as often as a run's heartbeat, which WXTEST_BATCH_TIMING's
// heartbeat= shortens for tests (its batches have it too).
std::chrono::milliseconds between_loads_interval() {
    return report::ForwardTiming::from_environment().heartbeat;
}

// Waits for a batch the station has ended or is about to lose, for at most `limit`, then kills it.
int wait_or_kill(BatchChild& child, Load& load, std::chrono::steady_clock::duration limit) {
    // Uses the steady clock, so setting the system time cannot stretch or cut the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = -1;
    while (std::chrono::steady_clock::now() < until) {
        child.read_ready(load);
        // Both pipes have to be finished before the child is reaped, so that its last lines are
        // read into the load before the caller looks at them.
        if (child.events_fd() < 0 && child.messages_fd() < 0 && child.reap(status)) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After the kill the wait has no limit: the child still has to be reaped, or it would stay
    // behind as a zombie.
    child.kill_now();
    while (!child.reap(status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return status;
}

}   // namespace

// Between loads, with --db, a batch now and then says the station is alive and idle (its
// last-seen time, so that the line tells it from a station gone silent), and forwards what
// waits in the spool first, so that an idle station's results reach the database once it is
// back. It runs beside the screen: a database that is away or frozen holds only the batch,
// within its deadlines.
void Station::idle_work() {
    // One batch at a time: nothing is started while a load or an earlier idle batch runs, or once
    // the station is stopping.
    if (settings_.db.empty() || child_ || forward_ || stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_forward_) return;
    // Remembered for finish_forward(): exit code 0 says something about the spool only if this
    // batch was told to forward.
    forwarding_ = runs_wait_ && !spool_broken_;
    std::vector<std::string> args = {"--db", settings_.db, "--station", settings_.station, "--station-state",
                                     "idle"};
    if (forwarding_) {
        args.emplace_back("--forward");
        if (!settings_.spool.empty()) args.insert(args.end(), {"--spool", settings_.spool});
    }
    // A load without plan or units, there to collect the batch's output for read_ready().
    forward_load_ = std::make_unique<Load>(batch::TestPlan{}, std::vector<UnitToTest>{});
    forward_ = std::make_unique<BatchChild>();
    std::string error;
    if (!forward_->start(sibling_program("wxtest-batch"), args, "", error)) {
        forward_.reset();
        // A batch that could not start is tried again after a full interval, not on the next turn
        // of the loop.
        next_forward_ = now + between_loads_interval();
    }
}

void Station::finish_forward(int status) {
    forward_.reset();
    const std::unique_ptr<Load> load = std::move(forward_load_);
    // The interval counts from the batch's end, so a slow one is not followed at once by the next.
    next_forward_ = std::chrono::steady_clock::now() + between_loads_interval();
    // 0: nothing is left in the spool for the database; else its words say what waits.
    if (forwarding_ && status == 0) {
        runs_wait_ = false;
        results_ = "stored";
    } else if (forwarding_ && load && load->output().rfind("stored in the spool; ", 0) == 0) {
        // The batch left runs behind, so the status line gets their new number and runs_wait_
        // stays true for the next try. Other failures leave the last text standing.
        results_ = stored_state(load->output());
    }
    forwarding_ = false;
}

// Tells the line's database that the station has gone off. It waits for the batch, up to
// stop_limit, so it is called once the console has been given back.
void Station::sign_off() {
    end_forward();
    if (settings_.db.empty()) return;
    Load load(batch::TestPlan{}, {});
    BatchChild child;
    std::string error;
    if (child.start(sibling_program("wxtest-batch"),
                    {"--db", settings_.db, "--station", settings_.station, "--station-state", "off"}, "",
                    error))
        wait_or_kill(child, load, stop_limit);
}

// A forward in progress ends before a load starts or the station goes (it is bounded by
// the batch's own deadlines; what it has not forwarded stays in the spool).
void Station::end_forward() {
    if (!forward_) return;
    forward_->terminate();
    // The wait is an argument and so completes before finish_forward() is entered, which matters
    // because that function destroys forward_.
    finish_forward(wait_or_kill(*forward_, *forward_load_, stop_limit));
}

// Hands the gathered units to a new batch and returns at once; from here service_load() follows
// it. If the batch cannot be started, the failure screen shows why.
void Station::start_load() {
    end_forward();
    const PlanEntry& p = *plan();
    LoadSettings s;
    s.batch = sibling_program("wxtest-batch");
    s.plan_path = p.path;
    s.station = settings_.station;
    s.operator_id = operator_id_;
    s.db = settings_.db;
    s.spool = settings_.spool;
    s.require_db = settings_.require_db;
    s.clock = settings_.clock;
    if (!settings_.junit.empty()) s.extra.insert(s.extra.end(), {"--junit", settings_.junit});
    if (!settings_.html.empty()) s.extra.insert(s.extra.end(), {"--html", settings_.html});
    // Replaces the previous load, whose verdicts were on show until now.
    load_ = std::make_unique<Load>(p.plan, units_);
    load_->copy_lines_to(json_file());
    child_ = std::make_unique<BatchChild>();
    std::string error;
    if (!child_->start(s.batch, batch_arguments(s, units_), serial_lines(units_), error)) {
        failure_ = {s.batch + ": " + error};
        child_.reset();
        screen_ = Screen::Failed;
        return;
    }
    screen_ = Screen::Testing;
}

void Station::finish_load(int status) {
    child_.reset();
    // A batch that went without reporting the load's end gives no verdicts to book: its messages
    // are shown, or its exit code if it left none, and counts and history stay as they were.
    if (!load_->ended()) {
        failure_ = load_->messages();
        if (failure_.empty())
            failure_.push_back("wxtest-batch ended with exit code " + std::to_string(status));
        screen_ = Screen::Failed;
        return;
    }
    const PlanEntry& p = *plan();
    for (size_t i = 0; i < load_->sockets().size(); ++i) {
        const SocketProgress& s = load_->sockets()[i];
        const UnitHistory h = i < unit_history_.size() ? unit_history_[i] : UnitHistory{};
        // An interrupted test is listed among the last units but counts neither as tested nor in
        // the history, so it does not use up one of the unit's max_tests.
        const bool counted = s.verdict == "pass" || s.verdict == "marginal" || s.verdict == "fail";
        if (counted) {
            ++tested_;
            const bool good = s.verdict != "fail";
            if (good) ++passed_;
            // The yield counts units with no earlier pass or fail. Two new units of which one
            // fails, beside a retest that passes, give tested 3, passed 2, first tests 2 and first
            // passed 1.
            if (h.failed + h.passed == 0) {
                ++first_tests_;
                if (good) ++first_passed_;
            }
            history_.record(s.serial, p.plan.info.product, s.verdict);
        }
        last_units_.push_front({s.socket, s.serial, s.verdict.empty() ? "interrupted" : s.verdict, s.cause,
                                clock_text("%H:%M:%S")});
        if (last_units_.size() > last_units_kept) last_units_.pop_back();
    }
    results_ = results_state(*load_, !settings_.db.empty());
    // Depends on the wording of stored_state(), "2 runs wait: database away": without that word
    // there, the idle batch would no longer forward the spool.
    runs_wait_ = results_.find("wait") != std::string::npos;
    next_forward_ = std::chrono::steady_clock::now() + between_loads_interval();
    spool_broken_ = load_->spool_failed();
    // Also takes away an abort question still open when the load ends by itself.
    screen_ = Screen::Verdict;
    if (stopping_) finished_ = true;
}

// Lists the pipes still open. Closed ones are left out instead of passed as -1, because
// station_main() takes a list longer than the keyboard alone as its sign to redraw.
std::vector<int> Station::load_fds() const {
    std::vector<int> fds;
    if (forward_) {
        if (forward_->events_fd() >= 0) fds.push_back(forward_->events_fd());
        if (forward_->messages_fd() >= 0) fds.push_back(forward_->messages_fd());
    }
    if (child_) {
        if (child_->events_fd() >= 0) fds.push_back(child_->events_fd());
        if (child_->messages_fd() >= 0) fds.push_back(child_->messages_fd());
    }
    return fds;
}

void Station::service_load() {
    // An idle batch and a load are served by the same steps: read what is there, then, once both
    // pipes are closed and the child is reaped, book the result.
    if (forward_) {
        forward_->read_ready(*forward_load_);
        int status = -1;
        if (forward_->events_fd() < 0 && forward_->messages_fd() < 0 && forward_->reap(status))
            finish_forward(status);
    }
    if (!child_ || !load_) return;
    child_->read_ready(*load_);
    int status = -1;
    if (child_->events_fd() < 0 && child_->messages_fd() < 0 && child_->reap(status)) finish_load(status);
}

// Ends the station from a signal: the running batch is asked to finish and its results are still
// read and booked, for at most stop_limit, before it is killed. A second call returns at once.
void Station::stop() {
    if (stopping_) return;
    stopping_ = true;
    end_forward();
    if (!child_) {
        finished_ = true;
        return;
    }
    child_->terminate();
    const auto limit = std::chrono::steady_clock::now() + stop_limit;
    // finish_load(), reached through service_load(), resets child_ and so ends this loop.
    while (child_ && std::chrono::steady_clock::now() < limit) {
        std::vector<pollfd> p;
        for (int fd : load_fds()) p.push_back({fd, POLLIN, 0});
        // Both pipes may close a little before the process can be reaped; the short sleep keeps
        // the loop from spinning meanwhile.
        if (p.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        else ::poll(p.data(), p.size(), 100);
        service_load();
    }
    if (child_) {
        child_->kill_now();
        int status = 0;
        while (!child_->reap(status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // What the batch wrote before it was killed may still be in the pipes, so it is read
        // before the load is judged.
        child_->read_ready(*load_);
        finish_load(status);
    }
    finished_ = true;
}

void Station::open_menu() {
    // Esc in the menu goes back here. A half-typed line is left in typed_ and is still there on
    // return.
    before_menu_ = screen_;
    screen_ = Screen::Menu;
    menu_choice_ = 0;
}

void Station::menu_key(int code) {
    if (code == PC_UP || code == PC_DOWN) {
        // Wraps over the four rows that redraw() lists: up from row 0 gives (0 + 3) % 4 = 3. A new
        // row needs both numbers, and its case below, changed with it.
        menu_choice_ = (menu_choice_ + (code == PC_UP ? 3 : 1)) % 4;
        return;
    }
    // Stays -1 for a key with no meaning here, which then falls to the switch's default.
    int item = -1;
    if (code == PC_ENTER) item = static_cast<int>(menu_choice_);
    else if (is_key(code, 'O', PC_F1 + 1)) item = 0;
    else if (is_key(code, 'P', PC_F1 + 2)) item = 1;
    else if (is_key(code, 'U', PC_F1 + 3)) item = 2;
    else if (is_key(code, 'Q', PC_F1 + 9)) item = 3;
    else if (code == PC_ESC) {
        screen_ = before_menu_;
        return;
    }
    switch (item) {
    case 0:
        typed_.clear();
        refusal_.clear();
        notes_.clear();
        screen_ = Screen::Badge;
        break;
    case 1:
        screen_ = Screen::Product;
        // Opens the list on the plan in use, or on the first row when none is chosen yet.
        menu_choice_ = plan_index_.value_or(0);
        break;
    case 2: screen_ = Screen::Units; break;
    case 3:
        ask_ = Ask::Quit;
        before_question_ = Screen::Menu;
        screen_ = Screen::Question;
        break;
    default: break;
    }
}

void Station::answer(bool yes) {
    const Ask ask = ask_;
    ask_ = Ask::None;
    // The former screen is restored before the answer is acted on, since next_socket() may move on
    // to the insert or testing screen and must have the last word.
    screen_ = before_question_;
    // Only asks the batch to end. The load stays on the screen until service_load() sees the batch
    // gone and finish_load() books it.
    if (ask == Ask::Abort && yes && child_) child_->terminate();
    if (ask == Ask::Quit && yes) finished_ = true;
    if (ask == Ask::Retest) {
        if (yes) {
            units_.push_back({plan()->sockets[socket_index_], pending_serial_, true});
            unit_history_.push_back(pending_history_);
            next_socket();
        } else {
            refusal_ = pending_serial_ +
                       " is not tested again: scan another unit, or Enter to leave the socket unused.";
        }
        pending_serial_.clear();
    }
}

void Station::key(int code) {
    switch (screen_) {
    case Screen::Testing:
        // Only the footer's keys: a stray key never touches a load under test.
        if (is_key(code, 'A', PC_F1 + 8)) {
            ask_ = Ask::Abort;
            before_question_ = Screen::Testing;
            screen_ = Screen::Question;
        }
        break;
    case Screen::Question:
        if (code == 'y' || code == 'Y') answer(true);
        else if (code == 'n' || code == 'N' || code == PC_ESC) answer(false);
        break;
    case Screen::Menu: menu_key(code); break;
    case Screen::Units:
        if (code == PC_ESC || code == PC_ENTER) screen_ = Screen::Menu;
        break;
    case Screen::Product:
        if (code == PC_ESC || code == PC_F1) open_menu();
        else if (code == PC_UP || code == PC_DOWN) {
            // At most one full round, so a list without usable plans ends the search, and an empty
            // list never reaches the division by its size. Adding size - 1 steps back without
            // going below zero: from 0 of 4, (0 + 3) % 4 = 3.
            for (size_t n = 0; n < plans_.size(); ++n) {
                menu_choice_ = (menu_choice_ + (code == PC_UP ? plans_.size() - 1 : 1)) % plans_.size();
                if (plans_[menu_choice_].usable) break;
            }
        } else if (code == PC_ENTER) choose_plan(menu_choice_);
        else if (code >= '1' && code <= '9') choose_plan(static_cast<size_t>(code - '1'));
        break;
    case Screen::Badge:
    case Screen::Serial:
        if (code == PC_ESC || code == PC_F1) open_menu();
        else if (code == PC_ENTER) {
            // Copied and cleared first, so after a refusal the next scan starts on an empty line
            // instead of being joined to the refused one.
            const std::string text = typed_;
            typed_.clear();
            if (screen_ == Screen::Badge) take_badge(text);
            else take_serial(text);
        } else edit_line(code);
        break;
    case Screen::Insert:
        if (code == PC_ENTER) start_load();
        else if (code == PC_ESC || code == PC_F1) open_menu();
        break;
    case Screen::Verdict:
    case Screen::Failed:
        if (code == PC_ENTER) to_serials();
        else if (code == PC_ESC || code == PC_F1) open_menu();
        break;
    }
}

namespace {

// The handler does no more than store the signal's number, which is allowed at any moment; the
// main loop acts on it outside the handler.
volatile std::sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }

void install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Interrupted reads and writes are resumed, but poll() is not restarted on Linux even with
    // this flag, so a signal during the main loop's wait is noticed at once.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Reads a key as a PC code once one is ready: an extended key is 0, then its scan code.
int next_key() {
    const int16_t first = con_get_key();
    if (first != 0) return first & 0xFF;
    return PC_EXTENDED | (con_get_key() & 0xFF);
}

}   // namespace

int station_main(int argc, const char* const* argv) {
    std::setlocale(LC_ALL, "");
    // Has to follow the line above, which takes every category from the environment: numbers keep
    // a decimal point whatever the operator's locale.
    std::setlocale(LC_NUMERIC, "C");
    output_target::open_closed_standard_fds();
    Settings settings;
    std::string out, message;
    switch (parse_settings(argc, argv, settings, out, message)) {
    case Parsed::Done: std::fputs(out.c_str(), stdout); return 0;
    case Parsed::Refused: std::fprintf(stderr, "%s: %s\n", PROGRAM_NAME, message.c_str()); return 1;
    case Parsed::Run: break;
    }
    const Look look = terminal_colour_declined(std::getenv("NO_COLOR")) ? Look::Mono : Look::Colour;
    Station station(std::move(settings), look);
    signals_install();
    // Comes after signals_install(), so that for these three signals the station's own handler is
    // the one left in place.
    install_stop_signals();
    terminal_set_program_name(PROGRAM_NAME);
    terminal_console_install();
    station.begin();   // the terminal's checks: too small or none is refused here, exit 1
    auto last_draw = std::chrono::steady_clock::now();
    while (!station.finished()) {
        if (g_stop_signal != 0) {
            station.stop();
            break;
        }
        // While a serial's history is looked up the keys wait in the terminal (its hang-up
        // is still seen).
        const bool looking_up = station.looking_up();
        // With no events asked for, poll() still reports a hang-up or error. Its timeout also
        // drops from 250 to 50 ms, so a finished lookup is picked up sooner.
        std::vector<pollfd> p{{STDIN_FILENO, static_cast<short>(looking_up ? 0 : POLLIN), 0}};
        for (int fd : station.load_fds()) p.push_back({fd, POLLIN, 0});
        ::poll(p.data(), p.size(), looking_up ? 50 : 250);
        if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // The terminal went away: as SIGHUP would.
            if (g_stop_signal == 0) g_stop_signal = SIGHUP;
            // Back to the top of the loop, where the signal number just set leads to stop().
            continue;
        }
        // An open batch pipe or a lookup forces a redraw on each turn; otherwise the screen is
        // refreshed about once a second, which keeps the clock going.
        bool changed = p.size() > 1 || looking_up;
        station.service_load();
        station.service_lookup();
        station.idle_work();
        // Asked again before each key: Enter on a serial may start a lookup, and the keys behind
        // it must then wait until that serial is settled.
        while (!station.looking_up() && con_key_ready() && !station.finished()) {
            station.key(next_key());
            changed = true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (changed || now - last_draw > std::chrono::seconds(1)) {
            station.redraw();
            con_key_ready();   // shows what changed
            last_draw = now;
        }
    }
    con_end();
    std::fflush(stdout);
    station.sign_off();
    const int sig = g_stop_signal;
    // The shell's convention for an end by signal: SIGTERM (15) gives 143, SIGHUP (1) gives 129.
    // Quitting from the menu gives 0.
    return sig != 0 ? 128 + sig : 0;
}

}   // namespace station
