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

// Per-frame lookups, so the inner loops do one load per pixel.
struct frame_tables {
    uint32_t pal[16];          // logical colour -> host pixel
    uint32_t group[32][8];     // 5-to-8: five source bits -> eight pixels
};

void build_tables(gexp ex, frame_tables &t) {
    for (int i = 0; i < 16; i++) t.pal[i] = argb[gfx_pal[i]];
    if (ex != EXP_1BPP_5TO8) return;
    const uint8_t ink = gfx_pal[1], paper = gfx_pal[0];
    for (int bits = 0; bits < 32; bits++) {
        uint8_t c[5];
        for (int i = 0; i < 5; i++) c[i] = (bits >> (4 - i)) & 1 ? ink : paper;
        for (int k = 0; k < 8; k++) {
            const uint8_t ca = c[cov[k].a], cb = c[cov[k].b];
            const int l = cov[k].l, m = 5 - l;
            const int r = ((ca >> 5) * l + (cb >> 5) * m) / 5;
            const int g = (((ca >> 2) & 7) * l + ((cb >> 2) & 7) * m) / 5;
            const int b = ((ca & 3) * l + (cb & 3) * m) / 5;
            t.group[bits][k] = argb[r << 5 | g << 2 | b];
        }
    }
}

// One raster row made from source line `line` of the shown buffer.
void expand_line(gexp ex, const frame_tables &t, int line, uint32_t *o) {
    switch (ex) {
    case EXP_CONSOLE: {
        const uint8_t *src = disp_fb + line * CONSOLE_STRIDE;
        const int cell = (line / CELL_H) * CELLS_X;
        for (int i = 0; i < CONSOLE_STRIDE; i++) {
            const uint32_t fg = argb[disp_tile_fg[cell + i]], bg = argb[disp_tile_bg[cell + i]];
            const unsigned b = src[i];
            for (int k = 0; k < 8; k++) {
                const uint32_t m = 0u - ((b >> (7 - k)) & 1u);
                o[k] = (fg & m) | (bg & ~m);
            }
            o += 8;
        }
        break;
    }
    case EXP_4BPP_X2: {
        const uint8_t *src = disp_fb + line * 160;
        for (int i = 0; i < 160; i++, o += 4) {
            const uint32_t hi = t.pal[src[i] >> 4], lo = t.pal[src[i] & 15];
            o[0] = o[1] = hi;
            o[2] = o[3] = lo;
        }
        break;
    }
    case EXP_4BPP_X3: {
        const uint8_t *src = disp_fb + line * 160;
        std::memset(o, 0, BORDER * 4);
        uint32_t *p = o + BORDER;
        for (int i = 0; i < 160; i++, p += 6) {
            const uint32_t hi = t.pal[src[i] >> 4], lo = t.pal[src[i] & 15];
            p[0] = p[1] = p[2] = hi;
            p[3] = p[4] = p[5] = lo;
        }
        std::memset(p, 0, BORDER * 4);
        break;
    }
    case EXP_4BPP_X6: {
        const uint8_t *src = disp_fb + line * 80;
        std::memset(o, 0, BORDER * 4);
        uint32_t *p = o + BORDER;
        for (int i = 0; i < 80; i++, p += 12) {
            const uint32_t hi = t.pal[src[i] >> 4], lo = t.pal[src[i] & 15];
            for (int k = 0; k < 6; k++) p[k] = hi;
            for (int k = 6; k < 12; k++) p[k] = lo;
        }
        std::memset(p, 0, BORDER * 4);
        break;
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
        break;
    }
    }
}

struct layout {
    int raster_w, raster_h; // unscaled raster
    int lines;              // source lines
    int repeat;             // raster rows per source line
};

layout layout_of(gexp ex) {
    switch (ex) {
    case EXP_CONSOLE: return {VGA_W, VGA_H, VGA_H, 1};
    case EXP_4BPP_X2: return {VGA_W, VGA_H, VGA_H / 2, 2};
    default: return {WIDE_W, WIDE_H, WIDE_H / 3, 3};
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
    frame_tables t;
    build_tables(ex, t);
    const layout l = layout_of(ex);
    const int s = scale_now(ex);
    const size_t out_w = static_cast<size_t>(l.raster_w) * s;
    const int out_rows_per_line = l.repeat * s;
    uint32_t row[WIDE_W];
    uint32_t *o = out;
    for (int line = 0; line < l.lines; line++) {
        if (s == 1) {
            expand_line(ex, t, line, o);
        } else {
            expand_line(ex, t, line, row);
            uint32_t *p = o;
            for (int x = 0; x < l.raster_w; x++, p += s)
                for (int k = 0; k < s; k++) p[k] = row[x];
        }
        // The rows a source line covers are copies of its first output row.
        for (int r = 1; r < out_rows_per_line; r++) std::memcpy(o + r * out_w, o, out_w * 4);
        o += out_rows_per_line * out_w;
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
