/*
 * Shows the main menu and the adapter panel.
 */
#pragma once
#include <cstdint>

/* Passes selection to the menu, then overwrites it with the returned result. */
int16_t main_menu(int16_t& selection);
void show_adapter_info(int16_t adapter_count);
