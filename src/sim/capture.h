// A capture of the wire in a pcap file, the format tcpdump and Wireshark read: Ethernet
// link type, nanosecond timestamps. Each frame is recorded as it travelled, FCS included,
// so a frame whose FCS is wrong (noise on the wire, or CRC generation turned off in the
// transmit control) shows as such; a reader has to be told that Ethernet frames carry
// their FCS before it checks it.
//
// What is recorded is what the chip's wire observers see: every frame an adapter puts
// on the wire, at the end of its transmission, and every frame that reaches its receiver
// (from the cable, the transceiver's echo, or an internal loopback), at its arrival and
// before the receive filters. A frame that goes out and comes back is in the file twice.
// The file format has no direction field: a frame received follows the one it answers.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include "sim/cable.h"

class Wx7300;
struct pcap;
struct pcap_dumper;

class PcapCapture {
public:
    static constexpr int snap_length = 65535;      // longer frames are cut to this
    // The file is pushed to disk once at least this much of the PC's time has passed
    // since it last was, when the next frame comes, and when it is closed.
    static constexpr uint64_t flush_interval_ns = 1'000'000;

    // Creates (or empties) the file at path; a name of "-" is a file of that name, not
    // standard output. epoch_ns is the calendar time, in nanoseconds since 1970, at which
    // the PC's clock read zero: a frame seen at at_ns is stamped epoch_ns + at_ns.
    // Returns nullptr and a message naming the file when it cannot be created.
    static std::shared_ptr<PcapCapture> create(const std::string& path, uint64_t epoch_ns, std::string& error);

    ~PcapCapture();                 // closes the file
    PcapCapture(const PcapCapture&) = delete;
    PcapCapture& operator=(const PcapCapture&) = delete;

    void record(WireDirection direction, std::span<const uint8_t> frame, uint64_t at_ns);
    // Makes the chip report its wire to this capture for as long as the capture lives;
    // after close() or destruction the chip's reports are dropped.
    static void watch(const std::shared_ptr<PcapCapture>& capture, Wx7300& chip);
    void flush();
    void close();                   // idempotent; later records are dropped

    bool is_open() const { return dumper_ != nullptr; }
    const std::string& path() const { return path_; }
    uint64_t frames_written() const { return frames_; }

private:
    PcapCapture() = default;

    std::string path_;
    pcap* pcap_ = nullptr;                  // the dead handle that sets link type and precision
    pcap_dumper* dumper_ = nullptr;
    uint64_t epoch_ns_ = 0;
    uint64_t frames_ = 0;
    uint64_t last_flush_ns_ = 0;
};
