// The display request rows over the socket of a real rk6d: their checks and
// error numbers, the reply data they carry, and the snapshot written when a
// client goes. Also draws a test card in every mode into snapshot files in
// the build directory (PPM and PNG), for a person to look at.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/fonts.h"
#include "support/child.h"
#include "support/common.h"
#include "support/server_fixture.h"

namespace {

using rk6test::conn;
using rk6test::server;
using bytes = std::vector<uint8_t>;

using rk6test::with;

// The copy is taken by value, so the caller's buffer stays whole. It is used to drop the tail of a
// valid request and so get one that is too short by a known number of bytes.
bytes cut(bytes b, size_t n) { // the first n bytes
    b.resize(n);
    return b;
}

// Sends whatever payload it is given, without checking it against the record the request expects;
// that lets the rows send heads and data that are too short. The default is an empty payload.
rk6test::reply call(conn &c, uint16_t code, uint32_t arg = 0, const bytes &p = {}) {
    return c.call(code, arg, p.data(), static_cast<uint32_t>(p.size()));
}

// Binds the reply once, so a call passed as r is sent a single time. A missing reply ends the
// enclosing function through ASSERT_TRUE, which therefore has to return void; a wrong ret or err
// is noted and the function goes on.
#define EXPECT_REPLY(r, want_ret, want_err)                                   \
    do {                                                                      \
        const auto &rr_ = (r);                                                \
        ASSERT_TRUE(rr_.ok) << "no reply";                                    \
        EXPECT_EQ(rr_.ret, (want_ret));                                       \
        EXPECT_EQ(rr_.err, (want_err));                                       \
    } while (0)

// Offset and length count bytes of display memory, not pixels.
rk6w_blit span(uint32_t off, uint32_t len) { return {off, len}; }
rk6w_blitr rowspan(uint32_t off, uint16_t len, uint16_t rows, uint16_t stride) { return {off, len, rows, stride, 0}; }
// A nonzero colours says that one 4-byte colour per item follows all the items; it is not a count.
// Two pixels with colours = 1 need 8 + 8 bytes, which is why 8 + 7 is answered with EFAULT below.
rk6w_batch batch(uint16_t n, uint16_t flags = 0, uint16_t colours = 0) { return {n, flags, colours, 0}; }
// The scale byte holds the orientation in its high four bits and the magnification in the low
// four: 0x4F is orientation 4 at 15 times. len is passed apart from the characters so that a row
// can claim more than it sends.
rk6w_text text(int16_t x, int16_t y, uint8_t scale, uint8_t font, int32_t fg, int32_t bg, uint16_t len) {
    return {x, y, scale, font, 0, fg, bg, len, 0};
}
rk6w_bitmap bitmap(int16_t x, int16_t y, uint8_t w, uint8_t h, uint8_t scale, int32_t fg, int32_t bg) {
    return {x, y, w, h, scale, 0, fg, bg};
}
// n is the size in bytes of the definition that follows: four bytes of width, height, first
// character and glyph count, then the glyph rows.
rk6w_fontdef fontdef(uint8_t font, uint32_t n) { return {font, {0, 0, 0}, n}; }

// One request and the reply it must get. The payload is the complete one, record head included, so
// a row can cut it anywhere.
struct row {
    const char *what;
    uint16_t code;
    uint32_t arg;
    bytes payload;
    int32_t ret, err;
};

// Rows share the connection and run in order, so state set by one holds for those after it. A lost
// reply only ends EXPECT_REPLY's own enclosing function, which is this one: the remaining rows are
// skipped, but the caller continues.
void run_rows(conn &c, const std::vector<row> &rows) {
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_REPLY(call(c, r.code, r.arg, r.payload), r.ret, r.err);
    }
}

