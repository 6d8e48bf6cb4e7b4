/* rk6proto.h - the bytes between Rookwell programs and rk6d.
 *
 * Shared by the server, the client runtime library and programs. Every
 * integer is in the host's native byte order; wire records are packed at
 * exactly the offsets given, and each offset is checked at compile time.
 * Usable from C and C++.
 */
#ifndef RK6PROTO_H
#define RK6PROTO_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
#define RK6_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define RK6_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
#define RK6_PACKED __attribute__((packed))
#define RK6_CHECK_SIZE(t, n) RK6_STATIC_ASSERT(sizeof(struct t) == (n), #t " size")
#define RK6_CHECK_OFF(t, f, n) RK6_STATIC_ASSERT(offsetof(struct t, f) == (n), #t "." #f " offset")

#define RK6_VERSION "0.8.0"
#define RK6_PROTOCOL 1
#define RK6_MAX_PAYLOAD 0x100000u

/* ---- headers and handshake ---- */

struct RK6_PACKED rk6_req {
    uint32_t len;   /* payload bytes that follow */
    uint16_t code;  /* request code */
    uint16_t flags; /* always 0 */
    uint32_t arg;
};
RK6_CHECK_SIZE(rk6_req, 12);
RK6_CHECK_OFF(rk6_req, len, 0);
RK6_CHECK_OFF(rk6_req, code, 4);
RK6_CHECK_OFF(rk6_req, flags, 6);
RK6_CHECK_OFF(rk6_req, arg, 8);

struct RK6_PACKED rk6_rep {
    uint32_t len; /* data bytes that follow */
    int32_t ret;  /* negative: failure */
    int32_t err;  /* errno when ret < 0 */
};
RK6_CHECK_SIZE(rk6_rep, 12);
RK6_CHECK_OFF(rk6_rep, len, 0);
RK6_CHECK_OFF(rk6_rep, ret, 4);
RK6_CHECK_OFF(rk6_rep, err, 8);

struct RK6_PACKED rk6_hello {
    uint32_t version;
    int32_t pid;
    int32_t ppid;
};
RK6_CHECK_SIZE(rk6_hello, 12);
RK6_CHECK_OFF(rk6_hello, version, 0);
RK6_CHECK_OFF(rk6_hello, pid, 4);
RK6_CHECK_OFF(rk6_hello, ppid, 8);

struct RK6_PACKED rk6_inject {
    int32_t key;     /* window key code (340 = left Shift) */
    int32_t pressed; /* 1 press, 0 release */
    int32_t mods;    /* sent as 0, ignored */
};
RK6_CHECK_SIZE(rk6_inject, 12);
RK6_CHECK_OFF(rk6_inject, key, 0);
RK6_CHECK_OFF(rk6_inject, pressed, 4);
RK6_CHECK_OFF(rk6_inject, mods, 8);

/* ---- request codes ---- */

enum rk6_code {
    REQ_KBDLAYOUT = 2,
    REQ_SETMODE = 3,
    REQ_PALETTE = 4,
    REQ_BLIT = 5,
    REQ_SOUND = 6,
    REQ_ENVELOPE = 7,
    REQ_QUIET = 8,
    REQ_GEOMETRY = 14,
    REQ_PLOT = 15,
    REQ_COLOUR = 16,
    REQ_GETPIXEL = 17,
    REQ_RECT = 18,
    REQ_BITMAP = 19,
    REQ_PIXELS = 20,
    REQ_RECTS = 21,
    REQ_FBSELECT = 22,
    REQ_FBOPEN = 24,
    REQ_VSYNC = 25,
    REQ_TEXT = 26,
    REQ_SCROLL = 27,
    REQ_FONTINFO = 29,
    REQ_REMAP = 30,
    REQ_REMAPAPPLY = 31,
    REQ_PCMOPEN = 33,
    REQ_PCMWRITE = 34,
    REQ_PCMSTAT = 35,
    REQ_PCMCLOSE = 36,
    REQ_PCMOWNER = 37,
    REQ_PROBE = 44,
    REQ_FONTADDR = 49,
    REQ_BLITREAD = 50,
    REQ_FBCOPY = 51,
    REQ_FBMERGE = 52,
    REQ_SCROLL2 = 53,
    REQ_FONTDEF = 54,
    REQ_MIRROR = 56,
    REQ_BLITR = 57,
    REQ_BLITRREAD = 58,
    REQ_MMCMD = 59,
    REQ_MMSTOP = 60,
    REQ_KBDDOWN = 61,
    REQ_VSYNCTIMED = 62,
    REQ_PCMWAIT = 63,
    REQ_RESERVED64 = 64,
    REQ_NETSTATUS = 65,
    REQ_RESERVED66 = 66,
    REQ_RESERVED67 = 67,
    REQ_LAST_DEVICE = 67,

