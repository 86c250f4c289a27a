// The interrupt side of an advanced run: the counters it shares with the run loop, the
// hook on the interrupt controller, the service routine and the panel refresh.
//
// nic_isr runs with the processor's interrupts disabled (the machine clears the flag
// before it calls a handler), so it needs no protection of its own; the run loop's side
// protects each of its units against it (see the run loop and stats_refresh).
#include "diag/isr.h"

#include "app/settings.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "chip/wx7300_regs.h"
#include "diag/panel.h"
#include "platform/console.h"
#include "platform/machine.h"

RunCounters run_counters{};
RunRecord run_record{};
InterruptHandler previous_vector = nullptr;
uint8_t isr_exit_mask = wx_mask_running;

namespace {

constexpr uint16_t pic_master_command = 0x20;
constexpr uint16_t pic_master_mask = 0x21;
constexpr uint16_t pic_slave_mask = 0xA1;
constexpr uint8_t pic_end_of_interrupt = 0x20;
constexpr uint16_t master_vector_base = 0x08;
constexpr uint16_t slave_vector_base = 0x70;

// Receive status word bit -> the counter it adds to, in the order they are tested.
struct StatusCounter {
    uint16_t bit;
    uint32_t RunCounters::*counter;
};

constexpr StatusCounter status_counters[] = {
    {wx_rx_fifo_overflow, &RunCounters::fifo_overflow_count},
    {wx_rx_crc_error, &RunCounters::hw_crc_error_count},
    {wx_rx_alignment_error, &RunCounters::alignment_error_count},
    {wx_rx_physical_error, &RunCounters::physical_error_count},
    {wx_rx_watchdog, &RunCounters::watchdog_count},
    {wx_rx_late_collision, &RunCounters::late_collision_count},
    {wx_rx_multicast, &RunCounters::multicast_count},
    {wx_rx_runt, &RunCounters::runt_count},
};

// Adds bytes to a kilobyte counter and its remainder. The sum is formed in 32 bits: a
// length field (up to 0xFFFF) on top of a remainder of up to 1023 does not fit in the
// 16-bit remainder, and wrapping there would lose kilobytes.
void add_bytes(uint32_t& kbytes, uint16_t& remainder, uint16_t bytes) {
    uint32_t sum = static_cast<uint32_t>(remainder) + bytes;
    kbytes += sum >> 10;
    remainder = static_cast<uint16_t>(sum & 0x3FF);
}

// The software check of the frame in rx_buffer: the CRC-32 of all but its last four
// bytes against those four, low byte first. A frame too short to hold a check sequence,
// or longer than rx_buffer keeps, counts as a mismatch; nothing outside rx_buffer is read.
bool frame_crc_matches(uint16_t length) {
    if (length < wx_fcs_bytes || length > frame_buffer_size) return false;
    const uint16_t data = static_cast<uint16_t>(length - wx_fcs_bytes);
    uint32_t stored =
        static_cast<uint32_t>(rx_buffer[data]) | static_cast<uint32_t>(rx_buffer[data + 1]) << 8 |
        static_cast<uint32_t>(rx_buffer[data + 2]) << 16 | static_cast<uint32_t>(rx_buffer[data + 3]) << 24;
    return crc32_buffer(rx_buffer, data) == stored;
}

void count_received_frame(uint16_t word, uint16_t length) {
    RunCounters& rc = run_counters;
    rc.last_rx_length = length;
    add_bytes(rc.rx_kbytes, rc.rx_byte_remainder, length);
    rc.rx_frame_count += 1;
    for (const StatusCounter& entry : status_counters) {
        if ((word & entry.bit) != 0) rc.*entry.counter += 1;
    }
    if (test_settings.rx_check_mode == 1 && !frame_crc_matches(length)) rc.soft_crc_error_count += 1;
}

// A transmission completed: the oldest frame in flight leaves the ring and adds its wire
// time. A completion with no frame waiting (the chip reporting one it was not given)
// adds nothing.
void count_completed_frame() {
    RunRecord& record = run_record;
    if (record.pending_count == 0) return;
    const uint16_t length = record.pending_lengths[record.pending_first];
    record.pending_first = static_cast<uint8_t>((record.pending_first + 1) % run_pending_slots);
    record.pending_count = static_cast<uint8_t>(record.pending_count - 1);
    record.wire_ns += frame_wire_ns(length, record.ns_per_byte);
}

}   // namespace

