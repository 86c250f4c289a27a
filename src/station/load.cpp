/*
 * Builds the options and standard input of a batch child process and follows the child through two
 * pipes. BatchChild cuts each pipe into lines: those of standard output go to Load::take_line,
 * those of standard error to Load::take_message. Load matches events to sockets by base and counts
 * finished steps against the names and seconds it worked out from the plan, so the child must run
 * that same plan. After start() the owner calls read_ready() as data arrives and reap() to collect
 * the exit.
 */
#include "station/load.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "batch/plan.h"
#include "diag/panel.h"

namespace station {

namespace {

using json = nlohmann::json;

// Upper-case hexadecimal without a prefix: 0x300 gives "300". A uint16_t needs four digits at
// most, so the buffer cannot be too short.
std::string base_text(uint16_t base) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", base);
    return text;
}

// Only advanced steps carry more than the test's name. Mode 2 with sizes 64 to 1518 ends in "mode
// 2 64-1518", a single size shows one number, and a step with a list of lengths shows "sequence"
// instead.
std::string planned_name(const batch::PlannedStep& step) {
    std::string name = batch::test_name(step.test);
    if (step.test != batch::TestKind::Advanced) return name;
    name += " mode " + std::to_string(step.mode);
    if (step.step != nullptr && !step.step->lengths.empty()) return name + " sequence";
    name += " " + std::to_string(step.size.start);
    if (step.size.end != step.size.start) name += "-" + std::to_string(step.size.end);
    return name;
}

// A panel row's label as the records name its counter: runs of blanks collapsed.
std::string counter_name(const char* label) {
    // A blank is taken only after a character that is not one, so leading blanks go and at most
    // one is left at the end: "  RX   Count " gives "RX Count".
    std::string name;
    for (const char* c = label; *c; ++c)
        if (*c != ' ' || (!name.empty() && name.back() != ' ')) name += *c;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
}

// The panel's labels pass through counter_name() first, since the events carry the collapsed form.
// A name with no row on the panel counts as no error.
bool is_error_counter(const std::string& name) {
    for (const PanelRow& row : panel_rows)
        if (name == counter_name(row.label)) return row.error_counter;
    return false;
}

// An interval's changes: the error counters that moved, else the frames received.
std::string interval_figure(const json& changes, std::map<std::string, uint64_t>& totals) {
    std::string errors;
    // Adds this interval to the step's totals, so an error seen once stays in the figure: changes
    // of 2 and then 3 show 5. Values that are not unsigned integers are skipped.
    for (const auto& [name, value] : changes.items())
        if (value.is_number_unsigned()) totals[name] += value.get<uint64_t>();
    for (const auto& [name, total] : totals)
        if (total > 0 && is_error_counter(name))
            errors += (errors.empty() ? "" : " ") + name + " " + std::to_string(total);
    if (!errors.empty()) return errors;
    // The lookup adds a zero entry when no frames were counted yet, which gives "RX 0 frames".
    return "RX " + std::to_string(totals["RX Count"]) + " frames";
}

// Resetting to -1 makes a second call harmless: read_pipe() closes at the end of a pipe and the
// destructor closes again.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}   // namespace

// "--serial -" and "--json -" tie the child to the pipes of BatchChild: it reads what
// serial_lines() made and writes the events take_line() reads. Sockets 0x300 and 0x310 become
// "300,310".
std::vector<std::string> batch_arguments(const LoadSettings& s, const std::vector<UnitToTest>& units) {
    std::string sockets, confirmed;
    for (const UnitToTest& u : units) {
        sockets += (sockets.empty() ? "" : ",") + base_text(u.socket);
        if (u.retest_confirmed) confirmed += (confirmed.empty() ? "" : ",") + base_text(u.socket);
    }
    std::vector<std::string> args = {"--plan",   s.plan_path, "--station", s.station, "--adapters", sockets,
                                     "--serial", "-",         "--json",    "-",       "--clock",    s.clock};
    if (!s.operator_id.empty()) args.insert(args.end(), {"--operator", s.operator_id});
    if (!confirmed.empty()) args.insert(args.end(), {"--retest-confirmed", confirmed});
    if (!s.db.empty()) {
        args.insert(args.end(), {"--db", s.db});
        if (!s.spool.empty()) args.insert(args.end(), {"--spool", s.spool});
        if (s.require_db) args.emplace_back("--require-db");
    }
    args.insert(args.end(), s.extra.begin(), s.extra.end());
    return args;
}

// Uses the same base_text() as batch_arguments(), so each key matches a socket of --adapters, as
// in "300=A123".
std::string serial_lines(const std::vector<UnitToTest>& units) {
    std::string text;
    for (const UnitToTest& u : units) text += base_text(u.socket) + "=" + u.serial + "\n";
    return text;
}

// step_names_ and step_seconds_ grow together and share one index, a socket's steps_done. Steps
// other than advanced ones count 0 seconds, so plan_seconds_ is the sum of the advanced ones
// alone.
Load::Load(const batch::TestPlan& plan, const std::vector<UnitToTest>& units) {
    for (const batch::PlannedStep& step : batch::make_plan(plan)) {
        step_names_.push_back(planned_name(step));
        const uint32_t seconds = step.test == batch::TestKind::Advanced && step.step ? step.step->seconds : 0;
        step_seconds_.push_back(seconds);
        plan_seconds_ += seconds;
    }
    for (const UnitToTest& u : units) sockets_.push_back({u.socket, u.serial, 0, 0, 0, {}, {}, {}});
}

// A socket that finished its last step has an index one past the end and gets an empty name.
std::string Load::step_name(uint32_t index) const {
    return index < step_names_.size() ? step_names_[index] : std::string();
}

// The pointer stays good because sockets_ is filled in the constructor and not resized afterwards.
SocketProgress* Load::socket(uint16_t base) {
    for (SocketProgress& s : sockets_)
        if (s.socket == base) return &s;
    return nullptr;
}

void Load::copy_line(const std::string& line) {
    if (copy_fd_ < 0) return;
    const std::string whole = line + "\n";
    size_t written = 0;
    // A write may take only part of the line, so the rest is sent until all of it is out.
    while (written < whole.size()) {
        const ssize_t n = ::write(copy_fd_, whole.data() + written, whole.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The descriptor is forgotten, not closed: Load does not own it.
            copy_fd_ = -1;
            return;
        }
        written += static_cast<size_t>(n);
    }
}

bool Load::take_line(const std::string& line) {
    copy_line(line);
    // Without exceptions, text that is no JSON gives a discarded value, which fails the object
    // test below and is kept as output_.
    const json event = json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("event")) {
        output_ = line;
        return false;
    }
    const std::string name = event.value("event", "");
    // Stays null for a missing or unknown socket. Such step, interval and unit events change
    // nothing, yet the line still counts as an event.
    SocketProgress* s = event.contains("socket") && event["socket"].is_number_unsigned()
                            ? socket(static_cast<uint16_t>(event["socket"].get<unsigned>()))
                            : nullptr;
    if (name == "step" && s != nullptr) {
        // Before the increment steps_done is the index of the step that just ended: with steps of
        // 0 and 60 seconds, the second event adds 60. The bound covers more step events than the
        // plan has steps.
        if (s->steps_done < step_seconds_.size()) s->seconds_done += step_seconds_[s->steps_done];
        ++s->steps_done;
        s->current_second = 0;
        // The next step starts from zero, or errors of this one would show in its figure.
        interval_totals_[s->socket].clear();
        if (event.value("verdict", "") == "fail") s->figure = event.value("message", "");
        else if (event.value("test", "") == "advanced" && event.contains("ratio") &&
                 event["ratio"].is_number()) {
            char text[32];
            std::snprintf(text, sizeof text, "ratio %.3f", event["ratio"].get<double>());
            s->figure = text;
        } else s->figure = event.value("message", "");
    } else if (name == "interval" && s != nullptr) {
        s->current_second = event.value("second", 0u);
        if (event.contains("changes"))
            s->figure = interval_figure(event["changes"], interval_totals_[s->socket]);
    } else if (name == "unit" && s != nullptr) {
        s->verdict = event.value("verdict", "");
        s->cause = event.value("cause", "");
    } else if (name == "run-end") {
        ended_ = true;
        exit_code_ = event.value("exit_code", -1);
        stored_ = event.value("stored", "");
    }
    return true;
}