    REQ_VERSION = 0xFFFC,
    REQ_INJECT = 0xFFFD,
    REQ_KEYBOARD = 0xFFFE,
    REQ_HELLO = 0xFFFF
};

/* ---- device control numbers; a forwarded number is its request code ---- */

enum rk6_ioctl {
    KBDIOC_LAYOUT = 2,
    GFXIOC_SETMODE = 3,
    GFXIOC_PALETTE = 4,
    GFXIOC_BLIT = 5,
    SNDIOC_SOUND = 6,
    SNDIOC_ENVELOPE = 7,
    SNDIOC_QUIET = 8,
    MEMIOC_ALLOC = 10,
    MEMIOC_FREE = 11,
    MEMIOC_INFO = 12,
    MEMIOC_RESIZE = 13,
    GFXIOC_GEOMETRY = 14,
    GFXIOC_PLOT = 15,
    GFXIOC_COLOUR = 16,
    GFXIOC_GETPIXEL = 17,
    GFXIOC_RECT = 18,
    GFXIOC_BITMAP = 19,
    GFXIOC_PIXELS = 20,
    GFXIOC_RECTS = 21,
    GFXIOC_FBSELECT = 22,
    GFXIOC_FBOPEN = 24,
    GFXIOC_VSYNC = 25,
    GFXIOC_TEXT = 26,
    GFXIOC_SCROLL = 27,
    GFXIOC_FONTINFO = 29,
    GFXIOC_REMAP = 30,
    GFXIOC_REMAPAPPLY = 31,
    SNDIOC_PCMOPEN = 33,
    SNDIOC_PCMWRITE = 34,
    SNDIOC_PCMSTAT = 35,
    SNDIOC_PCMCLOSE = 36,
    SNDIOC_PCMOWNER = 37,
    SYSIOC_PROBE = 44,
    GFXIOC_FONTADDR = 49,
    GFXIOC_BLITREAD = 50,
    GFXIOC_FBCOPY = 51,
    GFXIOC_FBMERGE = 52,
    GFXIOC_SCROLL2 = 53,
    GFXIOC_FONTDEF = 54,
    SYSIOC_MIRROR = 56,
    GFXIOC_BLITR = 57,
    GFXIOC_BLITRREAD = 58,
    SNDIOC_MMCMD = 59,
    SNDIOC_MMSTOP = 60,
    KBDIOC_DOWN = 61,
    GFXIOC_VSYNCTIMED = 62,
    SNDIOC_PCMWAIT = 63,
    SYSIOC_RESERVED64 = 64,
    NETIOC_STATUS = 65,
    SYSIOC_RESERVED66 = 66,
    SYSIOC_RESERVED67 = 67,
    SYSIOC_RANDOM = 68
};

/* ---- wire-only records ---- */

struct RK6_PACKED rk6w_blit {
    uint32_t offset;
    uint32_t len;
};
RK6_CHECK_SIZE(rk6w_blit, 8);
RK6_CHECK_OFF(rk6w_blit, offset, 0);
RK6_CHECK_OFF(rk6w_blit, len, 4);

struct RK6_PACKED rk6w_blitr {
    uint32_t offset;
    uint16_t len;
    uint16_t rows;
    uint16_t stride;
    uint16_t pad;
};
RK6_CHECK_SIZE(rk6w_blitr, 12);
RK6_CHECK_OFF(rk6w_blitr, offset, 0);
RK6_CHECK_OFF(rk6w_blitr, len, 4);
RK6_CHECK_OFF(rk6w_blitr, rows, 6);
RK6_CHECK_OFF(rk6w_blitr, stride, 8);
RK6_CHECK_OFF(rk6w_blitr, pad, 10);

struct RK6_PACKED rk6w_batch {
    uint16_t count;
    uint16_t flags;
    uint16_t has_colours;
    uint16_t pad;
};
RK6_CHECK_SIZE(rk6w_batch, 8);
RK6_CHECK_OFF(rk6w_batch, count, 0);
RK6_CHECK_OFF(rk6w_batch, flags, 2);
RK6_CHECK_OFF(rk6w_batch, has_colours, 4);
RK6_CHECK_OFF(rk6w_batch, pad, 6);

