// Text in the nine built-in fonts and in the seven user font slots.
#include <algorithm>

#include "display.h"
#include "fonts.h"

const uint8_t *const font_table[9] = {font_console_8x12, font_fixed_12x20,  font_mono_16x24,
                                      font_fixed_10x16,  font_mono_24x32,   font_digits_32x50,
                                      font_fixed_6x8,    font_fixed_4x6,    font_fixed_8x10};

namespace {

// User font slots 10..16. The bytes belong to the defining client's record;
// the server clears the slots before it frees them.
struct ufont_slot {
    const uint8_t *addr;
    requester *owner;
};
ufont_slot ufont[DISPLAY_USER_FONT_LAST - DISPLAY_USER_FONT_FIRST + 1];

} // namespace

const uint8_t *display_font(const requester *who, int font, int *w, int *h, int *first, int *count) {
    const uint8_t *f = nullptr;
    if (font >= 1 && font <= DISPLAY_BUILTIN_FONTS) {
        f = font_table[font - 1];
    } else if (font >= DISPLAY_USER_FONT_FIRST && font <= DISPLAY_USER_FONT_LAST) {
        // Private to the defining process: not even its children see it.
        const ufont_slot &s = ufont[font - DISPLAY_USER_FONT_FIRST];
        if (s.addr && s.owner == who) f = s.addr;
    }
    if (!f) return nullptr;
    if (w) *w = f[0];
    if (h) *h = f[1];
    if (first) *first = f[2];
    if (count) *count = f[3];
    return f;
}

int display_font_count() { return DISPLAY_BUILTIN_FONTS; }

int display_font_set(int font, const uint8_t *addr, requester *owner) {
    if (font < DISPLAY_USER_FONT_FIRST || font > DISPLAY_USER_FONT_LAST) return -1;
    ufont[font - DISPLAY_USER_FONT_FIRST] = {addr, owner};
    return 0;
}

void display_font_release(requester *who) {
    for (auto &s : ufont)
        if (s.addr && s.owner == who) s = {nullptr, nullptr};
}

int display_gfx_text(const requester *who, int x, int y, int font, int scale, int fc, int bc, const uint8_t *s, int len,
                     int orient) {
    int w, h, first, count;
    const uint8_t *f = display_font(who, font, &w, &h, &first, &count);
    if (!f) return -1;
    if (scale <= 0) scale = 1;
    if (orient < 0 || orient > 4) orient = 0;
    const int sw = scale * w, sh = scale * h;
    const int pen = orient == 0 ? x + len * sw : orient == 2 ? x - len * sw : x;
    if (w <= 0 || h <= 0 || len <= 0) return pen; // a font without glyph bits draws nothing

    // The boxes follow one another across (orientations 0 and 2) or down
    // (1, 3 and 4); they go to the drawer in runs, so that the rows that
    // glyphs side by side share are composed once. In orientations 2 and 3
    // the text runs right to left or upwards: the last character comes
    // first. (x1, y1) is the top left of the first box of the run.
    const bool stacked = orient == 1 || orient == 3 || orient == 4, reversed = orient == 2 || orient == 3;
    const long step = orient == 1 ? sh : sw; // box size along the run
    long x1 = x, y1 = y;
    switch (orient) {
    case 2: x1 = x + 1L - static_cast<long>(len) * sw, y1 = y + 1L - sh; break;
    case 3: y1 = y - static_cast<long>(len) * sw; break;
    case 4: x1 = x + 1L - sh; break;
    }
    const long along = stacked ? y1 : x1, end = stacked ? display_area_rows() : display_width(display_exp);
    const long last = std::min(static_cast<long>(len), along >= end ? 0 : (end - 1 - along) / step + 1);
    const int glyph_bytes = w * h / 8;
    const uint8_t *run[64];
    for (long j = along < 0 ? -along / step : 0; j < last;) { // from the first box on screen
        const int n = static_cast<int>(std::min(64L, last - j));
        for (int k = 0; k < n; k++) {
            const int b = s[reversed ? len - 1 - (j + k) : j + k];
            run[k] = b >= first && b < first + count ? f + 4 + (b - first) * glyph_bytes : nullptr;
        }
        display_blit_run(static_cast<int>(stacked ? x1 : x1 + j * step), static_cast<int>(stacked ? y1 + j * step : y1),
                         w, h, scale, fc, bc, run, n, orient, stacked);
        j += n;
    }
    return pen;
}
