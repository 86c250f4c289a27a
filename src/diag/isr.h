// The interrupt side of an advanced run: the shared counters, the hook, the service
// routine and the panel refresh.
#pragma once
#include <cstdint>
#include "platform/machine.h"

struct RunCounters {
    uint16_t interrupt_count;
    uint32_t tx_done_count;
    uint32_t rx_frame_count;
    uint32_t tx_length;
    uint32_t tx_collision_count;
    uint32_t excess_collision_count;
    uint32_t soft_crc_error_count;
    uint32_t tx_kbytes;
    uint32_t rx_kbytes;
    uint32_t hw_crc_error_count;
    uint32_t fifo_overflow_count;
    uint32_t alignment_error_count;
    uint32_t physical_error_count;
    uint32_t watchdog_count;
    uint32_t late_collision_count;
    uint32_t multicast_count;
    uint32_t runt_count;
    uint16_t tx_credits;
    uint16_t last_rx_length;
    uint16_t tx_byte_remainder;
    uint16_t rx_byte_remainder;
};

extern RunCounters run_counters;

// What an advanced run measured besides its counters. Its window runs from the end of the
// chip's programming to the key that stops the loop, on the machine's microsecond clock.
// Its wire time is that of the frames whose transmission completed, counted by nic_isr as
// each completes: the frame padded to the minimum length, with preamble, frame check
// sequence and the gap after it, at the mode's rate. The chip completes frames in the
// order they were handed to it, so the lengths of those not yet complete wait in a ring,
// oldest first; the run keeps no more in flight than packets_per_transmit, which the
// settings form holds to 3.
constexpr int run_pending_slots = 16;

struct RunRecord {
    uint16_t mode;          // the operation mode the run programmed
    uint16_t ns_per_byte;   // the mode's wire rate; 0 when the mode gives none
    bool window_opened;     // the chip is programmed: start_us holds
    bool window_closed;     // the loop has stopped: end_us holds
    uint64_t start_us;
    uint64_t end_us;
    uint64_t wire_ns;
    uint16_t pending_lengths[run_pending_slots];
    uint8_t pending_first;
    uint8_t pending_count;
};

extern RunRecord run_record;

// The window's length in microseconds; 0 while it is not closed.
uint64_t run_window_us(const RunRecord& record);
// Nanoseconds a frame handed over with this length keeps the wire at ns_per_byte.
uint64_t frame_wire_ns(uint16_t length, uint16_t ns_per_byte);
// The run loop's side of the ring: a frame about to be handed to the chip. Called with
// the processor's interrupts disabled, before the frame's transmission is requested.
void note_frame_handed_over(uint16_t length);
extern InterruptHandler previous_vector;

// The chip interrupt mask nic_isr writes back when it is done: wx_mask_running while a
// run is going, wx_mask_none once it is stopping, so that an interrupt served during the
// stop cannot turn the chip's interrupts back on.
extern uint8_t isr_exit_mask;

uint16_t hook_nic_interrupt(int16_t irq);
void nic_isr();
void stats_refresh();
