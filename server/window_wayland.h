// The Wayland window layer, where the build has it.
#pragma once
#include <cstdint>

#include "window.h"

// nullptr in a build without Wayland.
extern const win_layer *const win_wayland;

#ifdef RK6_WAYLAND
struct xkb_context;
struct xkb_keymap;
// The keymap a compositor hands over as a file of size bytes (text ending
// in a NUL); nullptr when the file is shorter or the text no keymap.
xkb_keymap *wl_read_keymap(xkb_context *ctx, int fd, uint32_t size);
// Window key code of an XKB keycode of this keymap: by the key's position
// (its XKB key name) where it has one; otherwise the keypad by its Num Lock
// symbol and every other key by its symbol without modifiers.
int wl_window_key(xkb_keymap *keymap, uint32_t keycode);
// The Rookwell layout of a keymap's first group; nullptr when it is none
// of the six.
const char *wl_keymap_layout(xkb_keymap *keymap);
#endif
