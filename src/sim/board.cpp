#include "sim/board.h"

Wx7300Board::Wx7300Board(const ChipConfig& config) : chip_(config) {}

uint8_t Wx7300Board::io_read8(uint16_t offset, uint64_t now_ns) {
    return decoded(offset) ? chip_.read8(offset, now_ns) : 0xFF;
}

void Wx7300Board::io_write8(uint16_t offset, uint8_t value, uint64_t now_ns) {
    if (decoded(offset)) chip_.write8(offset, value, now_ns);
}

uint16_t Wx7300Board::io_read16(uint16_t offset, uint64_t now_ns) {
    return decoded(offset) ? chip_.read16(offset, now_ns) : 0xFFFF;
}

void Wx7300Board::io_write16(uint16_t offset, uint16_t value, uint64_t now_ns) {
    if (decoded(offset)) chip_.write16(offset, value, now_ns);
}

ChipConfig chip_config_for(const BenchConfig& bench, size_t index) {
    ChipConfig config;
    config.mac = bench.mac;
    uint32_t serial = (uint32_t(bench.mac[3]) << 16) | (uint32_t(bench.mac[4]) << 8) | bench.mac[5];
    serial = (serial + uint32_t(index)) & 0xFFFFFF;
    config.mac[3] = uint8_t(serial >> 16);
    config.mac[4] = uint8_t(serial >> 8);
    config.mac[5] = uint8_t(serial);
    config.io = bench.io;
    config.faults = bench.faults;
    config.cable = bench.cable;
    return config;
}
