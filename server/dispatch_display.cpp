// Display request handlers: each gets its record with the length checked,
// checks the rest of the payload in a fixed order, then calls the display
// engine. Offsets, lengths and products of the records' fields are computed
// in 64 bits, so no numbers can reach outside display memory or the payload.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../device/display.h"
#include "dispatch.h"
#include "rk6proto.h"

namespace {

// Request colours are 24-bit; a negative background means none.
int map_bg(int32_t bg) { return bg < 0 ? -1 : display_gfx_map(static_cast<uint32_t>(bg)); }

// The checks shared by the row reads and writes: the span of rows must lie
// inside the current mode's display memory.
bool rows_fit(const rk6w_blitr &b, int size) {
    // Zero rows must be refused before the next line, where rows - 1 would wrap to a huge number.
    // A stride shorter than len would make neighbouring rows overlap.
    if (size <= 0 || b.rows == 0 || b.len == 0 || b.stride == 0 || b.stride < b.len) return false;
    // The last row counts only its len, not a whole stride, so a block that ends exactly at the
    // end of memory still fits. With offset 300, len 20, stride 320 and 200 rows, end is 300 + 20
    // + 199 * 320 = 64000, which passes for a size of 64000.
    const uint64_t end = uint64_t{b.offset} + b.len + uint64_t{b.rows - 1u} * b.stride;
    return end <= static_cast<uint64_t>(size) && b.offset < static_cast<uint64_t>(size);
}

// Subtracts instead of adding, so a huge len cannot wrap round and pass; the offset test has to
// come first to keep the subtraction from going below zero. With size 64000 and offset 63990, a
// len of 10 passes and 11 fails. A len of 0 passes too, but only with an offset inside the memory.
bool span_fits(const rk6w_blit &b, int size) {
    return size > 0 && b.offset < static_cast<uint32_t>(size) && b.len <= static_cast<uint32_t>(size) - b.offset;
}

// Points and rectangles: the items and the optional colours are copied out
// of the payload into arrays of their own.
template <class item> void batch(const rk6w_batch &b, payload rest, reply &r,
                                 int (*draw)(const item *, int, const uint32_t *)) {
    // An empty batch succeeds at once, whatever its flags say.
    if (b.count == 0) return reply_value(r, 0);
    if (b.count > RK6_BATCH_MAX || b.flags != 0) return reply_error(r, EINVAL);
    const uint64_t items = uint64_t{b.count} * sizeof(item);
    const uint64_t colours = b.has_colours ? uint64_t{b.count} * sizeof(uint32_t) : 0;
    // The colours, when present, follow all the items as one uint32_t each, so 3 items need 12
    // bytes more. Payload beyond that is ignored.
    if (rest.size() < items + colours) return reply_error(r, EFAULT);
    // The payload is a plain byte span with no promised alignment, so the engine gets properly
    // aligned arrays rather than pointers into it.
    auto *it = static_cast<item *>(std::malloc(items));
    auto *col = colours ? static_cast<uint32_t *>(std::malloc(colours)) : nullptr;
    // Either allocation may be the one that failed; free accepts null, so both can be freed
    // without asking which.
    if (!it || (colours && !col)) {
        std::free(it);
        std::free(col);
        return reply_no_memory(r);
    }
    std::memcpy(it, rest.data(), items);
    if (col) std::memcpy(col, rest.data() + items, colours);
    // A null col tells the engine that the items carry no colours of their own. Both arrays are
    // freed right after the call, so draw must not keep either pointer.
    reply_value(r, draw(it, b.count, col));
    std::free(it);
    std::free(col);
}

} // namespace

void req_setmode(client &, uint32_t arg, const rk6_none &, payload, reply &r) {
    if (display_gfx_mode(static_cast<int>(arg)) < 0) reply_error(r, EINVAL);
}

void req_palette(client &, uint32_t arg, const rk6_none &, payload, reply &) {
    display_gfx_pal(rk6_pair_high(arg, RK6_PALETTE_SHIFT, RK6_PALETTE_MASK), rk6_pair_low(arg, RK6_PALETTE_MASK));
}

