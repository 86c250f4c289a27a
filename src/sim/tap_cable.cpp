#include "sim/tap_cable.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t fcs_bytes = 4;
constexpr size_t min_frame_without_fcs = 60;

// What the kernel takes as an interface name, checked here so that a bad one gets a
// message of its own: 1 to 15 bytes, no '/', ':' or blank, not "." or "..". A '%'
// would have the kernel pick a name the user never learns, so it is refused as well.
bool usable_interface_name(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == ':' || c == '%' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
               c == '\v' || c == '\f';
    });
}

std::string user_name() {
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr)
        return pw->pw_name;
    return std::to_string(::geteuid());
}

std::string make_it_beforehand(const std::string& name) {
    return "ip tuntap add dev " + name + " mode tap user " + user_name();
}

// SIOCSIFFLAGS with IFF_UP, through any socket: the interface is the request's name.
bool bring_up(const std::string& name, std::string& why) {
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        why = std::strerror(errno);
        return false;
    }
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    bool ok = ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
        ok = ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok) why = std::strerror(errno);
    ::close(sock);
    return ok;
}

}   // namespace

// ---------------------------------------------------------------------------------------
// The segment

std::shared_ptr<TapSegment> TapSegment::open(const std::string& name, std::string& error) {
    const std::string what = "cable=tap:" + name + ": ";
    if (!usable_interface_name(name)) {
        error = what + "\"" + name +
                "\" is not a usable interface name (1 to 15 characters, none of / : % or blanks)";
        return nullptr;
    }
    const bool existed = ::if_nametoindex(name.c_str()) != 0;

    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT || e == ENODEV || e == ENXIO) {
            error =
                what + "/dev/net/tun is missing: a TAP cable needs the kernel's tun driver (modprobe tun)";
        } else if (e == EACCES || e == EPERM) {
            error = what + "cannot open /dev/net/tun (" + std::strerror(e) +
                    "): a TAP cable needs read and write access to /dev/net/tun, and to create the interface "
                    "the CAP_NET_ADMIN capability (run as root)";
        } else {
            error = what + "cannot open /dev/net/tun: " + std::strerror(e);
        }
        return nullptr;
    }

    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EPERM || e == EACCES) {
            error = existed ? what + "attaching to TAP interface " + name +
                                  " needs the CAP_NET_ADMIN capability (run as root) or to be its owner "
                                  "(it is made for a user with: " +
                                  make_it_beforehand(name) + ")"
                            : what + "creating TAP interface " + name +
                                  " needs the CAP_NET_ADMIN capability: run as root, or have it made "
                                  "beforehand with: " +
                                  make_it_beforehand(name);
        } else if (e == EBUSY) {
            error = what + "TAP interface " + name + " is in use by another program";
        } else if (e == EINVAL && existed) {
            error = what + "interface " + name + " exists and is not a TAP interface";
        } else {
            error = what + "cannot create or attach TAP interface " + name + ": " + std::strerror(e);
        }
        return nullptr;
    }

    // Only an interface of our own is brought up; a persistent one keeps the state it was
    // found in, and its persistence is never touched.
    if (!existed) {
        std::string why;
        if (!bring_up(name, why)) {
            ::close(fd);   // not persistent: the interface goes with the descriptor
            error = what + "cannot bring the new TAP interface " + name + " up: " + why;
            return nullptr;
        }
    }
    error.clear();
    return std::shared_ptr<TapSegment>(new TapSegment(fd, name, !existed));
}

std::shared_ptr<TapSegment> TapSegment::over_descriptor(int fd, std::string name) {
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return std::shared_ptr<TapSegment>(new TapSegment(fd, std::move(name), false));
}

TapSegment::TapSegment(int fd, std::string name, bool created)
    : fd_(fd), name_(std::move(name)), created_(created), buffer_(max_host_frame + fcs_bytes) {}

TapSegment::~TapSegment() { close(); }

void TapSegment::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::unique_ptr<TapCable> TapSegment::make_cable() { return std::make_unique<TapCable>(shared_from_this()); }

void TapSegment::leave(TapCable* cable) { std::erase(cables_, cable); }