// The order of the rows matters: the remap rows need the console, which is the state before any
// mode is set, and the "mode 2" row then fixes the memory size that the later bounds are worked
// out from.
TEST(DisplaySocket, ChecksAndTheirErrors) {
    server s;
    conn c(s.sock);
    // Mode 2: 160 x 256, 4 bits, 20480 bytes of display memory.
    const bytes glyphs(95 * 2, 0x55); // 8 x 2 glyphs, 2 bytes each
    const bytes font82 = {8, 2, 32, 95};
    // 4 + 95 * 2 = 194 bytes, the exact size of the definition; the rows that use 193 are one byte
    // short of the last glyph.
    bytes font_ok(font82.size() + glyphs.size());
    // The inner copy returns the position just after the four header bytes, and the outer one puts
    // the glyphs there.
    std::copy(glyphs.begin(), glyphs.end(), std::copy(font82.begin(), font82.end(), font_ok.begin()));
    // Limits are met exactly, then passed by one. 20470 + 10 ends at 20480 and is accepted, 11 is
    // not; 16 + 0xFFFFFFF8 would wrap to 8 in 32 bits and look valid. Bitmap bits are packed
    // without row padding: 3 x 3 takes 2 bytes, 255 x 255 takes 8129. A rowspan ends at offset +
    // (rows - 1) * stride + len: 79 + 255 * 80 + 1 = 20480 fits, 1 + 255 * 80 + 80 = 20481 does
    // not. Text returns the pen's x, so the vertical 0x4F row gives back its starting 100.
    run_rows(c, {
        {"mode 6", REQ_SETMODE, 6, {}, -1, EINVAL},
        {"mode -1", REQ_SETMODE, 0xFFFFFFFF, {}, -1, EINVAL},
        {"remap in the console", REQ_REMAP, 0x01FF0000, {}, -1, EINVAL},
        {"apply in the console", REQ_REMAPAPPLY, 0, {}, -1, EINVAL},
        {"mode 2", REQ_SETMODE, 2, {}, 0, 0},

        {"blit short head", REQ_BLIT, 0, cut(with(span(0, 0)), 7), -1, EFAULT},
        {"blit at the end", REQ_BLIT, 0, with(span(20470, 10), bytes(10, 1)), 0, 0},
        {"blit one past", REQ_BLIT, 0, with(span(20470, 11), bytes(11, 1)), -1, EINVAL},
        {"blit offset at size", REQ_BLIT, 0, with(span(20480, 0)), -1, EINVAL},
        {"blit wrapping length", REQ_BLIT, 0, with(span(16, 0xFFFFFFF8)), -1, EINVAL},
        {"blit short data", REQ_BLIT, 0, with(span(0, 10), bytes(9, 1)), -1, EFAULT},

        {"rect short", REQ_RECT, 0, bytes(7), -1, EFAULT},
        {"bitmap short head", REQ_BITMAP, 0, bytes(15), -1, EFAULT},
        {"bitmap no width", REQ_BITMAP, 0, with(bitmap(0, 0, 0, 8, 1, 1, -1), bytes(8)), -1, EINVAL},
        {"bitmap no scale", REQ_BITMAP, 0, with(bitmap(0, 0, 8, 8, 0, 1, -1), bytes(8)), -1, EINVAL},
        {"bitmap short bits", REQ_BITMAP, 0, with(bitmap(0, 0, 3, 3, 1, 1, -1), bytes(1)), -1, EFAULT},
        {"bitmap 3x3", REQ_BITMAP, 0, with(bitmap(0, 0, 3, 3, 1, 1, -1), bytes(2)), 0, 0},
        {"bitmap 255x255 at 255", REQ_BITMAP, 0, with(bitmap(-32768, 100, 255, 255, 255, 1, 2), bytes(8129, 0xF0)), 0,
         0},

        {"pixels short", REQ_PIXELS, 0, bytes(7), -1, EFAULT},
        {"pixels none", REQ_PIXELS, 0, with(batch(0, 7)), 0, 0},
        {"pixels 1025", REQ_PIXELS, 0, with(batch(1025), bytes(1025 * 4)), -1, EINVAL},
        {"pixels flags", REQ_PIXELS, 0, with(batch(1, 1), bytes(4)), -1, EINVAL},
        {"pixels short items", REQ_PIXELS, 0, with(batch(2), bytes(7)), -1, EFAULT},
        {"pixels short colours", REQ_PIXELS, 0, with(batch(2, 0, 1), bytes(8 + 7)), -1, EFAULT},
        {"pixels 1024 coloured", REQ_PIXELS, 0, with(batch(1024, 0, 1), bytes(1024 * 8, 0x11)), 0, 0},
        {"rects short items", REQ_RECTS, 0, with(batch(2), bytes(15)), -1, EFAULT},
        {"rects short colours", REQ_RECTS, 0, with(batch(1, 0, 9), bytes(8 + 3)), -1, EFAULT},
        {"rects", REQ_RECTS, 0, with(batch(2, 0, 1), bytes(16 + 8, 0x22)), 0, 0},

        {"text short head", REQ_TEXT, 0, bytes(19), -1, EFAULT},
        {"text empty, any scale", REQ_TEXT, 0, with(text(0, 0, 0x00, 99, 1, -1, 0)), 0, 0},
        {"text 257", REQ_TEXT, 0, with(text(0, 0, 1, 1, 1, -1, 257), bytes(257, 'a')), -1, EINVAL},
        {"text scale 0x50", REQ_TEXT, 0, with(text(0, 0, 0x50, 1, 1, -1, 1), bytes(1, 'a')), -1, EINVAL},
        {"text magnification 0", REQ_TEXT, 0, with(text(0, 0, 0x20, 1, 1, -1, 1), bytes(1, 'a')), -1, EINVAL},
        {"text short characters", REQ_TEXT, 0, with(text(0, 0, 1, 1, 1, -1, 3), bytes(2, 'a')), -1, EFAULT},
        {"text no font 20", REQ_TEXT, 0, with(text(0, 0, 1, 20, 1, -1, 1), bytes(1, 'a')), -1, EINVAL},
        {"text user font not defined", REQ_TEXT, 0, with(text(0, 0, 1, 10, 1, -1, 1), bytes(1, 'a')), -1, EINVAL},
        {"text 0x4F, font 0 is font 1", REQ_TEXT, 0, with(text(100, 200, 0x4F, 0, 1, -1, 2), bytes(2, 'a')), 100,
         0},
        {"text 256 at 15", REQ_TEXT, 0, with(text(0, 0, 0x0F, 1, 1, 0, 256), bytes(256, 'W')), 256 * 8 * 15, 0},

        {"scroll 0 rows", REQ_SCROLL, 0x00FFFFFF, {}, -1, EINVAL},
        {"scroll -1 row", REQ_SCROLL, 0xFF000000, {}, 0, 0},
        {"scroll2 short", REQ_SCROLL2, 0, bytes(7), -1, EFAULT},
        {"scroll2 fill -3", REQ_SCROLL2, 0, with(gfx_scroll2{1, 1, -3}), -1, EINVAL},
        {"scroll2 wrap", REQ_SCROLL2, 0, with(gfx_scroll2{1, 1, -2}), 0, 0},
        {"scroll2 extremes", REQ_SCROLL2, 0, with(gfx_scroll2{-32768, 32767, 0xFFFFFF}), 0, 0},

        {"fontinfo short", REQ_FONTINFO, 0, bytes(7), -1, EFAULT},
        {"fontaddr short", REQ_FONTADDR, 0, bytes(11), -1, EFAULT},
        {"fontdef short", REQ_FONTDEF, 0, bytes(7), -1, EFAULT},
        {"fontdef bytes 3", REQ_FONTDEF, 0, with(fontdef(10, 3), bytes(3, 1)), -1, EFAULT},
        {"fontdef short data", REQ_FONTDEF, 0, with(fontdef(10, 194), cut(font_ok, 193)), -1, EFAULT},
        {"fontdef width 0", REQ_FONTDEF, 0, with(fontdef(10, 4), bytes{0, 8, 32, 1}), -1, EINVAL},
        {"fontdef 3x3", REQ_FONTDEF, 0, with(fontdef(10, 6), bytes{3, 3, 32, 1, 0, 0}), -1, EINVAL},
        {"fontdef too few glyphs", REQ_FONTDEF, 0, with(fontdef(10, 193), cut(font_ok, 193)), -1, EINVAL},
        {"fontdef slot 17", REQ_FONTDEF, 0, with(fontdef(17, 194), font_ok), -1, EINVAL},
        {"fontdef slot 9", REQ_FONTDEF, 0, with(fontdef(9, 194), font_ok), -1, EINVAL},
        {"fontdef slot 16", REQ_FONTDEF, 0, with(fontdef(16, 194), font_ok), 0, 0},
        {"fontdef again", REQ_FONTDEF, 0, with(fontdef(16, 194), font_ok), 0, 0},

        {"blitr short", REQ_BLITR, 0, bytes(11), -1, EFAULT},
        {"blitr stride below len", REQ_BLITR, 0, with(rowspan(0, 4, 1, 3), bytes(4)), -1, EINVAL},
        {"blitr no rows", REQ_BLITR, 0, with(rowspan(0, 4, 0, 80)), -1, EINVAL},
        {"blitr no stride", REQ_BLITR, 0, with(rowspan(0, 4, 1, 0), bytes(4)), -1, EINVAL},
        {"blitr past the end", REQ_BLITR, 0, with(rowspan(80, 80, 256, 80), bytes(20480)), -1, EINVAL},
        {"blitr offset huge", REQ_BLITR, 0, with(rowspan(0xFFFFFFFF, 1, 1, 1), bytes(1)), -1, EINVAL},
        {"blitr largest", REQ_BLITR, 0, with(rowspan(0, 65535, 1, 65535), bytes(8)), -1, EINVAL},
        {"blitr short data", REQ_BLITR, 0, with(rowspan(0, 10, 3, 80), bytes(29)), -1, EFAULT},
        {"blitr to the end", REQ_BLITR, 0, with(rowspan(79, 1, 256, 80), bytes(256, 7)), 0, 0},
        {"blitrread past the end", REQ_BLITRREAD, 0, with(rowspan(1, 80, 256, 80)), -1, EINVAL},
        {"blitread short", REQ_BLITREAD, 0, bytes(7), -1, EFAULT},
        {"blitread past the end", REQ_BLITREAD, 0, with(span(1, 20480)), -1, EINVAL},

        {"claim buffer 3", REQ_FBOPEN, 0x0301, {}, -1, EINVAL},
        {"select unclaimed", REQ_FBSELECT, 1, {}, -1, EINVAL},
        {"copy without buffers", REQ_FBCOPY, 0x10, {}, -1, EINVAL},
        {"copy to itself", REQ_FBCOPY, 0x22, {}, 0, 0},
        {"merge without buffers", REQ_FBMERGE, 0, {}, -1, EINVAL},
        {"getpixel outside", REQ_GETPIXEL, 1023, {}, -1, 0},
        {"plot outside", REQ_PLOT, 1023 | 511u << 10, {}, 0, 0},
        {"colour", REQ_COLOUR, 0xFFFF00, {}, 3, 0},
        {"unused code 9", 9, 0, {}, -1, ENOTTY},
    });
    // Still serving after all of it; the last two-way scroll moved every
    // pixel out and filled the area with white.
    EXPECT_REPLY(call(c, REQ_GETPIXEL, 5 | 5u << 10), 0xFFFFFF, 0);
}