struct RK6_PACKED rk6w_bitmap {
    int16_t x;
    int16_t y;
    uint8_t width;
    uint8_t height;
    uint8_t scale;
    uint8_t pad;
    int32_t fg;
    int32_t bg;
};
RK6_CHECK_SIZE(rk6w_bitmap, 16);
RK6_CHECK_OFF(rk6w_bitmap, x, 0);
RK6_CHECK_OFF(rk6w_bitmap, y, 2);
RK6_CHECK_OFF(rk6w_bitmap, width, 4);
RK6_CHECK_OFF(rk6w_bitmap, height, 5);
RK6_CHECK_OFF(rk6w_bitmap, scale, 6);
RK6_CHECK_OFF(rk6w_bitmap, pad, 7);
RK6_CHECK_OFF(rk6w_bitmap, fg, 8);
RK6_CHECK_OFF(rk6w_bitmap, bg, 12);

struct RK6_PACKED rk6w_text {
    int16_t x;
    int16_t y;
    uint8_t scale; /* low 4 bits magnification, high 4 bits orientation */
    uint8_t font;  /* 0 means font 1 */
    uint16_t pad0;
    int32_t fg;
    int32_t bg;
    uint16_t len;
    uint16_t pad;
};
RK6_CHECK_SIZE(rk6w_text, 20);
RK6_CHECK_OFF(rk6w_text, x, 0);
RK6_CHECK_OFF(rk6w_text, y, 2);
RK6_CHECK_OFF(rk6w_text, scale, 4);
RK6_CHECK_OFF(rk6w_text, font, 5);
RK6_CHECK_OFF(rk6w_text, fg, 8);
RK6_CHECK_OFF(rk6w_text, bg, 12);
RK6_CHECK_OFF(rk6w_text, len, 16);
RK6_CHECK_OFF(rk6w_text, pad, 18);

struct RK6_PACKED rk6w_fontdef {
    uint8_t font; /* 10..16 */
    uint8_t pad[3];
    uint32_t bytes; /* font data that follows, header included */
};
RK6_CHECK_SIZE(rk6w_fontdef, 8);
RK6_CHECK_OFF(rk6w_fontdef, font, 0);
RK6_CHECK_OFF(rk6w_fontdef, pad, 1);
RK6_CHECK_OFF(rk6w_fontdef, bytes, 4);

/* ---- device records that travel unchanged ---- */

struct RK6_PACKED gfx_info {
    uint16_t width;
    uint16_t height;
    uint16_t stride;
    uint8_t bpp;
    uint8_t mode; /* 255 for the text console */
};
RK6_CHECK_SIZE(gfx_info, 8);
RK6_CHECK_OFF(gfx_info, width, 0);
RK6_CHECK_OFF(gfx_info, height, 2);
RK6_CHECK_OFF(gfx_info, stride, 4);
RK6_CHECK_OFF(gfx_info, bpp, 6);
RK6_CHECK_OFF(gfx_info, mode, 7);

struct RK6_PACKED gfx_pt {
    int16_t x;
    int16_t y;
};
RK6_CHECK_SIZE(gfx_pt, 4);
RK6_CHECK_OFF(gfx_pt, x, 0);
RK6_CHECK_OFF(gfx_pt, y, 2);

struct RK6_PACKED gfx_rect {
    int16_t x1, y1, x2, y2;
};
RK6_CHECK_SIZE(gfx_rect, 8);
RK6_CHECK_OFF(gfx_rect, x1, 0);
RK6_CHECK_OFF(gfx_rect, y1, 2);
RK6_CHECK_OFF(gfx_rect, x2, 4);
RK6_CHECK_OFF(gfx_rect, y2, 6);

struct RK6_PACKED gfx_rc {
    int16_t x1, y1, x2, y2;
};
RK6_CHECK_SIZE(gfx_rc, 8);
RK6_CHECK_OFF(gfx_rc, x1, 0);
RK6_CHECK_OFF(gfx_rc, y1, 2);
RK6_CHECK_OFF(gfx_rc, x2, 4);
RK6_CHECK_OFF(gfx_rc, y2, 6);

struct RK6_PACKED gfx_scroll2 {
    int16_t dx;
    int16_t dy;
    int32_t fill; /* rgb888, or -1 / -2 */
};
RK6_CHECK_SIZE(gfx_scroll2, 8);
RK6_CHECK_OFF(gfx_scroll2, dx, 0);
RK6_CHECK_OFF(gfx_scroll2, dy, 2);
RK6_CHECK_OFF(gfx_scroll2, fill, 4);

struct RK6_PACKED gfx_fontinfo {
    uint8_t font;
    uint8_t width;
    uint8_t height;
    uint8_t first;
    uint16_t count;
    uint16_t nfonts;
};
RK6_CHECK_SIZE(gfx_fontinfo, 8);
RK6_CHECK_OFF(gfx_fontinfo, font, 0);
RK6_CHECK_OFF(gfx_fontinfo, width, 1);
RK6_CHECK_OFF(gfx_fontinfo, height, 2);
RK6_CHECK_OFF(gfx_fontinfo, first, 3);
RK6_CHECK_OFF(gfx_fontinfo, count, 4);
RK6_CHECK_OFF(gfx_fontinfo, nfonts, 6);

