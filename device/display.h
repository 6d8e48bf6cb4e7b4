// Rookwell display engine: display memory, modes, palettes, drawing, text,
// fonts, scrolling and buffer copies. Reaches the host only through the
// display_hooks given to display_init; the caller of a request comes in as a
// requester.
#pragma once
#include <array>
#include <cstdint>

#include "../proto/rk6proto.h"
#include "requester.h"

// ---- display memory -------------------------------------------------------

inline constexpr int DISPLAY_FB_BYTES = 40960;  // one buffer
inline constexpr int DISPLAY_TILE_BYTES = 3200; // 80 x 40 console cells
inline constexpr int DISPLAY_CONSOLE_W = 640, DISPLAY_CONSOLE_H = 480, DISPLAY_CONSOLE_STRIDE = 80;
inline constexpr int DISPLAY_CONSOLE_BYTES = DISPLAY_CONSOLE_STRIDE * DISPLAY_CONSOLE_H; // 38400
inline constexpr int DISPLAY_CELL_W = 8, DISPLAY_CELL_H = 12, DISPLAY_CELLS_X = 80;

extern uint8_t display_fb[DISPLAY_FB_BYTES];  // buffer 0, the shown one
extern uint8_t display_fb2[DISPLAY_FB_BYTES]; // buffer 1, off-screen
extern uint8_t display_fb3[DISPLAY_FB_BYTES]; // buffer 2, off-screen
extern uint8_t display_tile_fg[DISPLAY_TILE_BYTES]; // console cell colours, rgb332
extern uint8_t display_tile_bg[DISPLAY_TILE_BYTES];

// How the presenter turns display memory into host pixels.
enum gexp : uint8_t {
    EXP_CONSOLE = 0,   // 1 bit, 640 x 480, colours from the tile planes
    EXP_4BPP_X2 = 1,   // 4 bits, 320 x 240, doubled
    EXP_4BPP_X3 = 2,   // 4 bits, 320 x 256, tripled
    EXP_4BPP_X6 = 3,   // 4 bits, 160 x 256, six wide, three high
    EXP_1BPP_5TO8 = 4, // 1 bit, 640 x 256, five pixels resampled to eight
};

// ---- engine state (main thread, under the display lock) --------------------

extern volatile gexp display_exp;
extern uint16_t display_stride; // 0 in the console
extern uint16_t display_rows;   // 0 in the console
extern uint8_t display_mode_now; // 255 for the console
extern uint8_t display_pal[16];  // logical colour -> rgb332, live
extern uint8_t display_pal_pending[16]; // staged by remaps
extern uint8_t display_curcol;
extern uint8_t *display_draw_buf; // buffer the current request draws into
extern requester *display_fb_owner;
// bit 0 buffer 1 claimed, bit 1 buffer 2 claimed, bits 4-5 selected buffer
extern uint8_t display_fb_state;

// Eight physical colours (number mod 8) and mode 7's sixteen RGB121 colours.
inline constexpr std::array<uint8_t, 8> display_phys_rgb332 = {0x00, 0xE0, 0x1C, 0xFC, 0x03, 0xE3, 0x1F, 0xFF};
inline constexpr std::array<uint8_t, 16> display_rgb121_rgb332 = {0x00, 0x03, 0x08, 0x0B, 0x14, 0x17, 0x1C, 0x1F,
                                                                  0xE0, 0xE3, 0xE8, 0xEB, 0xF4, 0xF7, 0xFC, 0xFF};

// ---- modes and geometry ----------------------------------------------------

// Enters a graphics mode (0-5, 7) or the console (255): the mode's memory
// size, 0 for the console, -1 when refused.
int display_gfx_mode(int mode);
void display_gfx_geom(uint16_t *w, uint16_t *h, uint16_t *stride, uint8_t *bpp, uint8_t *mode);
int display_gfx_fbsize(); // bytes of display memory of the current mode
uint8_t *display_fb_target(); // buffer of the current request

// ---- palettes and colours ----------------------------------------------------

void display_gfx_pal(unsigned logical, unsigned physical);
int display_gfx_remap(int index, uint32_t rgb888);
int display_gfx_remap_apply();
int display_gfx_remap_reset();
int display_gfx_map(uint32_t rgb888); // 24-bit colour -> colour index
void display_gfx_colour(uint32_t rgb888);
int display_gfx_curcol();

// ---- buffers and ownership ---------------------------------------------------

