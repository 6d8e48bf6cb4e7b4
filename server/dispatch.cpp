// rk6d_dispatch: the table of device request codes. Each row is a small
// handler that checks its payload first and then calls an engine; the
// handlers for the display, sound and keyboard/network live beside their
// engines' host sides.
#include "dispatch.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../device/display.h"
#include "rk6proto.h"
#include "sndhw.h"

void fail(reply &r, int err) {
    r.ret = -1;
    r.err = err;
}

void ok(reply &r, int32_t value) {
    r.ret = value;
    r.err = 0;
}

bool put(reply &r, const void *rec, uint32_t size) {
    void *b = std::malloc(size ? size : 1);
    if (!b) return false;
    std::memcpy(b, rec, size);
    r.data = b;
    r.owned = b;
    r.len = size;
    return true;
}

namespace {

void req_vsync(client &c, uint32_t, const uint8_t *, uint32_t, reply &r) {
    c.vsync_wait = 1;
    r.defer = 1;
}

void req_vsynctimed(client &c, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    c.vsync_wait = 2;
    r.defer = 1;
    r.ret = static_cast<int32_t>(arg > 20000 ? 20000 : arg);
}

void req_probe(client &, uint32_t, const uint8_t *, uint32_t, reply &r) {
    const uint32_t three = 3;
    put(r, &three, sizeof three); // without memory: ret 0 and no data
}

void req_mirror(client &c, uint32_t arg, const uint8_t *, uint32_t, reply &) {
    c.mirror = arg != 0 ? 1 : 0;
}

// Accepted and ignored, payload included.
void req_reserved(client &, uint32_t, const uint8_t *, uint32_t, reply &) {}

struct row {
    req_handler fn;
    bool draws;  // false for codes that can never change the picture
    bool sounds; // may leave the sound code something to play
};

constexpr std::array<row, REQ_LAST_DEVICE + 1> make_table() {
    std::array<row, REQ_LAST_DEVICE + 1> t{};
    for (auto &e : t) e = {nullptr, true, false};
    auto set = [&](int code, req_handler fn, bool d) { t[code] = {fn, d, false}; };
    auto set_sound = [&](int code, req_handler fn) { t[code] = {fn, false, true}; };
    set(REQ_KBDLAYOUT, req_kbdlayout, false);
    set(REQ_SETMODE, req_setmode, true);
    set(REQ_PALETTE, req_palette, true);
    set(REQ_BLIT, req_blit, true);
    set_sound(REQ_SOUND, req_sound);
    set(REQ_ENVELOPE, req_envelope, false);
    set(REQ_QUIET, req_quiet, false);
    set(REQ_GEOMETRY, req_geometry, false);
    set(REQ_PLOT, req_plot, true);
    set(REQ_COLOUR, req_colour, true);
    set(REQ_GETPIXEL, req_getpixel, false);
    set(REQ_RECT, req_rect, true);
    set(REQ_BITMAP, req_bitmap, true);
    set(REQ_PIXELS, req_pixels, true);
    set(REQ_RECTS, req_rects, true);
    set(REQ_FBSELECT, req_fbselect, true);
    set(REQ_FBOPEN, req_fbopen, true);
    set(REQ_VSYNC, req_vsync, false);
    set(REQ_TEXT, req_text, true);
    set(REQ_SCROLL, req_scroll, true);
    set(REQ_FONTINFO, req_fontinfo, false);
    set(REQ_REMAP, req_remap, true);
    set(REQ_REMAPAPPLY, req_remapapply, true);
    set_sound(REQ_PCMOPEN, req_pcmopen);
    set_sound(REQ_PCMWRITE, req_pcmwrite);
    set(REQ_PCMSTAT, req_pcmstat, false);
    set(REQ_PCMCLOSE, req_pcmclose, false);
    set(REQ_PCMOWNER, req_pcmowner, false);
    set(REQ_PROBE, req_probe, false);
    set(REQ_FONTADDR, req_fontaddr, false);
    set(REQ_BLITREAD, req_blitread, false);
    set(REQ_FBCOPY, req_fbcopy, true);
    set(REQ_FBMERGE, req_fbmerge, true);
    set(REQ_SCROLL2, req_scroll2, true);
    set(REQ_FONTDEF, req_fontdef, true);
    set(REQ_MIRROR, req_mirror, false);
    set(REQ_BLITR, req_blitr, true);
    set(REQ_BLITRREAD, req_blitrread, false);
    set_sound(REQ_MMCMD, req_mmcmd);
    set(REQ_MMSTOP, req_mmstop, false);
    set(REQ_KBDDOWN, req_kbddown, false);
    set(REQ_VSYNCTIMED, req_vsynctimed, false);
    set(REQ_PCMWAIT, req_pcmwait, false);
    set(REQ_RESERVED64, req_reserved, false);
    set(REQ_NETSTATUS, req_netstatus, false);
    set(REQ_RESERVED66, req_reserved, false);
    set(REQ_RESERVED67, req_reserved, false);
    return t;
}

constexpr auto table = make_table();

} // namespace

bool draws(uint16_t code) { return code > REQ_LAST_DEVICE || table[code].draws; }
bool makes_sound(uint16_t code) { return code <= REQ_LAST_DEVICE && table[code].sounds; }

void rk6d_dispatch(client &c, uint16_t code, uint32_t arg, const uint8_t *p, uint32_t len, reply &r) {
    r = reply{};
    display_fb_enter(&c.pt);
    if (code > REQ_LAST_DEVICE || !table[code].fn) {
        fail(r, ENOTTY);
        return;
    }
    table[code].fn(c, arg, p, len, r);
}

void rk6d_client_gone(client &c) {
    display_client_gone(c); // buffers, then fonts, then the client's font copies
    sndhw_client_gone(c.tok);
}
