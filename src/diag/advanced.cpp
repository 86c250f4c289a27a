// The advanced diagnostic: the chip and its PHY programmed for one operation mode, then
// frames of sweeping length handed to the chip without pause, limited by transmit
// credits and paced by a pass counter, while nic_isr counts what comes back.
#include "diag/advanced.h"

#include "app/settings.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "chip/wx7300_regs.h"
#include "diag/isr.h"
#include "diag/panel.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "tui/menu.h"
#include "tui/screen.h"

namespace {

// The operation modes, by their menu number. Each gives the PHY's basic control value
// (IEEE 802.3 register 0: bit 13 100 Mbit/s, bit 8 full duplex; auto-negotiation off)
// and the change to reg00_image, whose bit 7 selects the home-network PHY and bit 3 its
// extended mode. The change stays in reg00_image after the run. The wire's rate is that
// of the mode's PHY: a byte takes 800 ns at 10 Mbit/s, 80 at 100, 8000 at 1.
struct ModeRow {
    char item[20];         // menu item
    const char* heading;   // panel heading on row 6, nullptr: none
    uint16_t phy_control;
    uint16_t reg00_and;
    uint16_t reg00_or;
    uint16_t ns_per_byte;
};

constexpr int mode_count = 6;
constexpr ModeRow mode_table[mode_count] = {
    {"10M  Half Duplex", " 10M HF ", 0x0000, 0xFF7F, 0x0000, 800},
    {"10M  Full Duplex", " 10M FD ", 0x0100, 0xFF7F, 0x0000, 800},
    {"100M Half Duplex", " 100M HF ", 0x2000, 0xFF7F, 0x0000, 80},
    {"100M Full Duplex", " 100M FD ", 0x2100, 0xFF7F, 0x0000, 80},
    {"1M   HOMENET    ", " 1M HPNA ", 0x0000, 0xFFFF, 0x0080, 8000},
    {"1M   HOMENET EXT", " 1M EXT  ", 0x0000, 0xFFFF, 0x0088, 8000},
};
// A mode outside 1-6 (only a direct run with operation_mode 0 brings one): the PHY is
// reset, no heading, reg00_image unchanged. The reset PHY picks its own rate, which the
// run does not know: it counts no wire time.
constexpr ModeRow other_mode = {"", nullptr, 0x8000, 0xFFFF, 0x0000, 0};

constexpr const ModeRow& mode_row(uint16_t mode) {
    return mode >= 1 && mode <= mode_count ? mode_table[mode - 1] : other_mode;
}

// PHY analog loopback (both loopback bits of register 0x00) runs as mode 2.
constexpr uint16_t analog_loopback_mode = 2;

constexpr int16_t menu_slot = 20;
constexpr char menu_title[] = " Operation Mode ";
constexpr char analog_loopback_item[] = "PHY_Analog Loopback";
static_assert(sizeof analog_loopback_item <= menu_slot);

// The panel's adapter columns, each eight cells wide from column 18, 15 apart.
constexpr int panel_adapter_columns = 4;

constexpr int16_t nic_irq = 3;

// Register writes of the chip programming at run start, after the PHY is set.
struct RegisterWrite {
    uint8_t reg;
    uint16_t TestSettings::*image;   // nullptr: the fixed value
    uint16_t value;
};

constexpr RegisterWrite run_start_writes[] = {
    {wx_reg_1e, nullptr, 0x01},
    {wx_reg_1f, nullptr, 0x00},
    {wx_reg_int_mask, nullptr, wx_mask_quiet},   // chip interrupts off while it is set up
    {wx_reg_control, &TestSettings::reg00_image, 0},
    {wx_reg_back_pressure, &TestSettings::reg08_image, 0},
    {wx_reg_flow_threshold, &TestSettings::reg09_image, 0},
    {wx_reg_flow_control, &TestSettings::reg0a_image, 0},
    {wx_reg_wakeup, &TestSettings::reg0f_image, 0},
    {wx_reg_int_mask, nullptr, wx_mask_running},
};

void program_chip(uint16_t io_base, uint16_t phy_control) {
    const TestSettings& ts = test_settings;
    reg_write(io_base, wx_reg_1f, 0x00);
    software_reset(io_base);
    phy_write(io_base, phy_reg_control, phy_control);
    for (const RegisterWrite& w : run_start_writes)
        reg_write(io_base, w.reg, w.image != nullptr ? ts.*w.image : w.value);
    reg_write(io_base, wx_reg_rx_control, static_cast<uint16_t>(ts.reg05_image | wx_rx_enable));
}

// The position of the next frame in the settings' length sequence, while one is set.
uint16_t sequence_position;

// The length of the first frame: the sequence's first, or the sweep's start.
uint32_t first_length(const TestSettings& ts) {
    sequence_position = 0;
    return ts.length_sequence_count != 0 ? ts.length_sequence[0] : ts.start_length;
}

// The length after the one just handed over: the sequence's next, back to its first after
// its last; or the sweep's next.
uint32_t next_length(const TestSettings& ts, uint32_t length) {
    if (ts.length_sequence_count != 0) {
        const uint16_t count =
            ts.length_sequence_count < length_sequence_max ? ts.length_sequence_count : length_sequence_max;
        sequence_position = static_cast<uint16_t>((sequence_position + 1) % count);
        return ts.length_sequence[sequence_position];
    }
    // The length is 32 bits wide, so a step that carries past 0xFFFF exceeds end_length
    // and the sweep starts again rather than going on from a small wrapped value.
    length += ts.length_step;
    return length > ts.end_length ? ts.start_length : length;
}

// Hands one frame of the sweep to the chip and moves the sweep on.
void hand_over_frame(uint16_t io_base, int16_t io_mode) {
    const TestSettings& ts = test_settings;
    RunCounters& rc = run_counters;

    const uint16_t length = static_cast<uint16_t>(rc.tx_length & 0xFFFF);
    // The frame waits for its completion before the chip can report it.
    bool enabled = interrupts_disable();
    note_frame_handed_over(length);
    interrupts_restore(enabled);
    send_frame(length, io_base, io_mode);

    enabled = interrupts_disable();
    rc.tx_credits = static_cast<uint16_t>(rc.tx_credits - 1);
    interrupts_restore(enabled);

    // tx_kbytes and its remainder belong to the run loop alone. The sum is formed in 32
    // bits: a remainder of up to 1023 plus a length of up to 0xFFFF overflows 16 bits.
    uint32_t bytes = static_cast<uint32_t>(rc.tx_byte_remainder) + length;
    rc.tx_kbytes += bytes >> 10;
    rc.tx_byte_remainder = static_cast<uint16_t>(bytes & 0x3FF);

    rc.tx_length = next_length(ts, rc.tx_length);
}

// Kilobytes per second over a run of elapsed_ms milliseconds, truncated. The time is
// counted in milliseconds, not whole seconds: a run of 1.9 s taken as 1 s would show
// nearly twice the rate the wire can carry. A run shorter than a second counts as one,
// so that a short run shows its kilobytes themselves. The product is formed in 64 bits,
// as a long run's kilobytes times 1000 exceed 32.
uint32_t kbytes_per_second(uint32_t kbytes, uint64_t elapsed_ms) {
    constexpr uint64_t one_second_ms = 1000;
    if (elapsed_ms < one_second_ms) elapsed_ms = one_second_ms;
    return static_cast<uint32_t>(static_cast<uint64_t>(kbytes) * 1000 / elapsed_ms);
}

uint32_t read_counter(const uint32_t& counter) {
    bool enabled = interrupts_disable();
    uint32_t value = counter;
    interrupts_restore(enabled);
    return value;
}

}   // namespace

