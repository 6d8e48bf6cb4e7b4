// Fuzzes rk6d_dispatch: a run of requests with any code, argument and
// payload from four fake clients, with clients going and coming, key
// injection, frame ticks (with the picture expanded as the presenter does)
// and the audio side rendering in between. After each
// step the display engine's state must still describe memory inside its
// buffers and the reply must be one the event loop can send; after each
// stretch of requests that do not draw, display memory must be as the
// stretch found it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include <sanitizer/asan_interface.h>

#include "device/display.h"
#include "device/kbd_decode.h"
#include "device/sound.h"
#include "fuzz/check.h"
#include "fuzz/device_reset.h"
#include "fuzz/steps.h"
#include "server/dispatch.h"
#include "server/disphw.h"
#include "server/keyboard.h"
#include "server/present.h"
#include "server/sndhw.h"

using namespace rk6fuzz;

namespace {

client clients[CLIENTS];
uint16_t tok_last;
unsigned long key_bytes; // bytes the keyboard produced, delivered nowhere

uint16_t next_tok() {
    for (;;) {
        tok_last = static_cast<uint16_t>(tok_last + 1);
        if (tok_last == 0) continue;
        bool used = false;
        for (auto &c : clients) used = used || (c.fd >= 0 && c.tok == tok_last);
        if (!used) return tok_last;
    }
}

int tok_alive(uint16_t tok) {
    for (auto &c : clients)
        if (c.fd >= 0 && c.tok == tok) return 1;
    return 0;
}

// Every step's payload goes to the start of one block of the largest size a
// step carries, the rest of the block poisoned, and all of it poisoned again
// once the step is done: a read past the payload, or of it after its step,
// is caught as in a block of exactly its size, with no allocation (and the
// page faults of fresh allocations) per step.
constexpr size_t PAYLOAD_MAX = std::numeric_limits<decltype(step::len)>::max();
uint8_t *payload_block;

// An empty payload is a null pointer, as for a client whose receive buffer
// was never grown.
uint8_t *payload_take(const uint8_t *data, uint32_t len) {
    if (!len) return nullptr;
    ASAN_UNPOISON_MEMORY_REGION(payload_block, len);
    std::memcpy(payload_block, data, len);
    return payload_block;
}

void payload_done() { ASAN_POISON_MEMORY_REGION(payload_block, PAYLOAD_MAX); }

// The frames the audio side renders at a SEL_RENDER step: a short device
// period (2.3 ms), not a whole number of the sound code's blocks, so that
// blocks and rate changes fall anywhere in a period. Longer periods only
// repeated the per-frame filtering, a fifth of the time at 10 ms.
constexpr uint32_t RENDER_FRAMES = 101;

void key_byte(uint8_t) { key_bytes++; }
const keyboard_hooks hooks = {key_byte, kbd_process_report};

void connect(int i) {
    client &c = clients[i];
    c = client{};
    c.fd = 100 + i; // never used as a descriptor: the dispatcher does no I/O
    c.hello = 1;
    c.mirror = 1;
    c.pt.pid = 1000 + i;
    c.tok = next_tok();
}

// What client_close does besides the socket: release, then unlink children.
void gone(int i) {
    client &c = clients[i];
    rk6d_client_gone(c);
    for (auto &o : clients)
        if (o.pt.parent == &c.pt) o.pt.parent = nullptr;
    for (uint8_t *f : c.ufont) CHECK(f == nullptr);
    // Nothing of the display may still belong to it.
    CHECK(display_fb_owner != &c.pt);
    c.pt.parent = nullptr;
    for (int f = DISPLAY_USER_FONT_FIRST; f <= DISPLAY_USER_FONT_LAST; f++)
        CHECK(display_font(&c.pt, f, nullptr, nullptr, nullptr, nullptr) == nullptr);
    c.fd = -1;
}

// Display memory and the state that says how to read it, for the check that
// non-drawing requests leave it alone.
struct display_copy {
    uint8_t fb[3][DISPLAY_FB_BYTES];
    uint8_t fg[DISPLAY_TILE_BYTES], bg[DISPLAY_TILE_BYTES];
    uint8_t pal[16];
    uint8_t mode, state;
    gexp exp;
};
display_copy before;

// The copy and the comparison run over some 130 KB at every stretch; they
// are plain word loops outside the sanitizers and coverage, which otherwise
// spent more time checking the shadow of these buffers than copying them.
// Every size is a whole number of words.
#define PLAIN_MEMORY __attribute__((no_sanitize("address", "undefined", "coverage"), no_builtin("memcpy"), noinline))
using word = uint64_t __attribute__((may_alias, aligned(1)));

PLAIN_MEMORY void copy_plain(uint8_t *to, const uint8_t *from, size_t n) {
    auto *t = reinterpret_cast<word *>(to);
    const auto *f = reinterpret_cast<const word *>(from);
    for (size_t i = 0; i < n / sizeof(word); i++) t[i] = f[i];
}

PLAIN_MEMORY bool equal_plain(const uint8_t *a, const uint8_t *b, size_t n) {
    const auto *x = reinterpret_cast<const word *>(a), *y = reinterpret_cast<const word *>(b);
    uint64_t diff = 0;
    for (size_t i = 0; i < n / sizeof(word); i++) diff |= x[i] ^ y[i];
    return diff == 0;
}
static_assert(DISPLAY_FB_BYTES % sizeof(word) == 0 && DISPLAY_TILE_BYTES % sizeof(word) == 0);

void take(display_copy &d) {
    copy_plain(d.fb[0], display_fb, DISPLAY_FB_BYTES);
    copy_plain(d.fb[1], display_fb2, DISPLAY_FB_BYTES);
    copy_plain(d.fb[2], display_fb3, DISPLAY_FB_BYTES);
    copy_plain(d.fg, display_tile_fg, DISPLAY_TILE_BYTES);
    copy_plain(d.bg, display_tile_bg, DISPLAY_TILE_BYTES);
    std::memcpy(d.pal, display_pal, sizeof d.pal);
    d.mode = display_mode_now;
    d.state = display_fb_state;
    d.exp = display_exp;
}

bool same(const display_copy &d) {
    return equal_plain(d.fb[0], display_fb, DISPLAY_FB_BYTES) && equal_plain(d.fb[1], display_fb2, DISPLAY_FB_BYTES) &&
           equal_plain(d.fb[2], display_fb3, DISPLAY_FB_BYTES) &&
           equal_plain(d.fg, display_tile_fg, DISPLAY_TILE_BYTES) &&
           equal_plain(d.bg, display_tile_bg, DISPLAY_TILE_BYTES) && !std::memcmp(d.pal, display_pal, sizeof d.pal) &&
           d.mode == display_mode_now && d.state == display_fb_state && d.exp == display_exp;
}

// The check runs over each stretch of non-drawing requests: the display is
// copied before the first and compared once the stretch ends (at a drawing
// request, a frame tick, a client going, or the end of the input). Key
// injection and audio rendering inside a stretch must leave it alone too.
bool quiet_open = false; // `before` holds the display as the stretch found it

void quiet_begin() {
    if (quiet_open) return;
    take(before);
    quiet_open = true;
}

void quiet_end() {
    if (!quiet_open) return;
    CHECK(same(before));
    quiet_open = false;
}

// The engine's description of display memory stays inside the buffers.
void check_display() {
    const gexp ex = display_exp;
    CHECK(ex <= EXP_1BPP_5TO8);
    CHECK((ex == EXP_CONSOLE) == (display_mode_now == 255));
    const int size = display_gfx_fbsize();
    CHECK(size >= 0 && size <= DISPLAY_FB_BYTES);
    CHECK(static_cast<int>(display_stride) * display_rows <= DISPLAY_FB_BYTES);
    CHECK(display_area_stride() * display_area_rows() <= DISPLAY_FB_BYTES);
    CHECK(display_draw_buf == display_fb || display_draw_buf == display_fb2 || display_draw_buf == display_fb3);
    uint16_t w, h, stride;
    uint8_t bpp, mode;
    display_gfx_geom(&w, &h, &stride, &bpp, &mode);
    CHECK(bpp == 1 || bpp == 4);
    CHECK(static_cast<int>(stride) * h <= DISPLAY_FB_BYTES);
    CHECK(static_cast<int>(w) * bpp <= stride * 8);
    // Ownership only by a connected client.
    if (display_fb_owner) {
        bool live = false;
        for (auto &c : clients) live = live || (c.fd >= 0 && display_fb_owner == &c.pt);
        CHECK(live);
    }
}

// A reply the event loop can send: data that is readable for its length,
// an error number only with ret -1, and no deferral but for the waits.
void check_reply(uint16_t code, const reply &r) {
    CHECK(r.len <= RK6_MAX_PAYLOAD);
    if (r.len) {
        CHECK(r.data != nullptr);
        static uint8_t sink[RK6_MAX_PAYLOAD];
        std::memcpy(sink, r.data, r.len); // ASan sees every byte
    }
    if (r.owned) CHECK(r.owned == r.data);
    if (r.err) CHECK(r.ret == -1);
    if (r.defer) CHECK(code == REQ_VSYNC || code == REQ_VSYNCTIMED || code == REQ_PCMWAIT);
}

// What the presenter does at a tick: expand display memory as the engine's
// state describes it, into a block of exactly the announced size. What the
// expansion reads follows from the mode's geometry alone, so each geometry
// is expanded once (it is slow).
void present_checked() {
    static std::set<uint64_t> seen;
    const uint64_t key = uint64_t{display_exp} | uint64_t{display_mode_now} << 8 | uint64_t{display_stride} << 16 |
                         uint64_t{display_rows} << 32;
    if (!seen.insert(key).second) return;
    int w = 0, h = 0;
    present_size(&w, &h);
    CHECK(w > 0 && h > 0 && w <= 4096 && h <= 4096);
    auto *px = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * static_cast<size_t>(w) * static_cast<size_t>(h)));
    present_frame(px);
    std::free(px);
}

