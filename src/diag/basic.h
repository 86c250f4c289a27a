#pragma once
#include <cstdint>

void run_basic_diagnostic(int16_t adapter_count);
void select_adapter(int16_t adapter_count, int16_t& selection);
void basic_diagnostic_screen(int16_t adapter);
int16_t reset_value_test();
int16_t loopback_test(int16_t row);
