/*
 * Compares pictures and screenshots with what was expected, and draws the test content they show.
 * The comparisons return an empty string for a match and otherwise a text with the first mismatch,
 * which screen_shows relies on to retry until the screen is right. For screens of other colour
 * depths, channel masks are turned into shifts and widths, by which pixels are checked at their
 * own depth or converted to 8 bits per channel.
 */
#include "window_pictures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace rk6test {

std::string difference(const picture &a, const picture &b) {
    if (a.w != b.w || a.h != b.h || a.px.size() != b.px.size())
        return "sizes " + std::to_string(a.w) + "x" + std::to_string(a.h) + " (" + std::to_string(a.px.size()) +
               " pixels) and " + std::to_string(b.w) + "x" + std::to_string(b.h) + " (" +
               std::to_string(b.px.size()) + " pixels)";
    // The size serves as "none found yet", since no index can reach it. In a picture 640 wide,
    // index 1300 is reported as (20,2).
    size_t first = a.px.size(), n = 0;
    for (size_t i = 0; i < a.px.size(); i++)
        if (a.px[i] != b.px[i]) {
            if (first == a.px.size()) first = i;
            n++;
        }
    if (!n) return "";
    char msg[128];
    std::snprintf(msg, sizeof msg, "%zu pixels differ, first at (%zu,%zu): %06x vs %06x", n, first % a.w,
                  first / a.w, a.px[first], b.px[first]);
    return msg;
}

std::string screen_shows(const std::function<bool(picture &)> &shoot,
                         const std::function<std::string(const picture &)> &check) {
    std::string diff = "no screenshot";
    wait_until(
        [&] {
            picture shot;
            // Overwritten on each try, so after a timeout the caller gets the difference seen in
            // the last shot.
            diff = shoot(shot) ? check(shot) : "no screenshot";
            return diff.empty();
        },
        15000);
    return diff;
}

namespace {

// The picture's columns (or rows) that may show on column i of n fitted
// ones made from m: at a whole ratio k exactly i / k; otherwise the nearest
// by pixel centres, either one where a centre falls midway.
std::pair<int, int> sources(int i, int n, int m) {
    if (n % m == 0) return {i / (n / m), i / (n / m)};
    // u is the position in the source, and its two neighbours are returned. For 3 columns made
    // from 2, column 1 gives u = 0.5 and so 0 and 1; column 0 gives about -0.17, which the clamp
    // turns into 0 and 0.
    const double u = (i + 0.5) * m / n - 0.5;
    auto at = [m](double v) { return std::clamp(static_cast<int>(v), 0, m - 1); };
    return {at(std::floor(u)), at(std::ceil(u))};
}

} // namespace

std::string fitted_difference(const picture &shot, const picture &pic, placement at) {
    if (shot.px.size() != static_cast<size_t>(shot.w) * shot.h) return "no screenshot";
    size_t n = 0;
    std::string first;
    for (int y = 0; y < shot.h; y++)
        for (int x = 0; x < shot.w; x++) {
            const uint32_t got = shot.px[static_cast<size_t>(y) * shot.w + x];
            bool ok;
            if (x < at.x || x >= at.x + at.w || y < at.y || y >= at.y + at.h) {
                // Outside the placement the screen must be plain black.
                ok = got == 0;
            } else {
                const auto [x0, x1] = sources(x - at.x, at.w, pic.w);
                const auto [y0, y1] = sources(y - at.y, at.h, pic.h);
                auto px = [&](int sx, int sy) { return pic.px[static_cast<size_t>(sy) * pic.w + sx]; };
                // Two candidate columns and two rows make up to four allowed pixels. A blend of
                // them fails, unless it happens to equal one.
                ok = got == px(x0, y0) || got == px(x1, y0) || got == px(x0, y1) || got == px(x1, y1);
            }
            if (ok) continue;
            if (!n++) {
                char msg[96];
                std::snprintf(msg, sizeof msg, "first at (%d,%d): %06x", x, y, got);
                first = msg;
            }
        }
    return n ? std::to_string(n) + " pixels wrong, " + first : "";
}