void TapSegment::transmit(const TapCable& from, std::span<const uint8_t> frame, uint64_t start_ns,
                          uint64_t end_ns) {
    if (fd_ < 0) return;
    for (TapCable* c : cables_)
        if (c != &from) c->deliver(frame, start_ns, end_ns);
    // The wire's last four bytes are its FCS, whatever the sender put there; a frame with
    // nothing before them has nothing to give the host.
    if (frame.size() <= fcs_bytes) {
        ++counters_.to_host_failed;
        return;
    }
    const ssize_t written = ::write(fd_, frame.data(), frame.size() - fcs_bytes);
    if (written < 0) ++counters_.to_host_failed;
    else ++counters_.to_host;
}

void TapSegment::poll(uint64_t now_ns) {
    if (fd_ >= 0 && now_ns >= next_poll_ns_) take_waiting(now_ns);
}

// A frame that comes while the host rests makes its descriptor readable, and the rest
// ends; this read, before the next rest, takes it off again (whether or not any receiver
// wants it), so a frame ends one rest and never makes the next one return at once.
RestWatch TapSegment::prepare_rest(uint64_t now_ns) {
    if (fd_ < 0 || next_poll_ns_ == UINT64_MAX) return {.paced = false, .fd = -1};   // nothing can come
    if (!take_waiting(now_ns)) return {.paced = true, .fd = -1};          // more than a poll reads: not yet
    if (next_poll_ns_ == UINT64_MAX) return {.paced = false, .fd = -1};   // the far end went just now
    return {.paced = false, .fd = fd_};
}

bool TapSegment::wires_have_room(uint64_t now_ns) const {
    return std::all_of(cables_.begin(), cables_.end(), [now_ns](const TapCable* c) {
        return c->wire_free_ns() <= now_ns + wire_lookahead_ns;
    });
}

// The frames waiting (up to frames_per_poll, and while the wires have room) start on the
// wires now or as soon as each wire is free: the host's timing is not the PC's, so the
// moment a frame is looked at is the moment it came. True when the interface has nothing
// more (or is gone), false when more may wait (the wires are full for now, or
// frames_per_poll were read).
bool TapSegment::take_waiting(uint64_t now_ns) {
    next_poll_ns_ = now_ns + poll_interval_ns;
    for (unsigned n = 0; n < frames_per_poll; ++n) {
        if (!wires_have_room(now_ns)) return false;
        const ssize_t got = ::read(fd_, buffer_.data(), max_host_frame);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Nothing waiting, or the far end is gone (end of file, or the interface was
            // deleted under us): in the latter case stop asking.
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) next_poll_ns_ = UINT64_MAX;
            return true;
        }
        size_t length = std::max(size_t(got), min_frame_without_fcs);
        std::fill(buffer_.begin() + got, buffer_.begin() + ptrdiff_t(length), uint8_t(0));
        const uint32_t fcs = ethernet_crc32(std::span<const uint8_t>(buffer_.data(), length));
        for (size_t k = 0; k < fcs_bytes; ++k) buffer_[length++] = uint8_t(fcs >> (8 * k));
        ++counters_.from_host;
        const std::span<const uint8_t> frame(buffer_.data(), length);
        for (TapCable* c : cables_) c->deliver(frame, now_ns, now_ns);
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// The cable

TapCable::TapCable(std::shared_ptr<TapSegment> segment) : segment_(std::move(segment)) {
    segment_->join(this);
}

TapCable::~TapCable() { segment_->leave(this); }

bool TapCable::transmit(std::span<const uint8_t> frame, uint64_t start_ns, uint64_t end_ns) {
    segment_->transmit(*this, frame, start_ns, end_ns);
    return false;
}

void TapCable::deliver(std::span<const uint8_t> frame_with_fcs, uint64_t start_ns, uint64_t not_before_ns) {
    // Unplugged from any chip, the wire still carries the frame, at 10 Mbit/s.
    constexpr uint64_t unattached_byte_ns = 800;
    const uint64_t byte_ns = endpoint_ != nullptr ? endpoint_->wire_byte_ns() : unattached_byte_ns;
    const uint64_t start = std::max(start_ns, wire_free_ns_);
    const uint64_t end = std::max(start + wire_bytes::frame(frame_with_fcs.size()) * byte_ns, not_before_ns);
    wire_free_ns_ = end + wire_bytes::gap * byte_ns;
    if (endpoint_ != nullptr) endpoint_->receive_from_cable(frame_with_fcs, end);
}

void TapCable::poll(uint64_t now_ns) { segment_->poll(now_ns); }
