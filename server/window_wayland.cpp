// Window layer on a Wayland compositor. One display connection and one
// toplevel, owned by the presenter thread like the X11 layer's.
//
// The picture is the toplevel's content, at the raster's own size, and
// wp_viewporter scales it to its place: the compositor does the scaling. A
// floating window resized by hand takes the size of the picture's place in
// it. Any other size the compositor gives is taken whole: a tiled,
// maximised or full-screen window must fill it, and a floating one that
// took less would move (compositors resize about the centre). Where the
// picture does not fill that size the window has bars: a black buffer
// stretched over the toplevel, and the picture on a subsurface above it
// (enlarged by whole multiples first, as compositors smooth a scaled
// subsurface). The picture goes through two wl_shm buffers, each
// reused once the compositor has released it; only the rows that differ
// from the picture on screen are copied and marked damaged. A frame is handed over only
// after the compositor's frame callback for the last one: a window that is
// not shown costs nothing, as the compositor then withholds the callbacks.
//
// Keys reach the keyboard by position, as on X11: the compositor's keymap
// names every key as XKB does, and the same position table turns the name
// into a window key. Typed characters come from the keymap's state. The
// compositor's auto-repeat is ignored (the Rookwell's keyboard repeats by
// itself). Decorations are the compositor's where it offers xdg-decoration,
// else libdecor draws them.
#include "window_wayland.h"

#include <libdecor.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "fractional-scale-v1.h"
#include "keyboard.h"
#include "keynames.h"
#include "present.h"
#include "viewporter.h"
#include "xdg-decoration-unstable-v1.h"
#include "xdg-shell.h"

namespace {

// Below this the picture would be too small to read.
constexpr int MIN_WINDOW_W = 320, MIN_WINDOW_H = 240;
constexpr int SCALE_ONE = 120; // scales in 120ths, as wp_fractional_scale_v1 gives them
constexpr size_t MAX_OUTPUTS = 8;

// A descriptor closed when it goes out of scope.
struct fd_owner {
    int fd;
    explicit fd_owner(int f) : fd(f) {}
    ~fd_owner() {
        if (fd >= 0) close(fd);
    }
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
};

struct output {
    wl_output *o = nullptr;
    uint32_t name = 0;
    int scale = 1;
    int mode_w = 0, mode_h = 0;
};

// ---- the connection and its globals ----

wl_display *dpy = nullptr;
wl_registry *registry = nullptr;
wl_compositor *compositor = nullptr;
wl_subcompositor *subcompositor = nullptr;
wl_shm *shm = nullptr;
xdg_wm_base *wm_base = nullptr;
wp_viewporter *viewporter = nullptr;
zxdg_decoration_manager_v1 *deco_manager = nullptr;
wp_fractional_scale_manager_v1 *frac_manager = nullptr;
wl_seat *seat = nullptr;
wl_keyboard *keyboard = nullptr;
std::array<output, MAX_OUTPUTS> outputs;
xkb_context *xkb = nullptr;
xkb_keymap *keymap = nullptr;
xkb_state *kstate = nullptr;
const char *host_layout = nullptr; // the keymap's Rookwell layout, if any
bool lost = false;                 // the connection broke

// ---- the window ----

wl_surface *base = nullptr; // the toplevel: black, the window's whole size
wl_surface *pic = nullptr;  // the picture, placed and scaled over it
wl_subsurface *pic_sub = nullptr;
wp_viewport *base_view = nullptr, *pic_view = nullptr;
wp_fractional_scale_v1 *frac = nullptr;
xdg_surface *xsurface = nullptr;
xdg_toplevel *toplevel = nullptr;
zxdg_toplevel_decoration_v1 *deco = nullptr;
libdecor *decor = nullptr;
libdecor_frame *decor_frame = nullptr;
// The last context and frame left behind on a broken connection (drop_window);
// volatile, so that the stores that keep them reachable stay.
libdecor *volatile left_decor = nullptr;
libdecor_frame *volatile left_frame = nullptr;
wl_buffer *black = nullptr; // the bars (show_bars)
int black_w = 0, black_h = 0;
bool base_black = false; // the toplevel shows the bars
wl_callback *frame_cb = nullptr; // the compositor has not yet asked for the next frame

int ww = 0, wh = 0; // the window's size, in the compositor's logical units
int pw = 0, ph = 0; // the size of the pictures it shows (wl_open)
int scale = SCALE_ONE;      // the screen's pixels per logical unit
int zoom = 1;               // whole multiple the buffers enlarge the picture by
bool scale_exact = false;   // told by wp_fractional_scale_v1, not by the outputs
bool configured = false;    // the compositor has said how the window is
// Tiled, maximised or full screen: the window takes exactly the size given
// (tiling compositors show their background beside a smaller one).
bool size_held = false;
// The size given is a limit within which the window takes its picture's
// place: a floating window resized by hand (the resizing state; libdecor,
// which does not tell it, always). Any other size given is taken whole, as
// a compositor that resizes a window about its centre (sway's resize set)
// moves one that takes less.
bool may_shrink = false;
// The picture is the toplevel's own content where it fills the window;
// elsewhere it is shown on a subsurface over black bars. (Compositors
// smooth a scaled subsurface, as they may any surface they move or turn,
// while a toplevel scaled by its viewport alone is drawn pixel for pixel at
// whole ratios.)
bool pic_on_base = true;
int content_w = 0, content_h = 0; // the toplevel's size in logical units
int decor_w = 0, decor_h = 0;     // the size libdecor last heard of
bool relayout = false;      // size or scale changed since the picture was placed
bool gone = false;          // the user closed the window
win_held_keys held;

// Picture buffers: one on screen (or about to be), one to fill.
struct shm_buffer {
    wl_buffer *b = nullptr;
    uint32_t *px = nullptr; // the picture enlarged by zoom
    size_t bytes = 0;
    int w = 0, h = 0;
    int zoom = 1;
    // Rows of `sent` this buffer does not hold yet; empty for a buffer
    // that holds nothing (every row).
    std::vector<uint8_t> stale;
    bool busy = false; // the compositor may read it
};
std::array<shm_buffer, 2> bufs;
shm_buffer *shown = nullptr; // what the picture surface shows

// The picture last handed to the compositor, at the raster's size: what
// the next one is compared with, row by row, once for both buffers.
std::vector<uint32_t> sent;
int sent_w = 0, sent_h = 0;

// The picture to show: the presenter's, valid until the next present.
const uint32_t *src = nullptr;
int src_w = 0, src_h = 0;
bool want = false; // src has not been handed over yet

// ---- listeners ----

template <typename... A> void ignore(A...) {}

void on_ping(void *, xdg_wm_base *b, uint32_t serial) { xdg_wm_base_pong(b, serial); }
const xdg_wm_base_listener wm_base_listener = {on_ping};

output *output_of(wl_output *o) {
    for (output &out : outputs)
        if (out.o == o) return &out;
    return nullptr;
}

void on_output_mode(void *, wl_output *o, uint32_t flags, int32_t w, int32_t h, int32_t) {
    output *out = output_of(o);
    if (out && (flags & WL_OUTPUT_MODE_CURRENT)) {
        out->mode_w = w;
        out->mode_h = h;
    }
}
void on_output_scale(void *, wl_output *o, int32_t s) {
    output *out = output_of(o);
    if (out && s > 0) out->scale = s;
}
const wl_output_listener output_listener = {
    ignore<void *, wl_output *, int32_t, int32_t, int32_t, int32_t, int32_t, const char *, const char *, int32_t>,
    on_output_mode,
    ignore<void *, wl_output *>,
    on_output_scale,
    ignore<void *, wl_output *, const char *>,
    ignore<void *, wl_output *, const char *>,
};

void on_keymap(void *, wl_keyboard *, uint32_t format, int32_t fd, uint32_t size) {
    const fd_owner owner(fd);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) return;
    xkb_keymap *km = wl_read_keymap(xkb, fd, size);
    if (!km) return;
    host_layout = wl_keymap_layout(km);
    xkb_state *st = xkb_state_new(km);
    if (!st) {
        xkb_keymap_unref(km);
        return;
    }
    if (kstate) xkb_state_unref(kstate);
    if (keymap) xkb_keymap_unref(keymap);
    keymap = km;
    kstate = st;
}

