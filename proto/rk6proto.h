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

/* REQ_SHOT: the picture as presented, in pieces. The argument is the first
 * row wanted; row 0 asks for a new picture, taken at the next frame boundary
 * (a client's vsync request, or the frame tick), and later rows come from
 * that same picture until its last row has been sent. The reply's data is
 * this record followed by rows x width 8-bit RGB triples, row by row; ret is
 * rows. */
struct RK6_PACKED rk6_shot {
    uint32_t width;
    uint32_t height;
    uint32_t first;
    uint32_t rows;
};
/* The sizes a picture can have: 1024 x 768 in the 256-line modes, and the
 * 640 x 480 raster times the server's scale (1 to RK6_SHOT_MAX_SCALE) in the
 * console and mode 7. */
#define RK6_SHOT_WIDE_W 1024
#define RK6_SHOT_WIDE_H 768
#define RK6_SHOT_VGA_W 640
#define RK6_SHOT_VGA_H 480
#define RK6_SHOT_MAX_SCALE 4
RK6_CHECK_SIZE(rk6_shot, 16);
RK6_CHECK_OFF(rk6_shot, width, 0);
RK6_CHECK_OFF(rk6_shot, height, 4);
RK6_CHECK_OFF(rk6_shot, first, 8);
RK6_CHECK_OFF(rk6_shot, rows, 12);

/* ---- wire-only records ---- */

/* Each record below has a field list, RK6_FIELDS_record(F): one
 * F(record, field, offset, shown as) per field, in order. The list checks the
 * offsets at compile time, and the library's call trace (RK6_TRACE) shows
 * the record by it. Shown as: NUM a number (each element of an array),
 * RGB a colour 0xRRGGBB (a negative value as a number), TEXT the bytes as
 * text, HEX the bytes in hex, IPV4 an address held as a number, PAD not at
 * all. */
#define RK6_CHECK_FIELD(t, f, off, how) RK6_CHECK_OFF(t, f, off);
/* The records a call without one names: nothing to show. */
#define RK6_FIELDS_rk6_none(F)
#define RK6_FIELDS_uint32_t(F)

struct RK6_PACKED rk6w_blit {
    uint32_t offset;
    uint32_t len;
};
RK6_CHECK_SIZE(rk6w_blit, 8);
#define RK6_FIELDS_rk6w_blit(F) \
    F(rk6w_blit, offset, 0, NUM) \
    F(rk6w_blit, len, 4, NUM)
RK6_FIELDS_rk6w_blit(RK6_CHECK_FIELD)

struct RK6_PACKED rk6w_blitr {
    uint32_t offset;
    uint16_t len;
    uint16_t rows;
    uint16_t stride;
    uint16_t pad;
};
RK6_CHECK_SIZE(rk6w_blitr, 12);
#define RK6_FIELDS_rk6w_blitr(F) \
    F(rk6w_blitr, offset, 0, NUM) \
    F(rk6w_blitr, len, 4, NUM) \
    F(rk6w_blitr, rows, 6, NUM) \
    F(rk6w_blitr, stride, 8, NUM) \
    F(rk6w_blitr, pad, 10, PAD)
RK6_FIELDS_rk6w_blitr(RK6_CHECK_FIELD)

struct RK6_PACKED rk6w_batch {
    uint16_t count;
    uint16_t flags;
    uint16_t has_colours;
    uint16_t pad;
};
RK6_CHECK_SIZE(rk6w_batch, 8);
#define RK6_FIELDS_rk6w_batch(F) \
    F(rk6w_batch, count, 0, NUM) \
    F(rk6w_batch, flags, 2, NUM) \
    F(rk6w_batch, has_colours, 4, NUM) \
    F(rk6w_batch, pad, 6, PAD)
RK6_FIELDS_rk6w_batch(RK6_CHECK_FIELD)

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
#define RK6_FIELDS_rk6w_bitmap(F) \
    F(rk6w_bitmap, x, 0, NUM) \
    F(rk6w_bitmap, y, 2, NUM) \
    F(rk6w_bitmap, width, 4, NUM) \
    F(rk6w_bitmap, height, 5, NUM) \
    F(rk6w_bitmap, scale, 6, NUM) \
    F(rk6w_bitmap, pad, 7, PAD) \
    F(rk6w_bitmap, fg, 8, RGB) \
    F(rk6w_bitmap, bg, 12, RGB)
