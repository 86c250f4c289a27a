// The simulated PC: I/O bus, the 8259 pair, the vector table, the processor's interrupt
// flag, one clock, and the adapters of the bench. Single-threaded and deterministic in
// virtual time. Interrupts are delivered only at interrupt points while the flag is set.
#pragma once
#include <cstdint>
#include <vector>
#include "sim/bench_config.h"

enum class TimeMode { Virtual, Real };

struct PortEvent {
    enum Kind : uint8_t { In8, Out8, In16, Out16, Delay } kind;
    uint16_t port;     // Delay: 0
    uint16_t value;    // Delay: the milliseconds asked for
    bool operator==(const PortEvent&) const = default;
};

class Wx7300;
class Pic8259Pair;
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
};
