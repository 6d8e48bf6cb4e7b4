/* rk6.h - the client runtime library of rk6d, for Rookwell programs built
 * for the host. C ABI; usable from C and C++. */
#ifndef RK6_H
#define RK6_H

#include "rk6proto.h"

/* ---- records a program passes to the library (natural alignment) ---- */

struct gfx_span {
    uint16_t offset;
    uint16_t len;
    uint8_t *data; /* read from for GFXIOC_BLIT, written to for GFXIOC_BLITREAD */
};

struct gfx_rowspan {
    uint32_t offset;
    uint16_t len;
    uint16_t rows;
    uint16_t stride;
    uint8_t *data;
};

struct gfx_bitmap {
    int16_t x;
    int16_t y;
    uint8_t width;
    uint8_t height;
    uint8_t scale;
    int32_t fg;
    int32_t bg;
    const uint8_t *bits;
};

struct gfx_text {
    int16_t x;
    int16_t y;
    uint8_t scale;
    uint8_t font;
    int32_t fg;
    int32_t bg;
    uint16_t len;
    const char *s;
};

struct gfx_batch {
    uint16_t count;
    uint16_t flags;
    const void *items;
    const uint32_t *colours;
};

struct snd_buf {
    const void *data;
    uint32_t len;
};

struct mem_block {
    uint32_t size;
    uint32_t addr;
};

struct mem_info {
    uint32_t total;
    uint32_t free;
    uint32_t largest;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a connection to the display server, starting one when none answers.
 * Returns the descriptor, or -1 with errno ENOENT. */
int rk6_sys_open(void);

#ifdef __cplusplus
}
#endif

#endif
