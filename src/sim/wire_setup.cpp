#include "sim/wire_setup.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>
#include "platform/output_target.h"
#include "sim/capture.h"
#include "sim/pc.h"
#include "sim/tap_cable.h"
#include "sim/wx7300.h"

namespace {

// What is open for the PC attached last. A static object, so that the capture reaches
// its file and the interface goes even when the process ends without detaching.
struct WireExtras {
    SimPc* pc = nullptr;
    size_t adapters = 0;
    // Looked at, not yet made: a CaptureStart::Later attach.
    std::unique_ptr<output_target::Target> pending_capture;
    std::shared_ptr<PcapCapture> capture;
    std::vector<std::shared_ptr<TapSegment>> taps;   // one per interface name
    std::string capture_failure;

    void close() {
        if (capture) {
            capture->close();
            capture_failure = capture->failure();
        }
        for (const auto& tap : taps) tap->close();
        capture.reset();
        pending_capture.reset();
        taps.clear();
        pc = nullptr;
        adapters = 0;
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

void watch_all(SimPc& pc, const std::shared_ptr<PcapCapture>& capture, size_t adapters) {
    for (size_t i = 0; i < adapters; ++i) PcapCapture::watch(capture, pc.board(i).chip());
    // The capture's blocks go out at the PC's pacing points as well: a reader of a pipe
    // sees the frames as they come, a file gets them at least once a second.
    std::weak_ptr<PcapCapture> weak = capture;
    pc.set_pacing_observer([weak](uint64_t host_ns, bool resting) {
        if (const auto c = weak.lock()) c->pacing_point(host_ns, resting);
    });
}

}   // namespace

bool attach_wire_extras(SimPc& pc, const BenchConfig& bench, std::string& error, CaptureStart start) {
    detach_wire_extras();
    extras.capture_failure.clear();
    error.clear();
    // The cards the PC was built with are the bench's, in its order.
    const size_t adapters = std::min(pc.adapter_count(), bench.cards.size());

    // The interfaces first: they are the more likely to be refused, and a refusal then
    // leaves no capture file behind. Cards that name the same interface share it.
    std::vector<std::shared_ptr<TapSegment>> taps;
    std::vector<TapSegment*> tap_of(adapters, nullptr);
    const auto close_taps = [&] {
        for (const auto& tap : taps) tap->close();
    };
    for (size_t i = 0; i < adapters; ++i) {
        const CardConfig& card = bench.cards[i];
        if (card.cable != CableKind::Tap) continue;
        for (size_t j = 0; j < i && !tap_of[i]; ++j)
            if (tap_of[j] && bench.cards[j].tap_name == card.tap_name) tap_of[i] = tap_of[j];
        if (tap_of[i]) continue;
        auto tap = TapSegment::open(card.tap_name, error);
        if (!tap) {
            close_taps();
            return false;
        }
        tap_of[i] = tap.get();
        taps.push_back(std::move(tap));
    }
    std::shared_ptr<PcapCapture> capture;
    auto pending = std::make_unique<output_target::Target>();
    if (!bench.pcap_path.empty()) {
        const bool looked = PcapCapture::check_target(bench.pcap_path, *pending, error);
        if (looked && start == CaptureStart::Now)
            capture = PcapCapture::create(*pending, clock_epoch_ns(pc), error);
        if (!looked || (start == CaptureStart::Now && !capture)) {
            close_taps();
            return false;
        }
    }

    for (size_t i = 0; i < adapters; ++i)
        if (tap_of[i]) pc.board(i).set_cable(tap_of[i]->make_cable());
    if (capture) watch_all(pc, capture, adapters);
    extras.pc = &pc;
    extras.adapters = adapters;
    if (!bench.pcap_path.empty() && start == CaptureStart::Later) extras.pending_capture = std::move(pending);
    extras.capture = std::move(capture);
    extras.taps = std::move(taps);
    return true;
}

bool start_wire_capture(std::string& error) {
    error.clear();
    if (!extras.pending_capture || !extras.pc) return true;
    std::unique_ptr<output_target::Target> target = std::move(extras.pending_capture);
    std::shared_ptr<PcapCapture> capture = PcapCapture::create(*target, clock_epoch_ns(*extras.pc), error);
    if (!capture) return false;
    watch_all(*extras.pc, capture, extras.adapters);
    extras.capture = std::move(capture);
    return true;
}

const output_target::Target* wire_capture_target() { return extras.pending_capture.get(); }

void detach_wire_extras() { extras.close(); }

const std::string& wire_extras_failure() { return extras.capture_failure; }
