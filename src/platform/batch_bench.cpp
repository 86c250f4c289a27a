#include "platform/batch_bench.h"

#include <algorithm>
#include <cstdio>

#include "platform/headless.h"
#include "platform/host.h"
#include "platform/keys.h"
#include "platform/machine_sim.h"
#include "sim/bench_config.h"
#include "sim/pc.h"
#include "sim/wire_setup.h"

namespace batch_bench {

namespace {

std::unique_ptr<SimPc> bench;
constexpr uint64_t ns_per_second = 1'000'000'000;
constexpr uint64_t stop_look_ns = 1'000'000;

}   // namespace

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
    std::erase_if(config.cards, [base](const CardConfig& card) { return card.base != base; });
    if (config.cards.empty()) {
        char text[48];
        std::snprintf(text, sizeof text, "the bench has no card at %X", base);
        error = text;
        return false;
    }
    // What reaches the host stays with the one PC of the whole bench.
    config.pcap_path.clear();
    for (CardConfig& card : config.cards)
        if (card.cable == CableKind::Tap) card.cable = CableKind::None;
    bench = std::make_unique<SimPc>(config, time == Time::Real ? TimeMode::Real : TimeMode::Virtual);
    machine_attach(bench.get());
    return true;
}

bool reaches_the_host(std::string_view wxtest_sim) {
    BenchConfig config;
    std::string ignored;
    return parse_bench_config(wxtest_sim, config, ignored) &&
           (!config.pcap_path.empty() ||
            std::any_of(config.cards.begin(), config.cards.end(),
                        [](const CardConfig& card) { return card.cable == CableKind::Tap; }));
}

void close() {
    if (!bench) return;
    machine_attach(nullptr);
    detach_wire_extras();
    bench.reset();
}

bool start_capture(std::string& error) { return start_wire_capture(error); }

const output_target::Target* capture_target() { return wire_capture_target(); }

std::string capture_failure() { return wire_extras_failure(); }

Step::Step() : console_(std::make_unique<HeadlessConsole>()) {}

Step::~Step() = default;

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
    if (stop_ != nullptr && *stop_ != 0) return stopped_ = true;
    const uint64_t now = machine_now_ns();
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