void req_blit(client &, uint32_t, const rk6w_blit &b, payload rest, reply &r) {
    // The range is judged before the payload, so a request wrong in both ways gets EINVAL, not
    // EFAULT.
    if (!span_fits(b, display_gfx_fbsize())) return reply_error(r, EINVAL);
    if (rest.size() < b.len) return reply_error(r, EFAULT);
    std::memcpy(display_fb_target() + b.offset, rest.data(), b.len);
}

void req_geometry(client &, uint32_t, const rk6_none &, payload, reply &r) {
    uint16_t w, h, stride;
    uint8_t bpp, mode;
    display_gfx_geom(&w, &h, &stride, &bpp, &mode);
    // Starts from zeros, so a field not assigned below is sent as 0 and not as leftover stack
    // contents.
    gfx_info g{};
    g.width = w;
    g.height = h;
    g.stride = stride;
    g.bpp = bpp;
    g.mode = mode;
    reply_record(r, g);
}

void req_plot(client &, uint32_t arg, const rk6_none &, payload, reply &r) {
    // The request has room only for a point, so the colour is the current one, which req_colour
    // sets.
    reply_value(r, display_gfx_pixel(rk6_point_x(arg), rk6_point_y(arg), display_gfx_curcol()));
}

void req_colour(client &, uint32_t arg, const rk6_none &, payload, reply &r) {
    display_gfx_colour(arg);
    // Replies with the colour the engine holds after the change, not with the argument that was
    // sent.
    reply_value(r, display_gfx_curcol());
}

void req_getpixel(client &, uint32_t arg, const rk6_none &, payload, reply &r) {
    reply_value(r, display_gfx_getpixel(rk6_point_x(arg), rk6_point_y(arg)));
}

void req_rect(client &, uint32_t, const gfx_rect &g, payload, reply &r) {
    reply_value(r, display_gfx_rect(g.x1, g.y1, g.x2, g.y2, display_gfx_curcol()));
}

void req_bitmap(client &, uint32_t, const rk6w_bitmap &b, payload rest, reply &r) {
    if (b.width == 0 || b.height == 0 || b.scale == 0) return reply_error(r, EINVAL);
    if (rest.size() < rk6_bitmap_bytes(b.width, b.height)) return reply_error(r, EFAULT);
    // Only the background can be absent: map_bg passes a negative one on as -1, while the
    // foreground goes through the colour map whatever its value.
    const int bg = map_bg(b.bg), fg = display_gfx_map(static_cast<uint32_t>(b.fg));
    reply_value(r, display_gfx_bitmap(b.x, b.y, b.width, b.height, b.scale, fg, bg, rest.data()));
}

void req_pixels(client &, uint32_t, const rk6w_batch &b, payload rest, reply &r) {
    batch<gfx_pt>(b, rest, r, display_gfx_pixels);
}

void req_rects(client &, uint32_t, const rk6w_batch &b, payload rest, reply &r) {
    batch<gfx_rc>(b, rest, r, display_gfx_rects);
}

void req_fbselect(client &c, uint32_t arg, const rk6_none &, payload, reply &r) {
    if (display_fb_select(&c.pt, static_cast<int>(arg)) != 0) reply_error(r, EINVAL);
}

void req_fbopen(client &c, uint32_t arg, const rk6_none &, payload, reply &r) {
    // One argument carries two numbers, the claim in the low bits and the buffer choice above it.
    const int claim = static_cast<int>(rk6_pair_low(arg, RK6_FBOPEN_MASK));
    const int which = static_cast<int>(rk6_pair_high(arg, RK6_FBOPEN_SHIFT, RK6_FBOPEN_MASK));
    const int res = display_fb_open(&c.pt, claim, which);
    // The engine's -2 is kept apart from its other failures so that the client can tell a busy
    // buffer from a bad request.
    if (res == -2)
        reply_error(r, EBUSY);
    else if (res != 0)
        reply_error(r, EINVAL);
}