struct RK6_PACKED gfx_fontaddr {
    uint8_t font;
    uint8_t pad[3];
    uint32_t addr;  /* 32-bit address in the program; 0 from the server */
    uint32_t bytes; /* font data size, header included */
};
RK6_CHECK_SIZE(gfx_fontaddr, 12);
RK6_CHECK_OFF(gfx_fontaddr, font, 0);
RK6_CHECK_OFF(gfx_fontaddr, pad, 1);
RK6_CHECK_OFF(gfx_fontaddr, addr, 4);
RK6_CHECK_OFF(gfx_fontaddr, bytes, 8);

struct RK6_PACKED snd_cmd {
    int16_t chan;
    int16_t amp;
    int16_t pitch;
    int16_t dur;
};
RK6_CHECK_SIZE(snd_cmd, 8);
RK6_CHECK_OFF(snd_cmd, chan, 0);
RK6_CHECK_OFF(snd_cmd, amp, 2);
RK6_CHECK_OFF(snd_cmd, pitch, 4);
RK6_CHECK_OFF(snd_cmd, dur, 6);

struct RK6_PACKED snd_pcm {
    uint32_t rate;
    uint16_t channels;
    uint16_t bits; /* must be 16 */
};
RK6_CHECK_SIZE(snd_pcm, 8);
RK6_CHECK_OFF(snd_pcm, rate, 0);
RK6_CHECK_OFF(snd_pcm, channels, 4);
RK6_CHECK_OFF(snd_pcm, bits, 6);

struct RK6_PACKED snd_stat {
    uint32_t space;
    uint32_t queued;
    uint32_t underruns;
};
RK6_CHECK_SIZE(snd_stat, 12);
RK6_CHECK_OFF(snd_stat, space, 0);
RK6_CHECK_OFF(snd_stat, queued, 4);
RK6_CHECK_OFF(snd_stat, underruns, 8);

struct RK6_PACKED snd_mmcmd {
    uint8_t op;
    uint8_t a;
    uint8_t b;
    uint8_t pad;
    int32_t p1;
    int32_t p2;
    int32_t p3;
};
RK6_CHECK_SIZE(snd_mmcmd, 16);
RK6_CHECK_OFF(snd_mmcmd, op, 0);
RK6_CHECK_OFF(snd_mmcmd, a, 1);
RK6_CHECK_OFF(snd_mmcmd, b, 2);
RK6_CHECK_OFF(snd_mmcmd, pad, 3);
RK6_CHECK_OFF(snd_mmcmd, p1, 4);
RK6_CHECK_OFF(snd_mmcmd, p2, 8);
RK6_CHECK_OFF(snd_mmcmd, p3, 12);

struct RK6_PACKED kbd_down {
    uint8_t count;
    uint8_t mods;
    uint8_t locks; /* bit 0 Caps, bit 1 Num, bit 2 Scroll */
    uint8_t pad;
    uint8_t key[6];
    uint8_t pad2[2];
};
RK6_CHECK_SIZE(kbd_down, 12);
RK6_CHECK_OFF(kbd_down, count, 0);
RK6_CHECK_OFF(kbd_down, mods, 1);
RK6_CHECK_OFF(kbd_down, locks, 2);
RK6_CHECK_OFF(kbd_down, pad, 3);
RK6_CHECK_OFF(kbd_down, key, 4);
RK6_CHECK_OFF(kbd_down, pad2, 10);

struct RK6_PACKED net_status {
    uint8_t present;
    uint8_t ready;
    uint8_t link;
    int8_t wifi;
    uint8_t mac[6];
    uint8_t pad[2];
    uint32_t ip;
    uint32_t mask;
    uint32_t gw;
    uint32_t dns[2];
    int32_t rssi;
};
RK6_CHECK_SIZE(net_status, 36);
RK6_CHECK_OFF(net_status, present, 0);
RK6_CHECK_OFF(net_status, ready, 1);
RK6_CHECK_OFF(net_status, link, 2);
RK6_CHECK_OFF(net_status, wifi, 3);
RK6_CHECK_OFF(net_status, mac, 4);
RK6_CHECK_OFF(net_status, pad, 10);
RK6_CHECK_OFF(net_status, ip, 12);
RK6_CHECK_OFF(net_status, mask, 16);
RK6_CHECK_OFF(net_status, gw, 20);
RK6_CHECK_OFF(net_status, dns, 24);
RK6_CHECK_OFF(net_status, rssi, 32);

#endif