// Selects the buffer the request about to run draws into.
void display_fb_enter(requester *who);
// 0, -1 refused, -2 another process holds the buffers.
int display_fb_open(requester *who, int claim, int which);
int display_fb_select(requester *who, int which);
// Drops buffer ownership held by who.
void display_fb_release(requester *who);

// ---- drawing -------------------------------------------------------------------

int display_gfx_pixel(int x, int y, int c);
int display_gfx_getpixel(int x, int y); // 0x00RRGGBB, -1 outside
int display_gfx_rect(int x1, int y1, int x2, int y2, int c);
int display_gfx_pixels(const gfx_pt *pt, int n, const uint32_t *col);
int display_gfx_rects(const gfx_rc *rc, int n, const uint32_t *col);
int display_gfx_bitmap(int x1, int y1, int width, int height, int scale, int fc, int bc, const uint8_t *bitmap);
// Draws a packed 1-bit bitmap in orientation 0-4; negative colours are
// transparent. -1 for a non-positive size or scale.
int display_blit(int x1, int y1, int width, int height, int scale, int fc, int bc, const uint8_t *bitmap, int orient);
// Draws `count` bitmaps of the same size from (x1, y1), side by side left
// to right or stacked top to bottom, each in the box display_blit would give it
// at its place; a null bitmap is a box of background only. Rows that boxes
// side by side share are composed once. Sizes and scale must be positive.
void display_blit_run(int x1, int y1, int width, int height, int scale, int fc, int bc, const uint8_t *const *bitmaps,
                      int count, int orient, bool stacked);
// Whether the drawer stores 32 bytes at a time: set at start when the
// processor can (x86-64 with AVX2); tests clear it to try the 16-byte form.
extern bool display_wide_stores;

// ---- text and fonts --------------------------------------------------------------

inline constexpr int DISPLAY_BUILTIN_FONTS = 9;
inline constexpr int DISPLAY_USER_FONT_FIRST = RK6_FONT_USER_FIRST, DISPLAY_USER_FONT_LAST = RK6_FONT_LAST;

// Font 1-9, or a user font 10-16 that who defined; null when none.
const uint8_t *display_font(const requester *who, int font, int *w, int *h, int *first, int *count);
int display_font_count();
int display_font_set(int font, const uint8_t *addr, requester *owner);
// Removes who's entries from the user font table.
void display_font_release(requester *who);
// Returns the final pen x, or -1 when the font is not found.
int display_gfx_text(const requester *who, int x, int y, int font, int scale, int fc, int bc, const uint8_t *s, int len,
                     int orient);

// ---- scrolling, copy and merge -----------------------------------------------------

int display_gfx_scroll(int rows, int fillc);
int display_gfx_scroll2(int dx, int dy, int fillc); // fillc -1 keep, -2 wrap
void display_reverse_rows(uint8_t *base, int stride, int a, int b);
int display_fb_copy(requester *who, int src, int dst);
int display_fb_merge(requester *who, int colour);

// ---- shared by the engine's files ----------------------------------------------------

int display_width(gexp ex);
int display_bpp(gexp ex);
int display_cur_bpp();
int display_physmask(gexp ex);
uint32_t display_rgb332_to_888(uint8_t c);
uint8_t *display_fb_buf(int which);
int display_fb_have(int which);
int display_fb_selected();
void display_fb_set_sel(int which);
int display_area_rows();   // 480 in the console
int display_area_stride(); // 80 in the console
// Fill byte of colour index c: both nibbles, or all bits.
uint8_t display_fill_byte(int c);

// ---- host hooks ------------------------------------------------------------------------

// The video hardware as the engine drives it. A null member does nothing
// (prepare returns 0, fb2_ok and fb3_ok return 1), as on a host without the
// Rookwell's video chip.
struct display_hooks {
    int (*mode_prepare)(int raster); // 1 if the raster kind changed
    void (*mode_tables)(gexp ex);
    void (*mode_handover)(gexp ex, int raster);
    void (*mode_finish)(int rebuild);
    void (*palette_changed)(gexp ex);
    void (*wait_vblank)();
    void (*stack_check)();
    void (*console_gfx)(int active);
    int (*fb2_ok)();
    int (*fb3_ok)();
};

// Sets the hooks and the power-on display memory: console ink light grey on
// black, all three buffers clear. Modes, palettes and ownership stay.
void display_init(const display_hooks &hooks);
