// Drawing primitives: single pixels, rectangles, batches and the bitmap
// drawer that also draws every glyph of the text operation.
#include <algorithm>
#include <cstring>

#include "display.h"

namespace {

struct area {
    int w, rows, stride, bpp;
};

area cur_area() { return {display_width(display_exp), display_area_rows(), display_area_stride(), display_cur_bpp()}; }

inline void put_pixel(const area &a, int x, int y, int c) {
    uint8_t *row = display_draw_buf + y * a.stride;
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
    uint8_t *row = display_draw_buf + ya * a.stride;
    int first = -1, last = -1;       // partial bytes, -1 for none
    uint8_t first_m = 0, last_m = 0; // the bits of them that belong to the box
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

// One display row of a drawing composed before it is laid on: which pixels
// it sets (mask) and their values (val), in whole 8-byte words of the row
// (every stride is a multiple of 8) from byte b0. Words hold the row's bytes
// in memory order, so that they are copied to display memory as they are.
struct row_image {
    uint64_t mask[20], val[20]; // 160 bytes, the widest stride
    int b0, nw, bpp;
};

// A word of pixel bits counted from the most significant bit (the first
// pixel) in memory order.
inline uint64_t to_mem(uint64_t w) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap64(w);
#else
    return w;
#endif
}

// Sets pixels xa..xb (display x, inside the image) to colour c, or makes
// them transparent again when c is negative.
void image_fill(row_image &im, long xa, long xb, int c) {
    const long a = xa * im.bpp - im.b0 * 8L, b = (xb + 1) * im.bpp - im.b0 * 8L; // bits a..b-1
    const uint64_t pat = im.bpp == 4 ? (c & 15) * 0x1111111111111111u : c ? ~uint64_t{0} : 0;
    const long wa = a >> 6, wb = (b - 1) >> 6;
    for (long k = wa; k <= wb; k++) {
        uint64_t m = ~uint64_t{0};
        if (k == wa) m &= ~uint64_t{0} >> (a & 63);
        if (k == wb) m &= ~uint64_t{0} << (-b & 63);
        m = to_mem(m); // pat reads the same either way round
        if (c < 0) {
            im.mask[k] &= ~m;
            im.val[k] &= ~m;
        } else {
            im.mask[k] |= m;
            im.val[k] = (im.val[k] & ~m) | (pat & m);
        }
    }
}

// Marks pixels xa..xb (display x, inside the image) in `marks`, a word of
// bits for each image word, laid out as the image is.
inline void image_mark(uint64_t *marks, const row_image &im, long xa, long xb) {
    const long a = xa * im.bpp - im.b0 * 8L, b = (xb + 1) * im.bpp - im.b0 * 8L; // bits a..b-1
    const long wa = a >> 6, wb = (b - 1) >> 6;
    const uint64_t head = ~uint64_t{0} >> (a & 63), tail = ~uint64_t{0} << (-b & 63);
    if (wa == wb) {
        marks[wa] |= to_mem(head & tail);
        return;
    }
    marks[wa] |= to_mem(head);
    for (long k = wa + 1; k < wb; k++) marks[k] = ~uint64_t{0};
    marks[wb] |= to_mem(tail);
}

// A stretch of image words laid on the same way: whole words copied, or
// partial ones merged under their mask. Words that set nothing are left out.
struct segment {
    int from, to;
    bool whole;
};

int image_segments(const row_image &im, segment *seg) {
    int n = 0;
    for (int k = 0; k < im.nw;) {
        const uint64_t m = im.mask[k];
        if (!m) {
            k++;
            continue;
        }
        const bool whole = m == ~uint64_t{0};
        int e = k + 1;
        while (e < im.nw && im.mask[e] && (im.mask[e] == ~uint64_t{0}) == whole) e++;
        seg[n++] = {k, e, whole};
        k = e;
    }
    return n;
}

typedef uint8_t bytes16 __attribute__((vector_size(16)));
typedef uint8_t bytes32 __attribute__((vector_size(32)));

// The ink of a row to lay over an image: where marks has bits, the pattern
// (the ink's colour in every pixel) replaces the image's value.
struct ink_marks {
    uint64_t *marks; // null: src as it is
    uint64_t pat;
};

template <class V>
[[gnu::always_inline]] inline void load_words(V &v, const uint64_t *src, const ink_marks &ink, int at) {
    std::memcpy(&v, src + at, sizeof v);
    if (!ink.marks) return;
    typedef uint64_t words __attribute__((vector_size(sizeof(V))));
    V m;
    std::memcpy(&m, ink.marks + at, sizeof m);
    const words pw = words{} + ink.pat; // the pattern in every word, made in a register
    v = (v & ~m) | (reinterpret_cast<const V &>(pw) & m);
    const V zero = {};
    std::memcpy(ink.marks + at, &zero, sizeof zero);
}

// Stores whole words of src (with the ink over them; the marks used are
// cleared for a later row) into `rows` display rows from d. The words are
// loaded once, into registers, and stored into every row: no loads in the
// row loop. V is the widest store at hand: 16 bytes on any x86-64, 32 where
// the processor has them (chosen once at run time, as the C library does
// for its memset); NC of them, then `tail` words in a 16- and an 8-byte store.
template <class V, int NC>
[[gnu::always_inline]] inline void store_rows(uint8_t *d, int stride, int rows, const uint64_t *src,
                                              const ink_marks &ink, int tail) {
    constexpr int W = sizeof(V) / 8; // words a vector
    V v[NC > 0 ? NC : 1];
    // The vector loops exist only where there are vectors: GCC 12 reads the
    // never-run loop of NC 0 as one with negative indices and warns.
    if constexpr (NC > 0) {
#pragma GCC unroll 10
        for (int k = 0; k < NC; k++) load_words(v[k], src, ink, W * k);
    }
    bytes16 t16 = {};
    if (tail >= 2) load_words(t16, src, ink, W * NC);
    uint64_t t8 = 0;
    if (tail & 1) {
        const int at = W * NC + (tail & 2);
        t8 = src[at];
        if (ink.marks) {
            t8 = (t8 & ~ink.marks[at]) | (ink.pat & ink.marks[at]);
            ink.marks[at] = 0;
        }
    }
    for (int y = 0; y < rows; y++, d += stride) {
        if constexpr (NC > 0) {
#pragma GCC unroll 10
            for (int k = 0; k < NC; k++) std::memcpy(d + sizeof(V) * k, &v[k], sizeof(V));
        }
        uint8_t *t = d + sizeof(V) * NC;
        if (tail >= 2) std::memcpy(t, &t16, 16);
        if (tail & 1) std::memcpy(t + (tail & 2) * 8, &t8, 8);
    }
}

// Whole rows are at most 20 words: 10 vectors of 16 bytes, 5 of 32.
template <class V>
[[gnu::always_inline]] inline void store_rows(uint8_t *d, int stride, int rows, const uint64_t *src,
                                              const ink_marks &ink, int words) {
    constexpr int W = sizeof(V) / 8;
    const int tail = words % W;
    switch (words / W) {
    case 0: return store_rows<V, 0>(d, stride, rows, src, ink, tail);
    case 1: return store_rows<V, 1>(d, stride, rows, src, ink, tail);
    case 2: return store_rows<V, 2>(d, stride, rows, src, ink, tail);
    case 3: return store_rows<V, 3>(d, stride, rows, src, ink, tail);
    case 4: return store_rows<V, 4>(d, stride, rows, src, ink, tail);
    case 5: return store_rows<V, 5>(d, stride, rows, src, ink, tail);
    }
    if constexpr (W == 2) {
        switch (words / W) {
        case 6: return store_rows<V, 6>(d, stride, rows, src, ink, tail);
        case 7: return store_rows<V, 7>(d, stride, rows, src, ink, tail);
        case 8: return store_rows<V, 8>(d, stride, rows, src, ink, tail);
        case 9: return store_rows<V, 9>(d, stride, rows, src, ink, tail);
        default: return store_rows<V, 10>(d, stride, rows, src, ink, tail);
        }
    }
}

// Merges word k of the image into `rows` display rows from d.
void merge_rows(uint8_t *d, int stride, int rows, uint64_t mask, uint64_t val) {
    for (int y = 0; y < rows; y++, d += stride) {
        uint64_t w;
        std::memcpy(&w, d, 8);
        w = (w & ~mask) | val; // val is clear outside the mask
        std::memcpy(d, &w, 8);
    }
}

// Lays the image on display rows ya..yb of the drawing buffer, one segment
// at a time down all the rows; with marks, the ink over it (see store_rows).
template <class V>
[[gnu::always_inline]] inline void image_apply_with(uint8_t *first, int stride, int rows, const row_image &im,
                                                    const ink_marks &ink, const segment *seg, int n) {
    for (int i = 0; i < n; i++) {
        const segment &g = seg[i];
        if (g.whole) {
            const ink_marks from = {ink.marks ? ink.marks + g.from : nullptr, ink.pat};
            store_rows<V>(first + g.from * 8, stride, rows, im.val + g.from, from, g.to - g.from);
            continue;
        }
        for (int k = g.from; k < g.to; k++) {
            uint64_t v = im.val[k];
            if (ink.marks) {
                v = (v & ~ink.marks[k]) | (ink.pat & ink.marks[k]);
                ink.marks[k] = 0;
            }
            merge_rows(first + k * 8, stride, rows, im.mask[k], v);
        }
    }
}

// Rows of the image to lay on: display rows ya..yb, with marks (or none).
struct rows_to_lay {
    int ya, yb;
    ink_marks ink;
};

template <class V>
[[gnu::always_inline]] inline void image_apply_all(uint8_t *fb, int stride, const row_image &im, const segment *seg,
                                                   int n, const rows_to_lay *todo, int count) {
    for (int e = 0; e < count; e++)
        image_apply_with<V>(fb + todo[e].ya * stride + im.b0, stride, todo[e].yb - todo[e].ya + 1, im, todo[e].ink, seg,
                            n);
}

void image_apply_16(uint8_t *fb, int stride, const row_image &im, const segment *seg, int n, const rows_to_lay *todo,
                    int count) {
    image_apply_all<bytes16>(fb, stride, im, seg, n, todo, count);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void image_apply_32(uint8_t *fb, int stride, const row_image &im, const segment *seg,
                                                    int n, const rows_to_lay *todo, int count) {
    image_apply_all<bytes32>(fb, stride, im, seg, n, todo, count);
}

bool have_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

} // namespace

#if defined(__x86_64__) && defined(__GNUC__)
bool display_wide_stores = have_avx2();
#else
bool display_wide_stores = false;
#endif

namespace {

// Lays the image on each of `count` ranges of rows (every range non-empty).
void image_apply(const area &a, const row_image &im, const segment *seg, int n, const rows_to_lay *todo, int count) {
    if (!n || !count) return;
#if defined(__x86_64__) && defined(__GNUC__)
    if (display_wide_stores) return image_apply_32(display_draw_buf, a.stride, im, seg, n, todo, count);
#endif
    image_apply_16(display_draw_buf, a.stride, im, seg, n, todo, count);
}

void image_apply(const area &a, int ya, int yb, const row_image &im, const segment *seg, int n) {
    if (yb < ya) return;
    const rows_to_lay one = {ya, yb, {nullptr, 0}};
    image_apply(a, im, seg, n, &one, 1);
}

// Bit h of a bitmap of n bits: byte h / 8, position (n - 1 - h) mod 8.
inline int bit_at(const uint8_t *bm, long n, long h) { return (bm[h >> 3] >> ((n - 1 - h) & 7)) & 1; }

// A packed 1-bit bitmap read along display rows in one orientation. The
// bits of a byte run from position (n - 1) mod 8 down and round, so a byte
// rotated left by `rot` holds its bits most significant first.
struct bit_source {
    const uint8_t *bm;
    long n;
    int width, height, orient, rot;

