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
#include "platform/console.h"
#include "platform/machine.h"

RunCounters run_counters{};
InterruptHandler previous_vector = nullptr;
uint8_t isr_exit_mask = ISR_MASK_RUNNING;

namespace {

constexpr uint16_t PIC_MASTER_COMMAND = 0x20;
constexpr uint16_t PIC_MASTER_MASK = 0x21;
constexpr uint16_t PIC_SLAVE_MASK = 0xA1;
constexpr uint8_t PIC_EOI = 0x20;
constexpr uint16_t MASTER_VECTOR_BASE = 0x08;
constexpr uint16_t SLAVE_VECTOR_BASE = 0x70;

constexpr uint8_t REG_INTERRUPT_STATUS = 0xFE;
constexpr uint8_t REG_INTERRUPT_MASK = 0xFF;
constexpr uint8_t MASK_SERVING = 0x80;     // bit 7 kept, no receive or transmit interrupt
constexpr uint8_t STATUS_RX_WAITING = 0x01;
constexpr uint8_t STATUS_TX_DONE = 0x02;
constexpr uint8_t REG_TX_STATUS_1 = 0x03;
constexpr uint8_t REG_TX_STATUS_2 = 0x04;
constexpr uint16_t FCS_BYTES = 4;

// Receive status word bit -> the counter it adds to, in the order they are tested.
struct StatusCounter {
    uint16_t bit;
    uint32_t RunCounters::*counter;
};

constexpr StatusCounter status_counters[] = {
    {0x0100, &RunCounters::fifo_overflow_count},
    {0x0200, &RunCounters::hw_crc_error_count},
    {0x0400, &RunCounters::alignment_error_count},
    {0x0800, &RunCounters::physical_error_count},
    {0x1000, &RunCounters::watchdog_count},
    {0x2000, &RunCounters::late_collision_count},
    {0x4000, &RunCounters::multicast_count},
    {0x8000, &RunCounters::runt_count},
};

// Adds bytes to a kilobyte counter and its remainder. The sum is formed in 32 bits: a
// length field (up to 0xFFFF) on top of a remainder of up to 1023 does not fit in the
// 16-bit remainder, and wrapping there would lose kilobytes.
void add_bytes(uint32_t& kbytes, uint16_t& remainder, uint16_t bytes)
{
    uint32_t sum = static_cast<uint32_t>(remainder) + bytes;
    kbytes += sum >> 10;
    remainder = static_cast<uint16_t>(sum & 0x3FF);
}

// The software check of the frame in rx_buffer: the CRC-32 over all but its last four
// bytes against those four, least significant byte first. A frame shorter than its own
// frame check sequence, or one whose check sequence lies beyond the 2048 bytes kept in
// rx_buffer, cannot be verified and cannot be intact either: it counts as a mismatch,
// and nothing outside rx_buffer is read.
bool frame_crc_matches(uint16_t length)
{
    if (length < FCS_BYTES || length > FRAME_BUFFER_SIZE)
        return false;
    const uint16_t data = static_cast<uint16_t>(length - FCS_BYTES);
    uint32_t stored = static_cast<uint32_t>(rx_buffer[data]) | static_cast<uint32_t>(rx_buffer[data + 1]) << 8 |
                      static_cast<uint32_t>(rx_buffer[data + 2]) << 16 |
                      static_cast<uint32_t>(rx_buffer[data + 3]) << 24;
    return crc32_buffer(rx_buffer, data) == stored;
}

void count_received_frame(uint16_t word, uint16_t length)
{
    RunCounters& rc = run_counters;
    rc.last_rx_length = length;
    add_bytes(rc.rx_kbytes, rc.rx_byte_remainder, length);
    rc.rx_frame_count += 1;
    for (const StatusCounter& entry : status_counters) {
        if ((word & entry.bit) != 0)
            rc.*entry.counter += 1;
    }
    if (test_settings.rx_check_mode == 1 && !frame_crc_matches(length))
        rc.soft_crc_error_count += 1;
}

// The panel's first adapter column: column, row, format and the value it shows.
struct PanelField {
    int16_t column;
    int16_t row;
    bool size_field;    // four hexadecimal digits, else eight
    uint32_t (*value)(const RunCounters&);
};

constexpr PanelField panel_fields[] = {
    {22, 8, true, [](const RunCounters& c) -> uint32_t { return c.tx_length & 0xFFFF; }},
    {18, 9, false, [](const RunCounters& c) -> uint32_t { return c.tx_done_count; }},
    {22, 10, true, [](const RunCounters& c) -> uint32_t { return c.last_rx_length; }},
    {18, 11, false, [](const RunCounters& c) -> uint32_t { return c.rx_frame_count; }},
    {18, 12, false, [](const RunCounters& c) -> uint32_t { return c.hw_crc_error_count; }},
    {18, 13, false, [](const RunCounters& c) -> uint32_t { return c.tx_collision_count; }},
    {18, 14, false, [](const RunCounters& c) -> uint32_t { return c.excess_collision_count; }},
    {18, 15, false, [](const RunCounters& c) -> uint32_t { return c.soft_crc_error_count; }},
    {18, 16, false, [](const RunCounters& c) -> uint32_t { return c.fifo_overflow_count; }},
    {18, 17, false, [](const RunCounters& c) -> uint32_t { return c.alignment_error_count; }},
    {18, 18, false, [](const RunCounters& c) -> uint32_t { return c.physical_error_count; }},
    {18, 19, false, [](const RunCounters& c) -> uint32_t { return c.watchdog_count; }},
    {18, 20, false, [](const RunCounters& c) -> uint32_t { return c.late_collision_count; }},
    {18, 21, false, [](const RunCounters& c) -> uint32_t { return c.multicast_count; }},
    {18, 22, false, [](const RunCounters& c) -> uint32_t { return c.runt_count; }},
};

}  // namespace

