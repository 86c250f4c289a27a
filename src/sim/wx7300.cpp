#include "sim/wx7300.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

using namespace wx7300_registers;

namespace {

constexpr uint16_t vendor_code = 0x5758;
constexpr uint16_t product_id = 0x7300;
constexpr uint8_t revision = 0x01;

// Register 0x00.
constexpr uint8_t ctl_reset = 0x01, ctl_force_collision = 0x10, ctl_full_duplex = 0x20;
// Register 0x01.
constexpr uint8_t nsr_tx_busy = 0x01, nsr_rx_overflow = 0x02, nsr_p1_sent = 0x04, nsr_p2_sent = 0x08,
                  nsr_link = 0x40;
// Register 0x02 controls, per buffer.
constexpr uint8_t txc_request = 0x01, txc_p1_nocrc = 0x02, txc_p1_nopad = 0x04, txc_p2_nocrc = 0x08,
                  txc_p2_nopad = 0x10, txc_enhanced_backoff = 0x20, txc_no_jabber = 0x40;
// Register 0x04.
constexpr uint8_t txe_excess_collisions = 0x01, txe_jabber = 0x02;
// Register 0x05.
constexpr uint8_t rxc_enable = 0x01, rxc_promiscuous = 0x02, rxc_runts = 0x04, rxc_all_multicast = 0x08,
                  rxc_discard_crc = 0x10, rxc_discard_long = 0x20, rxc_no_watchdog = 0x40;
// Receive status byte.
constexpr uint8_t rxs_overflow = 0x01, rxs_crc = 0x02, rxs_watchdog = 0x10, rxs_group = 0x40, rxs_runt = 0x80;
// Window commands.
constexpr uint8_t cmd_end = 0x00, cmd_read = 0x04, cmd_write = 0x0A, win_busy = 0x01, win_phy = 0x40;

constexpr unsigned preamble_bytes = unsigned(wire_bytes::preamble);   // preamble and start delimiter
constexpr unsigned fcs_bytes = 4;
constexpr unsigned gap_bytes = unsigned(wire_bytes::gap);   // inter-frame gap
constexpr unsigned jam_bytes = 4;
constexpr unsigned slot_bytes = 64;   // collision back-off unit, 512 bit times
constexpr unsigned attempt_limit = 16;

constexpr uint32_t align4(uint32_t n) { return (n + 3) & ~3u; }

uint8_t saturating_add(uint8_t a, unsigned b) { return uint8_t(std::min(255u, a + b)); }

}   // namespace

Wx7300::Wx7300(const ChipConfig& config, Eeprom& eeprom, CablePort& cable)
    : config_(config), eeprom_(eeprom), cable_(&cable) {
    software_reset();   // power-on is a reset
}

// ---------------------------------------------------------------------------------------
// Ports

void Wx7300::write_undecoded(unsigned offset, uint8_t value) {
    note("write of %02x to undecoded offset %u", value, offset);
}

// The data port is 16 bits wide for the memory windows: a word is two bytes of memory,
// low byte first. Any other register answers a word access with its byte in the low half.
// read16 and write16 (inline) have synchronised and taken the streaming cases.
uint16_t Wx7300::read16_other(unsigned offset) {
    if (offset == data_port) {
        const uint8_t reg = s_.index;
        if (!s_.forced[reg]) {
            if (reg == r_rx_read) return rx_next_word();
            if (reg == r_rx_peek) return uint16_t(rx_peek(0) | (rx_peek(1) << 8));
        }
        return read_register(reg);
    }
    if (offset == index_port) return s_.index;
    return 0xFFFF;
}

void Wx7300::write16_other(unsigned offset, uint16_t value) {
    if (offset == data_port) {
        write_register(s_.index, uint8_t(value));
    } else if (offset == index_port) {
        s_.index = uint8_t(value);
    } else {
        note("write of %04x to undecoded offset %u", value, offset);
    }
}

// ---------------------------------------------------------------------------------------
// Registers: every side effect of a read or a write is here.