// Two clients are connected at once so that a font defined by one can be looked for from the
// other.
TEST(DisplaySocket, GeometryAndFontReplies) {
    server s;
    conn a(s.sock), b(s.sock);
    auto g = call(a, REQ_GEOMETRY);
    // Has to stop the test on a wrong size, since the copy below reads a whole gfx_info out of the
    // reply.
    ASSERT_EQ(g.data.size(), sizeof(gfx_info));
    gfx_info gi;
    std::memcpy(&gi, g.data.data(), sizeof gi);
    EXPECT_EQ(gi.width, 640);
    EXPECT_EQ(gi.height, 480);
    // Stride is in bytes: 640 pixels at 1 bit make 80. In mode 4 below, 320 pixels at 4 bits make
    // 160.
    EXPECT_EQ(gi.stride, 80);
    EXPECT_EQ(gi.bpp, 1);
    EXPECT_EQ(gi.mode, 255);
    EXPECT_REPLY(call(a, REQ_SETMODE, 4), 0, 0);
    // The temporary reply lives until the end of this statement, so its data can be copied from
    // directly.
    std::memcpy(&gi, call(a, REQ_GEOMETRY).data.data(), sizeof gi);
    EXPECT_EQ(gi.width, 320);
    EXPECT_EQ(gi.height, 256);
    EXPECT_EQ(gi.stride, 160);
    EXPECT_EQ(gi.bpp, 4);
    EXPECT_EQ(gi.mode, 4);

    // Asks with only the font number filled in and gets the same record back completed. It returns
    // a value, so it uses EXPECT checks; ASSERT works only in functions returning void.
    auto info = [&](conn &c, uint8_t font) {
        gfx_fontinfo fi{};
        fi.font = font;
        auto r = c.call_rec(REQ_FONTINFO, fi);
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.data.size(), sizeof fi);
        std::memcpy(&fi, r.data.data(), sizeof fi);
        return fi;
    };
    gfx_fontinfo fi = info(a, 4);
    EXPECT_EQ(fi.font, 4);
    EXPECT_EQ(fi.width, 10);
    EXPECT_EQ(fi.height, 16);
    EXPECT_EQ(fi.first, 32);
    EXPECT_EQ(fi.count, 224);
    EXPECT_EQ(fi.nfonts, 9);
    // A font that does not exist is no error here: the call still returns 0, echoes the number and
    // reports nfonts, with the metrics left at zero.
    fi = info(a, 20);
    EXPECT_EQ(fi.font, 20);
    // The OR is zero only if all four fields are zero.
    EXPECT_EQ(fi.width | fi.height | fi.first | fi.count, 0);
    EXPECT_EQ(fi.nfonts, 9);

    // The reply is a gfx_fontaddr followed directly by the font's bytes. The record goes into fa
    // and the rest is returned; std::min keeps both steps inside a reply shorter than the record.
    auto addr = [&](conn &c, uint8_t font, gfx_fontaddr &fa) {
        gfx_fontaddr q{};
        q.font = font;
        auto r = c.call_rec(REQ_FONTADDR, q);
        EXPECT_EQ(r.ret, 0);
        std::memcpy(&fa, r.data.data(), std::min(r.data.size(), sizeof fa));
        return bytes(r.data.begin() + std::min(r.data.size(), sizeof fa), r.data.end());
    };
    gfx_fontaddr fa;
    bytes data = addr(a, 3, fa);
    EXPECT_EQ(fa.font, 3);
    EXPECT_EQ(fa.addr, 0u);
    EXPECT_EQ(fa.bytes, 4564u);
    EXPECT_EQ(data, bytes(font_mono_16x24, font_mono_16x24 + 4564));
    data = addr(a, 20, fa);
    EXPECT_EQ(fa.font, 20);
    EXPECT_EQ(fa.bytes, 0u);
    EXPECT_TRUE(data.empty());

    // A user font: its definer sees it, with exactly the bytes it sent
    // (extra bytes beyond the glyphs are kept but not reported).
    bytes font = {8, 1, 'A', 2, 0xFF, 0x81, 0xEE};
    // Seven bytes are sent, but the header describes 4 + 2 glyphs * 1 byte = 6, so the closing
    // 0xEE is the extra one.
    EXPECT_REPLY(call(a, REQ_FONTDEF, 0, with(fontdef(12, 7), font)), 0, 0);
    data = addr(a, 12, fa);
    EXPECT_EQ(fa.bytes, 6u);
    EXPECT_EQ(data, cut(font, 6));
    EXPECT_EQ(info(a, 12).count, 2);
    // The same slot is empty for the other client: user fonts are kept per client, and its text
    // call in that font fails with EINVAL further down.
    EXPECT_EQ(info(b, 12).count, 0);
    addr(b, 12, fa);
    EXPECT_EQ(fa.bytes, 0u);
    // Two characters 8 pixels wide move the pen from 0 to 16.
    EXPECT_REPLY(call(a, REQ_TEXT, 0, with(text(0, 0, 1, 12, 1, -1, 2), bytes{'A', 'B'})), 16, 0);
    EXPECT_REPLY(call(b, REQ_TEXT, 0, with(text(0, 0, 1, 12, 1, -1, 2), bytes{'A', 'B'})), -1, EINVAL);
}

