// The host's side of a TAP cable, for tests: whether this machine lets us make TAP
// interfaces at all, a persistent interface of the test's own (quiet: no IPv6, so the
// kernel sends nothing into it by itself), and a packet socket on it to see what the
// adapter sends and to send it frames. Everything stays on interfaces the test makes.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "sim/wire_setup.h"

namespace tap_test {

// A name no other test process uses at the same time: the pid and a letter.
inline std::string unique_name(char letter) { return "wxt" + std::to_string(::getpid()) + letter; }

inline bool interface_exists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

// The interface's flags, or -1 when there is no such interface.
inline int interface_flags(const std::string& name) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int flags = ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0 ? (ifr.ifr_flags & 0xFFFF) : -1;
    ::close(sock);
    return flags;
}

inline bool set_up(const std::string& name, bool up) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    bool ok = ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = short(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
        ok = ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(sock);
    return ok;
}

// TUNSETIFF for a TAP named name on a fresh descriptor; -1 on failure (errno kept).
inline int open_tap(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Empty when this process may make TAP interfaces here; otherwise why not, for GTEST_SKIP.
inline std::string why_no_tap() {
    if (::geteuid() != 0)
        return "TAP interfaces need root here (the test runs as uid " + std::to_string(::geteuid()) + ")";
    const int fd = open_tap(unique_name('p'));
    if (fd < 0)
        return std::string("this machine's /dev/net/tun does not make TAP interfaces: ") +
               std::strerror(errno);
    ::close(fd);
    return {};
}

// A persistent TAP interface of the test's own, made the way "ip tuntap add" makes one,
// with IPv6 off so that the kernel sends nothing into it by itself. Deleted at the end.
class PersistentTap {
public:
    explicit PersistentTap(std::string name, bool up = true) : name_(std::move(name)) {
        const int fd = open_tap(name_);
        if (fd < 0) return;
        ok_ = ::ioctl(fd, TUNSETPERSIST, 1) == 0;
        ::close(fd);
        std::ofstream(("/proc/sys/net/ipv6/conf/" + name_ + "/disable_ipv6").c_str()) << "1\n";
        if (ok_ && up) ok_ = set_up(name_, true);
    }
    // The program lets go of it first: an interface still attached cannot be deleted.
    ~PersistentTap() {
        detach_wire_extras();
        if (!interface_exists(name_)) return;
        const int fd = open_tap(name_);
        if (fd < 0) return;
        ::ioctl(fd, TUNSETPERSIST, 0);
        ::close(fd);
    }
    PersistentTap(const PersistentTap&) = delete;
    PersistentTap& operator=(const PersistentTap&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool ok_ = false;
};

// A packet socket bound to one interface: sees every frame that comes in on it (what the
// adapter sends) and sends frames into it (towards the adapter).
class PacketSocket {
public:
    explicit PacketSocket(const std::string& name) {
        index_ = int(::if_nametoindex(name.c_str()));
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
        if (fd_ < 0 || index_ == 0) return;
        // Room for a whole diagnostic's burst of frames before the test reads them.
        const int room = 8 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(ETH_P_ALL);
        addr.sll_ifindex = index_;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~PacketSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    PacketSocket(const PacketSocket&) = delete;
    PacketSocket& operator=(const PacketSocket&) = delete;

    bool ok() const { return fd_ >= 0; }

    bool send(const std::vector<uint8_t>& frame) {
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_ifindex = index_;
        addr.sll_halen = 6;
        std::memcpy(addr.sll_addr, frame.data(), 6);
        return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                        sizeof addr) == ssize_t(frame.size());
    }

    // Every frame that has come in (not the ones this host sent), waiting up to quiet_ms
    // of real time after the last one for more.
    std::vector<std::vector<uint8_t>> incoming(int quiet_ms = 100) {
        std::vector<std::vector<uint8_t>> frames;
        auto last = std::chrono::steady_clock::now();
        std::vector<uint8_t> buf(65536);
        while (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(quiet_ms)) {
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            last = std::chrono::steady_clock::now();
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            frames.emplace_back(buf.begin(), buf.begin() + n);
        }
        return frames;
    }

private:
    int fd_ = -1;
    int index_ = 0;
};

// A broadcast frame of the test's own: local experimental EtherType 0x88B5 and a marker.
inline std::vector<uint8_t> marked_broadcast(size_t length, uint8_t marker) {
    std::vector<uint8_t> f(length, marker);
    for (size_t i = 0; i < 6; ++i) f[i] = 0xFF;
    const uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x88;
    f[13] = 0xB5;
    return f;
}

}   // namespace tap_test