void on_key(void *, wl_keyboard *, uint32_t, uint32_t, uint32_t key, uint32_t state) {
    if (!keymap) return;
    const uint32_t kc = key + 8; // XKB keycodes are evdev codes + 8
    const bool pressed = state == WL_KEYBOARD_KEY_STATE_PRESSED;
    const xkb_layout_index_t layout = xkb_state_key_get_layout(kstate, kc);
    const bool beyond_shift = layout != XKB_LAYOUT_INVALID && xkb_state_key_get_level(kstate, kc, layout) >= 2;
    win_key_event(held, kc, wl_window_key(keymap, kc), pressed, beyond_shift);
    if (pressed) {
        const uint32_t cp = xkb_state_key_get_utf32(kstate, kc);
        if (cp) win_type(cp);
    }
}

void on_modifiers(void *, wl_keyboard *, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked,
                  uint32_t group) {
    if (kstate) xkb_state_update_mask(kstate, depressed, latched, locked, 0, 0, group);
}

void on_leave(void *, wl_keyboard *, uint32_t, wl_surface *) { win_release_held(held); }

const wl_keyboard_listener keyboard_listener = {
    on_keymap,
    ignore<void *, wl_keyboard *, uint32_t, wl_surface *, wl_array *>, // keys held on entry type nothing
    on_leave,
    on_key,
    on_modifiers,
    ignore<void *, wl_keyboard *, int32_t, int32_t>, // the compositor's repeat: not ours
};

void on_seat_caps(void *, wl_seat *s, uint32_t caps) {
    const bool has = caps & WL_SEAT_CAPABILITY_KEYBOARD;
    if (has && !keyboard) {
        keyboard = wl_seat_get_keyboard(s);
        wl_keyboard_add_listener(keyboard, &keyboard_listener, nullptr);
    } else if (!has && keyboard) {
        win_release_held(held);
        wl_keyboard_destroy(keyboard);
        keyboard = nullptr;
    }
}
const wl_seat_listener seat_listener = {on_seat_caps, ignore<void *, wl_seat *, const char *>};

