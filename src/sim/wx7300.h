// The WX7300 Ethernet controller: registers, transmit and receive memory, the EEPROM's
// access window, PHY, wire, interrupt line. The chip knows nothing of its I/O base, its
// interrupt jumper, its EEPROM part or its cable: the board places it on the bus and
// connects it to the EEPROM and the cable it owns. Time is the PC's clock in nanoseconds,
// given with every access; the chip acts on its own only through the events that
// advance_to() runs.
//
// Register map (8-bit registers behind the index port; the data port reads and writes
// the selected one):
//   0x00  network control: bit 0 software reset (self-clearing), bits 2:1 loopback
//         (0 normal, 1 MAC, 2 PHY digital, 3 PHY analog), bit 3 home-network extended
//         mode, bit 4 force collision, bit 5 full duplex (read-only, from the link),
//         bit 6 wake-up enable, bit 7 home-network (1 Mbit/s) PHY instead of 10/100
//   0x01  network status: bit 0 transmitter busy, bit 1 receive memory overflowed,
//         bit 2 packet 1 sent, bit 3 packet 2 sent, bit 6 link up. Bits 1-3 latch and
//         clear when the register is read; a buffer's sent bit also clears when that
//         buffer is requested again.
//   0x02  transmit control: bit 0 request, then per buffer P1/P2 CRC and pad disable
//         (bits 1/2 and 3/4), bit 5 enhanced (short) collision back-off, bit 6 jabber
//         timer disable. Reads back the control bits, bit 0 while a request is pending.
//   0x03  collisions since last read (saturating); 0x04 transmit errors since last
//         read: bit 0 excessive collisions, bit 1 jabber, bit 3 request or data refused
//         (both buffers waiting). Both clear when read.
//   0x05  receive control: bit 0 enable, bit 1 promiscuous, bit 2 pass runts, bit 3 pass
//         all multicast, bit 4 discard CRC errors, bit 5 discard long (> 1522), bit 6
//         watchdog disable
//   0x06  frames waiting in receive memory (saturating at 255)
//   0x07  frames dropped for want of room since last read (saturating, clears on read)
//   0x08, 0x09, 0x0A  back-pressure and flow-control thresholds; 0x0F wake-up control
//   0x0B-0x0E  EEPROM and PHY window: 0x0C address (EEPROM word, or PHY register | 0x40),
//         0x0D/0x0E data low/high, 0x0B command (0x04 read, 0x0A write, 0x00 end; bit 0
//         reads 1 while the EEPROM is busy)
//   0x10-0x15  station address, loaded from EEPROM words 0-2 at every reset
//   0x16-0x1D  multicast hash filter: a group address passes when the bit numbered by the
//         top six bits of its CRC-32 is set (bit n%8 of register 0x16 + n/8)
//   0x20/0x21  transmit write position; 0x22/0x23 receive read position; 0x26/0x27
//         receive write position (read-only)
//   0x24  transmit buffer size in KiB (each of two); 0x25 receive memory size in KiB
//   0x28/0x29 vendor code 0x5758, 0x2A/0x2B product ID 0x7300, 0x2C revision
//   0xF0  receive memory at the read position, no advance; 0xF2 the same, advancing
//   0xF8  transmit memory, at the write position of the buffer being filled
//   0xFC/0xFD  transmit length; 0xFE interrupt status (bits 7:6 data-port width strap,
//         bit 0 frame received, bit 1 transmission done; write 1s to clear); 0xFF mask
//         (bit 0 receive, bit 1 transmit; bit 7 receive-ring auto-wrap, which this chip
//         always does: it is kept and read back, and has no effect on the interrupt)
// Other registers hold what is written to them.
//
// Transmission: a frame is on the wire for (8 preamble + frame with pad and FCS) bytes at
// the link's rate (1, 10 or 100 Mbit/s); its completion and its return to the receiver
// come when its last FCS bit has left, and the next frame starts no sooner than a gap of
// 12 byte times later. Completions queue like a transmit status stack: each write-back
// of interrupt status bit 1 acknowledges one, and the bit is set again while another
// waits. The transmitter takes a frame out of its buffer
// as it starts, so a request while the wire is busy waits in the other buffer; with both
// waiting, further data and requests are refused. A frame shorter than the minimum (64
// bytes with its FCS, 60 before it) is padded with zeros unless its buffer's pad control
// is off; padded or not, it holds the wire for a minimum frame's time, so a request of
// length 0 sends a padded empty frame (with padding and CRC off: nothing, in as long).
// Forced collision: sixteen colliding attempts, then the frame is given up (reported
// done, with 16 collisions and the excessive-collision bit).
//
// Receive memory: a ring of frames, each on a 4-byte boundary behind its header. The read
// position walks through the oldest frame and, past its last byte, stands on the next
// frame's header; a word read never takes bytes of two frames (after an odd last byte
// comes 0x00). With no frame stored, reads give 0x00 and the position stays.
//
// Faults: @N counts the frames sent (requested) since the last reset from 1; a fault is
// active for frame N and later. A wrong reset value (reset:RR=VV) is read until the
// register is written, whatever the chip itself would put there meanwhile. Every-N faults count this chip's own frames by their
// number and frames from the far end by their arrival since reset.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include "sim/cable.h"
#include "sim/card_parts.h"
#include "sim/device.h"
#include "sim/eeprom.h"
#include "sim/phy.h"

