#include "sim/pc.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>
#include "sim/board.h"
#include "sim/pic8259.h"

namespace {

void empty_handler() {}

// Virtual time's calendar starts at 2000-01-01 00:00:00 UTC.
constexpr uint32_t virtual_epoch_seconds = 946684800;
// Real time: the wall clock is read at every this many interrupt points (a steady_clock
// read costs more than a port access); a busy loop of port accesses still sees the
// chip's events well within a microsecond.
constexpr uint32_t points_per_clock_read = 16;
// Real time: the longest sleep between two interrupt points of a wait, and the distance
// below which a wait spins instead of sleeping (a sleep overshoots by tens of microseconds).
constexpr uint64_t real_slice_ns = 1'000'000;
constexpr uint64_t real_spin_ns = 200'000;
// Deliveries at one interrupt point, at most: a device that raises a fresh edge inside
// every handler cannot hold the main line forever.
constexpr int deliveries_per_point = 16;

uint64_t add_saturating(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

SimPc::SimPc(const BenchConfig& bench, TimeMode mode)
    : mode_(mode), start_(std::chrono::steady_clock::now()) {
    vectors_.fill(&empty_handler);
    pics_.attach(bus_);
    if (bench.no_adapter) return;
    board_irq_ = bench.irq <= 15 ? int(bench.irq) : -1;
    for (size_t i = 0; i < bench.bases.size(); ++i) {
        auto board = std::make_unique<Wx7300Board>(chip_config_for(bench, i));
        if (!bus_.claim(bench.bases[i], Wx7300Board::window_ports, *board))
            throw std::invalid_argument("SimPc: adapter window overlaps ports already claimed");
        boards_.push_back(std::move(board));
    }
}

SimPc::~SimPc() = default;

// The interrupt point. It runs after every port access, so it is the hot path of a
// real-time run: the adapters are called directly (their class is final), the wall clock
// is read only every few points, and the work is a few loads and compares unless an event
// is due or a line changed.

[[gnu::always_inline]] inline void SimPc::run_devices() {
    uint16_t levels = 0;
    bool boards_high = false;
    for (const auto& board : boards_) {
        Wx7300& chip = board->chip();
        // A cable from outside (a host interface) hands over what has come in since.
        chip.poll_cable(now_ns_);
        if (now_ns_ >= chip.next_event_ns()) chip.advance_to(now_ns_);
        boards_high |= chip.irq_line();
    }
    if (boards_high && board_irq_ >= 0) levels = uint16_t(1u << board_irq_);
    for (const Wired& w : extra_) {
        if (now_ns_ >= w.device->next_event_ns()) w.device->advance_to(now_ns_);
        if (w.irq >= 0 && w.device->irq_line()) levels |= uint16_t(1u << w.irq);
    }
    // Only changes reach the 8259s: they latch edges, and a line held high is one request.
    if (levels != irq_levels_) forward_lines(levels);
}

[[gnu::always_inline]] inline void SimPc::point() {
    if (mode_ == TimeMode::Real && --clock_countdown_ == 0) read_wall_clock();
    run_devices();
    if (attention_flag_ && *attention_flag_ && attention_handler_) attention_handler_();
    if (forced_line_ >= 0 && handler_depth_ == 0) pics_.pulse_irq(unsigned(forced_line_));
    if (interrupt_flag_ && pics_.interrupt_pending()) deliver();
}

[[gnu::always_inline]] inline void SimPc::access_done() {
    ++port_accesses_;
    if (mode_ == TimeMode::Virtual) now_ns_ += port_cost_ns_;
    point();
}

void SimPc::interrupt_point() { point(); }

void SimPc::forward_lines(uint16_t levels) {
    const uint16_t changed = levels ^ irq_levels_;
    irq_levels_ = levels;
    for (unsigned irq = 0; irq < 16; ++irq)
        if (changed & (1u << irq)) pics_.set_irq(irq, levels & (1u << irq));
}

// Port accesses: the access at the present time, then its cost in virtual time, then an
// interrupt point.

uint8_t SimPc::in8(uint16_t port) {
    const uint8_t value = bus_.read8(port, now_ns_);
    record(PortEvent::In8, port, value);
    access_done();
    return value;
}

void SimPc::out8(uint16_t port, uint8_t value) {
    bus_.write8(port, value, now_ns_);
    record(PortEvent::Out8, port, value);
    access_done();
}

uint16_t SimPc::in16(uint16_t port) {
    const uint16_t value = bus_.read16(port, now_ns_);
    record(PortEvent::In16, port, value);
    access_done();
    return value;
}

void SimPc::out16(uint16_t port, uint16_t value) {
    bus_.write16(port, value, now_ns_);
    record(PortEvent::Out16, port, value);
    access_done();
}

void SimPc::delay_ms(uint16_t ms) {
    record(PortEvent::Delay, 0, ms);
    if (ms == 0) {
        point();
        return;
    }
    wait_ns(uint64_t(ms) * 1'000'000);
}

uint32_t SimPc::clock_seconds() const {
    if (mode_ == TimeMode::Real) return uint32_t(std::time(nullptr));
    return uint32_t(virtual_epoch_seconds + now_ns_ / 1'000'000'000);
}

SimHandler SimPc::get_vector(uint8_t vector) const { return vectors_[vector]; }

void SimPc::set_vector(uint8_t vector, SimHandler handler) {
    vectors_[vector] = handler ? handler : &empty_handler;
}

bool SimPc::interrupts_disable() {
    const bool was = interrupt_flag_;
    interrupt_flag_ = false;
    return was;
}

void SimPc::interrupts_restore(bool enabled) { interrupt_flag_ = enabled; }

bool SimPc::interrupts_enabled() const { return interrupt_flag_; }

void SimPc::deliver() {
    // As the processor does: acknowledge, save the flags and clear the interrupt flag, run
    // the handler, and put the flags back as they were on entry (set) on its return.
    for (int n = 0; n < deliveries_per_point && interrupt_flag_ && pics_.interrupt_pending(); ++n) {
        const int vector = pics_.acknowledge();
        if (vector < 0) return;
        interrupt_flag_ = false;
        ++handler_depth_;
        vectors_[uint8_t(vector)]();
        --handler_depth_;
        interrupt_flag_ = true;
    }
}

uint64_t SimPc::earliest_event() const {
    uint64_t next = std::numeric_limits<uint64_t>::max();
    for (const auto& board : boards_) next = std::min(next, board->chip().next_event_ns());
    for (const Wired& w : extra_) next = std::min(next, w.device->next_event_ns());
    return next;
}

void SimPc::wait_ns(uint64_t ns) {
    if (mode_ == TimeMode::Virtual) wait_virtual(ns);
    else wait_real(ns);
}

// Virtual time jumps from event to event, so every chip event runs, and every interrupt
// it raises is served, at its own time.
void SimPc::wait_virtual(uint64_t ns) {
    const uint64_t target = add_saturating(now_ns_, ns);
    point();
    while (now_ns_ < target) {
        uint64_t next = earliest_event();
        // A device that still reports an event due after being run would stall the wait.
        if (next <= now_ns_) next = target;
        now_ns_ = std::min(next, target);
        point();
    }
}

void SimPc::wait_real(uint64_t ns) {
    read_wall_clock();
    const uint64_t target = add_saturating(now_ns_, ns);
    for (;;) {
        point();
        read_wall_clock();
        if (now_ns_ >= target) return;
        // Sleep in slices, and spin through the last stretch before the end of the wait or
        // the next chip event, so that both are met on time.
        const uint64_t deadline = std::min(target, earliest_event());
        if (deadline > now_ns_ + real_spin_ns) {
            const uint64_t sleep_ns = std::min(real_slice_ns, deadline - now_ns_ - real_spin_ns);
            std::this_thread::sleep_for(std::chrono::nanoseconds(sleep_ns));
        }
    }
}

void SimPc::read_wall_clock() {
    clock_countdown_ = points_per_clock_read;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start_).count();
    now_ns_ = std::max(now_ns_, uint64_t(elapsed));
}

uint64_t SimPc::now_ns() const {
    if (mode_ == TimeMode::Virtual) return now_ns_;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start_).count();
    return std::max(now_ns_, uint64_t(elapsed));
}

bool SimPc::virtual_time() const { return mode_ == TimeMode::Virtual; }

size_t SimPc::adapter_count() const { return boards_.size(); }

Wx7300& SimPc::chip(size_t index) { return boards_.at(index)->chip(); }

Pic8259Pair& SimPc::pics() { return pics_; }

void SimPc::set_port_cost_ns(uint32_t ns) { port_cost_ns_ = ns; }

void SimPc::set_trace(std::vector<PortEvent>* trace) { trace_ = trace; }

void SimPc::quiesce() {
    for (const auto& board : boards_) board->quiesce();
    for (const Wired& w : extra_) w.device->quiesce();
    run_devices();
}

void SimPc::force_interrupt_every_point(int line) { forced_line_ = (line >= 0 && line <= 15) ? line : -1; }

bool SimPc::attach_device(uint16_t base, uint16_t ports, int irq, SimDevice& device) {
    if (!bus_.claim(base, ports, device)) return false;
    extra_.push_back(Wired{&device, (irq >= 0 && irq <= 15) ? irq : -1});
    return true;
}

void SimPc::set_attention(const volatile std::sig_atomic_t* flag, void (*handler)()) {
    attention_flag_ = flag;
    attention_handler_ = handler;
}
