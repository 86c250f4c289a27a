#include "sim/board.h"

Wx7300Board::Wx7300Board(const ChipConfig& config) : chip_(config) {}

ChipConfig chip_config_for(const CardConfig& card) {
    ChipConfig config;
    config.mac = card.mac;
    config.io = card.io;
    config.faults = card.faults;
    config.cable = card.cable;
    return config;
}