// Register numbers (the map above) and the two ports' offsets.
namespace wx7300_registers {
constexpr unsigned index_port = 0;
constexpr unsigned data_port = 4;
constexpr uint8_t r_control = 0x00, r_status = 0x01, r_tx_control = 0x02, r_tx_collisions = 0x03,
                  r_tx_errors = 0x04, r_rx_control = 0x05, r_rx_waiting = 0x06, r_rx_dropped = 0x07,
                  r_win_command = 0x0B, r_win_address = 0x0C, r_win_data_lo = 0x0D, r_win_data_hi = 0x0E,
                  r_station = 0x10, r_hash = 0x16, r_tx_wpos_lo = 0x20, r_tx_wpos_hi = 0x21,
                  r_rx_rpos_lo = 0x22, r_rx_rpos_hi = 0x23, r_tx_kib = 0x24, r_rx_kib = 0x25,
                  r_rx_wpos_lo = 0x26, r_rx_wpos_hi = 0x27, r_vendor_lo = 0x28, r_vendor_hi = 0x29,
                  r_product_lo = 0x2A, r_product_hi = 0x2B, r_revision = 0x2C, r_rx_peek = 0xF0,
                  r_rx_read = 0xF2, r_tx_data = 0xF8, r_tx_len_lo = 0xFC, r_tx_len_hi = 0xFD,
                  r_int_status = 0xFE, r_int_mask = 0xFF;
// Register 0x04: a request, or data, refused while both buffers wait.
constexpr uint8_t txe_refused = 0x08;
// Register 0x00: the 1 Mbit/s home-network PHY, and the loopback mode in bits 2:1.
constexpr uint8_t ctl_home_phy = 0x80, ctl_loopback_shift = 1, ctl_loopback_bits = 0x03;
// Interrupt status and mask.
constexpr uint8_t int_rx = 0x01, int_tx = 0x02, int_sources = int_rx | int_tx;
}   // namespace wx7300_registers

// What the chip itself is built with: the level of its data-width strap pins (the board's
// strap) and the faults it shows. Its EEPROM and cable are the board's.
struct ChipConfig {
    IoStrap io = IoStrap::Word;
    std::vector<Fault> faults;
};

class Wx7300 final : public CableEndpoint {
public:
    static constexpr unsigned tx_buffer_size = 4096;   // each of P1 and P2
    static constexpr unsigned rx_ring_size = 12 * 1024;
    static constexpr uint64_t eeprom_read_ns = 2'000'000;
    static constexpr uint64_t eeprom_write_ns = 4'000'000;
    static constexpr uint64_t jabber_ns = 20'000'000;   // longest transmission allowed
    static constexpr unsigned min_frame = 64;           // shorter: runt
    static constexpr unsigned max_frame = 1522;         // longer: long
    static constexpr unsigned watchdog_bytes = 2048;    // longer: cut by the watchdog
    static constexpr unsigned pad_to = 60;              // padded length, before the FCS
    static constexpr size_t max_cable_frame = 65535;    // longer arrivals are refused

    // eeprom and cable belong to the board and outlive the chip.
    Wx7300(const ChipConfig& config, Eeprom& eeprom, CablePort& cable);
    Wx7300(const Wx7300&) = delete;
    Wx7300& operator=(const Wx7300&) = delete;

