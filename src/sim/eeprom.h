// The adapter's 64-word serial EEPROM. The chip reaches it through its access window
// (registers 0x0B-0x0E) and takes a few milliseconds per word; this object is only the
// storage, which lasts as long as the adapter (a chip reset does not touch it).
#pragma once
#include <array>
#include <cstdint>

class Eeprom {
public:
    static constexpr unsigned word_count = 64;

    // Factory contents: the MAC address in words 0-2, each word low byte first (byte 0 of
    // the address is the low byte of word 0); the family's vendor code and the product ID
    // in words 4 and 5; every other word erased (0xFFFF).
    explicit Eeprom(const std::array<uint8_t, 6>& mac);

    // Word numbers wrap within the 64 words, as the part ignores the address bits above.
    uint16_t read(unsigned word) const { return words_[word % word_count]; }
    void write(unsigned word, uint16_t value) { words_[word % word_count] = value; }

private:
    std::array<uint16_t, word_count> words_;
};
