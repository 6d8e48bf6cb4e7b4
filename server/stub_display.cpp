// Placeholder until the display request rows land.
#include <cerrno>

#include "dispatch.h"

// Refuses display requests with ENOTTY and does nothing when a client goes, since no handler here
// keeps state for a client.
void display_client_gone(client &) {}

// The unnamed parameters are ignored, so a malformed request gets the same ENOTTY.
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