uint8_t Wx7300::read_register(uint8_t reg) {
    if (s_.forced[reg]) return s_.forced_value[reg];
    switch (reg) {
    case r_control:
        return uint8_t((s_.regs[reg] & ~(ctl_reset | ctl_full_duplex)) |
                       (link().full_duplex ? ctl_full_duplex : 0));
    case r_status: {
        const uint8_t v =
            uint8_t(s_.nsr_events | (tx_pending() ? nsr_tx_busy : 0) | (link().up ? nsr_link : 0));
        s_.nsr_events = 0;
        return v;
    }
    case r_tx_control: return uint8_t(s_.regs[reg] | (tx_pending() ? txc_request : 0));
    case r_tx_collisions: return std::exchange(s_.tx_collisions, 0);
    case r_tx_errors: return std::exchange(s_.tx_errors, 0);
    case r_rx_waiting: return uint8_t(std::min<uint32_t>(s_.rx_frames, 255));
    case r_rx_dropped: return std::exchange(s_.rx_dropped, 0);
    case r_win_command: return uint8_t(s_.regs[reg] | (s_.ee_busy ? win_busy : 0));
    case r_tx_wpos_lo: return uint8_t(s_.tx_wpos);
    case r_tx_wpos_hi: return uint8_t(s_.tx_wpos >> 8);
    case r_rx_rpos_lo: return uint8_t(s_.rx_frames ? rx_pos(s_.rx_offset) : s_.rx_head);
    case r_rx_rpos_hi: return uint8_t((s_.rx_frames ? rx_pos(s_.rx_offset) : s_.rx_head) >> 8);
    case r_tx_kib: return uint8_t(tx_buffer_size / 1024);
    case r_rx_kib: return uint8_t(rx_ring_size / 1024);
    case r_rx_wpos_lo: return uint8_t(s_.rx_tail);
    case r_rx_wpos_hi: return uint8_t(s_.rx_tail >> 8);
    case r_vendor_lo: return uint8_t(vendor_code);
    case r_vendor_hi: return uint8_t(vendor_code >> 8);
    case r_product_lo: return uint8_t(product_id);
    case r_product_hi: return uint8_t(product_id >> 8);
    case r_revision: return revision;
    case r_rx_peek: return rx_peek(0);
    case r_rx_read: {
        bool ended;
        return rx_next(ended);
    }
    case r_tx_data: return 0x00;   // write-only
    case r_int_status: return uint8_t((uint8_t(config_.io) << 6) | s_.isr);
    case r_int_mask: return s_.imr;
    default: return s_.regs[reg];
    }
}

void Wx7300::write_register(uint8_t reg, uint8_t value) {
    s_.forced[reg] = false;
    switch (reg) {
    case r_control:
        if (value & ctl_reset) {
            software_reset();   // the other bits of this write are lost with the reset
            return;
        }
        s_.regs[reg] = uint8_t(value & ~ctl_full_duplex);
        return;
    case r_tx_control:
        s_.regs[reg] = uint8_t(value & ~txc_request);
        if (value & txc_request) tx_request(value);
        return;
    case r_win_command: window_command(value); return;
    case r_tx_data: tx_write(value, 1); return;
    // The request line follows these two (a change of the next event comes with
    // update_next_event, which wakes the PC's point too).
    // A completion waiting behind the one acknowledged sets the bit again.
    case r_int_status:
        s_.isr &= uint8_t(~(value & int_sources));
        if ((value & int_tx) && s_.tx_done_waiting > 0) {
            --s_.tx_done_waiting;
            s_.isr |= int_tx;
        }
        wake();
        return;
    case r_int_mask:
        s_.imr = value;
        wake();
        return;
    case r_status:
    case r_tx_collisions:
    case r_tx_errors:
    case r_rx_waiting:
    case r_rx_dropped:
    case r_tx_wpos_lo:
    case r_tx_wpos_hi:
    case r_rx_rpos_lo:
    case r_rx_rpos_hi:
    case r_tx_kib:
    case r_rx_kib:
    case r_rx_wpos_lo:
    case r_rx_wpos_hi:
    case r_vendor_lo:
    case r_vendor_hi:
    case r_product_lo:
    case r_product_hi:
    case r_revision:
    case r_rx_peek:
    case r_rx_read: note("write of %02x to read-only register %02x ignored", value, reg); return;
    default: s_.regs[reg] = value; return;
    }
}

void Wx7300::software_reset() {
    s_ = State{};
    for (unsigned i = 0; i < 3; ++i) {
        const uint16_t w = eeprom_.read(i);
        s_.regs[r_station + 2 * i] = uint8_t(w);
        s_.regs[r_station + 2 * i + 1] = uint8_t(w >> 8);
    }
    apply_reset_faults(0);
    update_next_event();
}