TEST(DisplaySocket, BlitRoundTrips) {
    server s;
    conn c(s.sock);
    EXPECT_REPLY(call(c, REQ_SETMODE, 1), 0, 0);
    bytes pic(40960);
    // The i / 160 term adds a step per row, so neighbouring rows differ as well as neighbouring
    // bytes and data landing one row off would show up.
    for (size_t i = 0; i < pic.size(); i++) pic[i] = static_cast<uint8_t>(i * 31 + i / 160);
    EXPECT_REPLY(call(c, REQ_BLIT, 0, with(span(0, 40960), pic)), 0, 0);
    auto r = call(c, REQ_BLITREAD, 0, with(span(0, 40960)));
    EXPECT_REPLY(r, 0, 0);
    EXPECT_EQ(r.data, pic);
    // The last byte of the memory, 40960 - 1: a read that ends exactly at the limit is allowed.
    r = call(c, REQ_BLITREAD, 0, with(span(40959, 1)));
    EXPECT_EQ(r.data, bytes{pic[40959]});
    // Reading no bytes at a valid offset succeeds with an empty reply.
    r = call(c, REQ_BLITREAD, 0, with(span(100, 0)));
    EXPECT_REPLY(r, 0, 0);
    EXPECT_TRUE(r.data.empty());
    // A pixel written through memory reads back through the engine:
    // byte 0 high nibble is pixel (0, 0), in the mode 1 palette.
    EXPECT_REPLY(call(c, REQ_BLIT, 0, with(span(0, 1), bytes{0x30})), 0, 0);
    // 0x30 gives the left pixel the value 3, which this palette shows as white.
    EXPECT_REPLY(call(c, REQ_GETPIXEL, 0), 0xFFFFFF, 0);

    // A 10 x 3 block of bytes at (5, 7) with the mode's stride of 160.
    bytes block(30);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(0xA0 + i);
    // The gap of 150 bytes between rows is not sent: the data is 3 * 10 bytes packed together, and
    // only the server applies the stride.
    EXPECT_REPLY(call(c, REQ_BLITR, 0, with(rowspan(7 * 160 + 5, 10, 3, 160), block)), 0, 0);
    r = call(c, REQ_BLITRREAD, 0, with(rowspan(7 * 160 + 5, 10, 3, 160)));
    EXPECT_REPLY(r, 0, 0);
    EXPECT_EQ(r.data, block);
    // Reads the block's second row with one byte either side. The middle ten are block bytes 10 to
    // 19, 0xAA to 0xB3; the outer two must still be the picture's, which shows that the write kept
    // to its columns.
    r = call(c, REQ_BLITREAD, 0, with(span(8 * 160 + 4, 12)));
    EXPECT_EQ(r.data, bytes({pic[8 * 160 + 4], 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3,
                             pic[8 * 160 + 15]}));
}

