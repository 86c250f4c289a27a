#include "sim/board.h"

#include <utility>

Wx7300Board::Wx7300Board(const BoardConfig& config)
    : eeprom_(config.mac),
      cable_(make_cable(config.cable)),
      cable_polled_(cable_->polled()),
      chip_(config.chip, eeprom_, *cable_),
      eight_bit_(config.chip.io == IoStrap::Byte) {
    cable_->attach(&chip_);
}

void Wx7300Board::set_cable(std::unique_ptr<Cable> cable) {
    // The old cable goes once the chip has the new one.
    std::unique_ptr<Cable> old =
        std::exchange(cable_, cable ? std::move(cable) : std::make_unique<NoCable>());
    cable_->attach(&chip_);
    cable_polled_ = cable_->polled();
    chip_.connect_cable(*cable_);   // after cable_polled_: the chip tells the PC to look again
}