    bit_source(const uint8_t *b, int w, int h, int o)
        : bm(b), n(static_cast<long>(w) * h), width(w), height(h), orient(o),
          rot(static_cast<int>(7 - ((n - 1) & 7))) {}

    // k (1..56) stream bits from h on, the first at bit 63.
    uint64_t forward(long h, int k) const {
        const long first = h >> 3, last = (h + k - 1) >> 3;
        uint64_t acc = 0;
        if (rot == 0 && first + 8 <= (n + 7) >> 3) {
            std::memcpy(&acc, bm + first, 8);
            return to_mem(acc) << (h & 7) & ~uint64_t{0} << (64 - k);
        }
        if (rot == 0) {
            for (long i = first; i <= last; i++) acc = acc << 8 | bm[i];
        } else {
            for (long i = first; i <= last; i++) {
                const unsigned b = bm[i];
                acc = acc << 8 | ((b << rot | b >> (8 - rot)) & 0xFF);
            }
        }
        acc <<= 64 - (last - first + 1) * 8 + (h & 7);
        return acc & ~uint64_t{0} << (64 - k);
    }

    // Columns c..c+k-1 (k 1..56) of display row r, column c at bit 63.
    uint64_t row_bits(long r, long c, int k) const {
        switch (orient) {
        case 2: {
            uint64_t v = forward(n - (r * width + c) - k, k); // the same bits, last column first
            v = (v & 0x5555555555555555u) << 1 | (v >> 1 & 0x5555555555555555u);
            v = (v & 0x3333333333333333u) << 2 | (v >> 2 & 0x3333333333333333u);
            v = (v & 0x0F0F0F0F0F0F0F0Fu) << 4 | (v >> 4 & 0x0F0F0F0F0F0F0F0Fu);
            return __builtin_bswap64(v) << (64 - k);
        }
        case 3:
        case 4: {
            // A display row is a bitmap column: one bit a source row.
            const long step = orient == 3 ? width : -static_cast<long>(width);
            long h = orient == 3 ? (width - 1 - r) + c * width : (height - 1L) * width + r - c * width;
            uint64_t v = 0;
            for (int j = 0; j < k; j++, h += step) v |= static_cast<uint64_t>(bit_at(bm, n, h)) << (63 - j);
            return v;
        }
        default: return forward(r * width + c, k);
        }
    }
};

// The pixel bits of up to four narrow columns at once: entry g holds the
// marks of `group` columns whose bits are g (first column most significant),
// each `span` bits wide, from bit 63. Made for each drawing when the columns
// are narrow enough for a group to fit in 60 bits and more than one to fit,
// so that marking a row costs a lookup and two word merges every `group`
// columns, whatever the bits, rather than a branch for every run.
struct column_groups {
    int group = 0, span = 0; // group 0: marked run by run
    uint64_t bits[16];