    // The two ports: offset 0 is the index port, offset 4 the data port. The word
    // accesses that stream a frame (into transmit memory, out of receive memory) are
    // most of a frame's accesses, so they are here, inline; everything else is not.
    uint8_t read8(unsigned offset, uint64_t now_ns) {
        sync(now_ns);
        if (offset == wx7300_registers::data_port) return read_register(s_.index);
        if (offset == wx7300_registers::index_port) return s_.index;
        return 0xFF;
    }
    void write8(unsigned offset, uint8_t value, uint64_t now_ns) {
        sync(now_ns);
        if (offset == wx7300_registers::data_port) write_register(s_.index, value);
        else if (offset == wx7300_registers::index_port) s_.index = value;
        else write_undecoded(offset, value);
    }
    uint16_t read16(unsigned offset, uint64_t now_ns) {
        sync(now_ns);
        if (offset == wx7300_registers::data_port && stream_read16_here()) return rx_next_word();
        return read16_other(offset);
    }
    void write16(unsigned offset, uint16_t value, uint64_t now_ns) {
        sync(now_ns);
        if (offset == wx7300_registers::data_port && s_.index == wx7300_registers::r_tx_data) {
            s_.forced[wx7300_registers::r_tx_data] = false;
            tx_write(value, 2);
            return;
        }
        write16_other(offset, value);
    }

    void advance_to(uint64_t now_ns);                           // runs every internal event due by now
    uint64_t next_event_ns() const { return next_event_ns_; }   // UINT64_MAX when nothing is pending
    // Interrupt request: status AND mask (bits 1:0).
    bool irq_line() const { return !quiesced_ && (s_.isr & s_.imr & wx7300_registers::int_sources) != 0; }
    void quiesce();   // stop transmitting and interrupting (shutdown)

    // The PC's short cut. Whenever what it samples at an interrupt point may have changed
    // (the time of the next event, the request line, the cable), the chip tells the
    // listener; nullptr stops it. Meanwhile the PC, when it knows no event is due, passes
    // the streaming word accesses of the data port straight in (through the board, which
    // knows which port that is), one word or a run of
    // them (a string instruction's): stream_write and stream_read are write16/read16 at
    // offset 4, word after word, without the catch-up with time, and return false (having
    // done nothing) where the access is not a plain word of the transmit or receive
    // memory stream. A stream changes neither the next event nor the request line.
    void set_listener(DeviceListener* listener) { listener_ = listener; }
    bool stream_write(std::span<const uint8_t> words) {
        if (s_.index != wx7300_registers::r_tx_data || s_.forced[wx7300_registers::r_tx_data]) return false;
        tx_write(words);
        return true;
    }
    bool stream_read(std::span<uint8_t> words) {
        if (!stream_read16_here()) return false;
        rx_read(words);
        return true;
    }
    bool stream_write16(uint16_t word) {
        const uint8_t bytes[2] = {uint8_t(word), uint8_t(word >> 8)};
        return stream_write(bytes);
    }
    bool stream_read16(uint16_t& word) {
        if (!stream_read16_here()) return false;
        word = rx_next_word();
        return true;
    }

    // The wire. Every frame the chip puts on the wire (Tx, at the end of its
    // transmission) and every frame that reaches its receiver (Rx, at its arrival, before
    // the receive filters; this includes the transceiver's echo and the internal
    // loopbacks) is shown to each observer exactly as it travelled, FCS included.
    using WireObserver = std::function<void(WireDirection, std::span<const uint8_t>, uint64_t at_ns)>;
    void add_wire_observer(WireObserver observer);
    // A frame from the far end reaches the receiver at at_ns (queued; it is taken in by
    // advance_to). Tests inject frames here; cables bring the far end's frames here.
    void receive_from_cable(std::span<const uint8_t> frame_with_fcs, uint64_t at_ns) override;
    uint64_t wire_byte_ns() const override { return ns_per_byte(); }
    // The board has plugged another cable in: frames go to it from now on.
    void connect_cable(CablePort& cable);

    // Inspection for tests and information screens.
    LinkState link() const;                                        // rate 1, 10 or 100 Mbit/s, duplex, link
    const std::vector<std::string>& log() const { return log_; }   // first odd accesses
    uint64_t odd_access_count() const { return odd_accesses_; }

private:
    enum class Path : uint8_t { Internal, Echo, Returned, Foreign };

    struct TxSlot {
        bool queued = false;
        uint16_t length = 0;
        uint8_t control = 0;   // register 0x02 bits 1-6 of the request
        uint32_t frame = 0;    // number of the frame since reset, from 1
    };

    struct Delivery {
        std::vector<uint8_t> bytes;
        uint64_t at_ns = 0;
        uint32_t frame = 0;   // own frames: their number
        Path path = Path::Foreign;
        bool fcs_good = false;   // ends in the FCS this chip computed over the rest
    };

    static constexpr std::array<uint8_t, 256> reset_register_file() {
        std::array<uint8_t, 256> r{};
        r[0x08] = 0x37;   // back-pressure high water 3 KiB, jam pattern time 7
        r[0x09] = 0x38;   // flow-control high water 3, low water 8
        return r;
    }

