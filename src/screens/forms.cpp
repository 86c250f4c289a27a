// The parameter form and its six instances: the operation parameters and the five
// register setting screens. A form is data: a title, the bottom row of its box and its
// rows; one routine shows, edits and commits any of them.
#include "screens/forms.h"

#include <cstdio>

#include "app/settings.h"
#include "platform/console.h"
#include "platform/console_keys.h"
#include "tui/line_editor.h"
#include "tui/screen.h"

namespace {

// What a settings field keeps of the value a row holds when the form closes: a value
// above limit becomes over_value; then the mask is applied; a masked 0 becomes if_zero.
struct CommitRule {
    uint16_t limit;
    uint16_t over_value;
    uint16_t mask;
    uint16_t if_zero;
};

constexpr CommitRule keep_as_is = {0xFFFF, 0, 0xFFFF, 0};
constexpr CommitRule cap_length = {2100, 2100, 0xFFFF, 0};
// A value over the limit falls to 100, not to the limit: 9999 stays 9999, 10000 is stored as 100.
constexpr CommitRule repeat_rule = {9999, 100, 0xFFFF, 0};
constexpr CommitRule step_rule = {99, 1, 0xFFFF, 0};
constexpr CommitRule one_bit = {0xFFFF, 0, 0x0001, 0};
// The mask wraps larger values and a 0 is replaced: 5 is stored as 1, 7 as 3, and 4 masks to 0 and
// so becomes 1.
constexpr CommitRule packets_rule = {0xFFFF, 0, 0x0003, 1};
constexpr CommitRule check_mode_rule = {2, 0, 0xFFFF, 0};

// The three steps must run in this order: the substitute for a value over the limit is masked too,
// and if_zero has to see the masked result, since the mask itself can produce the 0.
uint16_t apply_rule(const CommitRule& rule, uint16_t value) {
    uint16_t stored = value > rule.limit ? rule.over_value : value;
    stored = static_cast<uint16_t>(stored & rule.mask);
    return stored == 0 ? rule.if_zero : stored;
}

// How a row's value is filled from TestSettings and stored back.
enum class Binding : uint8_t {
    setting,         // a 16-bit field through its commit rule
    // A row's value is 16 bits wide, so the field is held as tens: 65535 in the form stands for a
    // count of 655350.
    setting_tens,    // the 32-bit pacing count, shown and edited in tens
    register_bits,   // bits high..low of a register image
};

// One line of a form, built by the three functions below. Just one of field and wide_field is set
// and the other is null, so binding has to be tested before either is dereferenced.
struct FormRow {
    const char* label;    // 43 characters, dots leading to the value column
    const char* prompt;   // shown by the line editor on row 25
    int16_t size;         // the line editor's size: at most size - 1 digits
    Binding binding;
    uint16_t TestSettings::*field;        // setting, register_bits (the image)
    uint32_t TestSettings::*wide_field;   // setting_tens
    CommitRule rule;                      // setting, setting_tens (applied before x10)
    uint8_t high, low;                    // register_bits
};

struct Form {
    const char* title;
    int16_t bottom;
    const FormRow* rows;
    int16_t row_count;
};

constexpr int max_form_rows = 11;

constexpr FormRow setting_row(const char* label, const char* prompt, int16_t size,
                              uint16_t TestSettings::*field, CommitRule rule) {
    return {label, prompt, size, Binding::setting, field, nullptr, rule, 0, 0};
}

constexpr FormRow tens_row(const char* label, const char* prompt, int16_t size,
                           uint32_t TestSettings::*field) {
    return {label, prompt, size, Binding::setting_tens, nullptr, field, keep_as_is, 0, 0};
}

constexpr FormRow bits_row(const char* label, const char* prompt, int16_t size, uint16_t TestSettings::*image,
                           uint8_t high, uint8_t low) {
    return {label, prompt, size, Binding::register_bits, image, nullptr, keep_as_is, high, low};
}

// The mask is not yet shifted to the field's place: bits 7..4 give (1 << 4) - 1 = 0x0F.
constexpr uint16_t field_mask(const FormRow& row) {
    return static_cast<uint16_t>((1u << (row.high - row.low + 1)) - 1);
}

using TS = TestSettings;

// A row's position in the table fixes its screen row and its index in run_form's values; the
// number inside the label is only text, to be renumbered by hand when rows move.
constexpr FormRow operation_rows[] = {
    setting_row("1. The start length of TX frame(60-1514)...", "Start Length(60-1514)", 5, &TS::start_length,
                cap_length),
    setting_row("2. The end   length of TX frame(60-1514)...", "End Length(60-1514)", 5, &TS::end_length,
                cap_length),
    setting_row("3. The repeat transmit count(1-9999).......", "Tx repeat count(1-9999", 5, &TS::repeat_count,
                repeat_rule),
    setting_row("4. The gap between two TX frames(1-99).....", "Frame Gap(1-99)", 3, &TS::length_step,
                step_rule),
    tens_row("5. Tx Speed Delay Count(0-65535)...........", "Tx Delay Count(0-65535)", 6,
             &TS::tx_delay_count),
    setting_row("6. Random Tx Length Enable.................", "Random Enable(0/1)", 2, &TS::random_length,
                one_bit),
    setting_row("7. How many packets per transmit(1-3)......", "Tx packet count(1-3)", 2,
                &TS::packets_per_transmit, packets_rule),
    setting_row("8. Statistic counter display(1-65535)......",
                "Show statistic counter per ? packets(1-65535)", 6, &TS::stats_interval, keep_as_is),
    setting_row("9. Show Statistic counter Control(0/1).....",
                "Show statistic counter control(0:disable/1:enable)", 2, &TS::stats_enable, one_bit),
    setting_row("10 Rx Soft-CRC Check Mode(0-2).............",
                "Rx Check Mode(0:NONE, 1:SoftCRC, 2:SC and Show)", 2, &TS::rx_check_mode, check_mode_rule),
    setting_row("11 Transmit Control (0:Disable, 1:Enable)..", "Transmit Control (0:Disable, 1:Enable)", 2,
                &TS::transmit_enable, one_bit),
};

// Three rows share one image. They cover bits 6, 4 and 2..1, so closing the form clears bits 0, 3,
// 5 and 7 to 15.
constexpr FormRow reg00_rows[] = {
    bits_row("REG_00 bit6   WakeUp function (0/1)........", "Wakeup Mode (0:Dis/1:Ena)", 2, &TS::reg00_image,
             6, 6),
    bits_row("REG_00 bit4   Force Collision mode (0/1)...", "Force Collision (0:Dis/1:Ena)", 2,
             &TS::reg00_image, 4, 4),
    bits_row("REG_00 bit2:1 Loopback Mode (0/1/2/3)......", "Loopback mode (0:Nor/1:MAC/2:PHY_D/3:PHY_A", 2,
             &TS::reg00_image, 2, 1),
};

constexpr FormRow reg02_rows[] = {
    bits_row("REG_02 bit6   TX Jabber DIS   (0/1)........", "TX Jabber Disable Mode (0:Dis/1:Ena)", 2,
             &TS::reg02_image, 6, 6),
    bits_row("REG_02 bit5   Exce Col  Mode  (0/1)........", "Exce Collision Mode (0:STD/1:ENH)", 2,
             &TS::reg02_image, 5, 5),
    bits_row("REG_02 bit4   TX P2 PAD DIS   (0/1)........", "TX packet2 PAD Disable (0:Dis/1:Ena)", 2,
             &TS::reg02_image, 4, 4),
    bits_row("REG_02 bit3   TX P2 CRC DIS   (0/1)........", "TX packet2 CRC Disable (0:Dis/1:Ena)", 2,
             &TS::reg02_image, 3, 3),
    bits_row("REG_02 bit2   TX P1 PAD DIS   (0/1)........", "TX packet1 PAD Disable (0:Dis/1:Ena)", 2,
             &TS::reg02_image, 2, 2),
    bits_row("REG_02 bit1   TX P1 CRC DIS   (0/1)........", "TX packet1 CRC Disable (0:Dis/1:Ena)", 2,
             &TS::reg02_image, 1, 1),
};

constexpr FormRow reg05_rows[] = {
    bits_row("REG_05 bit6   RX Watchdog Disable    (0/1).", "RX Watchdog Timer Mode (0:Ena/1:Dis)", 2,
             &TS::reg05_image, 6, 6),
    bits_row("REG_05 bit5   Discard Long PKT Mode  (0/1).", "Discard Long PKT (1522 Byte) (0:Dis/1:Ena)", 2,
             &TS::reg05_image, 5, 5),
    bits_row("REG_05 bit4   Discard CRC Err PKT    (0/1).", "Discard Multicast PKT (0:Dis/1:Ena)", 2,
             &TS::reg05_image, 4, 4),
    bits_row("REG_05 bit3   Pass all Multicast PKT (0/1).", "Pass all Multicat PKT (0:Dis/1:Ena)", 2,
             &TS::reg05_image, 3, 3),
    bits_row("REG_05 bit2   Pass Runt PKT          (0/1).", "Pass Runt PKT (0:Dis/1:Ena)", 2,
             &TS::reg05_image, 2, 2),
    bits_row("REG_05 bit1   Promiscumous Mode      (0/1).", "Promiscuous Mode (0:Dis/1:Ena)", 2,
             &TS::reg05_image, 1, 1),
};

// These rows fill three images. The labels count registers in decimal, so REG_10 is reg0a_image.
// The two-digit fields keep four bits: 15 is stored whole, 16 as 0.
constexpr FormRow reg08_0a_rows[] = {
    bits_row("REG_08 bit7:4 BP HighWater TH (Kbyte) .....", "BP HW TH free SRAM size (1-12)", 3,
             &TS::reg08_image, 7, 4),
    bits_row("REG_08 bit3:0 Jam Pattern Time ............", "Jam Pattern Time (0-15)", 3, &TS::reg08_image, 3,
             0),
    bits_row("REG_09 bit7:4 FC HighWater TH  ............", "FlowControl HighWater Threshold (0-15)", 3,
             &TS::reg09_image, 7, 4),
    bits_row("REG_09 bit3:0 FC LowWater TH   ............", "FlowControl LowWater Threshold (1-15)", 3,
             &TS::reg09_image, 3, 0),
    bits_row("REG_10 bit5   PP by High/Low Water TH .....", "TX PP by High/Low Water Threshold (0:Dis/1:Ena)",
             2, &TS::reg0a_image, 5, 5),
    bits_row("REG_10 bit4   BP with DA match enable .....",
             "Back-Pressure with DA match packet (0:Dis/1:Ena)", 2, &TS::reg0a_image, 4, 4),
    bits_row("REG_10 bit3   BP with all packet enable ...", "Back_pressure with all packet (0:Dis/1:Ena)", 2,
             &TS::reg0a_image, 3, 3),
    bits_row("REG_10 bit0   Flow Control enable .........", "Flow Control (0:Dis/1:Ena)", 2, &TS::reg0a_image,
             0, 0),
};

constexpr FormRow reg0f_rows[] = {
    bits_row("REG_15 bit5   Link Status Change ..........", "Link Status Change (0:Dis/1:Ena)", 2,
             &TS::reg0f_image, 5, 5),
    bits_row("REG_15 bit4   Sample Frame ................", "Sample Frame (0:Dis/1:Ena)", 2, &TS::reg0f_image,
             4, 4),
    bits_row("REG_15 bit3   Magic Packet ................", "Magic Packet (0:Dis/1:Ena)", 2, &TS::reg0f_image,
             3, 3),
};

// N is deduced from the table, so row_count cannot disagree with it, and a table too long for
// run_form's array does not compile.
template <size_t N>
constexpr Form make_form(const char* title, int16_t bottom, const FormRow (&rows)[N]) {
    static_assert(N >= 1 && N <= max_form_rows);
    return {title, bottom, rows, static_cast<int16_t>(N)};
}

constexpr Form operation_form = make_form(" Setting the Operation parameter ", 19, operation_rows);
constexpr Form reg00_form = make_form(" Setting REG_00 parameter ", 12, reg00_rows);
constexpr Form reg02_form = make_form(" Setting REG_02 parameter ", 14, reg02_rows);
constexpr Form reg05_form = make_form(" Setting REG_05 parameter ", 14, reg05_rows);
constexpr Form reg08_0a_form = make_form(" Setting REG_08 parameter ", 16, reg08_0a_rows);
constexpr Form reg0f_form = make_form(" Setting REG_15 WakUp Control parameter ", 11, reg0f_rows);

constexpr int text_length(const char* text) {
    int n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

// Every label runs from column 16 to column 58, next to the value at 60; every prompt,
// its border and the digits of its field fit the edit row.
template <size_t N>
constexpr bool rows_fit(const FormRow (&rows)[N]) {
    for (const FormRow& row : rows) {
        if (text_length(row.label) != 43) return false;
        if (text_length(row.prompt) + 2 + row.size - 1 > 80) return false;
        // A size of 1 would leave no room for a digit, and one above 10 would let edit_line write
        // past text in run_form.
        if (row.size < 2 || row.size > 10) return false;   // the edit buffer holds 10
        // field_mask and the shifts rely on this: a reversed pair would give an empty or negative
        // width, and a 16-bit image has no bits above 15.
        if (row.binding == Binding::register_bits && (row.high < row.low || row.high > 15)) return false;
    }
    return true;
}

static_assert(rows_fit(operation_rows) && rows_fit(reg00_rows) && rows_fit(reg02_rows) &&
              rows_fit(reg05_rows) && rows_fit(reg08_0a_rows) && rows_fit(reg0f_rows));

// Each form's rows stay inside its box: the last row sits above the bottom border.
static_assert(operation_form.bottom >= 6 + operation_form.row_count + 1);
static_assert(reg00_form.bottom >= 6 + reg00_form.row_count + 1);
static_assert(reg02_form.bottom >= 6 + reg02_form.row_count + 1);
static_assert(reg05_form.bottom >= 6 + reg05_form.row_count + 1);
static_assert(reg08_0a_form.bottom >= 6 + reg08_0a_form.row_count + 1);
static_assert(reg0f_form.bottom >= 6 + reg0f_form.row_count + 1);

// Reads a row's number out of test_settings, the reverse of commit_values. A change to how one
// scales or shifts must be matched in the other.
uint16_t fill_value(const FormRow& row) {
    switch (row.binding) {
    case Binding::setting: return test_settings.*row.field;
    // The division drops the last digit: a count of 257 is shown as 25 and goes back as 250 when
    // the form closes.
    case Binding::setting_tens: return static_cast<uint16_t>(test_settings.*row.wide_field / 10u);
    case Binding::register_bits:
        // For bits 2..1 of an image of 0x14, the shift gives 0x0A and the mask 0x03 leaves 2.
        return static_cast<uint16_t>((test_settings.*row.field >> row.low) & field_mask(row));
    }
    return 0;
}

void commit_values(const Form& form, const uint16_t* values) {
    // A register image is rebuilt from its rows alone: bits no row covers become 0.
    for (int16_t n = 0; n < form.row_count; ++n)
        if (form.rows[n].binding == Binding::register_bits) test_settings.*form.rows[n].field = 0;
    // The clearing above has to finish first: rows share an image, and clearing it here row by row
    // would erase the bits earlier rows had just set.
    for (int16_t n = 0; n < form.row_count; ++n) {
        const FormRow& row = form.rows[n];
        uint16_t v = values[n];
        switch (row.binding) {
        case Binding::setting: test_settings.*row.field = apply_rule(row.rule, v); break;
        case Binding::setting_tens:
            test_settings.*row.wide_field = static_cast<uint32_t>(apply_rule(row.rule, v)) * 10u;
            break;
        case Binding::register_bits:
            // The mask keeps an oversized number out of the neighbouring bits: 5 typed for bits
            // 2..1 becomes 5 & 3 = 1 and is stored as 0x02.
            test_settings.*row.field |= static_cast<uint16_t>((v & field_mask(row)) << row.low);
            break;
        }
    }
}

constexpr int16_t value_column = 60;
constexpr int16_t first_row_screen_row = 7;   // row n stands on screen row 6 + n

// The fixed width of five holds the largest 16-bit number and overwrites whatever was there, so a
// shorter number leaves no old digits behind and the colour bar keeps its length.
void print_value(int16_t n, uint16_t value, uint8_t attr) {
    con_goto(value_column, static_cast<int16_t>(first_row_screen_row + n));
    con_set_attr(attr);
    con_print("%5u", static_cast<unsigned>(value));
}

// The decimal number at the start of text, up to its first non-digit, in its low 16 bits.
uint16_t decimal_value(const char* text) {
    uint16_t value = 0;
    // Each step wraps at 65536, so 70000 yields 4464, and it is this wrapped number that the
    // commit rule later sees. An empty text gives 0.
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p)
        value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(*p - '0'));
    return value;
}

