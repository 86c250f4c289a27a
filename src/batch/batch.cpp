#include "batch/batch.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "batch/options.h"
#include "batch/plan.h"
#include "batch/plan_options.h"
#include "batch/progress.h"
#include "batch/serial_input.h"
#include "batch/steps.h"
#include "batch/table.h"
#include "batch/test_plan.h"
#include "chip/registers.h"
#include "platform/batch_bench.h"
#include "report/db_target.h"
#include "report/forwarder.h"
#include "report/html_report.h"
#include "report/json_lines.h"
#include "report/junit.h"
#include "report/results_db.h"
#include "report/spool.h"

namespace batch {

namespace {

constexpr int exit_refused = 1;
constexpr int exit_no_adapter = 2;

// SIGINT and SIGTERM end the step in progress; the run then reports what was done. A
// second signal while the first is being served ends the process at once.
volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) {
    if (stop_signal != 0) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
        return;
    }
    stop_signal = sig;
}

struct SignalGuard {
    struct sigaction previous_int {
    }, previous_term{};
    SignalGuard() {
        stop_signal = 0;
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, &previous_int);
        sigaction(SIGTERM, &sa, &previous_term);
    }
    ~SignalGuard() {
        sigaction(SIGINT, &previous_int, nullptr);
        sigaction(SIGTERM, &previous_term, nullptr);
    }
};

bool stop_requested() { return stop_signal != 0; }

// Every event goes to every sink in the order it happens; with --db the spool takes each
// first, and its forwarder hands them on.
struct Sinks {
    std::vector<std::unique_ptr<report::ReportSink>> all;
    report::ReportSink* spool = nullptr;
    std::unique_ptr<report::Forwarder> forwarder;

    template <typename Event>
    void each(Event event) {
        for (auto& sink : all) event(*sink);
    }
    // The run's end: the spool's first, then the forwarder's last pass, which says where
    // the results are, then the others with that. A refusal of the database adds its bit
    // when the code is a sum.
    void end_run(report::RunEnd& end, bool sum) {
        if (spool) {
            spool->run_end(end);
            forwarder->finish();
            end.stored = forwarder->stored();
            if (forwarder->refused() && sum) end.exit_code |= int(exit_report);
        }
        for (auto& sink : all)
            if (sink.get() != spool) sink->run_end(end);
    }
};

std::string spool_path(const Options& options) {
    return options.spool_path.empty() ? report::default_spool_path() : options.spool_path;
}

// The one place the options become report sinks.
Sinks open_sinks(const Options& options, const Io& io, const std::string& uuid) {
    Sinks sinks;
    const bool json_on_stdout = options.json_path == "-";
    sinks.all.push_back(std::make_unique<TableSink>(json_on_stdout ? io.err : io.out));
    if (!options.json_path.empty())
        sinks.all.push_back(std::make_unique<report::JsonLinesSink>(options.json_path));
    if (!options.junit_path.empty())
        sinks.all.push_back(std::make_unique<report::JUnitSink>(options.junit_path));
    if (!options.db_target.empty()) {
        sinks.forwarder = std::make_unique<report::Forwarder>(
            spool_path(options), options.db_target, uuid, report::ForwardTiming::from_environment(),
            [&io](const std::string& refusal) {
                std::fprintf(io.err, "%s: %s\n", PROGRAM_NAME, refusal.c_str());
            });
        report::Forwarder* forwarder = sinks.forwarder.get();
        sinks.all.push_back(std::make_unique<report::SpoolSink>(spool_path(options),
                                                                report::redact_password(options.db_target),
                                                                [forwarder] { forwarder->wake(); }));
        sinks.spool = sinks.all.back().get();
        sinks.forwarder->start();
    }
    if (!options.html_path.empty()) sinks.all.push_back(report::open_html_report(options.html_path));
    return sinks;
}

const char* width_name(uint8_t io_mode) {
    constexpr const char* names[] = {"word", "dword", "byte", "dword"};
    return names[io_mode & 3];
}

struct Adapter {
    AdapterInfo info;
    report::AdapterRecord record;
    // What its steps came to, for the unit's verdict.
    uint64_t steps_done = 0;
    bool failed = false, marginal = false, interrupted = false;
};

