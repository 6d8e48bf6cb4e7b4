// Drawing primitives: single pixels, rectangles, batches and the bitmap
// drawer that also draws every glyph of the text operation.
#include <algorithm>
#include <cstring>

#include "display.h"

namespace {

struct area {
    int w, rows, stride, bpp;
};

area cur_area() { return {gfx_width(gfx_exp), gfx_area_rows(), gfx_area_stride(), gfx_cur_bpp()}; }

inline void put_pixel(const area &a, int x, int y, int c) {
    uint8_t *row = gfx_draw + y * a.stride;
    if (a.bpp == 4) {
        uint8_t &b = row[x >> 1];
        b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | (c & 15)) : static_cast<uint8_t>((b & 0x0F) | (c & 15) << 4);
    } else {
        uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
        if (c)
            row[x >> 3] |= m;
        else
            row[x >> 3] &= static_cast<uint8_t>(~m);
    }
}

// Fills the clipped rectangle xa..xb, ya..yb (inclusive): the edge bytes
// and the run of whole bytes are worked out once, then done row by row.
void fill_box(const area &a, int xa, int ya, int xb, int yb, int c) {
    uint8_t *row = gfx_draw + ya * a.stride;
    int first = -1, last = -1;        // partial bytes, -1 for none
    uint8_t first_m = 0, last_m = 0;  // the bits of them that belong to the box
    uint8_t fill;
    if (a.bpp == 4) {
        fill = static_cast<uint8_t>((c & 15) * 0x11);
        if (xa & 1) first = xa >> 1, first_m = 0x0F, xa++;
        if (xb >= xa && !(xb & 1)) last = xb >> 1, last_m = 0xF0, xb--;
        xa >>= 1;
        xb = xb >= xa * 2 ? (xb - 1) >> 1 : xa - 1; // whole bytes xa..xb
    } else {
        fill = c ? 0xFF : 0x00;
        const int ba = xa >> 3, bb = xb >> 3;
        const uint8_t ma = static_cast<uint8_t>(0xFF >> (xa & 7)), mb = static_cast<uint8_t>(0xFF << (7 - (xb & 7)));
        if (ba == bb) {
            first = ba, first_m = ma & mb;
        } else {
            if (ma != 0xFF) first = ba, first_m = ma;
            if (mb != 0xFF) last = bb, last_m = mb;
        }
        xa = ba + (first == ba ? 1 : 0);
        xb = ba == bb ? ba - 1 : bb - (last == bb ? 1 : 0);
    }
    const size_t whole = xb >= xa ? static_cast<size_t>(xb - xa + 1) : 0;
    for (int y = ya; y <= yb; y++, row += a.stride) {
        if (first >= 0) row[first] = static_cast<uint8_t>((row[first] & ~first_m) | (fill & first_m));
        if (last >= 0) row[last] = static_cast<uint8_t>((row[last] & ~last_m) | (fill & last_m));
        if (whole) std::memset(row + xa, fill, whole);
    }
}

// One row of a bitmap composed before it is drawn: the pixels it sets
// (mask) and their values (val), over a run of bytes of a display row.
struct row_image {
    uint8_t mask[160], val[160]; // every stride (at most 160 bytes) fits
};

inline void image_bits(uint8_t &mask, uint8_t &val, uint8_t m, uint8_t v) {
    mask = static_cast<uint8_t>(mask | m);
    val = static_cast<uint8_t>((val & ~m) | (v & m));
}

// Sets pixels xa..xb (relative to the image's first byte) to colour c.
void image_range(row_image &im, int bpp, int xa, int xb, int c) {
    if (bpp == 4) {
        const uint8_t v = static_cast<uint8_t>((c & 15) * 0x11);
        if (xa & 1) image_bits(im.mask[xa >> 1], im.val[xa >> 1], 0x0F, v), xa++;
        if (xb >= xa && !(xb & 1)) image_bits(im.mask[xb >> 1], im.val[xb >> 1], 0xF0, v), xb--;
        if (xb > xa) {
            std::memset(im.mask + (xa >> 1), 0xFF, static_cast<size_t>((xb - xa + 1) >> 1));
            std::memset(im.val + (xa >> 1), v, static_cast<size_t>((xb - xa + 1) >> 1));
        }
        return;
    }
    const uint8_t v = c ? 0xFF : 0x00;
    const int ba = xa >> 3, bb = xb >> 3;
    uint8_t ma = static_cast<uint8_t>(0xFF >> (xa & 7));
    const uint8_t mb = static_cast<uint8_t>(0xFF << (7 - (xb & 7)));
    if (ba == bb) ma &= mb;
    image_bits(im.mask[ba], im.val[ba], ma, v);
    if (bb > ba) {
        image_bits(im.mask[bb], im.val[bb], mb, v);
        if (bb > ba + 1) {
            std::memset(im.mask + ba + 1, 0xFF, static_cast<size_t>(bb - ba - 1));
            std::memset(im.val + ba + 1, v, static_cast<size_t>(bb - ba - 1));
        }
    }
}

