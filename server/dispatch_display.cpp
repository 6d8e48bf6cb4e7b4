// Display request rows: each checks its payload in a fixed order, then calls
// the display engine. Offsets, lengths and products of the records' fields
// are computed in 64 bits, so no numbers can reach outside display memory or
// the payload.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../device/display.h"
#include "dispatch.h"
#include "rk6proto.h"

namespace {

// Reads a record from the start of a payload that may not be aligned.
template <class T> T rec(const uint8_t *p) {
    T r;
    std::memcpy(&r, p, sizeof r);
    return r;
}

// Request colours are 24-bit; a negative background means none.
int map_bg(int32_t bg) { return bg < 0 ? -1 : display_gfx_map(static_cast<uint32_t>(bg)); }

// Makes a malloc'd block the reply data; the event loop frees it.
void give(reply &r, void *block, uint32_t len) {
    r.data = block;
    r.owned = block;
    r.len = len;
}

// The checks shared by the row reads and writes: the span of rows must lie
// inside the current mode's display memory.
bool rows_fit(const rk6w_blitr &b, int size) {
    if (size <= 0 || b.rows == 0 || b.len == 0 || b.stride == 0 || b.stride < b.len) return false;
    const uint64_t end = uint64_t{b.offset} + b.len + uint64_t{b.rows - 1u} * b.stride;
    return end <= static_cast<uint64_t>(size) && b.offset < static_cast<uint64_t>(size);
}

bool span_fits(const rk6w_blit &b, int size) {
    return size > 0 && b.offset < static_cast<uint32_t>(size) && b.len <= static_cast<uint32_t>(size) - b.offset;
}

// Points and rectangles: the items and the optional colours are copied out
// of the payload into arrays of their own.
template <class item> void batch(const uint8_t *p, uint32_t len, reply &r,
                                 int (*draw)(const item *, int, const uint32_t *)) {
    if (len < sizeof(rk6w_batch)) return fail(r, EFAULT);
    const auto b = rec<rk6w_batch>(p);
    if (b.count == 0) return ok(r, 0);
    if (b.count > 1024 || b.flags != 0) return fail(r, EINVAL);
    const uint64_t items = uint64_t{b.count} * sizeof(item);
    const uint64_t colours = b.has_colours ? uint64_t{b.count} * 4 : 0;
    if (len < sizeof(rk6w_batch) + items + colours) return fail(r, EFAULT);
    auto *it = static_cast<item *>(std::malloc(items));
    auto *col = colours ? static_cast<uint32_t *>(std::malloc(colours)) : nullptr;
    if (!it || (colours && !col)) {
        std::free(it);
        std::free(col);
        return fail(r, ENOMEM);
    }
    std::memcpy(it, p + sizeof(rk6w_batch), items);
    if (col) std::memcpy(col, p + sizeof(rk6w_batch) + items, colours);
    ok(r, draw(it, b.count, col));
    std::free(it);
    std::free(col);
}

} // namespace

void req_setmode(client &, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    if (display_gfx_mode(static_cast<int>(arg)) < 0) fail(r, EINVAL);
}

void req_palette(client &, uint32_t arg, const uint8_t *, uint32_t, reply &) {
    display_gfx_pal((arg >> 8) & 15, arg & 15);
}

void req_blit(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(rk6w_blit)) return fail(r, EFAULT);
    const auto b = rec<rk6w_blit>(p);
    if (!span_fits(b, display_gfx_fbsize())) return fail(r, EINVAL);
    if (len < sizeof(rk6w_blit) + uint64_t{b.len}) return fail(r, EFAULT);
    std::memcpy(display_fb_target() + b.offset, p + sizeof(rk6w_blit), b.len);
}

void req_geometry(client &, uint32_t, const uint8_t *, uint32_t, reply &r) {
    uint16_t w, h, stride;
    uint8_t bpp, mode;
    display_gfx_geom(&w, &h, &stride, &bpp, &mode);
    gfx_info g{};
    g.width = w;
    g.height = h;
    g.stride = stride;
    g.bpp = bpp;
    g.mode = mode;
    put(r, &g, sizeof g); // without memory: ret 0 and no data
}

void req_plot(client &, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    ok(r, display_gfx_pixel(arg & 0x3FF, (arg >> 10) & 0x1FF, display_gfx_curcol()));
}

void req_colour(client &, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    display_gfx_colour(arg);
    ok(r, display_gfx_curcol());
}