TEST(DisplaySocket, BuffersBelongToOneClientUntilItGoes) {
    server s;
    // The last two numbers are a process and its parent: child names 5001, the number of a, as its
    // parent, while b is related to neither.
    conn a(s.sock, true, 5001, 1), child(s.sock, true, 5002, 5001), b(s.sock, true, 5003, 1);
    EXPECT_REPLY(call(a, REQ_SETMODE, 2), 0, 0);
    EXPECT_REPLY(call(a, REQ_FBOPEN, 0x0101), 0, 0);
    // Refused although b asks for buffer 2 and a holds buffer 1: one client's claim shuts the
    // others out of both.
    EXPECT_REPLY(call(b, REQ_FBOPEN, 0x0201), -1, EBUSY);
    EXPECT_REPLY(call(a, REQ_FBSELECT, 1), 0, 0);
    // The child draws where its parent draws; the other client into the shown buffer.
    EXPECT_REPLY(call(child, REQ_COLOUR, 0xFF0000), 1, 0);
    // A point is packed with x in the low 10 bits and y above them, here (3, 4).
    EXPECT_REPLY(call(child, REQ_PLOT, 3 | 4u << 10), 0, 0);
    // Still black for b, which reads the shown buffer: the child's pixel went into buffer 1.
    EXPECT_REPLY(call(b, REQ_GETPIXEL, 3 | 4u << 10), 0, 0);
    EXPECT_REPLY(call(a, REQ_GETPIXEL, 3 | 4u << 10), 0xFF0000, 0);
    // The child shares its parent's drawing target but not its claim, so it may not copy.
    EXPECT_REPLY(call(child, REQ_FBCOPY, 0x10), -1, EINVAL);
    // 0x10 copies from buffer 1 to buffer 0, the shown one, which is why b sees the red pixel
    // next.
    EXPECT_REPLY(call(a, REQ_FBCOPY, 0x10), 0, 0);
    EXPECT_REPLY(call(b, REQ_GETPIXEL, 3 | 4u << 10), 0xFF0000, 0);
    // Once the owner has gone, another client can claim.
    ::close(a.fd);
    // Marks the descriptor as already closed; its number may be given to another file from here
    // on.
    a.fd = -1;
    rk6test::reply r;
    // The server notices the closed socket in its own time, so the claim is repeated for up to two
    // seconds. r keeps the last answer, and the check after it reports that answer if the wait
    // runs out.
    rk6test::wait_until([&] { return (r = call(b, REQ_FBOPEN, 0x0201)).ret == 0; }, 2000);
    EXPECT_REPLY(r, 0, 0);
    EXPECT_REPLY(call(b, REQ_FBMERGE, 0), -1, EINVAL); // only buffer 2
}