template <typename T> T *bind(uint32_t name, const wl_interface *iface, uint32_t have, uint32_t most) {
    return static_cast<T *>(wl_registry_bind(registry, name, iface, std::min(have, most)));
}

void on_global(void *, wl_registry *, uint32_t name, const char *iface, uint32_t version) {
    const std::string_view i(iface);
    if (i == wl_compositor_interface.name && !compositor) {
        compositor = bind<wl_compositor>(name, &wl_compositor_interface, version, 4);
    } else if (i == wl_subcompositor_interface.name && !subcompositor) {
        subcompositor = bind<wl_subcompositor>(name, &wl_subcompositor_interface, version, 1);
    } else if (i == wl_shm_interface.name && !shm) {
        shm = bind<wl_shm>(name, &wl_shm_interface, version, 1);
    } else if (i == xdg_wm_base_interface.name && !wm_base) {
        wm_base = bind<xdg_wm_base>(name, &xdg_wm_base_interface, version, 3);
        xdg_wm_base_add_listener(wm_base, &wm_base_listener, nullptr);
    } else if (i == wp_viewporter_interface.name && !viewporter) {
        viewporter = bind<wp_viewporter>(name, &wp_viewporter_interface, version, 1);
    } else if (i == zxdg_decoration_manager_v1_interface.name && !deco_manager) {
        deco_manager = bind<zxdg_decoration_manager_v1>(name, &zxdg_decoration_manager_v1_interface, version, 1);
    } else if (i == wp_fractional_scale_manager_v1_interface.name && !frac_manager) {
        frac_manager =
            bind<wp_fractional_scale_manager_v1>(name, &wp_fractional_scale_manager_v1_interface, version, 1);
    } else if (i == wl_seat_interface.name && !seat) {
        seat = bind<wl_seat>(name, &wl_seat_interface, version, 5);
        wl_seat_add_listener(seat, &seat_listener, nullptr);
    } else if (i == wl_output_interface.name) {
        for (output &out : outputs)
            if (!out.o) {
                out = {bind<wl_output>(name, &wl_output_interface, version, 2), name, 1, 0, 0};
                wl_output_add_listener(out.o, &output_listener, nullptr);
                break;
            }
    }
}

void on_global_remove(void *, wl_registry *, uint32_t name) {
    for (output &out : outputs)
        if (out.o && out.name == name) {
            wl_output_destroy(out.o);
            out = {};
        }
}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

// ---- connection ----

// Destroys an object of the connection, if there is one, and forgets it.
template <typename T> void release(T *&p, void (*destroy)(T *)) {
    if (p) destroy(p);
    p = nullptr;
}

void drop_window();

void drop_display() {
    drop_window();
    release(keyboard, wl_keyboard_destroy);
    release(seat, wl_seat_destroy);
    for (output &out : outputs) release(out.o, wl_output_destroy);
    outputs = {};
    release(frac_manager, wp_fractional_scale_manager_v1_destroy);
    release(deco_manager, zxdg_decoration_manager_v1_destroy);
    release(viewporter, wp_viewporter_destroy);
    release(wm_base, xdg_wm_base_destroy);
    release(shm, wl_shm_destroy);
    release(subcompositor, wl_subcompositor_destroy);
    release(compositor, wl_compositor_destroy);
    release(registry, wl_registry_destroy);
    release(kstate, xkb_state_unref);
    release(keymap, xkb_keymap_unref);
    release(xkb, xkb_context_unref);
    host_layout = nullptr;
    if (dpy) wl_display_disconnect(dpy);
    dpy = nullptr;
    lost = false;
}

// Connects and learns the globals, the outputs and the keymap. False when
// the compositor does not answer or lacks what the window needs.
bool open_display() {
    dpy = wl_display_connect(nullptr);
    if (!dpy) return false;
    xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    registry = wl_display_get_registry(dpy);
    wl_registry_add_listener(registry, &registry_listener, nullptr);
    // Globals, then what they tell when bound (outputs, the seat), then
    // what that brings (the keyboard's keymap).
    for (int i = 0; i < 3; i++)
        if (wl_display_roundtrip(dpy) < 0) break;
    if (xkb && compositor && subcompositor && shm && wm_base && viewporter && wl_display_get_error(dpy) == 0)
        return true;
    drop_display();
    return false;
}

// ---- buffers ----

