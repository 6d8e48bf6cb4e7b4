// What the two files of the X11 window layer share: window_x11.cpp opens
// the display and the window and runs their events, window_x11_picture.cpp
// takes the pictures into the window. Both run on the presenter thread only.
#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

#include <cstdint>

namespace x11 {

// ---- the display and the window (window_x11.cpp) ----

extern Display *dpy;
extern Visual *vis;
extern int depth;
extern Window win;
extern GC gc;
extern int ww, wh; // the window's size, as last configured or asked for

extern bool shm_offered; // cleared for good when the X server refuses an attach

// The X server scales the picture when it offers RENDER with transforms and
// filters: the picture goes into a pixmap of its own size, and the window
// gets it scaled from there, so what a frame costs here does not grow with
// the window. Cleared for good when the server refuses what that needs.
extern bool render_ok;
extern bool render_pad; // RENDER repeats edge pixels outward (version 0.10 on)
extern XRenderPictFormat *win_format;
extern Picture win_pict;

extern int x_error; // last protocol error code, 0 = none since reset
extern bool lost;   // the connection to the display broke

// ---- the picture (window_x11_picture.cpp) ----

extern bool placed; // fit and its scaling suit the window's present size and the picture's

// Takes a w x h picture into the window: only the rows that changed since
// the last one travel, and the window shows them fitted to its size.
void show_frame(const uint32_t *buf, int w, int h);
// Shows the whole picture again (exposed, or the window took a new size).
void show_again();
// Releases the pictures and pixmaps and the window's RENDER picture.
void drop_pictures();

} // namespace x11
