// The entry routine: command line, opening screens, probe, the optional direct run, the
// main menu loop and the final screen reset.
#include "app/entry.h"

#include "app/settings.h"
#include "chip/frames.h"
#include "chip/registers.h"
#include "diag/advanced.h"
#include "diag/basic.h"
#include "diag/isr.h"
#include "platform/console.h"
#include "screens/forms.h"
#include "screens/main_menu.h"
#include "tui/title.h"

namespace {

// What each main menu choice does. The selection is passed so that "Exit" can end the
// loop; ESC in the menu leaves 0 there and matches no entry.
struct MenuAction {
    int16_t selection;
    void (*action)(int16_t& selection);
};

constexpr MenuAction menu_actions[] = {
    {1, [](int16_t&) { show_adapter_info(adapter_info.adapter_count); }},
    {2, [](int16_t&) { run_basic_diagnostic(adapter_info.adapter_count); }},
    {3, [](int16_t&) { run_advanced_diagnostic(adapter_info.adapter_count); }},
    {4, [](int16_t&) { edit_operation_parameters(); }},
    {5, [](int16_t&) { edit_reg00(); }},
    {6, [](int16_t&) { edit_reg02(); }},
    {7, [](int16_t&) { edit_reg05(); }},
    {8, [](int16_t&) { edit_reg08_0a(); }},
    {9, [](int16_t&) { edit_reg0f(); }},
    {10, [](int16_t& selection) { selection = 0; }},
};

void dispatch(int16_t& selection) {
    for (const MenuAction& entry : menu_actions) {
        if (entry.selection == selection) {
            entry.action(selection);
            return;
        }
    }
}

}   // namespace

int16_t program_main(int argc, const char* const* argv) {
    // Zero at process start; cleared here as well so that runs inside one process (the
    // tests) do not see each other's adapter or counters.
    adapter_info = AdapterInfo{};
    run_counters = RunCounters{};

    parse_command_line(argc, argv);
    if (test_settings.exit_request != 0) {
        print_usage();
        return 1;
    }

    con_cursor(0);
    show_title_screen();
    adapter_info.adapter_count = probe_adapters();
    fill_tx_pattern(adapter_info.mac_address);

    if (adapter_info.adapter_count != 0 && test_settings.exit_request == 0) {
        if (test_settings.direct_test) {
            run_advanced_diagnostic(adapter_info.adapter_count);
            test_settings.direct_test = false;
        }
        int16_t selection = 1;
        do {
            main_menu(selection);
            dispatch(selection);
        } while (selection > 0);
    }

    con_set_attr(0x07);
    con_clear();
    con_cursor(2);
    con_end();
    if (test_settings.exit_request != 0) return 1;
    if (adapter_info.adapter_count == 0) {
        out_print("WX7300 NIC not found");
        return 2;
    }
    return 0;
}