    column_groups(int scale, int bpp) {
        span = scale * bpp;
        group = span <= 15 ? 4 : span <= 20 ? 3 : span <= 30 ? 2 : 0;
        if (!group) return;
        const uint64_t one = ~uint64_t{0} << (64 - span); // one column at the top
        for (int g = 0; g < 1 << group; g++) {
            bits[g] = 0;
            for (int i = 0; i < group; i++)
                if ((g >> (group - 1 - i)) & 1) bits[g] |= one >> (i * span);
        }
    }
};

// Marks the columns whose bits are set (bits, the first column at bit 63)
// from bit `at` of the image (a little negative for a column that starts
// left of the area), in groups, skipping blank groups at either end.
// A group is under 64 bits, so it touches the current word and the next;
// both stay in registers until the groups move on.
template <int G>
[[gnu::always_inline]] inline void mark_groups(uint64_t *marks, const column_groups &cg, uint64_t bits, long at) {
    if (!bits) return;
    const long step = G * static_cast<long>(cg.span);
    const int skip = __builtin_clzll(bits) / G; // groups of blank columns first
    bits <<= skip * G;
    at += 64 + skip * step; // counted from marks[-1]
    long wd = at >> 6;
    uint64_t lo = 0, hi = 0;
    for (; bits; at += step, bits <<= G) { // blank columns last cost nothing either
        if (at >> 6 != wd) {
            marks[wd++ - 1] |= to_mem(lo);
            lo = hi;
            hi = 0;
        }
        const uint64_t v = cg.bits[bits >> (64 - G)];
        const int o = static_cast<int>(at & 63);
        lo |= v >> o;
        hi |= (v << 1) << (63 - o);
    }
    marks[wd - 1] |= to_mem(lo);
    marks[wd] |= to_mem(hi);
}

[[gnu::always_inline]] inline void mark_groups(uint64_t *marks, const column_groups &cg, uint64_t bits, long at) {
    switch (cg.group) {
    case 4: return mark_groups<4>(marks, cg, bits, at);
    case 3: return mark_groups<3>(marks, cg, bits, at);
    default: return mark_groups<2>(marks, cg, bits, at);
    }
}

// Marks columns from c (bits, column c at bit 63, at most 56 of them) run by
// run: only runs of set bits cost anything.
inline void mark_runs(uint64_t *marks, const row_image &im, uint64_t bits, long c, long x1, long s, long w) {
    while (bits) {
        const int p = __builtin_clzll(bits);
        const int len = __builtin_clzll(~(bits << p)); // the low 8 bits are clear
        const long xa = std::max(0L, x1 + (c + p) * s), xb = std::min(w - 1, x1 + (c + p + len) * s - 1);
        image_mark(marks, im, xa, xb);
        bits &= ~uint64_t{0} >> (p + len);
    }
}

// Marks the pixels of the set bits of display row r of src, columns
// c0..c1-1: column c covers pixels x1 + c * s .. x1 + c * s + s - 1, clipped
// to the area width w. marks[-1] and marks[nw], marks[nw + 1] are spare
// words, which take the part of an edge column outside the area and are
// cleared by the caller.
void image_row_bits(uint64_t *marks, const column_groups &cg, const row_image &im, const bit_source &src, long r,
                    long c0, long c1, long x1, long s, long w) {
    for (long c = c0; c < c1; c += 56) {
        const int k = static_cast<int>(std::min(56L, c1 - c));
        uint64_t bits = src.row_bits(r, c, k);
        if (cg.group) {
            mark_groups(marks, cg, bits, (x1 + c * s) * im.bpp - im.b0 * 8L);
            continue;
        }
        mark_runs(marks, im, bits, c, x1, s, w);
    }
}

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
    const uint8_t *row = display_draw_buf + y * a.stride;
    if (a.bpp == 4) {
        uint8_t b = row[x >> 1];
        int nib = (x & 1) ? (b & 15) : (b >> 4);
        return static_cast<int>(display_rgb332_to_888(display_pal[nib]));
    }
    int set = (row[x >> 3] >> (7 - (x & 7))) & 1;
    if (display_exp == EXP_CONSOLE) {
        int cell = (y / DISPLAY_CELL_H) * DISPLAY_CELLS_X + x / DISPLAY_CELL_W;
        return static_cast<int>(display_rgb332_to_888(set ? display_tile_fg[cell] : display_tile_bg[cell]));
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
        if (!col) return display_curcol;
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
    return display_blit(x1, y1, width, height, scale, fc, bc, bitmap, 0);
}

int display_blit(int x1, int y1, int width, int height, int scale, int fc, int bc, const uint8_t *bitmap, int orient) {
    if (width <= 0 || height <= 0 || scale <= 0) return -1;
    display_blit_run(x1, y1, width, height, scale, fc, bc, &bitmap, 1, orient, false);
    return 0;
}

void display_blit_run(int x1, int y1, int width, int height, int scale, int fc, int bc, const uint8_t *const *bitmaps,
                      int count, int orient, bool stacked) {
    const area a = cur_area();
    const bool turned = orient == 3 || orient == 4;
    const long cols = turned ? height : width, rows = turned ? width : height;
    const long s = scale, bw = s * cols, bh = s * rows; // one box on screen
    const long n_bits = static_cast<long>(width) * height;
    const long run_w = stacked ? bw : bw * count, run_h = stacked ? bh * count : bh;
    if (x1 >= a.w || y1 >= a.rows) return;
    if (x1 + run_w <= 0 || y1 + run_h <= 0) return;
    if (fc < 0 && bc < 0) return;
    fc = fc < 0 ? -1 : fc;
    bc = bc < 0 ? -1 : bc;

    // Only the boxes, and the blocks of them, that reach into the area are
    // looked at, so the cost follows the pixels drawn, not the nominal size.
    const long step = stacked ? bh : bw, along = stacked ? y1 : x1, end = stacked ? a.rows : a.w;
    const long j0 = along < 0 ? -along / step : 0;                                    // first box on screen
    const long j1 = std::min(static_cast<long>(count), (end - 1 - along) / step + 1); // one past the last
    if (j0 >= j1) return;
    const long xa_all = std::max(0L, static_cast<long>(x1)), xb_all = std::min(a.w - 1L, x1 + run_w - 1);
    // Columns on screen: only the first and the last box side by side can be
    // cut by an edge; stacked boxes all share theirs.
    const long first_x = stacked ? x1 : x1 + j0 * bw, last_x = stacked ? x1 : x1 + (j1 - 1) * bw;
    const long first_c0 = first_x < 0 ? -first_x / s : 0;
    const long last_c1 = std::min(cols, (a.w - 1L - last_x) / s + 1);

    // The background, if any, fills the boxes; set bits are drawn over it in
    // the ink, or cut out of it when the ink is transparent. With a
    // background and a visible ink every row sets the same pixels, so the
    // background row and its segments are made once.
    row_image back;
    back.bpp = a.bpp;
    const int ppb = a.bpp == 4 ? 2 : 8; // pixels per byte
    back.b0 = static_cast<int>(xa_all / ppb) & ~7;
    back.nw = ((static_cast<int>(xb_all / ppb) + 8) & ~7) / 8 - back.b0 / 8;
    for (int k = 0; k < back.nw; k++) back.mask[k] = back.val[k] = 0;
    if (bc >= 0) image_fill(back, xa_all, xb_all, bc);
    const int ink = fc == bc ? -2 : fc; // -2: nothing to draw over the background
    segment back_seg[21], seg[21];
    const int back_n = image_segments(back, back_seg);
    const bool same_mask = bc >= 0 && ink != -1;
    const uint64_t pat = a.bpp == 4 ? (ink & 15) * 0x1111111111111111u : ink > 0 ? ~uint64_t{0} : 0;
    // Marks of a row, with a spare word each side (see image_row_bits). With
    // a background and a visible ink, rows are composed several at a time
    // and laid on together: fewer calls, and the marks, stored a word at a
    // time, are long stored when they are loaded as vectors.
    constexpr int BATCH = 16;
    uint64_t batch_marks[BATCH][20 + 3] = {};
    rows_to_lay batch[BATCH];
    int nbatch = 0;
    auto flush = [&] {
        image_apply(a, back, back_seg, back_n, batch, nbatch);
        nbatch = 0;
    };
    const column_groups cg(scale, a.bpp);
    row_image im;
    im.b0 = back.b0;
    im.nw = back.nw;
    im.bpp = back.bpp;

    // Boxes jf..jl-1 side by side with their top at y: row by row, the ink's
    // pixels are marked, then laid over the background.
    auto draw = [&](long y, long jf, long jl) {
        const long r0 = y < 0 ? -y / s : 0, r1 = std::min(rows, (a.rows - 1L - y) / s + 1);
        if (r0 >= r1) return;
        const long ya_all = std::max(0L, y + r0 * s), yb_all = std::min(a.rows - 1L, y + r1 * s - 1);
        bool any = false; // any ink to draw
        for (long j = jf; j < jl && ink != -2 && !any; j++) any = bitmaps[j] != nullptr;
        if (!any) {
            // Nothing but background
            image_apply(a, static_cast<int>(ya_all), static_cast<int>(yb_all), back, back_seg, back_n);
            return;
        }
        // Upright rows of whole bytes, as every font has, are read straight
        // from each bitmap's row; the rest go through bit_source.
        struct upright {
            const uint8_t *bm;
            long c0;
            int k;
            long at, bx; // at: bit of column c0 in the image, for groups
        } up[64];
        int nup = 0;
        const bool direct = (orient == 0 || orient == 1) && width <= 56 && n_bits % 8 == 0 && jl - jf <= 64;
        if (direct)
            for (long j = jf; j < jl; j++) {
                if (!bitmaps[j]) continue;
                const long c0 = j == jf ? first_c0 : 0, c1 = j == jl - 1 ? last_c1 : cols;
                const long bx = stacked ? x1 : x1 + j * bw;
                up[nup++] = {bitmaps[j], c0, static_cast<int>(c1 - c0), (bx + c0 * s) * a.bpp - back.b0 * 8L, bx};
            }
        uint64_t row[64], last[64]; // the bits of each upright bitmap this row, and the row before
        bool have_last = false;
        for (long r = r0; r < r1; r++) {
            if (direct) {
                bool same = have_last && same_mask;
                for (int i = 0; i < nup; i++) {
                    const upright &u = up[i];
                    const long h = r * width + u.c0, at = h >> 3;
                    uint64_t bits = 0;
                    if (at + 8 <= n_bits / 8) {
                        std::memcpy(&bits, u.bm + at, 8);
                        bits = to_mem(bits);
                    } else {
                        for (long b = at; b < n_bits / 8; b++)
                            bits |= static_cast<uint64_t>(u.bm[b]) << (56 - 8 * (b - at));
                    }
                    row[i] = bits << (h & 7) & ~uint64_t{0} << (64 - u.k);
                    same = same && row[i] == last[i];
                }
                if (same) {
                    // The row above again (as in upright strokes): its rows,
                    // still waiting, simply go on further down.
                    batch[nbatch - 1].yb = static_cast<int>(std::min(yb_all, y + r * s + s - 1));
                    continue;
                }
            }
            if (nbatch == BATCH) flush();
            uint64_t *const marks = batch_marks[nbatch] + 1;
            if (direct) {
                for (int i = 0; i < nup; i++) {
                    const upright &u = up[i];
                    if (cg.group)
                        mark_groups(marks, cg, row[i], u.at);
                    else
                        mark_runs(marks, im, row[i], u.c0, u.bx, s, a.w);
                    last[i] = row[i];
                }
                have_last = true;
            } else {
                for (long j = jf; j < jl; j++) {
                    if (!bitmaps[j]) continue; // nothing but background
                    const long c0 = j == jf ? first_c0 : 0, c1 = j == jl - 1 ? last_c1 : cols;
                    const long bx = stacked ? x1 : x1 + j * bw;
                    image_row_bits(marks, cg, im, bit_source(bitmaps[j], width, height, orient), r, c0, c1, bx, s, a.w);
                }
            }
            marks[-1] = marks[im.nw] = marks[im.nw + 1] = 0;
            const int ya = static_cast<int>(std::max(ya_all, y + r * s));
            const int yb = static_cast<int>(std::min(yb_all, y + r * s + s - 1));
            if (same_mask) {
                // The ink goes over the background as the rows are stored.
                batch[nbatch++] = {ya, yb, {marks, pat}};
                continue;
            }
            for (int k = 0; k < im.nw; k++) {
                const uint64_t m = marks[k];
                marks[k] = 0; // ready for the next row
                if (ink >= 0) {
                    im.mask[k] = back.mask[k] | m;
                    im.val[k] = (back.val[k] & ~m) | (pat & m);
                } else {
                    im.mask[k] = back.mask[k] & ~m;
                    im.val[k] = back.val[k] & ~m;
                }
            }
            image_apply(a, ya, yb, im, seg, image_segments(im, seg));
        }
    };
    if (!stacked)
        draw(y1, j0, j1);
    else
        for (long j = j0; j < j1; j++) draw(y1 + j * bh, j, j + 1);
    flush();
}