RK6_FIELDS_rk6w_bitmap(RK6_CHECK_FIELD)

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
#define RK6_FIELDS_rk6w_text(F) \
    F(rk6w_text, x, 0, NUM) \
    F(rk6w_text, y, 2, NUM) \
    F(rk6w_text, scale, 4, NUM) \
    F(rk6w_text, font, 5, NUM) \
    F(rk6w_text, fg, 8, RGB) \
    F(rk6w_text, bg, 12, RGB) \
    F(rk6w_text, len, 16, NUM) \
    F(rk6w_text, pad, 18, PAD)
RK6_FIELDS_rk6w_text(RK6_CHECK_FIELD)

struct RK6_PACKED rk6w_fontdef {
    uint8_t font; /* 10..16 */
    uint8_t pad[3];
    uint32_t bytes; /* font data that follows, header included */
};
RK6_CHECK_SIZE(rk6w_fontdef, 8);
#define RK6_FIELDS_rk6w_fontdef(F) \
    F(rk6w_fontdef, font, 0, NUM) \
    F(rk6w_fontdef, pad, 1, PAD) \
    F(rk6w_fontdef, bytes, 4, NUM)
RK6_FIELDS_rk6w_fontdef(RK6_CHECK_FIELD)

struct RK6_PACKED rk6w_layout {
    char name[2]; /* two letters, any case */
};
RK6_CHECK_SIZE(rk6w_layout, 2);
#define RK6_FIELDS_rk6w_layout(F) \
    F(rk6w_layout, name, 0, TEXT)
RK6_FIELDS_rk6w_layout(RK6_CHECK_FIELD)

struct RK6_PACKED rk6w_envelope {
    uint8_t number; /* 1..16; others are ignored */
    uint8_t env[13];
};
RK6_CHECK_SIZE(rk6w_envelope, 14);
#define RK6_FIELDS_rk6w_envelope(F) \
    F(rk6w_envelope, number, 0, NUM) \
    F(rk6w_envelope, env, 1, HEX)
RK6_FIELDS_rk6w_envelope(RK6_CHECK_FIELD)

struct RK6_PACKED rk6w_reserved64 {
    uint8_t bytes[102]; /* ignored */
};
RK6_CHECK_SIZE(rk6w_reserved64, 102);
#define RK6_FIELDS_rk6w_reserved64(F) \
    F(rk6w_reserved64, bytes, 0, HEX)
RK6_FIELDS_rk6w_reserved64(RK6_CHECK_FIELD)

/* ---- device records that travel unchanged ---- */

struct RK6_PACKED gfx_info {
    uint16_t width;
    uint16_t height;
    uint16_t stride;
    uint8_t bpp;
    uint8_t mode; /* 255 for the text console */
};
RK6_CHECK_SIZE(gfx_info, 8);
#define RK6_FIELDS_gfx_info(F) \
    F(gfx_info, width, 0, NUM) \
    F(gfx_info, height, 2, NUM) \
    F(gfx_info, stride, 4, NUM) \
    F(gfx_info, bpp, 6, NUM) \
    F(gfx_info, mode, 7, NUM)
RK6_FIELDS_gfx_info(RK6_CHECK_FIELD)

struct RK6_PACKED gfx_pt {
    int16_t x;
    int16_t y;
};
RK6_CHECK_SIZE(gfx_pt, 4);
#define RK6_FIELDS_gfx_pt(F) \
    F(gfx_pt, x, 0, NUM) \
    F(gfx_pt, y, 2, NUM)
RK6_FIELDS_gfx_pt(RK6_CHECK_FIELD)

struct RK6_PACKED gfx_rect {
    int16_t x1, y1, x2, y2;
};
RK6_CHECK_SIZE(gfx_rect, 8);
#define RK6_FIELDS_gfx_rect(F) \
    F(gfx_rect, x1, 0, NUM) \
    F(gfx_rect, y1, 2, NUM) \
    F(gfx_rect, x2, 4, NUM) \
    F(gfx_rect, y2, 6, NUM)
RK6_FIELDS_gfx_rect(RK6_CHECK_FIELD)

