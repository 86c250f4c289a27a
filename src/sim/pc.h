// The simulated PC: I/O bus, the 8259 pair, the vector table, the processor's interrupt
// flag, one clock, and the adapters of the bench. Single-threaded and deterministic in
// virtual time. Interrupts are delivered only at interrupt points while the flag is set.
//
// One model of time in both modes. Simulated time moves by the bus cost of each port
// access, by delay_ms and at wait points (a key poll, a key wait, a delay of 1 ms or
// more). A key poll moves it to the next device event or by a small fixed step,
// whichever is earlier. Real time is virtual time paced to the host's clock: only at
// pacing points (at most pace_interval_ns of simulated time apart, pace_interval_tap_ns
// while a cable from the host is plugged in, and at the end of every delay) does the
// host look at its clock, and it sleeps while simulated time is ahead of it. A key wait
// is where the host rests: simulated time is brought up to the host's clock, event by
// event, and the host may then block until the next event is due or a frame comes from
// the host's network (key_wait, rest_descriptors). Every
// event fires at its own simulated time; a host that lags shows it as slower simulated
// time, never as a skipped event, and a host that keeps up shows the same wire timing,
// counters and pacing in real time as in virtual time.
#pragma once
#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>
#include "sim/bench_config.h"
#include "sim/board.h"
#include "sim/io_bus.h"
#include "sim/pic8259.h"

enum class TimeMode { Virtual, Real };

struct PortEvent {
    enum Kind : uint8_t { In8, Out8, In16, Out16, Delay } kind;
    uint16_t port;    // Delay: 0
    uint16_t value;   // Delay: the milliseconds asked for
    bool operator==(const PortEvent&) const = default;
};

using SimHandler = void (*)();

// What a bench's card is built with.
BoardConfig board_config_for(const CardConfig& card);

// The host's clock for a real-time PC: nanoseconds since the PC was built, and a sleep
// until it reads at least a given time. Tests give a PC a clock of their own.
class HostClock {
public:
    virtual ~HostClock() = default;
    virtual uint64_t now_ns() = 0;
    virtual void sleep_until(uint64_t ns) = 0;
};

class SimPc final {
public:
    SimPc(const BenchConfig& bench, TimeMode mode);
    ~SimPc();

    // Machine services.
    uint8_t in8(uint16_t port);
    void out8(uint16_t port, uint8_t value);
    uint16_t in16(uint16_t port);
    void out16(uint16_t port, uint16_t value);
    // The processor's string instructions (rep insw, rep outsw): a word access to one
    // port for every two bytes of memory (low byte first, as the processor stores a
    // word), each with its interrupt point, exactly as a loop of in16 or out16 would make
    // them; an odd last byte is left alone. A run of them that falls before the next
    // event goes to the board in one call.
    void ins16(uint16_t port, std::span<uint8_t> memory);
    void outs16(uint16_t port, std::span<const uint8_t> memory);
    void delay_ms(uint16_t ms);
    uint32_t clock_seconds() const;
    SimHandler get_vector(uint8_t vector) const;
    void set_vector(uint8_t vector, SimHandler handler);
    bool interrupts_disable() {
        const bool was = interrupt_flag_;
        interrupt_flag_ = false;
        return was;
    }
    void interrupts_restore(bool enabled) {
        interrupt_flag_ = enabled;
        // A request waiting for the flag is taken at the next point.
        if (enabled && pics_.interrupt_pending()) wake();
    }
    bool interrupts_enabled() const { return interrupt_flag_; }