// ---- snapshots -------------------------------------------------------------------

// Closes the connection and waits for the snapshot that its going writes
// (a PNG is read by a reader apart from the server's writer).
bool snapshot_after_close(conn &c, const std::string &path, rk6test::picture &out) {
    ::unlink(path.c_str());
    ::close(c.fd);
    c.fd = -1;
    const bool png = path.ends_with(".png");
    // Tries to read the file again and again until it gives a picture. The old file was removed
    // before the close, so a picture left by an earlier run cannot be taken for this one.
    return rk6test::wait_until([&] { return png ? rk6test::read_picture(path, out) : rk6test::read_ppm(path, out); },
                               5000);
}

TEST(DisplaySocket, SnapshotWhenAClientGoes) {
    struct snap_row {
        int mode, w, h;
        int x, y;        // a pixel drawn in colour 0xFFFFFF
        int ox, oy;      // where it shows
        uint32_t shown;
    };
    // The output point lies inside the enlarged pixel, not always at its corner. In mode 255 each
    // pixel becomes 2 x 2, so (5, 6) covers x 10 to 11 and y 12 to 13; in mode 7 it becomes 4 x 4,
    // so (10, 20) starts at (40, 80).
    const snap_row rows[] = {
        {255, 1280, 960, 5, 6, 11, 13, 0xB6B6AA},
        {0, 1024, 768, 0, 1, 0, 4, 0xFFFFFF},  // five source pixels to eight: pixel 0 stays whole
        {7, 1280, 960, 10, 20, 41, 81, 0xFFFFFF},
    };
    // Each mode gets a server and directory of its own, so a snapshot can only come from the
    // client of that row.
    for (const snap_row &r : rows) {
        SCOPED_TRACE("mode " + std::to_string(r.mode));
        rk6test::tmpdir dir;
        const std::string snap = dir.file("snap.ppm");
        server srv({"--snapshot", snap});
        conn c(srv.sock);
        EXPECT_REPLY(call(c, REQ_SETMODE, static_cast<uint32_t>(r.mode)), 0, 0);
        EXPECT_REPLY(call(c, REQ_COLOUR, 0xFFFFFF), r.mode == 7 ? 15 : 1, 0);
        EXPECT_REPLY(call(c, REQ_PLOT, static_cast<uint32_t>(r.x | r.y << 10)), 0, 0);
        rk6test::picture p;
        ASSERT_TRUE(snapshot_after_close(c, snap, p));
        EXPECT_EQ(p.w, r.w);
        EXPECT_EQ(p.h, r.h);
        EXPECT_EQ(p.at(r.ox, r.oy), r.shown);
        // Nine to the right is beyond the enlarged pixel in each of these modes, so it must still
        // be background.
        EXPECT_EQ(p.at(r.ox + 9, r.oy), 0u);
        EXPECT_EQ(p.at(p.w - 1, p.h - 1), 0u);
    }
}

