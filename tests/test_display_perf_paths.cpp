// The fast paths of drawing and expansion against plain pixel-by-pixel
// references: bitmaps and text in every orientation, scale, clipping and
// colour case, with both store widths of the drawer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/display.h"
#include "support/rng.h"

namespace {

// ---- references -----------------------------------------------------------------------

// Sets pixel (x, y) of buf to colour c by the packing rules, if on the area.
void ref_put(uint8_t *buf, int x, int y, int c) {
    if (x < 0 || x >= display_width(display_exp) || y < 0 || y >= display_area_rows()) return;
    // At 4 bits a pixel, x = 5 falls in byte 20 / 8 = 2; at 1 bit, x = 10 falls in byte 1.
    uint8_t &b = buf[y * display_area_stride() + x * display_cur_bpp() / 8];
    if (display_cur_bpp() == 4) {
        // Even x takes the high nibble, so the left pixel of a pair comes first.
        const int shift = x & 1 ? 0 : 4;
        // Only the low four bits of a colour count here: 17 is stored as 1, and the neighbour's
        // nibble is kept.
        b = static_cast<uint8_t>((b & ~(15 << shift)) | (c & 15) << shift);
    } else {
        const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
        // At one bit a pixel the whole value is tested, so 16 sets the bit although its low four
        // bits are zero.
        b = static_cast<uint8_t>(c ? b | m : b & ~m);
    }
}

// A bitmap of width x height bits drawn at scale s in orientation o, one
// block at a time: bit h of n is bit (n - 1 - h) mod 8 of byte h / 8.
void ref_blit(uint8_t *buf, long x1, long y1, int width, int height, int s, int fc, int bc, const uint8_t *bm, int o) {
    const bool turned = o == 3 || o == 4;
    // cols and rows count blocks as they appear on the area, so a quarter turn swaps them; n is
    // the number of source bits.
    const long cols = turned ? height : width, rows = turned ? width : height, n = static_cast<long>(width) * height;
    const int W = display_width(display_exp), R = display_area_rows();
    for (long r = 0; r < rows; r++) {
        // Rows of blocks wholly off the area are skipped to save time, while partly visible ones
        // stay for ref_put to clip. With y1 = -10 and s = 4, row 1 covers -6 to -3 and is skipped;
        // row 2 covers -2 to 1 and is drawn.
        if (y1 + (r + 1) * s <= 0 || y1 + r * s >= R) continue;
        for (long c = 0; c < cols; c++) {
            if (x1 + (c + 1) * s <= 0 || x1 + c * s >= W) continue;
            long h;
            // Here h is a source bit index. For a 3x2 bitmap with bits 012/345, orientation 2
            // shows 543/210, orientation 3 shows 25/14/03 (a quarter turn counter-clockwise) and
            // orientation 4 shows 30/41/52 (clockwise).
            switch (o) {
            case 2: h = n - 1 - (r * width + c); break;
            case 3: h = (width - 1 - r) + c * width; break;
            case 4: h = (height - 1L) * width + r - c * width; break;
            default: h = r * width + c; break;
            }
            // The bit position counts back from n, so the order within a byte is plain high-to-low
            // only if n is a multiple of 8. With n = 10, h = 0 and 1 read bits 1 and 0 of byte 0,
            // and h = 2 reads bit 7 of that same byte.
            const int col = (bm[h >> 3] >> ((n - 1 - h) & 7)) & 1 ? fc : bc;
            // A negative colour is transparent: the pixels below stay as they were.
            if (col < 0) continue;
            for (long y = y1 + r * s; y < y1 + (r + 1) * s; y++)
                for (long x = x1 + c * s; x < x1 + (c + 1) * s; x++)
                    ref_put(buf, static_cast<int>(x), static_cast<int>(y), col);
        }
    }
}

// Text, glyph after glyph: each glyph's box by orientation, a missing
// character a box of background. Returns the pen.
int ref_text(uint8_t *buf, int x, int y, int font, int scale, int fc, int bc, const uint8_t *s, int len, int o) {
    int w, h, first, count;
    const uint8_t *f = display_font(nullptr, font, &w, &h, &first, &count);
    if (!f) return -1;
    // A scale of zero or less counts as 1 and an unknown orientation as 0; the text test passes
    // such values on purpose.
    if (scale <= 0) scale = 1;
    if (o < 0 || o > 4) o = 0;
    const long sw = static_cast<long>(scale) * w, sh = static_cast<long>(scale) * h;
    for (int i = 0; i < len; i++) {
        long bx = x, by = y, bw = sw, bh = sh;
        // In orientation 2, (x, y) is the bottom right pixel of the first box: with x = 100 and sw
        // = 8 it covers columns 93 to 100, and the next one 85 to 92. In orientation 3, y lies
        // just below the first box, so y = 100 gives rows 92 to 99.
        switch (o) {
        case 1: by = y + i * sh; break;
        case 2: bx = x + 1 - (i + 1) * sw, by = y + 1 - sh; break;
        case 3: by = y - (i + 1) * sw, bw = sh, bh = sw; break;
        case 4: bx = x + 1 - sh, by = y + i * sw, bw = sh, bh = sw; break;
        default: bx = x + i * sw; break;
        }
        if (s[i] >= first && s[i] < first + count) {
            // Glyphs follow a four-byte header, w * h / 8 bytes each: in a 5x8 font starting at
            // 65, character 66 begins at offset 4 + 5 = 9.
            ref_blit(buf, bx, by, w, h, scale, fc, bc, f + 4 + (s[i] - first) * (w * h / 8), o);
        } else if (bc >= 0) {
            const long right = std::min(bx + bw, static_cast<long>(display_width(display_exp)));
            for (long py = std::max(by, 0L); py < std::min(by + bh, static_cast<long>(display_area_rows())); py++)
                for (long px = std::max(bx, 0L); px < right; px++)
                    ref_put(buf, static_cast<int>(px), static_cast<int>(py), bc);
        }
    }
    // Only orientations 0 and 2 move the returned pen; the others advance along y, and x comes
    // back unchanged.
    return o == 0 ? x + len * static_cast<int>(sw) : o == 2 ? x - len * static_cast<int>(sw) : x;
}

// ---- random cases -----------------------------------------------------------------------

using rk6test::rng;

// A place along an axis of `size`: near the edges, on the area, or far out.
int place(rng &g, int size) {
    switch (g.in(0, 3)) {
    case 0: return g.in(-40, size + 40);
    case 1: return g.in(-3000, 3000);
    case 2: return g.in(-5, 5) + (g.in(0, 1) ? 0 : size);
    default: return g.in(-32768, 32767);
    }
}

int colour(rng &g) {
    // One draw in ten gives -1 and one in ten another negative value; the rest reach 17, past the
    // four-bit range.
    const int k = g.in(0, 9);
    return k == 0 ? -1 : k == 1 ? -g.in(2, 100) : g.in(0, 17);
}

struct PerfPaths : ::testing::TestWithParam<bool> {
    void SetUp() override {
        display_init({});
        display_fb_enter(nullptr);
        saved = display_wide_stores;
        // If wide stores are off after initialisation, both parameter values run the narrow form.
        display_wide_stores = display_wide_stores && GetParam(); // false: the 16-byte form
    }
    void TearDown() override {
        // The flag is global, so it must be put back before another test reads it.
        display_wide_stores = saved;
        display_font_set(10, nullptr, nullptr);
    }
    bool saved = false;
};

// The first differing byte of the area, or "" when the buffers agree.
std::string first_difference(const uint8_t *want) {
    // Only bytes of the current mode's area are compared, so this must run before the mode
    // changes.
    const int bytes = display_area_stride() * display_area_rows();
    for (int i = 0; i < bytes; i++)
        if (display_fb[i] != want[i])
            return "row " + std::to_string(i / display_area_stride()) + " byte " +
                   std::to_string(i % display_area_stride()) + ": got " + std::to_string(display_fb[i]) + " want " + std::to_string(want[i]);
    return "";
}

TEST_P(PerfPaths, BitmapsMatchTheBlockByBlockDrawing) {
    rng g{12345};
    std::vector<uint8_t> want(DISPLAY_FB_BYTES), bm;
    for (int mode : {255, 0, 1, 2, 7}) {
        display_gfx_mode(mode);
        const int W = display_width(display_exp), R = display_area_rows();
        for (int t = 0; t < 400; t++) {
            // A random background also exposes writes outside the shape and damage to transparent
            // pixels.
            for (int i = 0; i < DISPLAY_FB_BYTES; i++) display_fb[i] = static_cast<uint8_t>(g.next());
            const int w = g.in(0, 3) ? g.in(1, 40) : g.in(1, 255), h = g.in(0, 3) ? g.in(1, 40) : g.in(1, 255);
            // Bits are packed without row padding and rounded up at the end: 3x3 is 9 bits, hence
            // 2 bytes.
            bm.resize((w * h + 7) / 8);
            for (auto &b : bm) b = static_cast<uint8_t>(g.next());
            const int s = g.in(0, 2) ? g.in(1, 5) : g.in(0, 3) ? g.in(1, 40) : g.in(1, 255);
            const int o = g.in(0, 4), x = place(g, W), y = place(g, R), fc = colour(g), bc = colour(g);
            // The copy must be taken before either side draws, so both start from the same pixels.
            std::memcpy(want.data(), display_fb, DISPLAY_FB_BYTES);
            ref_blit(want.data(), x, y, w, h, s, fc < 0 ? -1 : fc, bc < 0 ? -1 : bc, bm.data(), o);
            // The drawer gets the raw negative colours, and must return 0 even if the bitmap lies
            // wholly off the area.
            ASSERT_EQ(display_blit(x, y, w, h, s, fc, bc, bm.data(), o), 0);
            ASSERT_EQ(first_difference(want.data()), "")
                << "mode " << mode << " bitmap " << w << "x" << h << " at " << x << "," << y << " scale " << s
                << " orientation " << o << " colours " << fc << "/" << bc;
        }
    }
}

TEST_P(PerfPaths, TextMatchesTheGlyphByGlyphDrawing) {
    rng g{777};
    // A user font of odd width whose glyph rows do not start on bytes.
    static uint8_t odd[4 + 5 * 8 * 40 / 8];
    // The header holds width 5, height 8, first character 65 and count 40, so characters 65 to 104
    // exist.
    odd[0] = 5, odd[1] = 8, odd[2] = 65, odd[3] = 40;
    for (size_t i = 4; i < sizeof odd; i++) odd[i] = static_cast<uint8_t>(g.next());
    std::vector<uint8_t> want(DISPLAY_FB_BYTES);
    uint8_t s[300];
    for (int mode : {255, 0, 1, 2, 7}) {
        display_gfx_mode(mode);
        ASSERT_EQ(display_font_set(10, odd, nullptr), 0);
        const int W = display_width(display_exp), R = display_area_rows();
        for (int t = 0; t < 400; t++) {
            for (int i = 0; i < DISPLAY_FB_BYTES; i++) display_fb[i] = static_cast<uint8_t>(g.next());
            const int len = g.in(0, 3) ? g.in(0, 30) : g.in(0, 300);
            // A quarter of the characters come from the full byte range, which exercises the
            // missing-character box.
            for (int i = 0; i < len; i++) s[i] = static_cast<uint8_t>(g.in(0, 3) ? g.in(32, 126) : g.in(0, 255));
            const int font = g.in(0, 9) ? g.in(1, 9) : 10;
            const int scale = g.in(0, 12) ? (g.in(0, 1) ? g.in(1, 4) : g.in(1, 15)) : g.in(-2, 0);
            const int o = g.in(0, 12) ? g.in(0, 4) : g.in(-2, 7);
            const int x = place(g, W), y = place(g, R), fc = colour(g), bc = colour(g);
            std::memcpy(want.data(), display_fb, DISPLAY_FB_BYTES);
            const int pen = ref_text(want.data(), x, y, font, scale, fc < 0 ? -1 : fc, bc < 0 ? -1 : bc, s, len, o);
            const std::string what = "mode " + std::to_string(mode) + " font " + std::to_string(font) + " scale " +
                                     std::to_string(scale) + " orientation " + std::to_string(o) + " at " +
                                     std::to_string(x) + "," + std::to_string(y) + " colours " + std::to_string(fc) +
                                     "/" + std::to_string(bc) + " length " + std::to_string(len);
            // The pen is checked before the pixels, including the -1 that ref_text returns when
            // there is no font.
            ASSERT_EQ(display_gfx_text(nullptr, x, y, font, scale, fc, bc, s, len, o), pen) << what;
            ASSERT_EQ(first_difference(want.data()), "") << what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StoreWidths, PerfPaths, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Widest" : "Narrow"; });

} // namespace