void req_text(client &c, uint32_t, const rk6w_text &t, payload rest, reply &r) {
    // Empty text succeeds before its scale and font are looked at, so bad values there go
    // unreported.
    if (t.len == 0) return reply_value(r, 0);
    // The scale field holds both the magnification and the orientation, so a nonzero field can
    // still have a magnification of 0, which is refused here.
    if (t.len > RK6_TEXT_MAX || rk6_text_mag(t.scale) == 0 || t.scale > RK6_TEXT_SCALE_MAX)
        return reply_error(r, EINVAL);
    if (rest.size() < t.len) return reply_error(r, EFAULT);
    // Font 0 stands for font 1.
    const int font = t.font ? t.font : 1;
    // Asks only whether this client can use the font, hence the null outputs; without it a missing
    // font would reach the drawing call.
    if (!display_font(&c.pt, font, nullptr, nullptr, nullptr, nullptr)) return reply_error(r, EINVAL);
    const int bg = map_bg(t.bg), fg = display_gfx_map(static_cast<uint32_t>(t.fg));
    reply_value(r, display_gfx_text(&c.pt, t.x, t.y, font, rk6_text_mag(t.scale), fg, bg, rest.data(), t.len,
                                    rk6_text_orient(t.scale)));
}

void req_scroll(client &, uint32_t arg, const rk6_none &, payload, reply &r) {
    // The cast makes the row count signed: a top byte of 0x05 is 5 rows, 0xFF is -1 and 0x80 is
    // -128.
    const int rows = static_cast<int8_t>(rk6_top_byte(arg));
    if (display_gfx_scroll(rows, display_gfx_map(rk6_top_rgb(arg))) != 0) reply_error(r, EINVAL);
}

void req_fontinfo(client &c, uint32_t, const gfx_fontinfo &asked, payload, reply &r) {
    int w = 0, h = 0, first = 0, count = 0;
    display_font(&c.pt, asked.font, &w, &h, &first, &count); // a missing font leaves them 0
    // A missing font is no error: the reply repeats the number asked for, with zero sizes and the
    // font count.
    gfx_fontinfo fi{};
    fi.font = asked.font;
    fi.width = static_cast<uint8_t>(w);
    fi.height = static_cast<uint8_t>(h);
    fi.first = static_cast<uint8_t>(first);
    fi.count = static_cast<uint16_t>(count);
    fi.nfonts = static_cast<uint16_t>(display_font_count());
    reply_record(r, fi);
}

void req_remap(client &, uint32_t arg, const rk6_none &, payload, reply &r) {
    if (display_gfx_remap(static_cast<int>(rk6_top_byte(arg)), rk6_top_rgb(arg)) != 0) reply_error(r, EINVAL);
}

void req_remapapply(client &, uint32_t arg, const rk6_none &, payload, reply &r) {
    // Only 1 resets; every other argument, 0 included, applies the remap.
    if ((arg == 1 ? display_gfx_remap_reset() : display_gfx_remap_apply()) != 0) reply_error(r, EINVAL);
}

void req_fontaddr(client &c, uint32_t, const gfx_fontaddr &asked, payload, reply &r) {
    gfx_fontaddr fa{};
    fa.font = asked.font;
    int w = 0, h = 0, first = 0, count = 0;
    const uint8_t *fp = display_font(&c.pt, fa.font, &w, &h, &first, &count);
    // A missing font is answered with the bare record, its bytes field still 0, instead of an
    // error.
    if (!fp) return reply_record(r, fa);
    // Fonts in the table are complete: built in, or checked when defined.
    const uint32_t need = rk6_font_bytes(w, h, count);
    // Counts the glyph data alone; the reply is longer by the size of the record in front of it.
    fa.bytes = need;
    auto *block = static_cast<uint8_t *>(std::malloc(sizeof fa + need));
    if (!block) return reply_no_memory(r);
    std::memcpy(block, &fa, sizeof fa);
    std::memcpy(block + sizeof fa, fp, need);
    reply_block(r, block, sizeof fa + need);
}

void req_blitread(client &, uint32_t, const rk6w_blit &b, payload, reply &r) {
    if (!span_fits(b, display_gfx_fbsize())) return reply_error(r, EINVAL);
    // malloc(0) may return null, which would be taken for lack of memory, so an empty read still
    // asks for one byte.
    void *block = std::malloc(b.len ? b.len : 1);
    if (!block) return reply_no_memory(r);
    std::memcpy(block, display_fb_target() + b.offset, b.len);
    reply_block(r, block, b.len);
}

void req_fbcopy(client &c, uint32_t arg, const rk6_none &, payload, reply &r) {
    const int src = static_cast<int>(rk6_pair_high(arg, RK6_FBCOPY_SHIFT, RK6_FBCOPY_MASK));
    const int dst = static_cast<int>(rk6_pair_low(arg, RK6_FBCOPY_MASK));
    if (display_fb_copy(&c.pt, src, dst) != 0) reply_error(r, EINVAL);
}