void req_getpixel(client &, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    ok(r, display_gfx_getpixel(arg & 0x3FF, (arg >> 10) & 0x1FF));
}

void req_rect(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(gfx_rect)) return fail(r, EFAULT);
    const auto g = rec<gfx_rect>(p);
    ok(r, display_gfx_rect(g.x1, g.y1, g.x2, g.y2, display_gfx_curcol()));
}

void req_bitmap(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(rk6w_bitmap)) return fail(r, EFAULT);
    const auto b = rec<rk6w_bitmap>(p);
    if (b.width == 0 || b.height == 0 || b.scale == 0) return fail(r, EINVAL);
    if (len < sizeof(rk6w_bitmap) + (b.width * b.height + 7u) / 8) return fail(r, EFAULT);
    const int bg = map_bg(b.bg), fg = display_gfx_map(static_cast<uint32_t>(b.fg));
    ok(r, display_gfx_bitmap(b.x, b.y, b.width, b.height, b.scale, fg, bg, p + sizeof(rk6w_bitmap)));
}

void req_pixels(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    batch<gfx_pt>(p, len, r, display_gfx_pixels);
}

void req_rects(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    batch<gfx_rc>(p, len, r, display_gfx_rects);
}

void req_fbselect(client &c, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    if (display_fb_select(&c.pt, static_cast<int>(arg)) != 0) fail(r, EINVAL);
}

void req_fbopen(client &c, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    const int res = display_fb_open(&c.pt, arg & 255, (arg >> 8) & 255);
    if (res == -2)
        fail(r, EBUSY);
    else if (res != 0)
        fail(r, EINVAL);
}

void req_text(client &c, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(rk6w_text)) return fail(r, EFAULT);
    const auto t = rec<rk6w_text>(p);
    if (t.len == 0) return ok(r, 0);
    if (t.len > 256 || (t.scale & 15) == 0 || t.scale > 0x4F) return fail(r, EINVAL);
    if (len < sizeof(rk6w_text) + uint32_t{t.len}) return fail(r, EFAULT);
    const int font = t.font ? t.font : 1;
    if (!display_font(&c.pt, font, nullptr, nullptr, nullptr, nullptr)) return fail(r, EINVAL);
    const int bg = map_bg(t.bg), fg = display_gfx_map(static_cast<uint32_t>(t.fg));
    ok(r, display_gfx_text(&c.pt, t.x, t.y, font, t.scale & 15, fg, bg, p + sizeof(rk6w_text), t.len, t.scale >> 4));
}

void req_scroll(client &, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    const int rows = static_cast<int8_t>(arg >> 24);
    if (display_gfx_scroll(rows, display_gfx_map(arg & 0xFFFFFF)) != 0) fail(r, EINVAL);
}

void req_fontinfo(client &c, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(gfx_fontinfo)) return fail(r, EFAULT);
    const uint8_t font = rec<gfx_fontinfo>(p).font;
    int w = 0, h = 0, first = 0, count = 0;
    display_font(&c.pt, font, &w, &h, &first, &count); // a missing font leaves them 0
    gfx_fontinfo fi{};
    fi.font = font;
    fi.width = static_cast<uint8_t>(w);
    fi.height = static_cast<uint8_t>(h);
    fi.first = static_cast<uint8_t>(first);
    fi.count = static_cast<uint16_t>(count);
    fi.nfonts = static_cast<uint16_t>(display_font_count());
    put(r, &fi, sizeof fi); // without memory: ret 0 and no data
}

void req_remap(client &, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    if (display_gfx_remap(static_cast<int>(arg >> 24), arg & 0xFFFFFF) != 0) fail(r, EINVAL);
}

void req_remapapply(client &, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    if ((arg == 1 ? display_gfx_remap_reset() : display_gfx_remap_apply()) != 0) fail(r, EINVAL);
}

void req_fontaddr(client &c, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(gfx_fontaddr)) return fail(r, EFAULT);
    gfx_fontaddr fa{};
    fa.font = rec<gfx_fontaddr>(p).font;
    int w = 0, h = 0, first = 0, count = 0;
    const uint8_t *fp = display_font(&c.pt, fa.font, &w, &h, &first, &count);
    if (!fp) {
        if (!put(r, &fa, sizeof fa)) fail(r, ENOMEM);
        return;
    }
    // Fonts in the table are complete: built in, or checked when defined.
    const uint32_t need = static_cast<uint32_t>(w * h / 8 * count + 4);
    fa.bytes = need;
    auto *block = static_cast<uint8_t *>(std::malloc(sizeof fa + need));
    if (!block) return fail(r, ENOMEM);
    std::memcpy(block, &fa, sizeof fa);
    std::memcpy(block + sizeof fa, fp, need);
    give(r, block, sizeof fa + need);
}

