// One pixel of an X window, read back from the X server: what a camera on
// the screen would see there. Include it after the test framework: the X
// headers' macros clash with its names.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace rk6test {

// 0xRRGGBB at (x, y) of window w; ~0 when it cannot be read.
inline unsigned long window_pixel(Display *d, unsigned long w, int x, int y) {
    XImage *im = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!im) return ~0ul;
    const unsigned long p = XGetPixel(im, 0, 0) & 0xFFFFFF;
    XDestroyImage(im);
    return p;
}

} // namespace rk6test