// A wl_shm buffer of w x h XRGB pixels.
bool make_buffer(shm_buffer &b, int w, int h) {
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    const fd_owner fd(memfd_create("rk6d-picture", MFD_CLOEXEC));
    if (fd.fd < 0 || ftruncate(fd.fd, static_cast<off_t>(bytes)) < 0) return false;
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
    if (p == MAP_FAILED) return false;
    wl_shm_pool *pool = wl_shm_create_pool(shm, fd.fd, static_cast<int32_t>(bytes));
    b.b = wl_shm_pool_create_buffer(pool, 0, w, h, w * 4, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    b.px = static_cast<uint32_t *>(p);
    b.bytes = bytes;
    b.w = w;
    b.h = h;
    b.busy = false;
    return true;
}

void free_buffer(shm_buffer &b) {
    if (b.b) wl_buffer_destroy(b.b);
    if (b.px) munmap(b.px, b.bytes);
    if (shown == &b) shown = nullptr;
    b = {};
}

void submit();

void on_release(void *data, wl_buffer *) {
    static_cast<shm_buffer *>(data)->busy = false;
    submit(); // a frame may have waited for a free buffer
}
const wl_buffer_listener buffer_listener = {on_release};

void on_frame_done(void *, wl_callback *cb, uint32_t) {
    wl_callback_destroy(cb);
    frame_cb = nullptr;
    submit();
}
const wl_callback_listener frame_listener = {on_frame_done};

// ---- placement ----

// The whole multiple of the screen's pixels per logical unit, where the
// picture's buffer can say it (wl_surface's buffer scale), else 1. A
// compositor draws a buffer whose scale is the output's without smoothing.
int buffer_scale() {
    const int s = scale / SCALE_ONE;
    return scale_exact || s <= 1 || scale % SCALE_ONE || src_w % s || src_h % s ? 1 : s;
}

// Where the compositor knows buffer scales at all.
void set_buffer_scale(int s) {
    if (wl_surface_get_version(base) >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) wl_surface_set_buffer_scale(base, s);
}

// Buffer pixels carry an opaque alpha byte: the format ignores it, but a
// compositor that copies it into an output of its own (as a screenshot
// does) would otherwise find the picture transparent.
constexpr uint32_t OPAQUE = 0xFF000000;

// A black buffer of w x h.
wl_buffer *make_black(int w, int h) {
    shm_buffer b;
    if (!make_buffer(b, w, h)) return nullptr;
    std::fill_n(b.px, static_cast<size_t>(w) * static_cast<size_t>(h), OPAQUE);
    munmap(b.px, b.bytes);
    return b.b;
}

// The bars: black on the toplevel, under the picture's subsurface, from a
// buffer a quarter of the window's size each way. A smaller one stretched
// further is not black to the window's edges everywhere: wlroots' software
// renderer, reckoning in 16.16 fixed point, samples up to a few hundredths
// of a buffer pixel outside the buffer at the edges of a window far from
// the output's corner, finds nothing there and shows its background (two
// columns of a 1600-wide window from one black pixel). From a quarter, the
// first and last samples fall an eighth of a pixel inside.
void show_bars() {
    const int bw = (content_w + 3) / 4, bh = (content_h + 3) / 4;
    if (bw < 1 || bh < 1) return;
    wl_buffer *old = nullptr;
    if (!black || bw != black_w || bh != black_h) {
        wl_buffer *b = make_black(bw, bh);
        if (!b) return; // the bars keep the buffer they have
        old = std::exchange(black, b);
        black_w = bw;
        black_h = bh;
        base_black = false;
    }
    if (!base_black) {
        set_buffer_scale(1);
        wl_surface_attach(base, black, 0, 0);
        wl_surface_damage_buffer(base, 0, 0, bw, bh);
        base_black = true;
    }
    // Its pixels never change, so the compositor may go on showing them.
    if (old) wl_buffer_destroy(old);
}

// Places the picture for the window's size and scale. The place is
// reckoned in the screen's pixels, so integer scaling counts whole
// multiples of those, then given to the compositor in its logical units.
//
// Where the picture fills the window (or the window shrinks to it), it is
// the toplevel's content: the buffers hold the picture at the raster's size
// and wp_viewporter scales it to its place, so the compositor does the
// scaling. Elsewhere it is on the subsurface, between black bars, and the
// buffers hold it enlarged by the whole multiple at or below its place's
// size, nearest neighbour, as a compositor smooths a scaled subsurface: at
// a whole ratio it then draws them one to one, and otherwise it smooths a
// step of less than two.
void place_picture() {
    const bool was_on_base = pic_on_base;
    content_w = ww;
    content_h = wh;
    if (src_w > 0 && src_h > 0) {
        const auto to_screen = [](int v) { return (v * scale + SCALE_ONE / 2) / SCALE_ONE; };
        const auto to_logical = [](int v) { return (v * SCALE_ONE + scale / 2) / scale; };
        const win_rect px = win_place(to_screen(ww), to_screen(wh), src_w, src_h, win_opts().scaling);
        // Within the window whatever the rounding: the window's geometry is
        // the toplevel's alone.
        const int x = std::clamp(to_logical(px.x), 0, ww - 1), y = std::clamp(to_logical(px.y), 0, wh - 1);
        const int w = std::clamp(to_logical(px.w), 1, ww - x), h = std::clamp(to_logical(px.h), 1, wh - y);
        const bool shrink = may_shrink && !size_held;
        pic_on_base = shrink || (x == 0 && y == 0 && w == ww && h == wh);
        const int was_zoom = zoom;
        zoom = pic_on_base ? 1 : std::clamp(px.w / src_w, 1, PRESENT_MAX_SCALE);
        if (zoom != was_zoom) want = src != nullptr; // the buffers' enlargement no longer suits
        if (pic_on_base) {
            content_w = w;
            content_h = h;
        } else {
            wl_subsurface_set_position(pic_sub, x, y);
            wp_viewport_set_destination(pic_view, w, h);
        }
    }
    wp_viewport_set_destination(base_view, content_w, content_h);
    if (xsurface) xdg_surface_set_window_geometry(xsurface, 0, 0, content_w, content_h);
    if (pic_on_base != was_on_base) {
        // The picture moves between the surfaces: the frame asked of the
        // other one may never come, and the new one starts from nothing.
        release(frame_cb, wl_callback_destroy);
        shown = nullptr;
        want = src != nullptr;
        if (pic_on_base) {
            wl_surface_attach(pic, nullptr, 0, 0);
            wl_surface_commit(pic);
        }
    }
    if (!pic_on_base) show_bars(); // a new size may want a new buffer
    relayout = false;
}

// Tells libdecor the content's size, with the compositor's configuration
// when answering one: it fits the title bar and the window to it.
void tell_decor(libdecor_configuration *c) {
    libdecor_state *state = libdecor_state_new(content_w, content_h);
    libdecor_frame_commit(decor_frame, state, c);
    libdecor_state_free(state);
    decor_w = content_w;
    decor_h = content_h;
}

// Places the picture anew; a content size that changed without the
// compositor asking (a new picture size or scale) goes to libdecor too.
void replace_picture() {
    place_picture();
    if (decor_frame && (content_w != decor_w || content_h != decor_h)) tell_decor(nullptr);
}

// One row of the picture widened by whole multiples, in the cache; kept
// for its capacity.
std::vector<uint32_t> wide_row;

template <int K> void widen(uint32_t *out, const uint32_t *from, int n) {
    for (int x = 0; x < n; x++)
        for (int i = 0; i < K; i++) out[x * K + i] = from[x];
}

// Stores n pixels into the shared buffer, made opaque, four at a time
// where the build allows (a default build is not vectorised for us).
void store_row(uint32_t *to, const uint32_t *from, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(OPAQUE));
    for (; i + 4 <= n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i),
                         _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i)), opaque));