// Lines 0-7 are on the master controller, 8-15 on the slave; the line is opened before
// the handler is installed, and the old state of its mask bit is not kept.
uint16_t hook_nic_interrupt(int16_t irq)
{
    uint16_t vector;
    if (irq < 8) {
        uint8_t mask = port_in8(PIC_MASTER_MASK);
        port_out8(PIC_MASTER_MASK, static_cast<uint8_t>(mask & ~(1u << (irq & 7))));
        vector = static_cast<uint16_t>(irq + MASTER_VECTOR_BASE);
    } else {
        int16_t line = static_cast<int16_t>(irq - 8);
        uint8_t mask = port_in8(PIC_SLAVE_MASK);
        port_out8(PIC_SLAVE_MASK, static_cast<uint8_t>(mask & ~(1u << (line & 7))));
        vector = static_cast<uint16_t>(line + SLAVE_VECTOR_BASE);
    }
    previous_vector = get_vector(static_cast<uint8_t>(vector));
    set_vector(static_cast<uint8_t>(vector), nic_isr);
    return vector;
}

void nic_isr()
{
    const uint16_t io_base = adapter_info.io_base;
    const int16_t io_mode = adapter_info.io_mode;
    RunCounters& rc = run_counters;

    reg_write(io_base, REG_INTERRUPT_MASK, MASK_SERVING);
    uint16_t status = reg_read(io_base, REG_INTERRUPT_STATUS);
    reg_write(io_base, REG_INTERRUPT_STATUS, status);

    if ((status & STATUS_RX_WAITING) != 0) {
        for (;;) {
            uint16_t length = 0;
            uint16_t word = receive_frame(io_base, io_mode, length);
            if (word == 0)
                break;
            count_received_frame(word, length);
        }
    }
    if ((status & STATUS_TX_DONE) != 0) {
        rc.tx_done_count += 1;
        rc.tx_credits += 1;
        reg_read(io_base, REG_TX_STATUS_1);
        reg_read(io_base, REG_TX_STATUS_2);
    }

    reg_write(io_base, REG_INTERRUPT_MASK, isr_exit_mask);
    rc.interrupt_count += 1;
    port_out8(PIC_MASTER_COMMAND, PIC_EOI);
    if (previous_vector != nullptr)
        call_interrupt_handler(previous_vector);
}

// Rewrites the first adapter column of the panel. The counters are taken in one unit
// with the clearing of interrupt_count, so every 32-bit value is read whole and the panel
// shows one consistent moment of the run.
void stats_refresh()
{
    con_set_attr(0x4F);
    bool enabled = interrupts_disable();
    run_counters.interrupt_count = 0;
    const RunCounters snapshot = run_counters;
    interrupts_restore(enabled);

    for (const PanelField& field : panel_fields) {
        con_goto(field.column, field.row);
        uint32_t value = field.value(snapshot);
        if (field.size_field)
            con_print("%04x", static_cast<unsigned>(value));
        else
            con_print("%08lx", static_cast<unsigned long>(value));
    }
}