namespace {

struct channel {
    int shift = 0, bits = 0;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. Five bits give 31.
    uint32_t max() const { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
};

channel channel_of(unsigned long mask) {
    channel c;
    // Without this return the loop below would never end on an empty mask. A mask of 0xF800 gives
    // shift 11 and 5 bits.
    if (!mask) return c;
    while (!(mask & 1)) {
        mask >>= 1;
        c.shift++;
    }
    while (mask & 1) {
        mask >>= 1;
        c.bits++;
    }
    return c;
}

// A channel's b-bit value read back to 8 bits.
uint32_t to_eight(uint32_t v, int bits) {
    if (bits <= 0) return 0;
    if (bits >= 8) return v >> (bits - 8);
    uint32_t out = 0;
    // Repeats the bits until at least 8 are there, then drops the surplus, so full scale maps to
    // 255. For 5 bits, 22 is repeated to 726 (10 bits), and shifting by 2 gives 181. The return
    // for 0 bits above keeps this loop from running forever.
    for (int have = 0; have < 8; have += bits) out = out << bits | v;
    return out >> ((8 + bits - 1) / bits * bits - 8);
}

} // namespace

std::string range_difference(const deep_shot &shot, const picture &pic) {
    if (shot.w != pic.w || shot.h != pic.h || shot.px.size() != static_cast<size_t>(shot.w) * shot.h ||
        pic.px.size() != shot.px.size())
        return "sizes " + std::to_string(shot.w) + "x" + std::to_string(shot.h) + " and " + std::to_string(pic.w) +
               "x" + std::to_string(pic.h);
    const channel ch[3] = {channel_of(shot.mask[0]), channel_of(shot.mask[1]), channel_of(shot.mask[2])};
    size_t n = 0;
    std::string first;
    for (size_t i = 0; i < shot.px.size(); i++) {
        bool ok = true;
        for (int k = 0; k < 3; k++) {
            const uint32_t v = pic.px[i] >> (16 - 8 * k) & 0xFF, c = shot.px[i] >> ch[k].shift & ch[k].max();
            const int b = ch[k].bits;
            // Black and full must hit the ends of the channel's range exactly. Between them, a
            // deeper channel may be off by one from the scaled value: at 10 bits, 128 scales to
            // about 513.5, so 513 and 514 pass. Channels of 8 bits or fewer must hold the top
            // bits: at 5 bits, 200 must be 25.
            if (v == 0 || v == 255)
                ok = ok && c == (v ? ch[k].max() : 0);
            else if (b > 8)
                ok = ok && std::fabs(c - v * static_cast<double>(ch[k].max()) / 255) <= 1;
            else
                ok = ok && c == v >> (8 - b);
        }
        if (ok) continue;
        if (!n++) {
            char msg[128];
            std::snprintf(msg, sizeof msg, "first at (%zu,%zu): %08x for %06x", i % shot.w, i / shot.w, shot.px[i],
                          pic.px[i]);
            first = msg;
        }
    }
    return n ? std::to_string(n) + " pixels not at full range, " + first : "";
}

picture eight_bit(const deep_shot &shot) {
    const channel ch[3] = {channel_of(shot.mask[0]), channel_of(shot.mask[1]), channel_of(shot.mask[2])};
    picture p{shot.w, shot.h, {}};
    p.px.reserve(shot.px.size());
    for (uint32_t v : shot.px) {
        uint32_t out = 0;
        // Red is handled first and so ends up in the top byte, whatever order the screen's masks
        // have.
        for (int k = 0; k < 3; k++) out = out << 8 | to_eight(v >> ch[k].shift & ch[k].max(), ch[k].bits);
        p.px.push_back(out);
    }
    return p;
}

// Gives pic as it would read back from a screen with the depth of like, of which only the masks
// are used. At 5 bits, 200 is cut to 25 and reads back as 206; channels of 8 bits or more keep
// their value.
picture quantised(const picture &pic, const deep_shot &like) {
    const channel ch[3] = {channel_of(like.mask[0]), channel_of(like.mask[1]), channel_of(like.mask[2])};
    picture p{pic.w, pic.h, {}};
    p.px.reserve(pic.px.size());
    for (uint32_t v : pic.px) {
        uint32_t out = 0;
        for (int k = 0; k < 3; k++) {
            const uint32_t c = v >> (16 - 8 * k) & 0xFF;
            out = out << 8 | (ch[k].bits >= 8 ? c : to_eight(c >> (8 - ch[k].bits), ch[k].bits));
        }
        p.px.push_back(out);
    }
    return p;
}

bool call_ok(conn &c, uint16_t code, uint32_t arg, const bytes &p) {
    rk6test::reply r = c.call(code, arg, p.data(), static_cast<uint32_t>(p.size()));
    return r.ok && r.ret >= 0;
}

// A failed ASSERT leaves only this function, so the caller goes on with a partly drawn screen.
void draw(conn &c, int mode) {
    ASSERT_TRUE(call_ok(c, REQ_SETMODE, static_cast<uint32_t>(mode)));
    gfx_info gi;
    rk6test::reply g = c.call(REQ_GEOMETRY);
    ASSERT_EQ(g.data.size(), sizeof gi);
    std::memcpy(&gi, g.data.data(), sizeof gi);
    const int W = gi.width, H = gi.height;
    const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0xFFFFFF, 0x808080};
    bytes rects;
    auto append = [&rects](const auto &v) {
        const auto *p = reinterpret_cast<const uint8_t *>(&v);
        rects.insert(rects.end(), p, p + sizeof v);
    };
    // Eight bars fill the lower half. Both corners are inclusive, hence the -1: at a width of 640,
    // bar 1 covers 80 to 159, with no gap or overlap. The payload holds all the rectangles first,
    // then the colours in the same order.
    for (int i = 0; i < 8; i++)
        append(gfx_rc{static_cast<int16_t>(i * W / 8), static_cast<int16_t>(H / 2),
                      static_cast<int16_t>((i + 1) * W / 8 - 1), static_cast<int16_t>(H - 1)});
    for (uint32_t col : colours) append(col);
    ASSERT_TRUE(call_ok(c, REQ_RECTS, 0, with(rk6w_batch{8, 0, 1, 0}, rects)));
    const std::string s = "Rookwell 0123 {|}";
    ASSERT_TRUE(call_ok(c, REQ_TEXT, 0,
                        with(rk6w_text{3, 5, 2, 1, 0, 0xFFFFFF, 0x0000FF, static_cast<uint16_t>(s.size()), 0},
                             bytes(s.begin(), s.end()))));
    if (mode != 255) {
        bytes ramp(4096);
        // The byte wraps at 256, and i / 64 shifts the pattern by one every 64 bytes: index 64
        // gives 449, stored as 193.
        for (size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<uint8_t>(i * 7 + i / 64);
        ASSERT_TRUE(call_ok(c, REQ_BLIT, 0, with(rk6w_blit{8192, 4096}, ramp)));
    }
}

picture drawn(const server &s, const std::string &snap, const std::function<void(conn &)> &drawing) {
    picture want;
    conn c(s.sock);
    drawing(c);
    ::unlink(snap.c_str());
    ::close(c.fd);
    // The descriptor was closed by hand, so the destructor must not close that number again. The
    // old snapshot was removed before the close, so the picture awaited next cannot be a leftover
    // from an earlier run.
    c.fd = -1;
    wait_until([&] { return read_ppm(snap, want); }, 3000);
    return want;
}

} // namespace rk6test
