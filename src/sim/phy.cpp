#include "sim/phy.h"

namespace {

// Status register (1): 100BASE-TX full and half, 10BASE-T full and half, able to
// auto-negotiate, extended register set; link and negotiation-complete bits are live.
constexpr uint16_t status_abilities = 0x7809;
constexpr uint16_t status_link = 0x0004;
constexpr uint16_t status_autoneg_done = 0x0020;
constexpr uint16_t phy_id1 = 0x0057;
constexpr uint16_t phy_id2 = 0x5873;   // model 7, revision 3
// Advertisement (4): selector 802.3, 10 half, 10 full, 100 half, 100 full.
constexpr uint16_t adv_default = 0x01E1;
constexpr uint16_t adv_10hd = 0x0020, adv_10fd = 0x0040, adv_100hd = 0x0080, adv_100fd = 0x0100;
constexpr uint16_t lpa_ack = 0x4000;

}   // namespace

void Phy::reset() {
    regs_.fill(0);
    regs_[0] = 0x0000;
    regs_[4] = adv_default;
}

uint16_t Phy::partner_abilities(LinkPartner partner) const {
    switch (partner) {
    case LinkPartner::None: return 0;
    case LinkPartner::Mirror: return regs_[4];   // a plug shows the PHY its own page
    case LinkPartner::Station: return adv_default;
    }
    return 0;
}

LinkState Phy::link(LinkPartner partner) const {
    LinkState state;
    const uint16_t ctl = regs_[0];
    state.up = partner != LinkPartner::None && !off_the_wire();
    if (!(ctl & ctl_autoneg)) {
        state.mbps = (ctl & ctl_speed100) ? 100 : 10;
        state.full_duplex = ctl & ctl_full_duplex;
        return state;
    }
    const uint16_t common = regs_[4] & partner_abilities(partner);
    if (!state.up || !common) return state;   // parallel detection fails: 10 half
    if (common & adv_100fd) {
        state.mbps = 100;
        state.full_duplex = true;
    } else if (common & adv_100hd) {
        state.mbps = 100;
    } else if (common & adv_10fd) {
        state.full_duplex = true;
    } else if (!(common & adv_10hd)) {
        state.up = false;
    }
    return state;
}

uint16_t Phy::read(unsigned reg, LinkPartner partner) const {
    reg %= regs_.size();
    const LinkState l = link(partner);
    const bool negotiated = (regs_[0] & ctl_autoneg) && l.up;
    switch (reg) {
    case 1:
        return uint16_t(status_abilities | (l.up ? status_link : 0) | (negotiated ? status_autoneg_done : 0));
    case 2: return phy_id1;
    case 3: return phy_id2;
    case 5: return negotiated ? uint16_t(partner_abilities(partner) | lpa_ack) : 0;
    case 6: return negotiated ? 0x0001 : 0;   // partner able to negotiate
    default: return regs_[reg];
    }
}

void Phy::write(unsigned reg, uint16_t value) {
    reg %= regs_.size();
    switch (reg) {
    case 0:
        if (value & ctl_reset) {
            reset();
            return;
        }   // the other bits of this write are lost
        regs_[0] = uint16_t(value & ~ctl_restart_autoneg);
        return;
    case 1:
    case 2:
    case 3:
    case 5:
    case 6: return;   // read-only
    default: regs_[reg] = value; return;
    }
}
