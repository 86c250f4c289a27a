// The main menu and the adapter information screen.
#include "screens/main_menu.h"

#include "chip/registers.h"
#include "platform/console.h"
#include "platform/console_keys.h"
#include "tui/menu.h"
#include "tui/screen.h"

namespace {

constexpr int16_t menu_entry_size = 24;
constexpr int16_t menu_entry_count = 11;

// The title, then the ten items padded to 22 characters: the padding sets the width of
// the box and of the highlight bar.
constexpr char main_menu_entries[menu_entry_count][menu_entry_size] = {
    " Main Menu ",
    "Adapter's Information ",
    "Basic Diagnostic      ",
    "Advance Diagnostic    ",
    "Operation Parameter   ",
    "REG_00 setting        ",
    "REG_02 setting        ",
    "REG_05 setting        ",
    "REG_08-0A setting     ",
    "REG_15 WakeUp Control ",
    "Exit                  ",
};

constexpr char io_mode_names[4][6] = {"WORD", "DWORD", "BYTE", "DWORD"};

struct InfoLabel {
    int16_t row;
    const char* text;
};

constexpr InfoLabel info_labels[] = {
    {10, " Vendor  ID "}, {11, " Product ID "}, {12, " I/O addr   "},
    {13, " IRQ        "}, {14, " MAC addr   "}, {15, " I/O mode   "},
};

void clear_panel(int16_t left, int16_t top, int16_t right, int16_t bottom, uint8_t attr) {
    con_set_attr(attr);
    con_window(left, top, right, bottom);
    con_clear();
    con_window(1, 1, 80, 25);
}

void show_adapter_values(int16_t index) {
    clear_panel(51, 8, 77, 17, 0x7F);
    con_set_attr(0x70);
    con_goto(52, 8);
    con_print("-- Adapter %d --", static_cast<int>(index));
    con_goto(52, 10);
    con_print("%04Xh", static_cast<unsigned>(adapter_info.vendor_id));
    con_goto(52, 11);
    con_print("%04Xh", static_cast<unsigned>(adapter_info.product_id));
    con_goto(52, 12);
    con_print("%04Xh", static_cast<unsigned>(adapter_info.io_base));
    con_goto(52, 13);
    con_print("03h");
    const uint8_t* mac = adapter_info.mac_address;
    con_goto(52, 14);
    con_print("%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(mac[0]), static_cast<unsigned>(mac[1]),
              static_cast<unsigned>(mac[2]), static_cast<unsigned>(mac[3]), static_cast<unsigned>(mac[4]),
              static_cast<unsigned>(mac[5]));
    con_goto(52, 15);
    con_print("%s", io_mode_names[adapter_info.io_mode & 3]);
}

}   // namespace

int16_t main_menu(int16_t& selection) {
    show_status_line("Using Direction Key to select menu item, or <ESC> to quit.");
    selection = menu_select(3, 6, menu_entry_count, menu_entry_size, 0x1F, 0x1E, selection,
                            &main_menu_entries[0][0], 0);
    return selection;
}

void show_adapter_info(int16_t adapter_count) {
    con_save_rect(30, 6, 79, 19, screen_save_2);
    draw_frame(30, 6, 79, 19, 0x4E, 0);
    con_set_attr(0x4F);
    con_goto(43, 6);
    con_print("%s", " Adapter Information ");
    show_status_line("Using the direction key to see next adapter, or press <ESC> to quit");

    clear_panel(32, 8, 49, 17, 0x70);
    con_goto(32, 8);
    con_print(" Adapter count %1d ", static_cast<int>(adapter_count));
    for (const InfoLabel& label : info_labels) {
        con_goto(32, label.row);
        con_print("%s", label.text);
    }

    // Every index shows the one adapter record; the index only numbers the panel.
    const int16_t last = adapter_count > 1 ? static_cast<int16_t>(adapter_count - 1) : 0;
    int16_t index = 0;
    for (;;) {
        show_adapter_values(index);
        // Each code is taken on its own, without the extended-key prefix: an arrow's 0
        // only redraws and its scan code then steps. The upper-case letters H, K, M and P
        // have the same codes as those scan codes, so they step the index too.
        int16_t code = con_get_key();
        if (code == scan_up || code == scan_left) {
            index = wrap_step(index, -1, 0, last);
        } else if (code == scan_right || code == scan_down) {
            index = wrap_step(index, +1, 0, last);
        } else if (code == key_esc) {
            break;
        }
    }

    con_restore_rect(30, 6, 79, 19, screen_save_2);
}