void run_advanced_diagnostic(int16_t adapter_count) {
    TestSettings& ts = test_settings;
    RunCounters& rc = run_counters;
    const uint16_t io_base = adapter_info.io_base;
    const int16_t io_mode = adapter_info.io_mode;

    con_save_rect(1, 5, 80, 24, screen_save_1);

    uint16_t mode;
    if (ts.direct_test) {
        mode = ts.operation_mode;
    } else {
        mode = operation_mode_menu();
        if (mode == 0) return;
    }
    if ((ts.reg00_image & wx_control_loopback) == wx_control_loopback) mode = analog_loopback_mode;

    const ModeRow& row = mode_row(mode);
    ts.reg00_image = static_cast<uint16_t>((ts.reg00_image & row.reg00_and) | row.reg00_or);

    // Run-start values, all set before the interrupt is hooked.
    rc = RunCounters{};
    rc.tx_credits = ts.packets_per_transmit;
    rc.tx_length = first_length(ts);
    run_record = RunRecord{};
    run_record.mode = mode;
    run_record.ns_per_byte = row.ns_per_byte;
    isr_exit_mask = wx_mask_running;

    stats_panel_layout(adapter_count, static_cast<int16_t>(mode));
    const uint16_t vector = hook_nic_interrupt(nic_irq);
    program_chip(io_base, row.phy_control);

    run_record.start_us = clock_us();
    run_record.window_opened = true;
    uint32_t passes = 0;
    for (;;) {
        if (rc.tx_credits != 0 && ts.transmit_enable != 0 && passes >= ts.tx_delay_count) {
            hand_over_frame(io_base, io_mode);
            passes = 0;
        }
        if (ts.stats_enable != 0 && rc.interrupt_count > ts.stats_interval) stats_refresh();
        ++passes;
        if (con_key_ready()) break;
    }
    run_record.end_us = clock_us();
    run_record.window_closed = true;

    // From here an interrupt still served leaves the chip's interrupts off, so that the
    // chip stays quiet once the mask below is written and nothing reaches the previous
    // handler after the vector is put back.
    isr_exit_mask = wx_mask_none;
    reg_write(io_base, wx_reg_rx_control, 0x00);
    reg_write(io_base, wx_reg_int_mask, wx_mask_none);
    con_get_key();
    set_vector(static_cast<uint8_t>(vector), previous_vector);

    con_set_attr(0x4A);
    const uint32_t tx_kbytes = rc.tx_kbytes;
    const uint32_t rx_kbytes = read_counter(rc.rx_kbytes);
    con_goto(4, 8);
    const uint64_t elapsed_ms = run_window_us(run_record) / 1000;
    con_print("TX Perf       %08ld KB", static_cast<long>(kbytes_per_second(tx_kbytes, elapsed_ms)));
    con_goto(4, 9);
    con_print("RX Perf       %08ld KB", static_cast<long>(kbytes_per_second(rx_kbytes, elapsed_ms)));
    con_get_key();
    con_window(1, 1, 80, 25);
    con_restore_rect(1, 5, 80, 24, screen_save_1);
}