// A register that reads a wrong value "after a reset": with @N it goes wrong when the
// N-th frame is sent instead, and stays wrong until written.
void Wx7300::apply_reset_faults(uint32_t at_frame) {
    for (const Fault& f : config_.faults) {
        if (f.kind != FaultKind::ResetValue || f.from_frame != at_frame) continue;
        s_.forced[f.reg] = true;
        s_.forced_value[f.reg] = f.value;
    }
}

// A fault is active for frame number n (since reset) from its @N on; @0 always.
bool Wx7300::fault_active(const Fault& f, uint32_t frame) const {
    return f.from_frame == 0 || frame >= f.from_frame;
}

const Fault* Wx7300::find_fault(FaultKind kind, uint32_t frame) const {
    for (const Fault& f : config_.faults)
        if (f.kind == kind && fault_active(f, frame)) return &f;
    return nullptr;
}

void Wx7300::update_next_event() {
    uint64_t next = UINT64_MAX;
    if (s_.wire_busy && !s_.tx_hung) next = s_.cur_end;
    if (s_.ee_busy && !s_.ee_stuck) next = std::min(next, s_.ee_done_ns);
    if (!deliveries_.empty()) next = std::min(next, deliveries_.front().at_ns);
    next_event_ns_ = next;
    wake();
}

void Wx7300::advance_to(uint64_t now_ns) {
    if (now_ns > now_ns_) now_ns_ = now_ns;
    for (;;) {
        update_next_event();
        const uint64_t t = next_event_ns_;
        if (t > now_ns_) return;
        // At one instant: the transmission ends first (which may queue its own return),
        // then arrivals, then the EEPROM.
        if (s_.wire_busy && !s_.tx_hung && s_.cur_end == t) {
            complete_transmission();
        } else if (!deliveries_.empty() && deliveries_.front().at_ns == t) {
            Delivery d = std::move(deliveries_.front());
            deliveries_.pop_front();
            take_delivery(d);
            spare_bytes_ = std::move(d.bytes);   // the next frame's buffer
        } else if (s_.ee_busy && !s_.ee_stuck && s_.ee_done_ns == t) {
            finish_eeprom();
        } else {
            return;   // unreachable: next_event_ns_ comes from one of the three
        }
    }
}

void Wx7300::quiesce() {
    quiesced_ = true;
    s_.slot = {};
    s_.wire_busy = false;
    s_.tx_hung = false;
    s_.imr = 0;
    s_.regs[r_rx_control] = uint8_t(s_.regs[r_rx_control] & ~rxc_enable);
    deliveries_.clear();
    update_next_event();
}

void Wx7300::note(const char* format, ...) {
    ++odd_accesses_;
    if (log_.size() >= 64) return;
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_.emplace_back(text);
}

LinkState Wx7300::link() const {
    const LinkPartner partner = cable_->partner();
    if (home_phy()) return LinkState{1, false, partner != LinkPartner::None};
    return phy_.link(partner);
}

void Wx7300::add_wire_observer(WireObserver observer) {
    if (observer) observers_.push_back(std::move(observer));
}

void Wx7300::connect_cable(CablePort& cable) {
    cable_ = &cable;
    wake();
}

// ---------------------------------------------------------------------------------------
// Transmitter. A request queues the buffer just filled and the chip fills the other one
// next. The transmitter takes a frame out of its buffer as soon as the wire is its own
// (so the buffer is free again while the frame waits out the gap and is on the wire),
// reports it when its last FCS bit has left, and starts the next one no sooner than one
// inter-frame gap later.

void Wx7300::tx_request(uint8_t value) {
    if (quiesced_) return;
    TxSlot& slot = s_.slot[s_.fill];
    if (slot.queued) {
        // Both buffers wait for the wire; the one being filled is still queued.
        s_.tx_errors |= txe_refused;
        note("transmit request refused: both buffers are waiting");
        return;
    }
    const uint32_t frame = ++s_.frames_sent;
    slot = TxSlot{true, uint16_t(s_.regs[r_tx_len_lo] | (s_.regs[r_tx_len_hi] << 8)), uint8_t(value & 0x7E),
                  frame};
    s_.nsr_events &= uint8_t(~(s_.fill == 0 ? nsr_p1_sent : nsr_p2_sent));
    s_.fill ^= 1;
    s_.tx_wpos = 0;
    apply_reset_faults(frame);
    if (!s_.wire_busy) start_next_transmission(std::max(now_ns_, s_.wire_free_ns));
    update_next_event();
}

