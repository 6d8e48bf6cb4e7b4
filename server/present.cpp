// Raster expansion: the shown buffer, the palette and the console colour
// planes become 32-bit 0x00RRGGBB host pixels, as the Rookwell's video
// hardware would put them on screen. Callers hold rk6d_display_lock.
#include "present.h"

#include <cstdio>
#include <cstring>

#include "../device/display.h"

namespace {

uint32_t argb[256]; // host pixel of every rgb332 byte
bool argb_ready = false;
int vga_scale = 2; // applies to the 640 x 480 raster only
char title[48];

// Output pixel k of a group of eight covers source pixel a for l fifths and
// source pixel b for the other 5 - l.
struct coverage {
    int a, b, l;
};
constexpr coverage cov[8] = {{0, 0, 5}, {0, 1, 3}, {1, 1, 5}, {1, 2, 1}, {2, 3, 4}, {3, 3, 5}, {3, 4, 2}, {4, 4, 5}};

constexpr int WIDE_W = RK6_SHOT_WIDE_W, WIDE_H = RK6_SHOT_WIDE_H, VGA_W = RK6_SHOT_VGA_W, VGA_H = RK6_SHOT_VGA_H;
constexpr int BORDER = 32; // black columns each side of the 4-bit 256-line kinds

void argb_init() {
    if (argb_ready) return;
    for (unsigned c = 0; c < 256; c++) argb[c] = display_rgb332_to_888(static_cast<uint8_t>(c));
    argb_ready = true;
}

bool wide_raster(gexp ex) { return ex == EXP_4BPP_X3 || ex == EXP_4BPP_X6 || ex == EXP_1BPP_5TO8; }

int scale_now(gexp ex) { return wide_raster(ex) ? 1 : vga_scale; }

// Per-frame lookups, so that each source byte costs a table load and a few
// stores. f is the number of output pixels per source pixel across: the
// scale in the console, twice it in mode 7, 3 and 6 in modes 1 and 2.
constexpr int MAX_F = 8;
struct frame_tables {
    int f;
    alignas(32) uint32_t group[32][8];            // 5-to-8: five source bits -> eight pixels
    alignas(32) uint32_t nibbles[256][2 * MAX_F]; // 4-bit kinds: a byte -> its 2f pixels
};

// Console masks: for every byte, its 8f pixels as all-ones (ink) or zero,
// byte b at [b * 8f]. They depend on the scale only, so they are kept
// between frames.
constexpr int MAX_CONSOLE_F = PRESENT_MAX_SCALE;
alignas(32) uint32_t console_mask[256 * 8 * MAX_CONSOLE_F];
int console_mask_f = 0;

void build_console_masks(int f) {
    if (console_mask_f == f) return;
    for (int b = 0; b < 256; b++)
        for (int k = 0; k < 8 * f; k++) console_mask[b * 8 * f + k] = (b >> (7 - k / f)) & 1 ? 0xFFFFFFFFu : 0u;
    console_mask_f = f;
}

void build_tables(gexp ex, int f, frame_tables &t) {
    t.f = f;
    if (ex == EXP_CONSOLE) return build_console_masks(f);
    if (ex == EXP_1BPP_5TO8) {
        const uint8_t ink = display_pal[1], paper = display_pal[0];
        for (int bits = 0; bits < 32; bits++) {
            uint8_t c[5];
            for (int i = 0; i < 5; i++) c[i] = (bits >> (4 - i)) & 1 ? ink : paper;
            for (int k = 0; k < 8; k++) {
                // Blend on the rgb332 components, then one lookup.
                const uint8_t ca = c[cov[k].a], cb = c[cov[k].b];
                const int l = cov[k].l, m = 5 - l;
                const int r = ((ca >> 5) * l + (cb >> 5) * m) / 5;
                const int g = (((ca >> 2) & 7) * l + ((cb >> 2) & 7) * m) / 5;
                const int b = ((ca & 3) * l + (cb & 3) * m) / 5;
                t.group[bits][k] = argb[r << 5 | g << 2 | b];
            }
        }
        return;
    }
    uint32_t pal[16];
    for (int i = 0; i < 16; i++) pal[i] = argb[display_pal[i]];
    for (int b = 0; b < 256; b++)
        for (int k = 0; k < f; k++) {
            t.nibbles[b][k] = pal[b >> 4];
            t.nibbles[b][f + k] = pal[b & 15];
        }
}

// Each source line is expanded once into the first output row it covers;
// the rows below it are copies (a plain row copy beats storing every
// vector into several rows far apart). The loops are written once over a
// vector type V (four or eight pixels) and compiled twice on x86-64: with
// 16-byte vectors for any x86-64 and with 32-byte ones for processors that
// have them, chosen once at run time, as the C library does for memset.
// Elsewhere the 16-byte form is plain portable code.
typedef uint32_t px4 __attribute__((vector_size(16)));
typedef uint32_t px8 __attribute__((vector_size(32)));

// Vectors go by reference: by value, 32-byte ones would change the calling
// convention between the two builds.
template <class V> [[gnu::always_inline]] inline void splat(V &v, uint32_t c) {
    for (unsigned j = 0; j < sizeof(V) / 4; j++) v[j] = c;
}

// Each of `lines` groups of `reps` rows from out: rows 1.. become copies of row 0.
inline void copy_down(uint32_t *out, size_t ow, int lines, int reps) {
    for (int l = 0; l < lines; l++, out += reps * ow)
        for (int r = 1; r < reps; r++) std::memcpy(out + r * ow, out, ow * 4);
}

// The console, one cell (12 lines of one byte column) at a time, so that the
// cell's two colours stay in registers: each pixel is paper ^ ((paper ^ ink)
// & mask). F is the scale: pixels across per source pixel and rows per line.
template <class V, int F> [[gnu::always_inline]] inline void console_frame(uint32_t *out) {
    constexpr int L = sizeof(V) / 4, N = 8 * F / L; // pixels per vector, vectors per byte
    constexpr size_t ow = static_cast<size_t>(VGA_W) * F;
    for (int cr = 0; cr < DISPLAY_CONSOLE_H / DISPLAY_CELL_H; cr++) {
        for (int i = 0; i < DISPLAY_CELLS_X; i++) {
            const int cell = cr * DISPLAY_CELLS_X + i;
            V bg, ink;
            splat(bg, argb[display_tile_bg[cell]]);
            splat(ink, argb[display_tile_fg[cell]]);
            const V diff = bg ^ ink;
            const uint8_t *src = display_fb + cr * DISPLAY_CELL_H * DISPLAY_CONSOLE_STRIDE + i;
            uint32_t *o = out + cr * DISPLAY_CELL_H * F * ow + i * 8 * F;
#pragma GCC unroll 12
            for (int l = 0; l < DISPLAY_CELL_H; l++, src += DISPLAY_CONSOLE_STRIDE, o += F * ow) {
                const uint32_t *m = console_mask + *src * 8 * F;
#pragma GCC unroll 8
                for (int k = 0; k < N; k++) {
                    V mk;
                    std::memcpy(&mk, m + k * L, sizeof mk);
                    const V v = bg ^ (diff & mk);
                    std::memcpy(o + k * L, &v, sizeof v);
                }
            }
        }
        copy_down(out + cr * DISPLAY_CELL_H * F * ow, ow, DISPLAY_CELL_H, F);
    }
}

// The 4-bit kinds: each source byte becomes 2F pixels from the table, each
// line REPS rows. Mode 7 at scale 1 makes four pixels a byte: with 32-byte
// vectors two bytes go together so that whole vectors are stored.
template <class V, int F, int REPS>
[[gnu::always_inline]] inline void nibble_frame(const frame_tables &t, int lines, int n, size_t ow, int left,
                                                uint32_t *out) {
    for (int line = 0; line < lines; line++, out += REPS * ow) {
        const uint8_t *src = display_fb + line * n;
        uint32_t *o = out + left;
        if constexpr (F == 2 && sizeof(V) == 32) {
            for (int i = 0; i < n; i += 2, o += 8) {
                px4 a, b;
                std::memcpy(&a, t.nibbles[src[i]], 16);
                std::memcpy(&b, t.nibbles[src[i + 1]], 16);
                const V v = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
                std::memcpy(o, &v, sizeof v);
            }
        } else {
            for (int i = 0; i < n; i++, o += 2 * F) std::memcpy(o, t.nibbles[src[i]], 2 * F * 4);
        }
        if (left) {
            // Black borders of `left` pixels each side.
            std::memset(out, 0, left * 4);
            std::memset(out + ow - left, 0, left * 4);
        }
        copy_down(out, ow, 1, REPS);
    }
}

// Five bytes hold eight groups of five pixels: 64 output pixels, each
// source line on three rows.
[[gnu::always_inline]] inline void five_to_eight_frame(const frame_tables &t, uint32_t *out) {
    for (int line = 0; line < WIDE_H / 3; line++, out += 3 * WIDE_W) {
        const uint8_t *src = display_fb + line * 80;
        uint32_t *o = out;
        for (int i = 0; i < 80; i += 5) {
            const uint64_t v = static_cast<uint64_t>(src[i]) << 32 | static_cast<uint64_t>(src[i + 1]) << 24 |
                               static_cast<uint64_t>(src[i + 2]) << 16 | static_cast<uint64_t>(src[i + 3]) << 8 |
                               src[i + 4];
            for (int g = 0; g < 8; g++, o += 8) std::memcpy(o, t.group[(v >> (35 - 5 * g)) & 31], 8 * 4);
        }
        copy_down(out, WIDE_W, 1, 3);
    }
}

template <class V>
[[gnu::always_inline]] inline void expand_frame(gexp ex, int s, const frame_tables &t, uint32_t *out) {
    switch (ex) {
    case EXP_CONSOLE:
        switch (s) {
        case 1: return console_frame<V, 1>(out);
        case 2: return console_frame<V, 2>(out);
        case 3: return console_frame<V, 3>(out);
        default: return console_frame<V, 4>(out);
        }
    case EXP_4BPP_X2: {
        const size_t ow = static_cast<size_t>(VGA_W) * s;
        switch (s) {
        case 1: return nibble_frame<V, 2, 2>(t, VGA_H / 2, 160, ow, 0, out);
        case 2: return nibble_frame<V, 4, 4>(t, VGA_H / 2, 160, ow, 0, out);
        case 3: return nibble_frame<V, 6, 6>(t, VGA_H / 2, 160, ow, 0, out);
        default: return nibble_frame<V, 8, 8>(t, VGA_H / 2, 160, ow, 0, out);
        }
    }
    // 960 pixels between black borders.
    case EXP_4BPP_X3: return nibble_frame<V, 3, 3>(t, WIDE_H / 3, 160, WIDE_W, BORDER, out);
    case EXP_4BPP_X6: return nibble_frame<V, 6, 3>(t, WIDE_H / 3, 80, WIDE_W, BORDER, out);
    case EXP_1BPP_5TO8: return five_to_eight_frame(t, out);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void expand_frame_avx2(gexp ex, int s, const frame_tables &t, uint32_t *out) {
    expand_frame<px8>(ex, s, t, out);
}

bool have_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}
#endif

void expand_frame_base(gexp ex, int s, const frame_tables &t, uint32_t *out) { expand_frame<px4>(ex, s, t, out); }

struct layout {
    int raster_w, raster_h; // unscaled raster
    int across;             // raster pixels per source pixel
};

layout layout_of(gexp ex) {
    switch (ex) {
    case EXP_CONSOLE: return {VGA_W, VGA_H, 1};
    case EXP_4BPP_X2: return {VGA_W, VGA_H, 2};
    case EXP_4BPP_X3: return {WIDE_W, WIDE_H, 3};
    case EXP_4BPP_X6: return {WIDE_W, WIDE_H, 6};
    default: return {WIDE_W, WIDE_H, 0};
    }
}

} // namespace

void present_set_scale(int n) { vga_scale = n <= 0 ? 1 : n > PRESENT_MAX_SCALE ? PRESENT_MAX_SCALE : n; }

void present_scaled_size(int s, int *w, int *h) {
    *w = VGA_W * s;
    *h = VGA_H * s;
}

namespace {

void expand_at(int s, uint32_t *out) {
    const gexp ex = display_exp;
    argb_init();
    static frame_tables t; // 16 KiB: kept off the stack
    build_tables(ex, layout_of(ex).across * s, t);
#if defined(__x86_64__) && defined(__GNUC__)
    if (have_avx2()) return expand_frame_avx2(ex, s, t, out);
#endif
    expand_frame_base(ex, s, t, out);
}

} // namespace

void present_size(int *w, int *h) {
    const gexp ex = display_exp;
    const layout l = layout_of(ex);
    const int s = scale_now(ex);
    *w = l.raster_w * s;
    *h = l.raster_h * s;
}

void present_frame(uint32_t *out) { expand_at(scale_now(display_exp), out); }

void present_raster_size(int *w, int *h) {
    const layout l = layout_of(display_exp);
    *w = l.raster_w;
    *h = l.raster_h;
}

void present_raster(uint32_t *out) { expand_at(1, out); }

const char *present_mode_name() {
    uint16_t w, h, stride;
    uint8_t bpp, mode;
    display_gfx_geom(&w, &h, &stride, &bpp, &mode);
    if (mode == 255)
        std::snprintf(title, sizeof title, "Rookwell - console");
    else
        std::snprintf(title, sizeof title, "Rookwell - MODE %d (%dx%d)", mode, w, h);
    return title;
}