    void interrupt_point();      // runs due events, delivers a pending interrupt
    void key_poll();             // a wait point: see the model of time above
    void wait_ns(uint64_t ns);   // time passes, interrupts are served
    // One step of a key wait. Real time: simulated time brought up to the host's clock,
    // every event due by then run at its own time, and a pacing point where the program
    // rests; returns how long the host may block waiting for the key before the PC needs
    // it again (the next device event; UINT64_MAX: nothing pending). A cable from the host
    // has what its interface holds read at the rest, and the rest ends when its descriptor
    // turns readable (rest_descriptors) or, when it must be polled all the same (more
    // waiting than one poll reads), at the next pacing point. Virtual time: a key poll,
    // and 0.
    uint64_t key_wait();
    // The host descriptors whose readiness ends the rest the last key wait gave (the
    // interfaces of the TAP cables plugged in; none in virtual time). The host waits on
    // them with the keys, and the next key wait catches up and reads what came.
    std::span<const int> rest_descriptors() const { return rest_fds_; }
    uint64_t now_ns() const { return now_ns_; }
    bool virtual_time() const { return mode_ == TimeMode::Virtual; }

    // Bench access for tests and the platform.
    size_t adapter_count() const;
    Wx7300& chip(size_t index);
    Wx7300Board& board(size_t index);
    Pic8259Pair& pics();
    void set_port_cost_ns(uint32_t ns);   // simulated time per port access (bus=)
    // Real time: the host's clock (nullptr: the steady clock). It must outlive its use.
    void set_host_clock(HostClock* clock);
    void set_trace(std::vector<PortEvent>* trace);   // records every access and delay
    // Told at every pacing point with the host's clock, and whether the program rests
    // there (a key wait); while one is set, virtual time has pacing points too, at the
    // same simulated times, where nobody sleeps. An empty function: nobody is told.
    using PacingObserver = std::function<void(uint64_t host_ns, bool resting)>;
    void set_pacing_observer(PacingObserver observer);
    void quiesce();

    // Test hooks.
    // At every interrupt point outside an interrupt handler, a spike on IRQ line: a fresh
    // request each time. -1 stops it.
    void force_interrupt_every_point(int line);
    uint64_t port_access_count() const { return accesses_; }
    // Places a device of the test's own at ports base .. base + ports - 1 with its request
    // line on irq (0-15; -1 for none). It joins the adapters in every interrupt point and
    // in quiesce(); it must outlive the PC. False when the ports are taken.
    bool attach_device(uint16_t base, uint16_t ports, int irq, SimDevice& device);

    // The platform's hook: at every interrupt point, when *flag is non-zero, handler runs
    // (the host's signal check). nullptr turns it off.
    void set_attention(const volatile std::sig_atomic_t* flag, void (*handler)());

