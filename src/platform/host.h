// What the console realisation and the machine realisation tell each other. Program code
// never includes this: it is the seam between the two halves of the platform.
#pragma once
#include <csignal>
#include <cstdint>
#include <span>

// Machine side, called by the console while it waits for or polls a key. Without a
// machine attached they return at once.
uint64_t machine_key_poll_point();   // one poll: costs a little time, serves interrupts; the clock after it
// One step of a key wait: serves the machine (in real time brings it up to the wall
// clock) and returns how long the console may block waiting for a key before the machine
// needs serving again (UINT64_MAX: until a key comes). In virtual time, whose clock the
// host's keys do not follow, a key poll and a short look again.
uint64_t machine_key_wait_point();
// With it, the host descriptors whose readiness must end that wait as well (frames coming
// from the host's network, which the next wait point takes in at their time); empty when
// nothing but a key and the time can.
std::span<const int> machine_rest_descriptors();
void machine_wait_ns(uint64_t ns);   // let time pass while waiting (virtual time jumps)
uint64_t machine_now_ns();           // the PC's clock
bool machine_time_is_virtual();
void machine_quiesce();   // the adapters stop: no transmission, no interrupt

// A terminating signal received (0 when none). Set by the signal handler only; the
// interrupt points and key waits check it and call host_handle_pending_signal(), which
// quietens the machine, restores the terminal and ends the process.
extern volatile std::sig_atomic_t host_signal_pending;
[[noreturn]] void host_handle_pending_signal();
// After the terminal is given back: one line on standard error when the capture file
// stopped early (a write failed), naming the file, the reason and the frames it holds.
void report_capture_failure();

// Console side, called by the machine: push changed cells to the terminal now (from
// delay_ms with a non-zero count, so animations show). Returns at once when headless
// or when the terminal has not started.
void console_present();
// Console side: undo everything done to the terminal (from the signal path and atexit).
void console_emergency_restore();
