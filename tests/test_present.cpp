// In-process tests of the raster expansion: picture sizes, the pixels of
// every expansion kind, scaling, and the window titles.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "device/display.h"
#include "disphw.h"
#include "present.h"
#include "support/rng.h"

namespace {

struct Present : ::testing::Test {
    void SetUp() override {
        disphw_init();
        display_gfx_mode(255);
        present_set_scale(2);
        display_fb_enter(nullptr);
    }
    int w = 0, h = 0;
    std::vector<uint32_t> frame() {
        present_size(&w, &h);
        std::vector<uint32_t> px(static_cast<size_t>(w) * h, 0xDEADBEEF);
        present_frame(px.data());
        return px;
    }
};

void fill_random(int bytes, uint32_t seed) {
    rk6test::rng g{seed};
    for (int i = 0; i < bytes; i++) display_fb[i] = static_cast<uint8_t>(g.next() >> 8);
}

// Every output pixel must equal want(X, Y); the first differences are shown.
::testing::AssertionResult picture_is(const std::vector<uint32_t> &px, int w, int h,
                                      const std::function<uint32_t(int, int)> &want) {
    int bad = 0;
    std::string msg;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint32_t got = px[static_cast<size_t>(y) * w + x], exp = want(x, y);
            if (got != exp && bad++ < 5) {
                char b[96];
                std::snprintf(b, sizeof b, " (%d,%d) got %06x want %06x;", x, y, got, exp);
                msg += b;
            }
        }
    if (!bad) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " pixels differ:" << msg;
}

TEST_F(Present, SizesByKindAndScale) {
    struct row {
        int mode, scale, w, h;
    };
    const row rows[] = {
        {255, 2, 1280, 960}, {255, 1, 640, 480},  {255, 4, 2560, 1920}, {7, 3, 1920, 1440},
        {7, 1, 640, 480},    {0, 4, 1024, 768},   {1, 1, 1024, 768},    {2, 2, 1024, 768},
        {255, 0, 640, 480},  {255, -3, 640, 480}, {255, 9, 2560, 1920}, {5, 9, 1024, 768},
    };
    for (const row &r : rows) {
        display_gfx_mode(r.mode);
        present_set_scale(r.scale);
        present_size(&w, &h);
        EXPECT_EQ(w, r.w) << "mode " << r.mode << " scale " << r.scale;
        EXPECT_EQ(h, r.h) << "mode " << r.mode << " scale " << r.scale;
        // The raster kind the server keeps for the frame period: 1024 x 768
        // for every mode but the console and mode 7.
        EXPECT_EQ(disphw_raster(), r.mode == 255 || r.mode == 7 ? 0 : 1) << "mode " << r.mode;
    }
}

TEST_F(Present, ConsoleShowsCellColoursScaled) {
    display_gfx_pixel(0, 0, 1);
    display_gfx_pixel(639, 479, 1);
    auto px = frame();
    ASSERT_EQ(w, 1280);
    EXPECT_EQ(px[0], 0x00B6B6AAu);
    EXPECT_EQ(px[1], 0x00B6B6AAu);
    EXPECT_EQ(px[1280], 0x00B6B6AAu);
    EXPECT_EQ(px[1281], 0x00B6B6AAu);
    EXPECT_EQ(px[2], 0u);
    EXPECT_EQ(px.back(), 0x00B6B6AAu);

    // Cell colours come from the tile planes; the engine reads them the same way.
    for (int i = 0; i < DISPLAY_TILE_BYTES; i++) {
        display_tile_fg[i] = static_cast<uint8_t>(i * 7);
        display_tile_bg[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    fill_random(DISPLAY_CONSOLE_BYTES, 1);
    for (int s : {1, 2, 3}) {
        present_set_scale(s);
        px = frame();
        EXPECT_TRUE(picture_is(px, w, h, [&](int x, int y) {
            return static_cast<uint32_t>(display_gfx_getpixel(x / s, y / s));
        })) << "scale " << s;
    }
}

TEST_F(Present, Mode7DoublesEachPixel) {
    display_gfx_mode(7);
    fill_random(38400, 2);
    for (int s : {1, 2}) {
        present_set_scale(s);
        auto px = frame();
        ASSERT_EQ(w, 640 * s);
        EXPECT_TRUE(picture_is(px, w, h, [&](int x, int y) {
            return static_cast<uint32_t>(display_gfx_getpixel(x / (2 * s), y / (2 * s)));
        })) << "scale " << s;
    }
}

TEST_F(Present, WideFourBitKindsHaveBlackBorders) {
    struct row {
        int mode, xdiv, bytes;
    };
    for (const row &r : {row{1, 3, 40960}, row{2, 6, 20480}, row{4, 3, 40960}}) {
        display_gfx_mode(r.mode);
        for (int i = 0; i < 16; i++) display_gfx_pal(i, 15 - i); // not the default order
        fill_random(r.bytes, 3);
        present_set_scale(4); // not applied to the 256-line modes
        auto px = frame();
        ASSERT_EQ(w, 1024);
        EXPECT_TRUE(picture_is(px, w, h, [&](int x, int y) -> uint32_t {
            if (x < 32 || x >= 992) return 0;
            return static_cast<uint32_t>(display_gfx_getpixel((x - 32) / r.xdiv, y / 3));
        })) << "mode " << r.mode;
    }
}

TEST_F(Present, FiveToEightBlend) {
    display_gfx_mode(0);
    // Bits 1 0 1 1 0 in group 0 (byte 0), group 1 (across bytes 0 and 1) and
    // group 127 (the last five bits of the row), on source row 5.
    auto set_bit = [](int x, int y) { display_fb[y * 80 + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); };
    for (int g : {0, 1, 127})
        for (int k : {0, 2, 3}) set_bit(g * 5 + k, 5);
    // Group 2 all set, group 3 all clear.
    for (int k = 0; k < 5; k++) set_bit(10 + k, 5);
    const uint32_t want[8] = {0xFFFFFF, 0x919155, 0x000000, 0xB6B6AA, 0xFFFFFF, 0xFFFFFF, 0x484855, 0x000000};
    auto px = frame();
    ASSERT_EQ(w, 1024);
    ASSERT_EQ(h, 768);
    for (int y = 15; y < 18; y++) // source row 5 on output rows 15..17
        for (int g : {0, 1, 127})
            for (int k = 0; k < 8; k++)
                EXPECT_EQ(px[y * 1024 + g * 8 + k], want[k]) << "row " << y << " group " << g << " pixel " << k;
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(px[15 * 1024 + 16 + k], 0xFFFFFFu);
        EXPECT_EQ(px[15 * 1024 + 24 + k], 0u);
        EXPECT_EQ(px[14 * 1024 + k], 0u);
        EXPECT_EQ(px[18 * 1024 + k], 0u);
    }
    // The palette's ink and paper: equal bits give their colour unblended.
    display_gfx_pal(1, 1); // red ink
    display_gfx_pal(0, 4); // blue paper
    px = frame();
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(px[15 * 1024 + 16 + k], 0xFF0000u);
        EXPECT_EQ(px[15 * 1024 + 24 + k], 0x0000FFu);
    }
}

