// The PC services the program takes from the machine: ports, waits, the calendar clock,
// interrupt vectors and the processor's interrupt flag.
#pragma once
#include <cstdint>

using InterruptHandler = void (*)();

uint8_t port_in8(uint16_t port);
void port_out8(uint16_t port, uint8_t value);
uint16_t port_in16(uint16_t port);
void port_out16(uint16_t port, uint16_t value);

// Waits at least ms milliseconds, serving interrupts meanwhile; 0 returns at once and is
// the short recovery gap between register accesses. Works with interrupts disabled.
void delay_ms(uint16_t ms);

uint32_t clock_seconds();   // calendar time in whole seconds

InterruptHandler get_vector(uint8_t vector);
void set_vector(uint8_t vector, InterruptHandler handler);

// Invokes a saved handler as the interrupt itself would have: with interrupts disabled.
void call_interrupt_handler(InterruptHandler handler);

// The processor's interrupt flag. A main-line unit that the interrupt service must not
// split saves and clears the flag, does its work and puts the flag back.
bool interrupts_disable();            // returns whether interrupts were enabled
void interrupts_restore(bool enabled);