#endif
    for (; i < n; i++) to[i] = from[i] | OPAQUE;
}

// Row y of the picture into the buffer, enlarged by its zoom: widened once
// in the cache, then stored zoom times.
void put_row(shm_buffer &b, const uint32_t *from, int y) {
    const size_t k = static_cast<size_t>(b.zoom), w = static_cast<size_t>(b.w);
    if (k == 1) return store_row(b.px + static_cast<size_t>(y) * w, from, w);
    wide_row.resize(w);
    uint32_t *out = wide_row.data();
    switch (k) {
    case 2: widen<2>(out, from, src_w); break;
    case 3: widen<3>(out, from, src_w); break;
    case 4: widen<4>(out, from, src_w); break;
    default:
        for (int x = 0; x < src_w; x++)
            for (size_t i = 0; i < k; i++) *out++ = from[x];
    }
    for (size_t i = 0; i < k; i++) store_row(b.px + (static_cast<size_t>(y) * k + i) * w, wide_row.data(), w);
}

// Hands the waiting picture to the compositor, when it has asked for a
// frame and a buffer is free: the rows that differ from the picture last
// sent are marked, and put into the buffer with those it missed while the
// other one was shown. A picture equal to the one on screen is not sent.
void submit() {
    if (!want || frame_cb || !src || !pic || lost) return;
    const bool moved = relayout;
    if (relayout) replace_picture();
    const int bw = src_w * zoom, bh = src_h * zoom;
    shm_buffer *b = nullptr;
    for (shm_buffer &c : bufs)
        if (!c.busy && &c != shown && (!b || (c.w == bw && c.h == bh))) b = &c;
    if (!b) return; // both held: the release brings us back
    if (b->w != bw || b->h != bh || b->zoom != zoom) {
        free_buffer(*b);
        if (!make_buffer(*b, bw, bh)) return;
        wl_buffer_add_listener(b->b, &buffer_listener, b);
        b->zoom = zoom;
    }
    const size_t n = static_cast<size_t>(src_w) * static_cast<size_t>(src_h);
    const bool new_size = sent_w != src_w || sent_h != src_h;
    if (new_size) {
        sent.assign(n, 0);
        sent_w = src_w;
        sent_h = src_h;
    }
    for (shm_buffer &c : bufs)
        if (new_size || c.stale.size() != static_cast<size_t>(src_h)) c.stale.assign(static_cast<size_t>(src_h), 1);
    const bool whole = moved || !shown || shown->w != bw || shown->h != bh;
    const size_t row = static_cast<size_t>(src_w) * 4;
    int y0 = src_h, y1 = 0;
    for (int y = 0; y < src_h; y++) {
        const size_t at = static_cast<size_t>(src_w) * y;
        const uint32_t *from = src + at;
        const bool changed = new_size || std::memcmp(sent.data() + at, from, row) != 0;
        if (changed) {
            std::memcpy(sent.data() + at, from, row);
            for (shm_buffer &c : bufs) c.stale[y] = 1;
        }
        if (b->stale[y]) {
            put_row(*b, from, y);
            b->stale[y] = 0;
        }
        if (whole || changed) {
            y0 = std::min(y0, y);
            y1 = y + 1;
        }
    }
    want = false;
    if (y0 >= y1) return; // the screen shows this picture already
    wl_surface *to = pic_on_base ? base : pic;
    if (pic_on_base) {
        set_buffer_scale(buffer_scale());
        base_black = false;
    }
    wl_surface_attach(to, b->b, 0, 0);
    wl_surface_damage_buffer(to, 0, y0 * zoom, bw, (y1 - y0) * zoom);
    frame_cb = wl_surface_frame(to);
    wl_callback_add_listener(frame_cb, &frame_listener, nullptr);
    if (!pic_on_base) wl_surface_commit(pic);
    wl_surface_commit(base); // also the subsurface's position, the parent's state
    b->busy = true;
    shown = b;
}

