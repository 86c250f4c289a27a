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

// What attention_flag_ points at while no hook is set: it stays 0.
const volatile std::sig_atomic_t no_attention = 0;

// Virtual time's calendar starts at 2000-01-01 00:00:00 UTC.
constexpr uint32_t virtual_epoch_seconds = 946684800;
// Real time: a steady_clock read costs as much as several port accesses, so a busy loop
// reads it once in as many points as take about clock_read_interval_ns (the pace is
// measured at each read), and at least once in max_points_per_clock_read. A chip event
// is so seen well within a microsecond.
constexpr uint64_t clock_read_interval_ns = 400;
constexpr uint32_t max_points_per_clock_read = 128;
// Virtual time: quiet points at most in a row (they pass only before the next event).
constexpr int32_t max_quiet_points = 1 << 20;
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
    : attention_flag_(&no_attention), mode_(mode), start_(std::chrono::steady_clock::now()) {
    vectors_.fill(&empty_handler);
    pics_.attach(bus_);
    set_port_cost_ns(bench.bus_ns);
    if (bench.cards.empty()) return;
    for (const CardConfig& card : bench.cards) {
        auto board = std::make_unique<Wx7300Board>(chip_config_for(card));
        if (!bus_.claim(card.base, Wx7300Board::window_ports, *board))
            throw std::invalid_argument("SimPc: adapter window overlaps ports already claimed");
        boards_.push_back(std::move(board));
        board_irqs_.push_back(card.irq <= 15 ? int(card.irq) : -1);
    }
    fast_board_ = boards_.front().get();
    fast_base_ = bench.cards.front().base;
    fast_window_ = Wx7300Board::window_ports;
    if (boards_.size() == 1) {
        solo_chip_ = &fast_board_->chip();
        solo_chip_->set_wake(&quiet_limit_);
    }
}

SimPc::~SimPc() {
    if (solo_chip_) solo_chip_->set_wake(nullptr);
}

// ---------------------------------------------------------------------------------------
// Interrupt points

void SimPc::full_point() {
    // In real time the wall clock is read when the quiet points ran out, or when
    // something woke the point early but the points since the last read make a period.
    if (mode_ == TimeMode::Real) {
        const bool ran_out = points_ == quiet_limit_;
        // Quiet points that ran out saw nothing change but the time: a change wakes the
        // point, which puts the limit to 0 (where the points never stop).
        const bool only_time = ran_out && quiet_limit_ != 0 && solo_chip_;
        if (ran_out || points_ - clock_read_points_ >= clock_period_) {
            read_wall_clock(true);
            // Unless the time brought the chip's next event, more quiet points follow.
            if (only_time && now_ns_ < solo_chip_->next_event_ns() && !*attention_flag_) {
                quiet_limit_ = points_ + clock_period_ + 1;
                return;
            }
        }
    }
    run_devices();
    if (*attention_flag_) attend();
    if (forced_line_ >= 0 && handler_depth_ == 0) pics_.pulse_irq(unsigned(forced_line_));
    if (interrupt_flag_ && pics_.interrupt_pending()) deliver();
    quiet_limit_ = points_ + uint64_t(int64_t(quiet_points()) + 1);
}

void SimPc::attend() {
    if (attention_handler_) attention_handler_();
}

// How many points may pass without looking at the devices, from now: -1 for none.
int32_t SimPc::quiet_points() const {
    if (!solo_chip_ || trace_ || forced_line_ >= 0 || solo_chip_->cable_polled()) return -1;
    // A request the flag let through but that was not taken (deliveries_per_point).
    if (interrupt_flag_ && pics_.interrupt_pending()) return -1;
    const uint64_t next = solo_chip_->next_event_ns();
    // A device still reporting an event due after being run: every point tries again.
    if (next <= now_ns_) return -1;
    if (mode_ == TimeMode::Real) {
        // The time stands still until the next read of the wall clock.
        const uint64_t since = points_ - clock_read_points_;
        return since >= clock_period_ ? 0 : int32_t(clock_period_ - since);
    }
    // Virtual time: the points up to the last one before the next event; each is at most
    // an access's cost later than the one before.
    if (access_ns_ == 0) return max_quiet_points;
    return int32_t(std::min<uint64_t>(max_quiet_points, (next - 1 - now_ns_) / access_ns_));
}

// Every device brought up to date and sampled.
void SimPc::run_devices() {
    uint16_t levels = 0;
    for (size_t i = 0; i < boards_.size(); ++i) {
        Wx7300& chip = boards_[i]->chip();
        // A cable from outside (a host interface) hands over what has come in since.
        chip.poll_cable(now_ns_);
        if (now_ns_ >= chip.next_event_ns()) chip.advance_to(now_ns_);
        if (board_irqs_[i] >= 0 && chip.irq_line()) levels |= uint16_t(1u << board_irqs_[i]);
    }
    for (const Wired& w : extra_) {
        if (now_ns_ >= w.device->next_event_ns()) w.device->advance_to(now_ns_);
        if (w.irq >= 0 && w.device->irq_line()) levels |= uint16_t(1u << w.irq);
    }
    // Only changes reach the 8259s: they latch edges, and a line held high is one request.
    if (levels != irq_levels_) forward_lines(levels);
}

// A point outside the port accesses (a key poll, a test's) is always a full one and, in
// real time, looks at the wall clock: the loops that call it wait for something.
void SimPc::interrupt_point() {
    if (mode_ == TimeMode::Real) read_wall_clock();
    wake();
    full_point();
}