void req_blitread(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(rk6w_blit)) return fail(r, EFAULT);
    const auto b = rec<rk6w_blit>(p);
    if (!span_fits(b, display_gfx_fbsize())) return fail(r, EINVAL);
    void *block = std::malloc(b.len ? b.len : 1);
    if (!block) return; // without memory: ret 0 and no data
    std::memcpy(block, display_fb_target() + b.offset, b.len);
    give(r, block, b.len);
}

void req_fbcopy(client &c, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    if (display_fb_copy(&c.pt, (arg >> 4) & 15, arg & 15) != 0) fail(r, EINVAL);
}

void req_fbmerge(client &c, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    if (display_fb_merge(&c.pt, static_cast<int>(arg)) != 0) fail(r, EINVAL);
}

void req_scroll2(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(gfx_scroll2)) return fail(r, EFAULT);
    const auto s = rec<gfx_scroll2>(p);
    if (s.fill < -2) return fail(r, EINVAL);
    const int fill = s.fill >= 0 ? display_gfx_map(static_cast<uint32_t>(s.fill) & 0xFFFFFF) : s.fill;
    if (display_gfx_scroll2(s.dx, s.dy, fill) != 0) fail(r, EINVAL);
}

void req_fontdef(client &c, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(rk6w_fontdef)) return fail(r, EFAULT);
    const auto d = rec<rk6w_fontdef>(p);
    if (d.bytes < 4 || len < sizeof(rk6w_fontdef) + uint64_t{d.bytes}) return fail(r, EFAULT);
    const uint8_t *data = p + sizeof(rk6w_fontdef);
    const uint32_t w = data[0], h = data[1], count = data[3];
    if (w == 0 || h == 0 || count == 0 || (w * h) % 8 != 0 || d.bytes < w * h / 8 * count + 4)
        return fail(r, EINVAL);
    if (d.font < DISPLAY_USER_FONT_FIRST || d.font > DISPLAY_USER_FONT_LAST) return fail(r, EINVAL);
    auto *copy = static_cast<uint8_t *>(std::malloc(d.bytes));
    if (!copy) return fail(r, ENOMEM);
    std::memcpy(copy, data, d.bytes);
    if (display_font_set(d.font, copy, &c.pt) != 0) {
        std::free(copy);
        return fail(r, EINVAL);
    }
    // The slot now points at the new copy, so the old one can go.
    uint8_t *&slot = c.ufont[d.font - DISPLAY_USER_FONT_FIRST];
    std::free(slot);
    slot = copy;
}

void req_blitr(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(rk6w_blitr)) return fail(r, EFAULT);
    const auto b = rec<rk6w_blitr>(p);
    if (!rows_fit(b, display_gfx_fbsize())) return fail(r, EINVAL);
    if (len < sizeof(rk6w_blitr) + uint64_t{b.rows} * b.len) return fail(r, EFAULT);
    uint8_t *fb = display_fb_target();
    for (uint32_t i = 0; i < b.rows; i++)
        std::memcpy(fb + b.offset + i * b.stride, p + sizeof(rk6w_blitr) + i * b.len, b.len);
}

void req_blitrread(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(rk6w_blitr)) return fail(r, EFAULT);
    const auto b = rec<rk6w_blitr>(p);
    if (!rows_fit(b, display_gfx_fbsize())) return fail(r, EINVAL);
    const uint32_t total = uint32_t{b.rows} * b.len; // at most 40960 once the rows fit
    auto *block = static_cast<uint8_t *>(std::malloc(total));
    if (!block) return fail(r, ENOMEM);
    const uint8_t *fb = display_fb_target();
    for (uint32_t i = 0; i < b.rows; i++) std::memcpy(block + i * b.len, fb + b.offset + i * b.stride, b.len);
    give(r, block, total);
}

void display_client_gone(client &c) {
    display_fb_release(&c.pt);
    display_font_release(&c.pt);
    // Only now, with no slot pointing at them, can the copies go.
    for (uint8_t *&f : c.ufont) {
        std::free(f);
        f = nullptr;
    }
}
