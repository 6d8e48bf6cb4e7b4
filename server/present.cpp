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

constexpr int WIDE_W = 1024, WIDE_H = 768, VGA_W = 640, VGA_H = 480;
constexpr int BORDER = 32; // black columns each side of the 4-bit 256-line kinds

void argb_init() {
    if (argb_ready) return;
    for (unsigned c = 0; c < 256; c++) argb[c] = rgb332_to_888(static_cast<uint8_t>(c));
    argb_ready = true;
}

bool wide_raster(gexp ex) { return ex == EXP_4BPP_X3 || ex == EXP_4BPP_X6 || ex == EXP_1BPP_5TO8; }

int scale_now(gexp ex) { return wide_raster(ex) ? 1 : vga_scale; }

// Four pixels at once; GCC and Clang turn these into vector registers.
typedef uint32_t px4 __attribute__((vector_size(16)));

inline void store4(uint32_t *p, px4 v) { std::memcpy(p, &v, sizeof v); }

// Per-frame lookups, so that each source byte costs a table load and a few
// stores. f is the number of output pixels per source pixel across: the
// scale in the console, twice it in mode 7, 3 and 6 in modes 1 and 2.
constexpr int MAX_F = 8;
struct frame_tables {
    int f;
    uint32_t group[32][8];             // 5-to-8: five source bits -> eight pixels
    uint32_t nibbles[256][2 * MAX_F];  // 4-bit kinds: a byte -> its 2f pixels
};

// Console masks: for every byte, its 8f pixels as all-ones (ink) or zero.
// They depend on the scale only, so they are kept between frames.
constexpr int MAX_CONSOLE_F = 4;
px4 console_mask[256][2 * MAX_CONSOLE_F];
int console_mask_f = 0;

void build_console_masks(int f) {
    if (console_mask_f == f) return;
    for (int b = 0; b < 256; b++)
        for (int k = 0; k < 8 * f; k += 4) {
            px4 m;
            for (int j = 0; j < 4; j++) m[j] = (b >> (7 - (k + j) / f)) & 1 ? 0xFFFFFFFFu : 0u;
            console_mask[b][k / 4] = m;
        }
    console_mask_f = f;
}

