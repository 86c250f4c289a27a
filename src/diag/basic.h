#pragma once
#include <cstdint>

// What a basic test found, beside the result code it returns: the check that failed and
// the values it failed on. Each run of a test sets its record whole.
enum class BasicCheck : uint8_t {
    passed,           // every check passed
    register_value,   // reset-value test: a register read other than its reset value
    transmit,         // loopback: the transmission did not complete
    no_frame,         // loopback: no frame came back
    status,           // loopback: the frame's status word was not the good one
    length,           // loopback: the frame's length was not the one sent
    data,             // loopback: the frame's counter bytes differ from the ones sent
};

struct BasicResult {
    int16_t code;       // the test's result code
    BasicCheck check;   // the check that failed
    uint8_t reg;        // register_value: the register that failed
    uint16_t value;     // register_value: the value it read
    uint16_t frame;     // loopback: the number of the frame that failed (0-255)
    uint16_t status;    // loopback: its status word (0 when none came back)
    uint16_t length;    // loopback: its length field, frame check sequence included
};

extern BasicResult reset_value_result;
extern BasicResult loopback_result;

// The message the screen shows for a result: "PASS", "REG_08 ERR", "TX ERR", "NO PKT",
// "STS ERR:4201", "LEN ERR:0040" or "DATA ERR".
constexpr int basic_message_size = 16;
void basic_result_message(const BasicResult& result, char (&text)[basic_message_size]);

void run_basic_diagnostic(int16_t adapter_count);
void select_adapter(int16_t adapter_count, int16_t& selection);
void basic_diagnostic_screen(int16_t adapter);
int16_t reset_value_test();
int16_t loopback_test(int16_t row);
