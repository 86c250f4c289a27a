#include "sim/pc.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>
#include "sim/board.h"
#include "sim/pic8259.h"

namespace {

void empty_handler() {}

// What attention_flag_ points at while no hook is set: it stays 0.
const volatile std::sig_atomic_t no_attention = 0;

// Virtual time's calendar starts at 2000-01-01 00:00:00 UTC.
constexpr uint32_t virtual_epoch_seconds = 946684800;
// Real time: how far simulated time may be ahead of the host's clock at a pacing point
// before the host sleeps (a sleep overshoots by tens of microseconds; being a little
// ahead costs nothing, since no event depends on it).
constexpr uint64_t real_ahead_ns = 50'000;
// Deliveries at one interrupt point, at most: a device that raises a fresh edge inside
// every handler cannot hold the main line forever.
constexpr int deliveries_per_point = 16;

uint64_t add_saturating(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

class SteadyHostClock final : public HostClock {
public:
    uint64_t now_ns() override {
        return uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
                .count());
    }
    void sleep_until(uint64_t ns) override {
        std::this_thread::sleep_until(start_ + std::chrono::nanoseconds(ns));
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}   // namespace

BoardConfig board_config_for(const CardConfig& card) {
    BoardConfig config;
    config.mac = card.mac;
    config.cable = card.cable;
    config.chip.io = card.io;
    config.chip.faults = card.faults;
    return config;
}

SimPc::SimPc(const BenchConfig& bench, TimeMode mode)
    : attention_flag_(&no_attention),
      mode_(mode),
      steady_clock_(std::make_unique<SteadyHostClock>()),
      host_clock_(steady_clock_.get()) {
    vectors_.fill(&empty_handler);
    if (mode_ == TimeMode::Real) pace_at_ = pace_interval_ns;
    pics_.attach(bus_);
    set_port_cost_ns(bench.bus_ns);
    if (bench.cards.size() > max_cards)
        throw std::invalid_argument("SimPc: more adapters than a bench holds");
    for (const CardConfig& card : bench.cards) {
        auto board = std::make_unique<Wx7300Board>(board_config_for(card));
        if (!bus_.claim(card.base, Wx7300Board::window_ports, *board))
            throw std::invalid_argument("SimPc: adapter window overlaps ports already claimed");
        board_in_slot_[bus_.slot(card.base)] = board.get();
        const int irq = card.irq <= 15 ? int(card.irq) : -1;
        devices_.push_back(Wired{board.get(), irq});
        Card& added = cards_.emplace_back();
        added.pc = this;
        added.board = board.get();
        added.irq = irq;
        added.bit = uint16_t(1u << (cards_.size() - 1));
        boards_.push_back(std::move(board));
    }
    // The cards stay where they are from here on: each is its board's listener. The first
    // point finds them all.
    for (Card& card : cards_) {
        card.board->set_listener(&card);
        changed_cards_ |= card.bit;
    }
}

// The boards, the only devices that hear of the PC, go with it.
SimPc::~SimPc() = default;

// ---------------------------------------------------------------------------------------
// Interrupt points

void SimPc::full_point() {
    if (now_ns_ >= pace_at_) pace(false);
    run_devices();
    if (*attention_flag_) attend();
    if (forced_line_ >= 0 && handler_depth_ == 0) pics_.pulse_irq(unsigned(forced_line_));
    if (interrupt_flag_ && pics_.interrupt_pending()) deliver();
    quiet_until_ns_ = quiet_until();
}

void SimPc::attend() {
    if (attention_handler_) attention_handler_();
}

// Until when points may pass without looking at the devices, from now: 0 for not at all.
uint64_t SimPc::quiet_until() const {
    // A device of a test's own tells the PC nothing: every point looks at it.
    if (devices_.size() > cards_.size() || trace_ || forced_line_ >= 0) return 0;
    // A request the flag let through but that was not taken (deliveries_per_point).
    if (interrupt_flag_ && pics_.interrupt_pending()) return 0;
    // An adapter changed during this point (by the handler it ran), or fed from outside.
    if (changed_cards_ | polled_cards_) return 0;
    // A device still reporting an event due after being run: every point tries again.
    return cards_next_ns_ > now_ns_ ? std::min(cards_next_ns_, pace_at_) : 0;
}

namespace {

// One device brought up to date: its request line as a bit of the 16 lines. A template,
// so that the bench's adapters (a final class) are run without virtual calls.
template <class Device>
uint16_t run_device(Device& device, int irq, uint64_t now_ns) {
    // A cable from outside (a host interface) hands over what has come in since.
    device.poll(now_ns);
    if (now_ns >= device.next_event_ns()) device.advance_to(now_ns);
    return irq >= 0 && device.irq_line() ? uint16_t(1u << irq) : 0;
}

}   // namespace

// Every device brought up to date and sampled: of the adapters, those that may have
// something to do (the others are as they were sampled last), on the long way all.
void SimPc::run_devices() {
    uint16_t run = changed_cards_ | polled_cards_;
    if (trace_) run = uint16_t((1u << cards_.size()) - 1);
    const size_t count = cards_.size();
    if (now_ns_ >= cards_next_ns_)
        for (size_t i = 0; i < count; ++i)
            if (now_ns_ >= card_next_ns_[i]) run |= uint16_t(1u << i);
    if (run) run_cards(run);
    uint16_t levels = card_levels_;
    for (size_t i = count; i < devices_.size(); ++i)
        levels |= run_device(*devices_[i].device, devices_[i].irq, now_ns_);
    // Only changes reach the 8259s: they latch edges, and a line held high is one request.
    if (levels != irq_levels_) forward_lines(levels);
}

// Runs the adapters in run, then sums up all of them: the earliest event, the lines.
// What a board tells while it runs is in what is sampled after.
void SimPc::run_cards(uint16_t run) {
    for (unsigned rest = run; rest != 0; rest &= rest - 1) {
        const auto i = unsigned(std::countr_zero(rest));
        const auto bit = uint16_t(1u << i);
        const Card& card = cards_[i];
        card_line_[i] = run_device(*card.board, card.irq, now_ns_);
        changed_cards_ &= uint16_t(~bit);
        card_next_ns_[i] = card.board->next_event_ns();
        if (card.board->polled()) polled_cards_ |= bit;
        else polled_cards_ &= uint16_t(~bit);
    }
    uint64_t next = std::numeric_limits<uint64_t>::max();
    uint16_t levels = 0;
    const size_t count = cards_.size();
    for (size_t i = 0; i < count; ++i) {
        next = std::min(next, card_next_ns_[i]);
        levels |= card_line_[i];
    }
    cards_next_ns_ = next;
    card_levels_ = levels;
}

// A point outside the port accesses (a test's) is always a full one.
void SimPc::interrupt_point() {
    wake();
    full_point();
}

void SimPc::key_poll_slow() {
    // What is due runs first, so that the move below stops at the event after it.
    wake();
    full_point();
    uint64_t next = earliest_event();
    // A device still reporting an event due after being run does not hold the clock.
    if (next <= now_ns_) next = std::numeric_limits<uint64_t>::max();
    now_ns_ = std::min(next, add_saturating(now_ns_, key_poll_step_ns));
    wake();
    full_point();
}

uint64_t SimPc::key_wait() {
    rest_fds_.clear();
    if (mode_ == TimeMode::Virtual) {
        key_poll();
        return 0;
    }
    const uint64_t host = host_clock_->now_ns();
    wake();
    full_point();
    // Simulated time behind the host's (the program rested, or the host lagged): every
    // event in between runs at its own time. Ahead of it: nothing moves, and the rest
    // below waits for the host's clock to come up to the next event.
    if (host > now_ns_) {
        // No pacing point is needed on the way: simulated time is behind the host's clock
        // all along (and after hours at a menu the way is long).
        pace_at_ = std::numeric_limits<uint64_t>::max();
        run_until(host);
    }
    // What came from outside arrives now, and the point runs its arrival.
    const bool paced = prepare_rest();
    wake();
    full_point();
    pace(true);
    uint64_t until = earliest_event();
    // A device still reporting an event due after being run does not hold the rest short.
    if (until <= now_ns_) until = std::numeric_limits<uint64_t>::max();
    if (paced) until = std::min(until, pace_at_);
    if (until == std::numeric_limits<uint64_t>::max()) return until;
    const uint64_t after = host_clock_->now_ns();
    return until > after ? until - after : 0;
}

bool SimPc::host_cable() const {
    return std::any_of(devices_.begin(), devices_.end(), [](const Wired& w) { return w.device->polled(); });
}

// Before the host rests: every device fed from outside takes in what has come, and
// says what its rest is to wait on. One on the same descriptor as another (cards that
// share an interface) adds nothing.
bool SimPc::prepare_rest() {
    bool paced = false;
    for (const Wired& w : devices_) {
        if (!w.device->polled()) continue;
        const RestWatch watch = w.device->prepare_rest(now_ns_);
        paced = paced || watch.paced;
        if (!watch.paced && watch.fd >= 0 &&
            std::find(rest_fds_.begin(), rest_fds_.end(), watch.fd) == rest_fds_.end())
            rest_fds_.push_back(watch.fd);
    }
    return paced;
}

// A pacing point. Real time: where simulated time is ahead of the host's clock by more
// than a little, the host sleeps until it is not; where it is behind, nothing is done
// here: the next pacing point looks again, and a key wait catches up.
void SimPc::pace(bool resting) {
    uint64_t host = host_clock_->now_ns();
    if (mode_ == TimeMode::Real && now_ns_ > add_saturating(host, real_ahead_ns)) {
        host_clock_->sleep_until(now_ns_);
        host = now_ns_;
    }
    if (pacing_observer_) pacing_observer_(host, resting);
    pace_at_ = pacing() ? add_saturating(now_ns_, host_cable() ? pace_interval_tap_ns : pace_interval_ns)
                        : std::numeric_limits<uint64_t>::max();
}

void SimPc::forward_lines(uint16_t levels) {
    const uint16_t changed = levels ^ irq_levels_;
    irq_levels_ = levels;
    for (unsigned irq = 0; irq < 16; ++irq)
        if (changed & (1u << irq)) pics_.set_irq(irq, levels & (1u << irq));
}

// ---------------------------------------------------------------------------------------
// The accesses that are not an adapter's streaming words. Anything the bus reaches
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
    uint16_t offset;
    uint16_t value;
    if (Wx7300Board* board = board_at(port, offset)) {
        value = board->io_read16(offset, now_ns_);
    } else {
        value = bus_.read16(port, now_ns_);
        wake();
    }
    record(PortEvent::In16, port, value);
    access_done();
    return value;
}

void SimPc::out16_slow(uint16_t port, uint16_t value) {
    uint16_t offset;
    if (Wx7300Board* board = board_at(port, offset)) {
        board->io_write16(offset, value, now_ns_);
    } else {
        bus_.write16(port, value, now_ns_);
        wake();
    }
    record(PortEvent::Out16, port, value);
    access_done();
}

// String accesses. A run of words whose points would all be quiet (their times before
// the next event, the signal flag clear) goes to the board's stream at once, the clock
// and the access count moved as the run's accesses would have moved them; the words
// around the runs (the one whose point is the full one, any the stream refuses) go the
// way of single accesses.

// How many of words from now on have quiet points, on a port that has them now.
size_t SimPc::quiet_run(size_t words) const {
    if (*attention_flag_) return 0;
    if (access_ns_ == 0) return words;
    return size_t(std::min<uint64_t>(words, (quiet_until_ns_ - 1 - now_ns_) / access_ns_));
}

void SimPc::streamed(size_t words) {
    now_ns_ += uint64_t(words) * access_ns_;
    accesses_ += words;
    // The run's last point: a signal that came during the run is seen here.
    if (*attention_flag_) attend();
}

template <class Stream, class Single>
void SimPc::string_words(uint16_t port, size_t words, Stream stream, Single single) {
    size_t done = 0;
    while (done < words) {
        uint16_t offset;
        Wx7300Board* board = quiet_board_at(port, offset);
        const size_t run = board ? quiet_run(words - done) : 0;
        if (run > 0 && stream(*board, offset, done, run)) {
            streamed(run);
            done += run;
        }
        if (done < words) single(done++);
    }
}

void SimPc::ins16(uint16_t port, std::span<uint8_t> memory) {
    string_words(
        port, memory.size() / 2,
        [&](Wx7300Board& board, uint16_t offset, size_t at, size_t run) {
            return board.stream_read(offset, memory.subspan(2 * at, 2 * run));
        },
        [&](size_t at) {
            const uint16_t word = in16(port);
            memory[2 * at] = uint8_t(word);
            memory[2 * at + 1] = uint8_t(word >> 8);
        });
}

void SimPc::outs16(uint16_t port, std::span<const uint8_t> memory) {
    string_words(
        port, memory.size() / 2,
        [&](Wx7300Board& board, uint16_t offset, size_t at, size_t run) {
            return board.stream_write(offset, memory.subspan(2 * at, 2 * run));
        },
        [&](size_t at) { out16(port, uint16_t(memory[2 * at] | (memory[2 * at + 1] << 8))); });
}

void SimPc::record_traced(PortEvent::Kind kind, uint16_t port, uint16_t value) {
    trace_->push_back(PortEvent{kind, port, value});
}

// The end of a delay is a pacing point: what the program shows after it (the steps of
// an animation) a person sees at its time.
void SimPc::wait_ms(uint16_t ms) {
    wait_ns(uint64_t(ms) * 1'000'000);
    if (pacing()) pace(false);
}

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

// The adapters' boards asked directly (a final class), as the points do.
uint64_t SimPc::earliest_event() const {
    uint64_t next = std::numeric_limits<uint64_t>::max();
    for (const Card& card : cards_) next = std::min(next, card.board->next_event_ns());
    for (size_t i = cards_.size(); i < devices_.size(); ++i)
        next = std::min(next, devices_[i].device->next_event_ns());
    return next;
}

// Time jumps from event to event and from pacing point to pacing point, so every device
// event runs, and every interrupt it raises is served, at its own time, and in real time
// the wait follows the host's clock.
void SimPc::wait_ns(uint64_t ns) {
    const uint64_t target = add_saturating(now_ns_, ns);
    wake();
    full_point();
    run_until(target);
}

void SimPc::run_until(uint64_t target) {
    while (now_ns_ < target) {
        uint64_t next = earliest_event();
        // A device that still reports an event due after being run would stall the wait.
        if (next <= now_ns_) next = target;
        now_ns_ = std::min({next, target, pace_at_});
        wake();
        full_point();
    }
}

size_t SimPc::adapter_count() const { return boards_.size(); }

void SimPc::set_host_clock(HostClock* clock) { host_clock_ = clock ? clock : steady_clock_.get(); }

// What the caller does with a board behind the PC's back is looked at by the next point.
Wx7300Board& SimPc::board(size_t index) {
    const Card& card = cards_.at(index);
    changed_cards_ |= card.bit;
    wake();
    return *card.board;
}

Wx7300& SimPc::chip(size_t index) { return board(index).chip(); }

Pic8259Pair& SimPc::pics() {
    wake();
    return pics_;
}

void SimPc::set_port_cost_ns(uint32_t ns) {
    access_ns_ = ns;
    wake();
}

void SimPc::set_pacing_observer(PacingObserver observer) {
    pacing_observer_ = std::move(observer);
    pace_at_ = pacing() ? std::min(pace_at_, add_saturating(now_ns_, pace_interval_ns))
                        : std::numeric_limits<uint64_t>::max();
    wake();
}

void SimPc::set_trace(std::vector<PortEvent>* trace) {
    trace_ = trace;
    wake();
}

void SimPc::quiesce() {
    for (const Wired& w : devices_) w.device->quiesce();
    run_devices();
    wake();
}

void SimPc::force_interrupt_every_point(int line) {
    forced_line_ = (line >= 0 && line <= 15) ? line : -1;
    wake();
}

bool SimPc::attach_device(uint16_t base, uint16_t ports, int irq, SimDevice& device) {
    if (!bus_.claim(base, ports, device)) return false;
    devices_.push_back(Wired{&device, (irq >= 0 && irq <= 15) ? irq : -1});
    // Every point now runs it.
    wake();
    return true;
}

void SimPc::set_attention(const volatile std::sig_atomic_t* flag, void (*handler)()) {
    attention_flag_ = flag ? flag : &no_attention;
    attention_handler_ = handler;
}