struct RK6_PACKED gfx_rc {
    int16_t x1, y1, x2, y2;
};
RK6_CHECK_SIZE(gfx_rc, 8);
#define RK6_FIELDS_gfx_rc(F) \
    F(gfx_rc, x1, 0, NUM) \
    F(gfx_rc, y1, 2, NUM) \
    F(gfx_rc, x2, 4, NUM) \
    F(gfx_rc, y2, 6, NUM)
RK6_FIELDS_gfx_rc(RK6_CHECK_FIELD)

struct RK6_PACKED gfx_scroll2 {
    int16_t dx;
    int16_t dy;
    int32_t fill; /* rgb888, or -1 / -2 */
};
RK6_CHECK_SIZE(gfx_scroll2, 8);
#define RK6_FIELDS_gfx_scroll2(F) \
    F(gfx_scroll2, dx, 0, NUM) \
    F(gfx_scroll2, dy, 2, NUM) \
    F(gfx_scroll2, fill, 4, RGB)
RK6_FIELDS_gfx_scroll2(RK6_CHECK_FIELD)

struct RK6_PACKED gfx_fontinfo {
    uint8_t font;
    uint8_t width;
    uint8_t height;
    uint8_t first;
    uint16_t count;
    uint16_t nfonts;
};
RK6_CHECK_SIZE(gfx_fontinfo, 8);
#define RK6_FIELDS_gfx_fontinfo(F) \
    F(gfx_fontinfo, font, 0, NUM) \
    F(gfx_fontinfo, width, 1, NUM) \
    F(gfx_fontinfo, height, 2, NUM) \
    F(gfx_fontinfo, first, 3, NUM) \
    F(gfx_fontinfo, count, 4, NUM) \
    F(gfx_fontinfo, nfonts, 6, NUM)
RK6_FIELDS_gfx_fontinfo(RK6_CHECK_FIELD)

struct RK6_PACKED gfx_fontaddr {
    uint8_t font;
    uint8_t pad[3];
    uint32_t addr;  /* 32-bit address in the program; 0 from the server */
    uint32_t bytes; /* font data size, header included */
};
RK6_CHECK_SIZE(gfx_fontaddr, 12);
#define RK6_FIELDS_gfx_fontaddr(F) \
    F(gfx_fontaddr, font, 0, NUM) \
    F(gfx_fontaddr, pad, 1, PAD) \
    F(gfx_fontaddr, addr, 4, NUM) \
    F(gfx_fontaddr, bytes, 8, NUM)
RK6_FIELDS_gfx_fontaddr(RK6_CHECK_FIELD)

struct RK6_PACKED snd_cmd {
    int16_t chan;
    int16_t amp;
    int16_t pitch;
    int16_t dur;
};
RK6_CHECK_SIZE(snd_cmd, 8);
#define RK6_FIELDS_snd_cmd(F) \
    F(snd_cmd, chan, 0, NUM) \
    F(snd_cmd, amp, 2, NUM) \
    F(snd_cmd, pitch, 4, NUM) \
    F(snd_cmd, dur, 6, NUM)
RK6_FIELDS_snd_cmd(RK6_CHECK_FIELD)

struct RK6_PACKED snd_pcm {
    uint32_t rate;
    uint16_t channels;
    uint16_t bits; /* must be 16 */
};
RK6_CHECK_SIZE(snd_pcm, 8);
#define RK6_FIELDS_snd_pcm(F) \
    F(snd_pcm, rate, 0, NUM) \
    F(snd_pcm, channels, 4, NUM) \
    F(snd_pcm, bits, 6, NUM)
RK6_FIELDS_snd_pcm(RK6_CHECK_FIELD)

struct RK6_PACKED snd_stat {
    uint32_t space;
    uint32_t queued;
    uint32_t underruns;
};
RK6_CHECK_SIZE(snd_stat, 12);
#define RK6_FIELDS_snd_stat(F) \
    F(snd_stat, space, 0, NUM) \
    F(snd_stat, queued, 4, NUM) \
    F(snd_stat, underruns, 8, NUM)