    SimPc(const SimPc&) = delete;
    SimPc& operator=(const SimPc&) = delete;

private:
    struct Wired {
        SimDevice* device;
        int irq;   // -1: not wired
    };
    // An adapter of the bench, and its board's listener: the board tells it when its next
    // event, its request line or its cable may have changed. A full point runs only the
    // adapters that have told so since they were last run, that are due, or whose cable
    // brings frames from outside (on the long way, a traced run, every adapter at every
    // point); what the others were found with last stands.
    struct Card final : DeviceListener {
        SimPc* pc = nullptr;
        Wx7300Board* board = nullptr;
        int irq = -1;       // -1: not wired
        uint16_t bit = 0;   // its bit in the masks of cards below: 1 << its place
        void device_changed() override {
            pc->changed_cards_ |= bit;
            pc->wake();
        }
    };
    void access_done();   // time for one port access, then an interrupt point
    // The adapter whose window holds port, through the bus's decode, and the port's
    // offset in it (nullptr: the port is no adapter's).
    Wx7300Board* board_at(uint16_t port, uint16_t& offset) const {
        const uint8_t slot = bus_.slot(port);
        offset = bus_.offset(slot, port);
        return board_in_slot_[slot];
    }
    // An adapter's port with no event due now: its streamed words may go straight to its
    // board (nullptr: they go the general way).
    Wx7300Board* quiet_board_at(uint16_t port, uint16_t& offset) const {
        return now_ns_ < quiet_until_ns_ ? board_at(port, offset) : nullptr;
    }
    size_t quiet_run(size_t words) const;
    void streamed(size_t words);
    // A string's words: stream(board, offset, at, run) hands a quiet run to the board
    // (false: refused), single(at) makes one access the general way.
    template <class Stream, class Single>
    void string_words(uint16_t port, size_t words, Stream stream, Single single);
    void point();   // an interrupt point: quiet, or full_point()
    void full_point();
    void attend();   // the platform's hook
    // What a key poll moves the clock by at most (a few instructions and a BIOS call), so
    // that a loop that only polls for a key still moves it.
    static constexpr uint64_t key_poll_step_ns = 1000;
    // Pacing points, at most this much simulated time apart: often enough for a key to
    // stop a run at once as a person sees it, and, with a cable from the host, for the
    // host's frames to come and go on its clock.
    static constexpr uint64_t pace_interval_ns = 10'000'000;
    static constexpr uint64_t pace_interval_tap_ns = 100'000;
    bool pacing() const { return mode_ == TimeMode::Real || bool(pacing_observer_); }
    bool host_cable() const;           // a device takes frames from outside (polled)
    bool prepare_rest();               // rest_fds_ gathered; true: pacing points all the same
    void pace(bool resting);           // a pacing point: sleep while ahead, tell the observer
    void run_until(uint64_t target);   // every event up to target at its own time
    bool quiet_key_poll();
    void key_poll_slow();
    uint64_t quiet_until() const;
    void wake() { quiet_until_ns_ = 0; }
    void run_devices();
    void run_cards(uint16_t run);
    void wait_ms(uint16_t ms);
    void forward_lines(uint16_t levels);
    void deliver();
    uint64_t earliest_event() const;
    uint8_t in8_bus(uint16_t port);
    void out8_bus(uint16_t port, uint8_t value);
    uint16_t in16_slow(uint16_t port);
    void out16_slow(uint16_t port, uint16_t value);
    [[gnu::always_inline]] void record(PortEvent::Kind kind, uint16_t port, uint16_t value) {
        if (trace_) [[unlikely]]
            record_traced(kind, port, value);
    }
    void record_traced(PortEvent::Kind kind, uint16_t port, uint16_t value);

    // The port paths' short cuts, first in the object. Interrupt points before
    // quiet_until_ns_ pass without looking at the devices: a point with nothing due, no
    // line changed and nothing pending does nothing but the platform's signal check. A
    // full point sets it to the earliest next event of the adapters where points may pass
    // (no device but the adapters, none changed since it was run or polled from outside,
    // nothing traced or forced, no request waiting for the flag), and to 0 where none
    // may. Anything that may change what a point would find sets it to 0: an adapter does
    // (its card's device_changed) when its next event, its line or its cable changes;
    // accesses to the 8259s and other devices do, and so do the test hooks. While the
    // clock is below it, the word accesses that stream a frame through an adapter's data
    // port go straight to its board.
    uint64_t quiet_until_ns_ = 0;
    const volatile std::sig_atomic_t* attention_flag_;   // never null: a flag that stays 0 when unset
    uint64_t now_ns_ = 0;
    uint32_t access_ns_ = default_bus_ns;   // what an access adds to now_ns_
    uint64_t accesses_ = 0;                 // port accesses so far

    TimeMode mode_;
    IoBus bus_;
    // The adapters by the bus's claim of their window (nullptr: a claim of another device,
    // or none): the port paths call a board directly (its class is final, so the calls
    // inline).
    std::array<Wx7300Board*, 256> board_in_slot_{};
    Pic8259Pair pics_;
    std::vector<std::unique_ptr<Wx7300Board>> boards_;   // the bench's adapters
    std::vector<Card> cards_;                            // one for each, in the same order
    std::vector<Wired> devices_;                         // the boards first, then the tests' own
    // The adapters as the points last found them, a bit or an entry for each card.
    uint16_t changed_cards_ = 0;   // told of a change since they were last run
    uint16_t polled_cards_ = 0;    // fed from outside: run at every point
    uint16_t card_levels_ = 0;     // their request lines, as bits of the 16
    uint64_t cards_next_ns_ = std::numeric_limits<uint64_t>::max();   // the earliest of:
    std::array<uint64_t, max_cards> card_next_ns_{};
    std::array<uint16_t, max_cards> card_line_{};   // each card's request line, as a bit of the 16
    uint16_t irq_levels_ = 0;                       // the request lines as last forwarded to the 8259s
    std::array<SimHandler, 256> vectors_{};
    bool interrupt_flag_ = true;
    int handler_depth_ = 0;
    std::unique_ptr<HostClock> steady_clock_;
    HostClock* host_clock_;
    // The simulated time of the next pacing point (UINT64_MAX: none, virtual time with
    // nobody to tell). Points never pass it quietly: quiet_until_ns_ is never later.
    uint64_t pace_at_ = UINT64_MAX;
    PacingObserver pacing_observer_;
    std::vector<int> rest_fds_;   // rest_descriptors()
    std::vector<PortEvent>* trace_ = nullptr;
    int forced_line_ = -1;
    void (*attention_handler_)() = nullptr;
};

