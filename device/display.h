// Rookwell display engine: display memory, modes, palettes, drawing, text,
// fonts, scrolling and buffer copies. Reaches the host only through the
// current-process slot (kstub/kdata.h) and the disphw hooks.
#pragma once
#include <cstdint>

#include "../server/kstub/kdata.h"

// Selects the buffer the request about to run draws into.
void display_fb_enter(p_tab *who);
// Drops buffer ownership held by who.
void display_fb_release(p_tab *who);
// Removes who's entries from the user font table.
void display_font_release(p_tab *who);
// Enters a graphics mode (0-5, 7) or the console (255); negative on refusal.
int display_gfx_mode(int mode);
