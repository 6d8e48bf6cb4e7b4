// The display hardware layer as the server needs it: the engine's hooks,
// of which only the raster kind matters on a host (it sets the frame
// period); the rest of the Rookwell's video work has no host counterpart.
#include "disphw.h"

#include "../device/display.h"

namespace {

int raster_kind = 0; // 0: 640 x 480 raster, 1: 1024 x 768

int mode_prepare(int r) {
    int changed = r != raster_kind;
    raster_kind = r;
    return changed;
}

} // namespace

void disphw_init() {
    display_hooks h{};
    h.mode_prepare = mode_prepare;
    display_init(h);
}

int disphw_raster() { return raster_kind; }
