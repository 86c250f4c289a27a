#include "sim/wire_setup.h"

#include <ctime>
#include <memory>
#include "sim/capture.h"
#include "sim/pc.h"
#include "sim/tap_cable.h"
#include "sim/wx7300.h"

namespace {

// What is open for the PC attached last. A static object, so that the capture reaches
// its file and the interface goes even when the process ends without detaching.
struct WireExtras {
    std::shared_ptr<PcapCapture> capture;
    std::shared_ptr<TapSegment> tap;
    std::string capture_failure;

    void close() {
        if (capture) {
            capture->close();
            capture_failure = capture->failure();
        }
        if (tap) tap->close();
        capture.reset();
        tap.reset();
    }
    ~WireExtras() { close(); }
};

WireExtras extras;

// The calendar time at which the PC's clock read zero. In virtual time that is the PC's
// own calendar, so a capture is the same on every run; in real time it is the wall clock.
uint64_t clock_epoch_ns(const SimPc& pc) {
    const uint64_t now = pc.now_ns();
    if (pc.virtual_time()) {
        const uint64_t whole_seconds = now / 1'000'000'000 * 1'000'000'000;
        return uint64_t(pc.clock_seconds()) * 1'000'000'000 - whole_seconds;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t wall = uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec);
    return wall > now ? wall - now : 0;
}

}  // namespace

bool attach_wire_extras(SimPc& pc, const BenchConfig& bench, std::string& error) {
    detach_wire_extras();
    extras.capture_failure.clear();
    error.clear();
    const size_t adapters = pc.adapter_count();

    // The interface first: it is the one more likely to be refused, and a refusal then
    // leaves no capture file behind. With no adapter there is nothing to plug in.
    std::shared_ptr<TapSegment> tap;
    if (bench.cable == CableKind::Tap && adapters > 0) {
        tap = TapSegment::open(bench.tap_name, error);
        if (!tap) return false;
    }
    std::shared_ptr<PcapCapture> capture;
    if (!bench.pcap_path.empty()) {
        capture = PcapCapture::create(bench.pcap_path, clock_epoch_ns(pc), error);
        if (!capture) {
            if (tap) tap->close();
            return false;
        }
    }

    for (size_t i = 0; i < adapters; ++i) {
        Wx7300& chip = pc.chip(i);
        if (tap) chip.set_cable(tap->make_cable());
        if (capture) PcapCapture::watch(capture, chip);
    }
    extras.capture = std::move(capture);
    extras.tap = std::move(tap);
    return true;
}

void detach_wire_extras() { extras.close(); }

const std::string& wire_extras_failure() { return extras.capture_failure; }
