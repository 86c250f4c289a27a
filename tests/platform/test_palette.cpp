// The PC colours on 256-colour terminals: each table entry is recomputed from the PC's
// colour rule and from the palette's own definition.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/palette.h"

namespace {

struct Rgb {
    int r, g, b;
};

// The 256-colour palette's fixed part: the 6x6x6 cube at 16-231, the grey ramp at 232-255.
Rgb palette_rgb(int index) {
    static constexpr int LEVELS[6] = {0, 95, 135, 175, 215, 255};
    if (index >= 232) {
        const int level = 8 + 10 * (index - 232);
        return {level, level, level};
    }
    const int n = index - 16;
    return {LEVELS[n / 36], LEVELS[(n / 6) % 6], LEVELS[n % 6]};
}

// The PC's text colours: each of red, green and blue 0xAA when its bit is set, plus 0x55
// for the bright half; brown, the one exception, has half green instead of dark yellow.
Rgb pc_rgb(int colour) {
    const int bright = (colour & 8) ? 0x55 : 0;
    Rgb c{(colour & 4) ? 0xAA : 0, (colour & 2) ? 0xAA : 0, (colour & 1) ? 0xAA : 0};
    if (colour == 6) c.g = 0x55;
    return {c.r + bright, c.g + bright, c.b + bright};
}

int squared_distance(Rgb a, Rgb b) {
    return (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
}

struct Nearest {
    int index;
    int distance;
    int runner_up_distance;   // the best distance among all the other entries
};

// Over entries 16-255 in order; a later entry wins only when strictly nearer, so on equal
// distance the lower index is kept.
Nearest nearest_fixed_entry(Rgb want) {
    Nearest best{-1, 1 << 30, 1 << 30};
    for (int index = 16; index <= 255; ++index) {
        const int d = squared_distance(want, palette_rgb(index));
        if (d < best.distance) {
            best.runner_up_distance = best.distance;
            best.distance = d;
            best.index = index;
        } else if (d < best.runner_up_distance) {
            best.runner_up_distance = d;
        }
    }
    return best;
}

TEST(Palette256, PaletteDefinitionAsTerminalsHaveIt) {
    // A few well-known entries, so that the definition above is the terminals' one.
    const struct {
        int index;
        Rgb rgb;
    } known[] = {{16, {0, 0, 0}},    {21, {0, 0, 255}},      {46, {0, 255, 0}},
                 {196, {255, 0, 0}}, {231, {255, 255, 255}}, {130, {175, 95, 0}},
                 {232, {8, 8, 8}},   {244, {128, 128, 128}}, {255, {238, 238, 238}}};
    for (const auto& k : known) {
        const Rgb got = palette_rgb(k.index);
        EXPECT_EQ(squared_distance(got, k.rgb), 0) << k.index;
    }
}

TEST(Palette256, EachPcColourHasItsNearestFixedEntry) {
    for (int colour = 0; colour < 16; ++colour) {
        const PcColour256& entry = pc_colours_256[colour];
        const Rgb pc = pc_rgb(colour);
        EXPECT_EQ(entry.r, pc.r) << "PC colour " << colour;
        EXPECT_EQ(entry.g, pc.g) << "PC colour " << colour;
        EXPECT_EQ(entry.b, pc.b) << "PC colour " << colour;

        const Nearest n = nearest_fixed_entry({entry.r, entry.g, entry.b});
        EXPECT_EQ(entry.index, n.index) << "PC colour " << colour;
        // No tie anywhere: the tie rule never decides an entry.
        EXPECT_LT(n.distance, n.runner_up_distance) << "PC colour " << colour;
    }
}

TEST(Palette256, ColoursStayApartAndOutOfTheThemedSixteen) {
    for (int a = 0; a < 16; ++a) {
        EXPECT_GE(pc_colours_256[a].index, 16) << a;
        for (int b = a + 1; b < 16; ++b)
            EXPECT_NE(pc_colours_256[a].index, pc_colours_256[b].index) << a << " " << b;
    }
}

}   // namespace
