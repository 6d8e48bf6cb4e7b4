// Display memory, graphics modes, palettes, colour mapping and the ownership
// of the two off-screen buffers.
#include "display.h"

#include <cstring>

uint8_t disp_fb[DISP_FB_BYTES];
uint8_t disp_fb2[DISP_FB_BYTES];
uint8_t disp_fb3[DISP_FB_BYTES];
uint8_t disp_tile_fg[DISP_TILE_BYTES];
uint8_t disp_tile_bg[DISP_TILE_BYTES];

volatile gexp gfx_exp = EXP_CONSOLE;
uint16_t gfx_stride = 0;
uint16_t gfx_rows = 0;
uint8_t gfx_mode_now = 255;
uint8_t gfx_pal[16];
uint8_t gfx_pal_pending[16];
uint8_t gfx_curcol = 1;
uint8_t *gfx_draw = disp_fb;
p_tab *fb_owner = nullptr;
uint8_t fb_state = 0;

namespace {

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
// mode group. Rows 0-2 go through bbc_rgb332, row 3 through rgb121_rgb332.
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
    fb_owner = nullptr;
    fb_state = 0;
    gfx_draw = disp_fb;
}

uint8_t phys_rgb332(gexp ex, unsigned physical) {
    return ex == EXP_4BPP_X2 ? rgb121_rgb332[physical & 15] : bbc_rgb332[physical & 7];
}

} // namespace

// ---- shared helpers ------------------------------------------------------------

int gfx_width(gexp ex) {
    switch (ex) {
    case EXP_4BPP_X2:
    case EXP_4BPP_X3: return 320;
    case EXP_4BPP_X6: return 160;
    default: return 640;
    }
}

int gfx_bpp(gexp ex) { return ex == EXP_CONSOLE || ex == EXP_1BPP_5TO8 ? 1 : 4; }
int gfx_cur_bpp() { return gfx_bpp(gfx_exp); }
int gfx_physmask(gexp ex) { return ex == EXP_4BPP_X2 ? 15 : 7; }

uint32_t rgb332_to_888(uint8_t c) {
    uint32_t r = (c >> 5) * 255u / 7u, g = ((c >> 2) & 7) * 255u / 7u, b = (c & 3) * 85u;
    return r << 16 | g << 8 | b;
}

uint8_t *fb_buf(int which) { return which == 1 ? disp_fb2 : which == 2 ? disp_fb3 : disp_fb; }
int fb_have(int which) { return which == 1 ? (fb_state & 1) != 0 : which == 2 ? (fb_state & 2) != 0 : 0; }
int fb_selected() { return (fb_state >> 4) & 3; }
void fb_set_sel(int which) { fb_state = static_cast<uint8_t>((fb_state & ~0x30) | ((which & 3) << 4)); }

int gfx_area_rows() { return gfx_exp == EXP_CONSOLE ? CONSOLE_H : gfx_rows; }
int gfx_area_stride() { return gfx_exp == EXP_CONSOLE ? CONSOLE_STRIDE : gfx_stride; }

uint8_t gfx_fill_byte(int c) {
    if (gfx_cur_bpp() == 4) return static_cast<uint8_t>((c & 15) * 0x11);
    return c ? 0xFF : 0x00;
}

// ---- modes ---------------------------------------------------------------------

int display_gfx_mode(int mode) {
    display_stack_check();
    if (mode == 255) {
        fb_drop();
        int rebuild = disp_hw_mode_prepare(0);
        gfx_rows = 0;
        gfx_stride = 0;
        gfx_mode_now = 255;
        std::memset(disp_fb, 0, sizeof disp_fb);
        gfx_exp = EXP_CONSOLE;
        disp_hw_mode_handover(EXP_CONSOLE, 0);
        console_gfx(0);
        disp_hw_mode_finish(rebuild);
        return 0; // the palettes stay as they were
    }
    const mode_desc *m = find_mode(mode);
    if (!m) return -1;
    fb_drop();
    int rebuild = disp_hw_mode_prepare(m->raster);
    gfx_stride = m->stride;
    gfx_rows = m->rows;
    gfx_mode_now = static_cast<uint8_t>(mode);
    for (int i = 0; i < 16; i++) {
        unsigned phys = defpal[m->pal_row][i];
        uint8_t v = m->pal_row == 3 ? rgb121_rgb332[phys & 15] : bbc_rgb332[phys & 7];
        gfx_pal_pending[i] = gfx_pal[i] = v;
    }
    int size = m->stride * m->rows;
    disp_hw_mode_tables(m->kind);
    std::memset(disp_fb, 0, static_cast<size_t>(size));
    gfx_exp = m->kind;
    disp_hw_mode_handover(m->kind, m->raster);
    console_gfx(1);
    disp_hw_mode_finish(rebuild);
    return size;
}

void display_gfx_geom(uint16_t *w, uint16_t *h, uint16_t *stride, uint8_t *bpp, uint8_t *mode) {
    gexp ex = gfx_exp;
    *w = static_cast<uint16_t>(gfx_width(ex));
    *bpp = static_cast<uint8_t>(gfx_bpp(ex));
    if (ex == EXP_CONSOLE) {
        *h = CONSOLE_H;
        *stride = CONSOLE_STRIDE;
        *mode = 255;
    } else {
        *h = gfx_rows;
        *stride = gfx_stride;
        *mode = gfx_mode_now;
    }
}

