// A cable into the host's network: a Linux TAP interface. What the adapter sends appears
// on the host's interface, and what the host sends into the interface reaches the
// adapter's receiver. A TAP carries frames without their FCS: it is taken off on the
// way out and a correct one is put on on the way in, after padding a short frame to the
// 60 bytes any Ethernet sender pads it to.
//
// Several adapters may hang on one interface (TapSegment is then a hub): each frame one of
// them sends goes to the host and to every other adapter, and each frame from the host
// goes to all of them.
//
// Each adapter's wire carries what comes to it one frame after the other at its link's
// rate, as the frames the adapter sends go out: preamble, frame (a short one takes a
// minimum frame's time), FCS, and the inter-frame gap before the next. A frame arrives
// when its last bit has. The host's frames wait in the interface's own queue (its
// txqueuelen; what that queue drops, the host counts) until the wires have room: the
// segment reads the next only while every adapter's wire is busy for less than
// wire_lookahead_ns ahead, so a burst from the host arrives at the wire's pace and never
// piles up in the simulator.
//
// The interface is left as it was found: one that existed (a persistent interface made
// with "ip tuntap add") is attached to and stays, up or down as it was; one this program
// creates is brought up so that frames flow and disappears when it is closed.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include "sim/cable.h"

class TapCable;

class TapSegment : public std::enable_shared_from_this<TapSegment> {
public:
    // The host is read at most this often, in the PC's time, and at most this many frames
    // at a time: a poll at every interrupt point would be a system call per port access.
    static constexpr uint64_t poll_interval_ns = 50'000;
    static constexpr unsigned frames_per_poll = 64;
    static constexpr size_t max_host_frame = 65535;
    // How far ahead of the PC's time the host's frames are put on the adapters' wires:
    // longer than a poll interval, so a wire stays busy from one poll to the next.
    static constexpr uint64_t wire_lookahead_ns = 2 * poll_interval_ns;

    // Creates or attaches the TAP interface name. Returns nullptr and a message saying what
    // is missing (the tun driver, the privilege, a usable name) when it cannot.
    static std::shared_ptr<TapSegment> open(const std::string& name, std::string& error);
    // Over a descriptor of the caller's that carries one frame per read and write as a TAP
    // does (a SOCK_SEQPACKET socket, in tests). It is made nonblocking and closed with the
    // segment.
    static std::shared_ptr<TapSegment> over_descriptor(int fd, std::string name);

    ~TapSegment();
    TapSegment(const TapSegment&) = delete;
    TapSegment& operator=(const TapSegment&) = delete;

    // A new cable on this segment, for one adapter (Wx7300Board::set_cable).
    std::unique_ptr<TapCable> make_cable();
    // Closes the descriptor: an interface this program created goes with it. The cables
    // stay plugged in and carry nothing.
    void close();

    const std::string& name() const { return name_; }
    bool created() const { return created_; }   // by this program, and going on close()
    bool is_open() const { return fd_ >= 0; }

    struct Counters {
        uint64_t to_host = 0;          // frames handed to the interface
        uint64_t to_host_failed = 0;   // refused by it (too short, interface down, queue full)
        uint64_t from_host = 0;        // frames read from it
    };
    const Counters& counters() const { return counters_; }

private:
    friend class TapCable;
    TapSegment(int fd, std::string name, bool created);
    void transmit(const TapCable& from, std::span<const uint8_t> frame, uint64_t start_ns, uint64_t end_ns);
    bool wires_have_room(uint64_t now_ns) const;
    void poll(uint64_t now_ns);
    RestWatch prepare_rest(uint64_t now_ns);
    bool take_waiting(uint64_t now_ns);
    void join(TapCable* cable) { cables_.push_back(cable); }
    void leave(TapCable* cable);

    int fd_ = -1;
    std::string name_;
    bool created_ = false;
    std::vector<TapCable*> cables_;
    uint64_t next_poll_ns_ = 0;
    std::vector<uint8_t> buffer_;
    Counters counters_;
};

class TapCable final : public Cable {
public:
    explicit TapCable(std::shared_ptr<TapSegment> segment);
    ~TapCable() override;

    bool transmit(std::span<const uint8_t> frame, uint64_t start_ns, uint64_t end_ns) override;
    void poll(uint64_t now_ns) override;
    // Before the host rests: what the interface holds is read now, and the rest may then
    // wait on its descriptor (unless more was waiting than one poll reads).
    RestWatch prepare_rest(uint64_t now_ns) override { return segment_->prepare_rest(now_ns); }
    // A host's interface is another station, able to run every mode the PHY offers.
    LinkPartner partner() const override { return LinkPartner::Station; }

    TapSegment& segment() { return *segment_; }

private:
    friend class TapSegment;
    // A frame onto this adapter's wire, starting no sooner than start_ns and the end of
    // the gap after the one before, arriving no sooner than not_before_ns.
    void deliver(std::span<const uint8_t> frame_with_fcs, uint64_t start_ns, uint64_t not_before_ns);
    // The wire is taken (frames on it or waiting out its gap) until this time.
    uint64_t wire_free_ns() const { return wire_free_ns_; }

    std::shared_ptr<TapSegment> segment_;
    uint64_t wire_free_ns_ = 0;
};