RK6_FIELDS_snd_stat(RK6_CHECK_FIELD)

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
#define RK6_FIELDS_snd_mmcmd(F) \
    F(snd_mmcmd, op, 0, NUM) \
    F(snd_mmcmd, a, 1, NUM) \
    F(snd_mmcmd, b, 2, NUM) \
    F(snd_mmcmd, pad, 3, PAD) \
    F(snd_mmcmd, p1, 4, NUM) \
    F(snd_mmcmd, p2, 8, NUM) \
    F(snd_mmcmd, p3, 12, NUM)
RK6_FIELDS_snd_mmcmd(RK6_CHECK_FIELD)

struct RK6_PACKED kbd_down {
    uint8_t count;
    uint8_t mods;
    uint8_t locks; /* bit 0 Caps, bit 1 Num, bit 2 Scroll */
    uint8_t pad;
    uint8_t key[6];
    uint8_t pad2[2];
};
RK6_CHECK_SIZE(kbd_down, 12);
#define RK6_FIELDS_kbd_down(F) \
    F(kbd_down, count, 0, NUM) \
    F(kbd_down, mods, 1, NUM) \
    F(kbd_down, locks, 2, NUM) \
    F(kbd_down, pad, 3, PAD) \
    F(kbd_down, key, 4, HEX) \
    F(kbd_down, pad2, 10, PAD)
RK6_FIELDS_kbd_down(RK6_CHECK_FIELD)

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
#define RK6_FIELDS_net_status(F) \
    F(net_status, present, 0, NUM) \
    F(net_status, ready, 1, NUM) \
    F(net_status, link, 2, NUM) \
    F(net_status, wifi, 3, NUM) \
    F(net_status, mac, 4, HEX) \
    F(net_status, pad, 10, PAD) \
    F(net_status, ip, 12, IPV4) \
    F(net_status, mask, 16, IPV4) \
    F(net_status, gw, 20, IPV4) \
    F(net_status, dns, 24, IPV4) \
    F(net_status, rssi, 32, NUM)
RK6_FIELDS_net_status(RK6_CHECK_FIELD)

/* ---- the control numbers ----
 *
 * One row per control number, read by the server, the library, the tests,
 * the fuzzers and the request table of the installed header:
 *
 *   X(NAME, name, number, ioctl name, argument kind, program's record,
 *     request record, length check, reply record, draws, sounds, out of memory)
 *
 * NAME gives REQ_NAME for a row the server answers; name names its server
 * handler req_name and, for PIECES and LOCAL rows, the library's call_name.
 * The program's record is what a PIECES or LOCAL argument points at; for a
 * VALUE or U32 row it names the value's parts, RK6_VALUE_name below.
 * Argument kinds (enum rk6_arg_kind):
 *   VALUE    the argument's low 32 bits travel as the request's arg
 *   NOARG    arg 0, no payload
 *   U32      the uint32_t the argument points at travels as arg
 *   SEND     the request record is sent from the argument
 *   SENDBACK the request record is sent, the reply record copied back
 *   BACK     the reply record is copied back to the argument
 *   BACKOPT  as BACK; a null argument sends the request and copies nothing
 *   PIECES   the program's record is converted: a wire record, then data
 *   LOCAL    done inside the library, never sent
 * rk6_none stands for no record. Length check LEN: the server answers a
 * payload shorter than the request record with EFAULT before anything else;
 * ANY: every payload is taken. Out of memory, when the reply data cannot be
 * had: EMPTY answers ret 0 without data, NOMEM fails with ENOMEM, NONE never
 * allocates.
 */
