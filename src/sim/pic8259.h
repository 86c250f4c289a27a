// The PC/AT's two 8259A interrupt controllers: the master at ports 0x20/0x21 takes lines
// 0-7, the slave at 0xA0/0xA1 takes lines 8-15 and reaches the processor through master
// line 2. Edge-triggered, fully nested mode with fixed priorities (line 0 highest; the
// slave's lines sit at master line 2's place).
#pragma once
#include <cstdint>
#include "sim/io_bus.h"

class Pic8259Pair;

// One controller. Port offset 0 is the command port (ICW1, OCW2, OCW3; reads IRR or ISR
// as OCW3 chose), offset 1 the data port (the mask register, or ICW2-4 during an
// initialisation sequence).
class Pic8259 : public IoDevice {
public:
    Pic8259(uint8_t vector_base, uint8_t power_on_mask, bool cascaded_slave);

    // The level of request input line (0-7). A rising edge latches a request in IRR, masked
    // or not; holding the line high raises nothing more. The line must still be high when
    // the processor acknowledges the request: one that has fallen by then gives the
    // spurious vector (see Pic8259Pair::acknowledge).
    void set_line(unsigned line, bool level);
    // A spike on the line: a request is latched whatever the line's level, and is served
    // as one held until the acknowledge.
    void pulse_line(unsigned line);

    // The line the controller would hand the processor now: requested, not masked, and
    // not blocked by a line of equal or higher priority in service. -1 when none.
    int highest_request() const {
        const auto requests = uint8_t(irr_ & ~imr_);
        if (!requests) return -1;
        const int line = __builtin_ctz(requests);
        // In service at this line or above (a lower or equal number) blocks it, and with
        // it every line below it in priority.
        return (isr_ & ((2u << line) - 1)) ? -1 : line;
    }
    // The processor takes line (an interrupt acknowledge): its request goes, its in-service
    // bit is set.
    void take(unsigned line);
    // A request whose line fell before the acknowledge: the processor gets line 7's
    // vector, and neither line 7 nor this line goes in service. The request goes.
    bool request_withdrawn(unsigned line) const {
        const auto bit = uint8_t(1u << (line & 7));
        return !(levels_ & bit) && !(spikes_ & bit);
    }
    int spurious(unsigned line);   // the request goes; returns line 7's vector
    void end_of_interrupt();       // non-specific: the highest in-service bit goes
    void specific_end_of_interrupt(unsigned line);

    uint8_t imr() const { return imr_; }
    uint8_t irr() const { return irr_; }
    uint8_t isr() const { return isr_; }
    uint8_t vector_base() const { return vector_base_; }
    void set_imr(uint8_t mask) { imr_ = mask; }

    uint8_t io_read8(uint16_t offset, uint64_t now_ns) override;
    void io_write8(uint16_t offset, uint8_t value, uint64_t now_ns) override;

private:
    friend class Pic8259Pair;
    void command(uint8_t value);
    void data(uint8_t value);

    uint8_t imr_;
    uint8_t irr_ = 0;
    uint8_t isr_ = 0;
    uint8_t levels_ = 0;   // the request lines as last seen, for edge detection
    uint8_t spikes_ = 0;   // requests latched by a spike, held until taken
    uint8_t vector_base_;
    bool read_isr_ = false;   // OCW3: the command port reads ISR instead of IRR
    // Initialisation sequence: after ICW1 the data port takes ICW2, then ICW3 unless
    // single, then ICW4 if ICW1 asked for it.
    enum class Init : uint8_t { Ready, Icw2, Icw3, Icw4 } init_ = Init::Ready;
    bool single_ = false;
    bool want_icw4_ = false;
    bool cascaded_slave_;
    Pic8259Pair* owner_ = nullptr;
};

class Pic8259Pair {
public:
    // The masks a PC BIOS leaves when it hands over to a program with no drivers loaded:
    // timer, keyboard, the cascade and the floppy open on the master; on the slave the
    // redirected IRQ 2 (line 9), mouse, coprocessor and hard disk. The adapter's usual
    // lines (3, 5, 10, 11) start masked: the program opens its line by clearing one bit.
    static constexpr uint8_t master_power_on_mask = 0xB8;
    static constexpr uint8_t slave_power_on_mask = 0x8D;
    static constexpr uint8_t master_vector_base = 0x08;
    static constexpr uint8_t slave_vector_base = 0x70;

    Pic8259Pair();
    Pic8259Pair(const Pic8259Pair&) = delete;
    Pic8259Pair& operator=(const Pic8259Pair&) = delete;

    void attach(IoBus& bus);   // claims 0x20-0x21 and 0xA0-0xA1

    // Request line irq (0-15) of the ISA bus. The bus line called IRQ 2 is wired to slave
    // line 1 (IRQ 9), as on every AT: master line 2 carries the cascade. Other values are
    // ignored.
    void set_irq(unsigned irq, bool level);
    void pulse_irq(unsigned irq);

    bool interrupt_pending() const { return master_.highest_request() >= 0; }
    // The processor's interrupt acknowledge: the vector of the request taken, with the
    // in-service bits set (both controllers' for a slave line), or -1 when none is pending.
    // A request whose line fell before the acknowledge (a device that dropped its line
    // while the processor had interrupts disabled) is spurious, as on the 8259A: the
    // controller gives its line 7's vector and sets no in-service bit of its own (a
    // spurious slave request still has the master's cascade line in service).
    int acknowledge();

    Pic8259& master() { return master_; }
    Pic8259& slave() { return slave_; }
    const Pic8259& master() const { return master_; }
    const Pic8259& slave() const { return slave_; }

    // The slave's interrupt output feeds master line 2; called after every slave change.
    void update_cascade();

private:
    Pic8259 master_;
    Pic8259 slave_;
};
