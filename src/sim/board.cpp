#include "sim/board.h"

Wx7300Board::Wx7300Board(const ChipConfig& config) : chip_(config), eight_bit_(config.io == IoStrap::Byte) {}