void start_input() {
    reset_devices();
    tok_last = 0;
    for (int i = 0; i < CLIENTS; i++) connect(i);
}

void end_input() {
    for (int i = 0; i < CLIENTS; i++) gone(i);
    // With every client gone, nothing may remain claimed.
    CHECK(display_fb_owner == nullptr);
    sndhw_lock();
    CHECK(sound_pcm_owner() == 0);
    sndhw_unlock();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    for (auto &c : clients) c.fd = -1;
    keyboard_set_hooks(&hooks);
    sndhw_attach();
    sndhw_set_alive(tok_alive);
    present_set_scale(1); // the expansion is the same at every scale, only slower
    payload_block = static_cast<uint8_t *>(std::malloc(PAYLOAD_MAX));
    payload_done();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_input();
    size_t at = 0;
    int16_t audio[RENDER_FRAMES * 2];
    while (size - at >= sizeof(step)) {
        step s;
        std::memcpy(&s, data + at, sizeof s);
        at += sizeof s;
        const uint32_t len = static_cast<uint32_t>(s.len <= size - at ? s.len : size - at);
        uint8_t *payload = payload_take(data + at, len);
        at += len;

        const int i = s.sel & SEL_CLIENT;
        client &c = clients[i];
        client &next = clients[(i + 1) % CLIENTS];
        c.pt.parent = (s.sel & SEL_CHILD) ? &next.pt : nullptr;

        if (s.sel & SEL_KEY) {
            keyboard_inject(static_cast<int32_t>(s.arg), s.code & 1);
        } else {
            const uint16_t code = (s.code & RAW_CODE) ? s.code : static_cast<uint16_t>(s.code % 72);
            if (request_draws(code))
                quiet_end();
            else
                quiet_begin();
            reply r{};
            rk6d_dispatch(c, code, s.arg, payload, len, r);
            check_reply(code, r);
            // A record shorter than its row's is refused before anything else.
            const rk6::call_row *row = rk6::find_call(code);
            if (row && rk6::sent(*row) && row->check == RK6_LEN_LEN && len < row->request_size)
                CHECK(r.ret == -1 && r.err == EFAULT && !r.len);
            std::free(r.owned);
            if (r.defer) {
                // The loop answers later and clears the wait; the fuzzer
                // answers at once, since the client can do nothing else.
                CHECK(c.vsync_wait || c.pcm_wait);
                c.vsync_wait = 0;
                c.pcm_wait = 0;
            }
        }
        payload_done();
        check_display();

        if (s.sel & SEL_RENDER) sndhw_render(audio, RENDER_FRAMES);
        if (s.sel & (SEL_TICK | SEL_GONE)) quiet_end();
        if (s.sel & SEL_TICK) keyboard_tick();
        if (s.sel & SEL_TICK) present_checked();
        if (s.sel & SEL_GONE) {
            gone(i);
            connect(i);
        }
    }
    quiet_end();
    end_input();
    (void)key_bytes;
    return 0;
}
