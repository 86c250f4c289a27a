// The wire between the adapter's PHY and whatever is at the far end. The chip hands every
// frame it puts on the wire to its cable when the frame's last bit has left, exactly as
// the frame went out (FCS included); whatever the far end sends back reaches the chip
// through its CableEndpoint, stamped with the time its last bit arrives. A cable never
// calls back into the chip's registers; the chip queues what arrives and takes it in as
// one of its own timed events, so nothing is delivered re-entrantly.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include "sim/card_parts.h"
#include "sim/device.h"

// Seen from the chip: Tx leaves it for the wire, Rx reaches its receiver.
enum class WireDirection : uint8_t { Tx, Rx };

// A frame's time on an Ethernet wire, in byte times: the preamble and start delimiter,
// the frame with its FCS (a shorter one takes a minimum frame's time), and the
// inter-frame gap the wire keeps after it.
namespace wire_bytes {
constexpr uint64_t preamble = 8;
constexpr uint64_t min_frame = 64;
constexpr uint64_t gap = 12;
constexpr uint64_t frame(size_t with_fcs) { return preamble + (with_fcs < min_frame ? min_frame : with_fcs); }
}   // namespace wire_bytes

// The IEEE 802.3 frame check sequence: reflected CRC-32 (polynomial 0xEDB88320), start
// value all ones, result complemented. On the wire it follows the frame least significant
// byte first.
uint32_t ethernet_crc32(std::span<const uint8_t> bytes);

// The chip's side of a cable.
class CableEndpoint {
public:
    virtual void receive_from_cable(std::span<const uint8_t> frame_with_fcs, uint64_t at_ns) = 0;
    // The time one byte takes on the wire at the link's present rate (8000 ns at 1 Mbit/s,
    // 800 at 10, 80 at 100): a far end that sends at the link's pace times its frames by it.
    virtual uint64_t wire_byte_ns() const = 0;

protected:
    ~CableEndpoint() = default;
};

// What the PHY finds at the far end, for its link status and auto-negotiation.
enum class LinkPartner : uint8_t {
    None,      // nothing plugged in: no link
    Mirror,    // a loopback plug: the PHY sees its own signals, its own abilities
    Station,   // another station, able to run every mode the PHY offers
};

// The cable as the chip's wire side sees it: where its frames go, and who is at the far
// end. The board owns the cable and connects the chip to it.
class CablePort {
public:
    // A frame the chip has put on the wire, from its first preamble bit (start_ns) to the
    // end of its inter-frame gap (end_ns). True when the cable sends this very frame
    // straight back (a loopback plug): it reaches the chip's receiver at end_ns. Frames of
    // the far end's own go to the endpoint instead, at any time, even from in here.
    virtual bool transmit(std::span<const uint8_t> frame, uint64_t start_ns, uint64_t end_ns) = 0;
    virtual LinkPartner partner() const = 0;

protected:
    ~CablePort() = default;
};

// The cable as the board holds it: it also knows the endpoint its far end's frames go to,
// and whether it needs polling at interrupt points.
class Cable : public CablePort {
public:
    virtual ~Cable() = default;
    void attach(CableEndpoint* endpoint) { endpoint_ = endpoint; }

    // Called at interrupt points: a cable that brings frames from outside (a host
    // interface) hands them to the endpoint here. Plug and none have nothing to do.
    virtual void poll(uint64_t /*now_ns*/) {}
    // False for a cable whose poll() does nothing, so that the chip need not call it at
    // every interrupt point. A cable that does not say is polled.
    virtual bool polled() const { return true; }
    // A polled cable where the host is about to rest (SimDevice::prepare_rest).
    virtual RestWatch prepare_rest(uint64_t /*now_ns*/) { return {}; }

protected:
    CableEndpoint* endpoint_ = nullptr;
};

// A loopback plug: every frame sent comes back, arriving when its transmission ends.
class PlugCable final : public Cable {
public:
    bool transmit(std::span<const uint8_t>, uint64_t, uint64_t) override { return true; }
    bool polled() const override { return false; }
    LinkPartner partner() const override { return LinkPartner::Mirror; }
};

// Nothing plugged in: frames go nowhere.
class NoCable final : public Cable {
public:
    bool transmit(std::span<const uint8_t>, uint64_t, uint64_t) override { return false; }
    bool polled() const override { return false; }
    LinkPartner partner() const override { return LinkPartner::None; }
};

// The cable a bench names. A host-interface cable needs more than its kind (an interface
// name) and is plugged in with Wx7300Board::set_cable; asked for by kind alone it is unplugged.
std::unique_ptr<Cable> make_cable(CableKind kind);
