#include "sim/pic8259.h"

namespace {

// Lowest set bit's number, -1 for none: in fixed priority the lowest line wins.
int lowest_bit(uint8_t bits) { return bits ? __builtin_ctz(bits) : -1; }

}   // namespace

Pic8259::Pic8259(uint8_t vector_base, uint8_t power_on_mask, bool cascaded_slave)
    : imr_(power_on_mask), vector_base_(vector_base), cascaded_slave_(cascaded_slave) {}

void Pic8259::set_line(unsigned line, bool level) {
    if (line > 7) return;
    const auto bit = uint8_t(1u << line);
    if (level && !(levels_ & bit)) irr_ |= bit;
    levels_ = level ? uint8_t(levels_ | bit) : uint8_t(levels_ & ~bit);
}

void Pic8259::pulse_line(unsigned line) {
    if (line > 7) return;
    irr_ |= uint8_t(1u << line);
    spikes_ |= uint8_t(1u << line);
}

void Pic8259::take(unsigned line) {
    if (line > 7) return;
    const auto bit = uint8_t(1u << line);
    irr_ &= uint8_t(~bit);
    spikes_ &= uint8_t(~bit);
    isr_ |= bit;
}

int Pic8259::spurious(unsigned line) {
    const auto bit = uint8_t(1u << (line & 7));
    irr_ &= uint8_t(~bit);
    spikes_ &= uint8_t(~bit);
    return vector_base_ + 7;
}

void Pic8259::end_of_interrupt() {
    const int line = lowest_bit(isr_);
    if (line >= 0) isr_ &= uint8_t(~(1u << line));
}

void Pic8259::specific_end_of_interrupt(unsigned line) {
    if (line <= 7) isr_ &= uint8_t(~(1u << line));
}

uint8_t Pic8259::io_read8(uint16_t offset, uint64_t) {
    switch (offset) {
    case 0: return read_isr_ ? isr_ : irr_;
    case 1: return imr_;
    default: return 0xFF;
    }
}

void Pic8259::io_write8(uint16_t offset, uint8_t value, uint64_t) {
    if (offset == 0) command(value);
    else if (offset == 1) data(value);
    else return;
    if (cascaded_slave_ && owner_) owner_->update_cascade();
}

void Pic8259::command(uint8_t value) {
    if (value & 0x10) {
        // ICW1: the controller starts over. Masks and requests are cleared, and a line
        // already high must fall and rise again before it requests.
        init_ = Init::Icw2;
        single_ = value & 0x02;
        want_icw4_ = value & 0x01;
        imr_ = 0;
        irr_ = 0;
        isr_ = 0;
        spikes_ = 0;
        read_isr_ = false;
        return;
    }
    if (value & 0x08) {
        // OCW3: only the register-read selection matters here; poll and special mask
        // mode are not modelled.
        if (value & 0x02) read_isr_ = value & 0x01;
        return;
    }
    // OCW2. Rotation is not modelled: the rotating EOIs end the interrupt like their
    // plain forms, and the priority commands are ignored.
    switch (value >> 5) {
    case 0b001:
    case 0b101: end_of_interrupt(); break;
    case 0b011:
    case 0b111: specific_end_of_interrupt(value & 0x07); break;
    default: break;
    }
}

void Pic8259::data(uint8_t value) {
    switch (init_) {
    case Init::Ready: imr_ = value; break;
    case Init::Icw2:
        vector_base_ = uint8_t(value & 0xF8);
        init_ = !single_ ? Init::Icw3 : want_icw4_ ? Init::Icw4 : Init::Ready;
        break;
    case Init::Icw3: init_ = want_icw4_ ? Init::Icw4 : Init::Ready; break;
    case Init::Icw4: init_ = Init::Ready; break;   // 8086 mode, normal EOI assumed
    }
}

Pic8259Pair::Pic8259Pair()
    : master_(master_vector_base, master_power_on_mask, false),
      slave_(slave_vector_base, slave_power_on_mask, true) {
    slave_.owner_ = this;
}

void Pic8259Pair::attach(IoBus& bus) {
    bus.claim(0x20, 2, master_);
    bus.claim(0xA0, 2, slave_);
}

namespace {

// ISA bus line to controller input: IRQ 2 arrives at slave line 1 (IRQ 9).
int input_of(unsigned irq) { return irq == 2 ? 9 : irq <= 15 ? int(irq) : -1; }

}   // namespace

void Pic8259Pair::set_irq(unsigned irq, bool level) {
    const int input = input_of(irq);
    if (input < 0) return;
    if (input < 8) {
        master_.set_line(unsigned(input), level);
    } else {
        slave_.set_line(unsigned(input - 8), level);
        update_cascade();
    }
}

void Pic8259Pair::pulse_irq(unsigned irq) {
    const int input = input_of(irq);
    if (input < 0) return;
    if (input < 8) {
        master_.pulse_line(unsigned(input));
    } else {
        slave_.pulse_line(unsigned(input - 8));
        update_cascade();
    }
}

void Pic8259Pair::update_cascade() { master_.set_line(2, slave_.highest_request() >= 0); }

int Pic8259Pair::acknowledge() {
    const int line = master_.highest_request();
    if (line < 0) return -1;
    if (master_.request_withdrawn(unsigned(line))) return master_.spurious(unsigned(line));
    master_.take(unsigned(line));
    if (line != 2) return master_.vector_base() + line;
    const int slave_line = slave_.highest_request();
    if (slave_line < 0) {
        update_cascade();
        return slave_.vector_base() + 7;
    }
    if (slave_.request_withdrawn(unsigned(slave_line))) {
        const int vector = slave_.spurious(unsigned(slave_line));
        update_cascade();
        return vector;
    }
    slave_.take(unsigned(slave_line));
    update_cascade();
    return slave_.vector_base() + slave_line;
}