// The compositor's word on the window: its size (0 = ours to choose),
// whether it holds that size, and whether the window may take less.
void configure(int w, int h, bool held_size, bool shrink) {
    if (w > 0 && h > 0) {
        ww = w;
        wh = h;
    }
    size_held = held_size;
    may_shrink = shrink;
    configured = true;
    relayout = true;
}

// Shows the placement made: with the waiting picture where one can go now
// (or one the new placement needs anew), else by committing the surfaces.
void commit_layout() {
    const wl_callback *was = frame_cb;
    submit();
    if (frame_cb != was) return; // the picture went, and the placement with it
    if (!pic_on_base) wl_surface_commit(pic);
    wl_surface_commit(base);
}

void show_new_layout() {
    if (!relayout || !base) return;
    replace_picture();
    commit_layout();
}

void on_xdg_configure(void *, xdg_surface *s, uint32_t serial) {
    xdg_surface_ack_configure(s, serial);
    show_new_layout();
}
const xdg_surface_listener xdg_surface_listener_ = {on_xdg_configure};

void on_toplevel_configure(void *, xdg_toplevel *, int32_t w, int32_t h, wl_array *states) {
    bool held_size = false, resizing = false;
    const auto *st = static_cast<const uint32_t *>(states->data);
    for (size_t i = 0; i < states->size / sizeof *st; i++) {
        switch (st[i]) {
        case XDG_TOPLEVEL_STATE_MAXIMIZED:
        case XDG_TOPLEVEL_STATE_FULLSCREEN:
        case XDG_TOPLEVEL_STATE_TILED_LEFT:
        case XDG_TOPLEVEL_STATE_TILED_RIGHT:
        case XDG_TOPLEVEL_STATE_TILED_TOP:
        case XDG_TOPLEVEL_STATE_TILED_BOTTOM: held_size = true; break;
        case XDG_TOPLEVEL_STATE_RESIZING: resizing = true; break;
        default: break;
        }
    }
    configure(w, h, held_size, resizing);
}
void on_toplevel_close(void *, xdg_toplevel *) { gone = true; }
const xdg_toplevel_listener toplevel_listener = {
    on_toplevel_configure,
    on_toplevel_close,
    ignore<void *, xdg_toplevel *, int32_t, int32_t>,
    ignore<void *, xdg_toplevel *, wl_array *>,
};

void on_preferred_scale(void *, wp_fractional_scale_v1 *, uint32_t s) {
    if (s == 0 || static_cast<int>(s) == scale) return;
    scale = static_cast<int>(s);
    scale_exact = true;
    relayout = true;
}
const wp_fractional_scale_v1_listener frac_listener = {on_preferred_scale};

// Without a fractional scale, the scale of the output the window is on.
void on_surface_enter(void *, wl_surface *, wl_output *o) {
    const output *out = output_of(o);
    if (scale_exact || !out || out->scale * SCALE_ONE == scale) return;
    scale = out->scale * SCALE_ONE;
    relayout = true;
}
const wl_surface_listener surface_listener = {on_surface_enter, ignore<void *, wl_surface *, wl_output *>};

void on_decor_error(libdecor *, libdecor_error, const char *message) {
    std::fprintf(stderr, "rk6d: window decorations: %s\n", message);
    gone = true;
}
libdecor_interface decor_iface = {on_decor_error};

void on_decor_configure(libdecor_frame *f, libdecor_configuration *c, void *) {
    int w = 0, h = 0;
    if (!libdecor_configuration_get_content_size(c, f, &w, &h)) w = h = 0;
    libdecor_window_state st = LIBDECOR_WINDOW_STATE_NONE;
    libdecor_configuration_get_window_state(c, &st);
    constexpr int held_states = LIBDECOR_WINDOW_STATE_FULLSCREEN | LIBDECOR_WINDOW_STATE_MAXIMIZED |
                                LIBDECOR_WINDOW_STATE_TILED_LEFT | LIBDECOR_WINDOW_STATE_TILED_RIGHT |
                                LIBDECOR_WINDOW_STATE_TILED_TOP | LIBDECOR_WINDOW_STATE_TILED_BOTTOM;
    configure(w, h, st & held_states, true);
    place_picture(); // the content's size follows the picture's place
    tell_decor(c);
    commit_layout();
}
void on_decor_close(libdecor_frame *, void *) { gone = true; }
void on_decor_commit(libdecor_frame *, void *) { wl_surface_commit(base); }
libdecor_frame_interface decor_frame_iface = {on_decor_configure, on_decor_close, on_decor_commit};

