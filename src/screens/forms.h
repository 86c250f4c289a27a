/*
 * Declares editing calls that take no arguments and return no result.
 */
#pragma once

void edit_operation_parameters();
void edit_reg00();
void edit_reg02();
void edit_reg05();
void edit_reg08_0a();
void edit_reg0f();
