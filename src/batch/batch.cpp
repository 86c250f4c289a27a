#include "batch/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "batch/fixture.h"
#include "batch/options.h"
#include "batch/plan.h"
#include "batch/plan_options.h"
#include "batch/progress.h"
#include "batch/serial_input.h"
#include "batch/steps.h"
#include "batch/stop_signals.h"
#include "batch/table.h"
#include "batch/test_plan.h"
#include "batch/worker.h"
#include "chip/registers.h"
#include "platform/batch_bench.h"
#include "platform/pipe_writer.h"
#include "report/causes.h"
#include "report/db_target.h"
#include "report/forwarder.h"
#include "report/html_report.h"
#include "report/json_import.h"
#include "report/json_lines.h"
#include "report/junit.h"
#include "report/results_db.h"
#include "report/spool.h"
#include "report/targets.h"
#include "report/text.h"

namespace batch {

namespace {

constexpr int exit_refused = 1;
constexpr int exit_no_adapter = 2;

bool stop_requested() { return StopSignals::signal_number() != 0; }

// The table and the pages on a pipe wait for its reader as a plain write would, but after
// a stop request no later than a tenth of the completion limit before the limit ends the
// process, so that the run's end still says what its reader did not take.
std::chrono::steady_clock::time_point report_pipes_until() {
    const std::chrono::milliseconds limit = StopSignals::completion_limit();
    return StopSignals::completion_deadline().value_or(std::chrono::steady_clock::now() + limit) - limit / 10;
}

output_target::WaitEnds report_pipe_waits() {
    return output_target::waits_for_the_reader(StopSignals::flag(), report_pipes_until);
}

// The files the options name, each looked at before anything runs.
struct Targets {
    std::optional<output_target::Target> json, junit, html, db, spool;
};

bool check_target(const char* option, const std::string& path, const output_target::Accepts& accepts,
                  std::optional<output_target::Target>& slot, std::string& message) {
    if (path.empty()) return true;
    output_target::Target target;
    std::string why;
    if (!output_target::check(option, path, accepts, target, why)) {
        message = std::string(option) + " " + report::visible(path) + ": " + why;
        return false;
    }
    slot = std::move(target);
    return true;
}

std::string spool_path(const Options& options) {
    return options.spool_path.empty() ? report::default_spool_path() : options.spool_path;
}

// The spool is a SQLite file written in place, by the rule of --db. The default one's
// folders that do not exist yet are made when it is opened: nothing is there to refuse.
bool check_spool(const Options& o, Targets& t, std::string& message) {
    if (o.db_target.empty()) return true;
    const std::string path = spool_path(o);
    struct stat folder {};
    const size_t slash = path.rfind('/');
    if (o.spool_path.empty() && slash != std::string::npos && slash != 0 &&
        ::stat(path.substr(0, slash).c_str(), &folder) != 0)
        return true;
    return check_target("--spool", path, report::database_accepts, t.spool, message);
}

std::string bench_text() {
    const char* text = std::getenv("WXTEST_SIM");
    return text != nullptr ? text : "";
}

// Every output path by the one rule, and no file named by two outputs (the bench's
// capture among them).
bool check_targets(const Options& o, Targets& t, std::string& message) {
    if (!check_target("--json", o.json_path, report::json_accepts, t.json, message) ||
        !check_target("--junit", o.junit_path, report::page_accepts, t.junit, message) ||
        !check_target("--html", o.html_path, report::page_accepts, t.html, message) ||
        (!report::is_server_target(o.db_target) &&
         !check_target("--db", o.db_target, report::database_accepts, t.db, message)) ||
        !check_spool(o, t, message))
        return false;
    std::vector<const output_target::Target*> all;
    for (const auto* slot : {&t.json, &t.junit, &t.html, &t.db, &t.spool})
        if (*slot) all.push_back(&**slot);
    if (const output_target::Target* capture = batch_bench::capture_target()) all.push_back(capture);
    // The sockets tested at once each write a capture of their own.
    if (o.parallel != 1 && batch_bench::sockets_may_part(bench_text())) {
        if (!batch_bench::check_socket_captures(bench_text(), message)) return false;
        for (const output_target::Target* capture : batch_bench::socket_capture_targets())
            all.push_back(capture);
    }
    // The plan file is read, never written: an output naming it is refused.
    if (!o.plan_path.empty())
        for (const output_target::Target* target : all)
            if (target->is_input(o.plan_path)) {
                message = report::visible(target->option() + (target->option().ends_with('=') ? "" : " ") +
                                          target->path() + " and --plan " + o.plan_path +
                                          " name one file; the plan is read, never written");
                return false;
            }
    if (!output_target::all_distinct(all, message)) {
        message = report::visible(message);
        return false;
    }
    // The table's stream is a file too, where it is redirected to one: never a database's.
    const bool json_on_stdout = t.json && t.json->kind() == output_target::Kind::StandardOutput;
    const output_target::Target table = output_target::stream_target(
        "the table on", json_on_stdout ? "standard error" : "standard output", json_on_stdout ? 2 : 1);
    for (const auto* slot : {&t.db, &t.spool})
        if (*slot && !output_target::all_distinct({&**slot, &table}, message)) {
            message = report::visible(message);
            return false;
        }
    return true;
}

// Every event goes to every sink in the order it happens; with --db the spool takes each
// first, and its forwarder hands them on to the database. The run's end goes to the spool
// first, then to the reports that are completed then, and to JSON Lines and the table
// last, so that these two say the exit code the process returns and where the results are.
struct Sinks {
    std::unique_ptr<report::SpoolSink> spool;
    std::unique_ptr<report::Forwarder> forwarder;   // stopped before the spool is closed
    std::unique_ptr<TableSink> table;
    std::unique_ptr<report::ReportSink> json;
    std::vector<std::unique_ptr<report::ReportSink>> completed;   // JUnit, HTML

