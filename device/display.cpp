// Display memory, graphics modes, palettes, colour mapping and the ownership
// of the two off-screen buffers.
#include "display.h"

#include <cstring>

uint8_t display_fb[DISPLAY_FB_BYTES];
uint8_t display_fb2[DISPLAY_FB_BYTES];
uint8_t display_fb3[DISPLAY_FB_BYTES];
uint8_t display_tile_fg[DISPLAY_TILE_BYTES];
uint8_t display_tile_bg[DISPLAY_TILE_BYTES];

volatile gexp display_exp = EXP_CONSOLE;
uint16_t display_stride = 0;
uint16_t display_rows = 0;
uint8_t display_mode_now = 255;
uint8_t display_pal[16];
uint8_t display_pal_pending[16];
uint8_t display_curcol = 1;
uint8_t *display_draw_buf = display_fb;
requester *display_fb_owner = nullptr;
uint8_t display_fb_state = 0;

namespace {

// Defaults for hooks the host leaves out: a host has no video chip to drive.
int no_mode_prepare(int) { return 0; }
void no_mode_tables(gexp) {}
void no_mode_handover(gexp, int) {}
void no_mode_finish(int) {}
void no_palette_changed(gexp) {}
void no_op() {}
void no_console_gfx(int) {}
int fb_available() { return 1; }

display_hooks hw = {no_mode_prepare, no_mode_tables, no_mode_handover, no_mode_finish, no_palette_changed,
                    no_op, no_op, no_console_gfx, fb_available, fb_available};

struct mode_desc {
    int mode;
    gexp kind;
    uint16_t stride, rows;
    int raster;  // 1: the 1024 x 768 output raster, 0: 640 x 480
    int pal_row; // row of defpal
};

constexpr mode_desc modes[] = {
    {0, EXP_1BPP_5TO8, 80, 256, 1, 0}, {1, EXP_4BPP_X3, 160, 256, 1, 1}, {2, EXP_4BPP_X6, 80, 256, 1, 2},
    {3, EXP_1BPP_5TO8, 80, 256, 1, 0}, {4, EXP_4BPP_X3, 160, 256, 1, 1}, {5, EXP_4BPP_X6, 80, 256, 1, 2},
    {7, EXP_4BPP_X2, 160, 240, 0, 3},
};

// Default palettes: physical colour numbers per logical colour, one row per
// mode group. Rows 0-2 go through display_phys_rgb332, row 3 through display_rgb121_rgb332.
constexpr uint8_t defpal[4][16] = {
    {0, 7, 0, 7, 0, 7, 0, 7, 0, 7, 0, 7, 0, 7, 0, 7},
    {0, 1, 3, 7, 0, 1, 3, 7, 0, 1, 3, 7, 0, 1, 3, 7},
    {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
};

const mode_desc *find_mode(int mode) {
    for (const auto &m : modes)
        if (m.mode == mode) return &m;
    return nullptr;
}

void fb_drop() {
    display_fb_owner = nullptr;
    display_fb_state = 0;
    display_draw_buf = display_fb;
}

uint8_t phys_rgb332(gexp ex, unsigned physical) {
    return ex == EXP_4BPP_X2 ? display_rgb121_rgb332[physical & 15] : display_phys_rgb332[physical & 7];
}

} // namespace

// ---- shared helpers ------------------------------------------------------------

int display_width(gexp ex) {
    switch (ex) {
    case EXP_4BPP_X2:
    case EXP_4BPP_X3: return 320;
    case EXP_4BPP_X6: return 160;
    default: return 640;
    }
}

int display_bpp(gexp ex) { return ex == EXP_CONSOLE || ex == EXP_1BPP_5TO8 ? 1 : 4; }
int display_cur_bpp() { return display_bpp(display_exp); }
int display_physmask(gexp ex) { return ex == EXP_4BPP_X2 ? 15 : 7; }

uint32_t display_rgb332_to_888(uint8_t c) {
    uint32_t r = (c >> 5) * 255u / 7u, g = ((c >> 2) & 7) * 255u / 7u, b = (c & 3) * 85u;
    return r << 16 | g << 8 | b;
}

uint8_t *display_fb_buf(int which) { return which == 1 ? display_fb2 : which == 2 ? display_fb3 : display_fb; }
int display_fb_have(int which) {
    return which == 1 ? (display_fb_state & 1) != 0 : which == 2 ? (display_fb_state & 2) != 0 : 0;
}
int display_fb_selected() { return (display_fb_state >> 4) & 3; }
void display_fb_set_sel(int which) {
    display_fb_state = static_cast<uint8_t>((display_fb_state & ~0x30) | ((which & 3) << 4));
}

int display_area_rows() { return display_exp == EXP_CONSOLE ? DISPLAY_CONSOLE_H : display_rows; }
int display_area_stride() { return display_exp == EXP_CONSOLE ? DISPLAY_CONSOLE_STRIDE : display_stride; }

uint8_t display_fill_byte(int c) {
    if (display_cur_bpp() == 4) return static_cast<uint8_t>((c & 15) * 0x11);
    return c ? 0xFF : 0x00;
}

void display_init(const display_hooks &hooks) {
    hw = {hooks.mode_prepare ? hooks.mode_prepare : no_mode_prepare,
          hooks.mode_tables ? hooks.mode_tables : no_mode_tables,
          hooks.mode_handover ? hooks.mode_handover : no_mode_handover,
          hooks.mode_finish ? hooks.mode_finish : no_mode_finish,
          hooks.palette_changed ? hooks.palette_changed : no_palette_changed,
          hooks.wait_vblank ? hooks.wait_vblank : no_op,
          hooks.stack_check ? hooks.stack_check : no_op,
          hooks.console_gfx ? hooks.console_gfx : no_console_gfx,
          hooks.fb2_ok ? hooks.fb2_ok : fb_available,
          hooks.fb3_ok ? hooks.fb3_ok : fb_available};
    std::memset(display_tile_fg, 0xB6, sizeof display_tile_fg); // light grey ink
    std::memset(display_tile_bg, 0x00, sizeof display_tile_bg);
    std::memset(display_fb, 0, sizeof display_fb);
    std::memset(display_fb2, 0, sizeof display_fb2);
    std::memset(display_fb3, 0, sizeof display_fb3);
}

// ---- modes ---------------------------------------------------------------------

int display_gfx_mode(int mode) {
    hw.stack_check();
    if (mode == 255) {
        fb_drop();
        int rebuild = hw.mode_prepare(0);
        display_rows = 0;
        display_stride = 0;
        display_mode_now = 255;
        std::memset(display_fb, 0, sizeof display_fb);
        display_exp = EXP_CONSOLE;
        hw.mode_handover(EXP_CONSOLE, 0);
        hw.console_gfx(0);
        hw.mode_finish(rebuild);
        return 0; // the palettes stay as they were
    }
    const mode_desc *m = find_mode(mode);
    if (!m) return -1;
    fb_drop();
    int rebuild = hw.mode_prepare(m->raster);
    display_stride = m->stride;
    display_rows = m->rows;
    display_mode_now = static_cast<uint8_t>(mode);
    for (int i = 0; i < 16; i++) {
        unsigned phys = defpal[m->pal_row][i];
        uint8_t v = m->pal_row == 3 ? display_rgb121_rgb332[phys & 15] : display_phys_rgb332[phys & 7];
        display_pal_pending[i] = display_pal[i] = v;
    }
    int size = m->stride * m->rows;
    hw.mode_tables(m->kind);
    std::memset(display_fb, 0, static_cast<size_t>(size));
    display_exp = m->kind;
    hw.mode_handover(m->kind, m->raster);
    hw.console_gfx(1);
    hw.mode_finish(rebuild);
    return size;
}

void display_gfx_geom(uint16_t *w, uint16_t *h, uint16_t *stride, uint8_t *bpp, uint8_t *mode) {
    gexp ex = display_exp;
    *w = static_cast<uint16_t>(display_width(ex));
    *bpp = static_cast<uint8_t>(display_bpp(ex));
    if (ex == EXP_CONSOLE) {
        *h = DISPLAY_CONSOLE_H;
        *stride = DISPLAY_CONSOLE_STRIDE;
        *mode = 255;
    } else {
        *h = display_rows;
        *stride = display_stride;
        *mode = display_mode_now;
    }
}

int display_gfx_fbsize() { return display_exp == EXP_CONSOLE ? DISPLAY_CONSOLE_BYTES : display_stride * display_rows; }

uint8_t *display_fb_target() { return display_draw_buf; }

// ---- palettes and colours ----------------------------------------------------

void display_gfx_pal(unsigned logical, unsigned physical) {
    uint8_t v = phys_rgb332(display_exp, physical);
    display_pal[logical & 15] = v;
    display_pal_pending[logical & 15] = v;
}

int display_gfx_remap(int index, uint32_t rgb888) {
    if (display_cur_bpp() == 1 || index < 0 || index > 15) return -1;
    uint32_t r = (rgb888 >> 16) & 0xFF, g = (rgb888 >> 8) & 0xFF, b = rgb888 & 0xFF;
    display_pal_pending[index] = static_cast<uint8_t>((r >> 5) << 5 | (g >> 5) << 2 | (b >> 6));
    return 0;
}

int display_gfx_remap_apply() {
    if (display_cur_bpp() == 1) return -1;
    hw.wait_vblank();
    std::memcpy(display_pal, display_pal_pending, sizeof display_pal);
    hw.palette_changed(display_exp);
    return 0;
}

int display_gfx_remap_reset() {
    if (display_cur_bpp() == 1) return -1;
    hw.wait_vblank();
    for (unsigned i = 0; i < 16; i++) display_pal[i] = display_pal_pending[i] = phys_rgb332(display_exp, i);
    hw.palette_changed(display_exp);
    return 0;
}

int display_gfx_map(uint32_t rgb888) {
    gexp ex = display_exp;
    if (display_bpp(ex) == 1) return rgb888 != 0;
    int r = (rgb888 >> 16) & 0xFF, g = (rgb888 >> 8) & 0xFF, b = rgb888 & 0xFF;
    if (ex == EXP_4BPP_X2) return (r >> 7) << 3 | (g >> 6) << 1 | (b >> 7);
    // Nearest live palette entry in rgb332 terms; blue counts four times as
    // it has half the levels. Ties go to the lowest index.
    r >>= 5;
    g >>= 5;
    b >>= 6;
    int best = 0, best_d = 32767;
    for (int i = 0; i < 16; i++) {
        int pr = display_pal[i] >> 5, pg = (display_pal[i] >> 2) & 7, pb = display_pal[i] & 3;
        int d = (pr - r) * (pr - r) + (pg - g) * (pg - g) + 4 * (pb - b) * (pb - b);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

void display_gfx_colour(uint32_t rgb888) { display_curcol = static_cast<uint8_t>(display_gfx_map(rgb888)); }

int display_gfx_curcol() { return display_curcol; }

// ---- buffers and ownership ---------------------------------------------------

void display_fb_enter(requester *who) {
    int sel = display_fb_selected();
    if (!display_fb_owner || sel == 0) {
        display_draw_buf = display_fb;
        return;
    }
    // A direct child of the owner draws where the owner draws.
    bool own = who == display_fb_owner || (who && who->parent == display_fb_owner);
    if (own && sel == 1 && display_fb_have(1))
        display_draw_buf = display_fb2;
    else if (own && sel == 2 && display_fb_have(2))
        display_draw_buf = display_fb3;
    else
        display_draw_buf = display_fb;
}

int display_fb_open(requester *who, int claim, int which) {
    if (which != 1 && which != 2) return -1;
    int bit = which == 1 ? 1 : 2;
    if (claim) {
        if (!who) return -1; // ownership needs someone to own it
        if (!(which == 1 ? hw.fb2_ok() : hw.fb3_ok())) return -1;
        if (display_fb_owner && display_fb_owner != who) return -2;
        display_fb_state = static_cast<uint8_t>(display_fb_state | bit);
        display_fb_owner = who;
        return 0;
    }
    if (!display_fb_owner || who != display_fb_owner) return 0;
    display_fb_state = static_cast<uint8_t>(display_fb_state & ~bit);
    if (display_fb_selected() == which) display_fb_set_sel(0);
    if (!(display_fb_state & 3)) display_fb_owner = nullptr;
    display_fb_enter(who);
    return 0;
}

int display_fb_select(requester *who, int which) {
    bool owner = display_fb_owner && who == display_fb_owner;
    if (which == 0) {
        if (owner) display_fb_set_sel(0);
        display_draw_buf = display_fb;
        return 0;
    }
    if (!owner) return -1;
    if (which == 1 || which == 2) {
        if (!display_fb_have(which)) return -1;
        display_fb_set_sel(which);
        display_draw_buf = display_fb_buf(which);
        return 0;
    }
    // Stored unchecked; later requests resolve it in display_fb_enter.
    display_fb_set_sel(which & 3);
    display_draw_buf = display_fb;
    return 0;
}

void display_fb_release(requester *who) {
    if (display_fb_owner && who == display_fb_owner) fb_drop();
}
