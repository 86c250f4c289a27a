// The machine services over the attached SimPc. Every service is a thin call into the
// PC; the one addition of the platform is the host's signal check, hooked into every
// interrupt point so that a terminating signal ends the program even in a busy loop.
#include "platform/machine_sim.h"

#include <algorithm>
#include <utility>

#include "platform/host.h"
#include "platform/machine.h"
#include "sim/bench_config.h"
#include "sim/pc.h"
#include "sim/wire_setup.h"

namespace {

SimPc* attached = nullptr;

void no_handler() {}

void serve_signal() { host_handle_pending_signal(); }

}   // namespace

void machine_attach(SimPc* pc) {
    if (attached) attached->set_attention(nullptr, nullptr);
    attached = pc;
    if (attached) attached->set_attention(&host_signal_pending, &serve_signal);
}

SimPc* machine_pc() { return attached; }

uint8_t port_in8(uint16_t port) { return attached ? attached->in8(port) : 0xFF; }

void port_out8(uint16_t port, uint8_t value) {
    if (attached) attached->out8(port, value);
}

uint16_t port_in16(uint16_t port) { return attached ? attached->in16(port) : 0xFFFF; }

void port_out16(uint16_t port, uint16_t value) {
    if (attached) attached->out16(port, value);
}

void port_ins16(uint16_t port, uint8_t* bytes, size_t count) {
    if (attached) attached->ins16(port, {bytes, 2 * count});
    else std::fill_n(bytes, 2 * count, uint8_t(0xFF));
}

void port_outs16(uint16_t port, const uint8_t* bytes, size_t count) {
    if (attached) attached->outs16(port, {bytes, 2 * count});
}

void delay_ms(uint16_t ms) {
    if (!attached) return;
    // Whatever the program drew before it waits is on the terminal while it waits.
    if (ms != 0) console_present();
    attached->delay_ms(ms);
}

uint32_t clock_seconds() { return attached ? attached->clock_seconds() : 0; }

// The PC's own clock, which the wire keeps time by, in virtual and in real time alike.
uint32_t clock_ms() { return attached ? uint32_t(attached->now_ns() / 1'000'000) : 0; }

uint64_t clock_us() { return attached ? attached->now_ns() / 1'000 : 0; }

std::unique_ptr<SimPc> build_sim_bench(std::string_view wxtest_sim, TimeMode mode, std::string& error) {
    BenchConfig bench;
    auto pc = parse_bench_config(wxtest_sim, bench, error) ? std::make_unique<SimPc>(bench, mode) : nullptr;
    if (pc && !attach_wire_extras(*pc, bench, error, CaptureStart::Later)) pc.reset();
    // The message may echo a word, a file or an interface name from WXTEST_SIM.
    if (!pc) error = printable(error);
    return pc;
}

InterruptHandler get_vector(uint8_t vector) { return attached ? attached->get_vector(vector) : &no_handler; }

void set_vector(uint8_t vector, InterruptHandler handler) {
    if (attached) attached->set_vector(vector, handler);
}

void call_interrupt_handler(InterruptHandler handler) {
    if (!handler) return;
    // Inside a handler the flag is already clear; from the main line the call is made as
    // the interrupt would make it, with the flag cleared and put back afterwards.
    const bool was = interrupts_disable();
    handler();
    interrupts_restore(was);
}

bool interrupts_disable() { return attached ? attached->interrupts_disable() : false; }

void interrupts_restore(bool enabled) {
    if (attached) attached->interrupts_restore(enabled);
}

uint64_t machine_key_poll_point() {
    if (!attached) return 0;
    attached->key_poll();
    return attached->now_ns();
}

uint64_t machine_key_wait_point() {
    // Virtual time: how long a console that waits on the host looks for a key at a time.
    constexpr uint64_t virtual_look_ns = 10'000'000;
    if (!attached) return UINT64_MAX;
    const uint64_t rest_ns = attached->key_wait();
    return attached->virtual_time() ? virtual_look_ns : rest_ns;
}

std::span<const int> machine_rest_descriptors() {
    return attached ? attached->rest_descriptors() : std::span<const int>();
}

void machine_wait_ns(uint64_t ns) {
    if (attached) attached->wait_ns(ns);
}

uint64_t machine_now_ns() { return attached ? attached->now_ns() : 0; }

// With no PC there is no wall clock to follow: nothing moves unless asked.
bool machine_time_is_virtual() { return attached ? attached->virtual_time() : true; }

void machine_quiesce() {
    if (attached) attached->quiesce();
}
