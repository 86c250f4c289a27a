// The simulated PC: I/O bus, the 8259 pair, the vector table, the processor's interrupt
// flag, one clock, and the adapters of the bench. Single-threaded and deterministic in
// virtual time. Interrupts are delivered only at interrupt points while the flag is set.
#pragma once
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <vector>
#include "sim/bench_config.h"
#include "sim/io_bus.h"
#include "sim/pic8259.h"

enum class TimeMode { Virtual, Real };

struct PortEvent {
    enum Kind : uint8_t { In8, Out8, In16, Out16, Delay } kind;
    uint16_t port;     // Delay: 0
    uint16_t value;    // Delay: the milliseconds asked for
    bool operator==(const PortEvent&) const = default;
};

class Wx7300;
class Wx7300Board;
class SimDevice;
using SimHandler = void (*)();

class SimPc {
public:
    SimPc(const BenchConfig& bench, TimeMode mode);
    ~SimPc();

    // Machine services.
    uint8_t in8(uint16_t port);
    void out8(uint16_t port, uint8_t value);
    uint16_t in16(uint16_t port);
    void out16(uint16_t port, uint16_t value);
    void delay_ms(uint16_t ms);
    uint32_t clock_seconds() const;
    SimHandler get_vector(uint8_t vector) const;
    void set_vector(uint8_t vector, SimHandler handler);
    bool interrupts_disable();
    void interrupts_restore(bool enabled);
    bool interrupts_enabled() const;

    void interrupt_point();                 // runs due events, delivers a pending interrupt
    void wait_ns(uint64_t ns);              // time passes, interrupts are served
    uint64_t now_ns() const;
    bool virtual_time() const;

    // Bench access for tests and the platform.
    size_t adapter_count() const;
    Wx7300& chip(size_t index);
    Pic8259Pair& pics();
    void set_port_cost_ns(uint32_t ns);     // virtual time per port access
    void set_trace(std::vector<PortEvent>* trace);   // records every access and delay
    void quiesce();

    // Test hooks.
    // At every interrupt point outside an interrupt handler, a spike on IRQ line: a fresh
    // request each time. -1 stops it.
    void force_interrupt_every_point(int line);
    uint64_t port_access_count() const { return port_accesses_; }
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
        int irq;             // -1: not wired
    };
    void access_done();                   // time for one port access, then an interrupt point
    void point();                         // interrupt_point(), inlined into the accesses
    void run_devices();
    void forward_lines(uint16_t levels);
    void deliver();
    uint64_t earliest_event() const;
    void wait_virtual(uint64_t ns);
    void wait_real(uint64_t ns);
    void read_wall_clock();
    void record(PortEvent::Kind kind, uint16_t port, uint16_t value) {
        if (trace_) [[unlikely]] trace_->push_back(PortEvent{kind, port, value});
    }

    TimeMode mode_;
    IoBus bus_;
    Pic8259Pair pics_;
    std::vector<std::unique_ptr<Wx7300Board>> boards_;   // the bench's adapters, on board_irq_
    int board_irq_ = -1;
    std::vector<Wired> extra_;                           // the tests' own devices
    uint16_t irq_levels_ = 0;             // the request lines as last forwarded to the 8259s
    std::array<SimHandler, 256> vectors_{};
    bool interrupt_flag_ = true;
    int handler_depth_ = 0;
    uint64_t now_ns_ = 0;
    uint32_t port_cost_ns_ = 10;
    uint64_t port_accesses_ = 0;
    uint32_t clock_countdown_ = 1;        // real time: points until the wall clock is read again
    std::chrono::steady_clock::time_point start_;
    std::vector<PortEvent>* trace_ = nullptr;
    int forced_line_ = -1;
    const volatile std::sig_atomic_t* attention_flag_ = nullptr;
    void (*attention_handler_)() = nullptr;
};
