// In-process tests of the display engine: modes, palettes, colour mapping,
// ownership of the off-screen buffers, drawing, bitmaps, text and fonts,
// scrolling, copy and merge. No server is involved.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/display.h"
#include "device/fonts.h"

namespace {

// The tests call the engine's display_ functions directly and compare its global buffers, palettes
// and ownership state with tables of expected values. The Display fixture resets that shared state
// before each test, leaving mode 255 and pa as the caller. px() and pixels_are() decode the packed
// pixels themselves, so drawing is not checked with the engine's own reader. draw_pattern() gives
// pixels values that follow from x and y, which lets a scroll, clip or copy be stated as a
// formula. Set the mode first, then the caller with as(), then draw, since packing and target
// depend on both.
requester pa{nullptr, 100}, pb{nullptr, 200};
requester pchild{&pa, 101}; // started by pa
// Two steps away from pa, to show that sharing the owner's drawing buffer stops at direct
// children.
requester pgrand{&pchild, 102};

requester *cur; // the client the test's requests come from
int raster = -1;  // raster kind the engine last asked the hardware for

// Serves as the mode_prepare hook, so a test can see which raster kind a mode change asked for.
int note_raster(int r) {
    raster = r;
    return 0;
}

// Makes who the caller of the requests that follow, as the dispatcher does.
void as(requester *who) {
    cur = who;
    // This settles which buffer the caller draws into. A selection stored earlier may take effect
    // only here, as UncheckedSelectionResolvesLater shows.
    display_fb_enter(who);
}

// The engine's state is global to the process, so whatever one test leaves behind would reach the
// next without this reset.
struct Display : ::testing::Test {
    void SetUp() override {
        display_hooks h{};
        h.mode_prepare = note_raster;
        // The hook is installed again each time because one test initialises the engine with no
        // hooks at all.
        display_init(h);
        // Entering mode 255 clears the whole drawing buffer and ends any buffer ownership an
        // earlier test left.
        display_gfx_mode(255);
        // User fonts belong to the requester that defined them, so each possible definer is
        // released to empty the slots.
        for (requester *p : {&pa, &pb, &pchild, &pgrand}) display_font_release(p);
        display_curcol = 1;
        as(&pa);
    }
};

int area_w() { return display_width(display_exp); }
int area_h() { return display_area_rows(); }

// Colour index stored for pixel (x, y) of a buffer, by the packing rules.
int px(const uint8_t *buf, int x, int y) {
    const int s = display_area_stride();
    // Two pixels share a byte, the even one in the high nibble. With a stride of 160, pixel (3, 1)
    // is the low nibble of byte 161.
    if (display_cur_bpp() == 4) {
        const uint8_t b = buf[y * s + x / 2];
        return x & 1 ? b & 15 : b >> 4;
    }
    // Eight pixels share a byte, the leftmost in bit 7. With a stride of 80, pixel (9, 1) is bit 6
    // of byte 81.
    return (buf[y * s + x / 8] >> (7 - x % 8)) & 1;
}
int px(int x, int y) { return px(display_fb, x, y); }

// Every pixel of the area of buf must equal want(x, y).
::testing::AssertionResult pixels_are(const uint8_t *buf, const std::function<int(int, int)> &want) {
    // Counts all wrong pixels but describes just the first five, so that a wholly wrong picture
    // still gives a readable message. The increment sits behind the comparison and runs on a
    // mismatch alone.
    int bad = 0;
    std::string msg;
    for (int y = 0; y < area_h(); y++)
        for (int x = 0; x < area_w(); x++) {
            const int got = px(buf, x, y), exp = want(x, y);
            if (got != exp && bad++ < 5)
                msg += " (" + std::to_string(x) + "," + std::to_string(y) + ") got " + std::to_string(got) +
                       " want " + std::to_string(exp) + ";";
        }
    if (!bad) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " pixels differ:" << msg;
}
::testing::AssertionResult pixels_are(const std::function<int(int, int)> &want) { return pixels_are(display_fb, want); }

// Fills the drawing buffer with a pattern that differs from pixel to pixel.
int pattern(int x, int y) { return (x * 7 + y * 3 + x / 5) & (display_cur_bpp() == 4 ? 15 : 1); }
// Goes through display_gfx_pixel, so it fills the caller's current target, which need not be the
// shown buffer. The pattern is cut to the mode's depth: at (10, 1) the sum is 70 + 3 + 2 = 75,
// stored as 11 in a 4-bit mode and as 1 in a 1-bit mode.
void draw_pattern() {
    for (int y = 0; y < area_h(); y++)
        for (int x = 0; x < area_w(); x++) display_gfx_pixel(x, y, pattern(x, y));
}

// ---- modes and palettes --------------------------------------------------------

TEST_F(Display, ModesSetGeometryMemoryAndRaster) {
    // ret is the mode's memory in bytes, stride times height: mode 1 gives 160 * 256 = 40960. Mode
    // 255 is the exception, returning 0 while display_gfx_fbsize() reports 80 * 480 = 38400.
    struct row {
        int mode, ret;
        uint16_t w, h, stride;
        uint8_t bpp;
        int raster;
        gexp kind;
    };
    const row rows[] = {
        {0, 20480, 640, 256, 80, 1, 1, EXP_1BPP_5TO8}, {1, 40960, 320, 256, 160, 4, 1, EXP_4BPP_X3},
        {2, 20480, 160, 256, 80, 4, 1, EXP_4BPP_X6},   {3, 20480, 640, 256, 80, 1, 1, EXP_1BPP_5TO8},
        {4, 40960, 320, 256, 160, 4, 1, EXP_4BPP_X3},  {5, 20480, 160, 256, 80, 4, 1, EXP_4BPP_X6},
        {7, 38400, 320, 240, 160, 4, 0, EXP_4BPP_X2},  {255, 0, 640, 480, 80, 1, 0, EXP_CONSOLE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("mode " + std::to_string(r.mode));
        // A non-zero fill makes both the cleared part and the untouched rest visible afterwards.
        std::memset(display_fb, 0xAA, sizeof display_fb);
        EXPECT_EQ(display_gfx_mode(r.mode), r.ret);
        uint16_t w, h, stride;
        uint8_t bpp, mode;
        display_gfx_geom(&w, &h, &stride, &bpp, &mode);
        EXPECT_EQ(w, r.w);
        EXPECT_EQ(h, r.h);
        EXPECT_EQ(stride, r.stride);
        EXPECT_EQ(bpp, r.bpp);
        EXPECT_EQ(mode, r.mode);
        EXPECT_EQ(display_exp, r.kind);
        EXPECT_EQ(raster, r.raster);
        const int size = r.mode == 255 ? 38400 : r.ret;
        EXPECT_EQ(display_gfx_fbsize(), size);
        // The mode's memory is cleared, the rest of the buffer is left alone.
        const int clear = r.mode == 255 ? DISPLAY_FB_BYTES : r.ret;
        // The first and last bytes stand for the whole cleared range, and the byte just after it
        // shows that clearing stopped in time.
        EXPECT_EQ(display_fb[0], 0);
        EXPECT_EQ(display_fb[clear - 1], 0);
        // A mode that fills the whole buffer has no byte after it, so without this test the check
        // would read past the array.
        if (clear < DISPLAY_FB_BYTES) {
            EXPECT_EQ(display_fb[clear], 0xAA);
        }
    }
}

TEST_F(Display, RefusedModesChangeNothing) {
    ASSERT_EQ(display_gfx_mode(1), 40960);
    // A palette entry that differs from the default, a claimed buffer and a marked byte are set up
    // here, so that a refusal which had already begun the mode change would show.
    display_gfx_pal(5, 2);
    ASSERT_EQ(display_fb_open(&pa, 1, 1), 0);
    display_fb[100] = 0x5A;
    uint8_t pal[16];
    std::memcpy(pal, display_pal, sizeof pal);
    // Besides the gap at 6 and the neighbours of valid modes, these catch a number cut to 8 bits:
    // -1 would become 255 and 256 would become 0, both valid.
    for (int m : {6, 8, -1, 256, 254, 1000}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(display_gfx_mode(m), -1);
        EXPECT_EQ(display_mode_now, 1);
        EXPECT_EQ(display_exp, EXP_4BPP_X3);
        EXPECT_EQ(std::memcmp(pal, display_pal, sizeof pal), 0);
        EXPECT_EQ(display_fb[100], 0x5A);
        EXPECT_EQ(display_fb_owner, &pa);
    }
}

TEST_F(Display, DefaultPalettes) {
    const std::vector<uint8_t> rows[] = {
        {0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF},
        {0x00, 0xE0, 0xFC, 0xFF, 0x00, 0xE0, 0xFC, 0xFF, 0x00, 0xE0, 0xFC, 0xFF, 0x00, 0xE0, 0xFC, 0xFF},
        {0x00, 0xE0, 0x1C, 0xFC, 0x03, 0xE3, 0x1F, 0xFF, 0x00, 0xE0, 0x1C, 0xFC, 0x03, 0xE3, 0x1F, 0xFF},
        {0x00, 0x03, 0x08, 0x0B, 0x14, 0x17, 0x1C, 0x1F, 0xE0, 0xE3, 0xE8, 0xEB, 0xF4, 0xF7, 0xFC, 0xFF},
    };
    const int modes[] = {0, 1, 2, 7, 3, 4, 5};
    // Modes 3, 4 and 5 share the rows of 0, 1 and 2. The last mode set is 5, hence row 2 is what
    // the console must still hold after the loop.
    const int row_of[] = {0, 1, 2, 3, 0, 1, 2};
    for (int i = 0; i < 7; i++) {
        display_gfx_mode(modes[i]);
        EXPECT_EQ(std::vector<uint8_t>(display_pal, display_pal + 16), rows[row_of[i]]) << "mode " << modes[i];
        // A mode change loads the staged palette too, so applying it straight away would change
        // nothing.
        EXPECT_EQ(std::vector<uint8_t>(display_pal_pending, display_pal_pending + 16), rows[row_of[i]]);
    }
    // The console keeps whatever palette was there.
    display_gfx_mode(255);
    EXPECT_EQ(std::vector<uint8_t>(display_pal, display_pal + 16), rows[2]);
}

TEST_F(Display, PaletteTakesPhysicalColourOfTheKind) {
    display_gfx_mode(2);
    display_gfx_pal(1, 9); // 9 mod 8: red
    EXPECT_EQ(display_pal[1], 0xE0);
    EXPECT_EQ(display_pal_pending[1], 0xE0);
    display_gfx_pal(17, 4); // logical mod 16
    // Logical 17 falls on entry 1, and physical 4 is blue.
    EXPECT_EQ(display_pal[1], 0x03);
    display_gfx_mode(7);
    // With 16 physical colours 9 is not reduced, so the same call that gave red in mode 2 gives
    // magenta here.
    display_gfx_pal(1, 9);
    EXPECT_EQ(display_pal[1], 0xE3);
    display_gfx_mode(0);
    display_gfx_pal(1, 1); // allowed in 1-bit modes too
    EXPECT_EQ(display_pal[1], 0xE0);
}

TEST_F(Display, ColourMapping) {
    struct row {
        int mode;
        uint32_t rgb;
        int want;
    };
    // In mode 7 the index is the top bit of red, the top two of green and the top bit of blue:
    // 0x808080 gives 1, 10, 1, which is 13. Modes 1 and 2 search the palette instead; mode 1 has
    // no green, so 0x20FF00 lands on yellow at index 2.
    const row rows[] = {
        {255, 0, 0},         {255, 0x000100, 1},  {255, 0xFF000000, 1}, // console: non-zero is ink
        {0, 0x000001, 1},    {3, 0, 0},                                  // modes 0, 3 alike
        {7, 0x808080, 13},   {7, 0xFFFFFF, 15},   {7, 0x7F3F7F, 0},     // RGB121 from the top bits
        {7, 0x00C000, 6},    {2, 0xFFFF00, 3},    {2, 0x000000, 0},     // nearest; duplicates: lowest
        {2, 0x00E0C0, 6},    {1, 0xFFFFFF, 3},    {1, 0x20FF00, 2},
    };
    for (const row &r : rows) {
        display_gfx_mode(r.mode);
        EXPECT_EQ(display_gfx_map(r.rgb), r.want) << "mode " << r.mode << " colour " << std::hex << r.rgb;
    }
    // Equal distances to red (4) and green (9): the lower index wins, whichever holds which.
    display_gfx_mode(2);
    // All entries become black first, so that red and green each occur once and no duplicate can
    // win the tie.
    for (int i = 0; i < 16; i++) display_gfx_pal(i, 0);
    display_gfx_pal(4, 1);
    display_gfx_pal(9, 2);
    EXPECT_EQ(display_gfx_map(0x808000), 4);
    // The two colours swap places and the answer stays 4, so the index decides and not the colour.
    display_gfx_pal(4, 2);
    display_gfx_pal(9, 1);
    EXPECT_EQ(display_gfx_map(0x808000), 4);
    // Setting the current colour goes through the same mapping and stores the resulting index.
    display_gfx_colour(0x808000);
    EXPECT_EQ(display_gfx_curcol(), 4);
}

TEST_F(Display, RemapStagesAppliesAndResets) {
    // Staging, applying and resetting are refused in the 1-bit modes, including the console.
    display_gfx_mode(0);
    EXPECT_EQ(display_gfx_remap(1, 0xFF0000), -1);
    EXPECT_EQ(display_gfx_remap_apply(), -1);
    EXPECT_EQ(display_gfx_remap_reset(), -1);
    display_gfx_mode(255);
    EXPECT_EQ(display_gfx_remap(1, 0xFF0000), -1);

    display_gfx_mode(1);
    EXPECT_EQ(display_gfx_remap(16, 0), -1);
    EXPECT_EQ(display_gfx_remap(-1, 0), -1);
    // Three bits of red, three of green and two of blue are kept: 001, 010 and 10 make 0x2A.
    ASSERT_EQ(display_gfx_remap(5, 0x204080), 0); // rgb332: red 1, green 2, blue 2
    EXPECT_EQ(display_pal_pending[5], 0x2A);
    EXPECT_EQ(display_pal[5], 0xE0); // nothing shown yet
    // Mapping searches the palette being shown, where black is the nearest to this dark blue until
    // the staged entry is applied.
    EXPECT_EQ(display_gfx_map(0x204080), 0); // nor mapped
    ASSERT_EQ(display_gfx_remap_apply(), 0);
    EXPECT_EQ(display_pal[5], 0x2A);
    EXPECT_EQ(display_gfx_map(0x204080), 5);

    display_gfx_remap(6, 0xFFFFFF);
    display_gfx_mode(1); // a mode change loses the staged entry
    EXPECT_EQ(display_pal_pending[6], 0xFC);
    // Applying now must bring back nothing of the white staged before the mode change.
    display_gfx_remap_apply();
    EXPECT_EQ(display_pal[6], 0xFC);

    // Mode 1 starts with four colours repeated, while the reset gives the eight physical colours
    // twice, so the two cannot be confused.
    ASSERT_EQ(display_gfx_remap_reset(), 0); // plain physical order, not the default row
    const uint8_t bbc[] = {0x00, 0xE0, 0x1C, 0xFC, 0x03, 0xE3, 0x1F, 0xFF};
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(display_pal[i], bbc[i % 8]);
        EXPECT_EQ(display_pal_pending[i], bbc[i % 8]);
    }
    display_gfx_mode(7);
    display_gfx_pal(3, 0);
    ASSERT_EQ(display_gfx_remap_reset(), 0);
    // In mode 7 the physical order has 16 entries, so the changed entry 3 returns to its own
    // colour.
    for (int i = 0; i < 16; i++) EXPECT_EQ(display_pal[i], display_rgb121_rgb332[i]);
}

// ---- buffers and ownership ---------------------------------------------------------

TEST_F(Display, OwnerChildAndOthersDrawIntoTheirBuffers) {
    display_gfx_mode(2);
    // Only 1 and 2 can be claimed. A bad number gives -1, while a valid one held by another client
    // gives -2.
    EXPECT_EQ(display_fb_open(&pa, 1, 3), -1);
    EXPECT_EQ(display_fb_open(&pa, 1, 0), -1);
    ASSERT_EQ(display_fb_open(&pa, 1, 1), 0);
    ASSERT_EQ(display_fb_open(&pa, 1, 1), 0); // again: no change
    EXPECT_EQ(display_fb_open(&pb, 1, 2), -2);
    EXPECT_EQ(display_fb_select(&pb, 1), -1);
    EXPECT_EQ(display_fb_select(&pa, 2), -1); // not claimed
    ASSERT_EQ(display_fb_select(&pa, 1), 0);
    EXPECT_EQ(display_fb_target(), display_fb2);

    // The owner and its direct child draw off screen. A stranger, a grandchild and a request
    // without a client fall back to the shown buffer.
    const std::pair<requester *, uint8_t *> who[] = {
        {&pa, display_fb2}, {&pchild, display_fb2}, {&pb, display_fb}, {&pgrand, display_fb}, {nullptr, display_fb}};
    for (auto [p, buf] : who) {
        as(p);
        EXPECT_EQ(display_fb_target(), buf) << (p ? p->pid : 0);
    }
    // The child draws where the owner draws, but has none of its rights.
    as(&pchild);
    // The call reports success, yet the owner's selection must stay as it was, which the target
    // checked after as(&pa) proves.
    EXPECT_EQ(display_fb_select(&pchild, 0), 0);
    as(&pa);
    EXPECT_EQ(display_fb_target(), display_fb2);
    EXPECT_EQ(display_fb_copy(&pchild, 1, 0), -1);
    // B's failed claim left A's buffers and selection alone.
    EXPECT_EQ(display_fb_owner, &pa);
    // This value stands for buffer 1 claimed and buffer 1 selected. A trace of B's claim on buffer
    // 2 or of the child's selection would change it.
    EXPECT_EQ(display_fb_state, 0x11);
}

TEST_F(Display, GivingBackAndReleasing) {
    display_gfx_mode(1);
    ASSERT_EQ(display_fb_open(&pa, 1, 1), 0);
    ASSERT_EQ(display_fb_open(&pa, 1, 2), 0);
    ASSERT_EQ(display_fb_select(&pa, 1), 0);
    // Giving back a buffer one does not own returns 0 as well, so the result alone cannot tell
    // whether anything was released.
    EXPECT_EQ(display_fb_open(&pb, 0, 1), 0); // not the owner: nothing happens
    EXPECT_TRUE(display_fb_have(1));
    ASSERT_EQ(display_fb_open(&pa, 0, 1), 0);
    // Giving back the selected buffer moves the selection to the shown one, so drawing never goes
    // on in a buffer that is no longer claimed. Ownership lasts while buffer 2 is held.
    EXPECT_EQ(display_fb_selected(), 0);
    EXPECT_EQ(display_fb_target(), display_fb);
    EXPECT_EQ(display_fb_owner, &pa);
    ASSERT_EQ(display_fb_open(&pa, 0, 2), 0);
    EXPECT_EQ(display_fb_owner, nullptr); // the last buffer ends ownership
    EXPECT_EQ(display_fb_open(&pb, 1, 2), 0);
    EXPECT_EQ(display_fb_owner, &pb);

    display_fb_release(&pa); // not the owner
    EXPECT_EQ(display_fb_owner, &pb);
    ASSERT_EQ(display_fb_select(&pb, 2), 0);
    // Releasing a client drops claims, selection and ownership at once, even with a buffer still
    // selected.
    display_fb_release(&pb);
    EXPECT_EQ(display_fb_owner, nullptr);
    EXPECT_EQ(display_fb_state, 0);
    EXPECT_EQ(display_fb_target(), display_fb);
}

TEST_F(Display, UncheckedSelectionResolvesLater) {
    display_gfx_mode(1);
    ASSERT_EQ(display_fb_open(&pa, 1, 1), 0);
    // The low two bits of 5 are 01. Right after the call the target is the shown buffer, and the
    // next entry by the owner resolves those bits to buffer 1.
    ASSERT_EQ(display_fb_select(&pa, 5), 0); // low bits 1, stored unchecked
    EXPECT_EQ(display_fb_target(), display_fb);
    as(&pa);
    EXPECT_EQ(display_fb_target(), display_fb2);
    // The low bits 11 name no buffer, so even after a new entry drawing stays on the shown one.
    ASSERT_EQ(display_fb_select(&pa, 3), 0);
    as(&pa);
    EXPECT_EQ(display_fb_target(), display_fb);
}

TEST_F(Display, ModeChangeEndsOwnershipButKeepsOffscreenContents) {
    display_gfx_mode(1);
    ASSERT_EQ(display_fb_open(&pa, 1, 1), 0);
    ASSERT_EQ(display_fb_select(&pa, 1), 0);
    display_gfx_rect(0, 0, 319, 255, 9);
    display_gfx_mode(2);
    EXPECT_EQ(display_fb_owner, nullptr);
    EXPECT_EQ(display_fb_state, 0);
    EXPECT_EQ(display_fb_target(), display_fb);
    // This is the last byte of mode 1's picture. It lies beyond the 20480 bytes of mode 2 and
    // keeps the two pixels of colour 9 written before the change.
    EXPECT_EQ(display_fb2[40959], 0x99);
    EXPECT_EQ(display_fb_open(&pb, 1, 1), 0);
}

// ---- drawing ---------------------------------------------------------------------------

TEST_F(Display, PixelPackingAndReadBack) {
    struct row {
        int mode, x, y, c, offset;
        uint8_t byte;
        int read; // display_gfx_getpixel afterwards
    };
    const row rows[] = {
        {2, 159, 255, 5, 20479, 0x05, 0xFF00FF},   // last nibble of mode 2, magenta
        {2, 0, 0, 0x17, 0, 0x70, 0xFFFFFF},        // colour 0x17 stores 7
        {1, 3, 1, 2, 161, 0x02, 0xFFFF00},         // odd pixel: low nibble
        {7, 4, 2, 9, 322, 0x90, 0xFF00FF},         // even pixel: high nibble; RGB121 9 is 0xE3
        {0, 9, 1, 2, 81, 0x40, 0xFFFFFF},          // any non-zero colour sets the bit
        {255, 639, 479, 1, 38399, 0x01, 0xB6B6AA}, // console ink
    };
    for (const row &r : rows) {
        SCOPED_TRACE("mode " + std::to_string(r.mode));
        display_gfx_mode(r.mode);
        EXPECT_EQ(display_gfx_pixel(r.x, r.y, r.c), 0);
        // The mode change has cleared the buffer, so the whole byte can be compared and a spill
        // into the neighbouring pixel would show.
        EXPECT_EQ(display_fb[r.offset], r.byte);
        // Reading back widens the palette byte to 8 bits a channel. The console's 0xB6 is 5, 5 and
        // 2 in its 3, 3 and 2 bits, which become 0xB6, 0xB6 and 0xAA.
        EXPECT_EQ(display_gfx_getpixel(r.x, r.y), r.read);
    }
    display_gfx_mode(0);
    display_gfx_pal(1, 1); // shown red, still read back as white
    display_gfx_pixel(5, 5, 1);
    EXPECT_EQ(display_gfx_getpixel(5, 5), 0xFFFFFF);
    EXPECT_EQ(display_gfx_getpixel(6, 5), 0);
    display_gfx_mode(255);
    EXPECT_EQ(display_gfx_getpixel(6, 5), 0);
}

TEST_F(Display, PixelsOutsideAreIgnored) {
    for (int mode : {255, 0, 1, 2, 7}) {
        display_gfx_mode(mode);
        const int w = area_w(), h = area_h();
        // Without a bounds check x = w would land on the first pixel of the next row, and x = -1
        // would fall outside the row's bytes.
        for (auto [x, y] : std::vector<std::pair<int, int>>{{-1, 0}, {w, 0}, {0, -1}, {0, h}, {100000, 5}}) {
            EXPECT_EQ(display_gfx_pixel(x, y, 1), 0);
            // -1 keeps a point outside the area apart from black, which reads as 0.
            EXPECT_EQ(display_gfx_getpixel(x, y), -1) << mode << " " << x << "," << y;
        }
        EXPECT_TRUE(pixels_are([](int, int) { return 0; })) << "mode " << mode;
    }
}

TEST_F(Display, RectanglesAreClippedAndInclusive) {
    struct row {
        int mode, x1, y1, x2, y2, xa, ya, xb, yb; // xa > xb: nothing drawn
    };
    // The rows cover swapped corners, each kind of overhang, rectangles wholly outside, single odd
    // and even pixels, and spans that start and end inside a byte.
    const row rows[] = {
        {2, 10, 5, 3, 1, 3, 1, 10, 5},       {2, -5, -5, 5, 5, 0, 0, 5, 5},
        {2, -20, 3, -1, 9, 1, 0, 0, 0},      {1, 0, 0, 319, 255, 0, 0, 319, 255},
        {1, 1, 0, 1, 0, 1, 0, 1, 0},         {1, 2, 7, 2, 7, 2, 7, 2, 7},
        {0, 3, 2, 12, 2, 3, 2, 12, 2},       {0, 600, 250, 900, 900, 600, 250, 639, 255},
        {255, 7, 0, 8, 479, 7, 0, 8, 479},   {7, 319, 239, 500, 500, 319, 239, 319, 239},
        {7, 30, 300, 40, 400, 1, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("mode " + std::to_string(r.mode) + " rect " + std::to_string(r.x1) + "," + std::to_string(r.y1));
        display_gfx_mode(r.mode);
        draw_pattern();
        // Colour 0x13 is cut to 3 in the 4-bit modes and counts as plain ink in the 1-bit ones.
        // The pattern underneath reveals damage beside the edges.
        EXPECT_EQ(display_gfx_rect(r.x1, r.y1, r.x2, r.y2, 0x13), 0);
        const int c = display_cur_bpp() == 4 ? 3 : 1;
        EXPECT_TRUE(pixels_are([&](int x, int y) {
            return x >= r.xa && x <= r.xb && y >= r.ya && y <= r.yb ? c : pattern(x, y);
        }));
    }
}

TEST_F(Display, BatchesUseCurrentOrMappedColours) {
    display_gfx_mode(2);
    display_gfx_colour(0x00FF00); // 2
    // Three of the five points lie outside. They are skipped without ending the batch, as (2, 3)
    // after them is still drawn.
    const gfx_pt pts[] = {{1, 1}, {-1, 0}, {160, 0}, {2, 3}, {0, 256}};
    EXPECT_EQ(display_gfx_pixels(pts, 5, nullptr), 0);
    const gfx_rc rcs[] = {{10, 10, 11, 11}, {20, 20, 20, 20}, {30, 30, 31, 30}};
    const uint32_t cols[] = {0xFF0000, 0xFF0000, 0x0000FF};
    // With a colour array each rectangle uses its own entry, mapped through the palette, instead
    // of the current colour.
    EXPECT_EQ(display_gfx_rects(rcs, 3, cols), 0);
    EXPECT_EQ(display_gfx_pixels(pts, 0, nullptr), 0);
    // A negative count does nothing and still returns 0.
    EXPECT_EQ(display_gfx_rects(rcs, -4, nullptr), 0);
    EXPECT_TRUE(pixels_are([](int x, int y) {
        if ((x == 1 && y == 1) || (x == 2 && y == 3)) return 2;
        if ((x >= 10 && x <= 11 && y >= 10 && y <= 11) || (x == 20 && y == 20)) return 1;
        if (y == 30 && (x == 30 || x == 31)) return 4;
        return 0;
    }));
}

// Reads the unrotated bitmap pixel (x, y) by the bit order of the engine.
int bm_bit(const std::vector<uint8_t> &bm, int w, int h, int x, int y) {
    // Bytes are taken in order, but the bit within a byte is counted back from the end of the
    // whole bitmap. For 8 x 1 that is plain left to right from bit 7. For 3 x 3, pixel 0 is bit 0
    // of byte 0, pixel 1 is bit 7 of the same byte and pixel 8 is bit 0 of byte 1.
    const int n = w * h, i = y * w + x;
    return (bm[i / 8] >> ((n - 1 - i) % 8)) & 1;
}

TEST_F(Display, BitmapBitOrder) {
    display_gfx_mode(2);
    const uint8_t one[] = {0x80};
    EXPECT_EQ(display_gfx_bitmap(0, 0, 8, 1, 1, 5, -1, one), 0);
    EXPECT_TRUE(pixels_are([](int x, int y) { return x == 0 && y == 0 ? 5 : 0; }));
    // -1 as the ink colour leaves the set pixels alone, just as -1 as the background leaves the
    // clear ones.
    EXPECT_EQ(display_gfx_bitmap(0, 1, 8, 1, 1, -1, 2, one), 0);
    EXPECT_EQ(px(0, 1), 0);
    for (int x = 1; x < 8; x++) EXPECT_EQ(px(x, 1), 2);

    // 3 x 3: N = 9, so bit 0 sits at position 0 of byte 0, bit 8 at position 0 of byte 1.
    display_gfx_mode(2);
    const uint8_t nine[] = {0x01, 0x01};
    EXPECT_EQ(display_gfx_bitmap(0, 0, 3, 3, 1, 1, 0, nine), 0);
    EXPECT_TRUE(pixels_are([](int x, int y) { return (x == 0 && y == 0) || (x == 2 && y == 2) ? 1 : 0; }));
    // Bit 7 of byte 0 belongs to pixel 1 here, (9 - 1 - 1) % 8 = 7, so the dot appears at (1, 0)
    // and not in the corner.
    const uint8_t second[] = {0x80, 0x00};
    display_gfx_bitmap(0, 0, 3, 3, 1, 1, 0, second);
    EXPECT_TRUE(pixels_are([](int x, int y) { return x == 1 && y == 0 ? 1 : 0; }));

    for (int bad : {0, -1}) {
        EXPECT_EQ(display_gfx_bitmap(0, 0, bad, 1, 1, 1, 0, one), -1);
        EXPECT_EQ(display_gfx_bitmap(0, 0, 8, bad, 1, 1, 0, one), -1);
        EXPECT_EQ(display_gfx_bitmap(0, 0, 8, 1, bad, 1, 0, one), -1);
    }
}

TEST_F(Display, BitmapScaleAndClipping) {
    display_gfx_mode(2);
    const uint8_t bits[] = {0xA0}; // 4 x 2: top row 1010, bottom row 0000
    EXPECT_EQ(display_gfx_bitmap(-2, 0, 4, 2, 3, 7, -1, bits), 0);
    // First block covers x -2..0: only column 0 shows; the third covers 4..6.
    EXPECT_TRUE(pixels_are([](int x, int y) { return y < 3 && (x == 0 || (x >= 4 && x <= 6)) ? 7 : 0; }));
    display_gfx_mode(2);
    // The first block covers x 158..160 and y 254..256, so four of its pixels are visible, all
    // ink. Background 1 must not appear.
    EXPECT_EQ(display_gfx_bitmap(158, 254, 4, 2, 3, 7, 1, bits), 0);
    EXPECT_TRUE(pixels_are([](int x, int y) { return x >= 158 && y >= 254 ? (y == 254 || y == 255 ? 7 : 0) : 0; }));

    // Odd start in a 4-bit mode, transparent gaps between the blocks.
    display_gfx_mode(2);
    draw_pattern();
    const uint8_t row8[] = {0xA5};
    // Eight blocks of 3 pixels cover x 3..26, so edges fall on both halves of a byte. 0xA5 sets
    // blocks 0, 2, 5 and 7.
    EXPECT_EQ(display_gfx_bitmap(3, 1, 8, 1, 3, 5, -1, row8), 0);
    EXPECT_TRUE(pixels_are([](int x, int y) {
        const bool in = x >= 3 && x < 27 && y >= 1 && y < 4;
        return in && (0xA5 >> (7 - (x - 3) / 3)) & 1 ? 5 : pattern(x, y);
    }));

    // A 255 x 255 bitmap at scale 255 whose last block row and column start
    // inside the area: only the blocks that reach in are drawn.
    display_gfx_mode(7);
    std::vector<uint8_t> big((255 * 255 + 7) / 8);
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 37 + 11);
    // 254 blocks of 255 pixels are 64770, so x1 is -64670 and y1 is -64720. The last column then
    // starts at x = 100 and the last row at y = 50, while the ones before them fill the space to
    // the left and above.
    const int x1 = 100 - 254 * 255, y1 = 50 - 254 * 255;
    EXPECT_EQ(display_gfx_bitmap(x1, y1, 255, 255, 255, 3, 5, big.data()), 0);
    auto want = [&](int x, int y) { return bm_bit(big, 255, 255, (x - x1) / 255, (y - y1) / 255) ? 3 : 5; };
    EXPECT_TRUE(pixels_are(want));
    EXPECT_EQ(display_gfx_bitmap(32767, 0, 255, 255, 255, 1, 1, big.data()), 0);       // right of the area
    EXPECT_EQ(display_gfx_bitmap(-255 * 255, 0, 255, 255, 255, 1, 1, big.data()), 0);  // just left of it
    EXPECT_EQ(display_gfx_bitmap(0, -255 * 255, 255, 255, 255, 1, 1, big.data()), 0);  // just above it
    // The three calls outside the area returned 0 and must have left the picture as it was.
    EXPECT_TRUE(pixels_are(want));
}

TEST_F(Display, BitmapOrientations) {
    // 3 wide, 2 high (N = 6): rows "110" and "001" as stored.
    const int w = 3, h = 2;
    std::vector<uint8_t> bm = {0};
    // The inverse of bm_bit: the three pixels take bits 5, 4 and 0, so the byte becomes 0x31.
    auto set_bit = [&](int x, int y) { bm[0] |= static_cast<uint8_t>(1 << ((w * h - 1 - (y * w + x)) % 8)); };
    set_bit(0, 0);
    set_bit(1, 0);
    set_bit(2, 1);
    // Drawn image (columns x rows) of each orientation, as the source pixel it shows.
    struct orient {
        int o, cols, rows;
        std::function<int(int, int)> src; // drawn (c, r) -> source bit value
    };
    // The lambdas go from drawn block to source pixel. In orientation 3 the drawn top left shows
    // source (2, 0), the stored top right; in 4 it shows (0, 1), the stored bottom left. Both swap
    // columns and rows. 0 and 1 draw the bitmap unturned.
    const orient os[] = {
        {0, 3, 2, [&](int c, int r) { return bm_bit(bm, w, h, c, r); }},
        {1, 3, 2, [&](int c, int r) { return bm_bit(bm, w, h, c, r); }},
        {2, 3, 2, [&](int c, int r) { return bm_bit(bm, w, h, w - 1 - c, h - 1 - r); }},
        {3, 2, 3, [&](int c, int r) { return bm_bit(bm, w, h, w - 1 - r, c); }}, // counter-clockwise
        {4, 2, 3, [&](int c, int r) { return bm_bit(bm, w, h, r, h - 1 - c); }}, // clockwise
    };
    for (const orient &o : os) {
        SCOPED_TRACE("orientation " + std::to_string(o.o));
        display_gfx_mode(1);
        EXPECT_EQ(display_blit(10, 20, w, h, 2, 6, 1, bm.data(), o.o), 0);
        EXPECT_TRUE(pixels_are([&](int x, int y) {
            const int c = (x - 10) / 2, r = (y - 20) / 2;
            // x and y are tested before c and r, because division rounds towards zero: x = 9 would
            // give column 0 and count as inside.
            if (x < 10 || y < 20 || c >= o.cols || r >= o.rows) return 0;
            return o.src(c, r) ? 6 : 1;
        }));
    }
    // Orientation 2 of a bitmap whose only set bit is the top-left one.
    display_gfx_mode(2);
    const uint8_t tl[] = {0x80, 0x00};
    // The 4 x 4 bitmap covers 8 x 8 pixels at scale 2, and half a turn takes its top left block to
    // x and y 6..7.
    display_blit(0, 0, 4, 4, 2, 3, -1, tl, 2);
    EXPECT_TRUE(pixels_are([](int x, int y) { return x >= 6 && x < 8 && y >= 6 && y < 8 ? 3 : 0; }));
}

// ---- text and fonts ----------------------------------------------------------------------

TEST_F(Display, BuiltInFontsHaveTheirMetricsAndGlyphs) {
    EXPECT_EQ(display_font_count(), 9);
    for (int f = 1; f <= 9; f++) {
        SCOPED_TRACE("font " + std::to_string(f));
        // Font numbers start at 1 and the tables at 0.
        const font_metrics &m = font_metric_table[f - 1];
        int w = 0, h = 0, first = 0, count = 0;
        const uint8_t *d = display_font(cur, f, &w, &h, &first, &count);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d, font_table[f - 1]);
        EXPECT_EQ(w, m.w);
        EXPECT_EQ(h, m.h);
        EXPECT_EQ(first, m.first);
        EXPECT_EQ(count, m.count);
        // Four header bytes come before the glyphs. An 8 x 12 glyph, for example, takes 8 * 12 / 8
        // = 12 bytes.
        EXPECT_EQ(4 + w * h / 8 * count, m.bytes);
        // Every printable ASCII code it covers, and Latin-1 161-255 in the
        // 224-glyph fonts, has ink; the space and no-break space do not.
        const int gb = w * h / 8;
        for (int code = first; code < first + count; code++) {
            bool printable = (code > 32 && code < 127) || (code > 160 && code != 173);
            // Codes 127 to 159 and 173 are neither printable here nor blanks, so nothing is asked
            // of them. The two spaces stay in the check and must be empty.
            if (!printable && code != 32 && code != 160) continue;
            const uint8_t *g = d + 4 + (code - first) * gb;
            bool ink = false;
            for (int i = 0; i < gb; i++) ink |= g[i] != 0;
            EXPECT_EQ(ink, printable) << "code " << code;
        }
    }
    // The lookup accepts null for the values the caller does not want.
    EXPECT_EQ(display_font(cur, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(display_font(cur, 17, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(display_font(cur, -1, nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(Display, TextAdvancesThePenByOrientation) {
    const uint8_t two[] = {'A', 'B'};
    // The result is the pen's x after the text: 10 + 2 glyphs * 8 pixels * scale 2 = 42. No
    // characters leave it at 10, and an unknown font gives -1.
    EXPECT_EQ(display_gfx_text(cur, 10, 0, 1, 2, 1, -1, two, 2, 0), 42);
    EXPECT_EQ(display_gfx_text(cur, 10, 0, 1, 2, 1, -1, two, 0, 0), 10);
    EXPECT_EQ(display_gfx_text(cur, 10, 0, 99, 2, 1, -1, two, 2, 0), -1);

    // Code 10 is below every font's first code: with a background the box is
    // filled, so its place shows; the pen moves on either way.
    struct row {
        int o, x, y, ret;
        int xa, ya, xb, yb; // second glyph's box
    };
    // The returned x stays 100 where the text runs up or down. Orientation 2 starts at the box's
    // bottom right corner and moves left, so its second box ends at 84. Orientation 3 moves up,
    // with 150 just below the first box, and 4 moves down from the top right corner.
    const row rows[] = {
        {0, 100, 50, 132, 116, 50, 131, 73}, // boxes 16 x 24 at scale 2
        {1, 100, 50, 100, 100, 74, 115, 97},
        {2, 100, 50, 68, 69, 27, 84, 50},
        {3, 100, 150, 100, 100, 118, 123, 133},
        {4, 100, 50, 100, 77, 66, 100, 81},
        {7, 100, 50, 132, 116, 50, 131, 73}, // unknown orientation: 0
    };
    for (const row &r : rows) {
        SCOPED_TRACE("orientation " + std::to_string(r.o));
        display_gfx_mode(255);
        const uint8_t s[] = {'!', 10};
        EXPECT_EQ(display_gfx_text(cur, r.x, r.y, 1, 2, -1, 1, s, 2, r.o), r.ret);
        EXPECT_EQ(px(r.xa, r.ya), 1);
        EXPECT_EQ(px(r.xb, r.yb), 1);
        int filled = 0;
        for (int y = 0; y < 480; y++)
            for (int x = 0; x < 640; x++) filled += px(x, y) && x >= r.xa && x <= r.xb && y >= r.ya && y <= r.yb;
        // Turned boxes are 24 x 16 and have the same 384 pixels. Only the second box is counted,
        // as the ink of '!' stays unpainted with colour -1 and leaves holes in the first.
        EXPECT_EQ(filled, 16 * 24);
    }
    display_gfx_mode(255);
    const uint8_t one[] = {'!'};
    EXPECT_EQ(display_gfx_text(cur, 10, 10, 1, -3, 1, 0, one, 1, 0), 18); // scale -3 draws at 1
}

TEST_F(Display, TextOrientationTwoTurnsTheGlyph) {
    // One glyph at pen (100, 50), font 1, scale 1: box x 93..100, y 39..50.
    const uint8_t s[] = {'L'};
    EXPECT_EQ(display_gfx_text(cur, 100, 50, 1, 1, 1, -1, s, 1, 2), 92);
    // Skips the 4-byte header and the 44 glyphs before 'L', which puts the glyph at offset 4 + 44
    // * 12 = 532. One byte holds one row.
    const uint8_t *g = font_console_8x12 + 4 + ('L' - 32) * 12;
    EXPECT_TRUE(pixels_are([&](int x, int y) {
        if (x < 93 || x > 100 || y < 39 || y > 50) return 0;
        const int gx = 100 - x, gy = 50 - y; // turned 180 degrees
        return (g[gy] >> (7 - gx)) & 1;
    }));
}

TEST_F(Display, CharactersOutsideTheFont) {
    const uint8_t e[] = {233};
    display_gfx_mode(2);
    // A character the font lacks still takes its full 12 x 20 box: with a background the box is
    // filled, without one it stays untouched, and the pen moves 12 either way.
    EXPECT_EQ(display_gfx_text(cur, 0, 0, 2, 1, 1, 3, e, 1, 0), 12); // font 2 has 95 glyphs
    EXPECT_TRUE(pixels_are([](int x, int y) { return x < 12 && y < 20 ? 3 : 0; }));
    display_gfx_mode(2);
    EXPECT_EQ(display_gfx_text(cur, 0, 0, 2, 1, 1, -1, e, 1, 0), 12);
    EXPECT_TRUE(pixels_are([](int, int) { return 0; }));
    EXPECT_EQ(display_gfx_text(cur, 0, 0, 1, 1, 1, -1, e, 1, 0), 8); // font 1 has it
    int ink = 0;
    for (int y = 0; y < 12; y++)
        for (int x = 0; x < 8; x++) ink += px(x, y);
    EXPECT_GT(ink, 0);

    display_gfx_mode(2);
    const uint8_t clock[] = {'1', 'A', ':'};
    // Font 6 has digits and the colon but no 'A', so x 32..63 stays blank while the pen still
    // moves 3 * 32 = 96.
    EXPECT_EQ(display_gfx_text(cur, 0, 0, 6, 1, 1, -1, clock, 3, 0), 96);
    int in_gap = 0;
    for (int y = 0; y < 50; y++)
        for (int x = 32; x < 64; x++) in_gap += px(x, y);
    EXPECT_EQ(in_gap, 0);
}

TEST_F(Display, UserFontsArePrivateToTheirDefiner) {
    // 8 x 1 font of two glyphs: 'a' all ink, 'b' the left pixel.
    const uint8_t fa[] = {8, 1, 'a', 2, 0xFF, 0x80};
    const uint8_t fb[] = {8, 1, 'a', 2, 0x0F, 0x01};
    const uint8_t s[] = {'a'};
    // Fonts 1 to 9 are built in and 17 is past the last slot, which leaves 10 to 16 for clients.
    EXPECT_EQ(display_font_set(9, fa, &pa), -1);
    EXPECT_EQ(display_font_set(17, fa, &pa), -1);
    ASSERT_EQ(display_font_set(10, fa, &pa), 0);

    as(&pa);
    // The engine hands back the very pointer it was given, so the font data must stay alive as
    // long as the font is in use.
    EXPECT_EQ(display_font(cur, 10, nullptr, nullptr, nullptr, nullptr), fa);
    EXPECT_EQ(display_gfx_text(cur, 0, 0, 10, 1, 1, -1, s, 1, 0), 8);
    EXPECT_EQ(px(7, 0), 1);
    // Unlike the drawing buffer, a font is not shared even with the definer's child.
    for (requester *other : {&pb, &pchild}) {
        as(other);
        EXPECT_EQ(display_font(cur, 10, nullptr, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(display_gfx_text(cur, 0, 0, 10, 1, 1, -1, s, 1, 0), -1);
    }
    EXPECT_EQ(display_font_count(), 9);

    // B takes the slot over; A's going leaves B's font.
    ASSERT_EQ(display_font_set(10, fb, &pb), 0);
    as(&pa);
    EXPECT_EQ(display_gfx_text(cur, 0, 0, 10, 1, 1, -1, s, 1, 0), -1);
    // The slot is B's by now, so releasing A must clear only what A still holds.
    display_font_release(&pa);
    as(&pb);
    EXPECT_EQ(display_font(cur, 10, nullptr, nullptr, nullptr, nullptr), fb);
    display_font_release(&pb);
    EXPECT_EQ(display_font(cur, 10, nullptr, nullptr, nullptr, nullptr), nullptr);
}

// ---- scrolling, copy and merge ------------------------------------------------------------

TEST_F(Display, VerticalScroll) {
    EXPECT_EQ(display_gfx_scroll(0, 1), -1);
    draw_pattern();
    // A positive amount moves the picture up: the row shown at y comes from y + 8, and the last 8
    // of the 480 rows take the fill.
    EXPECT_EQ(display_gfx_scroll(8, 1), 0);
    EXPECT_TRUE(pixels_are([](int x, int y) { return y >= 472 ? 1 : pattern(x, y + 8); }));

    display_gfx_mode(1);
    draw_pattern();
    EXPECT_EQ(display_gfx_scroll(-3, 0x25), 0);
    EXPECT_TRUE(pixels_are([](int x, int y) { return y < 3 ? 5 : pattern(x, y - 3); }));
    // Moving by more than the 256 rows leaves no source for any of them, so the whole area takes
    // the fill.
    EXPECT_EQ(display_gfx_scroll(-300, 6), 0);
    EXPECT_TRUE(pixels_are([](int, int) { return 6; }));
}

TEST_F(Display, TwoWayScroll) {
    const int W = 160, R = 256; // mode 2
    struct row {
        int dx, dy, fill;
        std::function<int(int, int)> want;
    };
    // The remainder keeps the sign of its left side, so n is added to bring it into range: -5 in a
    // width of 160 becomes 155.
    auto wrap = [](int v, int n) { return ((v % n) + n) % n; };
    // Positive dx moves right and positive dy moves up. Fill -2 wraps round, -1 leaves pixels
    // without a source as they were, and 0 or more is a colour. So dy 300 with -2 acts as 44,
    // while with -1 it changes nothing.
    const row rows[] = {
        {0, 0, 3, [](int x, int y) { return pattern(x, y); }},
        {5, 0, -2, [&](int x, int y) { return pattern(wrap(x - 5, W), y); }},
        {165, 0, -2, [&](int x, int y) { return pattern(wrap(x - 5, W), y); }},
        {-10, 0, -1, [](int x, int y) { return x >= 150 ? pattern(x, y) : pattern(x + 10, y); }},
        {-10, 0, 9, [](int x, int y) { return x >= 150 ? 9 : pattern(x + 10, y); }},
        {0, 256, -2, [](int x, int y) { return pattern(x, y); }},
        {0, -1, -2, [&](int x, int y) { return pattern(x, wrap(y - 1, R)); }},
        {0, 300, -2, [&](int x, int y) { return pattern(x, wrap(y + 300, R)); }},
        {0, 300, -1, [](int x, int y) { return pattern(x, y); }},
        {0, 300, 3, [](int, int) { return 3; }},
        {0, 4, -1, [](int x, int y) { return y >= 252 ? pattern(x, y) : pattern(x, y + 4); }},
        {0, -4, 2, [](int x, int y) { return y < 4 ? 2 : pattern(x, y - 4); }},
        {3, -2, -2, [&](int x, int y) { return pattern(wrap(x - 3, W), wrap(y - 2, R)); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("scroll2 " + std::to_string(r.dx) + "," + std::to_string(r.dy) + " fill " + std::to_string(r.fill));
        display_gfx_mode(2);
        draw_pattern();
        EXPECT_EQ(display_gfx_scroll2(r.dx, r.dy, r.fill), 0);
        EXPECT_TRUE(pixels_are(r.want));
    }
    // Mode 0: any non-zero fill sets the uncovered pixels.
    display_gfx_mode(0);
    draw_pattern();
    EXPECT_EQ(display_gfx_scroll2(3, 0, 7), 0);
    EXPECT_TRUE(pixels_are([](int x, int y) { return x < 3 ? 1 : pattern(x - 3, y); }));
}

// Sideways moves by any amount, in every packing: pixel x takes old pixel
// x - dx, and pixels with no source wrap, stay or take the fill.
TEST_F(Display, SidewaysScrollInEveryMode) {
    // The distances cover odd pixels, whole bytes, moves longer than a row and one near the lowest
    // int.
    const int dxs[] = {1, -1, 3, -7, 8, -16, 13, 159, -161, 319, 640, -641, 100000, -2147483647};
    for (int mode : {0, 1, 2, 7, 255}) {
        for (int dx : dxs) {
            for (int fill : {-2, -1, 5}) {
                SCOPED_TRACE("mode " + std::to_string(mode) + " dx " + std::to_string(dx) + " fill " +
                             std::to_string(fill));
                display_gfx_mode(mode);
                draw_pattern();
                const int W = area_w(), mask = display_cur_bpp() == 4 ? 15 : 1;
                ASSERT_EQ(display_gfx_scroll2(dx, 0, fill), 0);
                EXPECT_TRUE(pixels_are([&](int x, int y) {
                    // Computed as long, because x + 2147483647 would overflow an int for x above
                    // 0.
                    const long sx = static_cast<long>(x) - dx;
                    if (sx >= 0 && sx < W) return pattern(static_cast<int>(sx), y);
                    // Far moves wrap more than once: in a width of 160 with dx -161, x = 0 takes
                    // old pixel 161 % 160 = 1.
                    if (fill == -2) return pattern(static_cast<int>((sx % W + W) % W), y);
                    return fill == -1 ? pattern(x, y) : fill & mask;
                }));
            }
        }
    }
}

TEST_F(Display, CopyBetweenBuffers) {
    display_gfx_mode(2);
    ASSERT_EQ(display_fb_open(&pa, 1, 1), 0);
    ASSERT_EQ(display_fb_select(&pa, 1), 0);
    draw_pattern(); // into buffer 1
    EXPECT_EQ(display_fb_copy(&pb, 1, 0), -1);
    EXPECT_EQ(display_fb_copy(&pa, 2, 0), -1); // buffer 2 not claimed
    EXPECT_EQ(display_fb_copy(&pb, 2, 2), 0);  // same buffer: nothing to check
    // Nothing has reached the shown buffer yet: the pattern went off screen and the refused copies
    // wrote nothing.
    EXPECT_TRUE(pixels_are([](int, int) { return 0; }));
    EXPECT_EQ(display_fb_copy(&pa, 1, 0), 0);
    EXPECT_TRUE(pixels_are(pattern));
    EXPECT_EQ(display_fb_copy(&pa, 3, 0), 0); // both mean the shown buffer
    EXPECT_TRUE(pixels_are(pattern));
}

TEST_F(Display, MergeOverlaysBufferTwo) {
    display_gfx_mode(2);
    EXPECT_EQ(display_fb_merge(&pa, 0), -1); // no buffers
    ASSERT_EQ(display_fb_open(&pa, 1, 1), 0);
    display_fb[7] = 0x77;
    // Both buffers are needed for a merge, and a refusal must not touch the shown one, which the
    // marked byte checks.
    EXPECT_EQ(display_fb_merge(&pa, 0), -1); // only buffer 1
    EXPECT_EQ(display_fb[7], 0x77);
    ASSERT_EQ(display_fb_open(&pa, 1, 2), 0);
    display_fb_select(&pa, 1);
    draw_pattern();
    display_fb_select(&pa, 2);
    // Buffer 2: colour 4 in a square, transparent 0 elsewhere, and two
    // half-transparent bytes.
    display_gfx_rect(20, 20, 59, 59, 4);
    // One dot sits in a high nibble and the other in a low one. The other half of each byte is
    // transparent, so buffer 1 must show there and merging by whole bytes would fail.
    display_gfx_pixel(100, 100, 9);
    display_gfx_pixel(103, 100, 10);
    EXPECT_EQ(display_fb_merge(&pb, 0), -1);
    // The transparent colour must fit the mode: up to 15 with 4 bits, and 0 or 1 in mode 0.
    EXPECT_EQ(display_fb_merge(&pa, 16), -1);
    std::vector<uint8_t> fb3_before(display_fb3, display_fb3 + DISPLAY_FB_BYTES);
    EXPECT_EQ(display_fb_merge(&pa, 0), 0);
    EXPECT_TRUE(pixels_are([](int x, int y) {
        if (x >= 20 && x <= 59 && y >= 20 && y <= 59) return 4;
        if (x == 100 && y == 100) return 9;
        if (x == 103 && y == 100) return 10;
        return pattern(x, y);
    }));
    // Buffers 1 and 2 are unchanged.
    EXPECT_EQ(std::vector<uint8_t>(display_fb3, display_fb3 + DISPLAY_FB_BYTES), fb3_before);
    EXPECT_TRUE(pixels_are(display_fb2, pattern));

    display_gfx_mode(0);
    // The mode change ended ownership, so both buffers have to be claimed again.
    ASSERT_EQ(display_fb_open(&pa, 1, 1), 0);
    ASSERT_EQ(display_fb_open(&pa, 1, 2), 0);
    EXPECT_EQ(display_fb_merge(&pa, 2), -1);
    std::memset(display_fb2, 0xF0, 20480);
    std::memset(display_fb3, 0x3C, 20480);
    // With 0 transparent, the set bits of buffer 2 cover buffer 1: 0xF0 or 0x3C gives 0xFC.
    EXPECT_EQ(display_fb_merge(&pa, 0), 0);
    EXPECT_EQ(display_fb[20479], 0xFC);
    // With 1 transparent, buffer 1 shows where buffer 2 has ones and zeros cover the rest: 0xF0
    // and 0x3C gives 0x30.
    EXPECT_EQ(display_fb_merge(&pa, 1), 0);
    EXPECT_EQ(display_fb[0], 0x30);
}

TEST_F(Display, WithoutHooksModesAndBuffersWorkFromPowerOnMemory) {
    // The memory is dirtied first, so that the cleared buffer and the tile colours can only come
    // from display_init.
    std::memset(display_fb2, 0x55, sizeof display_fb2);
    std::memset(display_tile_fg, 0x01, sizeof display_tile_fg);
    display_init({});
    EXPECT_EQ(display_fb2[0], 0);
    EXPECT_EQ(display_tile_fg[DISPLAY_TILE_BYTES - 1], 0xB6) << "light grey ink";
    EXPECT_EQ(display_tile_bg[0], 0x00);
    // With no mode_prepare hook to call, the mode change must still succeed.
    EXPECT_EQ(display_gfx_mode(1), 40960);
    EXPECT_EQ(display_fb_open(&pa, 1, 1), 0) << "both buffers are there";
    EXPECT_EQ(display_fb_open(&pa, 1, 2), 0);
    EXPECT_EQ(display_gfx_remap(1, 0xFF0000), 0);
    EXPECT_EQ(display_gfx_remap_apply(), 0);
    EXPECT_EQ(display_pal[1], 0xE0);
    EXPECT_EQ(display_gfx_mode(255), 0);
}

} // namespace
