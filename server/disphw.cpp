// The display hardware layer as the server needs it: display memory set up
// once, the raster kind kept for the frame tick, and the video hooks of the
// Rookwell's display code, which have nothing to do on a host.
#include "disphw.h"

#include <cstring>

#include "../device/display.h"

namespace {
int raster_kind = 0; // 0: 640 x 480 raster, 1: 1024 x 768
}

void disphw_init() {
    std::memset(disp_tile_fg, 0xB6, sizeof disp_tile_fg); // light grey ink
    std::memset(disp_tile_bg, 0x00, sizeof disp_tile_bg);
    std::memset(disp_fb, 0, sizeof disp_fb);
    std::memset(disp_fb2, 0, sizeof disp_fb2);
    std::memset(disp_fb3, 0, sizeof disp_fb3);
}

int disphw_raster() { return raster_kind; }

int disp_hw_mode_prepare(int r) {
    int changed = r != raster_kind;
    raster_kind = r;
    return changed;
}

void disp_hw_mode_tables(gexp) {}
void disp_hw_mode_handover(gexp, int) {}
void disp_hw_mode_finish(int) {}
void disp_hw_palette_changed(gexp) {}
void display_wait_vblank() {}
void display_stack_check() {}
void console_gfx(int) {}
int display_fb2_ok() { return 1; }
int display_fb3_ok() { return 1; }
p_tab *disp_who_parent(p_tab *who) { return who ? who->p_pptr : nullptr; }
