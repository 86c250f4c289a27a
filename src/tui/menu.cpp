// The boxed selection list used by the main menu and the pop-up menus.
#include "tui/menu.h"

#include <cstddef>
#include <cstring>

#include "platform/console.h"
#include "platform/console_keys.h"
#include "tui/screen.h"

namespace {

constexpr int16_t attr_highlight = 0x70;
constexpr int16_t attr_chosen = 0x7F;

struct Menu {
    int16_t left, top, right, bottom;
    int16_t entry_count, entry_size;
    const char* entries;
};

const char* entry_text(const Menu& menu, int16_t index) {
    return menu.entries + static_cast<ptrdiff_t>(index) * menu.entry_size;
}

// A slot's text ends at its terminator, and at the latest at the end of its slot.
int entry_length(const Menu& menu, int16_t index) {
    return static_cast<int>(strnlen(entry_text(menu, index), static_cast<size_t>(menu.entry_size)));
}

void print_entry(const Menu& menu, int16_t index, int16_t attr) {
    con_goto(static_cast<int16_t>(menu.left + 2), static_cast<int16_t>(menu.top + index));
    con_set_attr(static_cast<uint8_t>(attr));
    con_print("%.*s", entry_length(menu, index), entry_text(menu, index));
}

}   // namespace

int16_t menu_select(int16_t left, int16_t top, int16_t entry_count, int16_t entry_size, uint8_t box_attr,
                    uint8_t title_attr, int16_t initial, const char* entries, int16_t save_flag) {
    // A menu has its title and at least one item; a block without them has nothing to
    // choose from and is not drawn.
    if (entry_count < 2 || entry_size < 1) return 0;
    Menu menu{left, top, left, static_cast<int16_t>(top + entry_count), entry_count, entry_size, entries};
    int width = 0;
    for (int16_t i = 0; i < entry_count; ++i) {
        int length = entry_length(menu, i);
        if (length > width) width = length;
    }
    menu.right = static_cast<int16_t>(left + width + 3);
    int16_t title_column = static_cast<int16_t>((left + menu.right - entry_length(menu, 0)) / 2 + 1);
    int16_t last_item = static_cast<int16_t>(entry_count - 1);

    if (save_flag == 1) con_save_rect(left, top, menu.right, menu.bottom, screen_save_2);
    draw_frame(left, top, menu.right, menu.bottom, box_attr, 0);
    con_set_attr(title_attr);
    con_goto(title_column, top);
    con_print("%.*s", entry_length(menu, 0), entry_text(menu, 0));
    for (int16_t i = 1; i <= last_item; ++i) print_entry(menu, i, box_attr);

    // No caller passes an initial item outside the list; should one arrive, the bar
    // starts on the first item, as a menu opened for the first time does.
    int16_t selection = (initial >= 1 && initial <= last_item) ? initial : 1;
    for (;;) {
        print_entry(menu, selection, attr_highlight);
        int16_t code = con_get_key();
        print_entry(menu, selection, box_attr);
        if (code == key_extended) {
            int16_t scan = con_get_key();
            if (scan == scan_up || scan == scan_left) {
                selection = wrap_step(selection, -1, 1, last_item);
            } else if (scan == scan_down || scan == scan_right) {
                selection = wrap_step(selection, +1, 1, last_item);
            }
        } else if (code == key_esc) {
            selection = 0;
            break;
        } else if (code == key_enter) {
            break;
        }
    }

    if (selection != 0) print_entry(menu, selection, attr_chosen);
    con_set_attr(attr_chosen);
    if (save_flag == 1) con_restore_rect(left, top, menu.right, menu.bottom, screen_save_2);
    return selection;
}