uint64_t run_window_us(const RunRecord& record) {
    return record.window_opened && record.window_closed ? record.end_us - record.start_us : 0;
}

uint64_t frame_wire_ns(uint16_t length, uint16_t ns_per_byte) {
    const uint64_t padded = length < wx_min_frame_bytes ? wx_min_frame_bytes : length;
    return (wx_preamble_bytes + padded + wx_fcs_bytes + wx_gap_bytes) * ns_per_byte;
}

// A ring that is full (more frames in flight than it holds) leaves the frame untracked:
// its completion then takes the next one's length.
void note_frame_handed_over(uint16_t length) {
    RunRecord& record = run_record;
    if (record.pending_count == run_pending_slots) return;
    record.pending_lengths[(record.pending_first + record.pending_count) % run_pending_slots] = length;
    record.pending_count = static_cast<uint8_t>(record.pending_count + 1);
}

// Lines 0-7 are on the master controller, 8-15 on the slave; the line is opened before
// the handler is installed, and the old state of its mask bit is not kept.
uint16_t hook_nic_interrupt(int16_t irq) {
    const bool on_slave = irq >= 8;
    const int16_t line = on_slave ? static_cast<int16_t>(irq - 8) : irq;
    const uint16_t mask_port = on_slave ? pic_slave_mask : pic_master_mask;
    uint8_t mask = port_in8(mask_port);
    port_out8(mask_port, static_cast<uint8_t>(mask & ~(1u << (line & 7))));
    const uint16_t vector = static_cast<uint16_t>(line + (on_slave ? slave_vector_base : master_vector_base));
    previous_vector = get_vector(static_cast<uint8_t>(vector));
    set_vector(static_cast<uint8_t>(vector), nic_isr);
    return vector;
}

void nic_isr() {
    const uint16_t io_base = adapter_info.io_base;
    const int16_t io_mode = adapter_info.io_mode;
    RunCounters& rc = run_counters;

    reg_write(io_base, wx_reg_int_mask, wx_mask_quiet);
    uint16_t status = reg_read(io_base, wx_reg_int_status);
    reg_write(io_base, wx_reg_int_status, status);

    if ((status & wx_int_rx_waiting) != 0) {
        for (;;) {
            uint16_t length = 0;
            uint16_t word = receive_frame(io_base, io_mode, length);
            if (word == 0) break;
            count_received_frame(word, length);
        }
    }
    if ((status & wx_int_tx_done) != 0) {
        rc.tx_done_count += 1;
        rc.tx_credits += 1;
        count_completed_frame();
        reg_read(io_base, wx_reg_tx_status_1);
        reg_read(io_base, wx_reg_tx_status_2);
    }

    reg_write(io_base, wx_reg_int_mask, isr_exit_mask);
    rc.interrupt_count += 1;
    port_out8(pic_master_command, pic_end_of_interrupt);
    if (previous_vector != nullptr) call_interrupt_handler(previous_vector);
}

// Rewrites the first adapter column of the panel. The counters are taken in one unit
// with the clearing of interrupt_count, so every 32-bit value is read whole and the panel
// shows one consistent moment of the run.
void stats_refresh() {
    con_set_attr(0x4F);
    bool enabled = interrupts_disable();
    run_counters.interrupt_count = 0;
    const RunCounters snapshot = run_counters;
    interrupts_restore(enabled);

    for (const PanelRow& row : panel_rows) {
        con_goto(row.value_column, row.row);
        const uint32_t value = row.value(snapshot);
        if (row.size_field) con_print("%04x", static_cast<unsigned>(value));
        else con_print("%08lx", static_cast<unsigned long>(value));
    }
}
