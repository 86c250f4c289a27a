// The TAP cable over a stand-in for the host's interface: a SOCK_SEQPACKET socket pair
// carries one frame per read and write, as a TAP descriptor does, without privilege.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "sim/tap_cable.h"
#include "support/test_names.h"
#include "test_wx7300_driver.h"

namespace {

// The host's end of the stand-in.
class FakeHost {
public:
    FakeHost() {
        int fds[2] = {-1, -1};
        ok_ = ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0;
        host_ = fds[0];
        segment = TapSegment::over_descriptor(fds[1], "fake0");
    }
    ~FakeHost() { close_host(); }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    bool ok() const { return ok_; }
    void send(const std::vector<uint8_t>& frame) {
        ASSERT_EQ(::write(host_, frame.data(), frame.size()), ssize_t(frame.size()));
    }
    std::vector<std::vector<uint8_t>> received() {
        std::vector<std::vector<uint8_t>> frames;
        std::vector<uint8_t> buf(70000);
        for (;;) {
            const ssize_t n = ::read(host_, buf.data(), buf.size());
            if (n <= 0) return frames;   // nothing more, or the segment's end closed
            frames.emplace_back(buf.begin(), buf.begin() + n);
        }
    }
    void close_host() {
        if (host_ >= 0) ::close(host_);
        host_ = -1;
    }

    std::shared_ptr<TapSegment> segment;

private:
    int host_ = -1;
    bool ok_ = false;
};

// A chip on the segment, its receiver open to everything.
struct TapChip {
    explicit TapChip(TapSegment& segment) {
        d.board.set_cable(segment.make_cable());
        d.write(0x05, 0x03);   // receiver on, promiscuous
    }
    // Time passes with the cable looked at, as the PC does at its interrupt points.
    void run_for(uint64_t ns) {
        const uint64_t end = d.now + ns;
        while (d.now < end) {
            d.board.poll(d.now);
            d.advance(10'000);
        }
    }
    std::vector<WireRecord> arrivals() const {
        std::vector<WireRecord> rx;
        for (const WireRecord& w : d.wire)
            if (w.direction == WireDirection::Rx) rx.push_back(w);
        return rx;
    }
    ChipDriver d;
};

void force_100_full(ChipDriver& d) { d.phy_write(0, 0x2100); }   // no echo: only the cable answers

std::vector<uint8_t> host_frame(size_t length, uint8_t fill) {
    std::vector<uint8_t> f(length, fill);
    for (size_t i = 0; i < 6; ++i) f[i] = 0xFF;
    return f;
}

TEST(TapCable, FramesSentReachTheHostWithoutTheirFcs) {
    FakeHost host;
    ASSERT_TRUE(host.ok());
    TapChip a(*host.segment);
    force_100_full(a.d);
    EXPECT_EQ(a.d.chip.link().mbps, 100u);   // a host's interface negotiates like any station

    a.d.send(pattern_frame(64));
    a.d.settle();
    a.d.send(pattern_frame(1514));
    a.d.settle();

    const auto frames = host.received();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], pattern_frame(64));
    EXPECT_EQ(frames[1], pattern_frame(1514));
    EXPECT_TRUE(a.arrivals().empty());   // nothing comes back by itself
    EXPECT_EQ(host.segment->counters().to_host, 2u);
}

// What the host sends arrives as it would over a wire: padded to the minimum, a correct
// FCS added, and it goes through the receiver as a good frame.
struct FromHostCase {
    size_t length;    // as the host sends it
    size_t on_wire;   // as the receiver gets it
};

std::ostream& operator<<(std::ostream& out, const FromHostCase& c) {
    return out << c.length << " bytes sent, " << c.on_wire << " on the wire";
}

class TapFromHost : public testing::TestWithParam<FromHostCase> {};

