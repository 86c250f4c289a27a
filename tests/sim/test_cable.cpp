// The wire's arithmetic and the two simple cables.
#include <gtest/gtest.h>
#include <string_view>
#include <vector>
#include "sim/cable.h"

namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(CableCrc, KnownValues) {
    EXPECT_EQ(ethernet_crc32({}), 0x00000000u);
    EXPECT_EQ(ethernet_crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(ethernet_crc32(bytes_of("a")), 0xE8B7BE43u);
    // A frame followed by its FCS (least significant byte first) leaves the residue.
    auto frame = bytes_of("The quick brown fox jumps over the lazy dog");
    const uint32_t fcs = ethernet_crc32(frame);
    EXPECT_EQ(fcs, 0x414FA339u);
    for (int k = 0; k < 4; ++k) frame.push_back(uint8_t(fcs >> (8 * k)));
    EXPECT_EQ(ethernet_crc32(frame), 0x2144DF1Cu);
}

TEST(CableKinds, PlugReflectsNoneDoesNot) {
    const std::vector<uint8_t> frame(64, 0x5A);
    struct Case {
        CableKind kind;
        bool reflects;
        LinkPartner partner;
    };
    for (const Case c :
         {Case{CableKind::Plug, true, LinkPartner::Mirror}, Case{CableKind::None, false, LinkPartner::None},
          Case{CableKind::Tap, false, LinkPartner::None}}) {
        auto cable = make_cable(c.kind);
        EXPECT_EQ(cable->transmit(frame, 0, 1000), c.reflects);
        EXPECT_EQ(cable->partner(), c.partner);
        cable->poll(5000);   // nothing to bring in
    }
}

}   // namespace
