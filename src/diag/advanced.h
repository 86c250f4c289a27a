/*
 * Sends frames nonstop in one operation mode until a key.
 */
#pragma once
#include <cstdint>

void run_advanced_diagnostic(int16_t adapter_count);
/* A result of 0 ends the run unstarted. */
uint16_t operation_mode_menu();
void stats_panel_layout(int16_t adapter_count, int16_t mode);
