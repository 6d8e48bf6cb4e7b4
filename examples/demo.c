/* demo.c - a Rookwell program for the host: test cards in four graphics
 * modes, text in every built-in font and in a font of its own, a short tune
 * on the tone channels with an envelope, and an echo of the keys it reads.
 *
 * It uses nothing but <rk6.h>: the console devices are opened, controlled,
 * read and closed with rk6_open, rk6_ioctl, rk6_read and rk6_close, which
 * start the display server when none runs.
 *
 *   rk6demo [--fast] [--seconds N] [--type TEXT]
 *
 * --fast skips the pauses between the cards; --seconds is how long the last
 * card echoes keys (Escape ends it sooner); --type presses the keys of TEXT
 * through the server, as if typed in its window, and reads them back.
 */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <rk6.h>

static int gfx = -1, kbd = -1, snd = -1;
static volatile sig_atomic_t stop;
static int fast;
static struct termios saved_tty;
static int tty_changed;

/* Colours as the requests take them, 0xRRGGBB. */
enum { BLACK = 0x000000, WHITE = 0xFFFFFF, GREY = 0x808080, RED = 0xFF0000, GREEN = 0x00FF00,
       YELLOW = 0xFFFF00, BLUE = 0x0000FF, MAGENTA = 0xFF00FF, CYAN = 0x00FFFF };

static const uint32_t eight[8] = {BLACK, RED, GREEN, YELLOW, BLUE, MAGENTA, CYAN, WHITE};
static const uint32_t four[4] = {BLACK, RED, YELLOW, WHITE}; /* mode 1's palette */

/* ---- drawing ---- */

static void set_mode(uint32_t mode) {
    if (rk6_ioctl(gfx, GFXIOC_SETMODE, &mode) < 0) perror("rk6demo: GFXIOC_SETMODE");
}

static struct gfx_info geometry(void) {
    struct gfx_info g;
    memset(&g, 0, sizeof g);
    rk6_ioctl(gfx, GFXIOC_GEOMETRY, &g);
    return g;
}

