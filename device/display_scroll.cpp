// Scrolling of the drawing buffer, and copy and merge between the buffers.
#include <cstdlib>
#include <cstring>

#include "display.h"

namespace {

// One saved row for the two-way scroll and the row reversal; every stride
// (at most 160 bytes) fits.
uint8_t sc2_row[164];

int sc2_get(const uint8_t *row, int x, int bpp) {
    if (bpp == 4) return (x & 1) ? row[x >> 1] & 15 : row[x >> 1] >> 4;
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

void sc2_set(uint8_t *row, int x, int bpp, int v) {
    if (bpp == 4) {
        uint8_t &b = row[x >> 1];
        b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | (v & 15)) : static_cast<uint8_t>((b & 0x0F) | (v & 15) << 4);
    } else {
        uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
        row[x >> 3] = v ? static_cast<uint8_t>(row[x >> 3] | m) : static_cast<uint8_t>(row[x >> 3] & ~m);
    }
}

// Moves the whole area up (rows > 0) or down by m < R rows; the uncovered
// rows are filled unless fill is false.
void move_rows(uint8_t *base, int n, int stride, int rows, bool fill, uint8_t fb) {
    const int m = std::abs(rows), span = m * stride;
    if (rows > 0) {
        std::memmove(base, base + span, static_cast<size_t>(n - span));
        if (fill) std::memset(base + n - span, fb, static_cast<size_t>(span));
    } else {
        std::memmove(base + span, base, static_cast<size_t>(n - span));
        if (fill) std::memset(base, fb, static_cast<size_t>(span));
    }
}

} // namespace

int display_gfx_scroll(int rows, int fillc) {
    if (rows == 0) return -1;
    const int R = display_area_rows(), S = display_area_stride(), n = R * S;
    const uint8_t fb = display_fill_byte(fillc);
    if (std::abs(rows) >= R)
        std::memset(display_draw_buf, fb, static_cast<size_t>(n));
    else
        move_rows(display_draw_buf, n, S, rows, true, fb);
    return 0;
}

void display_reverse_rows(uint8_t *base, int stride, int a, int b) {
    for (b--; a < b; a++, b--) {
        std::memcpy(sc2_row, base + a * stride, static_cast<size_t>(stride));
        std::memcpy(base + a * stride, base + b * stride, static_cast<size_t>(stride));
        std::memcpy(base + b * stride, sc2_row, static_cast<size_t>(stride));
    }
}

int display_gfx_scroll2(int dx, int dy, int fillc) {
    const int W = display_width(display_exp), R = display_area_rows(), S = display_area_stride(), n = R * S;
    const int bpp = display_cur_bpp();
    uint8_t *base = display_draw_buf;
    if (dx != 0) {
        const int wrapped = static_cast<int>(((-static_cast<long>(dx)) % W + W) % W); // source of pixel 0 when wrapping
        for (int y = 0; y < R; y++) {
            uint8_t *row = base + y * S;
            std::memcpy(sc2_row, row, static_cast<size_t>(S));
            for (int x = 0; x < W; x++) {
                const long sx = static_cast<long>(x) - dx;
                int v;
                if (sx >= 0 && sx < W)
                    v = sc2_get(sc2_row, static_cast<int>(sx), bpp);
                else if (fillc == -2)
                    v = sc2_get(sc2_row, (wrapped + x) % W, bpp);
                else if (fillc == -1)
                    v = sc2_get(sc2_row, x, bpp);
                else
                    v = fillc;
                sc2_set(row, x, bpp, v);
            }
        }
    }
    if (dy != 0) {
        const int m = std::abs(dy);
        if (fillc == -2) {
            const int k = m % R;
            if (k != 0) {
                // New row i is old row (i + j) mod R: three reversals, one row of scratch.
                const int j = dy > 0 ? k : R - k;
                display_reverse_rows(base, S, 0, j);
                display_reverse_rows(base, S, j, R);
                display_reverse_rows(base, S, 0, R);
            }
        } else if (m >= R) {
            if (fillc != -1) std::memset(base, display_fill_byte(fillc), static_cast<size_t>(n));
        } else {
            move_rows(base, n, S, dy, fillc != -1, display_fill_byte(fillc < 0 ? 0 : fillc));
        }
    }
    return 0;
}

int display_fb_copy(requester *who, int src, int dst) {
    if (src == dst) return 0;
    if (!display_fb_owner || who != display_fb_owner) return -1;
    if ((src == 1 || dst == 1) && !display_fb_have(1)) return -1;
    if ((src == 2 || dst == 2) && !display_fb_have(2)) return -1;
    uint8_t *s = display_fb_buf(src), *d = display_fb_buf(dst);
    if (s != d) std::memcpy(d, s, static_cast<size_t>(display_gfx_fbsize()));
    return 0;
}

int display_fb_merge(requester *who, int colour) {
    const int bpp = display_cur_bpp();
    if (colour < 0 || colour > (bpp == 1 ? 1 : 15)) return -1;
    if (!display_fb_owner || who != display_fb_owner || !display_fb_have(1) || !display_fb_have(2)) return -1;
    const int n = display_gfx_fbsize();
    std::memcpy(display_fb, display_fb2, static_cast<size_t>(n));
    if (bpp == 1) {
        // Clear pixels of buffer 2 transparent: OR; set pixels transparent: AND.
        // n is a multiple of 8 in every mode.
        for (int i = 0; i < n; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, display_fb + i, 8);
            std::memcpy(&b, display_fb3 + i, 8);
            a = colour ? (a & b) : (a | b);
            std::memcpy(display_fb + i, &a, 8);
        }
        return 0;
    }
    const uint8_t clear = static_cast<uint8_t>(colour * 0x11);
    const uint32_t clear4 = clear * 0x01010101u;
    for (int i = 0; i < n;) {
        if (i + 4 <= n) {
            uint32_t q;
            std::memcpy(&q, display_fb3 + i, 4);
            if (q == clear4) { // four transparent bytes
                i += 4;
                continue;
            }
        }
        for (int e = i + 4 < n ? i + 4 : n; i < e; i++) {
            const uint8_t b = display_fb3[i];
            if (b == clear) continue;
            uint8_t out = display_fb[i];
            if ((b >> 4) != colour) out = static_cast<uint8_t>((out & 0x0F) | (b & 0xF0));
            if ((b & 15) != colour) out = static_cast<uint8_t>((out & 0xF0) | (b & 0x0F));
            display_fb[i] = out;
        }
    }
    return 0;
}