uint32_t Wx7300::ns_per_byte() const {
    const LinkState l = link();
    return 8000 / l.mbps;   // 8 bits at 1, 10 or 100 Mbit/s: 8000, 800 or 80 ns
}

void Wx7300::start_next_transmission(uint64_t t) {
    int b = -1;
    for (int i = 0; i < 2; ++i)
        if (s_.slot[i].queued && (b < 0 || s_.slot[i].frame < s_.slot[b].frame)) b = i;
    if (b < 0) return;
    const TxSlot q = s_.slot[b];
    s_.slot[b].queued = false;
    s_.wire_busy = true;
    s_.cur_buffer = uint8_t(b);
    s_.cur_frame = q.frame;
    s_.cur_start = t;
    s_.cur_collisions = 0;
    s_.cur_errors = 0;
    if (find_fault(FaultKind::TxStuck, q.frame)) {
        s_.tx_hung = true;   // the transmitter hangs on this frame for good
        return;
    }

    // The frame as it goes out: the buffer's first length bytes (a length beyond the
    // buffer takes the whole buffer), padded and given its FCS unless this buffer's
    // controls say otherwise. With the CRC off, the last four bytes written stand as FCS.
    const bool no_crc = q.control & (b == 0 ? txc_p1_nocrc : txc_p2_nocrc);
    const bool no_pad = q.control & (b == 0 ? txc_p1_nopad : txc_p2_nopad);
    const size_t length = std::min<size_t>(q.length, tx_buffer_size);
    const auto& buf = s_.tx_buf[size_t(b)];
    // A request of length 0 is a frame like any other: padded to the minimum (an empty
    // one, with padding off, puts nothing on the wire and still takes a frame's time).
    wire_frame_.assign(buf.begin(), buf.begin() + length);
    wire_fcs_good_ = false;
    if (!no_pad && wire_frame_.size() < pad_to) wire_frame_.resize(pad_to, 0x00);
    if (!no_crc) {
        const uint32_t fcs = ethernet_crc32(wire_frame_);
        for (int k = 0; k < 4; ++k) wire_frame_.push_back(uint8_t(fcs >> (8 * k)));
        wire_fcs_good_ = true;
    }

    // The bytes until the completion, and the gap after it that the wire keeps. The
    // transmitter holds the wire for at least a minimum frame's time (the collision
    // window of 512 bit times), so a frame sent short with padding off takes as long as
    // a padded one.
    const uint64_t nspb = ns_per_byte();
    uint64_t bytes_on_wire;
    if (s_.regs[r_control] & ctl_force_collision) {
        // Every attempt collides: preamble, jam, gap and back-off, sixteen times, then the
        // frame is given up. Enhanced back-off keeps the window at two slots.
        bytes_on_wire = 0;
        for (unsigned k = 1; k <= attempt_limit; ++k) {
            bytes_on_wire += preamble_bytes + jam_bytes;
            if (k == attempt_limit) break;
            bytes_on_wire += gap_bytes;
            s_.backoff_seed = s_.backoff_seed * 1103515245u + 12345u;
            const uint32_t window = (q.control & txc_enhanced_backoff) ? 2u : 1u << std::min(k, 10u);
            bytes_on_wire += uint64_t(slot_bytes) * ((s_.backoff_seed >> 16) % window);
        }
        s_.cur_collisions = attempt_limit;
        s_.cur_errors |= txe_excess_collisions;
        wire_frame_.clear();
        wire_fcs_good_ = false;
    } else {
        // The jabber timer cuts a transmission that would last longer than it allows.
        if (!(q.control & txc_no_jabber) && (preamble_bytes + wire_frame_.size()) * nspb > jabber_ns) {
            wire_frame_.resize(jabber_ns / nspb - preamble_bytes);
            wire_fcs_good_ = false;
            s_.cur_errors |= txe_jabber;
        }
        bytes_on_wire = wire_bytes::frame(wire_frame_.size());
    }
    s_.cur_end = t + bytes_on_wire * nspb;
    s_.wire_free_ns = s_.cur_end + gap_bytes * nspb;
}

