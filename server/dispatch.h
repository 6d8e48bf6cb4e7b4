// Request dispatch: one handler per device request code.
#pragma once
#include <cstdint>

#include "rk6d.h"

void rk6d_dispatch(client &c, uint16_t code, uint32_t arg, const uint8_t *p, uint32_t len, reply &r);
bool draws(uint16_t code);
bool makes_sound(uint16_t code); // tone, music, PCM open and write
void rk6d_client_gone(client &c);

// Helpers shared by the handler files.
void fail(reply &r, int err);
void ok(reply &r, int32_t value);
// Copies a record into a fresh block that the event loop frees after sending.
// Returns false when the block cannot be had.
bool put(reply &r, const void *rec, uint32_t size);

using req_handler = void (*)(client &c, uint32_t arg, const uint8_t *p, uint32_t len, reply &r);

// Display requests (dispatch_display.cpp).
void req_setmode(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_palette(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_blit(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_geometry(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_plot(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_colour(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_getpixel(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_rect(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_bitmap(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_pixels(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_rects(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_fbselect(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_fbopen(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_text(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_scroll(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_fontinfo(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_remap(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_remapapply(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_fontaddr(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_blitread(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_fbcopy(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_fbmerge(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_scroll2(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_fontdef(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_blitr(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_blitrread(client &, uint32_t, const uint8_t *, uint32_t, reply &);
// Releases the display engine's and font table's holdings of a client.
void display_client_gone(client &c);

// Sound requests (dispatch_sound.cpp); each takes the sound lock itself.
void req_sound(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_envelope(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_quiet(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_pcmopen(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_pcmwrite(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_pcmstat(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_pcmclose(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_pcmowner(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_mmcmd(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_mmstop(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_pcmwait(client &, uint32_t, const uint8_t *, uint32_t, reply &);

// Keyboard and network requests (dispatch_system.cpp).
void req_kbdlayout(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_kbddown(client &, uint32_t, const uint8_t *, uint32_t, reply &);
void req_netstatus(client &, uint32_t, const uint8_t *, uint32_t, reply &);