uint16_t operation_mode_menu() {
    char entries[mode_count + 1][menu_slot] = {};
    int16_t count;
    auto copy = [](char* slot, const char* text) {
        for (int i = 0; i < menu_slot - 1 && text[i] != '\0'; ++i) slot[i] = text[i];
    };
    copy(entries[0], menu_title);
    if ((test_settings.reg00_image & wx_control_loopback) == wx_control_loopback) {
        copy(entries[1], analog_loopback_item);
        count = 2;
    } else {
        for (int m = 0; m < mode_count; ++m) copy(entries[m + 1], mode_table[m].item);
        count = mode_count + 1;
    }
    int16_t choice = menu_select(25, 8, count, menu_slot, 0x4E, 0x4F, 1, &entries[0][0], 1);
    return static_cast<uint16_t>(choice);
}

void stats_panel_layout(int16_t adapter_count, int16_t mode) {
    draw_frame(2, 7, 76, 23, 0x42, 0);
    con_window(1, 1, 80, 25);
    con_set_attr(0x4F);

    const char* heading = mode_row(static_cast<uint16_t>(mode)).heading;
    con_goto(3, 6);
    if (heading != nullptr) con_print("%s", heading);

    for (const PanelRow& panel_row : panel_rows) {
        con_goto(panel_label_column, panel_row.row);
        con_print("%s", panel_row.label);
    }

    // Adapter columns 1-4; those beyond the adapter count are grey, and the grey stays.
    for (int i = 0; i < panel_adapter_columns; ++i) {
        const int16_t x = static_cast<int16_t>(18 + 15 * i);
        if (i >= adapter_count) con_set_attr(0x47);
        con_goto(static_cast<int16_t>(x - 1), 6);
        con_print(" Adapter%d ", i + 1);
        for (const PanelRow& panel_row : panel_rows) {
            con_goto(x, panel_row.row);
            con_print("00000000");
        }
    }

    con_set_attr(0x4F);
    show_status_line("Now issue the advance diagonostic function, press <ESC> to quit.");
}
