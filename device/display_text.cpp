// Text in the nine built-in fonts and in the seven user font slots.
#include "display.h"
#include "fonts.h"

const uint8_t *const font_table[9] = {font1,     Misc_12x20_LE, Hom_16x24_LE, Fnt_10x16, Inconsola,
                                      ArialNumFontPlus, F_6x8_LE, TinyFont,   font8x10};

namespace {

// User font slots 10..16. The bytes belong to the defining client's record;
// the server clears the slots before it frees them.
struct ufont_slot {
    const uint8_t *addr;
    p_tab *owner;
};
ufont_slot ufont[DISPLAY_USER_FONT_LAST - DISPLAY_USER_FONT_FIRST + 1];

} // namespace

const uint8_t *display_font(int font, int *w, int *h, int *first, int *count) {
    const uint8_t *f = nullptr;
    if (font >= 1 && font <= DISPLAY_BUILTIN_FONTS) {
        f = font_table[font - 1];
    } else if (font >= DISPLAY_USER_FONT_FIRST && font <= DISPLAY_USER_FONT_LAST) {
        // Private to the defining process: not even its children see it.
        const ufont_slot &s = ufont[font - DISPLAY_USER_FONT_FIRST];
        if (s.addr && s.owner == udata.u_ptab) f = s.addr;
    }
    if (!f) return nullptr;
    if (w) *w = f[0];
    if (h) *h = f[1];
    if (first) *first = f[2];
    if (count) *count = f[3];
    return f;
}

int display_font_count() { return DISPLAY_BUILTIN_FONTS; }

int display_font_set(int font, const uint8_t *addr, p_tab *owner) {
    if (font < DISPLAY_USER_FONT_FIRST || font > DISPLAY_USER_FONT_LAST) return -1;
    ufont[font - DISPLAY_USER_FONT_FIRST] = {addr, owner};
    return 0;
}

void display_font_release(p_tab *who) {
    for (auto &s : ufont)
        if (s.addr && s.owner == who) s = {nullptr, nullptr};
}

int display_gfx_text(int x, int y, int font, int scale, int fc, int bc, const uint8_t *s, int len, int orient) {
    int w, h, first, count;
    const uint8_t *f = display_font(font, &w, &h, &first, &count);
    if (!f) return -1;
    if (scale <= 0) scale = 1;
    if (orient < 0 || orient > 4) orient = 0;
    const int sw = scale * w, sh = scale * h;
    const int glyph_bytes = w * h / 8;
    const int W = gfx_width(gfx_exp), R = gfx_area_rows();
    for (int i = 0; i < len; i++) {
        const int b = s[i];
        int bx, by, bw, bh; // glyph box: top left and size
        switch (orient) {
        case 1: bx = x, by = y, bw = sw, bh = sh; break;
        case 2: bx = x + 1 - sw, by = y + 1 - sh, bw = sw, bh = sh; break;
        case 3: bx = x, by = y - sw, bw = sh, bh = sw; break;
        case 4: bx = x + 1 - sh, by = y, bw = sh, bh = sw; break;
        default: bx = x, by = y, bw = sw, bh = sh; break;
        }
        // The pen only moves on in one direction: once a box has left the
        // area that way, so have all that follow.
        const bool gone = (orient == 0 && bx >= W) || (orient == 2 && bx + bw <= 0) ||
                          (orient == 3 && by + bh <= 0) || ((orient == 1 || orient == 4) && by >= R);
        if (gone) {
            const int left = len - i;
            if (orient == 0) x += left * sw;
            if (orient == 2) x -= left * sw;
            break;
        }
        if (b >= first && b < first + count)
            gfx_blit(bx, by, w, h, scale, fc, bc, f + 4 + (b - first) * glyph_bytes, orient);
        else if (bc >= 0)
            display_gfx_rect(bx, by, bx + bw - 1, by + bh - 1, bc);
        switch (orient) {
        case 1: y += sh; break;
        case 2: x -= sw; break;
        case 3: y -= sw; break;
        case 4: y += sw; break;
        default: x += sw; break;
        }
    }
    return x;
}
