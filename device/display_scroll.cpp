// Scrolling of the drawing buffer, and copy and merge between the buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "display.h"

namespace {

// One saved row for the two-way scroll and the row reversal; every stride
// (at most 160 bytes) fits.
uint8_t sc2_row[164];

// Rows as strings of bits, pixel 0 in the top bits of byte 0. Writes go
// through a mask, so the bits around a span keep their values.

// The 8 bits of src from bit p on; src has a byte to spare after the last
// bit that is used.
uint8_t bits8(const uint8_t *src, long p) {
    const unsigned v = static_cast<unsigned>(src[p >> 3]) << 8 | src[(p >> 3) + 1];
    return static_cast<uint8_t>(v >> (8 - (p & 7)));
}

// Writes n bits to dst from bit d on: from src at bit s, or the byte pattern
// fill where src is null.
void put_bits(uint8_t *dst, long d, const uint8_t *src, long s, long n, uint8_t fill) {
    while (n > 0) {
        if ((d & 7) == 0 && n >= 8 && (!src || (s & 7) == 0)) { // whole bytes, in step
            const long bytes = n >> 3;
            if (src)
                std::memcpy(dst + (d >> 3), src + (s >> 3), static_cast<size_t>(bytes));
            else
                std::memset(dst + (d >> 3), fill, static_cast<size_t>(bytes));
            d += bytes * 8;
            s += bytes * 8;
            n -= bytes * 8;
            continue;
        }
        if ((d & 7) == 0 && n >= 64 && src) { // eight bytes, shifted
            const long i = s >> 3;
            const int sh = static_cast<int>(s & 7);
            uint64_t v;
            std::memcpy(&v, src + i, 8);
            v = __builtin_bswap64(v);
            if (sh) v = v << sh | src[i + 8] >> (8 - sh);
            v = __builtin_bswap64(v);
            std::memcpy(dst + (d >> 3), &v, 8);
            d += 64;
            s += 64;
            n -= 64;
            continue;
        }
        const int off = static_cast<int>(d & 7);
        const int take = static_cast<int>(n < 8 - off ? n : 8 - off);
        const uint8_t mask = static_cast<uint8_t>(static_cast<uint8_t>(0xFF00u >> take) >> off);
        const uint8_t v = src ? static_cast<uint8_t>(bits8(src, s) >> off) : fill;
        uint8_t &b = dst[d >> 3];
        b = static_cast<uint8_t>((b & ~mask) | (v & mask));
        d += take;
        s += take;
        n -= take;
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
        // New pixel x is old pixel x - dx; where that is off the row, the
        // wrap takes it modulo the width, -1 keeps the pixel and a colour
        // fills it. A row moves as bits: bpp bits a pixel.
        const long w = W, shift = dx;
        const uint8_t fill = display_fill_byte(fillc);
        for (int y = 0; y < R; y++) {
            uint8_t *row = base + y * S;
            std::memcpy(sc2_row, row, static_cast<size_t>(S));
            if (fillc == -2) {
                const long k = ((-shift) % w + w) % w; // old pixel of new pixel 0
                put_bits(row, 0, sc2_row, k * bpp, (w - k) * bpp, 0);
                put_bits(row, (w - k) * bpp, sc2_row, 0, k * bpp, 0);
                continue;
            }
            // Pixels lo to hi come from the row; those before and after are off it.
            const long lo = shift > 0 ? (shift < w ? shift : w) : 0;
            const long hi = shift < 0 ? (shift > -w ? w + shift : 0) : w;
            if (lo < hi) put_bits(row, lo * bpp, sc2_row, (lo - shift) * bpp, (hi - lo) * bpp, 0);
            if (fillc == -1) continue;
            const long end = hi > lo ? hi : lo;
            put_bits(row, 0, nullptr, 0, lo * bpp, fill);
            put_bits(row, end * bpp, nullptr, 0, (w - end) * bpp, fill);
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