    // Everything a reset puts back. The default member initialisers are the power-on
    // values; registers with no field of their own live in regs. A reset keeps what is
    // not the chip's register state: the EEPROM's contents (the board's part; the station
    // address is loaded from them again), the PHY's registers (reset by their own control
    // bit), the cable the board has plugged in, the wire observers, frames already
    // travelling towards the receiver (the receiver, off after a reset, ignores them), and
    // the chip's clock.
    struct State {
        uint8_t index = 0;
        std::array<uint8_t, 256> regs = reset_register_file();
        std::array<bool, 256> forced{};   // reads give forced_value until written
        std::array<uint8_t, 256> forced_value{};
        uint8_t isr = 0;             // register 0xFE bits 1:0
        uint8_t imr = 0;             // register 0xFF
        uint8_t nsr_events = 0;      // register 0x01 latched bits 3:1
        uint8_t tx_collisions = 0;   // register 0x03
        uint8_t tx_errors = 0;       // register 0x04
        uint8_t rx_dropped = 0;      // register 0x07

        // Transmitter: the buffer being filled and its write position, the two request
        // slots, and the frame on the wire.
        std::array<std::array<uint8_t, tx_buffer_size>, 2> tx_buf{};
        uint8_t fill = 0;
        uint16_t tx_wpos = 0;
        std::array<TxSlot, 2> slot{};
        bool wire_busy = false;   // a frame taken, on the wire or about to be
        bool tx_hung = false;     // a frame that will never finish
        uint8_t cur_buffer = 0;
        uint32_t cur_frame = 0;
        uint64_t cur_start = 0;
        uint64_t cur_end = 0;          // the last FCS bit leaves
        uint64_t wire_free_ns = 0;     // the gap after the last frame has passed
        uint8_t tx_done_waiting = 0;   // completions behind the one in 0xFE bit 1
        uint8_t cur_collisions = 0;
        uint8_t cur_errors = 0;
        uint32_t backoff_seed = 0x7300u;

        // Receiver: ring of frames, each [0x01][status][length lo][length hi][data],
        // starting on a 4-byte boundary. The read position is rx_offset bytes into the
        // oldest frame, whose header plus data end at rx_cur_end.
        std::array<uint8_t, rx_ring_size> ring{};
        uint32_t rx_head = 0;
        uint32_t rx_tail = 0;
        uint32_t rx_used = 0;
        uint32_t rx_frames = 0;
        uint32_t rx_offset = 0;
        uint32_t rx_cur_end = 0;
        bool overflow_pending = false;

        // EEPROM behind the window.
        bool ee_busy = false;
        bool ee_stuck = false;
        bool ee_writing = false;
        uint8_t ee_word = 0;
        uint16_t ee_value = 0;
        uint64_t ee_done_ns = 0;

        uint32_t frames_sent = 0;      // requests since reset
        uint32_t foreign_frames = 0;   // arrivals not sent by this chip
    };

    // One port access: catch up with time first.
    void sync(uint64_t now_ns) {
        if (now_ns > now_ns_) now_ns_ = now_ns;
        if (now_ns_ >= next_event_ns_) advance_to(now_ns_);
    }
    void wake() {
        if (listener_) listener_->device_changed();
    }
    uint16_t read16_other(unsigned offset);
    void write_undecoded(unsigned offset, uint8_t value);
    void write16_other(unsigned offset, uint16_t value);
    uint8_t read_register(uint8_t reg);
    void write_register(uint8_t reg, uint8_t value);
    void software_reset();
    void apply_reset_faults(uint32_t at_frame);
    bool fault_active(const Fault& f, uint32_t frame) const;
    const Fault* find_fault(FaultKind kind, uint32_t frame) const;
    void update_next_event();
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Transmit side.
    // The one writer of transmit memory: bytes at the write position of the buffer
    // being filled, which wraps round its end (a word is its two bytes, low first). A
    // buffer still waiting for the wire keeps its frame: data for it is refused.
    void tx_write(std::span<const uint8_t> bytes) {
        if (s_.slot[s_.fill].queued) {
            s_.tx_errors |= wx7300_registers::txe_refused;
            return;
        }
        uint8_t* buf = s_.tx_buf[s_.fill].data();
        const unsigned w = s_.tx_wpos;
        const size_t run = std::min<size_t>(bytes.size(), tx_buffer_size - w);
        std::memcpy(buf + w, bytes.data(), run);
        // The rest from the start (no more than a buffer's worth counts: the ring
        // overwrites itself).
        for (size_t i = run; i < bytes.size(); ++i) buf[(w + i) & (tx_buffer_size - 1)] = bytes[i];
        s_.tx_wpos = uint16_t((w + bytes.size()) & (tx_buffer_size - 1));
    }
    void tx_write(uint16_t word, unsigned bytes) {
        const uint8_t two[2] = {uint8_t(word), uint8_t(word >> 8)};
        tx_write(std::span<const uint8_t>(two, bytes));
    }
    void tx_request(uint8_t value);
    void start_next_transmission(uint64_t t);
    void complete_transmission();
    void route_transmitted(uint64_t t);
    uint32_t ns_per_byte() const;
    bool home_phy() const { return s_.regs[wx7300_registers::r_control] & wx7300_registers::ctl_home_phy; }
    unsigned loopback_mode() const {
        using namespace wx7300_registers;
        return (s_.regs[r_control] >> ctl_loopback_shift) & ctl_loopback_bits;
    }
    bool echo_active() const;
    bool tx_pending() const { return s_.wire_busy || s_.slot[0].queued || s_.slot[1].queued; }

