// What the three files of the Wayland window layer share: window_wayland.cpp
// holds the connection and the window and runs their events,
// window_wayland_picture.cpp places the picture and hands it to the
// compositor, window_wayland_keys.cpp turns key events into window keys.
// All of it runs on the presenter thread only.
#pragma once
#include <libdecor.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdint>
#include <vector>

#include "viewporter.h"
#include "window.h"
#include "xdg-shell.h"

namespace wl {

constexpr int SCALE_ONE = 120; // scales in 120ths, as wp_fractional_scale_v1 gives them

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

template <typename... A> void ignore(A...) {}

// Destroys an object of the connection, if there is one, and forgets it.
template <typename T> void release(T *&p, void (*destroy)(T *)) {
    if (p) destroy(p);
    p = nullptr;
}

// ---- the connection (window_wayland.cpp) ----

extern wl_display *dpy;
extern wl_shm *shm;
extern xkb_context *xkb;
extern bool lost; // the connection broke

// ---- the window (window_wayland.cpp) ----

extern wl_surface *base; // the toplevel: black, the window's whole size
extern wl_surface *pic;  // the picture, placed and scaled over it
extern wl_subsurface *pic_sub;
extern wp_viewport *base_view, *pic_view;
extern xdg_surface *xsurface;
extern libdecor_frame *decor_frame;

extern int ww, wh;         // the window's size, in the compositor's logical units
extern int scale;          // the screen's pixels per logical unit
extern bool scale_exact;   // told by wp_fractional_scale_v1, not by the outputs
// Tiled, maximised or full screen: the window takes exactly the size given
// (tiling compositors show their background beside a smaller one).
extern bool size_held;
// The size given is a limit within which the window takes its picture's
// place: a floating window resized by hand (the resizing state; libdecor,
// which does not tell it, always). Any other size given is taken whole, as
// a compositor that resizes a window about its centre (sway's resize set)
// moves one that takes less.
extern bool may_shrink;
extern bool relayout; // size or scale changed since the picture was placed

// ---- the picture (window_wayland_picture.cpp) ----

extern wl_buffer *black; // the bars (show_bars)
extern int black_w, black_h;
extern bool base_black;       // the toplevel shows the bars
extern wl_callback *frame_cb; // the compositor has not yet asked for the next frame
extern int zoom;              // whole multiple the buffers enlarge the picture by
// The picture is the toplevel's own content where it fills the window;
// elsewhere it is shown on a subsurface over black bars. (Compositors
// smooth a scaled subsurface, as they may any surface they move or turn,
// while a toplevel scaled by its viewport alone is drawn pixel for pixel at
// whole ratios.)
extern bool pic_on_base;
extern int content_w, content_h; // the toplevel's size in logical units
extern int decor_w, decor_h;     // the size libdecor last heard of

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
extern std::array<shm_buffer, 2> bufs;
extern int sent_w, sent_h; // the size of the picture last handed over

// The picture to show: the presenter's, valid until the next present.
extern const uint32_t *src;
extern int src_w, src_h;
extern bool want; // src has not been handed over yet

void free_buffer(shm_buffer &b);
void submit();
void show_bars();
void place_picture();
void tell_decor(libdecor_configuration *c);
void replace_picture();
void commit_layout();
void show_new_layout();

// ---- the keyboard (window_wayland_keys.cpp) ----

extern wl_keyboard *keyboard;
extern xkb_keymap *keymap;
extern xkb_state *kstate;
extern const char *host_layout; // the keymap's Rookwell layout, if any
extern win_held_keys held;
// Takes the seat's keyboard as it comes and goes.
extern const wl_seat_listener seat_listener;

} // namespace wl
