// The chip's indexed register protocol: an index write at io_base selects one of the
// chip's 8-bit registers, and the data port at io_base + 4 reads or writes it until the
// next index write. The selected index is shared with the interrupt service, so every
// main-line register operation here runs with the processor's interrupts disabled: the
// service can never come between an index write and its data accesses. Inside the
// service the flag is already clear and interrupts_restore() puts back what it found,
// so the same operations nest safely there.
#include "chip/registers.h"

#include "platform/machine.h"

AdapterInfo adapter_info{};

namespace {

constexpr uint16_t DATA_PORT_OFFSET = 4;

// The short recovery time the bus needs between two accesses of a register operation.
inline void gap()
{
    delay_ms(0);
}

// EEPROM and PHY access window.
constexpr uint8_t REG_WINDOW_COMMAND = 0x0B;
constexpr uint8_t REG_WINDOW_ADDRESS = 0x0C;
constexpr uint8_t REG_WINDOW_DATA_LOW = 0x0D;
constexpr uint8_t REG_WINDOW_DATA_HIGH = 0x0E;
constexpr uint8_t WINDOW_END = 0x00;
constexpr uint8_t WINDOW_EEPROM_READ = 0x04;
constexpr uint8_t WINDOW_PHY_WRITE = 0x0A;
constexpr uint8_t WINDOW_BUSY = 0x01;
constexpr uint8_t PHY_ADDRESS_FLAG = 0x40;
constexpr uint16_t EEPROM_POLL_MS = 100;
constexpr int EEPROM_MAX_POLLS = 10;
constexpr uint16_t PHY_SETTLE_MS = 100;

constexpr uint8_t REG_VENDOR_LOW = 0x28;
constexpr uint8_t REG_VENDOR_HIGH = 0x29;
constexpr uint8_t REG_PRODUCT_LOW = 0x2A;
constexpr uint8_t REG_PRODUCT_HIGH = 0x2B;
constexpr uint8_t REG_INTERRUPT_STATUS = 0xFE;
constexpr int IO_MODE_SHIFT = 6;

// The identity check of one base: four accesses without gaps.
uint16_t read_vendor_code(uint16_t io_base)
{
    bool enabled = interrupts_disable();
    port_out8(io_base, REG_VENDOR_LOW);
    uint8_t low = port_in8(static_cast<uint16_t>(io_base + DATA_PORT_OFFSET));
    port_out8(io_base, REG_VENDOR_HIGH);
    uint8_t high = port_in8(static_cast<uint16_t>(io_base + DATA_PORT_OFFSET));
    interrupts_restore(enabled);
    return static_cast<uint16_t>(high << 8 | low);
}

}  // namespace

void reg_write(uint16_t io_base, uint8_t reg, uint16_t value)
{
    bool enabled = interrupts_disable();
    port_out8(io_base, reg);
    gap();
    port_out8(static_cast<uint16_t>(io_base + DATA_PORT_OFFSET), static_cast<uint8_t>(value & 0xFF));
    gap();
    interrupts_restore(enabled);
}

// The reads' common start: gap, index write, gap; the data access follows.
static void select_for_read(uint16_t io_base, uint8_t reg)
{
    gap();
    port_out8(io_base, reg);
    gap();
}

uint16_t reg_read(uint16_t io_base, uint8_t reg)
{
    bool enabled = interrupts_disable();
    select_for_read(io_base, reg);
    uint8_t value = port_in8(static_cast<uint16_t>(io_base + DATA_PORT_OFFSET));
    interrupts_restore(enabled);
    return value;
}

uint16_t reg_read_word(uint16_t io_base, uint8_t reg)
{
    bool enabled = interrupts_disable();
    select_for_read(io_base, reg);
    uint16_t value = port_in16(static_cast<uint16_t>(io_base + DATA_PORT_OFFSET));
    interrupts_restore(enabled);
    return value;
}

