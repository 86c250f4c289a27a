/*
 * Builds the simulated PC that a batch run works on, attaches it as the machine, and ends a timed
 * run from inside the program's own key polls. One bench exists at a time: opening closes the one
 * before, and closing detaches it before it is destroyed. A bench can be opened whole or with a
 * single card, whose capture then goes to a file named after that card's base. Step is independent
 * of how the bench was opened; it only reads machine time and presses keys on its console.
 */
#include "platform/batch_bench.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <sys/stat.h>

#include "platform/headless.h"
#include "platform/host.h"
#include "platform/keys.h"
#include "platform/machine_sim.h"
#include "platform/output_target.h"
#include "sim/bench_config.h"
#include "sim/capture.h"
#include "sim/pc.h"
#include "sim/wire_setup.h"

namespace batch_bench {

namespace {

std::unique_ptr<SimPc> bench;
// Owns the targets of the latest check_socket_captures; socket_capture_targets hands out pointers
// into it.
std::vector<std::unique_ptr<output_target::Target>> socket_captures;
constexpr uint64_t ns_per_second = 1'000'000'000;
constexpr uint64_t stop_look_ns = 1'000'000;

}   // namespace

// The bench before is closed first, so after a failure none is open.
bool open(std::string_view wxtest_sim, Time time, std::string& error) {
    close();
    bench = build_sim_bench(wxtest_sim, time == Time::Real ? TimeMode::Real : TimeMode::Virtual, error);
    if (!bench) return false;
    machine_attach(bench.get());
    return true;
}

bool open_socket(std::string_view wxtest_sim, uint16_t base, Time time, std::string& error) {
    close();
    BenchConfig config;
    if (!parse_bench_config(wxtest_sim, config, error)) {
        error = printable(error);
        return false;
    }
    // Only the card at this base stays, so the bench built below holds one socket's share of the
    // whole description.
    std::erase_if(config.cards, [base](const CardConfig& card) { return card.base != base; });
    if (config.cards.empty()) {
        char text[48];
        std::snprintf(text, sizeof text, "the bench has no card at %X", base);
        error = text;
        return false;
    }
    config.pcap_path = socket_capture_path(wxtest_sim, base);
    bench = std::make_unique<SimPc>(config, time == Time::Real ? TimeMode::Real : TimeMode::Virtual);
    // The machine is attached only after this succeeds, so the bench dropped on failure was never
    // reachable through it.
    if (!attach_wire_extras(*bench, config, error, CaptureStart::Now)) {
        error = printable(error);
        bench.reset();
        return false;
    }
    machine_attach(bench.get());
    return true;
}

// Says no when two cards name the same tap interface, and when the capture path exists but is not
// a regular file: each socket writes to a name derived from that path, so a pipe there would
// receive nothing.
bool sockets_may_part(std::string_view wxtest_sim) {
    BenchConfig config;
    std::string ignored;
    if (!parse_bench_config(wxtest_sim, config, ignored)) return false;
    std::set<std::string> interfaces;
    for (const CardConfig& card : config.cards)
        if (card.cable == CableKind::Tap && !interfaces.insert(card.tap_name).second) return false;
    struct stat named {};
    return config.pcap_path.empty() || ::stat(config.pcap_path.c_str(), &named) != 0 ||
           S_ISREG(named.st_mode);
}

// Puts the base in hexadecimal before the extension: "out/run.pcap" at 0x300 gives
// "out/run-300.pcap". A dot counts only after the file name's first character, so "a.b/run"
// becomes "a.b/run-300" and ".pcap" becomes ".pcap-300".
std::string socket_capture_path(std::string_view wxtest_sim, uint16_t base) {
    BenchConfig config;
    std::string ignored;
    if (!parse_bench_config(wxtest_sim, config, ignored) || config.pcap_path.empty()) return "";
    const std::string& path = config.pcap_path;
    const size_t name = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= name) dot = path.size();
    char socket[8];
    std::snprintf(socket, sizeof socket, "-%X", base);
    return path.substr(0, dot) + socket + path.substr(dot);
}

