// What the window layers share: the start-up options, the choice of layer,
// where the picture goes in a window, and the keys a window holds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>

#include "keyboard.h"
#include "window.h"
#include "window_wayland.h"

namespace {

// Keeps the start-up choices and turns them into an active layer, a picture rectangle and keyboard
// calls. The options and the layer choice are plain globals without a lock, so they are set before
// win_host_probe, which reads the choice and points active at the layer that answered. The key
// functions keep no state of their own: they work on the win_held_keys the caller passes in.
win_options opts;

enum class layer_choice { automatic, x11, wayland };
layer_choice choice = layer_choice::automatic;
const win_layer *active = &win_x11;

// A variable set to the empty string counts as unset.
bool env_set(const char *name) {
    const char *v = std::getenv(name);
    return v && *v;
}

} // namespace

#ifndef RK6_WAYLAND
// A null layer lets the code below test for Wayland at run time: win_set_layer then refuses
// "wayland" and the probe skips it.
const win_layer *const win_wayland = nullptr;
#endif

void win_set_fullscreen(bool on) { opts.fullscreen = on; }

int win_set_scaling(const char *name) {
    static constexpr const char *names[] = {"fit", "integer", "sharp"}; // by win_scaling
    for (size_t i = 0; i < std::size(names); i++)
        if (!std::strcmp(name, names[i])) {
            // The index becomes the enum value, so names must keep the enum's order: "sharp" is 2,
            // WIN_SCALING_SHARP. An unknown name leaves the scaling as it was.
            opts.scaling = static_cast<win_scaling>(i);
            return 0;
        }
    return -1;
}

const win_options &win_opts() { return opts; }

int win_set_layer(const char *name) {
    if (!std::strcmp(name, "auto"))
        choice = layer_choice::automatic;
    else if (!std::strcmp(name, "x11"))
        choice = layer_choice::x11;
    else if (!std::strcmp(name, "wayland") && win_wayland)
        choice = layer_choice::wayland;
    else
        return -1;
    return 0;
}

const win_layer &win_active() { return *active; }

int win_host_probe(win_host &out) {
    // Wayland first where it may be: a desktop that runs both also runs X11
    // programs through a compositor that then scales their pixels.
    const bool wayland_named = env_set("WAYLAND_DISPLAY") || env_set("WAYLAND_SOCKET");
    // In automatic mode a failed Wayland probe goes on to X11; an explicit "wayland" does not.
    if (win_wayland && (choice == layer_choice::wayland || (choice == layer_choice::automatic && wayland_named)) &&
        win_wayland->probe(out) == 0) {
        active = win_wayland;
        return 0;
    }
    if (choice != layer_choice::wayland && win_x11.probe(out) == 0) {
        active = &win_x11;
        return 0;
    }
    const char *display = std::getenv("DISPLAY"), *wayland = std::getenv("WAYLAND_DISPLAY");
    if (out.refusal)
        std::fprintf(stderr, "rk6d: cannot use display %s: %s (use --headless to run without a window)\n",
                     display && *display ? display : "(DISPLAY is not set)", out.refusal);
    else if (choice == layer_choice::wayland)
        std::fprintf(stderr, "rk6d: cannot open Wayland display %s (use --headless to run without a window)\n",
                     wayland && *wayland ? wayland : "(WAYLAND_DISPLAY is not set)");
    else if (choice == layer_choice::automatic && wayland_named && win_wayland)
        std::fputs("rk6d: cannot open a display: neither WAYLAND_DISPLAY nor DISPLAY works (use --headless to run "
                   "without a window)\n",
                   stderr);
    else if (display && *display)
        std::fprintf(stderr, "rk6d: cannot open display %s (use --headless to run without a window)\n", display);
    else
        std::fputs("rk6d: cannot open display: DISPLAY is not set (use --headless to run without a window)\n", stderr);
    return -1;
}

win_rect win_place(int ww, int wh, int w, int h, win_scaling mode) {
    int fw, fh;
    // The picture's sizes must be above zero, as they divide here. In a window smaller than the
    // picture k is 0, and integer mode scales as fit does.
    const int k = std::min(ww / w, wh / h);
    if (mode == WIN_SCALING_INTEGER && k >= 1) {
        fw = k * w;
        fh = k * h;
    } else {
        // The largest size of exactly the picture's aspect: whole steps of
        // its reduced width and height, so that it scales alike both ways.
        const int g = std::gcd(w, h), ax = w / g, ay = h / g;
        // For 640x480 in 1000x700 the aspect is 4x3 and n is min(250, 233) = 233, giving 932x699
        // at (34, 0); integer mode gives 640x480 at (180, 110). At least one step keeps the size
        // above zero in a tiny window.
        const int n = std::max(1, std::min(ww / ax, wh / ay));
        fw = n * ax;
        fh = n * ay;
    }
    return {(ww - fw) / 2, (wh - fh) / 2, fw, fh};
}

void win_key_event(win_held_keys &h, unsigned keycode, int key, bool pressed, bool beyond_shift) {
    const unsigned kc = keycode & 0xFF;
    // Decided on the first press only, so this must run before kc_down is updated; repeats find
    // the key down and keep its kind.
    if (pressed && !h.kc_down[kc]) h.as_text[kc] = keyboard_altgr_is_hosts() && beyond_shift;
    h.kc_down[kc] = pressed;
    if (h.as_text[kc]) key = WIN_KEY_UNKNOWN;
    // Cleared only after the test above, so the release of a text key also goes out as
    // WIN_KEY_UNKNOWN.
    if (!pressed) h.as_text[kc] = false;
    // Text keys are -1 by now and never marked down, so win_release_held sends nothing for them.
    if (key >= 0 && key < WIN_MAX_KEY) h.down[static_cast<size_t>(key)] = pressed;
    keyboard_event(key, pressed);
}

void win_forget_held(win_held_keys &h) { h = {}; }

void win_keys_reset(win_held_keys &h) {
    win_forget_held(h);
    keyboard_reset();
}

bool win_size_ok(int w, int h) { return w > 0 && h > 0 && w <= 16384 && h <= 16384; }

int win_open_failed(int w, int h) {
    std::fprintf(stderr, "rk6d: cannot open a %dx%d window\n", w, h);
    return -1;
}

void win_release_held(win_held_keys &h) {
    // The releases need the down table, so forgetting comes last.
    for (int k = 0; k < WIN_MAX_KEY; k++)
        if (h.down[static_cast<size_t>(k)]) keyboard_event(k, 0);
    win_forget_held(h);
}

void win_type(uint32_t cp) {
    if (cp >= 32 && cp != 127) keyboard_char(cp);
}