void req_fbmerge(client &c, uint32_t arg, const rk6_none &, payload, reply &r) {
    if (display_fb_merge(&c.pt, static_cast<int>(arg)) != 0) reply_error(r, EINVAL);
}

void req_scroll2(client &, uint32_t, const gfx_scroll2 &s, payload, reply &r) {
    if (s.fill < RK6_FILL_WRAP) return reply_error(r, EINVAL);
    // Colours are cut to 24 bits and mapped, while the negative codes that passed the test above
    // reach the engine unchanged.
    const int fill = s.fill >= 0 ? display_gfx_map(static_cast<uint32_t>(s.fill) & RK6_RGB_MASK) : s.fill;
    if (display_gfx_scroll2(s.dx, s.dy, fill) != 0) reply_error(r, EINVAL);
}

void req_fontdef(client &c, uint32_t, const rk6w_fontdef &d, payload rest, reply &r) {
    // The font's head must be present before its bytes are read below; d.bytes counts head and
    // glyphs together.
    if (d.bytes < RK6_FONT_HEAD || rest.size() < d.bytes) return reply_error(r, EFAULT);
    const uint8_t *data = rest.data();
    const uint32_t w = data[0], h = data[1], count = data[3];
    // A glyph must fill whole bytes: 6 by 8 is 48 bits and passes, 5 by 7 is 35 and does not.
    if (w == 0 || h == 0 || count == 0 || (w * h) % 8 != 0 || d.bytes < rk6_font_bytes(w, h, count))
        return reply_error(r, EINVAL);
    // This range also keeps the index into c.ufont below within bounds.
    if (d.font < DISPLAY_USER_FONT_FIRST || d.font > DISPLAY_USER_FONT_LAST) return reply_error(r, EINVAL);
    auto *copy = static_cast<uint8_t *>(std::malloc(d.bytes));
    if (!copy) return reply_no_memory(r);
    std::memcpy(copy, data, d.bytes);
    // On failure the client's slot is left alone and the new copy is freed, so the earlier
    // definition stays owned as before.
    if (display_font_set(d.font, copy, &c.pt) != 0) {
        std::free(copy);
        return reply_error(r, EINVAL);
    }
    // The slot now points at the new copy, so the old one can go.
    uint8_t *&slot = c.ufont[d.font - DISPLAY_USER_FONT_FIRST];
    std::free(slot);
    // From here the client owns the copy, until it defines this font again or display_client_gone
    // frees it.
    slot = copy;
}

void req_blitr(client &, uint32_t, const rk6w_blitr &b, payload rest, reply &r) {
    if (!rows_fit(b, display_gfx_fbsize())) return reply_error(r, EINVAL);
    if (rest.size() < uint64_t{b.rows} * b.len) return reply_error(r, EFAULT);
    uint8_t *fb = display_fb_target();
    // Rows lie end to end in the payload but a stride apart on the display. With len 40 and stride
    // 320, row 2 is read at byte 80 and written at offset + 640.
    for (uint32_t i = 0; i < b.rows; i++) std::memcpy(fb + b.offset + i * b.stride, rest.data() + i * b.len, b.len);
}

void req_blitrread(client &, uint32_t, const rk6w_blitr &b, payload, reply &r) {
    if (!rows_fit(b, display_gfx_fbsize())) return reply_error(r, EINVAL);
    const uint32_t total = uint32_t{b.rows} * b.len; // at most 40960 once the rows fit
    // Needs no guard against a zero size, unlike req_blitread, because rows_fit refuses zero rows
    // and zero lengths.
    auto *block = static_cast<uint8_t *>(std::malloc(total));
    if (!block) return reply_no_memory(r);
    const uint8_t *fb = display_fb_target();
    for (uint32_t i = 0; i < b.rows; i++) std::memcpy(block + i * b.len, fb + b.offset + i * b.stride, b.len);
    reply_block(r, block, total);
}

void display_client_gone(client &c) {
    display_fb_release(&c.pt);
    display_font_release(&c.pt);
    // Only now, with no slot pointing at them, can the copies go.
    for (uint8_t *&f : c.ufont) {
        std::free(f);
        // Cleared so that a second call would free nothing twice.
        f = nullptr;
    }
}