void SimPc::forward_lines(uint16_t levels) {
    const uint16_t changed = levels ^ irq_levels_;
    irq_levels_ = levels;
    for (unsigned irq = 0; irq < 16; ++irq)
        if (changed & (1u << irq)) pics_.set_irq(irq, levels & (1u << irq));
}

// ---------------------------------------------------------------------------------------
// The accesses that are not the adapter's streaming words. Anything the bus reaches
// besides the adapters (the 8259s, the tests' devices) may change what the point finds.

uint8_t SimPc::in8_bus(uint16_t port) {
    const uint8_t value = bus_.read8(port, now_ns_);
    wake();
    return value;
}

void SimPc::out8_bus(uint16_t port, uint8_t value) {
    bus_.write8(port, value, now_ns_);
    wake();
}

uint16_t SimPc::in16_slow(uint16_t port) {
    const auto offset = uint16_t(port - fast_base_);
    uint16_t value;
    if (offset < fast_window_) {
        value = fast_board_->io_read16(offset, now_ns_);
    } else {
        value = bus_.read16(port, now_ns_);
        wake();
    }
    record(PortEvent::In16, port, value);
    access_done();
    return value;
}

void SimPc::out16_slow(uint16_t port, uint16_t value) {
    const auto offset = uint16_t(port - fast_base_);
    if (offset < fast_window_) {
        fast_board_->io_write16(offset, value, now_ns_);
    } else {
        bus_.write16(port, value, now_ns_);
        wake();
    }
    record(PortEvent::Out16, port, value);
    access_done();
}

void SimPc::record_traced(PortEvent::Kind kind, uint16_t port, uint16_t value) {
    trace_->push_back(PortEvent{kind, port, value});
}

void SimPc::wait_ms(uint16_t ms) { wait_ns(uint64_t(ms) * 1'000'000); }

uint32_t SimPc::clock_seconds() const {
    if (mode_ == TimeMode::Real) return uint32_t(std::time(nullptr));
    return uint32_t(virtual_epoch_seconds + now_ns_ / 1'000'000'000);
}

SimHandler SimPc::get_vector(uint8_t vector) const { return vectors_[vector]; }

void SimPc::set_vector(uint8_t vector, SimHandler handler) {
    vectors_[vector] = handler ? handler : &empty_handler;
}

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
    wake();
    full_point();
    while (now_ns_ < target) {
        uint64_t next = earliest_event();
        // A device that still reports an event due after being run would stall the wait.
        if (next <= now_ns_) next = target;
        now_ns_ = std::min(next, target);
        wake();
        full_point();
    }
}

void SimPc::wait_real(uint64_t ns) {
    read_wall_clock();
    const uint64_t target = add_saturating(now_ns_, ns);
    for (;;) {
        wake();
        full_point();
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
    // The time moved: the points that follow start from a fresh look.
}

// pace: a read of a busy loop, whose accesses since the last read set the period.
void SimPc::read_wall_clock(bool pace) {
    const auto elapsed = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start_).count());
    if (pace) {
        const uint64_t points = points_ - clock_read_points_;
        const uint64_t took = elapsed > clock_read_ns_ ? elapsed - clock_read_ns_ : 0;
        const uint64_t period = took == 0 ? max_points_per_clock_read : points * clock_read_interval_ns / took;
        clock_period_ = uint32_t(std::clamp<uint64_t>(period, 1, max_points_per_clock_read));
    }
    clock_read_ns_ = elapsed;
    clock_read_points_ = points_;
    if (elapsed > now_ns_) {
        now_ns_ = elapsed;
        wake();
    }
}

uint64_t SimPc::now_ns() const {
    if (mode_ == TimeMode::Virtual) return now_ns_;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start_).count();
    return std::max(now_ns_, uint64_t(elapsed));
}

size_t SimPc::adapter_count() const { return boards_.size(); }

Wx7300& SimPc::chip(size_t index) {
    wake();
    return boards_.at(index)->chip();
}

Pic8259Pair& SimPc::pics() {
    wake();
    return pics_;
}

void SimPc::set_port_cost_ns(uint32_t ns) {
    port_cost_ns_ = ns;
    access_ns_ = mode_ == TimeMode::Virtual ? ns : 0;
    wake();
}

void SimPc::set_trace(std::vector<PortEvent>* trace) {
    trace_ = trace;
    wake();
}

void SimPc::quiesce() {
    for (const auto& board : boards_) board->quiesce();
    for (const Wired& w : extra_) w.device->quiesce();
    run_devices();
    wake();
}

void SimPc::force_interrupt_every_point(int line) {
    forced_line_ = (line >= 0 && line <= 15) ? line : -1;
    wake();
}

bool SimPc::attach_device(uint16_t base, uint16_t ports, int irq, SimDevice& device) {
    if (!bus_.claim(base, ports, device)) return false;
    extra_.push_back(Wired{&device, (irq >= 0 && irq <= 15) ? irq : -1});
    // Every point now runs every device.
    if (solo_chip_) solo_chip_->set_wake(nullptr);
    solo_chip_ = nullptr;
    wake();
    return true;
}

void SimPc::set_attention(const volatile std::sig_atomic_t* flag, void (*handler)()) {
    attention_flag_ = flag ? flag : &no_attention;
    attention_handler_ = handler;
}
