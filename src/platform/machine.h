// The PC services the program takes from the machine: ports, waits, the clocks,
// interrupt vectors, the processor's interrupt flag, and opening a data file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

using InterruptHandler = void (*)();

uint8_t port_in8(uint16_t port);
void port_out8(uint16_t port, uint8_t value);
uint16_t port_in16(uint16_t port);
void port_out16(uint16_t port, uint16_t value);

// The processor's string input and output (rep insw, rep outsw): count word accesses to
// one port, into or from 2 * count bytes of memory, each word low byte first as the
// processor stores it. The same as count calls of port_in16 or port_out16, each access
// followed by its interrupt point; a transfer through the data port takes one call
// instead of one a word.
void port_ins16(uint16_t port, uint8_t* bytes, size_t count);
void port_outs16(uint16_t port, const uint8_t* bytes, size_t count);

// Waits at least ms milliseconds, serving interrupts meanwhile; 0 returns at once and is
// the short recovery gap between register accesses. Works with interrupts disabled.
void delay_ms(uint16_t ms);

uint32_t clock_seconds();   // calendar time in whole seconds

// The machine's running time in milliseconds, for measuring how long something took:
// only the difference of two readings means anything (it wraps after 49 days, which an
// unsigned subtraction absorbs). In step with the wire's time, so a rate measured with it
// is the rate the wire carried.
uint32_t clock_ms();

// The same running time in microseconds, for a window that has to be measured finer than
// a millisecond; 64 bits wide, so a reading never wraps.
uint64_t clock_us();

// Opens the named file for reading in binary, when it is a regular file; anything else
// (missing, unreadable, a directory, a named pipe, a device) gives nullptr, at once: a
// pipe or a terminal would make the reads wait for ever. The caller closes it (fclose).
std::FILE* open_data_file(const char* name);

InterruptHandler get_vector(uint8_t vector);
void set_vector(uint8_t vector, InterruptHandler handler);

// Invokes a saved handler as the interrupt itself would have: with interrupts disabled.
void call_interrupt_handler(InterruptHandler handler);

// The processor's interrupt flag. A main-line unit that the interrupt service must not
// split saves and clears the flag, does its work and puts the flag back.
bool interrupts_disable();   // returns whether interrupts were enabled
void interrupts_restore(bool enabled);