void build_tables(gexp ex, int f, frame_tables &t) {
    t.f = f;
    if (ex == EXP_CONSOLE) return build_console_masks(f);
    if (ex == EXP_1BPP_5TO8) {
        const uint8_t ink = gfx_pal[1], paper = gfx_pal[0];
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
    for (int i = 0; i < 16; i++) pal[i] = argb[gfx_pal[i]];
    for (int b = 0; b < 256; b++)
        for (int k = 0; k < f; k++) {
            t.nibbles[b][k] = pal[b >> 4];
            t.nibbles[b][f + k] = pal[b & 15];
        }
}

// The 80 cells of one cell row as (background, background ^ ink) pairs,
// made once for the 12 lines that share them.
struct cell_colours {
    px4 bg, diff;
};

void console_cells(int cell_row, cell_colours *cc) {
    const int cell = cell_row * CELLS_X;
    for (int i = 0; i < CELLS_X; i++) {
        const uint32_t fg = argb[disp_tile_fg[cell + i]], bg = argb[disp_tile_bg[cell + i]];
        cc[i].bg = px4{bg, bg, bg, bg};
        cc[i].diff = cc[i].bg ^ px4{fg, fg, fg, fg};
    }
}

template <int F> void console_line(const uint8_t *src, const cell_colours *cc, uint32_t *o) {
    for (int i = 0; i < CONSOLE_STRIDE; i++, o += 8 * F) {
        const px4 *m = console_mask[src[i]];
        for (int j = 0; j < 2 * F; j++) store4(o + 4 * j, cc[i].bg ^ (cc[i].diff & m[j]));
    }
}

template <int F> void nibble_line(const frame_tables &t, const uint8_t *src, int n, uint32_t *o) {
    for (int i = 0; i < n; i++, o += 2 * F) std::memcpy(o, t.nibbles[src[i]], 2 * F * sizeof(uint32_t));
}

// One output row, already widened by f, made from source line `line` of
// the shown buffer.
void expand_line(gexp ex, const frame_tables &t, int line, uint32_t *o) {
    switch (ex) {
    case EXP_CONSOLE: {
        static cell_colours cc[CELLS_X];
        if (line % CELL_H == 0) console_cells(line / CELL_H, cc);
        const uint8_t *src = disp_fb + line * CONSOLE_STRIDE;
        switch (t.f) {
        case 1: return console_line<1>(src, cc, o);
        case 2: return console_line<2>(src, cc, o);
        case 3: return console_line<3>(src, cc, o);
        default: return console_line<4>(src, cc, o);
        }
    }
    case EXP_4BPP_X2: {
        const uint8_t *src = disp_fb + line * 160;
        switch (t.f) {
        case 2: return nibble_line<2>(t, src, 160, o);
        case 4: return nibble_line<4>(t, src, 160, o);
        case 6: return nibble_line<6>(t, src, 160, o);
        default: return nibble_line<8>(t, src, 160, o);
        }
    }
    case EXP_4BPP_X3:
    case EXP_4BPP_X6: {
        // 960 pixels between black borders of 32 on each side.
        std::memset(o, 0, BORDER * 4);
        if (ex == EXP_4BPP_X3)
            nibble_line<3>(t, disp_fb + line * 160, 160, o + BORDER);
        else
            nibble_line<6>(t, disp_fb + line * 80, 80, o + BORDER);
        std::memset(o + WIDE_W - BORDER, 0, BORDER * 4);
        return;
    }
    case EXP_1BPP_5TO8: {
        // Five bytes hold eight groups of five pixels: 64 output pixels.
        const uint8_t *src = disp_fb + line * 80;
        for (int i = 0; i < 80; i += 5) {
            const uint64_t v = static_cast<uint64_t>(src[i]) << 32 | static_cast<uint64_t>(src[i + 1]) << 24 |
                               static_cast<uint64_t>(src[i + 2]) << 16 | static_cast<uint64_t>(src[i + 3]) << 8 |
                               src[i + 4];
            for (int g = 0; g < 8; g++, o += 8) std::memcpy(o, t.group[(v >> (35 - 5 * g)) & 31], 8 * 4);
        }
        return;
    }
    }
}

struct layout {
    int raster_w, raster_h; // unscaled raster
    int lines;              // source lines
    int repeat;             // raster rows per source line
    int across;             // raster pixels per source pixel
};

layout layout_of(gexp ex) {
    switch (ex) {
    case EXP_CONSOLE: return {VGA_W, VGA_H, VGA_H, 1, 1};
    case EXP_4BPP_X2: return {VGA_W, VGA_H, VGA_H / 2, 2, 2};
    case EXP_4BPP_X3: return {WIDE_W, WIDE_H, WIDE_H / 3, 3, 3};
    case EXP_4BPP_X6: return {WIDE_W, WIDE_H, WIDE_H / 3, 3, 6};
    default: return {WIDE_W, WIDE_H, WIDE_H / 3, 3, 0};
    }
}

} // namespace

void present_set_scale(int n) { vga_scale = n <= 0 ? 1 : n > 4 ? 4 : n; }

void present_size(int *w, int *h) {
    const gexp ex = gfx_exp;
    const layout l = layout_of(ex);
    const int s = scale_now(ex);
    *w = l.raster_w * s;
    *h = l.raster_h * s;
}

void present_frame(uint32_t *out) {
    const gexp ex = gfx_exp;
    argb_init();
    const layout l = layout_of(ex);
    const int s = scale_now(ex);
    static frame_tables t; // 16 KiB: kept off the stack
    build_tables(ex, l.across * s, t);
    const size_t out_w = static_cast<size_t>(l.raster_w) * s;
    const int rows_per_line = l.repeat * s;
    uint32_t *o = out;
    for (int line = 0; line < l.lines; line++) {
        // Nearest neighbour: the rows a source line covers are copies of
        // its first output row.
        expand_line(ex, t, line, o);
        for (int r = 1; r < rows_per_line; r++) std::memcpy(o + r * out_w, o, out_w * 4);
        o += rows_per_line * out_w;
    }
}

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