    template <typename Event>
    void each(Event event) {
        if (spool) event(*spool);
        event(*table);
        if (json) event(*json);
        for (auto& sink : completed) event(*sink);
    }
};

// The one place the options become report sinks.
Sinks open_sinks(const Options& options, Targets& targets, const Io& io, const std::string& uuid) {
    Sinks sinks;
    const bool json_on_stdout = targets.json && targets.json->kind() == output_target::Kind::StandardOutput;
    sinks.table = std::make_unique<TableSink>(json_on_stdout ? io.err : io.out, report_pipe_waits());
    if (targets.json)
        sinks.json = std::make_unique<report::JsonLinesSink>(std::move(*targets.json), StopSignals::flag());
    if (targets.junit)
        sinks.completed.push_back(
            std::make_unique<report::JUnitSink>(std::move(*targets.junit), report_pipe_waits()));
    if (!options.db_target.empty()) {
        sinks.forwarder = std::make_unique<report::Forwarder>(
            spool_path(options), options.db_target, uuid, report::ForwardTiming::from_environment(),
            [&io](const std::string& refusal) {
                std::fprintf(io.err, "%s: %s\n", PROGRAM_NAME, report::visible(refusal).c_str());
            });
        // After a stop request the reports are completed without waiting for other runs.
        sinks.forwarder->own_run_only_after(StopSignals::flag());
        report::Forwarder* forwarder = sinks.forwarder.get();
        // The spool knows the database as it is shown: never with its password.
        sinks.spool = std::make_unique<report::SpoolSink>(spool_path(options),
                                                          report::redact_password(options.db_target),
                                                          [forwarder] { forwarder->wake(); });
        sinks.forwarder->start();
    }
    if (targets.html)
        sinks.completed.push_back(report::open_html_report(std::move(*targets.html), report_pipe_waits()));
    return sinks;
}

const char* width_name(uint8_t io_mode) {
    constexpr const char* names[] = {"word", "dword", "byte", "dword"};
    return names[io_mode & 3];
}

struct Adapter {
    AdapterInfo info;
    report::AdapterRecord record;
    // Expected in its socket, but no card answered the probe there.
    bool absent = false;
    // What its steps came to, for the unit's verdict.
    uint64_t steps_done = 0;
    bool failed = false, marginal = false, interrupted = false;
};

// A unit's verdict by its steps: a failure decides, then steps not all done, then a marginal one.
report::UnitVerdict unit_verdict(const Adapter& a, uint64_t steps_planned) {
    if (a.failed || a.absent) return report::UnitVerdict::Fail;
    if (a.interrupted || a.steps_done < steps_planned) return report::UnitVerdict::Interrupted;
    return a.marginal ? report::UnitVerdict::Marginal : report::UnitVerdict::Pass;
}

// The sockets a card is expected in: those --adapters names (else the plan's fixture), and
// every one a serial number is given for.
std::vector<uint16_t> expected_sockets(const Options& options, const TestPlan& plan) {
    std::vector<uint16_t> sockets = !options.adapters.empty() ? options.adapters : plan.sockets;
    for (const auto& [base, serial] : options.serials)
        if (std::find(sockets.begin(), sockets.end(), base) == sockets.end()) sockets.push_back(base);
    return sockets;
}

// The probe's step at each expected socket, or at all of 300-370 when none is; an expected
// socket whose card does not answer is a unit too, absent.
std::vector<Adapter> find_adapters(const Options& options, const TestPlan& plan) {
    const std::vector<uint16_t> expected = expected_sockets(options, plan);
    std::vector<uint16_t> bases = expected;
    if (!options.adapters.empty() || !plan.sockets.empty()) std::sort(bases.begin(), bases.end());
    else
        for (uint16_t base = probe_first_base; base <= probe_last_base;
             base = uint16_t(base + probe_base_step))
            bases.push_back(base);
    std::vector<Adapter> adapters;
    for (uint16_t base : bases) {
        if (std::find_if(adapters.begin(), adapters.end(),
                         [&](const Adapter& a) { return a.record.base == base; }) != adapters.end())
            continue;
        adapter_info = AdapterInfo{};
        const bool answered = probe_adapter_at(base);
        const bool wanted = std::find(expected.begin(), expected.end(), base) != expected.end();
        if (!answered && !wanted) continue;
        Adapter a{adapter_info, {}};
        a.record.base = base;
        a.absent = !answered;
        if (answered) {
            a.info.adapter_count = 1;
            Mac mac{};
            std::copy_n(a.info.mac_address, mac.size(), mac.begin());
            a.record.mac = mac_text(mac);
            a.record.width = width_name(a.info.io_mode);
        }
        adapters.push_back(a);
    }
    std::sort(adapters.begin(), adapters.end(),
              [](const Adapter& a, const Adapter& b) { return a.record.base < b.record.base; });
    return adapters;
}

// The record of an absent unit: its identity step failed, as no card answered the probe.
report::StepRecord absent_step(const std::vector<PlannedStep>& plan, const Adapter& adapter) {
    report::StepRecord step;
    step.test = test_name(TestKind::Identity);
    for (size_t p = 0; p < plan.size() && step.plan_step == 0; ++p)
        if (plan[p].test == TestKind::Identity) step.plan_step = uint32_t(p + 1);
    step.verdict = report::Verdict::Fail;
    step.message = "no card answers the probe at " + socket_text(adapter.record.base);
    step.cause = report::cause_code(report::CauseId::UnitAbsent);
    step.exit_bits = exit_reset_values;
    step.start = step.end = report::Clock::now();
    return step;
}

// The serial numbers onto the adapters found; false with a message when they do not fit.
bool assign_serials(const Options& options, std::vector<Adapter>& adapters, std::string& message) {
    if (!options.serial.empty()) {
        if (adapters.size() != 1) {
            message = "--serial " + options.serial + " names one adapter, but " +
                      std::to_string(adapters.size()) + " answered: give BASE=SN for each";
            return false;
        }
        adapters[0].record.serial = options.serial;
    }
    for (const auto& [base, serial] : options.serials) {
        bool found = false;
        for (Adapter& a : adapters)
            if (a.record.base == base) {
                a.record.serial = serial;
                found = true;
            }
        if (!found) {
            char text[8];
            std::snprintf(text, sizeof text, "%X", base);
            message = std::string("--serial: no adapter answers at ") + text;
            return false;
        }
    }
    return true;
}

// Every serial number given can be its unit's: its text, the plan's pattern, no repeat.
bool serials_fit(const TestPlan& plan, const std::vector<Adapter>& adapters, std::string& message) {
    std::map<uint16_t, std::string> taken;
    for (const Adapter& a : adapters) {
        if (a.record.serial.empty()) continue;
        const std::string fault = serial_fault(a.record.serial, a.record.base, plan.serial_pattern, taken);
        if (!fault.empty()) {
            message = "--serial: the unit in socket " + socket_text(a.record.base) + ": " + fault;
            return false;
        }
        taken[a.record.base] = a.record.serial;
    }
    return true;
}

// --serial -: the serials from standard input, asked for at a terminal.
bool scan_serials(const TestPlan& plan, std::vector<Adapter>& adapters, const Io& io, std::string& message) {
    std::vector<uint16_t> sockets;
    for (const Adapter& a : adapters) sockets.push_back(a.record.base);
    std::map<uint16_t, std::string> serials;
    const SerialSource source{io.in, isatty(fileno(io.in)) == 1, io.err};
    if (!read_serials(source, sockets, plan.serial_pattern, serials, message)) return false;
    for (Adapter& a : adapters) a.record.serial = serials[a.record.base];
    return true;
}

// Whatever a message echoes (a file name, a database's words) reaches the terminal escaped.
void message(const Io& io, const std::string& text) {
    std::fprintf(io.err, "%s: %s\n", PROGRAM_NAME, report::visible(text).c_str());
}

struct Outcome {
    uint32_t bits = 0;
    bool interrupted = false;
    bool failed = false;
    bool spool_lost = false;                     // the spool failed: the testing stopped there
    std::vector<std::string> capture_failures;   // of the sockets tested at once
    uint32_t steps = 0;                          // the number in the run of the last step that ran
};

// A station that cannot keep its results tests nothing more: once the spool has failed,
// the run ends after the step in progress.
bool spool_lost(const Sinks& sinks) { return sinks.spool && !sinks.spool->ok(); }

constexpr const char* interrupted_reason = "not reached: the run was interrupted";
constexpr const char* spool_lost_reason = "not reached: the spool could not be written";

std::vector<BenchCard> bench_cards(const std::vector<Adapter>& adapters) {
    std::vector<BenchCard> cards;
    for (const Adapter& a : adapters) {
        if (a.absent) continue;
        BenchCard card{a.record.base, {}};
        std::copy_n(a.info.mac_address, card.mac.size(), card.mac.begin());
        cards.push_back(card);
    }
    return cards;
}

// An absent unit's one record comes first; it is no step that ran, so --until-fail goes
// on with the cards that answered.
void report_absent_units(const std::vector<PlannedStep>& plan, std::vector<Adapter>& adapters, Sinks& sinks,
                         uint32_t& seq, Outcome& outcome) {
    for (Adapter& adapter : adapters)
        if (adapter.absent) {
            report::StepRecord step = absent_step(plan, adapter);
            step.seq = ++seq;
            adapter.record.cause = step.cause;
            sinks.each([&](report::ReportSink& s) { s.step(adapter.record, step); });
            outcome.bits |= step.exit_bits;
        }
}

// What a step that ended comes to for its unit and for the run.
void count_step(Adapter& adapter, const report::StepRecord& step, Outcome& outcome) {
    ++adapter.steps_done;
    if (step.verdict == report::Verdict::Fail && adapter.record.cause.empty())
        adapter.record.cause = step.cause;
    adapter.failed = adapter.failed || step.verdict == report::Verdict::Fail;
    adapter.marginal = adapter.marginal || step.marginal;
    adapter.interrupted = adapter.interrupted || step.verdict == report::Verdict::Interrupted;
    outcome.bits |= step.exit_bits;
    outcome.failed = outcome.failed || step.verdict == report::Verdict::Fail;
}

// The steps of an interrupted iteration that were not reached, from the adapter and the
// step at which it stopped: each reported as not reached, with the reason.
void report_not_reached(const std::vector<PlannedStep>& plan, const std::vector<Adapter>& adapters,
                        uint32_t iteration, size_t adapter_at, size_t step_from, Sinks& sinks,
                        const std::string& reason) {
    for (size_t a = adapter_at; a < adapters.size(); ++a)
        for (size_t p = a == adapter_at ? step_from : 0; p < plan.size() && !adapters[a].absent; ++p) {
            const report::StepRecord step = step_identity(plan[p], iteration);
            sinks.each([&](report::ReportSink& s) { s.not_reached(adapters[a].record, step, reason); });
        }
}

// The plan on every adapter, iteration after iteration. A failing step whose plan says
// "stop" ends that adapter's iteration.
Outcome run_plan(const Options& options, const TestPlan& test_plan, std::vector<Adapter>& adapters,
                 Sinks& sinks, Progress& progress) {
    Outcome outcome;
    const std::vector<PlannedStep> plan = make_plan(test_plan);
    const std::vector<BenchCard> bench = bench_cards(adapters);
    const uint64_t per_iteration = plan.size() * bench.size();
    const uint64_t total = options.repeat == 0 ? 0 : per_iteration * options.repeat;
    uint64_t number = 0;
    uint32_t seq = 0;
    report_absent_units(plan, adapters, sinks, seq, outcome);
    for (uint64_t iteration = 1; options.repeat == 0 || iteration <= options.repeat; ++iteration) {
        for (size_t a = 0; a < adapters.size(); ++a) {
            Adapter& adapter = adapters[a];
            for (size_t p = 0; p < plan.size() && !adapter.absent; ++p) {
                const PlannedStep& planned = plan[p];
                // A signal between two steps ends the run before the next one starts, and so
                // does a spool that failed (on the run's start, or on the step before).
                if (stop_requested() || spool_lost(sinks)) {
                    outcome.interrupted = true;
                    outcome.spool_lost = !stop_requested();
                    report_not_reached(plan, adapters, uint32_t(iteration), a, p, sinks,
                                       outcome.spool_lost ? spool_lost_reason : interrupted_reason);
                    return outcome;
                }
                progress.show(++number, total);
                StepContext context{
                    test_plan,
                    bench,
                    adapter.info,
                    uint32_t(iteration),
                    StopSignals::flag(),
                    [&](report::IntervalRecord interval) {
                        const report::StepRecord identity = step_identity(planned, uint32_t(iteration));
                        interval.test = identity.test;
                        interval.size_start = identity.size_start;
                        interval.size_end = identity.size_end;
                        interval.size_step = identity.size_step;
                        interval.plan_step = uint32_t(p + 1);
                        sinks.each([&](report::ReportSink& s) { s.interval(adapter.record, interval); });
                    }};
                report::StepRecord step = run_step(planned, context);
                step.seq = ++seq;
                step.plan_step = uint32_t(p + 1);
                progress.clear();
                count_step(adapter, step, outcome);
                sinks.each([&](report::ReportSink& s) { s.step(adapter.record, step); });
                outcome.steps = seq;
                if (step.verdict == report::Verdict::Interrupted || stop_requested()) {
                    outcome.interrupted = true;
                    report_not_reached(plan, adapters, uint32_t(iteration), a, p + 1, sinks,
                                       interrupted_reason);
                    return outcome;
                }
                if (options.until_fail && outcome.failed) return outcome;
                if (step.verdict == report::Verdict::Fail && planned.step->stop_on_fail) break;
            }
        }
    }
    return outcome;
}

// What the fixture's sockets report, into the sinks as it arrives, each step with the
// run's next number.
class SocketEvents final : public FixtureEvents {
public:
    SocketEvents(std::vector<Adapter*> units, Sinks& sinks, uint32_t& seq, Outcome& outcome,
                 SocketProgress& progress)
        : units_(std::move(units)), sinks_(sinks), seq_(seq), outcome_(outcome), progress_(progress) {}