// Stops at the first card that fails; targets of the cards before it stay held until the next
// call. Without a capture path it succeeds and holds none.
bool check_socket_captures(std::string_view wxtest_sim, std::string& error) {
    socket_captures.clear();
    BenchConfig config;
    if (!parse_bench_config(wxtest_sim, config, error)) return false;
    for (const CardConfig& card : config.cards) {
        const std::string path = socket_capture_path(wxtest_sim, card.base);
        if (path.empty()) continue;
        auto target = std::make_unique<output_target::Target>();
        if (!PcapCapture::check_target(path, *target, error)) {
            error = printable(error);
            return false;
        }
        socket_captures.push_back(std::move(target));
    }
    return true;
}

// The pointers are borrowed and end with the next check_socket_captures.
std::vector<const output_target::Target*> socket_capture_targets() {
    std::vector<const output_target::Target*> targets;
    for (const auto& target : socket_captures) targets.push_back(target.get());
    return targets;
}

void close() {
    if (!bench) return;
    // The order matters: machine and extras must let go of the bench before it is destroyed.
    machine_attach(nullptr);
    detach_wire_extras();
    bench.reset();
}

bool start_capture(std::string& error) { return start_wire_capture(error); }

const output_target::Target* capture_target() { return wire_capture_target(); }

std::string capture_failure() { return wire_extras_failure(); }

Step::Step() : console_(std::make_unique<HeadlessConsole>()) {}

Step::~Step() = default;

// Resets what an earlier run left. The key condition captures this Step, so it must stay in place
// while the console can still ask, and the stop flag must outlive the run.
void Step::end_run_after(uint64_t window_ns, std::function<bool(uint64_t& opened_ns)> window_opened,
                         const volatile std::sig_atomic_t* stop,
                         std::function<void(uint64_t second)> on_second) {
    window_opened_ = std::move(window_opened);
    opened_ = false;
    start_ns_ = 0;
    window_ns_ = window_ns;
    next_second_ = 1;
    stopped_ = false;
    stop_ = stop;
    on_second_ = std::move(on_second);
    console_->key_when([this] { return stop_now(); }, PC_ESC);
    console_->key(PC_ESC);   // takes the throughput lines away
}

// Asked at the program's key polls. Until the window opens, and between two of its times
// (a second, the window's end), it looks only every stop_look_ns of machine time, which
// is as often as a stop signal needs and far finer than the window.
bool Step::stop_now() {
    // Looked at first, so a stop works even before the window opens. stopped_ is set here and not
    // at the window's end, which tells the two endings apart.
    if (stop_ != nullptr && *stop_ != 0) return stopped_ = true;
    const uint64_t now = machine_now_ns();
    // The callback writes the opening time into start_ns_, so the window counts from then and not
    // from the poll that noticed it.
    if (!opened_ && window_opened_ && window_opened_(start_ns_)) {
        opened_ = true;
        next_due_ns_ = start_ns_ + std::min(ns_per_second, window_ns_);
    }
    if (opened_ && now >= next_due_ns_ && something_due(now)) return true;
    const uint64_t look = now + stop_look_ns;
    console_->hold_key_until(opened_ ? std::min(next_due_ns_, look) : look);
    return false;
}

// The seconds that have passed are reported; true once the window is over.
bool Step::something_due(uint64_t now) {
    const uint64_t elapsed = now - start_ns_;
    while (next_second_ * ns_per_second <= elapsed && next_second_ * ns_per_second <= window_ns_) {
        if (on_second_) on_second_(next_second_);
        ++next_second_;
    }
    if (elapsed >= window_ns_) return true;
    next_due_ns_ = start_ns_ + std::min(next_second_ * ns_per_second, window_ns_);
    return false;
}

}   // namespace batch_bench