// ---- test card ---------------------------------------------------------------------

// Draws colour bars, every font, a bitmap and a glyph in all five
// orientations; the snapshot is left in the build directory as
// testcard-mode<N>.ppm and .png for a person to look at.
void draw_card(conn &c) {
    gfx_info gi;
    std::memcpy(&gi, call(c, REQ_GEOMETRY).data.data(), sizeof gi);
    // Positions are worked out from the size the server reports, so the same card can be drawn in
    // modes of different sizes.
    const int W = gi.width, H = gi.height;
    const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0xFFFFFF, 0x808080};
    // Adds the value's bytes as they lie in memory, which is how the request records are sent.
    auto append = [](bytes &b, const auto &v) {
        const auto *p = reinterpret_cast<const uint8_t *>(&v);
        b.insert(b.end(), p, p + sizeof v);
    };
    // Colour bars along the bottom.
    bytes rects;
    // Corners are inclusive, hence the - 1: at W = 640 the first bar is 0 to 79 and the second
    // starts at 80. Dividing after multiplying makes the last bar end at W - 1 whatever the width.
    for (int i = 0; i < 8; i++)
        append(rects, gfx_rc{static_cast<int16_t>(i * W / 8), static_cast<int16_t>(H - 12),
                             static_cast<int16_t>((i + 1) * W / 8 - 1), static_cast<int16_t>(H - 1)});
    // The colours follow after all eight rectangles, in the same order, as a coloured batch
    // requires: 64 + 32 bytes.
    for (uint32_t col : colours) append(rects, col);
    EXPECT_REPLY(call(c, REQ_RECTS, 0, with(batch(8, 0, 1), rects)), 0, 0);

    // Every font on a line of its own; Latin-1 in the fonts that have it.
    const std::string sample = "AaBbGgJjQq@#$%&{|}~019";
    // One byte per character, so s.size() is also the number of glyphs drawn.
    const std::string latin = " \xC9t\xE9 \xE0 \xDF\xFC\xF1\xA9";
    int y = 0;
    for (int f = 1; f <= 9; f++) {
        // Font numbers start at 1 and font_metric_table at 0, hence f - 1 below.
        const std::string s = f == 6 ? "0123:456789" : sample + (f == 1 || f == 4 ? latin : "");
        auto r = call(c, REQ_TEXT, 0,
                      with(text(2, static_cast<int16_t>(y), 1, static_cast<uint8_t>(f),
                                static_cast<int32_t>(colours[(f - 1) % 7]), -1, static_cast<uint16_t>(s.size())),
                           bytes(s.begin(), s.end())));
        // The returned pen is not held to the screen: font 4 draws 33 characters 10 wide and must
        // give 2 + 330 = 332 even in a mode 160 pixels across.
        EXPECT_REPLY(r, 2 + static_cast<int>(s.size()) * font_metric_table[f - 1].w, 0);
        y += font_metric_table[f - 1].h + 1;
    }

    // An arrow pointing up, as user font 10's glyph 'A', in the five
    // orientations at scale 2 on a blue background; pens chosen so that the
    // 16 x 16 boxes sit side by side.
    const bytes arrow = {8, 8, 'A', 1, 0x18, 0x3C, 0x7E, 0xFF, 0x18, 0x18, 0x18, 0x18};
    EXPECT_REPLY(call(c, REQ_FONTDEF, 0, with(fontdef(10, 12), arrow)), 0, 0);
    const int by = y + 2;
    // Offsets from a box's top left corner to where the pen must start in each orientation.
    // Orientation 2 runs backwards and upside down, so it starts at the bottom right, (15, 15).
    const int pen[5][2] = {{0, 0}, {0, 0}, {15, 15}, {0, 16}, {15, 0}};
    for (int o = 0; o < 5; o++) {
        // Boxes are 16 wide and 20 apart, leaving 4 pixels between them.
        const int bx = 2 + o * 20;
        // Where the pen ends depends on the orientation, so only the -1 of a failed call is ruled
        // out.
        EXPECT_GE(call(c, REQ_TEXT, 0,
                       with(text(static_cast<int16_t>(bx + pen[o][0]), static_cast<int16_t>(by + pen[o][1]),
                                 static_cast<uint8_t>(2 | o << 4), 10, 0xFFFF00, 0x0000FF, 1),
                            bytes{'A'}))
                      .ret,
                  0);
    }
    // A 5 x 3 bitmap (not a whole number of bytes) at scale 3.
    EXPECT_REPLY(call(c, REQ_BITMAP, 0, with(bitmap(104, static_cast<int16_t>(by), 5, 3, 3, 0xFFFFFF, 0xFF0000),
                                             bytes{0b01110100, 0b01110000})),
                 0, 0);
    // A word in font 2 turned every way, where there is room.
    if (W >= 320) {
        const bytes word = {'R', 'o', 'o', 'k'};
        const int16_t x0 = static_cast<int16_t>(W - 70);
        EXPECT_GE(call(c, REQ_TEXT, 0, with(text(x0, 100, 0x31, 2, 0x00FFFF, -1, 4), word)).ret, 0);
        EXPECT_GE(call(c, REQ_TEXT, 0, with(text(static_cast<int16_t>(x0 + 40), 20, 0x41, 2, 0xFF00FF, -1, 4), word)).ret, 0);
        // Orientation 2 writes leftwards from its pen, so it starts at the right edge; H - 16
        // keeps it above the colour bars, which begin at H - 12.
        EXPECT_GE(call(c, REQ_TEXT, 0, with(text(static_cast<int16_t>(W - 2), static_cast<int16_t>(H - 16), 0x21, 9,
                                                 0xFFFFFF, -1, 4),
                                            word))
                      .ret,
                  0);
    }
}