// The completion is queued behind any the program has not acknowledged yet.
void Wx7300::complete_transmission() {
    const uint64_t t = s_.cur_end;
    s_.wire_busy = false;
    s_.nsr_events |= s_.cur_buffer == 0 ? nsr_p1_sent : nsr_p2_sent;
    if (!(s_.isr & int_tx)) s_.isr |= int_tx;
    else s_.tx_done_waiting = saturating_add(s_.tx_done_waiting, 1);
    s_.tx_collisions = saturating_add(s_.tx_collisions, s_.cur_collisions);
    s_.tx_errors |= s_.cur_errors;
    if (!wire_frame_.empty()) route_transmitted(t);
    start_next_transmission(s_.wire_free_ns);
}

// 10BASE-T at half duplex: the transceiver loops what it sends back to its receiver.
bool Wx7300::echo_active() const {
    if (home_phy() || loopback_mode() != 0 || phy_.loopback() || phy_.off_the_wire()) return false;
    const LinkState l = phy_.link(cable_->partner());
    return l.mbps == 10 && !l.full_duplex;
}

// Where a frame goes once sent: round an internal loop, or onto the wire (and, at 10
// Mbit/s half duplex, round the transceiver's echo as well). A frame sent reaches the
// receiver at most once: while the echo carries it, the copy a plug sends back at the
// same moment finds the receiver taken.
void Wx7300::route_transmitted(uint64_t t) {
    const uint32_t frame = s_.cur_frame;
    const bool phy_off = !home_phy() && phy_.off_the_wire();
    const bool good = wire_fcs_good_;
    if (loopback_mode() == 1) {
        queue_delivery(wire_frame_, t, frame, Path::Internal, good);
        return;
    }
    if (loopback_mode() != 0 || (!home_phy() && phy_.loopback())) {
        if (!phy_off) queue_delivery(wire_frame_, t, frame, Path::Internal, good);
        return;
    }
    if (phy_off) return;
    const bool echo = echo_active();
    if (echo) queue_delivery(wire_frame_, t, frame, Path::Echo, good);
    for (const WireObserver& o : observers_) o(WireDirection::Tx, wire_frame_, t);
    const bool reflected = cable_->transmit(wire_frame_, s_.cur_start, t);
    if (reflected && !echo) queue_delivery(wire_frame_, t, frame, Path::Returned, good);
}

// ---------------------------------------------------------------------------------------
// Receiver

void Wx7300::receive_from_cable(std::span<const uint8_t> frame_with_fcs, uint64_t at_ns) {
    if (quiesced_) return;
    queue_delivery(frame_with_fcs, at_ns, 0, Path::Foreign);
}

void Wx7300::queue_delivery(std::span<const uint8_t> bytes, uint64_t at_ns, uint32_t frame, Path path,
                            bool fcs_good) {
    if (bytes.size() > max_cable_frame) {
        note("frame of %zu bytes from the wire refused", bytes.size());
        return;
    }
    Delivery d{std::exchange(spare_bytes_, {}), at_ns, frame, path, fcs_good};
    d.bytes.assign(bytes.begin(), bytes.end());
    auto pos = std::upper_bound(deliveries_.begin(), deliveries_.end(), at_ns,
                                [](uint64_t t, const Delivery& e) { return t < e.at_ns; });
    deliveries_.insert(pos, std::move(d));
    update_next_event();
}

void Wx7300::take_delivery(Delivery& d) {
    const bool own = d.path != Path::Foreign;
    if (d.path == Path::Returned || d.path == Path::Foreign) {
        // In a loopback mode, or with the PHY off the wire, the receiver does not hear it.
        if (loopback_mode() != 0 || (!home_phy() && (phy_.loopback() || phy_.off_the_wire()))) return;
    }
    // Faults count this chip's frames by their number, others by their arrival since
    // reset; @N looks at the number of frames sent.
    const uint32_t n = own ? d.frame : ++s_.foreign_frames;
    const uint32_t gate = own ? d.frame : s_.frames_sent;
    if (own && find_fault(FaultKind::RxLost, gate)) return;
    std::vector<uint8_t>& f = d.bytes;
    if (const Fault* noise = find_fault(FaultKind::WireNoise, gate)) {
        const uint32_t every = std::max<uint32_t>(1, noise->every);
        if (n % every == 0 && !f.empty()) {
            f[f.size() > 4 ? (f.size() - 4) / 2 : 0] ^= 0x01;
            d.fcs_good = false;
        }
    }
    for (const WireObserver& o : observers_) o(WireDirection::Rx, f, d.at_ns);
    store_received(f, n, gate, d.fcs_good);
}

