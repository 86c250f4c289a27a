// The chip's indexed register protocol, the probe, and the EEPROM and PHY window. The
// selected index is shared with the interrupt service, so every main-line register
// operation runs with interrupts disabled and the service never comes between an index
// write and its data accesses; inside the service the flag is already clear and stays so.
#include "chip/registers.h"

#include "chip/wx7300_regs.h"
#include "platform/machine.h"

AdapterInfo adapter_info{};

namespace {

// The short recovery time the bus needs between two accesses of a register operation.
inline void gap() { delay_ms(0); }

constexpr uint16_t eeprom_poll_ms = 100;
constexpr int eeprom_max_polls = 10;
constexpr uint16_t phy_settle_ms = 100;
constexpr uint16_t reset_settle_ms = 100;

// The identity check of one base: four accesses without gaps.
uint16_t read_vendor_code(uint16_t io_base) {
    bool enabled = interrupts_disable();
    port_out8(io_base, wx_reg_vendor_low);
    uint8_t low = port_in8(wx_data_port(io_base));
    port_out8(io_base, wx_reg_vendor_high);
    uint8_t high = port_in8(wx_data_port(io_base));
    interrupts_restore(enabled);
    return static_cast<uint16_t>(high << 8 | low);
}

}   // namespace

void reg_write(uint16_t io_base, uint8_t reg, uint16_t value) {
    bool enabled = interrupts_disable();
    port_out8(io_base, reg);
    gap();
    port_out8(wx_data_port(io_base), static_cast<uint8_t>(value & 0xFF));
    gap();
    interrupts_restore(enabled);
}

// The reads: gap, index write, gap, then one data access of 8 or 16 bits.
static uint16_t read_register(uint16_t io_base, uint8_t reg, bool word) {
    bool enabled = interrupts_disable();
    gap();
    port_out8(io_base, reg);
    gap();
    uint16_t value = word ? port_in16(wx_data_port(io_base)) : port_in8(wx_data_port(io_base));
    interrupts_restore(enabled);
    return value;
}

uint16_t reg_read(uint16_t io_base, uint8_t reg) { return read_register(io_base, reg, false); }

uint16_t reg_read_word(uint16_t io_base, uint8_t reg) { return read_register(io_base, reg, true); }

// One word of the serial EEPROM. The command register stays selected while it is polled,
// so the whole read is one unit against the interrupt service (delay_ms works with
// interrupts disabled). A busy bit that never clears ends the poll after ten reads; the
// data registers are then read as they are, and the result says the EEPROM never answered.
bool eeprom_read_answered(uint16_t io_base, uint8_t word, uint16_t& value) {
    const uint16_t data = wx_data_port(io_base);
    bool enabled = interrupts_disable();

    port_out8(io_base, wx_reg_window_address);
    port_out8(data, word);
    port_out8(io_base, wx_reg_window_command);
    port_out8(data, wx_window_end);
    port_out8(data, wx_window_eeprom_read);

    int polls = 0;
    uint8_t command;
    do {
        delay_ms(eeprom_poll_ms);
        command = port_in8(data);
        ++polls;
    } while ((command & wx_window_busy) != 0 && polls < eeprom_max_polls);

    port_out8(data, wx_window_end);
    port_out8(io_base, wx_reg_window_data_low);
    uint8_t low = port_in8(data);
    port_out8(io_base, wx_reg_window_data_high);
    uint8_t high = port_in8(data);

    interrupts_restore(enabled);
    value = static_cast<uint16_t>(high << 8 | low);
    return (command & wx_window_busy) == 0;
}

// The probe's read: whatever the data registers hold, with no error report.
uint16_t eeprom_read_word(uint16_t io_base, uint8_t word) {
    uint16_t value = 0;
    eeprom_read_answered(io_base, word, value);
    return value;
}

// A PHY register write through the access window; there is no completion to poll, the
// PHY is given 100 ms. Each register write is its own unit: the interrupt service never
// touches the window, and a 100 ms wait with interrupts off would hold up the service.
void phy_write(uint16_t io_base, uint8_t phy_reg, uint16_t value) {
    reg_write(io_base, wx_reg_window_address, static_cast<uint16_t>(phy_reg | wx_window_phy_address));
    reg_write(io_base, wx_reg_window_data_low, static_cast<uint16_t>(value & 0xFF));
    reg_write(io_base, wx_reg_window_data_high, static_cast<uint16_t>(value >> 8));
    reg_write(io_base, wx_reg_window_command, wx_window_phy_write);
    delay_ms(phy_settle_ms);
    reg_write(io_base, wx_reg_window_command, wx_window_end);
}

void software_reset(uint16_t io_base) {
    reg_write(io_base, wx_reg_control, wx_control_reset);
    delay_ms(reset_settle_ms);
}

// One base of the probe: when its identity registers carry the vendor code, adapter_info
// is filled from the chip there and the result is true; otherwise nothing is touched.
bool probe_adapter_at(uint16_t base) {
    if (read_vendor_code(base) != chip_vendor_code) return false;
    adapter_info.io_base = base;
    adapter_info.vendor_id = chip_vendor_code;
    uint16_t product_low = reg_read(base, wx_reg_product_low);
    uint16_t product_high = reg_read(base, wx_reg_product_high);
    adapter_info.product_id = static_cast<uint16_t>(product_low + 256 * product_high);
    for (uint8_t word = 0; word < 3; ++word) {
        uint16_t value = eeprom_read_word(base, word);
        adapter_info.mac_address[2 * word] = static_cast<uint8_t>(value & 0xFF);
        adapter_info.mac_address[2 * word + 1] = static_cast<uint8_t>(value >> 8);
    }
    adapter_info.io_mode = static_cast<uint8_t>(reg_read(base, wx_reg_int_status) >> wx_io_mode_shift);
    return true;
}

// Scans the eight bases from 0x300 up. Every base that carries the vendor code fills
// adapter_info anew, so the record ends up describing the highest one that answered.
int16_t probe_adapters() {
    int16_t found = 0;
    for (uint16_t base = probe_first_base; base <= probe_last_base;
         base = static_cast<uint16_t>(base + probe_base_step)) {
        if (probe_adapter_at(base)) found = 1;
    }
    return found;
}