int display_gfx_fbsize() { return gfx_exp == EXP_CONSOLE ? CONSOLE_BYTES : gfx_stride * gfx_rows; }

uint8_t *display_fb_target() { return gfx_draw; }

// ---- palettes and colours ----------------------------------------------------

void display_gfx_pal(unsigned logical, unsigned physical) {
    uint8_t v = phys_rgb332(gfx_exp, physical);
    gfx_pal[logical & 15] = v;
    gfx_pal_pending[logical & 15] = v;
}

int display_gfx_remap(int index, uint32_t rgb888) {
    if (gfx_cur_bpp() == 1 || index < 0 || index > 15) return -1;
    uint32_t r = (rgb888 >> 16) & 0xFF, g = (rgb888 >> 8) & 0xFF, b = rgb888 & 0xFF;
    gfx_pal_pending[index] = static_cast<uint8_t>((r >> 5) << 5 | (g >> 5) << 2 | (b >> 6));
    return 0;
}

int display_gfx_remap_apply() {
    if (gfx_cur_bpp() == 1) return -1;
    display_wait_vblank();
    std::memcpy(gfx_pal, gfx_pal_pending, sizeof gfx_pal);
    disp_hw_palette_changed(gfx_exp);
    return 0;
}

int display_gfx_remap_reset() {
    if (gfx_cur_bpp() == 1) return -1;
    display_wait_vblank();
    for (unsigned i = 0; i < 16; i++) gfx_pal[i] = gfx_pal_pending[i] = phys_rgb332(gfx_exp, i);
    disp_hw_palette_changed(gfx_exp);
    return 0;
}

int display_gfx_map(uint32_t rgb888) {
    gexp ex = gfx_exp;
    if (gfx_bpp(ex) == 1) return rgb888 != 0;
    int r = (rgb888 >> 16) & 0xFF, g = (rgb888 >> 8) & 0xFF, b = rgb888 & 0xFF;
    if (ex == EXP_4BPP_X2) return (r >> 7) << 3 | (g >> 6) << 1 | (b >> 7);
    // Nearest live palette entry in rgb332 terms; blue counts four times as
    // it has half the levels. Ties go to the lowest index.
    r >>= 5;
    g >>= 5;
    b >>= 6;
    int best = 0, best_d = 32767;
    for (int i = 0; i < 16; i++) {
        int pr = gfx_pal[i] >> 5, pg = (gfx_pal[i] >> 2) & 7, pb = gfx_pal[i] & 3;
        int d = (pr - r) * (pr - r) + (pg - g) * (pg - g) + 4 * (pb - b) * (pb - b);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}

void display_gfx_colour(uint32_t rgb888) { gfx_curcol = static_cast<uint8_t>(display_gfx_map(rgb888)); }

int display_gfx_curcol() { return gfx_curcol; }

// ---- buffers and ownership ---------------------------------------------------

void display_fb_enter(p_tab *who) {
    int sel = fb_selected();
    if (!fb_owner || sel == 0) {
        gfx_draw = disp_fb;
        return;
    }
    // A direct child of the owner draws where the owner draws.
    bool own = who == fb_owner || (who && disp_who_parent(who) == fb_owner);
    if (own && sel == 1 && fb_have(1))
        gfx_draw = disp_fb2;
    else if (own && sel == 2 && fb_have(2))
        gfx_draw = disp_fb3;
    else
        gfx_draw = disp_fb;
}

int display_fb_open(p_tab *who, int claim, int which) {
    if (which != 1 && which != 2) return -1;
    int bit = which == 1 ? 1 : 2;
    if (claim) {
        if (!who) return -1; // ownership needs someone to own it
        if (!(which == 1 ? display_fb2_ok() : display_fb3_ok())) return -1;
        if (fb_owner && fb_owner != who) return -2;
        fb_state = static_cast<uint8_t>(fb_state | bit);
        fb_owner = who;
        return 0;
    }
    if (!fb_owner || who != fb_owner) return 0;
    fb_state = static_cast<uint8_t>(fb_state & ~bit);
    if (fb_selected() == which) fb_set_sel(0);
    if (!(fb_state & 3)) fb_owner = nullptr;
    display_fb_enter(who);
    return 0;
}

int display_fb_select(p_tab *who, int which) {
    bool owner = fb_owner && who == fb_owner;
    if (which == 0) {
        if (owner) fb_set_sel(0);
        gfx_draw = disp_fb;
        return 0;
    }
    if (!owner) return -1;
    if (which == 1 || which == 2) {
        if (!fb_have(which)) return -1;
        fb_set_sel(which);
        gfx_draw = fb_buf(which);
        return 0;
    }
    // Stored unchecked; later requests resolve it in display_fb_enter.
    fb_set_sel(which & 3);
    gfx_draw = disp_fb;
    return 0;
}

void display_fb_release(p_tab *who) {
    if (fb_owner && who == fb_owner) fb_drop();
}