TEST_P(TapFromHost, ArrivesPaddedWithACorrectFcs) {
    FakeHost host;
    ASSERT_TRUE(host.ok());
    TapChip a(*host.segment);
    const std::vector<uint8_t> sent = host_frame(GetParam().length, 0x5A);
    host.send(sent);
    a.run_for(2'000'000);   // the longest takes 1.2 ms at 10 Mbit/s

    const auto rx = a.arrivals();
    ASSERT_EQ(rx.size(), 1u);
    std::vector<uint8_t> expected = sent;
    expected.resize(GetParam().on_wire - 4, 0x00);
    EXPECT_EQ(rx[0].bytes, with_fcs(expected));

    const Received r = a.d.receive();
    EXPECT_EQ(r.status_word, 0x4001);   // ready, broadcast, no CRC error
    EXPECT_EQ(r.length, GetParam().on_wire);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TapFromHost,
                         testing::Values(FromHostCase{42, 64},   // an ARP request's size
                                         FromHostCase{60, 64}, FromHostCase{61, 65},
                                         FromHostCase{1514, 1518}),
                         [](const testing::TestParamInfo<FromHostCase>& i) {
                             return "sent_" + std::to_string(i.param.length);
                         });

// A burst from the host takes the wire one frame after the other at the link's rate, in
// order: each arrives a whole frame's time (preamble, frame, FCS) and a gap after the one
// before. The host is read only as the wire has room, so the rest of the burst waits in
// the interface, not in the simulator.
TEST(TapCable, HostBurstTakesTheWireInOrderAtItsRate) {
    struct Case {
        uint16_t phy_control;   // the link: 100 or 10 Mbit/s
        size_t length;          // as the host sends it
    };
    for (const Case c : {Case{0x2100, 60}, Case{0x2100, 1514}, Case{0x0100, 60}, Case{0x2100, 20}}) {
        SCOPED_TRACE("PHY control " + std::to_string(c.phy_control) + ", " + std::to_string(c.length) +
                     " bytes");
        FakeHost host;
        ASSERT_TRUE(host.ok());
        TapChip a(*host.segment);
        a.d.phy_write(0, c.phy_control);
        a.d.write(0x05, 0x00);      // receiver off: only the arrivals matter here
        constexpr int burst = 40;   // as many long frames as the stand-in holds
        for (int i = 0; i < burst; ++i) host.send(host_frame(c.length, uint8_t(i)));

        const uint64_t byte_ns = a.d.chip.wire_byte_ns();
        const size_t on_wire = std::max<size_t>(c.length, 60) + 4;
        const uint64_t frame_ns = (8 + on_wire) * byte_ns;
        const uint64_t period = frame_ns + 12 * byte_ns;
        const uint64_t t0 = a.d.now;
        a.d.board.poll(t0);
        const uint64_t read_at_once = host.segment->counters().from_host;
        EXPECT_GE(read_at_once, 1u);
        EXPECT_LE(read_at_once, 1 + TapSegment::wire_lookahead_ns / period + 1) << "read ahead of the wire";

        a.run_for(burst * period + 1'000'000);
        EXPECT_EQ(host.segment->counters().from_host, uint64_t(burst));
        const auto rx = a.arrivals();
        ASSERT_EQ(rx.size(), size_t(burst));
        EXPECT_EQ(rx[0].at_ns, t0 + frame_ns) << "the first starts at once";
        for (size_t i = 0; i < rx.size(); ++i) {
            EXPECT_EQ(rx[i].bytes[6], uint8_t(i)) << "arrived out of order";
            if (i > 0) {
                EXPECT_GE(rx[i].at_ns - rx[i - 1].at_ns, period) << "frame " << i;
            }
        }
        // With the cable looked at every 10 us, the wire never waits on the host.
        EXPECT_EQ(rx.back().at_ns, t0 + frame_ns + (burst - 1) * period);
    }
}