// Lays bytes from..to (multiples of 8) of a row image onto a display row.
void image_apply(uint8_t *dst, const row_image &im, int from, int to) {
    for (int i = from; i < to; i += 8) {
        uint64_t d, m, v;
        std::memcpy(&d, dst + i, 8);
        std::memcpy(&m, im.mask + i, 8);
        std::memcpy(&v, im.val + i, 8);
        d = (d & ~m) | v; // val is clear outside the mask
        std::memcpy(dst + i, &d, 8);
    }
}

// Whether the image sets all of the eight bytes from i.
bool image_opaque(const row_image &im, int i) {
    uint64_t m;
    std::memcpy(&m, im.mask + i, 8);
    return m == ~uint64_t{0};
}

// Bit h of a bitmap of n bits: byte h / 8, position (n - 1 - h) mod 8.
inline int bit_at(const uint8_t *bm, long n, long h) { return (bm[h >> 3] >> ((n - 1 - h) & 7)) & 1; }

} // namespace

int display_gfx_pixel(int x, int y, int c) {
    area a = cur_area();
    if (x < 0 || x >= a.w || y < 0 || y >= a.rows) return 0;
    put_pixel(a, x, y, c);
    return 0;
}

int display_gfx_getpixel(int x, int y) {
    area a = cur_area();
    if (x < 0 || x >= a.w || y < 0 || y >= a.rows) return -1;
    const uint8_t *row = gfx_draw + y * a.stride;
    if (a.bpp == 4) {
        uint8_t b = row[x >> 1];
        int nib = (x & 1) ? (b & 15) : (b >> 4);
        return static_cast<int>(rgb332_to_888(gfx_pal[nib]));
    }
    int set = (row[x >> 3] >> (7 - (x & 7))) & 1;
    if (gfx_exp == EXP_CONSOLE) {
        int cell = (y / CELL_H) * CELLS_X + x / CELL_W;
        return static_cast<int>(rgb332_to_888(set ? disp_tile_fg[cell] : disp_tile_bg[cell]));
    }
    return set ? 0xFFFFFF : 0; // modes 0 and 3: the inverse of their colour mapping
}

int display_gfx_rect(int x1, int y1, int x2, int y2, int c) {
    area a = cur_area();
    int xa = std::max(std::min(x1, x2), 0), xb = std::min(std::max(x1, x2), a.w - 1);
    if (xb < xa) return 0;
    int ya = std::max(std::min(y1, y2), 0), yb = std::min(std::max(y1, y2), a.rows - 1);
    if (yb < ya) return 0;
    fill_box(a, xa, ya, xb, yb, c);
    return 0;
}

namespace {

// Maps batch colours, again only when the 24-bit value changes.
struct colour_cache {
    const uint32_t *col;
    bool have = false;
    uint32_t last = 0;
    int idx = 0;
    int at(int i) {
        if (!col) return gfx_curcol;
        if (!have || col[i] != last) {
            last = col[i];
            idx = display_gfx_map(last);
            have = true;
        }
        return idx;
    }
};

} // namespace

int display_gfx_pixels(const gfx_pt *pt, int n, const uint32_t *col) {
    area a = cur_area();
    colour_cache cc{col};
    for (int i = 0; i < n; i++) {
        int x = pt[i].x, y = pt[i].y;
        if (x < 0 || x >= a.w || y < 0 || y >= a.rows) continue;
        put_pixel(a, x, y, cc.at(i));
    }
    return 0;
}

int display_gfx_rects(const gfx_rc *rc, int n, const uint32_t *col) {
    colour_cache cc{col};
    for (int i = 0; i < n; i++) display_gfx_rect(rc[i].x1, rc[i].y1, rc[i].x2, rc[i].y2, cc.at(i));
    return 0;
}

int display_gfx_bitmap(int x1, int y1, int width, int height, int scale, int fc, int bc, const uint8_t *bitmap) {
    return gfx_blit(x1, y1, width, height, scale, fc, bc, bitmap, 0);
}