    // Receive side.
    void queue_delivery(std::span<const uint8_t> bytes, uint64_t at_ns, uint32_t frame, Path path,
                        bool fcs_good = false);
    void take_delivery(Delivery& d);
    void store_received(std::vector<uint8_t>& frame, uint32_t n, uint32_t gate, bool fcs_good);
    bool address_accepted(std::span<const uint8_t> frame) const;
    uint32_t rx_pos(uint32_t offset) const {
        uint32_t p = s_.rx_head + offset;
        return p >= rx_ring_size ? p - rx_ring_size : p;
    }
    uint8_t rx_peek(uint32_t ahead) const;
    uint8_t rx_next(bool& frame_ended);
    // The one reader of receive memory by words, into bytes (a word is two, low first).
    // A word never straddles two frames: after a frame's odd last byte comes 0x00. Words
    // inside the oldest frame, neither byte its last, are the common case and come
    // straight from the ring.
    void rx_read(std::span<uint8_t> words) {
        size_t i = 0;
        while (i + 1 < words.size()) {
            const size_t n = std::min((words.size() - i) / 2, rx_words_inside());
            ring_copy(rx_pos(s_.rx_offset), words.subspan(i, 2 * n));
            s_.rx_offset += uint32_t(2 * n);
            i += 2 * n;
            if (i + 1 < words.size()) {
                const uint16_t word = rx_next_word_at_end();
                words[i++] = uint8_t(word);
                words[i++] = uint8_t(word >> 8);
            }
        }
    }
    // The common-case words from the read position on.
    size_t rx_words_inside() const {
        return s_.rx_frames && s_.rx_offset + 2 < s_.rx_cur_end ? (s_.rx_cur_end - s_.rx_offset - 1) / 2 : 0;
    }
    // Bytes of the ring from p on, round its end.
    void ring_copy(uint32_t p, std::span<uint8_t> bytes) const {
        const size_t run = std::min<size_t>(bytes.size(), rx_ring_size - p);
        std::memcpy(bytes.data(), s_.ring.data() + p, run);
        if (run < bytes.size()) std::memcpy(bytes.data() + run, s_.ring.data(), bytes.size() - run);
    }
    uint16_t rx_next_word() {
        uint8_t bytes[2];
        rx_read(bytes);
        return uint16_t(bytes[0] | (bytes[1] << 8));
    }
    uint16_t rx_next_word_at_end();
    // A 16-bit read of the data port reads the receive stream (no value forced on it).
    bool stream_read16_here() const {
        return s_.index == wx7300_registers::r_rx_read && !s_.forced[wx7300_registers::r_rx_read];
    }
    void rx_release();

    // EEPROM and PHY window.
    void window_command(uint8_t value);
    void finish_eeprom();

    ChipConfig config_;
    Eeprom& eeprom_;   // the board's, behind the access window
    Phy phy_;
    CablePort* cable_;   // the board's, never null
    DeviceListener* listener_ = nullptr;
    std::vector<WireObserver> observers_;
    std::deque<Delivery> deliveries_;    // frames on their way to the receiver, by time
    std::vector<uint8_t> spare_bytes_;   // the last delivered frame's buffer, for the next
    std::vector<uint8_t> wire_frame_;    // the frame on the wire
    // wire_frame_ ends in the FCS computed over the rest of it here: a receiver that gets
    // it unchanged need not check it again (in a real-time run that check would come
    // between the frame's end and its interrupt, while the wire waits).
    bool wire_fcs_good_ = false;
    bool quiesced_ = false;
    uint64_t now_ns_ = 0;
    uint64_t next_event_ns_ = UINT64_MAX;
    std::vector<std::string> log_;
    uint64_t odd_accesses_ = 0;
    State s_;
};
