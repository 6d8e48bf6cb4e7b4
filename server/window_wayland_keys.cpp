// Keys of the Wayland window layer. They reach the keyboard by position,
// as on X11: the compositor's keymap names every key as XKB does, and the
// same position table turns the name into a window key. Typed characters
// come from the keymap's state. The compositor's auto-repeat is ignored
// (the Rookwell's keyboard repeats by itself).
#include <sys/mman.h>
#include <sys/stat.h>

#include "keyboard.h"
#include "keynames.h"
#include "window_wayland.h"
#include "window_wayland_internal.h"

namespace wl {
wl_keyboard *keyboard = nullptr;
xkb_keymap *keymap = nullptr;
xkb_state *kstate = nullptr;
const char *host_layout = nullptr;
win_held_keys held;
} // namespace wl

using namespace wl;

namespace {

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
} // namespace

const wl_seat_listener wl::seat_listener = {on_seat_caps, ignore<void *, wl_seat *, const char *>};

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
