// What every fuzz input of the server starts from: display memory in the
// console mode with a black palette, silent sound, the UK layout and no key
// held.
#pragma once
#include <cstring>

#include "device/display.h"
#include "device/sound.h"
#include "server/disphw.h"
#include "server/keyboard.h"

namespace rk6fuzz {

inline void reset_devices() {
    disphw_init();
    display_gfx_mode(255);
    static const uint8_t pal0[16] = {};
    std::memcpy(display_pal, pal0, sizeof pal0);
    std::memcpy(display_pal_pending, pal0, sizeof pal0);
    display_curcol = 1;
    sound_reset();
    keyboard_set_layout("UK");
    keyboard_reset();
}

} // namespace rk6fuzz