TEST_F(Present, PaletteChangesShowAndRemapsWaitForApply) {
    display_gfx_mode(1);
    display_gfx_rect(0, 0, 319, 255, 2);
    auto px = frame();
    EXPECT_EQ(px[100 * 1024 + 500], 0xFFFF00u); // logical 2 is yellow in mode 1
    display_gfx_pal(2, 4);
    px = frame();
    EXPECT_EQ(px[100 * 1024 + 500], 0x0000FFu);
    ASSERT_EQ(display_gfx_remap(2, 0x00FF00), 0);
    px = frame();
    EXPECT_EQ(px[100 * 1024 + 500], 0x0000FFu);
    ASSERT_EQ(display_gfx_remap_apply(), 0);
    px = frame();
    EXPECT_EQ(px[100 * 1024 + 500], 0x00FF00u);
}

TEST_F(Present, TitlesNameTheMode) {
    EXPECT_STREQ(present_mode_name(), "Rookwell - console");
    const std::pair<int, const char *> rows[] = {
        {0, "Rookwell - MODE 0 (640x256)"}, {3, "Rookwell - MODE 3 (640x256)"}, {4, "Rookwell - MODE 4 (320x256)"},
        {5, "Rookwell - MODE 5 (160x256)"}, {7, "Rookwell - MODE 7 (320x240)"},
    };
    for (auto [mode, title] : rows) {
        display_gfx_mode(mode);
        EXPECT_STREQ(present_mode_name(), title);
    }
}

// Every output pixel of every kind and scale is the colour the engine reads
// back for the source pixel it covers (the 5-to-8 blend has its own test).
TEST(PresentPaths, EveryKindAndScaleRepeatsItsSourcePixels) {
    struct kind {
        int mode, xdiv, ydiv, border; // output pixels per source pixel at scale 1
    };
    rk6test::rng g{99};
    disphw_init();
    for (const kind k : {kind{255, 1, 1, 0}, kind{7, 2, 2, 0}, kind{1, 3, 3, 32}, kind{2, 6, 3, 32}}) {
        display_gfx_mode(k.mode);
        display_fb_enter(nullptr);
        for (int i = 0; i < DISPLAY_FB_BYTES; i++) display_fb[i] = static_cast<uint8_t>(g.next());
        for (int i = 0; i < DISPLAY_TILE_BYTES; i++) {
            display_tile_fg[i] = static_cast<uint8_t>(g.next());
            display_tile_bg[i] = static_cast<uint8_t>(g.next());
        }
        for (int i = 0; i < 16; i++) display_gfx_pal(i, g.in(0, 15));
        for (int scale = 1; scale <= 4; scale++) {
            present_set_scale(scale);
            int w, h;
            present_size(&w, &h);
            const int s = k.border ? 1 : scale; // the 256-line kinds are not scaled
            std::vector<uint32_t> px(static_cast<size_t>(w) * h, 0xDEADBEEF);
            present_frame(px.data());
            int bad = 0;
            std::string first;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    const bool border = x < k.border || x >= w - k.border;
                    const uint32_t want = border ? 0
                                                 : static_cast<uint32_t>(display_gfx_getpixel(
                                                       (x - k.border) / (k.xdiv * s), y / (k.ydiv * s)));
                    if (px[static_cast<size_t>(y) * w + x] != want && !bad++)
                        first = " first at " + std::to_string(x) + "," + std::to_string(y);
                }
            EXPECT_EQ(bad, 0) << "mode " << k.mode << " scale " << scale << first;
        }
    }
}

} // namespace
