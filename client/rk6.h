/* rk6.h - the client runtime library of rk6d, for Rookwell programs built
 * for the host. C ABI; usable from C and C++.
 *
 * A Rookwell program opens, controls, reads and closes its console devices
 * through rk6_open, rk6_ioctl, rk6_read and rk6_close. These take the names
 * below (compared exactly) and the descriptors they hand out to the display
 * server rk6d, and pass every other name and descriptor on to the host, so
 * the calls can replace open, ioctl, read and close throughout a program.
 *
 * Each console open is a connection of its own. The control number alone
 * selects the operation, whichever console name the descriptor was opened
 * with; what the server lends out (an off-screen buffer, the sound stream, a
 * user font) belongs to the descriptor that asked for it. Reading any console
 * descriptor gives key bytes.
 *
 * Threads: any device may be used from any thread, and calls on different
 * descriptors run at the same time, so a thread blocked in GFXIOC_VSYNC or
 * SNDIOC_PCMWAIT holds up no other device. Calls on one descriptor from two
 * threads are serialised: each waits for the other's reply and gets its own
 * answer. Memory blocks and font copies belong to the process: a block
 * allocated through one descriptor may be freed through another, from any
 * thread. Key bytes read by two threads at once go to one or the other.
 * rk6_path_prepend changes the environment: call it before starting threads.
 */
#ifndef RK6_H
#define RK6_H

#include <stddef.h>
#include <sys/types.h>

#include "rk6proto.h"

/* ---- console device names ---- */

#define RK6_DEV_SYS "/dev/sys"         /* the system device: every control number */
#define RK6_DEV_GFX "/dev/gfx"         /* display */
#define RK6_DEV_KBD "/dev/kbd"         /* keyboard */
#define RK6_DEV_SND "/dev/sound"       /* sound */
#define RK6_DEV_NET "/dev/netstat"     /* network status */

/* ---- what each control number takes ----
 *
 * The installed header lists every number here, written from RK6_CALLS in
 * the protocol part above when the library is built:
 *
@RK6_CONTROL_TABLE@
 *
 * Integer values: GFXIOC_PLOT and GFXIOC_GETPIXEL rk6_point_arg(x, y),
 *   GFXIOC_COLOUR 0xRRGGBB, GFXIOC_FBOPEN rk6_pair_arg(fb, claim, ...),
 *   GFXIOC_SCROLL rk6_top_arg(rows, colour), GFXIOC_REMAP rk6_top_arg(index,
 *   colour), GFXIOC_FBCOPY rk6_pair_arg(src, dst, ...), GFXIOC_VSYNCTIMED
 *   microseconds, SNDIOC_PCMWAIT bytes. GFXIOC_PALETTE points at
 *   rk6_pair_arg(logical, physical, ...); MEMIOC_FREE at the block's address;
 *   SYSIOC_RANDOM at the uint32_t it fills. The "..." are the request's
 *   RK6_<name>_SHIFT and RK6_<name>_MASK.
 * GFXIOC_FONTINFO: the caller sets font. GFXIOC_PIXELS and GFXIOC_RECTS take
 *   gfx_batch items of gfx_pt and gfx_rc. SNDIOC_PCMWRITE and
 *   SYSIOC_RESERVED67 send at most 1 MiB per call.
 * GFXIOC_FONTADDR (gfx_fontaddr): fills addr and bytes with a copy of the
 *   font below 4 GiB, fetched once per font number and process.
 * GFXIOC_FONTDEF (gfx_fontaddr): defines user font 10-16 from bytes bytes
 *   at the 32-bit address addr (a MEMIOC_ALLOC block, for instance).
 *
 * Errors of the library itself: ENOTTY for a number without an operation;
 * EFAULT for a missing record or data; EINVAL for a bad count or length, or
 * for a request larger than the server takes (1 MiB of payload); EPROTO for
 * a reply shorter than the record it fills or longer than the protocol
 * allows; EIO for every call on a descriptor after such a longer reply;
 * EBADF for a descriptor closed, also while the call waited for another
 * thread's; ENOMEM for a reply whose data found no memory (it is dropped).
 * Everything else is the server's.
 */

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

#if defined(__GNUC__)
#define RK6_API __attribute__((visibility("default")))
#else
#define RK6_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the program-facing device calls ---- */

/* Opens a console device by its name (a connection to the server, started
 * when none answers), or any other file with the host's open. */
RK6_API int rk6_open(const char *path, int flags, ...);
/* Reads key bytes from a console descriptor: the first byte waits as
 * rk6_rd1 does, further ones are taken while they are ready; -1 with EAGAIN
 * when there is none. Other descriptors: the host's read. */
RK6_API ssize_t rk6_read(int fd, void *buf, size_t count);
/* Device control on a console descriptor (rk6_sys_ioctl); other descriptors:
 * the host's ioctl. The argument is an integer value or a pointer. */
RK6_API int rk6_ioctl(int fd, unsigned long request, ...);
/* Closes any descriptor; a console descriptor is forgotten first. */
RK6_API int rk6_close(int fd);
/* 1 when the name is one of the console device names above. */
RK6_API int rk6_is_console(const char *path);

/* ---- the library's own entry points ---- */

/* Opens a connection to the display server, starting one when none answers.
 * Returns the descriptor, or -1 with errno ENOENT. */
RK6_API int rk6_sys_open(void);
/* 1 when the descriptor is one of the (first 16) server connections. */
RK6_API int rk6_sys_isfd(int fd);
/* Forgets a server connection, then closes the descriptor; close's result. */
RK6_API int rk6_sys_close(int fd);
/* One device control call: the reply's result, or -1 with errno. On a
 * descriptor that is no server connection, the host's ioctl. */
RK6_API int rk6_sys_ioctl(int fd, unsigned long request, ...);

/* 1 when the keyboard channel is open or could be opened now. It is opened
 * lazily, never starts a server, and is tried at most once a second. */
RK6_API int rk6_key_ready(void);
/* One key byte 0-255 from the keyboard channel or standard input, or -1
 * when none is ready. Waits as standard input's terminal settings say (VMIN,
 * VTIME; no wait when it is no terminal). A 3 from the keyboard channel
 * raises SIGINT and gives -1. */
RK6_API int rk6_rd1(void);
/* Sends one host key event (the window kit's key numbers, 340 = left Shift)
 * over a server connection; the reply's result, or -1 with errno. */
RK6_API int rk6_inject_key(int fd, int key, int pressed);
/* The running program's directory: 0, or -1 when it cannot be had. */
RK6_API int rk6_exe_dir(char *buf, size_t size);
/* Puts the program's directory first in PATH (once). */
RK6_API void rk6_path_prepend(void);

#ifdef __cplusplus
}
#endif

#endif