// A unit's verdict by its steps: a failure decides, then steps not all done, then a marginal one.
report::UnitVerdict unit_verdict(const Adapter& a, uint64_t steps_planned) {
    if (a.failed) return report::UnitVerdict::Fail;
    if (a.interrupted || a.steps_done < steps_planned) return report::UnitVerdict::Interrupted;
    return a.marginal ? report::UnitVerdict::Marginal : report::UnitVerdict::Pass;
}

// The probe's step at each base asked for (all of 300-370 by default); a base given with
// --adapters that does not answer is named in missing.
std::vector<Adapter> find_adapters(const Options& options, std::vector<uint16_t>& missing) {
    std::vector<uint16_t> bases = options.adapters;
    const bool listed = !bases.empty();
    if (!listed)
        for (uint16_t base = probe_first_base; base <= probe_last_base;
             base = uint16_t(base + probe_base_step))
            bases.push_back(base);
    std::vector<Adapter> adapters;
    for (uint16_t base : bases) {
        adapter_info = AdapterInfo{};
        if (!probe_adapter_at(base)) {
            if (listed) missing.push_back(base);
            continue;
        }
        adapter_info.adapter_count = 1;
        Adapter a{adapter_info, {}};
        a.record.base = base;
        Mac mac{};
        std::copy_n(a.info.mac_address, mac.size(), mac.begin());
        a.record.mac = mac_text(mac);
        a.record.width = width_name(a.info.io_mode);
        adapters.push_back(a);
    }
    return adapters;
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

std::string bench_text() {
    const char* text = std::getenv("WXTEST_SIM");
    return text != nullptr ? text : "";
}

void message(const Io& io, const std::string& text) {
    std::fprintf(io.err, "%s: %s\n", PROGRAM_NAME, text.c_str());
}

struct Outcome {
    uint32_t bits = 0;
    bool interrupted = false;
    bool failed = false;
};

std::vector<BenchCard> bench_cards(const std::vector<Adapter>& adapters) {
    std::vector<BenchCard> cards;
    for (const Adapter& a : adapters) {
        BenchCard card{a.record.base, {}};
        std::copy_n(a.info.mac_address, card.mac.size(), card.mac.begin());
        cards.push_back(card);
    }
    return cards;
}

// The plan on every adapter, iteration after iteration. A failing step whose plan says
// "stop" ends that adapter's iteration.
Outcome run_plan(const Options& options, const TestPlan& test_plan, std::vector<Adapter>& adapters,
                 Sinks& sinks, Progress& progress) {
    Outcome outcome;
    const std::vector<PlannedStep> plan = make_plan(test_plan);
    const std::vector<BenchCard> bench = bench_cards(adapters);
    const uint64_t per_iteration = plan.size() * adapters.size();
    const uint64_t total = options.repeat == 0 ? 0 : per_iteration * options.repeat;
    uint64_t number = 0;
    uint32_t seq = 0;
    for (uint64_t iteration = 1; options.repeat == 0 || iteration <= options.repeat; ++iteration) {
        for (Adapter& adapter : adapters) {
            for (const PlannedStep& planned : plan) {
                // A signal between two steps ends the run before the next one starts.
                if (stop_requested()) {
                    outcome.interrupted = true;
                    return outcome;
                }
                progress.show(++number, total);
                StepContext context{
                    test_plan,
                    bench,
                    adapter.info,
                    uint32_t(iteration),
                    &stop_signal,
                    [&](const report::IntervalRecord& interval) {
                        sinks.each([&](report::ReportSink& s) { s.interval(adapter.record, interval); });
                    }};
                report::StepRecord step = run_step(planned, context);
                step.seq = ++seq;
                progress.clear();
                ++adapter.steps_done;
                adapter.failed = adapter.failed || step.verdict == report::Verdict::Fail;
                adapter.marginal = adapter.marginal || step.marginal;
                adapter.interrupted = adapter.interrupted || step.verdict == report::Verdict::Interrupted;
                sinks.each([&](report::ReportSink& s) { s.step(adapter.record, step); });
                outcome.bits |= step.exit_bits;
                outcome.failed = outcome.failed || step.verdict == report::Verdict::Fail;
                if (step.verdict == report::Verdict::Interrupted || stop_requested()) {
                    outcome.interrupted = true;
                    return outcome;
                }
                if (options.until_fail && outcome.failed) return outcome;
                if (step.verdict == report::Verdict::Fail && planned.step->stop_on_fail) break;
            }
        }
    }
    return outcome;
}

// --forward: the spool's runs for --db, and nothing else.
int forward_spool(const Options& options, const Io& io) {
    report::Forwarder forwarder(spool_path(options), options.db_target, "",
                                report::ForwardTiming::from_environment(),
                                [&io](const std::string& refusal) { message(io, refusal); });
    forwarder.start();
    forwarder.finish();
    std::fprintf(io.out, "%s\n", forwarder.stored().c_str());
    return forwarder.refused() || forwarder.waiting() != 0 ? int(exit_report) : 0;
}

}   // namespace