bool Wx7300::address_accepted(std::span<const uint8_t> frame) const {
    if (frame.size() < 6) return false;
    const auto dest = frame.first(6);
    if (std::all_of(dest.begin(), dest.end(), [](uint8_t b) { return b == 0xFF; })) return true;
    if (dest[0] & 0x01) {
        if (s_.regs[r_rx_control] & rxc_all_multicast) return true;
        const unsigned bit = ethernet_crc32(dest) >> 26;
        return (s_.regs[r_hash + bit / 8] >> (bit % 8)) & 1;
    }
    return std::equal(dest.begin(), dest.end(), s_.regs.begin() + r_station);
}

void Wx7300::store_received(std::vector<uint8_t>& f, uint32_t n, uint32_t gate, bool fcs_good) {
    const uint8_t rcr = s_.regs[r_rx_control];
    if (!(rcr & rxc_enable)) return;
    if (!(rcr & rxc_promiscuous) && !address_accepted(f)) return;
    const size_t length = f.size();
    uint8_t status = (length >= 1 && (f[0] & 0x01)) ? rxs_group : 0;
    if (length < min_frame) {
        if (!(rcr & rxc_runts)) return;
        status |= rxs_runt;
    }
    if (length > max_frame && (rcr & rxc_discard_long)) return;
    bool crc_ok = fcs_good;
    if (!crc_ok && length >= fcs_bytes) {
        const size_t body = length - fcs_bytes;
        const uint32_t fcs = uint32_t(f[body]) | uint32_t(f[body + 1]) << 8 | uint32_t(f[body + 2]) << 16 |
                             uint32_t(f[body + 3]) << 24;
        crc_ok = ethernet_crc32(std::span<const uint8_t>(f).first(body)) == fcs;
    }
    if (!crc_ok) {
        if (rcr & rxc_discard_crc) return;
        status |= rxs_crc;
    }

    size_t stored = length;
    bool fcs_stored = true;
    if (find_fault(FaultKind::RxNoFcs, gate)) {
        stored = length >= fcs_bytes ? length - fcs_bytes : 0;
        fcs_stored = false;
    }
    if (length > watchdog_bytes && !(rcr & rxc_no_watchdog)) {
        stored = std::min<size_t>(stored, watchdog_bytes);
        fcs_stored = false;
        status |= rxs_watchdog;
    }
    for (const Fault& fault : config_.faults)
        if (fault.kind == FaultKind::RxStatus && fault_active(fault, gate)) status |= fault.value;

    const uint32_t slot = align4(uint32_t(4 + stored));
    if (stored > rx_ring_size || slot > rx_ring_size - s_.rx_used) {
        s_.overflow_pending = true;
        s_.rx_dropped = saturating_add(s_.rx_dropped, 1);
        s_.nsr_events |= nsr_rx_overflow;
        return;
    }
    if (s_.overflow_pending) {
        status |= rxs_overflow;
        s_.overflow_pending = false;
    }

    // Damage inside receive memory comes after the CRC check, so only software sees it.
    if (find_fault(FaultKind::RxData, gate) && stored > 6) f[6] ^= 0x01;
    if (const Fault* sram = find_fault(FaultKind::SramCorrupt, gate)) {
        const uint32_t every = std::max<uint32_t>(1, sram->every);
        if (n % every == 0 && stored > 0) {
            // A byte in the middle of the payload (after the 14-byte MAC header).
            const size_t end = fcs_stored ? stored - std::min<size_t>(stored, fcs_bytes) : stored;
            const size_t at = end > 14 ? 14 + (end - 14) / 2 : stored / 2;
            f[at] ^= 0xFF;
        }
    }

    const uint32_t start = s_.rx_tail;
    // Bytes at offset into the new frame's slot, wrapping round the end of the ring
    // (offset + count never exceeds the slot, which fits in the ring).
    auto put = [&](uint32_t offset, const uint8_t* bytes, size_t count) {
        uint32_t p = start + offset;
        if (p >= rx_ring_size) p -= rx_ring_size;
        const size_t first = std::min<size_t>(count, rx_ring_size - p);
        std::copy_n(bytes, first, s_.ring.begin() + p);
        std::copy_n(bytes + first, count - first, s_.ring.begin());
    };
    const uint8_t header[4] = {0x01, status, uint8_t(stored), uint8_t(stored >> 8)};
    constexpr uint8_t zeros[4] = {};
    put(0, header, 4);
    put(4, f.data(), stored);
    put(uint32_t(4 + stored), zeros, slot - uint32_t(4 + stored));
    s_.rx_tail = (start + slot) % rx_ring_size;
    s_.rx_used += slot;
    if (s_.rx_frames++ == 0) {
        s_.rx_offset = 0;
        s_.rx_cur_end = uint32_t(4 + stored);
    }
    s_.isr |= int_rx;
}