TEST(DisplaySocket, TestCardInEveryMode) {
    // The card as PPM and as PNG from two runs: the PNG, decoded by a reader
    // of its own, has the PPM's pixels.
    for (int mode : {255, 0, 1, 2, 7}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        rk6test::picture kinds[2];
        // A server writes one snapshot file, so each format needs a run of its own, with the same
        // card drawn again.
        for (int png = 0; png < 2; png++) {
            const std::string snap = std::string(RK6_BUILD_DIR) + "/testcard-mode" + std::to_string(mode) +
                                     (png ? ".png" : ".ppm");
            // Scale 1 is set outright: mode 255 then comes out 640 wide, where the snapshot test
            // without the option gets 1280.
            server srv({"--snapshot", snap, "--scale", "1"});
            conn c(srv.sock);
            EXPECT_REPLY(call(c, REQ_SETMODE, static_cast<uint32_t>(mode)), 0, 0);
            draw_card(c);
            // Stops the test if no snapshot comes, as the comparisons below need both pictures.
            ASSERT_TRUE(snapshot_after_close(c, snap, kinds[png]));
        }
        EXPECT_EQ(kinds[0].w, mode == 255 || mode == 7 ? 640 : 1024);
        EXPECT_EQ(kinds[1].w, kinds[0].w);
        EXPECT_EQ(kinds[1].h, kinds[0].h);
        // Compared inside EXPECT_TRUE so that a mismatch prints this message and not the pixel
        // data.
        EXPECT_TRUE(kinds[1].px == kinds[0].px) << "the PNG's pixels differ from the PPM's";
    }
}

} // namespace
