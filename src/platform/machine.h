// The PC services the program takes from the machine: ports, waits, the clocks,
// interrupt vectors, the processor's interrupt flag, and opening a data file.
#pragma once
#include <cstdint>
#include <cstdio>

using InterruptHandler = void (*)();

uint8_t port_in8(uint16_t port);
void port_out8(uint16_t port, uint8_t value);
uint16_t port_in16(uint16_t port);
void port_out16(uint16_t port, uint16_t value);

// Waits at least ms milliseconds, serving interrupts meanwhile; 0 returns at once and is
// the short recovery gap between register accesses. Works with interrupts disabled.
void delay_ms(uint16_t ms);

uint32_t clock_seconds();   // calendar time in whole seconds

// The machine's running time in milliseconds, for measuring how long something took:
// only the difference of two readings means anything (it wraps after 49 days, which an
// unsigned subtraction absorbs). In step with the wire's time, so a rate measured with it
// is the rate the wire carried.
uint32_t clock_ms();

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