// The port accesses and the interrupt point are the hot path of a real-time run: a
// frame is some 800 of them, and the wire waits while they run. They are here so that
// the machine services inline them, down to the chip's streaming accesses.

[[gnu::always_inline]] inline void SimPc::point() {
    if (now_ns_ >= quiet_until_ns_) [[unlikely]]
        full_point();
    else if (*attention_flag_) [[unlikely]] attend();
}

[[gnu::always_inline]] inline void SimPc::access_done() {
    now_ns_ += access_ns_;
    ++accesses_;
    point();
}

// Port accesses: the access at the present time, then its cost in virtual time, then an
// interrupt point.

[[gnu::always_inline]] inline uint8_t SimPc::in8(uint16_t port) {
    uint16_t offset;
    Wx7300Board* board = board_at(port, offset);
    const uint8_t value = board ? board->io_read8(offset, now_ns_) : in8_bus(port);
    record(PortEvent::In8, port, value);
    access_done();
    return value;
}

[[gnu::always_inline]] inline void SimPc::out8(uint16_t port, uint8_t value) {
    uint16_t offset;
    if (Wx7300Board* board = board_at(port, offset)) board->io_write8(offset, value, now_ns_);
    else out8_bus(port, value);
    record(PortEvent::Out8, port, value);
    access_done();
}

// The frame's words through an adapter's data port: the clock below quiet_until_ns_
// says that no event is due now and that nothing is to be traced. The board's stream_*
// are the same code as its general path's (and tested equal to it); what the short cut
// saves is the catch-up with time and the full point.
[[gnu::always_inline]] inline uint16_t SimPc::in16(uint16_t port) {
    uint16_t offset;
    uint16_t value;
    Wx7300Board* board = quiet_board_at(port, offset);
    if (board && board->stream_read16(offset, value)) [[likely]] {
        access_done();
        return value;
    }
    return in16_slow(port);
}

[[gnu::always_inline]] inline void SimPc::out16(uint16_t port, uint16_t value) {
    uint16_t offset;
    Wx7300Board* board = quiet_board_at(port, offset);
    if (board && board->stream_write16(offset, value)) [[likely]] {
        access_done();
        return;
    }
    out16_slow(port, value);
}

// A program waiting for a key polls some sixty times a frame, so the poll between two
// quiet points takes a short cut, the same as the general path: with
// the clock below quiet_until_ns_ no event is due and nothing has changed since the last
// full point, so the point before the move would find nothing to do; where the move
// stops short of the next event, the point after it has nothing to do either, and the
// next event is still the one quiet_until_ns_ holds. False (having done nothing) where
// the general path must run.
[[gnu::always_inline]] inline bool SimPc::quiet_key_poll() {
    if (*attention_flag_) return false;
    const uint64_t moved = now_ns_ + key_poll_step_ns;
    if (moved < now_ns_ || moved >= quiet_until_ns_) return false;
    now_ns_ = moved;
    return true;
}

[[gnu::always_inline]] inline void SimPc::key_poll() {
    if (quiet_key_poll()) return;
    key_poll_slow();
}

[[gnu::always_inline]] inline void SimPc::delay_ms(uint16_t ms) {
    record(PortEvent::Delay, 0, ms);
    if (ms == 0) {
        point();
        return;
    }
    wait_ms(ms);
}
