// The adapter's 10/100 Mbit/s PHY: the IEEE 802.3 clause 22 management registers behind
// the chip's access window, and the link they select. Its own device: a reset of the MAC
// leaves it alone; only its control register's reset bit (or power-on) resets it.
#pragma once
#include <array>
#include <cstdint>
#include "sim/cable.h"

struct LinkState {
    uint32_t mbps = 10;   // 10 or 100 (the home-network PHY, 1, is the chip's business)
    bool full_duplex = false;
    bool up = false;   // a partner at the far end and the PHY neither powered down nor isolated
};

class Phy {
public:
    // Control register (0) bits.
    static constexpr uint16_t ctl_reset = 0x8000;   // self-clearing
    static constexpr uint16_t ctl_loopback = 0x4000;
    static constexpr uint16_t ctl_speed100 = 0x2000;
    static constexpr uint16_t ctl_autoneg = 0x1000;
    static constexpr uint16_t ctl_power_down = 0x0800;
    static constexpr uint16_t ctl_isolate = 0x0400;
    static constexpr uint16_t ctl_restart_autoneg = 0x0200;   // self-clearing
    static constexpr uint16_t ctl_full_duplex = 0x0100;

    Phy() { reset(); }

    // Registers 0-31; the number wraps within them. Reads of the status and partner
    // registers depend on what is at the far end.
    uint16_t read(unsigned reg, LinkPartner partner) const;
    void write(unsigned reg, uint16_t value);
    // Power-on values: forced 10 Mbit/s half duplex, auto-negotiation off until enabled.
    void reset();

    // The rate and duplex the control register selects: forced, or with auto-negotiation
    // the best mode both ends offer (nothing at the far end: 10 Mbit/s half duplex).
    LinkState link(LinkPartner partner) const;
    bool loopback() const { return regs_[0] & ctl_loopback; }
    bool off_the_wire() const { return regs_[0] & (ctl_power_down | ctl_isolate); }

private:
    uint16_t partner_abilities(LinkPartner partner) const;
    std::array<uint16_t, 32> regs_{};
};
