/*
 * Draws the opening screens; show_title_screen runs the other two, the warning conditionally.
 */
#pragma once

void show_title_screen();
void show_customer_file();
void show_warning();