int gfx_blit(int x1, int y1, int width, int height, int scale, int fc, int bc, const uint8_t *bitmap, int orient) {
    if (width <= 0 || height <= 0 || scale <= 0) return -1;
    const area a = cur_area();
    const bool turned = orient == 3 || orient == 4;
    const long cols = turned ? height : width, rows = turned ? width : height;
    const long s = scale;
    if (x1 >= a.w || y1 >= a.rows) return 0;
    if (x1 + s * cols < 0 || y1 + s * rows < 0) return 0;
    if (fc < 0 && bc < 0) return 0;
    fc = fc < 0 ? -1 : fc; // every transparent colour is -1, so -2 can end a row
    bc = bc < 0 ? -1 : bc;

    // Only the blocks that reach into the area are looked at, so the cost
    // follows the pixels drawn, not the bitmap's nominal size.
    const long c0 = x1 < 0 ? -static_cast<long>(x1) / s : 0;
    const long c1 = std::min(cols, (a.w - 1L - x1) / s + 1);
    const long r0 = y1 < 0 ? -static_cast<long>(y1) / s : 0;
    const long r1 = std::min(rows, (a.rows - 1L - y1) / s + 1);
    if (c0 >= c1 || r0 >= r1) return 0;
    const long n = static_cast<long>(width) * height;

    auto source_bit = [&](long c, long r) -> long {
        switch (orient) {
        case 2: return n - 1 - (r * width + c);
        case 3: return (width - 1 - r) + c * width;
        case 4: return (height - 1L) * width + r - c * width;
        default: return r * width + c;
        }
    };

    // Each row of blocks is composed once as a row image (which pixels, what
    // value) over the bytes it spans, then laid onto its scale pixel rows.
    const int ppb = a.bpp == 4 ? 2 : 8; // pixels per byte
    const long xa_all = std::max(0L, x1 + c0 * s), xb_all = std::min(a.w - 1L, x1 + c1 * s - 1);
    // Whole eight-byte words: every stride is a multiple of 8, so the
    // widened span stays inside the row; pixels outside the bitmap have a
    // clear mask.
    const int b0 = static_cast<int>(xa_all / ppb) & ~7;
    const int nb = ((static_cast<int>(xb_all / ppb) + 8) & ~7) - b0;
    const int base = b0 * ppb;
    row_image im;
    for (long r = r0; r < r1; r++) {
        std::memset(im.mask, 0, static_cast<size_t>(nb));
        std::memset(im.val, 0, static_cast<size_t>(nb));
        bool any = false;
        // Runs of equal colour along the row go in as one range.
        long run_start = c0;
        int run_col = -1;
        for (long c = c0; c <= c1; c++) {
            int col = -2; // end of row
            if (c < c1) col = bit_at(bitmap, n, source_bit(c, r)) ? fc : bc;
            if (c > c0 && col == run_col) continue;
            if (c > c0 && run_col >= 0) {
                const int xa = static_cast<int>(std::max(0L, x1 + run_start * s));
                const int xb = static_cast<int>(std::min(a.w - 1L, x1 + c * s - 1));
                image_range(im, a.bpp, xa - base, xb - base, run_col);
                any = true;
            }
            run_start = c;
            run_col = col;
        }
        if (!any) continue;
        const int ya = static_cast<int>(std::max(0L, y1 + r * s));
        const int yb = static_cast<int>(std::min(a.rows - 1L, y1 + r * s + s - 1));
        uint8_t *first = gfx_draw + ya * a.stride + b0;
        image_apply(first, im, 0, nb);
        if (yb == ya) continue;
        // Where the image sets every pixel of a stretch of whole words, the
        // rows below are copies of the first: edge words are laid on, the
        // middle copied.
        int w0 = 0, w1 = nb;
        while (w0 < w1 && !image_opaque(im, w0)) w0 += 8;
        while (w1 > w0 && !image_opaque(im, w1 - 8)) w1 -= 8;
        bool solid = w1 - w0 >= 32; // short stretches are cheaper laid on
        for (int k = w0; k < w1 && solid; k += 8) solid = image_opaque(im, k);
        for (int y = ya + 1; y <= yb; y++) {
            uint8_t *row = gfx_draw + y * a.stride + b0;
            if (!solid) {
                image_apply(row, im, 0, nb);
                continue;
            }
            image_apply(row, im, 0, w0);
            std::memcpy(row + w0, first + w0, static_cast<size_t>(w1 - w0));
            image_apply(row, im, w1, nb);
        }
    }
    return 0;
}
