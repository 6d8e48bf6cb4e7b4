// Window layers: one window that shows 0x00RRGGBB pictures and turns the
// host's key events into window key codes and typed characters, on X11 or
// on Wayland. Each layer offers the same operations (win_layer); the one
// chosen at start-up is the presenter thread's, which is the only thread
// that talks to the display. The start-up calls come first, before that
// thread runs. What both layers share (the options, where the picture goes
// in the window, the held keys) lives here once.
#pragma once
#include <array>
#include <cstdint>

// What start-up needs of the host's display, read over one short-lived
// connection on the main thread before the presenter thread exists.
struct win_host {
    int work_w = 0, work_h = 0;  // the work area (what the desktop leaves to windows)
    const char *keymap = nullptr; // the Rookwell layout of the host keyboard, if any
    // Set by a probe that reached a display it cannot use: why, for the
    // message ("it has no TrueColor visual ...").
    const char *refusal = nullptr;
};
// Start-up, on the main thread before anything listens: chooses the layer
// (win_set_layer) and asks its display what start-up needs. 0 with *out
// filled; -1 with a message naming the display when none can be opened.
int win_host_probe(win_host &out);
// Start-up: the window layer by name: "auto" (Wayland when WAYLAND_DISPLAY
// names a compositor that offers what the layer needs, else X11), "x11" or
// "wayland". -1 for another name, or "wayland" in a build without it.
int win_set_layer(const char *name);
// Start-up: the window opens full screen.
void win_set_fullscreen(bool on);
// Start-up: how a picture fills a window of another size. Fit: as large as
// fits, aspect kept; integer: the largest whole multiple that fits; sharp:
// as fit, by a whole multiple and one smooth step, so every pixel is as
// large as the next. Both centred between black bars.
enum win_scaling { WIN_SCALING_FIT, WIN_SCALING_INTEGER, WIN_SCALING_SHARP };
// By name ("fit", "integer", "sharp"); -1 for another name.
int win_set_scaling(const char *name);
struct win_options {
    bool fullscreen = false;
    win_scaling scaling = WIN_SCALING_FIT;
};
const win_options &win_opts();

// The picture's place in a window: by the scaling mode, centred, the rest
// black. All sizes in the same pixels (the screen's, where they differ from
// the window's own units).
struct win_rect {
    int x, y, w, h;
};
win_rect win_place(int win_w, int win_h, int pic_w, int pic_h, win_scaling mode);

// The smallest window a layer asks the window manager for: below this the
// picture would be too small to read.
inline constexpr int MIN_WINDOW_W = 320, MIN_WINDOW_H = 240;

// Whether a layer opens a window for pictures of w x h.
bool win_size_ok(int w, int h);
// Says that no w x h window could be opened; -1.
int win_open_failed(int w, int h);

// The operations of one window layer.
struct win_layer {
    const char *name;
    // Whether its display answers and offers what the layer needs; quiet.
    int (*probe)(win_host &out);
    // Makes sure there is a window for pictures shown at w x h: the first
    // call opens one of that size; a later one with another size resizes
    // the same window (unless it is held full screen or maximised) and
    // resets the keyboard. -1 (with a message) when no window can be had.
    int (*open)(int w, int h);
    // Shows the picture and runs pending window events. A window of another
    // size than the picture shows it scaled by the scaling mode (the display
    // server scales it where it can). The picture stays readable and
    // unchanged until the next present or close: a layer that has to wait
    // for the display may show it later. 0 when there is no window; -1 once
    // the window is gone (closed, destroyed, display lost).
    int (*present)(const uint32_t *buf, int w, int h);
    // Runs pending window events only; results as present.
    int (*pump)();
    // Whether the window takes a frame now: false while the display has not
    // asked for the next one (as a compositor does not for a hidden window).
    bool (*ready)();
    void (*title)(const char *t);
    // Closes the window, if there is one, and the display connection.
    void (*close)();
    // The display connection's descriptor, -1 without one. Before waiting
    // on it, pending must say that no event is queued inside the layer.
    int (*fd)();
    bool (*pending)();
};
extern const win_layer win_x11;
// The layer win_host_probe chose (X11 before it runs).
const win_layer &win_active();

// Chooses the built-in input method for X connections opened from now on,
// by the environment. Call it before other threads start: it may write the
// environment.
void win_use_builtin_input_method();

// Window key codes (the key numbering shared with injected keys).
inline constexpr int WIN_KEY_UNKNOWN = -1;
// The key left of Enter on a 105-key keyboard, which a 104-key one has above
// Enter as its backslash key. The window gives it a code of its own so that
// each layout can read it as the usage that layout's keyboards send there.
// Only window events carry it: injected keys 92 and 162 keep their meaning.
inline constexpr int WIN_KEY_LEFT_OF_ENTER = 162;
inline constexpr int WIN_MAX_KEY = 349; // window key codes are below this
// Window key code of an X keysym (XKB's keysyms are the same numbers);
// keypad keys are named by their Num Lock symbol. -1 for keysyms without a
// window key.
int win_key_of_keysym(unsigned long keysym);
// Whether a keysym is a keypad digit or decimal key (its Num Lock symbol).
bool win_keysym_is_keypad_number(unsigned long keysym);

// The keys a window holds down, by host keycode (below 256) and by window
// key. A key keeps the kind it went down with until it comes up: AltGr
// pressed while a key repeats must not turn the repeats, and then the
// release, into text.
struct win_held_keys {
    std::array<bool, 256> kc_down{};
    std::array<bool, 256> as_text{};
    std::array<bool, WIN_MAX_KEY> down{};
};
// Passes a host key event on to the keyboard as the window key `key`.
// beyond_shift: the host's layout gives the key's character beyond Shift
// (with AltGr); under a Rookwell layout without AltGr characters such a key
// types that character instead (through win_type), press and release alike.
void win_key_event(win_held_keys &h, unsigned keycode, int key, bool pressed, bool beyond_shift);
// A mode change: the next press of every key is a fresh one, and the
// keyboard lets go of the keys it holds.
void win_keys_reset(win_held_keys &h);
// Releases every key held (focus lost), then forgets them.
void win_release_held(win_held_keys &h);
// The next press of every key is a fresh one.
void win_forget_held(win_held_keys &h);
// A character the host's layout typed; control characters are keys, not
// text, and are dropped.
void win_type(uint32_t code_point);

// 1 while the X11 picture goes through shared memory, 0 through the socket,
// -1 without an X11 window (for tests and measurements).
int win_uses_shm();
// Picture rows sent to the X server so far (any thread may ask).
uint64_t win_rows_sent();
// For tests: the X11 layer's next n shared memory segments are refused as a
// system short of them refuses them (shmget failing with ENOSPC).
void win_x11_refuse_shm(int n);
