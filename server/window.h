// Window layer: one X11 window that shows 0x00RRGGBB pictures and turns the
// host's key events into window key codes and typed characters. Every call
// belongs to the presenter thread, which is the only thread that talks to
// the X server; the start-up calls come first, before that thread runs.
#pragma once
#include <cstdint>

// What start-up needs of the host's display, read over one short-lived
// connection on the main thread before the presenter thread exists.
struct win_host {
    int work_w = 0, work_h = 0;  // the work area (what the desktop leaves to windows)
    const char *keymap = nullptr; // the Rookwell layout of the host keyboard, if any
};
// 0 with *out filled; -1 with a message naming the display when it cannot
// be opened, asked before anything listens.
int win_host_probe(win_host &out);
// Start-up: the window opens full screen.
void win_set_fullscreen(bool on);
// Start-up: how a picture fills a window of another size. Fit: as large as
// fits, aspect kept; integer: the largest whole multiple that fits; sharp:
// as fit, by a whole multiple and one smooth step, so every pixel is as
// large as the next. Both centred between black bars.
enum win_scaling { WIN_SCALING_FIT, WIN_SCALING_INTEGER, WIN_SCALING_SHARP };
// By name ("fit", "integer", "sharp"); -1 for another name.
int win_set_scaling(const char *name);

// Makes sure there is a window for pictures shown at w x h: the first call
// opens one of that size; a later one with another size resizes the same window
// (unless the window manager holds it full screen or maximised) and resets
// the keyboard. -1 (with a message) when no window can be had.
int win_open(int w, int h);
// Chooses the built-in input method for connections opened from now on, by
// the environment. Call it before other threads start: it may write the
// environment.
void win_use_builtin_input_method();
// Shows the picture and runs pending window events. A window of another
// size than the picture shows it scaled by the scaling mode (the X server
// scales it where it can). 0 when there is no window; -1 once the window
// is gone (closed, destroyed, display lost).
int win_present(const uint32_t *buf, int w, int h);
// Runs pending window events only; results as win_present.
int win_pump();
void win_title(const char *t);
// Closes the window, if there is one, and the display connection.
void win_close();
// The display connection's descriptor, -1 without one. Before waiting on
// it, win_pending must say that no event is queued inside the layer.
int win_fd();
bool win_pending();

// Window key codes (the key numbering shared with injected keys).
inline constexpr int WIN_KEY_UNKNOWN = -1;
// The key left of Enter on a 105-key keyboard, which a 104-key one has above
// Enter as its backslash key. The window gives it a code of its own so that
// each layout can read it as the usage that layout's keyboards send there.
// Only window events carry it: injected keys 92 and 162 keep their meaning.
inline constexpr int WIN_KEY_LEFT_OF_ENTER = 162;
// Window key code of an X keysym; keypad keys are named by their Num Lock
// symbol. -1 for keysyms without a window key.
int win_key_of_keysym(unsigned long keysym);
// 1 while the picture goes through shared memory, 0 through the socket,
// -1 without a window (for tests and measurements).
int win_uses_shm();
// Picture rows sent to the X server so far (any thread may ask).
uint64_t win_rows_sent();