// Two chips on one clock, looked at together as the PC's interrupt points do.
void run_together(TapChip& a, TapChip& b, uint64_t ns) {
    const uint64_t end = a.d.now + ns;
    while (a.d.now < end) {
        a.d.board.poll(a.d.now);
        b.d.board.poll(b.d.now);
        a.d.advance(10'000);
        b.d.advance(10'000);
    }
}

TEST(TapCable, AdaptersOnOneInterfaceShareItLikeAHub) {
    FakeHost host;
    ASSERT_TRUE(host.ok());
    TapChip a(*host.segment);
    TapChip b(*host.segment);
    force_100_full(a.d);
    force_100_full(b.d);
    b.d.now = a.d.now;

    a.d.send(pattern_frame(64));
    run_together(a, b, 100'000);
    EXPECT_EQ(host.received().size(), 1u);
    EXPECT_TRUE(a.arrivals().empty());   // not back to its sender
    ASSERT_EQ(b.arrivals().size(), 1u);
    EXPECT_EQ(b.arrivals()[0].bytes, with_fcs(pattern_frame(64)));

    host.send(host_frame(60, 0x11));
    run_together(a, b, 100'000);
    EXPECT_EQ(host.segment->counters().from_host, 1u);   // read once, for both
    EXPECT_EQ(a.arrivals().size(), 1u);
    EXPECT_EQ(b.arrivals().size(), 2u);
}

TEST(TapCable, NothingBeyondTheFcsIsNotSentAndNothingBreaks) {
    FakeHost host;
    ASSERT_TRUE(host.ok());
    TapChip a(*host.segment);
    force_100_full(a.d);
    // CRC and padding off, a 3-byte frame: the wire carries 3 bytes, "FCS" and all.
    a.d.send(std::vector<uint8_t>{1, 2, 3}, 0x06);
    a.d.settle();
    EXPECT_TRUE(host.received().empty());
    EXPECT_EQ(host.segment->counters().to_host_failed, 1u);
}

TEST(TapCable, ClosedOrGoneHostCarriesNothing) {
    // A socket whose peer is gone raises SIGPIPE on a write, as a TAP never does.
    struct IgnoreSigpipe {
        IgnoreSigpipe() { previous = std::signal(SIGPIPE, SIG_IGN); }
        ~IgnoreSigpipe() { std::signal(SIGPIPE, previous); }
        void (*previous)(int);
    } ignore;
    FakeHost host;
    ASSERT_TRUE(host.ok());
    TapChip a(*host.segment);
    force_100_full(a.d);

    host.close_host();   // the far end goes: end of file
    a.run_for(200'000);
    a.d.send(pattern_frame(64));   // a write to nobody fails quietly
    a.d.settle();
    EXPECT_EQ(host.segment->counters().to_host_failed, 1u);
    EXPECT_EQ(host.segment->counters().from_host, 0u);

    host.segment->close();
    EXPECT_FALSE(host.segment->is_open());
    a.d.send(pattern_frame(64));
    a.d.settle();
    a.run_for(200'000);
    EXPECT_EQ(host.segment->counters().to_host_failed, 1u);
    EXPECT_TRUE(a.arrivals().empty());
}

TEST(TapCable, ChipKeepsAnIdleCableWhenEverythingElseLetsGo) {
    // The chip owns its cable and the cable its segment: dropping every other reference
    // (as detaching does) while the chip lives leaves a cable that carries nothing.
    FakeHost host;
    ASSERT_TRUE(host.ok());
    auto a = std::make_unique<TapChip>(*host.segment);
    force_100_full(a->d);
    host.segment->close();
    host.segment.reset();
    a->d.send(pattern_frame(64));
    a->d.settle();
    a->run_for(100'000);
    EXPECT_TRUE(host.received().empty());
    EXPECT_TRUE(a->arrivals().empty());
    a.reset();
}

struct BadName {
    const char* name;
};

std::ostream& operator<<(std::ostream& out, const BadName& b) { return out << '"' << b.name << '"'; }

class TapNameRefused : public testing::TestWithParam<BadName> {};

TEST_P(TapNameRefused, BeforeAnythingIsOpened) {
    std::string error;
    EXPECT_EQ(TapSegment::open(GetParam().name, error), nullptr);
    EXPECT_EQ(error, "cable=tap:" + std::string(GetParam().name) + ": \"" + GetParam().name +
                         "\" is not a usable interface name (1 to 15 characters, none of / : % or blanks)");
}

INSTANTIATE_TEST_SUITE_P(Names, TapNameRefused,
                         testing::Values(BadName{""}, BadName{"sixteen-chars-xx"}, BadName{"a/b"},
                                         BadName{"tap:1"}, BadName{"tap%d"}, BadName{"a b"}, BadName{"."},
                                         BadName{".."}),
                         PrintedCaseName());

}   // namespace
