// The basic diagnostic: a box with two tests, the register reset-value test and the
// internal loopback test of 256 frames, each ending in "PASS" or its first failure.
#include "diag/basic.h"

#include <cstdio>

#include "chip/frames.h"
#include "chip/registers.h"
#include "chip/wx7300_regs.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "tui/menu.h"
#include "tui/screen.h"

BasicResult reset_value_result{};
BasicResult loopback_result{};

namespace {

constexpr uint8_t verdict_attr = 0x4F;   // white on red
constexpr uint8_t box_attr = 0x4E;       // yellow on red
constexpr int16_t box_left = 30;
constexpr int16_t box_top = 6;
constexpr int16_t box_right = 79;
constexpr int16_t box_bottom = 11;
constexpr int16_t save_bottom = 12;
constexpr int16_t label_column = 33;
constexpr int16_t reset_row = 8;
constexpr int16_t loopback_row = 9;
constexpr int16_t verdict_column = 66;
constexpr int16_t mark_column = 56;

// The adapter selection menu: its title and one item per adapter, in slots of 18 bytes.
// The menu has items for four adapters; a larger count is shown as those four (the probe
// never records more than one adapter, so this only guards against a caller's mistake).
constexpr int16_t select_slot = 18;
constexpr int16_t select_max_adapters = 4;
constexpr char select_entries[select_max_adapters + 1][select_slot] = {
    " Select Adapter ", " Adapter Card 0 ", " Adapter Card 1 ", " Adapter Card 2 ", " Adapter Card 3 ",
};

// The reset-value table, tested in this order. A register passes when no bit of the
// mask is set, or, for an exact row, when it reads the value. The error code is the
// register index plus 1.
enum class ResetCheck : uint8_t { no_bits_of, equals };

struct ResetRow {
    uint8_t reg;
    ResetCheck check;
    uint8_t operand;
};

constexpr ResetRow reset_table[] = {
    {0x00, ResetCheck::no_bits_of, 0xD7}, {0x01, ResetCheck::no_bits_of, 0x2E},
    {0x02, ResetCheck::equals, 0x00},     {0x03, ResetCheck::equals, 0x00},
    {0x04, ResetCheck::equals, 0x00},     {0x05, ResetCheck::equals, 0x00},
    {0x07, ResetCheck::equals, 0x00},     {0x08, ResetCheck::equals, 0x37},
    {0x09, ResetCheck::equals, 0x38},     {0x0A, ResetCheck::no_bits_of, 0xF9},
    {0x0B, ResetCheck::equals, 0x00},     {0x0F, ResetCheck::no_bits_of, 0xD7},
    {0x22, ResetCheck::equals, 0x00},     {0x23, ResetCheck::equals, 0x00},
    {0x24, ResetCheck::equals, 0x04},     {0x25, ResetCheck::equals, 0x0C},
    {0x2F, ResetCheck::equals, 0x00},
};
static_assert(sizeof reset_table / sizeof reset_table[0] == 17);

constexpr bool reset_value_passes(const ResetRow& row, uint16_t value) {
    return row.check == ResetCheck::equals ? value == row.operand : (value & row.operand) == 0;
}

// The loopback frames: 64 bytes of tx_pattern with the frame counter in bytes 6 and 7;
// each comes back with its 4-byte frame check sequence, from the broadcast address (the
// multicast bit) and without an error bit.
constexpr int loopback_frames = 256;
constexpr uint16_t loopback_length = 64;
constexpr uint16_t loopback_rx_length = loopback_length + wx_fcs_bytes;
constexpr uint16_t loopback_status = wx_rx_multicast | wx_rx_ready;
constexpr uint8_t progress_mark = 0xB1;   // medium shade

// The loopback test's result code for the check that failed; length and data share one.
constexpr int16_t loopback_code(BasicCheck check) {
    switch (check) {
    case BasicCheck::transmit: return 1;
    case BasicCheck::no_frame: return 2;
    case BasicCheck::status: return 3;
    case BasicCheck::length:
    case BasicCheck::data: return 4;
    default: return 0;
    }
}

void print_result(const BasicResult& result) {
    char text[basic_message_size];
    basic_result_message(result, text);
    con_print("%s", text);
}

// Waits for one loopback frame's transmission, takes what comes back and checks it:
// the first check that fails, with the status word and length received.
BasicCheck loopback_frame_check(int counter, uint16_t io_base, int16_t io_mode, uint16_t& status,
                                uint16_t& length) {
    if (wait_tx_done(io_base) != 0) return BasicCheck::transmit;
    status = receive_frame(io_base, io_mode, length);
    if (status == 0) return BasicCheck::no_frame;
    if (status != loopback_status) return BasicCheck::status;
    if (length != loopback_rx_length) return BasicCheck::length;
    if (rx_buffer[6] != (counter & 0xFF) || rx_buffer[7] != ((counter >> 8) & 0xFF)) return BasicCheck::data;
    return BasicCheck::passed;
}

}   // namespace

