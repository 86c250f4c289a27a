// Reading a capture file back, for tests: through libpcap as any reader would, and a
// scratch directory to write captures into.
#pragma once
#include <pcap/pcap.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>
#include "sim/pc.h"
#include "support/scratch_dir.h"

namespace capture_test {

struct Record {
    uint64_t stamp_ns = 0;        // seconds and nanoseconds since 1970
    uint32_t wire_length = 0;     // len
    std::vector<uint8_t> bytes;   // caplen bytes
};

struct File {
    bool opened = false;
    std::string error;
    int link_type = -1;
    int snap_length = 0;
    bool nanosecond = false;   // the file's own magic says nanoseconds
    std::vector<Record> records;
};

inline std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline File read_capture(const std::string& path) {
    File f;
    const std::vector<uint8_t> raw = file_bytes(path);
    f.nanosecond = raw.size() >= 4 && raw[0] == 0x4D && raw[1] == 0x3C && raw[2] == 0xB2 && raw[3] == 0xA1;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (p == nullptr) {
        f.error = errbuf;
        return f;
    }
    f.opened = true;
    f.link_type = pcap_datalink(p);
    f.snap_length = pcap_snapshot(p);
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(p, &h, &data) == 1) {
        Record r;
        r.stamp_ns = uint64_t(h->ts.tv_sec) * 1'000'000'000 + uint64_t(h->ts.tv_usec);
        r.wire_length = h->len;
        r.bytes.assign(data, data + h->caplen);
        f.records.push_back(std::move(r));
    }
    pcap_close(p);
    return f;
}

using ::ScratchDir;

// One adapter of a simulated PC driven through its two ports, as the program does.
struct PcPorts {
    SimPc& pc;
    uint16_t base = 0x300;

    void write(uint8_t reg, uint8_t value) {
        pc.out8(base, reg);
        pc.out8(uint16_t(base + 4), value);
    }
    uint8_t read(uint8_t reg) {
        pc.out8(base, reg);
        return pc.in8(uint16_t(base + 4));
    }
    // Fills the transmit buffer in words and asks for the frame to go (the chip adds the FCS).
    void send(std::span<const uint8_t> frame) {
        pc.out8(base, 0xF8);
        for (size_t i = 0; i < frame.size(); i += 2) {
            const uint8_t hi = i + 1 < frame.size() ? frame[i + 1] : 0;
            pc.out16(uint16_t(base + 4), uint16_t(frame[i] | hi << 8));
        }
        write(0xFC, uint8_t(frame.size()));
        write(0xFD, uint8_t(frame.size() >> 8));
        write(0x02, 0x01);
    }
    // Takes the oldest received frame out: status word (ready byte low, status high) and
    // the bytes, FCS included; status 0 when none is waiting.
    uint16_t receive(std::vector<uint8_t>& bytes) {
        bytes.clear();
        pc.out8(base, 0xF0);
        if (pc.in8(uint16_t(base + 4)) != 0x01) return 0;
        pc.out8(base, 0xF2);
        const uint16_t status = pc.in16(uint16_t(base + 4));
        const uint16_t length = pc.in16(uint16_t(base + 4));
        for (unsigned i = 0; i < (length + 1u) / 2; ++i) {
            const uint16_t w = pc.in16(uint16_t(base + 4));
            bytes.push_back(uint8_t(w));
            bytes.push_back(uint8_t(w >> 8));
        }
        bytes.resize(length);
        return status;
    }
};

}   // namespace capture_test