// Edits a private copy of the settings: test_settings stays as it was while the form is open and
// is written once, after the loop. Esc is the only way out and it commits, so there is no way to
// abandon an edit.
void run_form(const Form& form) {
    // Numbers as typed, not yet limited: a start length of 3000 stays on show until the form
    // closes, and is 2100 the next time it opens.
    uint16_t values[max_form_rows];
    for (int16_t n = 0; n < form.row_count; ++n) values[n] = fill_value(form.rows[n]);

    // Has to come before any drawing. screen_save_2 holds the covered screen until the restore
    // below, so nothing called from the loop may reuse it, and both calls must name the same
    // rectangle.
    con_save_rect(6, 5, 74, 24, screen_save_2);
    draw_frame(12, 5, 68, form.bottom, 0x7F, 0);
    con_set_attr(0x7E);
    con_goto(22, 5);
    con_print("%s", form.title);
    con_set_attr(0x71);
    for (int16_t n = 0; n < form.row_count; ++n) {
        con_goto(16, static_cast<int16_t>(first_row_screen_row + n));
        con_print("%s", form.rows[n].label);
    }
    for (int16_t n = 0; n < form.row_count; ++n) print_value(n, values[n], 0x70);
    con_cursor(1);

    int16_t current = 0;   // row 1
    for (;;) {
        print_value(current, values[current], 0x17);
        int16_t code = con_get_key();
        // The highlight is removed before the key is handled, because current may change below;
        // the next pass highlights the row then selected.
        print_value(current, values[current], 0x70);
        if (code == key_extended) {
            // An extended key arrives as two reads. The second is taken whatever it is, or its
            // scan code would be handled as an ordinary key on the next pass.
            int16_t scan = con_get_key();
            const int16_t last = static_cast<int16_t>(form.row_count - 1);
            if (scan == scan_up) current = wrap_step(current, -1, 0, last);
            else if (scan == scan_down) current = wrap_step(current, +1, 0, last);
        } else if (code == key_enter) {
            const FormRow& row = form.rows[current];
            char text[10];
            snprintf(text, sizeof text, "%u", static_cast<unsigned>(values[current]));
            edit_line(1, row.size, text, row.prompt);
            values[current] = decimal_value(text);
        } else if (code == key_esc) {
            break;
        }
    }

    con_cursor(0);
    con_restore_rect(6, 5, 74, 24, screen_save_2);
    // Runs even when nothing was edited, so an untouched value is put through its rule and
    // uncovered register bits are cleared too.
    commit_values(form, values);
}

}   // namespace

// Each of these blocks until Esc closes the form, then returns with test_settings updated.
void edit_operation_parameters() { run_form(operation_form); }
void edit_reg00() { run_form(reg00_form); }
void edit_reg02() { run_form(reg02_form); }
void edit_reg05() { run_form(reg05_form); }
void edit_reg08_0a() { run_form(reg08_0a_form); }
void edit_reg0f() { run_form(reg0f_form); }