void basic_result_message(const BasicResult& result, char (&text)[basic_message_size]) {
    const char* fixed = nullptr;
    switch (result.check) {
    case BasicCheck::passed: fixed = "PASS"; break;
    case BasicCheck::register_value:
        snprintf(text, sizeof text, "REG_%02X ERR", static_cast<unsigned>(result.reg));
        return;
    case BasicCheck::transmit: fixed = "TX ERR"; break;
    case BasicCheck::no_frame: fixed = "NO PKT"; break;
    case BasicCheck::status:
        snprintf(text, sizeof text, "STS ERR:%04x", static_cast<unsigned>(result.status));
        return;
    case BasicCheck::length:
        snprintf(text, sizeof text, "LEN ERR:%04x", static_cast<unsigned>(result.length));
        return;
    case BasicCheck::data: fixed = "DATA ERR"; break;
    }
    snprintf(text, sizeof text, "%s", fixed != nullptr ? fixed : "");
}

void run_basic_diagnostic(int16_t adapter_count) {
    int16_t selection = 1;
    for (;;) {
        if (adapter_count > 1) select_adapter(adapter_count, selection);
        int16_t adapter = static_cast<int16_t>(selection - 1);
        if (adapter < 0) return;
        basic_diagnostic_screen(adapter);
        // One adapter: one run. A count below 1 never reaches here from the menu; it is
        // treated as one adapter rather than repeating the run without end.
        if (adapter_count <= 1) return;
        selection = static_cast<int16_t>(adapter + 1);
    }
}

void select_adapter(int16_t adapter_count, int16_t& selection) {
    int16_t adapters = adapter_count < select_max_adapters ? adapter_count : select_max_adapters;
    if (adapters < 1) adapters = 1;
    int16_t initial = selection >= 1 && selection <= adapters ? selection : 1;
    selection = menu_select(25, 8, static_cast<int16_t>(adapters + 1), select_slot, box_attr, verdict_attr,
                            initial, &select_entries[0][0], 1);
}

void basic_diagnostic_screen(int16_t adapter) {
    con_save_rect(box_left, box_top, box_right, save_bottom, screen_save_2);
    draw_frame(box_left, box_top, box_right, box_bottom, box_attr, 0);
    con_set_attr(verdict_attr);
    con_goto(40, box_top);
    con_print("%s %d ", " Basic Diagnostic Adapter", static_cast<int>(adapter));
    show_status_line("Now issue basic diagonostic function, wait please.");

    con_set_attr(verdict_attr);
    con_goto(label_column, reset_row);
    con_print("%s", "RESET Value testing    ........ ");
    con_goto(label_column, loopback_row);
    con_print("%s", "Internal LoopBack      ........ ");

    con_goto(verdict_column, reset_row);
    reset_value_test();
    print_result(reset_value_result);

    // The loopback test prints its failure itself; on a pass it leaves the cursor right
    // after its eighth mark, at column 64, two cells before the verdict column.
    if (loopback_test(loopback_row) == 0) {
        con_print("  ");
        print_result(loopback_result);
    }

    show_status_line("Diagonostic program complete. you can press any key to exit.");
    con_get_key();
    con_restore_rect(box_left, box_top, box_right, save_bottom, screen_save_2);
}

int16_t reset_value_test() {
    const uint16_t io_base = adapter_info.io_base;
    reg_write(io_base, wx_reg_1f, 0x00);
    software_reset(io_base);
    phy_write(io_base, phy_reg_control, phy_control_reset);
    reset_value_result = {0, BasicCheck::passed, 0, 0, 0, 0, 0};
    for (const ResetRow& row : reset_table) {
        const uint16_t value = reg_read(io_base, row.reg);
        if (!reset_value_passes(row, value)) {
            const int16_t code = static_cast<int16_t>(row.reg + 1);
            reset_value_result = {code, BasicCheck::register_value, row.reg, value, 0, 0, 0};
            return code;
        }
    }
    return 0;
}

int16_t loopback_test(int16_t row) {
    const uint16_t io_base = adapter_info.io_base;
    const int16_t io_mode = adapter_info.io_mode;

    software_reset(io_base);
    phy_write(io_base, phy_reg_control, phy_control_reset);
    reg_write(io_base, wx_reg_int_mask, wx_mask_quiet);   // the test polls
    reg_write(io_base, wx_reg_tx_control, 0x00);
    reg_write(io_base, wx_reg_rx_control, wx_rx_enable | wx_rx_promiscuous);
    reg_write(io_base, wx_reg_1f, 0x00);
    con_goto(mark_column, row);

    loopback_result = {0, BasicCheck::passed, 0, 0, 0, 0, 0};
    for (int counter = 0; counter < loopback_frames; ++counter) {
        if ((counter & 0x1F) == 0) con_print("%c", progress_mark);
        tx_pattern[6] = static_cast<uint8_t>(counter & 0xFF);
        tx_pattern[7] = static_cast<uint8_t>(counter >> 8);
        send_frame(loopback_length, io_base, io_mode);
        uint16_t status = 0;
        uint16_t length = 0;
        const BasicCheck check = loopback_frame_check(counter, io_base, io_mode, status, length);
        if (check != BasicCheck::passed) {
            loopback_result = {loopback_code(check),           check,  0,     0,
                               static_cast<uint16_t>(counter), status, length};
            con_goto(verdict_column, row);
            print_result(loopback_result);
            break;
        }
    }

    software_reset(io_base);
    return loopback_result.code;
}
