// Window layer on a Wayland compositor. One display connection and one
// toplevel, owned by the presenter thread like the X11 layer's. This file
// holds the connection and the window and runs their events;
// window_wayland_picture.cpp places the picture and hands it over,
// window_wayland_keys.cpp reads the keyboard.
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
// subsurface). Decorations are the compositor's where it offers
// xdg-decoration, else libdecor draws them.
#include <libdecor.h>
#include <poll.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "fractional-scale-v1.h"
#include "keyboard.h"
#include "viewporter.h"
#include "window_wayland.h"
#include "window_wayland_internal.h"
#include "xdg-decoration-unstable-v1.h"
#include "xdg-shell.h"

namespace wl {
wl_display *dpy = nullptr;
wl_shm *shm = nullptr;
xkb_context *xkb = nullptr;
bool lost = false;
wl_surface *base = nullptr;
wl_surface *pic = nullptr;
wl_subsurface *pic_sub = nullptr;
wp_viewport *base_view = nullptr, *pic_view = nullptr;
xdg_surface *xsurface = nullptr;
libdecor_frame *decor_frame = nullptr;
int ww = 0, wh = 0;
int scale = SCALE_ONE;
bool scale_exact = false;
bool size_held = false;
bool may_shrink = false;
bool relayout = false;
} // namespace wl

using namespace wl;

namespace {

constexpr size_t MAX_OUTPUTS = 8;

struct output {
    wl_output *o = nullptr;
    uint32_t name = 0;
    int scale = 1;
    int mode_w = 0, mode_h = 0;
};

// ---- the connection and its globals ----

wl_registry *registry = nullptr;
wl_compositor *compositor = nullptr;
wl_subcompositor *subcompositor = nullptr;
xdg_wm_base *wm_base = nullptr;
wp_viewporter *viewporter = nullptr;
zxdg_decoration_manager_v1 *deco_manager = nullptr;
wp_fractional_scale_manager_v1 *frac_manager = nullptr;
wl_seat *seat = nullptr;
std::array<output, MAX_OUTPUTS> outputs;

// ---- the window ----

wp_fractional_scale_v1 *frac = nullptr;
xdg_toplevel *toplevel = nullptr;
zxdg_toplevel_decoration_v1 *deco = nullptr;
libdecor *decor = nullptr;
// The last context and frame left behind on a broken connection (drop_window);
// volatile, so that the stores that keep them reachable stay.
libdecor *volatile left_decor = nullptr;
libdecor_frame *volatile left_frame = nullptr;
int pw = 0, ph = 0; // the size of the pictures it shows (wl_open)
bool configured = false; // the compositor has said how the window is
bool gone = false;       // the user closed the window

// ---- listeners ----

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
