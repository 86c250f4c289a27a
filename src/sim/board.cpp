#include "sim/board.h"

Wx7300Board::Wx7300Board(const ChipConfig& config) : chip_(config) {}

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