// ---- the window ----

void drop_window() {
    release(frame_cb, wl_callback_destroy);
    for (shm_buffer &b : bufs) free_buffer(b);
    // libdecor's title-bar plugin destroys objects it never made when the
    // connection broke before it was ready (a compositor gone while the
    // window opened). On a broken connection the context and its frame are
    // left behind, kept where a leak check still finds them.
    if (dpy && wl_display_get_error(dpy)) {
        left_frame = std::exchange(decor_frame, nullptr);
        left_decor = std::exchange(decor, nullptr);
    }
    release(decor_frame, libdecor_frame_unref);
    release(decor, libdecor_unref);
    release(deco, zxdg_toplevel_decoration_v1_destroy);
    release(toplevel, xdg_toplevel_destroy);
    release(xsurface, xdg_surface_destroy);
    release(frac, wp_fractional_scale_v1_destroy);
    release(pic_view, wp_viewport_destroy);
    release(base_view, wp_viewport_destroy);
    release(pic_sub, wl_subsurface_destroy);
    release(pic, wl_surface_destroy);
    release(base, wl_surface_destroy);
    release(black, wl_buffer_destroy);
    black_w = black_h = 0;
    base_black = false;
    if (dpy) wl_display_flush(dpy);
    ww = wh = pw = ph = 0;
    scale = SCALE_ONE;
    scale_exact = configured = size_held = may_shrink = relayout = gone = want = false;
    pic_on_base = true;
    decor_w = decor_h = 0;
    src = nullptr;
    src_w = src_h = 0;
    sent_w = sent_h = 0;
    win_forget_held(held);
}

void set_title(const char *t) {
    if (decor_frame)
        libdecor_frame_set_title(decor_frame, t);
    else if (toplevel)
        xdg_toplevel_set_title(toplevel, t);
}