// The byte ahead bytes past the read position, within the oldest frame; 0x00 past its
// end or when no frame is stored.
uint8_t Wx7300::rx_peek(uint32_t ahead) const {
    if (!s_.rx_frames || s_.rx_offset + ahead >= s_.rx_cur_end) return 0x00;
    return s_.ring[rx_pos(s_.rx_offset + ahead)];
}

// The read position walks through the oldest frame; when it passes the frame's last
// byte the frame's memory is free and the position stands on the next frame's header.
// With nothing stored, reads give 0x00 and the position stays where it is.
uint8_t Wx7300::rx_next(bool& frame_ended) {
    frame_ended = true;
    if (!s_.rx_frames) return 0x00;
    const uint8_t b = s_.ring[rx_pos(s_.rx_offset)];
    frame_ended = ++s_.rx_offset >= s_.rx_cur_end;
    if (frame_ended) rx_release();
    return b;
}

// The word that ends a frame, or any word with no frame stored.
uint16_t Wx7300::rx_next_word_at_end() {
    bool ended;
    const uint8_t lo = rx_next(ended);
    const uint8_t hi = ended ? 0x00 : rx_next(ended);
    return uint16_t(lo | (hi << 8));
}

void Wx7300::rx_release() {
    const uint32_t slot = align4(s_.rx_cur_end);
    s_.rx_head = (s_.rx_head + slot) % rx_ring_size;
    s_.rx_used -= slot;
    s_.rx_offset = 0;
    if (--s_.rx_frames > 0) s_.rx_cur_end = 4u + (s_.ring[rx_pos(2)] | (s_.ring[rx_pos(3)] << 8));
    else s_.rx_cur_end = 0;
}

// ---------------------------------------------------------------------------------------
// EEPROM and PHY window. The PHY answers at once; the EEPROM takes milliseconds.

void Wx7300::window_command(uint8_t value) {
    s_.regs[r_win_command] = uint8_t(value & ~win_busy);
    const uint8_t address = s_.regs[r_win_address];
    const uint16_t data = uint16_t(s_.regs[r_win_data_lo] | (s_.regs[r_win_data_hi] << 8));
    const bool to_phy = address & win_phy;
    switch (value) {
    case cmd_end:
        // Ends the command; an EEPROM access still under way is abandoned, unless the
        // part is stuck busy.
        if (!s_.ee_stuck) s_.ee_busy = false;
        break;
    case cmd_read:
        if (to_phy) {
            const uint16_t v = phy_.read(address & 0x1F, cable_->partner());
            s_.regs[r_win_data_lo] = uint8_t(v);
            s_.regs[r_win_data_hi] = uint8_t(v >> 8);
            break;
        }
        s_.ee_busy = true;
        s_.ee_writing = false;
        s_.ee_word = uint8_t(address % Eeprom::word_count);
        s_.ee_done_ns = now_ns_ + eeprom_read_ns;
        if (find_fault(FaultKind::EepromBusy, s_.frames_sent)) s_.ee_stuck = true;
        break;
    case cmd_write:
        if (to_phy) {
            phy_.write(address & 0x1F, data);
            break;
        }
        s_.ee_busy = true;
        s_.ee_writing = true;
        s_.ee_word = uint8_t(address % Eeprom::word_count);
        s_.ee_value = data;
        s_.ee_done_ns = now_ns_ + eeprom_write_ns;
        if (find_fault(FaultKind::EepromBusy, s_.frames_sent)) s_.ee_stuck = true;
        break;
    default: note("unknown window command %02x ignored", value); break;
    }
    update_next_event();
}

void Wx7300::finish_eeprom() {
    s_.ee_busy = false;
    if (s_.ee_writing) {
        eeprom_.write(s_.ee_word, s_.ee_value);
        return;
    }
    const uint16_t v = eeprom_.read(s_.ee_word);
    s_.regs[r_win_data_lo] = uint8_t(v);
    s_.regs[r_win_data_hi] = uint8_t(v >> 8);
}
