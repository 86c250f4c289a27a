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
extern InterruptHandler previous_vector;

// The chip interrupt mask nic_isr writes back when it is done: wx_mask_running while a
// run is going, wx_mask_none once it is stopping, so that an interrupt served during the
// stop cannot turn the chip's interrupts back on.
extern uint8_t isr_exit_mask;

uint16_t hook_nic_interrupt(int16_t irq);
void nic_isr();
void stats_refresh();