bool create_window(int w, int h) {
    base = wl_compositor_create_surface(compositor);
    pic = wl_compositor_create_surface(compositor);
    wl_surface_add_listener(base, &surface_listener, nullptr);
    pic_sub = wl_subcompositor_get_subsurface(subcompositor, pic, base);
    wl_subsurface_set_desync(pic_sub); // a frame needs no commit of the toplevel
    base_view = wp_viewporter_get_viewport(viewporter, base);
    pic_view = wp_viewporter_get_viewport(viewporter, pic);
    // The picture takes no input: keys and clicks go to the window.
    wl_region *none = wl_compositor_create_region(compositor);
    wl_surface_set_input_region(pic, none);
    wl_region_destroy(none);
    if (frac_manager) {
        frac = wp_fractional_scale_manager_v1_get_fractional_scale(frac_manager, base);
        wp_fractional_scale_v1_add_listener(frac, &frac_listener, nullptr);
    }
    ww = w;
    wh = h;
    const bool fullscreen = win_opts().fullscreen;
    if (deco_manager) {
        xsurface = xdg_wm_base_get_xdg_surface(wm_base, base);
        xdg_surface_add_listener(xsurface, &xdg_surface_listener_, nullptr);
        toplevel = xdg_surface_get_toplevel(xsurface);
        xdg_toplevel_add_listener(toplevel, &toplevel_listener, nullptr);
        xdg_toplevel_set_app_id(toplevel, "rk6d");
        xdg_toplevel_set_min_size(toplevel, MIN_WINDOW_W, MIN_WINDOW_H);
        deco = zxdg_decoration_manager_v1_get_toplevel_decoration(deco_manager, toplevel);
        zxdg_toplevel_decoration_v1_set_mode(deco, ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
        if (fullscreen) xdg_toplevel_set_fullscreen(toplevel, nullptr);
        wl_surface_commit(base);
    } else {
        decor = libdecor_new(dpy, &decor_iface);
        // libdecor learns the globals it needs first.
        if (!decor || wl_display_roundtrip(dpy) < 0) return false;
        decor_frame = libdecor_decorate(decor, base, &decor_frame_iface, nullptr);
        if (!decor_frame) return false;
        libdecor_frame_set_app_id(decor_frame, "rk6d");
        libdecor_frame_set_min_content_size(decor_frame, MIN_WINDOW_W, MIN_WINDOW_H);
        if (fullscreen) libdecor_frame_set_fullscreen(decor_frame, nullptr);
        libdecor_frame_map(decor_frame);
    }
    set_title("Rookwell");
    // The first configure comes before the first picture may be attached.
    for (int i = 0; i < 50 && !configured && !gone; i++) {
        const int rc = decor ? libdecor_dispatch(decor, 100) : wl_display_roundtrip(dpy);
        if (rc < 0 || wl_display_get_error(dpy)) return false;
    }
    if (!configured) return false;
    place_picture();
    show_bars(); // until the first picture
    if (!black) return false;
    wl_surface_commit(base);
    return wl_display_flush(dpy) >= 0 || errno == EAGAIN;
}

// Reads what the connection holds, without waiting, and runs the events.
int run_events() {
    if (!lost) {
        if (decor) {
            if (libdecor_dispatch(decor, 0) < 0) lost = true;
        } else if (wl_display_prepare_read(dpy) == 0) {
            pollfd p{wl_display_get_fd(dpy), POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                if (wl_display_read_events(dpy) < 0) lost = true;
            } else {
                wl_display_cancel_read(dpy);
            }
        }
        if (!lost && wl_display_dispatch_pending(dpy) < 0) lost = true;
        show_new_layout();
        if (!lost && wl_display_flush(dpy) < 0 && errno != EAGAIN) lost = true;
    }
    if (lost || gone || wl_display_get_error(dpy)) {
        drop_display();
        return -1;
    }
    return 0;
}

// ---- the layer's operations ----

int wl_probe(win_host &out) {
    if (!open_display()) return -1;
    // The largest output, in logical units, stands for the work area: the
    // compositor tells no more.
    for (const output &o : outputs)
        if (o.o && o.mode_w / o.scale * (o.mode_h / o.scale) > out.work_w * out.work_h) {
            out.work_w = o.mode_w / o.scale;
            out.work_h = o.mode_h / o.scale;
        }
    if (out.work_w <= 0 || out.work_h <= 0) out.work_w = 1280, out.work_h = 960;
    out.keymap = host_layout;
    drop_display();
    return 0;
}

int wl_open(int w, int h) {
    const bool sane = win_size_ok(w, h);
    if (sane && base) {
        if (w == pw && h == ph) return 0;
        pw = w;
        ph = h;
        if (!size_held) {
            ww = w;
            wh = h;
            relayout = true;
            if (decor_frame) {
                replace_picture();
                relayout = true;
            }
        }
        win_keys_reset(held);
        return 0;
    }
    if (!sane || (!dpy && !open_display()) || !create_window(w, h)) {
        drop_display();
        return win_open_failed(w, h);
    }
    keyboard_host_repeats_paired(false);
    pw = w;
    ph = h;
    return 0;
}

int wl_present(const uint32_t *buf, int w, int h) {
    if (!base) return 0;
    if (buf && w > 0 && h > 0) {
        if (w != src_w || h != src_h) relayout = true;
        src = buf;
        src_w = w;
        src_h = h;
        want = true;
        submit();
    }
    return run_events();
}

int wl_pump() { return base ? run_events() : 0; }

void wl_title(const char *t) {
    if (base && t) set_title(t);
}

void wl_close() { drop_display(); }

int wl_fd() { return dpy && !lost ? wl_display_get_fd(dpy) : -1; }

// Runs what is queued and sends what is buffered; true when the layer has
// something to do before waiting (the window went).
bool wl_pending() {
    if (!dpy) return false;
    if (wl_display_dispatch_pending(dpy) < 0) lost = true;
    if (!lost && wl_display_flush(dpy) < 0 && errno != EAGAIN) lost = true;
    return lost || gone || relayout;
}

// Until the compositor asks for the next frame, a picture would only wait.
bool wl_ready() { return !frame_cb; }

const win_layer layer = {"Wayland", wl_probe, wl_open,  wl_present, wl_pump,
                         wl_ready,  wl_title, wl_close, wl_fd,      wl_pending};

} // namespace

const win_layer *const win_wayland = &layer;

int wl_window_key(xkb_keymap *km, uint32_t kc) {
    const char *name = xkb_keymap_key_get_name(km, kc);
    if (name) {
        const int key = win_key_of_position(name);
        if (key != WIN_KEY_UNKNOWN) return key;
    }
    const xkb_keysym_t *syms = nullptr;
    if (xkb_keymap_key_get_syms_by_level(km, kc, 0, 1, &syms) == 1 && win_keysym_is_keypad_number(syms[0]))
        return win_key_of_keysym(syms[0]);
    if (xkb_keymap_key_get_syms_by_level(km, kc, 0, 0, &syms) == 1) return win_key_of_keysym(syms[0]);
    return WIN_KEY_UNKNOWN;
}

const char *wl_keymap_layout(xkb_keymap *km) {
    // Compositors hand over keymaps compiled and written out again, which
    // keep the groups' names but not the rules that made them.
    return keymap_of_xkb_group_name(xkb_keymap_layout_get_name(km, 0));
}

xkb_keymap *wl_read_keymap(xkb_context *ctx, int fd, uint32_t size) {
    // A file shorter than the size announced would fault when read past its end.
    struct stat st;
    if (size == 0 || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) return nullptr;
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return nullptr;
    // The text ends with a NUL within size.
    const char *text = static_cast<const char *>(map);
    xkb_keymap *km = text[size - 1] == '\0'
                         ? xkb_keymap_new_from_string(ctx, text, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)
                         : nullptr;
    munmap(map, size);
    return km;
}