static void rect(int x1, int y1, int x2, int y2, uint32_t rgb) {
    struct gfx_rect r = {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
    rk6_ioctl(gfx, GFXIOC_COLOUR, (unsigned long)rgb);
    rk6_ioctl(gfx, GFXIOC_RECT, &r);
}

/* Returns the pen's x after the text. */
static int text(int x, int y, int font, int scale, uint32_t fg, int32_t bg, const char *s) {
    struct gfx_text t;
    memset(&t, 0, sizeof t);
    t.x = (int16_t)x;
    t.y = (int16_t)y;
    t.scale = (uint8_t)scale;
    t.font = (uint8_t)font;
    t.fg = (int32_t)fg;
    t.bg = bg;
    t.len = (uint16_t)strlen(s);
    t.s = s;
    int r = rk6_ioctl(gfx, GFXIOC_TEXT, &t);
    return r < 0 ? x : r;
}

/* n bars side by side, one colour each, in one batch of rectangles. */
static void bars(const uint32_t *colours, int n, int x, int y, int w, int h) {
    struct gfx_rc rc[16];
    for (int i = 0; i < n && i < 16; i++) {
        rc[i].x1 = (int16_t)(x + i * w);
        rc[i].y1 = (int16_t)y;
        rc[i].x2 = (int16_t)(x + (i + 1) * w - 1);
        rc[i].y2 = (int16_t)(y + h - 1);
    }
    struct gfx_batch b = {(uint16_t)n, 0, rc, colours};
    rk6_ioctl(gfx, GFXIOC_RECTS, &b);
}

/* A circle of single pixels in the current colour (midpoint rule). */
static void circle(int cx, int cy, int r, uint32_t rgb) {
    struct gfx_pt pt[1024];
    int n = 0, x = r, y = 0, err = 1 - r;
    while (x >= y && n + 8 <= 1024) {
        const int px[8] = {x, y, -y, -x, -x, -y, y, x}, py[8] = {y, x, x, y, -y, -x, -x, -y};
        for (int i = 0; i < 8; i++) {
            pt[n].x = (int16_t)(cx + px[i]);
            pt[n].y = (int16_t)(cy + py[i]);
            n++;
        }
        y++;
        if (err < 0) {
            err += 2 * y + 1;
        } else {
            x--;
            err += 2 * (y - x) + 1;
        }
    }
    rk6_ioctl(gfx, GFXIOC_COLOUR, (unsigned long)rgb);
    struct gfx_batch b = {(uint16_t)n, 0, pt, NULL};
    rk6_ioctl(gfx, GFXIOC_PIXELS, &b);
}

/* Dots every `step` pixels, a batch at a time. */
static void grid(int w, int h, int step, uint32_t rgb) {
    struct gfx_pt pt[1024];
    int n = 0;
    rk6_ioctl(gfx, GFXIOC_COLOUR, (unsigned long)rgb);
    for (int y = step / 2; y < h; y += step)
        for (int x = step / 2; x < w; x += step) {
            pt[n].x = (int16_t)x;
            pt[n].y = (int16_t)y;
            if (++n == 1024) {
                struct gfx_batch b = {1024, 0, pt, NULL};
                rk6_ioctl(gfx, GFXIOC_PIXELS, &b);
                n = 0;
            }
        }
    struct gfx_batch b = {(uint16_t)n, 0, pt, NULL};
    rk6_ioctl(gfx, GFXIOC_PIXELS, &b);
}

/* A rook, 16 x 16, one bit per pixel, leftmost pixel in the top bit. */
static const uint8_t rook[32] = {
    0x00, 0x00, 0x36, 0x6C, 0x36, 0x6C, 0x3F, 0xFC, 0x1F, 0xF8, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0,
    0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x1F, 0xF8, 0x1F, 0xF8, 0x3F, 0xFC, 0x7F, 0xFE, 0x00, 0x00,
};

static void draw_rook(int x, int y, int scale, uint32_t fg) {
    struct gfx_bitmap b;
    memset(&b, 0, sizeof b);
    b.x = (int16_t)x;
    b.y = (int16_t)y;
    b.width = 16;
    b.height = 16;
    b.scale = (uint8_t)scale;
    b.fg = (int32_t)fg;
    b.bg = -1;
    b.bits = rook;
    rk6_ioctl(gfx, GFXIOC_BITMAP, &b);
}

/* Resolution gratings written straight into display memory of a 4-bit
 * mode: stripes 1, 2 and 4 pixels wide, one row span per block. */
static void gratings(const struct gfx_info *g, int x, int y, int rows) {
    static uint8_t line[3][24 * 12];
    const int bw = 24; /* bytes: 48 pixels per block */
    if (rows > 12) rows = 12;
    for (int k = 0; k < 3; k++) {
        for (int r = 0; r < rows; r++)
            for (int i = 0; i < bw; i++) {
                int px = i * 2, width = 1 << k;
                uint8_t hi = ((px / width) & 1) ? 0x0 : 0xF, lo = (((px + 1) / width) & 1) ? 0x0 : 0xF;
                line[k][r * bw + i] = (uint8_t)(hi << 4 | lo);
            }
        struct gfx_rowspan s;
        s.offset = (uint32_t)(y * g->stride + x / 2 + k * (bw + 4));
        s.len = (uint16_t)bw;
        s.rows = (uint16_t)rows;
        s.stride = g->stride;
        s.data = line[k];
        if (rk6_ioctl(gfx, GFXIOC_BLITR, &s) < 0) perror("rk6demo: GFXIOC_BLITR");
    }
}

/* The common card: grid, border, bars, circle, title and a rook. */
static void test_card(uint32_t mode, const uint32_t *colours, int ncolours, int title_font) {
    set_mode(mode);
    struct gfx_info g = geometry();
    int w = g.width, h = g.height;
    char title[64];
    grid(w, h, 16, GREY);
    rect(0, 0, w - 1, 1, WHITE);
    rect(0, h - 2, w - 1, h - 1, WHITE);
    rect(0, 0, 1, h - 1, WHITE);
    rect(w - 2, 0, w - 1, h - 1, WHITE);
    bars(colours, ncolours, 8, h / 4, (w - 16) / ncolours, h / 4);
    circle(w / 2, h * 5 / 8, h / 5, WHITE);
    snprintf(title, sizeof title, "MODE %u  %ux%u  %u BPP", (unsigned)g.mode, (unsigned)g.width,
             (unsigned)g.height, (unsigned)g.bpp);
    text(6, 6, title_font, 1, WHITE, BLACK, title);
    draw_rook(w - 40, h - 40, 2, YELLOW);
}

/* Every built-in font, one line each, in the 640 x 256 two-colour mode. */
static void font_card(void) {
    set_mode(0);
    struct gfx_fontinfo fi;
    memset(&fi, 0, sizeof fi);
    fi.font = 1;
    rk6_ioctl(gfx, GFXIOC_FONTINFO, &fi);
    int y = 2;
    for (int f = 1; f <= fi.nfonts; f++) {
        struct gfx_fontinfo one;
        memset(&one, 0, sizeof one);
        one.font = (uint8_t)f;
        if (rk6_ioctl(gfx, GFXIOC_FONTINFO, &one) < 0 || one.height == 0) continue;
        char line[96];
        if (one.first + one.count <= 'A') /* a font of digits */
            snprintf(line, sizeof line, "0123456789:");
        else
            snprintf(line, sizeof line, "Font %d, %dx%d: The quick brown fox jumps over the lazy dog", f,
                     one.width, one.height);
        int room = (640 - 4) / one.width;
        if ((int)strlen(line) > room) line[room] = 0;
        text(4, y, f, 1, WHITE, -1, line);
        y += one.height + 2;
    }
}

/* A font of the program's own, font 10: a note and a heart, 8 x 8, in a
 * memory block whose 32-bit address the font definition takes. */
static void define_font(void) {
    static const uint8_t glyphs[] = {
        8, 8, '0', 2,
        0x0C, 0x0E, 0x0B, 0x09, 0x08, 0x38, 0x78, 0x30, /* '0': a note */
        0x00, 0x66, 0xFF, 0xFF, 0x7E, 0x3C, 0x18, 0x00, /* '1': a heart */
    };
    struct mem_block m = {sizeof glyphs, 0};
    if (rk6_ioctl(gfx, MEMIOC_ALLOC, &m) < 0) {
        perror("rk6demo: MEMIOC_ALLOC");
        return;
    }
    memcpy((void *)(uintptr_t)m.addr, glyphs, sizeof glyphs);
    struct gfx_fontaddr fd;
    memset(&fd, 0, sizeof fd);
    fd.font = 10;
    fd.addr = m.addr;
    fd.bytes = sizeof glyphs;
    if (rk6_ioctl(gfx, GFXIOC_FONTDEF, &fd) < 0) perror("rk6demo: GFXIOC_FONTDEF");
    rk6_ioctl(gfx, MEMIOC_FREE, &m.addr); /* the server keeps its own copy */
}

/* The last card, in the sixteen-colour mode 7: it stays up and echoes keys,
 * those read while the cards before it were up included. */
static const int echo_x = 8, echo_y = 214;
static int echo_len;
static void show_echo(void);

static void final_card(void) {
    static const uint32_t sixteen[16] = {0x000000, 0x0000FF, 0x005500, 0x0055FF, 0x00AA00, 0x00AAFF,
                                         0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFF5500, 0xFF55FF,
                                         0xFFAA00, 0xFFAAFF, 0xFFFF00, 0xFFFFFF};
    set_mode(7);
    struct gfx_info g = geometry();
    grid(g.width, g.height, 16, 0x0055FF);
    rect(0, 0, 319, 1, WHITE);
    rect(0, 238, 319, 239, WHITE);
    rect(0, 0, 1, 239, WHITE);
    rect(318, 0, 319, 239, WHITE);
    int x = text(10, 8, 3, 1, CYAN, -1, "ROOKWELL");
    text(x + 10, 8, 6, 1, YELLOW, -1, "12:34");
    text(x + 10, 60, 9, 1, WHITE, -1, "rk6d demo");
    bars(sixteen, 16, 16, 76, 18, 40);
    circle(56, 160, 34, WHITE);
    circle(56, 160, 20, YELLOW);
    draw_rook(40, 144, 2, MAGENTA);
    int y = 124;
    text(104, y, 2, 1, GREEN, -1, "Fonts 1-9");
    y += 22;
    text(104, y, 4, 1, WHITE, -1, "10x16 text");
    x = text(220, y + 4, 1, 1, WHITE, -1, "8x12 ");
    text(x, y + 4, 10, 1, RED, -1, "01");
    y += 18;
    text(104, y, 7, 1, CYAN, -1, "6x8 font seven");
    y += 10;
    text(104, y, 8, 1, YELLOW, -1, "4x6 font eight, the tiny one");
    y += 8;
    text(104, y, 9, 1, WHITE, -1, "8x10 font nine");
    text(262, 118, 5, 1, MAGENTA, -1, "Aa");
    gratings(&g, 104, 196, 12);
    text(echo_x, echo_y - 2, 7, 1, CYAN, -1, "keys:");
    if (echo_len > 0) show_echo();
}

/* ---- the tune ---- */

static void tune(void) {
    /* Envelope 1: a quick attack, a short decay to a held level, a slow
     * release, and a slight vibrato (steps of 2 cs, repeating). */
    static const uint8_t env[14] = {1, 0x02, 1, 0xFF, 0, 2, 2, 0, 40, 0xFA, 0xFF, 0xF8, 120, 90};
    rk6_ioctl(snd, SNDIOC_ENVELOPE, env);
    /* Pitch in quarter semitones, 89 = 440 Hz; duration in 1/20 s. */
    static const struct { int chan, amp, pitch, dur; } notes[] = {
        {1 | 1 << 8, 1, 101, 3}, {2 | 1 << 8, -6, 53, 6}, /* the first two start together */
        {1, 1, 117, 3}, {1, 1, 129, 3}, {1, 1, 149, 6},  {1, 1, 129, 3}, {1, 1, 137, 3}, {1, 1, 149, 8},
        {2, -6, 33, 6}, {2, -6, 45, 6}, {2, -6, 53, 8},
        {0, -4, 2, 1},  {0, 0, 0, 5}, {0, -4, 2, 1}, /* two taps of noise */
    };
    for (size_t i = 0; i < sizeof notes / sizeof notes[0]; i++) {
        struct snd_cmd c = {(int16_t)notes[i].chan, (int16_t)notes[i].amp, (int16_t)notes[i].pitch,
                            (int16_t)notes[i].dur};
        if (rk6_ioctl(snd, SNDIOC_SOUND, &c) < 0) perror("rk6demo: SNDIOC_SOUND");
    }
}

/* ---- keys ---- */

static char echo[33];

static void show_echo(void) {
    char line[sizeof echo + 1];
    memcpy(line, echo, (size_t)echo_len);
    line[echo_len] = 0;
    rect(echo_x + 32, echo_y - 4, 317, echo_y + 12, BLACK);
    text(echo_x + 36, echo_y - 2, 1, 1, WHITE, -1, line);
}

/* Reads what keys there are; returns -1 when Escape alone was pressed. */
static int take_keys(int on_screen, int *count) {
    uint8_t buf[16];
    ssize_t n = rk6_read(kbd, buf, sizeof buf);
    if (n <= 0) return 0;
    if (n == 1 && buf[0] == 27) return -1;
    printf("key");
    for (ssize_t i = 0; i < n; i++) {
        uint8_t b = buf[i];
        if (b >= 32 && b < 127)
            printf(" '%c'", b);
        else
            printf(" 0x%02x", b);
        if (b >= 32 && b < 127) {
            if (echo_len == (int)sizeof echo) {
                memmove(echo, echo + 1, sizeof echo - 1);
                echo_len--;
            }
            echo[echo_len++] = (char)b;
        } else if ((b == 8 || b == 127) && echo_len > 0) {
            echo_len--;
        }
    }
    printf("\n");
    fflush(stdout);
    if (count) *count += (int)n;
    if (on_screen) show_echo();
    return 0;
}

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Waits, echoing keys; returns -1 when Escape was pressed. */
static int pause_s(double seconds, int on_screen) {
    const double end = now_s() + seconds;
    while (!stop && now_s() < end) {
        if (take_keys(on_screen, NULL) < 0) return -1;
        /* The key read waits by itself on a terminal (VTIME); otherwise let
         * a frame go by. */
        if (!isatty(0)) rk6_ioctl(gfx, GFXIOC_VSYNCTIMED, (unsigned long)20000);
    }
    return stop ? -1 : 0;
}

/* Presses the keys of text through the server; returns the bytes to expect. */
static int type_text(const char *s) {
    enum { SHIFT = 340, SPACE = 32 };
    int n = 0;
    for (; *s; s++) {
        int c = (unsigned char)*s, key = 0, shift = 0;
        if (c >= 'a' && c <= 'z')
            key = c - 'a' + 'A';
        else if (c >= 'A' && c <= 'Z')
            key = c, shift = 1;
        else if ((c >= '0' && c <= '9') || c == ' ')
            key = c == ' ' ? SPACE : c;
        else {
            fprintf(stderr, "rk6demo: cannot type '%c'\n", c);
            continue;
        }
        if (shift) rk6_inject_key(gfx, SHIFT, 1);
        rk6_inject_key(gfx, key, 1);
        rk6_inject_key(gfx, key, 0);
        if (shift) rk6_inject_key(gfx, SHIFT, 0);
        n++;
    }
    return n;
}

/* ---- the program ---- */

static void on_signal(int sig) {
    (void)sig;
    stop = 1;
}

static void restore_tty(void) {
    if (tty_changed) tcsetattr(0, TCSANOW, &saved_tty);
}

/* Keys typed on the terminal count too: no line editing, no echo, and a key
 * read waits at most 100 ms (VMIN 0, VTIME 1). */
static void raw_tty(void) {
    struct termios t;
    if (!isatty(0) || tcgetattr(0, &saved_tty) != 0) return;
    t = saved_tty;
    t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    if (tcsetattr(0, TCSANOW, &t) == 0) {
        tty_changed = 1;
        atexit(restore_tty);
    }
}

static int open_dev(const char *name) {
    int fd = rk6_open(name, O_RDWR);
    if (fd < 0) {
        perror(name);
        exit(1);
    }
    return fd;
}

int main(int argc, char **argv) {
    double seconds = 20;
    const char *to_type = NULL;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--fast"))
            fast = 1;
        else if (!strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (!strcmp(argv[i], "--type") && i + 1 < argc)
            to_type = argv[++i];
        else {
            fprintf(stderr, "usage: rk6demo [--fast] [--seconds N] [--type TEXT]\n");
            return 2;
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    gfx = open_dev(RK6_DEV_GFX);
    kbd = open_dev(RK6_DEV_KBD); /* claims the keyboard: no key is missed from now on */
    snd = open_dev(RK6_DEV_SND);
    raw_tty();

    tune();
    define_font();
    const double hold = fast ? 0 : 2.0;
    test_card(1, four, 4, 2);
    if (pause_s(hold, 0) < 0) goto out;
    test_card(2, eight, 8, 7);
    if (pause_s(hold, 0) < 0) goto out;
    font_card();
    if (pause_s(hold * 1.5, 0) < 0) goto out;
    final_card();

    if (to_type) {
        int want = type_text(to_type), got = 0;
        const double end = now_s() + 3;
        while (!stop && got < want && now_s() < end)
            if (take_keys(1, &got) == 0 && got < want) rk6_ioctl(gfx, GFXIOC_VSYNCTIMED, (unsigned long)10000);
        if (got < want) fprintf(stderr, "rk6demo: %d of %d typed keys came back\n", got, want);
    }
    if (!fast) {
        printf("rk6demo: type in the window (or here); Escape ends\n");
        fflush(stdout);
        pause_s(seconds, 1);
    }
out:
    if (fast || stop) rk6_ioctl(snd, SNDIOC_QUIET);
    rk6_close(snd);
    rk6_close(kbd);
    rk6_close(gfx);
    return 0;
}