int batch_main(int argc, const char* const* argv, const Io& io) {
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
        for (const std::string& line : plan_listing(plan)) std::fprintf(io.out, "%s\n", line.c_str());
        return 0;
    }
    if (options.forward) return forward_spool(options, io);
    if (options.migrate) {
        const bool migrated = report::migrate_results_db(options.db_target, text);
        if (migrated) std::fprintf(io.out, "%s\n", text.c_str());
        else message(io, text);
        return migrated ? 0 : int(exit_report);
    }

    const std::string bench = bench_text();
    if (!batch_bench::open(bench, options.real_time ? batch_bench::Time::Real : batch_bench::Time::Virtual,
                           text)) {
        message(io, text);
        return exit_refused;
    }
    if (options.require_db) {
        report::ResultsDatabase database(options.db_target, false);
        if (!database.ok()) {
            message(io, "--require-db: " + database.error());
            batch_bench::close();
            return exit_refused;
        }
    }
    SignalGuard signals;
    Progress progress(io.err);
    report::RunInfo run;
    run.uuid = report::new_run_uuid();
    Sinks sinks = open_sinks(options, io, run.uuid);

    run.program_version = std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION;
    run.station = options.station;
    run.options = options.record;
    run.bench = bench;
    run.start = report::Clock::now();
    run.plan = plan.info;
    run.operator_id = options.operator_id;
    sinks.each([&](report::ReportSink& s) { s.run_start(run); });

    std::vector<uint16_t> missing;
    std::vector<Adapter> adapters = find_adapters(options, missing);
    Outcome outcome;
    int code = 0;
    if (adapters.empty() || !missing.empty()) {
        char base[8];
        std::snprintf(base, sizeof base, "%X", missing.empty() ? 0 : missing.front());
        message(io, missing.empty() ? std::string("no adapter answered the probe at 300-370")
                                    : std::string("no adapter answers at ") + base);
        code = exit_no_adapter;
    } else if (options.serials_from_stdin
                   ? !scan_serials(plan, adapters, io, text)
                   : !assign_serials(options, adapters, text) || !serials_fit(plan, adapters, text)) {
        message(io, text);
        code = exit_refused;
    } else {
        for (const Adapter& a : adapters) sinks.each([&](report::ReportSink& s) { s.adapter(a.record); });
        outcome = run_plan(options, plan, adapters, sinks, progress);
        code = int(outcome.bits);
        const uint64_t steps_planned = make_plan(plan).size() * (options.repeat == 0 ? 1 : options.repeat);
        for (Adapter& a : adapters) {
            a.record.verdict = unit_verdict(a, steps_planned);
            sinks.each([&](report::ReportSink& s) { s.unit_end(a.record); });
        }
    }

    report::RunEnd end;
    end.interrupted = outcome.interrupted || stop_requested();
    end.verdict = end.interrupted ? report::Verdict::Interrupted
                  : code != 0     ? report::Verdict::Fail
                                  : report::Verdict::Pass;
    // 1 and 2 stand alone, and a signal's code replaces the sum.
    const bool sum = !end.interrupted && code != exit_refused && code != exit_no_adapter;
    if (end.interrupted) code = 128 + stop_signal;
    // A report that has failed already shows in the record of the run's end; one that
    // fails while it is being completed (JUnit is written last) shows in the exit code.
    auto add_report_failures = [&] {
        sinks.each([&](report::ReportSink& s) {
            if (!s.ok() && sum) code |= int(exit_report);
        });
    };
    add_report_failures();
    end.exit_code = code;
    end.end = report::Clock::now();
    sinks.end_run(end, sum);
    code = end.exit_code;   // with a refusal of the database, which was said when it came
    progress.clear();
    add_report_failures();
    sinks.each([&](report::ReportSink& s) {
        if (!s.ok()) message(io, s.error());
    });
    batch_bench::close();
    return code;
}

}   // namespace batch
