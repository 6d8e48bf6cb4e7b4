// Host keys by position. The X keyboard extension gives every keycode a
// four-character name for where the key sits (AC01 is the first letter key
// of the home row, LSGT the key beside left Shift), the same under every
// host layout. Keys named that way reach the Rookwell as the key at that
// place, so the Rookwell's own layout decides what they type.
#pragma once
#include <array>
#include <cstdint>

// Window key code of the key at this position (the window key of the key
// in that place on a US keyboard, LSGT being the 105-key extra), or -1 for
// a name that is no position of a 105-key keyboard. Only the first four
// characters are read; names shorter than four end with NUL.
int win_key_of_position(const char *name);

// Window key code of each X keycode by its position, -1 where the server
// names none that win_key_of_position knows.
using key_positions = std::array<int16_t, 256>;

struct _XDisplay;
// Reads the key names of the display's keyboard. Without the keyboard
// extension every entry is -1.
void key_positions_load(_XDisplay *dpy, key_positions &out);

// The Rookwell layout (US, UK, DE, FR, ES, BE) of the display's keyboard,
// from the first group of the root window's XKB rules names: nullptr when
// its layout is none of those.
const char *host_keymap(_XDisplay *dpy);
// The Rookwell layout of an XKB layout list such as "de,us" (its first
// group), nullptr when there is none.
const char *keymap_of_xkb_layout(const char *layouts);
// The Rookwell layout of a keymap's group by the name the keymap gives it
// ("German", "English (UK)"; a variant's name is not taken), nullptr when
// there is none.
const char *keymap_of_xkb_group_name(const char *name);