#define RK6_CALLS(X) \
    X(KBDLAYOUT,  kbdlayout,   2, KBDIOC_LAYOUT,      SEND,     rk6_none,    rk6w_layout,     LEN, rk6_none,     0, 0, NONE)  \
    X(SETMODE,    setmode,     3, GFXIOC_SETMODE,     U32,      rk6_none,    rk6_none,        ANY, rk6_none,     1, 0, NONE)  \
    X(PALETTE,    palette,     4, GFXIOC_PALETTE,     U32,      rk6v_palette, rk6_none,       ANY, rk6_none,     1, 0, NONE)  \
    X(BLIT,       blit,        5, GFXIOC_BLIT,        PIECES,   gfx_span,    rk6w_blit,       LEN, rk6_none,     1, 0, NONE)  \
    X(SOUND,      sound,       6, SNDIOC_SOUND,       SEND,     rk6_none,    snd_cmd,         LEN, rk6_none,     0, 1, NONE)  \
    X(ENVELOPE,   envelope,    7, SNDIOC_ENVELOPE,    SEND,     rk6_none,    rk6w_envelope,   LEN, rk6_none,     0, 0, NONE)  \
    X(QUIET,      quiet,       8, SNDIOC_QUIET,       NOARG,    rk6_none,    rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(MEMALLOC,   memalloc,   10, MEMIOC_ALLOC,       LOCAL,    mem_block,   rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(MEMFREE,    memfree,    11, MEMIOC_FREE,        LOCAL,    uint32_t,    rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(MEMINFO,    meminfo,    12, MEMIOC_INFO,        LOCAL,    mem_info,    rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(MEMRESIZE,  memresize,  13, MEMIOC_RESIZE,      LOCAL,    mem_block,   rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(GEOMETRY,   geometry,   14, GFXIOC_GEOMETRY,    BACKOPT,  rk6_none,    rk6_none,        ANY, gfx_info,     0, 0, EMPTY) \
    X(PLOT,       plot,       15, GFXIOC_PLOT,        VALUE,    rk6v_point,  rk6_none,        ANY, rk6_none,     1, 0, NONE)  \
    X(COLOUR,     colour,     16, GFXIOC_COLOUR,      VALUE,    rk6v_rgb,    rk6_none,        ANY, rk6_none,     1, 0, NONE)  \
    X(GETPIXEL,   getpixel,   17, GFXIOC_GETPIXEL,    VALUE,    rk6v_point,  rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(RECT,       rect,       18, GFXIOC_RECT,        SEND,     rk6_none,    gfx_rect,        LEN, rk6_none,     1, 0, NONE)  \
    X(BITMAP,     bitmap,     19, GFXIOC_BITMAP,      PIECES,   gfx_bitmap,  rk6w_bitmap,     LEN, rk6_none,     1, 0, NONE)  \
    X(PIXELS,     pixels,     20, GFXIOC_PIXELS,      PIECES,   gfx_batch,   rk6w_batch,      LEN, rk6_none,     1, 0, NOMEM) \
    X(RECTS,      rects,      21, GFXIOC_RECTS,       PIECES,   gfx_batch,   rk6w_batch,      LEN, rk6_none,     1, 0, NOMEM) \
    X(FBSELECT,   fbselect,   22, GFXIOC_FBSELECT,    VALUE,    rk6_none,    rk6_none,        ANY, rk6_none,     1, 0, NONE)  \
    X(FBOPEN,     fbopen,     24, GFXIOC_FBOPEN,      VALUE,    rk6v_fbopen, rk6_none,        ANY, rk6_none,     1, 0, NONE)  \
    X(VSYNC,      vsync,      25, GFXIOC_VSYNC,       NOARG,    rk6_none,    rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(TEXT,       text,       26, GFXIOC_TEXT,        PIECES,   gfx_text,    rk6w_text,       LEN, rk6_none,     1, 0, NONE)  \
    X(SCROLL,     scroll,     27, GFXIOC_SCROLL,      VALUE,    rk6v_scroll, rk6_none,        ANY, rk6_none,     1, 0, NONE)  \
    X(FONTINFO,   fontinfo,   29, GFXIOC_FONTINFO,    SENDBACK, rk6_none,    gfx_fontinfo,    LEN, gfx_fontinfo, 0, 0, EMPTY) \
    X(REMAP,      remap,      30, GFXIOC_REMAP,       VALUE,    rk6v_remap,  rk6_none,        ANY, rk6_none,     1, 0, NONE)  \
    X(REMAPAPPLY, remapapply, 31, GFXIOC_REMAPAPPLY,  VALUE,    rk6_none,    rk6_none,        ANY, rk6_none,     1, 0, NONE)  \
    X(PCMOPEN,    pcmopen,    33, SNDIOC_PCMOPEN,     SEND,     rk6_none,    snd_pcm,         LEN, rk6_none,     0, 1, NONE)  \
    X(PCMWRITE,   pcmwrite,   34, SNDIOC_PCMWRITE,    PIECES,   snd_buf,     rk6_none,        ANY, rk6_none,     0, 1, NONE)  \
    X(PCMSTAT,    pcmstat,    35, SNDIOC_PCMSTAT,     BACK,     rk6_none,    rk6_none,        ANY, snd_stat,     0, 0, NOMEM) \
    X(PCMCLOSE,   pcmclose,   36, SNDIOC_PCMCLOSE,    NOARG,    rk6_none,    rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(PCMOWNER,   pcmowner,   37, SNDIOC_PCMOWNER,    NOARG,    rk6_none,    rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(PROBE,      probe,      44, SYSIOC_PROBE,       BACKOPT,  rk6_none,    rk6_none,        ANY, uint32_t,     0, 0, EMPTY) \
    X(FONTADDR,   fontaddr,   49, GFXIOC_FONTADDR,    PIECES,   gfx_fontaddr, gfx_fontaddr,   LEN, gfx_fontaddr, 0, 0, NOMEM) \
    X(BLITREAD,   blitread,   50, GFXIOC_BLITREAD,    PIECES,   gfx_span,    rk6w_blit,       LEN, rk6_none,     0, 0, EMPTY) \
    X(FBCOPY,     fbcopy,     51, GFXIOC_FBCOPY,      VALUE,    rk6v_fbcopy, rk6_none,        ANY, rk6_none,     1, 0, NONE)  \
    X(FBMERGE,    fbmerge,    52, GFXIOC_FBMERGE,     VALUE,    rk6_none,    rk6_none,        ANY, rk6_none,     1, 0, NONE)  \
    X(SCROLL2,    scroll2,    53, GFXIOC_SCROLL2,     SEND,     rk6_none,    gfx_scroll2,     LEN, rk6_none,     1, 0, NONE)  \
    X(FONTDEF,    fontdef,    54, GFXIOC_FONTDEF,     PIECES,   gfx_fontaddr, rk6w_fontdef,   LEN, rk6_none,     1, 0, NOMEM) \
    X(MIRROR,     mirror,     56, SYSIOC_MIRROR,      VALUE,    rk6_none,    rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(BLITR,      blitr,      57, GFXIOC_BLITR,       PIECES,   gfx_rowspan, rk6w_blitr,      LEN, rk6_none,     1, 0, NONE)  \
    X(BLITRREAD,  blitrread,  58, GFXIOC_BLITRREAD,   PIECES,   gfx_rowspan, rk6w_blitr,      LEN, rk6_none,     0, 0, NOMEM) \
    X(MMCMD,      mmcmd,      59, SNDIOC_MMCMD,       SEND,     rk6_none,    snd_mmcmd,       LEN, rk6_none,     0, 1, NONE)  \
    X(MMSTOP,     mmstop,     60, SNDIOC_MMSTOP,      NOARG,    rk6_none,    rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(KBDDOWN,    kbddown,    61, KBDIOC_DOWN,        BACKOPT,  rk6_none,    rk6_none,        ANY, kbd_down,     0, 0, EMPTY) \
    X(VSYNCTIMED, vsynctimed, 62, GFXIOC_VSYNCTIMED,  VALUE,    rk6_none,    rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(PCMWAIT,    pcmwait,    63, SNDIOC_PCMWAIT,     VALUE,    rk6_none,    rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(RESERVED64, reserved64, 64, SYSIOC_RESERVED64,  SEND,     rk6_none,    rk6w_reserved64, ANY, rk6_none,     0, 0, NONE)  \
    X(NETSTATUS,  netstatus,  65, NETIOC_STATUS,      BACK,     rk6_none,    rk6_none,        ANY, net_status,   0, 0, NOMEM) \
    X(RESERVED66, reserved66, 66, SYSIOC_RESERVED66,  NOARG,    rk6_none,    rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(RESERVED67, reserved67, 67, SYSIOC_RESERVED67,  PIECES,   snd_buf,     rk6_none,        ANY, rk6_none,     0, 0, NONE)  \
    X(RANDOM,     random,     68, SYSIOC_RANDOM,      LOCAL,    uint32_t,    rk6_none,        ANY, rk6_none,     0, 0, NONE)

enum rk6_arg_kind {
    RK6_ARG_VALUE,
    RK6_ARG_NOARG,
    RK6_ARG_U32,
    RK6_ARG_SEND,
    RK6_ARG_SENDBACK,
    RK6_ARG_BACK,
    RK6_ARG_BACKOPT,
    RK6_ARG_PIECES,
    RK6_ARG_LOCAL
};
enum rk6_len_check { RK6_LEN_LEN, RK6_LEN_ANY };
enum rk6_oom { RK6_OOM_NONE, RK6_OOM_EMPTY, RK6_OOM_NOMEM };

/* RK6_SENT_kind(...) keeps its arguments for a row the server answers and
 * drops them for a library-local one. */
#define RK6_SENT_VALUE(...) __VA_ARGS__
#define RK6_SENT_NOARG(...) __VA_ARGS__
#define RK6_SENT_U32(...) __VA_ARGS__
#define RK6_SENT_SEND(...) __VA_ARGS__
#define RK6_SENT_SENDBACK(...) __VA_ARGS__
#define RK6_SENT_BACK(...) __VA_ARGS__
#define RK6_SENT_BACKOPT(...) __VA_ARGS__
#define RK6_SENT_PIECES(...) __VA_ARGS__
#define RK6_SENT_LOCAL(...)

#define RK6_CODE_ENUM(N, n, code, ioc, kind, ...) RK6_SENT_##kind(REQ_##N = code,)
#define RK6_IOCTL_ENUM(N, n, code, ioc, ...) ioc = code,

/* ---- request codes ---- */

enum rk6_code {
    RK6_CALLS(RK6_CODE_ENUM)
    REQ_LAST_DEVICE = REQ_RESERVED67,

    REQ_SHOT = 0xFFFB,
    REQ_VERSION = 0xFFFC,
    REQ_INJECT = 0xFFFD,
    REQ_KEYBOARD = 0xFFFE,
    REQ_HELLO = 0xFFFF
};

/* ---- device control numbers; a forwarded number is its request code ---- */

enum rk6_ioctl { RK6_CALLS(RK6_IOCTL_ENUM) };

/* ---- limits ---- */

#define RK6_BATCH_MAX 1024u       /* points or rectangles in one REQ_PIXELS or REQ_RECTS */
#define RK6_TEXT_MAX 256u         /* characters in one REQ_TEXT */
#define RK6_VSYNC_WAIT_MAX 20000u /* microseconds REQ_VSYNCTIMED waits at most */
#define RK6_PCM_BITS 16u          /* the only sample size of snd_pcm */
#define RK6_FONT_HEAD 4u          /* font data: width, height, first, count, then the glyphs */
#define RK6_RGB_MASK 0xFFFFFFu    /* an rgb888 colour within an argument */
#define RK6_PROBE_ANSWER 3u       /* what SYSIOC_PROBE always answers */
#define RK6_FILL_WRAP (-2)        /* gfx_scroll2 fill: -2 wraps, -1 keeps, 0 and up is a colour */
#define RK6_FONT_USER_FIRST 10u   /* user fonts are 10 to RK6_FONT_LAST; 1-9 are built in */
#define RK6_FONT_LAST 16u

/* ---- argument packing ---- */

/* GFXIOC_PLOT, GFXIOC_GETPIXEL: bits 0-9 x, bits 10-18 y. */
#define RK6_POINT_X_MASK 0x3FFu
#define RK6_POINT_Y_MASK 0x1FFu
#define RK6_POINT_Y_SHIFT 10
static inline uint32_t rk6_point_arg(uint32_t x, uint32_t y) {
    return (x & RK6_POINT_X_MASK) | (y & RK6_POINT_Y_MASK) << RK6_POINT_Y_SHIFT;
}
static inline uint32_t rk6_point_x(uint32_t arg) { return arg & RK6_POINT_X_MASK; }
static inline uint32_t rk6_point_y(uint32_t arg) { return (arg >> RK6_POINT_Y_SHIFT) & RK6_POINT_Y_MASK; }

/* Arguments of two fields, high << shift | low, both within mask:
 * GFXIOC_PALETTE logical colour (high) and physical colour (low), 0-15 each;
 * GFXIOC_FBOPEN the framebuffer (high) and claim, non-zero, or release, 0 (low);
 * GFXIOC_FBCOPY the source framebuffer (high) and the destination (low). */
#define RK6_PALETTE_SHIFT 8
#define RK6_PALETTE_MASK 15u
#define RK6_FBOPEN_SHIFT 8
#define RK6_FBOPEN_MASK 0xFFu
#define RK6_FBCOPY_SHIFT 4
#define RK6_FBCOPY_MASK 15u
static inline uint32_t rk6_pair_arg(uint32_t high, uint32_t low, unsigned shift, uint32_t mask) {
    return (high & mask) << shift | (low & mask);
}
static inline uint32_t rk6_pair_high(uint32_t arg, unsigned shift, uint32_t mask) { return (arg >> shift) & mask; }
static inline uint32_t rk6_pair_low(uint32_t arg, uint32_t mask) { return arg & mask; }

/* GFXIOC_SCROLL: signed row count << 24 | fill colour; GFXIOC_REMAP:
 * palette index << 24 | colour. */
#define RK6_TOP_SHIFT 24
static inline uint32_t rk6_top_arg(uint32_t top, uint32_t rgb) {
    return top << RK6_TOP_SHIFT | (rgb & RK6_RGB_MASK);
}
static inline uint32_t rk6_top_byte(uint32_t arg) { return arg >> RK6_TOP_SHIFT; }
static inline uint32_t rk6_top_rgb(uint32_t arg) { return arg & RK6_RGB_MASK; }

/* rk6w_text.scale: magnification 1-15 in the low 4 bits, orientation 0-4 above. */
#define RK6_TEXT_ORIENT_SHIFT 4
#define RK6_TEXT_MAG_MASK 15u
#define RK6_TEXT_SCALE_MAX 0x4Fu
static inline uint8_t rk6_text_scale(uint32_t mag, uint32_t orient) {
    return (uint8_t)((orient << RK6_TEXT_ORIENT_SHIFT) | (mag & RK6_TEXT_MAG_MASK));
}
static inline uint32_t rk6_text_mag(uint8_t scale) { return scale & RK6_TEXT_MAG_MASK; }
static inline uint32_t rk6_text_orient(uint8_t scale) { return (uint32_t)scale >> RK6_TEXT_ORIENT_SHIFT; }

/* The parts of a value argument, for the call trace: one V(part, shift, mask,
 * shown as) per part, shown as in the field lists (SNUM: a signed number
 * the width of its mask). */
#define RK6_VALUE_rk6_none(V)
#define RK6_VALUE_rk6v_point(V) V(x, 0, RK6_POINT_X_MASK, NUM) V(y, RK6_POINT_Y_SHIFT, RK6_POINT_Y_MASK, NUM)
#define RK6_VALUE_rk6v_rgb(V) V(rgb, 0, RK6_RGB_MASK, RGB)
#define RK6_VALUE_rk6v_scroll(V) V(rows, RK6_TOP_SHIFT, 0xFFu, SNUM) V(fill, 0, RK6_RGB_MASK, RGB)
#define RK6_VALUE_rk6v_remap(V) V(index, RK6_TOP_SHIFT, 0xFFu, NUM) V(rgb, 0, RK6_RGB_MASK, RGB)
#define RK6_VALUE_rk6v_palette(V) \
    V(logical, RK6_PALETTE_SHIFT, RK6_PALETTE_MASK, NUM) V(physical, 0, RK6_PALETTE_MASK, NUM)
#define RK6_VALUE_rk6v_fbopen(V) V(fb, RK6_FBOPEN_SHIFT, RK6_FBOPEN_MASK, NUM) V(claim, 0, RK6_FBOPEN_MASK, NUM)
#define RK6_VALUE_rk6v_fbcopy(V) V(from, RK6_FBCOPY_SHIFT, RK6_FBCOPY_MASK, NUM) V(to, 0, RK6_FBCOPY_MASK, NUM)

/* Bytes of a bitmap of width x height bits, rows not padded. */
static inline uint32_t rk6_bitmap_bytes(uint32_t width, uint32_t height) { return (width * height + 7) / 8; }
/* Bytes of font data, header included, for count glyphs of width x height bits. */
static inline uint32_t rk6_font_bytes(uint32_t width, uint32_t height, uint32_t count) {
    return width * height / 8 * count + RK6_FONT_HEAD;
}

#endif