    void step_started(size_t socket, uint32_t iteration, uint32_t plan_step) override {
        progress_.started(socket, iteration, plan_step);
    }
    void interval(size_t socket, const report::IntervalRecord& interval) override {
        progress_.clear();
        sinks_.each([&](report::ReportSink& s) { s.interval(units_[socket]->record, interval); });
    }
    void step(size_t socket, report::StepRecord step) override {
        progress_.ended(socket);
        progress_.clear();
        Adapter& adapter = *units_[socket];
        step.seq = ++seq_;
        count_step(adapter, step, outcome_);
        sinks_.each([&](report::ReportSink& s) { s.step(adapter.record, step); });
        outcome_.steps = seq_;
        progress_.show();
    }
    void not_reached(size_t socket, const report::StepRecord& step, const std::string& reason) override {
        progress_.clear();
        sinks_.each([&](report::ReportSink& s) { s.not_reached(units_[socket]->record, step, reason); });
    }
    // The station could not keep the socket's testing going: a fault of the station's, not
    // of the unit, whose verdict stands as far as its steps went.
    void worker_lost(size_t socket, const std::string&) override {
        progress_.ended(socket);
        Adapter& adapter = *units_[socket];
        adapter.interrupted = true;
        if (adapter.record.cause.empty())
            adapter.record.cause = report::cause_code(report::CauseId::StationWorkerLost);
        outcome_.bits |= exit_report;
    }
    void capture_failed(size_t, const std::string& why) override { outcome_.capture_failures.push_back(why); }
    std::string stop_reason() override {
        if (!spool_lost(sinks_)) return "";
        outcome_.interrupted = true;
        outcome_.spool_lost = !stop_requested();
        return spool_lost_reason;
    }

private:
    std::vector<Adapter*> units_;
    Sinks& sinks_;
    uint32_t& seq_;
    Outcome& outcome_;
    SocketProgress& progress_;
};

// Sockets at once: --parallel, else every socket up to the host's cores; one PC for a bench
// whose sockets share what they reach (one TAP interface, a capture to a pipe).
unsigned sockets_at_once(const Options& options, const std::vector<Adapter>& adapters) {
    const size_t present =
        size_t(std::count_if(adapters.begin(), adapters.end(), [](const Adapter& a) { return !a.absent; }));
    if (options.parallel == 1 || !batch_bench::sockets_may_part(bench_text())) return 1;
    return options.parallel != 0 ? unsigned(std::min<size_t>(options.parallel, present))
                                 : default_parallel(present);
}

// The plan on every socket at once, each on a PC of its own in a worker (batch/fixture.h).
Outcome run_fixture_plan(const Options& options, const TestPlan& test_plan, std::vector<Adapter>& adapters,
                         Sinks& sinks, Progress& progress, std::vector<std::string> args, unsigned parallel) {
    Outcome outcome;
    const std::vector<PlannedStep> plan = make_plan(test_plan);
    uint32_t seq = 0;
    report_absent_units(plan, adapters, sinks, seq, outcome);
    FixtureJob job{options, test_plan, std::move(args), bench_text(), bench_cards(adapters), parallel};
    std::vector<Adapter*> units;
    for (Adapter& a : adapters)
        if (!a.absent) units.push_back(&a);
    std::vector<uint16_t> sockets;
    for (const Adapter* a : units) sockets.push_back(a->record.base);
    SocketProgress socket_progress(progress, sockets, plan.size(), options.repeat);
    SocketEvents events(units, sinks, seq, outcome, socket_progress);
    // The probe's PC lets go of what the sockets' PCs take: their TAP interfaces.
    batch_bench::close();
    run_fixture(job, events);
    outcome.interrupted = outcome.interrupted || stop_requested();
    return outcome;
}

// Where the run's results are: "not all stored" when the spool could not take them; while
// the forwarder still works, as it has them so far.
std::string where_stored(const Sinks& sinks, const Options& options, bool so_far) {
    if (!sinks.spool->ok())
        return "not all stored in " + report::redact_password(options.db_target) +
               ": the spool could not be written";
    return so_far ? sinks.forwarder->stored_so_far() : sinks.forwarder->stored();
}

// The forwarder's share of the run's end: what is left of the completion limit from the
// last step's end; after a stop request, no later than a fifth of the limit before the
// limit ends the process, for the last two reports.
std::chrono::steady_clock::time_point forward_until(std::chrono::steady_clock::time_point ending) {
    const std::chrono::milliseconds limit = StopSignals::completion_limit();
    std::chrono::steady_clock::time_point until = ending + limit;
    if (const auto deadline = StopSignals::completion_deadline())
        until = std::min(until, *deadline - limit / 5);
    return until;
}

// What a spool's failure did to the run, after its reason.
std::string spool_lost_note(const Outcome& outcome) {
    if (!outcome.spool_lost) return "";
    const std::string stopped = outcome.steps == 0
                                    ? "nothing was tested"
                                    : "the testing stopped after step " + std::to_string(outcome.steps);
    return "; " + stopped + ", since its results could not be kept";
}

// --forward: the spool's runs for --db, and nothing else.
int forward_spool(const Options& options, const Io& io) {
    Targets targets;
    std::string text;
    if (!check_spool(options, targets, text)) {
        message(io, text);
        return exit_refused;
    }
    // It writes both: a SQLite database that is the spool, or one's companion, is refused
    // as for a run (a target refused for another reason is the forwarder's to say).
    std::string ignored;
    if (targets.spool && !report::is_server_target(options.db_target) &&
        check_target("--db", options.db_target, report::database_accepts, targets.db, ignored) &&
        !output_target::all_distinct({&*targets.db, &*targets.spool}, text)) {
        message(io, text);
        return exit_refused;
    }
    report::Forwarder forwarder(spool_path(options), options.db_target, "",
                                report::ForwardTiming::from_environment(),
                                [&io](const std::string& refusal) { message(io, refusal); });
    forwarder.start();
    forwarder.finish();
    const std::string stored = forwarder.stored();
    // A spool that does not read is said with its reason, and nothing is said to be stored.
    const std::string unread = forwarder.spool_error();
    if (!unread.empty()) message(io, unread);
    std::fprintf(io.out, "%s\n", report::visible(stored).c_str());
    return !unread.empty() || forwarder.refused() || forwarder.waiting() != 0 ? int(exit_report) : 0;
}

// --station-state: the station between its runs, told to --db with the forwarder's deadline
// on every call, so that a database that is away or frozen costs seconds, never a hang.
int tell_station_state(const Options& options, const Io& io) {
    const bool off = options.station_state == "off";
    report::ResultsDatabase database(options.db_target, false,
                                     report::db::CallLimits{report::ForwardTiming::from_environment().call});
    const bool known =
        database.ok() &&
        database.station_between_runs(options.station, off ? report::ResultsDatabase::BetweenRuns::Off
                                                           : report::ResultsDatabase::BetweenRuns::Idle);
    if (!database.ok()) {
        message(io, database.error());
        return int(exit_report);
    }
    // A station with no run stored is not on the line yet: its first run puts it there.
    if (!known)
        std::fprintf(io.out, "station %s: no run of it in %s yet, so nothing told\n",
                     report::visible(options.station).c_str(), report::visible(database.shown()).c_str());
    else
        std::fprintf(io.out, "station %s: %s in %s\n", report::visible(options.station).c_str(),
                     off ? "off" : "idle", report::visible(database.shown()).c_str());
    return 0;
}

// --import: the runs a JSON Lines file holds into --db, by the database's own writer, which
// stores a row it holds already (the run's UUID, a unit's socket, a step's seq) no second
// time: a run forwarded in part, or imported before, gains only what it lacks.
int import_runs(const Options& options, const Io& io) {
    report::JsonLinesFile file;
    std::string text;
    if (!file.read(options.import_path, text)) {
        message(io, "--import " + text);
        return exit_refused;
    }
    // The database keeps a plan's text by its hash: a text that is not the one hashed is not stored.
    for (const report::ImportedRun& run : file.runs())
        if (sha256_hex(run.run.plan.text) != run.run.plan.sha256) {
            message(io, "--import " + options.import_path + ": line " + std::to_string(run.first_line) +
                            ": the plan's text of run " + run.run.uuid + " does not have the plan's sha256");
            return exit_refused;
        }
    // A sink of its own for each run, as the forwarder has.
    for (size_t r = 0; r < file.runs().size(); ++r) {
        const report::ImportedRun& run = file.runs()[r];
        report::ResultsDatabase database(options.db_target, false);
        if (!file.replay(r, database, text)) {
            message(io, "--import " + text);
            return int(exit_report);
        }
        if (!database.ok()) {
            message(io, database.error());
            return int(exit_report);
        }
        std::fprintf(io.out, "run %s, %llu %s: stored in %s\n", report::visible(run.run.uuid).c_str(),
                     static_cast<unsigned long long>(run.steps), run.steps == 1 ? "step" : "steps",
                     report::visible(database.shown()).c_str());
    }
    return 0;
}

}   // namespace

int batch_main(int argc, const char* const* argv, const Io& io) {
    if (argc == 2 && argv[1] == worker_option) return worker_main(io);
    Options options;
    std::string out, text;
    switch (parse_options(argc, argv, options, out, text)) {
    case Parsed::Done: std::fputs(out.c_str(), io.out); return 0;
    case Parsed::Refused: message(io, text + " (see --help)"); return exit_refused;
    case Parsed::Run: break;
    }
    TestPlan plan;
    std::vector<std::string> faults;
    if (!load_plan(options, plan, faults)) {
        for (const std::string& fault : faults) message(io, fault);
        return exit_refused;
    }
    if (options.list) {
        // A plan's texts are outside text: shown as the table shows them, never as control bytes.
        for (const std::string& line : plan_listing(plan))
            std::fprintf(io.out, "%s\n", report::visible(line).c_str());
        return 0;
    }
    if (options.forward || !options.station_state.empty()) {
        const int forwarded = options.forward ? forward_spool(options, io) : 0;
        const int told = options.station_state.empty() ? 0 : tell_station_state(options, io);
        return forwarded != 0 ? forwarded : told;
    }
    if (!options.import_path.empty()) return import_runs(options, io);
    if (options.migrate) {
        const bool migrated = report::migrate_results_db(options.db_target, text);
        if (migrated) std::fprintf(io.out, "%s\n", report::visible(text).c_str());
        else message(io, text);
        return migrated ? 0 : int(exit_report);
    }

    // Nothing is written until every refusal has had its chance: the bench, the outputs,
    // the adapters and their serial numbers, the capture file.
    const std::string bench = bench_text();
    // The probe needs no wall clock: where the sockets may be tested at once, it runs in
    // virtual time (a real-time probe of every card one after another would hold them all
    // up), and each socket's own PC keeps the clock asked for.
    const bool at_once_possible = options.parallel != 1 && batch_bench::sockets_may_part(bench);
    const batch_bench::Time asked = options.real_time ? batch_bench::Time::Real : batch_bench::Time::Virtual;
    const batch_bench::Time probe_time = at_once_possible ? batch_bench::Time::Virtual : asked;
    if (!batch_bench::open(bench, probe_time, text)) {
        message(io, text);
        return exit_refused;
    }
    struct BenchClosed {
        ~BenchClosed() { batch_bench::close(); }
    } bench_closed;
    Targets targets;
    if (!check_targets(options, targets, text)) {
        message(io, text);
        return exit_refused;
    }
    std::vector<Adapter> adapters = find_adapters(options, plan);
    const unsigned parallel = sockets_at_once(options, adapters);
    // Tested on this PC after all: on its own clock, probed again on it.
    if (parallel <= 1 && probe_time != asked) {
        if (!batch_bench::open(bench, asked, text)) {
            message(io, text);
            return exit_refused;
        }
        adapters = find_adapters(options, plan);
    }
    if (adapters.empty()) {
        message(io, "no adapter answered the probe at 300-370");
        return exit_no_adapter;
    }
    if (options.serials_from_stdin
            ? !scan_serials(plan, adapters, io, text)
            : !assign_serials(options, adapters, text) || !serials_fit(plan, adapters, text)) {
        message(io, text);
        return exit_refused;
    }
    for (Adapter& a : adapters)
        a.record.retest_confirmed =
            std::find(options.retest_confirmed.begin(), options.retest_confirmed.end(), a.record.base) !=
            options.retest_confirmed.end();
    if (options.require_db) {
        report::ResultsDatabase database(
            options.db_target, false, report::db::CallLimits{report::ForwardTiming::from_environment().call});
        if (!database.ok()) {
            message(io, "--require-db: " + database.error());
            return exit_refused;
        }
    }
    // The sockets tested at once make their captures themselves.
    if (parallel <= 1 && !batch_bench::start_capture(text)) {
        message(io, text);
        return exit_refused;
    }

    StopSignals signals;
    Progress progress(io.err);
    report::RunInfo run;
    run.uuid = report::new_run_uuid();
    Sinks sinks = open_sinks(options, targets, io, run.uuid);
    run.program_version = std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION;
    run.station = options.station;
    run.options = options.record;
    run.bench = bench;
    run.start = report::Clock::now();
    run.plan = plan.info;
    run.operator_id = options.operator_id;
    sinks.each([&](report::ReportSink& s) { s.run_start(run); });
    for (const Adapter& a : adapters) sinks.each([&](report::ReportSink& s) { s.adapter(a.record); });
    const Outcome outcome = parallel > 1
                                ? run_fixture_plan(options, plan, adapters, sinks, progress,
                                                   std::vector<std::string>(argv + 1, argv + argc), parallel)
                                : run_plan(options, plan, adapters, sinks, progress);
    const auto ending = std::chrono::steady_clock::now();
    progress.clear();
    const uint64_t steps_planned = make_plan(plan).size() * (options.repeat == 0 ? 1 : options.repeat);
    for (Adapter& a : adapters) {
        a.record.verdict = unit_verdict(a, steps_planned);
        sinks.each([&](report::ReportSink& s) { s.unit_end(a.record); });
    }

    report::RunEnd end;
    end.interrupted = outcome.interrupted || stop_requested();
    end.verdict = end.interrupted     ? report::Verdict::Interrupted
                  : outcome.bits != 0 ? report::Verdict::Fail
                                      : report::Verdict::Pass;
    // A signal's code replaces the sum; a run the spool stopped has the sum.
    bool by_signal = stop_requested();
    int code = by_signal ? 128 + StopSignals::signal_number() : int(outcome.bits);
    auto add_failure = [&](bool failed) {
        if (failed && !by_signal) code |= int(exit_report);
    };
    // The capture is complete once the bench is closed.
    batch_bench::close();
    std::vector<std::string> capture_failures = outcome.capture_failures;
    if (!batch_bench::capture_failure().empty()) capture_failures.push_back(batch_bench::capture_failure());
    add_failure(!capture_failures.empty());
    end.exit_code = code;
    end.end = report::Clock::now();
    // The run's end in this order: the spool takes the whole run; JUnit and HTML say where
    // the results are now and the exit code known now; the forwarder has what is left of
    // the completion limit; then JSON Lines' run-end and the table's summary say where the
    // results are then and the code the process returns, a refusal of that last pass in it.
    if (sinks.spool) {
        sinks.spool->run_end(end);
        add_failure(!sinks.spool->ok());
        add_failure(sinks.forwarder->refused());
        end.stored = where_stored(sinks, options, true);
        end.exit_code = code;
    }
    for (auto& sink : sinks.completed) {
        sink->run_end(end);
        add_failure(!sink->ok());
    }
    if (sinks.spool) {
        sinks.forwarder->finish([ending] { return forward_until(ending); });
        end.stored = where_stored(sinks, options, false);
        add_failure(sinks.forwarder->refused());
    }
    // A stop asked for during the run's end is the process's code too: the steps' verdict
    // stands, the sum of bits gives way to the signal's code.
    if (stop_requested() && !by_signal) {
        by_signal = true;
        code = 128 + StopSignals::signal_number();
    }
    add_failure(!sinks.table->ok());
    if (sinks.json) {
        end.exit_code = code;
        sinks.json->run_end(end);
        add_failure(!sinks.json->ok());
    }
    end.exit_code = code;
    sinks.table->run_end(end);
    add_failure(!sinks.table->ok());

    for (const std::string& failure : capture_failures) message(io, failure);
    sinks.each([&](report::ReportSink& s) {
        if (!s.ok()) message(io, s.error() + (&s == sinks.spool.get() ? spool_lost_note(outcome) : ""));
    });
    return code;
}

}   // namespace batch
