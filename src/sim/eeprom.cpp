#include "sim/eeprom.h"

Eeprom::Eeprom(const std::array<uint8_t, 6>& mac) {
    words_.fill(0xFFFF);
    for (unsigned i = 0; i < 3; ++i) words_[i] = uint16_t(mac[2 * i] | (mac[2 * i + 1] << 8));
    words_[3] = 0x0000;   // configuration: nothing special
    words_[4] = 0x5758;   // vendor code
    words_[5] = 0x7300;   // product ID
}