// Lines without the prefix are dropped. The spool's failure is recognised by the wording of the
// message alone, so these phrases must match what the batch prints.
void Load::take_message(const std::string& line) {
    constexpr std::string_view prefix = "wxtest-batch: ";
    if (line.rfind(prefix, 0) != 0) return;   // the table's lines
    const std::string text = line.substr(prefix.size());
    if (text.find("could not be kept") != std::string::npos ||
        text.find("nothing was tested") != std::string::npos)
        spool_failed_ = true;
    messages_.push_back(text);
}

// Blocks until the child has ended. Once reap() has collected it pid_ is -1, and only the pipes
// are closed.
BatchChild::~BatchChild() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    close_fd(events_fd_);
    close_fd(messages_fd_);
}

// False means that a pipe or the fork failed. A program that cannot be executed still gives true
// and shows later as exit status 127 from reap().
bool BatchChild::start(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& input, std::string& error) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the spare ends out of the program; the copies dup2 makes lose the flag
    // and stay open. Otherwise the child would hold the write end of its own input and never see
    // it end.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    // The argument list is built before the fork, so the child has nothing to allocate. argv
    // points into these strings, which must not change afterwards.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        return false;
    }
    if (pid == 0) {
        // The child: its own process group, ended with the station, the signals as a
        // fresh program has them.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before the prctl call would send no signal, so the child checks that
        // it still has the same one.
        if (::getppid() != parent) ::_exit(127);
        // Blocked and ignored signals survive execv, hence the reset.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) ::signal(sig, SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // A few lines: the pipe holds them, so the write never waits.
    size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) written += static_cast<size_t>(n);
    }
    ::close(in[1]);
    pid_ = pid;
    events_fd_ = out[0];
    messages_fd_ = err[0];
    // Lets read_pipe() read until nothing is left without stalling the station. Only the reading
    // ends change, so the child's writes still wait as usual.
    for (int fd : {events_fd_, messages_fd_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

// `pending` carries an unfinished line to the next call: "abc\nde" delivers "abc" and keeps "de".
// `fd` is a reference, so the end of the pipe sets the member to -1 for the owner to see.
void BatchChild::read_pipe(int& fd, std::string& pending, Load& load, bool events) {
    if (fd < 0) return;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            pending.append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
                const std::string line = pending.substr(start, nl - start);
                if (events) load.take_line(line);
                else load.take_message(line);
            }
            pending.erase(0, start);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) close_fd(fd);   // the child closed it: it has ended or is ending
        return;
    }
}

void BatchChild::read_ready(Load& load) {
    read_pipe(events_fd_, events_pending_, load, true);
    read_pipe(messages_fd_, messages_pending_, load, false);
}

// `status` is written only by the call that collects the exit. Death by a signal gives 128 plus
// its number, so SIGTERM (15) gives 143. Clearing pid_ matters, as the system may give the number
// to another process.
bool BatchChild::reap(int& status) {
    if (pid_ <= 0) return true;
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r != pid_) return false;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    pid_ = -1;
    return true;
}

// Signals the child alone, not its group. The test matters: kill() with -1 would reach every
// process the station may signal.
void BatchChild::terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

// SIGKILL cannot be caught, so the batch completes no reports. The child still has to be reaped.
void BatchChild::kill_now() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::string sibling_program(const std::string& name) {
    char path[PATH_MAX];
    // readlink adds no terminator, so the length it returns makes the string. For
    // /usr/bin/wxtest-station the result is /usr/bin/ plus `name`; when the link cannot be read,
    // `name` comes back bare.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return name;
    std::string self(path, static_cast<size_t>(n));
    const size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

}   // namespace station
