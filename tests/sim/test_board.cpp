// The card owns its cable: the chip's wire reaches whichever cable the board has plugged in
// now, and the cable's far end reaches the chip. (The EEPROM, the card's too, is tested
// with the chip's window.)
#include <gtest/gtest.h>
#include "sim/board.h"
#include "test_wx7300_driver.h"

namespace {

// A cable to a station that answers nothing but can be told to send: it says when it is
// polled and when it is let go.
class RecordingCable final : public Cable {
public:
    explicit RecordingCable(bool& gone) : gone_(gone) {}
    ~RecordingCable() override { gone_ = true; }
    bool transmit(std::span<const uint8_t> frame, uint64_t, uint64_t) override {
        heard.emplace_back(frame.begin(), frame.end());
        return false;
    }
    void poll(uint64_t now_ns) override { polls.push_back(now_ns); }
    LinkPartner partner() const override { return LinkPartner::Station; }
    void send_to_card(std::span<const uint8_t> frame_with_fcs, uint64_t at_ns) {
        endpoint_->receive_from_cable(frame_with_fcs, at_ns);
    }

    std::vector<std::vector<uint8_t>> heard;
    std::vector<uint64_t> polls;

private:
    bool& gone_;
};

struct CountingListener final : DeviceListener {
    void device_changed() override { ++changes; }
    int changes = 0;
};

std::vector<uint8_t> with_fcs(std::vector<uint8_t> frame) {
    const uint32_t fcs = ethernet_crc32(frame);
    for (int k = 0; k < 4; ++k) frame.push_back(uint8_t(fcs >> (8 * k)));
    return frame;
}

TEST(Wx7300Board, ACableChangedLaterCarriesTheWireBothWaysAndUnpluggingLetsItGo) {
    ChipDriver d;   // a loopback plug, which needs no polling
    CountingListener listener;
    d.board.set_listener(&listener);
    EXPECT_FALSE(d.board.polled());
    EXPECT_TRUE(d.chip.link().up);

    bool gone = false;
    auto owned = std::make_unique<RecordingCable>(gone);
    RecordingCable& cable = *owned;
    d.board.set_cable(std::move(owned));
    EXPECT_EQ(listener.changes, 1) << "the PC must look at the board's cable again";
    EXPECT_TRUE(d.board.polled());
    EXPECT_EQ(&d.board.cable(), &cable);
    d.board.poll(d.now);
    EXPECT_EQ(cable.polls, std::vector<uint64_t>{d.now});

    d.phy_write(0, 0x1000);   // negotiates 100 full with the station: no transceiver echo
    d.write(0x05, 0x03);      // receiver on, promiscuous
    d.send(pattern_frame(64));
    d.settle();
    ASSERT_EQ(cable.heard.size(), 1u);
    EXPECT_EQ(cable.heard[0].size(), 68u) << "the frame with its FCS";
    EXPECT_EQ(d.read(0x06), 0) << "a station does not send the frame back";

    cable.send_to_card(with_fcs(pattern_frame(80)), d.now + 1000);
    d.settle();
    EXPECT_EQ(d.read(0x06), 1) << "the far end's frame reaches the chip's receiver";

    d.board.set_cable(nullptr);
    EXPECT_TRUE(gone);
    EXPECT_FALSE(d.board.polled());
    EXPECT_FALSE(d.chip.link().up);
    EXPECT_EQ(d.board.cable().partner(), LinkPartner::None);
    d.board.set_listener(nullptr);
}

}   // namespace
