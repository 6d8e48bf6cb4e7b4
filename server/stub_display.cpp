// Placeholder until the display engine lands: the console only, nothing drawn.
#include <cerrno>
#include <cstring>

#include "../device/display.h"
#include "dispatch.h"
#include "disphw.h"
#include "present.h"

void display_fb_enter(p_tab *) {}
void display_fb_release(p_tab *) {}
void display_font_release(p_tab *) {}
int display_gfx_mode(int) { return 0; }
void disphw_init() {}
int disphw_raster() { return 0; }
void display_client_gone(client &) {}

void present_set_scale(int) {}
void present_size(int *w, int *h) { *w = 1280; *h = 960; }
void present_frame(uint32_t *px) { std::memset(px, 0, 1280u * 960u * 4u); }
const char *present_mode_name() { return "console"; }

#define STUB(name) \
    void name(client &, uint32_t, const uint8_t *, uint32_t, reply &r) { fail(r, ENOTTY); }
STUB(req_setmode)
STUB(req_palette)
STUB(req_blit)
STUB(req_geometry)
STUB(req_plot)
STUB(req_colour)
STUB(req_getpixel)
STUB(req_rect)
STUB(req_bitmap)
STUB(req_pixels)
STUB(req_rects)
STUB(req_fbselect)
STUB(req_fbopen)
STUB(req_text)
STUB(req_scroll)
STUB(req_fontinfo)
STUB(req_remap)
STUB(req_remapapply)
STUB(req_fontaddr)
STUB(req_blitread)
STUB(req_fbcopy)
STUB(req_fbmerge)
STUB(req_scroll2)
STUB(req_fontdef)
STUB(req_blitr)
STUB(req_blitrread)