// One word of the serial EEPROM. The command register stays selected while it is polled,
// so the whole read is one unit against the interrupt service (delay_ms works with
// interrupts disabled). A busy bit that never clears ends the poll after ten reads; the
// data registers are then returned as they are.
uint16_t eeprom_read_word(uint16_t io_base, uint8_t word)
{
    const uint16_t data_port = static_cast<uint16_t>(io_base + DATA_PORT_OFFSET);
    bool enabled = interrupts_disable();

    port_out8(io_base, REG_WINDOW_ADDRESS);
    port_out8(data_port, word);
    port_out8(io_base, REG_WINDOW_COMMAND);
    port_out8(data_port, WINDOW_END);
    port_out8(data_port, WINDOW_EEPROM_READ);

    int polls = 0;
    uint8_t command;
    do {
        delay_ms(EEPROM_POLL_MS);
        command = port_in8(data_port);
        ++polls;
    } while ((command & WINDOW_BUSY) != 0 && polls < EEPROM_MAX_POLLS);

    port_out8(data_port, WINDOW_END);
    port_out8(io_base, REG_WINDOW_DATA_LOW);
    uint8_t low = port_in8(data_port);
    port_out8(io_base, REG_WINDOW_DATA_HIGH);
    uint8_t high = port_in8(data_port);

    interrupts_restore(enabled);
    return static_cast<uint16_t>(high << 8 | low);
}

// A PHY register write through the access window; there is no completion to poll, the
// PHY is given 100 ms. Each register write is its own unit: the interrupt service never
// touches the window, and a 100 ms wait with interrupts off would hold up the service.
void phy_write(uint16_t io_base, uint8_t phy_reg, uint16_t value)
{
    reg_write(io_base, REG_WINDOW_ADDRESS, static_cast<uint16_t>(phy_reg | PHY_ADDRESS_FLAG));
    reg_write(io_base, REG_WINDOW_DATA_LOW, static_cast<uint16_t>(value & 0xFF));
    reg_write(io_base, REG_WINDOW_DATA_HIGH, static_cast<uint16_t>(value >> 8));
    reg_write(io_base, REG_WINDOW_COMMAND, WINDOW_PHY_WRITE);
    delay_ms(PHY_SETTLE_MS);
    reg_write(io_base, REG_WINDOW_COMMAND, WINDOW_END);
}

// One base of the probe: when its identity registers carry the vendor code, adapter_info
// is filled from the chip there and the result is true; otherwise nothing is touched.
bool probe_adapter_at(uint16_t base)
{
    if (read_vendor_code(base) != chip_vendor_code)
        return false;
    adapter_info.io_base = base;
    adapter_info.vendor_id = chip_vendor_code;
    uint16_t product_low = reg_read(base, REG_PRODUCT_LOW);
    uint16_t product_high = reg_read(base, REG_PRODUCT_HIGH);
    adapter_info.product_id = static_cast<uint16_t>(product_low + 256 * product_high);
    for (uint8_t word = 0; word < 3; ++word) {
        uint16_t value = eeprom_read_word(base, word);
        adapter_info.mac_address[2 * word] = static_cast<uint8_t>(value & 0xFF);
        adapter_info.mac_address[2 * word + 1] = static_cast<uint8_t>(value >> 8);
    }
    adapter_info.io_mode = static_cast<uint8_t>(reg_read(base, REG_INTERRUPT_STATUS) >> IO_MODE_SHIFT);
    return true;
}

// Scans the eight bases from 0x300 up. Every base that carries the vendor code fills
// adapter_info anew, so the record ends up describing the highest one that answered.
int16_t probe_adapters()
{
    int16_t found = 0;
    for (uint16_t base = probe_first_base; base <= probe_last_base; base = static_cast<uint16_t>(base + probe_base_step)) {
        if (probe_adapter_at(base))
            found = 1;
    }
    return found;
}
