// The chip's indexed register protocol, the adapter probe, and the EEPROM and PHY window.
#pragma once
#include <cstdint>

// Vendor code every chip of the family carries in registers 0x28 (low) and 0x29 (high).
constexpr uint16_t chip_vendor_code = 0x5758;

struct AdapterInfo {
    uint16_t io_base;
    uint16_t vendor_id;
    uint16_t product_id;
    uint8_t mac_address[6];
    uint8_t io_mode;         // 0 word, 1 dword, 2 byte, 3 shown as dword
    int16_t adapter_count;   // 0 or 1
};

extern AdapterInfo adapter_info;

void reg_write(uint16_t io_base, uint8_t reg, uint16_t value);
uint16_t reg_read(uint16_t io_base, uint8_t reg);
uint16_t reg_read_word(uint16_t io_base, uint8_t reg);
uint16_t eeprom_read_word(uint16_t io_base, uint8_t word);
// The same read, false when the busy bit was still set after the last poll.
bool eeprom_read_answered(uint16_t io_base, uint8_t word, uint16_t& value);
void phy_write(uint16_t io_base, uint8_t phy_reg, uint16_t value);
// Software reset of the chip (register 0x00 bit 0), then the 100 ms it needs to settle.
void software_reset(uint16_t io_base);
int16_t probe_adapters();
// The probe's step for one base, for a host that tests every adapter of a bench in turn.
bool probe_adapter_at(uint16_t base);
// The bases the probe scans.
constexpr uint16_t probe_first_base = 0x300;
constexpr uint16_t probe_last_base = 0x370;
constexpr uint16_t probe_base_step = 0x10;
