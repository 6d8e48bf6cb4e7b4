// Window layer on plain Xlib. One display connection and one window, both
// owned by the presenter thread: nothing here is called from elsewhere, so
// Xlib runs without its own locking.
//
// The picture goes to the X server through a shared memory segment when the
// display offers one (a copy into the segment and one round trip per frame),
// otherwise through the socket with XPutImage; on a display other than
// 24-bit (16 or 30 bits, say) each changed row is converted on the way, at
// full range. Key events become window key codes by the key's position (its
// XKB key name), so the host's layout does not stand between the key and
// the Rookwell's; keys without a known position fall back to their
// unshifted keysym. Typed text goes through the
// built-in input method (XMODIFIERS "@im=none", so no external one is
// involved) and reaches the keyboard as Unicode code points.
#include "window.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "keyboard.h"
#include "keynames.h"

namespace {

// ---- X keysym to window key code ----

struct keysym_key {
    unsigned long keysym;
    int key;
};

// Keys outside the letter and digit ranges. Keypad keys appear twice: by the
// symbol they have with Num Lock on (looked up first) and by the cursor
// symbol they have without it, so the key code does not depend on Num Lock;
// the decoder keeps its own Num Lock state.
constexpr keysym_key kKeysyms[] = {
    {XK_space, 32},          {XK_apostrophe, 39},    {XK_comma, 44},          {XK_minus, 45},
    {XK_period, 46},         {XK_slash, 47},         {XK_semicolon, 59},      {XK_equal, 61},
    {XK_bracketleft, 91},    {XK_backslash, 92},     {XK_bracketright, 93},   {XK_grave, 96},
    {XK_less, 161}, // the extra key beside left Shift on 105-key keyboards
    {XK_Escape, 256},        {XK_Return, 257},       {XK_Tab, 258},           {XK_ISO_Left_Tab, 258},
    {XK_BackSpace, 259},     {XK_Insert, 260},       {XK_Delete, 261},        {XK_Right, 262},
    {XK_Left, 263},          {XK_Down, 264},         {XK_Up, 265},            {XK_Prior, 266},
    {XK_Next, 267},          {XK_Home, 268},         {XK_End, 269},           {XK_Caps_Lock, 280},
    {XK_Scroll_Lock, 281},   {XK_Num_Lock, 282},     {XK_Print, 283},         {XK_Pause, 284},
    {XK_KP_0, 320},          {XK_KP_1, 321},         {XK_KP_2, 322},          {XK_KP_3, 323},
    {XK_KP_4, 324},          {XK_KP_5, 325},         {XK_KP_6, 326},          {XK_KP_7, 327},
    {XK_KP_8, 328},          {XK_KP_9, 329},         {XK_KP_Decimal, 330},    {XK_KP_Separator, 330},
    {XK_KP_Divide, 331},     {XK_KP_Multiply, 332},  {XK_KP_Subtract, 333},   {XK_KP_Add, 334},
    {XK_KP_Enter, 335},      {XK_KP_Equal, 336},
    {XK_KP_Insert, 320},     {XK_KP_End, 321},       {XK_KP_Down, 322},       {XK_KP_Next, 323},
    {XK_KP_Left, 324},       {XK_KP_Begin, 325},     {XK_KP_Right, 326},      {XK_KP_Home, 327},
    {XK_KP_Up, 328},         {XK_KP_Prior, 329},     {XK_KP_Delete, 330},
    {XK_Shift_L, 340},       {XK_Control_L, 341},    {XK_Alt_L, 342},         {XK_Meta_L, 342},
    {XK_Super_L, 343},       {XK_Shift_R, 344},      {XK_Control_R, 345},     {XK_Alt_R, 346},
    {XK_Meta_R, 346},        {XK_ISO_Level3_Shift, 346}, {XK_Mode_switch, 346}, {XK_Super_R, 347},
    {XK_Menu, 348},
};

constexpr int KEY_F1 = 290, N_FKEYS = 25; // F1 .. F25 are 290 .. 314

// ---- display, window and picture ----

void x11_title(const char *t);

Display *dpy = nullptr;
Visual *vis = nullptr;
int depth = 0;
Colormap cmap = 0; // ours when the visual is not the default one
Window win = 0;
GC gc = nullptr;
int ww = 0, wh = 0; // the window's size, as last configured or asked for
int pw = 0, ph = 0; // the size of the pictures it shows (x11_open)
Atom wm_protocols, wm_delete, net_wm_name, utf8_string, net_wm_state, net_wm_state_fullscreen,
    net_wm_state_max_vert, net_wm_state_max_horz;
XIM xim = nullptr;
XIC xic = nullptr;
key_positions key_at; // window key of each keycode by position, -1 = none
win_held_keys held;    // released when the window loses focus

// Below this the picture would be too small to read.
constexpr int MIN_WINDOW_W = 320, MIN_WINDOW_H = 240;

bool shm_offered = false; // cleared for good when the X server refuses an attach

// An image in the window's pixel format, in a shared segment if it could be.
struct ximage {
    XImage *im = nullptr;
    XShmSegmentInfo shm{};
    bool in_shm = false;
};
ximage pic;              // the last picture, at its own size
ximage view;             // that picture fitted into the window, when the X server cannot scale
bool have_frame = false; // pic holds a picture worth repainting
bool placed = false;     // fit and its scaling suit the window's present size and pic's
bool view_ready = false; // view holds pic fitted to the window's present size
bool repaint = false;    // events asked for the picture to be shown again

// The X server scales the picture when it offers RENDER with transforms and
// filters: the picture goes into a pixmap of its own size, and the window
// gets it scaled from there, so what a frame costs here does not grow with
// the window. Cleared for good when the server refuses what that needs.
bool render_ok = false;
bool render_pad = false; // RENDER repeats edge pixels outward (version 0.10 on)
XRenderPictFormat *win_format = nullptr;
Picture win_pict = 0;
// A pixmap of the window's depth with its picture, and their size.
struct xpixmap {
    Pixmap pm = 0;
    Picture pict = 0;
    int w = 0, h = 0;
};
xpixmap raster_pm; // the picture as it comes
xpixmap sharp_pm;  // sharp: the picture by a whole multiple, smoothed into the window from there
std::atomic<uint64_t> rows_sent{0}; // picture rows uploaded, over the layer's life

int x_error = 0;   // last protocol error code, 0 = none since reset
bool lost = false; // the connection to the display broke

int on_x_error(Display *, XErrorEvent *e) {
    x_error = e->error_code;
    return 0;
}

// Xlib's default reaction to a broken connection ends the process; here it
// only marks the connection lost, and the layer reports the window gone.
int on_io_error(Display *) { return 0; }
void on_io_exit(Display *, void *) { lost = true; }

// How the picture's 0x00RRGGBB pixels become the window's, for any
// TrueColor visual: each 8-bit channel through a table to its place in the
// pixel, its value spread over all the channel's bits by repeating it (so
// white is all ones at every depth, 1023 in a 10-bit channel), and the bits
// of the depth that no channel holds (an alpha channel) all set.
struct pixel_format {
    std::array<uint32_t, 256> r{}, g{}, b{};
    uint32_t fill = 0;
    int bytes = 0;       // per pixel, 2 or 4; 0: any other layout, through XPutPixel
    bool swap = false;   // the X server's byte order is not this machine's
    bool native = false; // 0x00RRGGBB as it is: rows are copied, not converted
};

// One 8-bit channel value in the channel of this mask.
uint32_t channel_value(uint32_t v8, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0, bits = 0;
    while (!(mask & 1)) {
        mask >>= 1;
        shift++;
    }
    while (mask & 1) {
        mask >>= 1;
        bits++;
    }
    uint64_t v = v8;
    int have = 8;
    for (; have < bits; have += 8) v = v << 8 | v8; // 0xAB in 10 bits: 0xAB << 2 | 0xAB >> 6
    return static_cast<uint32_t>((v >> (have - bits)) << shift);
}

pixel_format format_of(const XImage *im, int image_depth) {
    constexpr int native_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst;
    pixel_format f;
    for (uint32_t v = 0; v < 256; v++) {
        f.r[v] = channel_value(v, im->red_mask);
        f.g[v] = channel_value(v, im->green_mask);
        f.b[v] = channel_value(v, im->blue_mask);
    }
    const uint64_t all = image_depth >= 32 ? 0xFFFFFFFFu : (uint64_t{1} << image_depth) - 1;
    f.fill = static_cast<uint32_t>(all & ~(im->red_mask | im->green_mask | im->blue_mask));
    if (im->bits_per_pixel == 32 || im->bits_per_pixel == 16) f.bytes = im->bits_per_pixel / 8;
    f.swap = im->byte_order != native_order;
    f.native = f.bytes == 4 && !f.swap && !f.fill && im->red_mask == 0xFF0000 && im->green_mask == 0xFF00 &&
               im->blue_mask == 0xFF;
    return f;
}

pixel_format fmt; // of pic, set when pic is made

// Row y of the picture, w pixels, into row y of an image of format f.
void convert_row(const pixel_format &f, XImage *im, int y, const uint32_t *src, int w) {
    char *dst = im->data + static_cast<size_t>(y) * im->bytes_per_line;
    auto pixel = [&f](uint32_t c) { return f.r[c >> 16 & 0xFF] | f.g[c >> 8 & 0xFF] | f.b[c & 0xFF] | f.fill; };
    if (f.bytes == 4) {
        auto *o = reinterpret_cast<uint32_t *>(dst);
        for (int x = 0; x < w; x++) {
            const uint32_t p = pixel(src[x]);
            o[x] = f.swap ? __builtin_bswap32(p) : p;
        }
    } else if (f.bytes == 2) {
        auto *o = reinterpret_cast<uint16_t *>(dst);
        for (int x = 0; x < w; x++) {
            const auto p = static_cast<uint16_t>(pixel(src[x]));
            o[x] = f.swap ? __builtin_bswap16(p) : p;
        }
    } else {
        for (int x = 0; x < w; x++) XPutPixel(im, x, y, pixel(src[x]));
    }
}

void free_image(ximage &x) {
    if (x.im) {
        if (x.in_shm) {
            XShmDetach(dpy, &x.shm);
            shmdt(x.shm.shmaddr);
            x.im->data = nullptr; // not ours to free
        }
        XDestroyImage(x.im); // frees a malloc'd picture with it
    }
    x = {};
    if (&x == &pic) have_frame = placed = false;
    view_ready = false;
}

int shm_refusals = 0; // segments still to be refused as a full system would (win_x11_refuse_shm)

// A segment of n bytes; -1 (errno set) when the system has none to give.
int new_segment(size_t n) {
    if (shm_refusals > 0) {
        shm_refusals--;
        errno = ENOSPC;
        return -1;
    }
    return shmget(IPC_PRIVATE, n, IPC_CREAT | 0600);
}

// An image of w x h in the window's format in a shared segment. A local
// shortage (no segment or no mapping to be had now) only fails this image;
// an X server that refuses the attach (on another host, or in another IPC
// namespace) turns shared memory off for the window's life.
bool make_shm_image(ximage &x, int w, int h) {
    XImage *im = XShmCreateImage(dpy, vis, static_cast<unsigned>(depth), ZPixmap, nullptr, &x.shm,
                                 static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!im) return false;
    XShmSegmentInfo &shm = x.shm;
    bool attached = false;
    shm.shmid = new_segment(static_cast<size_t>(im->bytes_per_line) * im->height);
    if (shm.shmid >= 0) {
        void *p = shmat(shm.shmid, nullptr, 0);
        if (p != reinterpret_cast<void *>(-1)) {
            shm.shmaddr = im->data = static_cast<char *>(p);
            shm.readOnly = False;
            // The X server's refusal comes as an error, not a failed call.
            x_error = 0;
            attached = XShmAttach(dpy, &shm) && (XSync(dpy, False), x_error == 0) && !lost;
            if (!attached) {
                shm_offered = false;
                shmdt(p);
            }
        }
        // Removed now, the segment lives until both sides detach.
        shmctl(shm.shmid, IPC_RMID, nullptr);
    }
    if (attached) {
        x.im = im;
        x.in_shm = true;
        return true;
    }
    im->data = nullptr;
    XDestroyImage(im);
    x.shm = {};
    return false;
}

// An image of w x h in the window's format, in a shared segment if possible.
bool make_image(ximage &x, int w, int h) {
    free_image(x);
    if (shm_offered && make_shm_image(x, w, h)) return true;
    XImage *im = XCreateImage(dpy, vis, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), 32, 0);
    if (!im) return false;
    im->data = static_cast<char *>(std::malloc(static_cast<size_t>(im->bytes_per_line) * im->height));
    if (!im->data) {
        XDestroyImage(im);
        return false;
    }
    x.im = im;
    return true;
}

// Rows y0 .. y1 - 1 of the image that changed; empty when y0 == y1.
struct band {
    int y0, y1;
};

// The picture pic last took, for formats that are converted (pic itself
// holds it for the native one): rows are compared with it, not with pic.
std::vector<uint32_t> last_pic;

// Copies the picture into pic, converting it to the window's format where
// that differs. Each row is compared with the last picture's first, so only
// the band of rows that changed since the last frame needs to travel to the
// X server.
band fill_image(const uint32_t *buf, int w, int h) {
    XImage *img = pic.im;
    band b{h, 0};
    const size_t row_bytes = static_cast<size_t>(w) * 4;
    if (!fmt.native) last_pic.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) {
        const uint32_t *src = buf + static_cast<size_t>(y) * w;
        if (fmt.native) {
            char *dst = img->data + static_cast<size_t>(y) * img->bytes_per_line;
            if (have_frame && std::memcmp(dst, src, row_bytes) == 0) continue;
            std::memcpy(dst, src, row_bytes);
        } else {
            uint32_t *seen = last_pic.data() + static_cast<size_t>(y) * w;
            if (have_frame && std::memcmp(seen, src, row_bytes) == 0) continue;
            std::memcpy(seen, src, row_bytes);
            convert_row(fmt, img, y, src, w);
        }
        if (b.y0 == h) b.y0 = y;
        b.y1 = y + 1;
    }
    return b.y0 < b.y1 ? b : band{0, 0};
}

// ---- where the picture goes in the window ----

win_rect fit{}; // the picture's place in the window

// Rows y0 .. y1 - 1 of an image of `from` rows reach these rows of it
// drawn `to` rows high; `more` source rows each side count too (a smooth
// step reads the next row), and one more window row each side keeps
// rounding from leaving a row behind.
band reach(band rows, int from, int to, int more) {
    const int64_t y0 = std::max(0, rows.y0 - more), y1 = std::min(from, rows.y1 + more);
    return {static_cast<int>(std::max<int64_t>(0, y0 * to / from - 1)),
            static_cast<int>(std::min<int64_t>(to, (y1 * to + from - 1) / from + 1))};
}

// Sends rows y0 .. y1 - 1 of the image to (dx, dy + y0) of a drawable.
void put_rows(const ximage &x, Drawable to, band rows, int dx, int dy) {
    if (rows.y0 >= rows.y1) return;
    const auto w = static_cast<unsigned>(x.im->width), h = static_cast<unsigned>(rows.y1 - rows.y0);
    rows_sent.fetch_add(h, std::memory_order_relaxed);
    if (x.in_shm)
        XShmPutImage(dpy, to, gc, x.im, 0, rows.y0, dx, dy + rows.y0, w, h, False);
    else
        XPutImage(dpy, to, gc, x.im, 0, rows.y0, dx, dy + rows.y0, w, h);
}

// The bars around the picture, black. Painted when the window takes a new
// size or is exposed, not with every frame.
void paint_bars() {
    XRectangle r[4];
    int n = 0;
    auto add = [&](int x, int y, int w, int h) {
        if (w > 0 && h > 0)
            r[n++] = {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w),
                      static_cast<unsigned short>(h)};
    };
    add(0, 0, ww, fit.y);
    add(0, fit.y + fit.h, ww, wh - fit.y - fit.h);
    add(0, fit.y, fit.x, fit.h);
    add(fit.x + fit.w, fit.y, ww - fit.x - fit.w, fit.h);
    XSetForeground(dpy, gc, 0); // black in every TrueColor visual
    if (n) XFillRectangles(dpy, win, gc, r, n);
}

// ---- scaled by the X server ----

void free_pixmap(xpixmap &p) {
    if (p.pict) XRenderFreePicture(dpy, p.pict);
    if (p.pm) XFreePixmap(dpy, p.pm);
    p = {};
}

void make_pixmap(xpixmap &p, int w, int h) {
    if (p.pm && p.w == w && p.h == h) return;
    free_pixmap(p);
    p.pm = XCreatePixmap(dpy, win, static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(depth));
    XRenderPictureAttributes a{};
    a.repeat = render_pad ? RepeatPad : RepeatNone; // a smooth step at the edge reads the edge again
    p.pict = XRenderCreatePicture(dpy, p.pm, win_format, CPRepeat, &a);
    p.w = w;
    p.h = h;
}

// Makes p show `from` pixels on every `to`, both ways, sampled by filter.
// The ratio is an affine matrix entry, from / to in 16.16 fixed point,
// rounded once: a projective matrix could hold the two sizes themselves,
// but X servers that render in software have fast paths for affine
// transforms only, and a projective one costs them several times the
// frame. The rounding moves the k * w samples of a row by under
// k * w / 2^17 of a pixel, while at a whole ratio k every sample lies at
// least 1 / 2k from a pixel's edge: up to 10 times 640 pixels and 8 times
// 1024 every window pixel shows the pixel exact arithmetic gives it.
void set_scale(Picture p, int from, int to, const char *filter) {
    XTransform t{};
    t.matrix[0][0] = t.matrix[1][1] = static_cast<XFixed>((int64_t{from} * 65536 + to / 2) / to);
    t.matrix[2][2] = XDoubleToFixed(1);
    XRenderSetPictureTransform(dpy, p, &t);
    XRenderSetPictureFilter(dpy, p, filter, nullptr, 0);
}

// Prepares the pixmaps and transforms that take pic into fit. False when
// the X server refuses them.
bool render_setup() {
    const int w = pic.im->width, h = pic.im->height;
    free_pixmap(sharp_pm);
    if (fit.w == w) { // drawn as it is, straight into the window
        free_pixmap(raster_pm);
        return true;
    }
    x_error = 0;
    make_pixmap(raster_pm, w, h);
    const bool smooth = win_opts().scaling == WIN_SCALING_SHARP && fit.w % w != 0;
    const int k = (fit.w + w - 1) / w; // the whole multiple at or above the fitted size
    if (smooth && k > 1) {
        // Nearest up by k, then one smooth step down to the fitted size:
        // every Rookwell pixel as large as the next, each edge soft over
        // one window pixel at most.
        make_pixmap(sharp_pm, k * w, k * h);
        set_scale(raster_pm.pict, w, k * w, FilterNearest);
        set_scale(sharp_pm.pict, k * w, fit.w, FilterBilinear);
    } else {
        set_scale(raster_pm.pict, w, fit.w, smooth ? FilterBilinear : FilterNearest);
    }
    XSync(dpy, False);
    if (x_error == 0 && !lost) return true;
    free_pixmap(sharp_pm);
    free_pixmap(raster_pm);
    return false;
}

// Composites the rows of p that fall on these rows of fit into the window.
void composite_rows(Picture p, band rows) {
    if (rows.y0 < rows.y1)
        XRenderComposite(dpy, PictOpSrc, p, None, win_pict, 0, rows.y0, 0, 0, fit.x, fit.y + rows.y0,
                         static_cast<unsigned>(fit.w), static_cast<unsigned>(rows.y1 - rows.y0));
}

// Uploads rows of pic at its own size and has the X server draw the window
// rows they cover.
void render_rows(band rows) {
    const int h = pic.im->height;
    put_rows(pic, raster_pm.pm, rows, 0, 0);
    if (sharp_pm.pm) {
        const int k = sharp_pm.h / h;
        const band big{rows.y0 * k, rows.y1 * k};
        XRenderComposite(dpy, PictOpSrc, raster_pm.pict, None, sharp_pm.pict, 0, big.y0, 0, 0, 0, big.y0,
                         static_cast<unsigned>(sharp_pm.w), static_cast<unsigned>(big.y1 - big.y0));
        composite_rows(sharp_pm.pict, reach(big, sharp_pm.h, fit.h, 1));
    } else {
        composite_rows(raster_pm.pict, reach(rows, h, fit.h, win_opts().scaling == WIN_SCALING_SHARP ? 1 : 0));
    }
}

// ---- scaled here, when the X server cannot ----

// The picture's column for every column of the fitted picture, and its row
// for every row: nearest neighbour, by the centre of each window pixel. At a
// whole-number ratio k this is exactly x / k, so such sizes are pixel-exact.
std::vector<int> fit_col, fit_row;

void source_map(std::vector<int> &map, int fitted, int source) {
    map.resize(static_cast<size_t>(fitted));
    for (int i = 0; i < fitted; i++)
        map[static_cast<size_t>(i)] = static_cast<int>((2 * int64_t{i} + 1) * source / (2 * int64_t{fitted}));
}

// Fits rows y0 .. y1 - 1 of pic into view; the rows of view they cover.
// Only the part of fit inside view is written: a window smaller than one
// step of the picture's aspect still has the picture placed at that step,
// centred, and cut by the window's edges.
band fit_rows(band src) {
    XImage *from = pic.im, *to = view.im;
    const int x0 = std::max(0, -fit.x), x1 = std::min(fit.w, to->width - fit.x);
    const int ry0 = std::max(0, -fit.y), ry1 = std::min(fit.h, to->height - fit.y);
    if (x0 >= x1 || ry0 >= ry1) return {0, 0};
    const auto first = std::lower_bound(fit_row.begin() + ry0, fit_row.begin() + ry1, src.y0);
    const auto last = std::lower_bound(first, fit_row.begin() + ry1, src.y1);
    const int y0 = static_cast<int>(first - fit_row.begin()), y1 = static_cast<int>(last - fit_row.begin());
    const size_t line = static_cast<size_t>(to->bytes_per_line);
    for (int y = y0; y < y1; y++) {
        char *out = to->data + static_cast<size_t>(fit.y + y) * line;
        const int sy = fit_row[static_cast<size_t>(y)];
        if (y > y0 && sy == fit_row[static_cast<size_t>(y) - 1]) {
            // The bars are black in both rows, so the whole row may be copied.
            std::memcpy(out, out - line, line);
            continue;
        }
        const char *in_row = from->data + static_cast<size_t>(sy) * from->bytes_per_line;
        if (to->bits_per_pixel == 32) { // both images have the window's format
            const auto *in = reinterpret_cast<const uint32_t *>(in_row);
            auto *o = reinterpret_cast<uint32_t *>(out);
            for (int x = x0; x < x1; x++) o[fit.x + x] = in[fit_col[static_cast<size_t>(x)]];
        } else if (to->bits_per_pixel == 16) {
            const auto *in = reinterpret_cast<const uint16_t *>(in_row);
            auto *o = reinterpret_cast<uint16_t *>(out);
            for (int x = x0; x < x1; x++) o[fit.x + x] = in[fit_col[static_cast<size_t>(x)]];
        } else {
            for (int x = x0; x < x1; x++)
                XPutPixel(to, fit.x + x, fit.y + y, XGetPixel(from, fit_col[static_cast<size_t>(x)], sy));
        }
    }
    return y0 < y1 ? band{fit.y + y0, fit.y + y1} : band{0, 0};
}

// Makes view hold the whole picture fitted to the window. False when it
// cannot have the memory.
bool fit_view() {
    if (!view.im || view.im->width != ww || view.im->height != wh)
        if (!make_image(view, ww, wh)) return false;
    source_map(fit_col, fit.w, pic.im->width);
    source_map(fit_row, fit.h, pic.im->height);
    std::memset(view.im->data, 0, static_cast<size_t>(view.im->bytes_per_line) * view.im->height); // black
    fit_rows({0, pic.im->height});
    view_ready = true;
    return true;
}

// ---- showing a frame ----

// Shows the rows of pic that changed (all of them when `all`) and waits
// until the X server has taken them, so that the shared segment may be
// written again and a slow display slows only this thread.
void show_rows(band rows, bool all = false) {
    const int w = pic.im->width, h = pic.im->height;
    if (!placed) {
        fit = win_place(ww, wh, w, h, win_opts().scaling);
        if (render_ok && !render_setup()) render_ok = false;
        view_ready = false;
        placed = true;
        all = true;
    }
    if (all) rows = {0, h};
    if (rows.y0 >= rows.y1) return;
    if (fit.w == w && fit.h == h) { // its own size: nothing to scale
        if (view.im) free_image(view);
        if (all) paint_bars();
        put_rows(pic, win, rows, fit.x, fit.y);
    } else if (render_ok) {
        if (all) paint_bars();
        render_rows(rows);
    } else if (view_ready && !all) {
        put_rows(view, win, fit_rows(rows), 0, 0);
    } else if (view_ready || fit_view()) {
        put_rows(view, win, {0, wh}, 0, 0);
    } else {
        put_rows(pic, win, rows, 0, 0); // no memory to fit it: unscaled beats nothing
    }
    XSync(dpy, False);
}

// Shows the whole picture again (exposed, or the window took a new size).
void show_again() {
    if (have_frame) show_rows({0, pic.im->height}, true);
}

// Window key code of a key event: by the key's position where it has one
// the table knows; otherwise the keypad by its Num Lock symbol and every
// other key by its symbol without modifiers.
int key_of_event(XKeyEvent *e) {
    if (e->keycode < key_at.size() && key_at[e->keycode] != WIN_KEY_UNKNOWN) return key_at[e->keycode];
    const KeySym numlocked = XLookupKeysym(e, 1);
    if (win_keysym_is_keypad_number(numlocked)) return win_key_of_keysym(numlocked);
    return win_key_of_keysym(XLookupKeysym(e, 0));
}

// True when the event's keysym is one the key gives beyond Shift in the
// active group, that is, with the host's AltGr (or another level key).
bool beyond_shift(XKeyEvent *e) {
    char text[8];
    KeySym ks = NoSymbol;
    XLookupString(e, text, sizeof text, &ks, nullptr);
    if (ks == NoSymbol) return false;
    const auto kc = static_cast<KeyCode>(e->keycode);
    const int group = XkbGroupForCoreState(e->state);
    return ks != XkbKeycodeToKeysym(dpy, kc, group, 0) && ks != XkbKeycodeToKeysym(dpy, kc, group, 1);
}

void put_utf8_chars(const char *s, int n) {
    for (int i = 0; i < n;) {
        const auto b = static_cast<unsigned char>(s[i]);
        int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > n) return; // not UTF-8 after all
        uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (int k = 1; k < len; k++) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return;
            cp = cp << 6 | (c & 0x3F);
        }
        i += len;
        win_type(cp);
    }
}

// Text typed by a key press, as code points.
void typed_chars(XKeyEvent *e) {
    char text[64];
    KeySym ks = NoSymbol;
    if (xic) {
        Status st = 0;
        const int n = Xutf8LookupString(xic, e, text, sizeof text, &ks, &st);
        if (st == XLookupChars || st == XLookupBoth) put_utf8_chars(text, n);
        return;
    }
    // No input method: the keysym itself names the character for Latin-1
    // and for the keysyms that carry a Unicode value.
    XLookupString(e, text, sizeof text, &ks, nullptr);
    if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF))
        keyboard_char(static_cast<uint32_t>(ks));
    else if ((ks & 0xFF000000) == 0x01000000 && (ks & 0xFFFFFF) >= 0xA0 && (ks & 0xFFFFFF) <= 0x10FFFF)
        keyboard_char(static_cast<uint32_t>(ks & 0xFFFFFF));
}

enum class ev_result { on, gone };

ev_result handle(XEvent &ev) {
    // The input method sees every event first; a key press it keeps (part
    // of a compose sequence) still counts as a key, but types nothing yet.
    const bool filtered = XFilterEvent(&ev, None);
    if (ev.type == MappingNotify) { // names no window
        XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.xmapping.request == MappingKeyboard) key_positions_load(dpy, key_at);
        return ev_result::on;
    }
    if (ev.xany.window != win) return ev_result::on; // left over from a replaced window
    switch (ev.type) {
    case KeyPress:
    case KeyRelease: {
        const bool pressed = ev.type == KeyPress;
        // Keycode 0 is text the input method composed, with no key behind it.
        if (ev.xkey.keycode != 0) {
            win_key_event(held, ev.xkey.keycode, key_of_event(&ev.xkey), pressed, beyond_shift(&ev.xkey));
        }
        if (pressed && !filtered) typed_chars(&ev.xkey);
        break;
    }
    case FocusIn:
        if (xic) XSetICFocus(xic);
        break;
    case FocusOut:
        if (ev.xfocus.detail == NotifyInferior) break;
        if (xic) XUnsetICFocus(xic);
        win_release_held(held);
        break;
    case Expose:
        if (ev.xexpose.count == 0) repaint = true;
        break;
    case ConfigureNotify:
        if (ev.xconfigure.window == win && (ev.xconfigure.width != ww || ev.xconfigure.height != wh)) {
            ww = ev.xconfigure.width;
            wh = ev.xconfigure.height;
            placed = false;
            repaint = true;
        }
        break;
    case ClientMessage:
        if (ev.xclient.message_type == wm_protocols && ev.xclient.format == 32 &&
            static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete)
            return ev_result::gone;
        break;
    case DestroyNotify:
        if (ev.xdestroywindow.window == win) {
            win = 0; // already gone: nothing to destroy
            return ev_result::gone;
        }
        break;
    default:
        break;
    }
    return ev_result::on;
}

// Drops the window and what belongs to it; the display stays open. After a
// lost connection the calls still release Xlib's memory; what they would
// send fails quietly through the handlers above.
void drop_window() {
    free_image(view);
    free_image(pic);
    free_pixmap(sharp_pm);
    free_pixmap(raster_pm);
    if (win_pict) XRenderFreePicture(dpy, win_pict);
    win_pict = 0;
    if (xic) XDestroyIC(xic);
    xic = nullptr;
    if (gc) XFreeGC(dpy, gc);
    gc = nullptr;
    if (win) {
        XSelectInput(dpy, win, NoEventMask); // no DestroyNotify for a window we drop
        XDestroyWindow(dpy, win);
        XFlush(dpy);
    }
    win = 0;
    ww = wh = pw = ph = 0;
    repaint = false;
    win_forget_held(held);
}

void drop_display() {
    drop_window();
    if (!dpy) return;
    if (xim) XCloseIM(xim);
    if (cmap) XFreeColormap(dpy, cmap);
    XCloseDisplay(dpy);
    xim = nullptr;
    cmap = 0;
    dpy = nullptr;
}

// A TrueColor visual of 15 to 32 bits, preferably the default one; false
// when the display has none (as one with only 8-bit visuals).
bool usable_visual(Display *d, XVisualInfo &vi) {
    const int scr = DefaultScreen(d);
    Visual *v = DefaultVisual(d, scr);
    if (v->c_class == TrueColor && DefaultDepth(d, scr) >= 15 && DefaultDepth(d, scr) <= 32) {
        vi = {};
        vi.visual = v;
        vi.visualid = XVisualIDFromVisual(v);
        vi.depth = DefaultDepth(d, scr);
        return true;
    }
    // Depth 32 last: its alpha channel would make the black bars clear
    // under a compositing window manager.
    for (int want : {24, 30, 16, 15, 32})
        if (XMatchVisualInfo(d, scr, want, TrueColor, &vi)) return true;
    return false;
}

bool open_display() {
    win_use_builtin_input_method();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
    lost = false;
    dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
    const int scr = DefaultScreen(dpy);

    XVisualInfo vi;
    if (!usable_visual(dpy, vi)) {
        XCloseDisplay(dpy);
        dpy = nullptr;
        return false;
    }
    vis = vi.visual;
    depth = vi.depth;
    if (vis != DefaultVisual(dpy, scr)) cmap = XCreateColormap(dpy, RootWindow(dpy, scr), vis, AllocNone);

    wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    utf8_string = XInternAtom(dpy, "UTF8_STRING", False);
    net_wm_state = XInternAtom(dpy, "_NET_WM_STATE", False);
    net_wm_state_fullscreen = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
    net_wm_state_max_vert = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    net_wm_state_max_horz = XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False);

    // Held keys then repeat as presses without releases in between.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    keyboard_host_repeats_paired(!supported);

    shm_offered = XShmQueryExtension(dpy);
    // Transforms and filters came with RENDER 0.6.
    int ev_base = 0, err_base = 0, major = 0, minor = 0;
    render_ok = false;
    if (XRenderQueryExtension(dpy, &ev_base, &err_base) && XRenderQueryVersion(dpy, &major, &minor) &&
        (major > 0 || minor >= 6)) {
        win_format = XRenderFindVisualFormat(dpy, vis);
        render_ok = win_format != nullptr;
        render_pad = major > 0 || minor >= 10;
    }
    key_positions_load(dpy, key_at);

    if (XSetLocaleModifiers("")) xim = XOpenIM(dpy, nullptr, nullptr, nullptr);
    return true;
}

// The 32-bit items of a window property (atoms, cardinals); empty when
// there is no such property of that type.
std::vector<unsigned long> property(Display *d, Window w, Atom name, Atom type) {
    std::vector<unsigned long> items;
    Atom got = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    if (name == None) return items; // an atom nobody made: no window has it
    if (XGetWindowProperty(d, w, name, 0, 1024, False, type, &got, &format, &n, &after, &data) == Success && data &&
        got == type && format == 32) {
        // Format 32 comes as longs, sign-extended where longs are wider:
        // each item is the 32 bits the X server holds (0xFFFFFFFF, not -1).
        const auto *v = reinterpret_cast<const unsigned long *>(data);
        for (unsigned long i = 0; i < n; i++) items.push_back(v[i] & 0xFFFFFFFFul);
    }
    if (data) XFree(data);
    return items;
}

bool has(const std::vector<unsigned long> &items, Atom a) {
    return std::find(items.begin(), items.end(), a) != items.end();
}

// Whether the window manager keeps the window's size: full screen or
// maximised both ways. A window full screen without a window manager keeps
// its own state, so it counts too.
bool size_is_held() {
    const std::vector<unsigned long> st = property(dpy, win, net_wm_state, XA_ATOM);
    return has(st, net_wm_state_fullscreen) || (has(st, net_wm_state_max_vert) && has(st, net_wm_state_max_horz));
}

bool create_window(int w, int h) {
    const int scr = DefaultScreen(dpy);
    const Window root = RootWindow(dpy, scr);
    // Full screen is the window manager's to give. Without one that offers
    // it, the window takes the whole screen itself.
    const bool fullscreen = win_opts().fullscreen;
    if (fullscreen &&
        !has(property(dpy, root, XInternAtom(dpy, "_NET_SUPPORTED", False), XA_ATOM), net_wm_state_fullscreen)) {
        w = DisplayWidth(dpy, scr);
        h = DisplayHeight(dpy, scr);
    }
    XSetWindowAttributes a{};
    a.background_pixel = 0; // black in every TrueColor visual
    a.border_pixel = 0;
    a.colormap = cmap ? cmap : DefaultColormap(dpy, scr);
    a.event_mask = KeyPressMask | KeyReleaseMask | FocusChangeMask | ExposureMask | StructureNotifyMask;
    x_error = 0;
    win = XCreateWindow(dpy, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, depth, InputOutput,
                        vis, CWBackPixel | CWBorderPixel | CWColormap | CWEventMask, &a);
    if (!win) return false;

    // Any size from a readable minimum, any aspect: the picture is fitted.
    XSizeHints *size = XAllocSizeHints();
    if (size) {
        size->flags = PMinSize;
        size->min_width = MIN_WINDOW_W;
        size->min_height = MIN_WINDOW_H;
        XSetWMNormalHints(dpy, win, size);
        XFree(size);
    }
    // Read by the window manager when the window is mapped.
    if (fullscreen)
        XChangeProperty(dpy, win, net_wm_state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&net_wm_state_fullscreen), 1);
    XWMHints *hints = XAllocWMHints();
    if (hints) {
        hints->flags = InputHint | StateHint;
        hints->input = True;
        hints->initial_state = NormalState;
        XSetWMHints(dpy, win, hints);
        XFree(hints);
    }
    XClassHint *cls = XAllocClassHint();
    if (cls) {
        char name[] = "rk6d", klass[] = "Rookwell";
        cls->res_name = name;
        cls->res_class = klass;
        XSetClassHint(dpy, win, cls);
        XFree(cls);
    }
    XSetWMProtocols(dpy, win, &wm_delete, 1);
    gc = XCreateGC(dpy, win, 0, nullptr);
    if (render_ok) win_pict = XRenderCreatePicture(dpy, win, win_format, 0, nullptr);
    ww = w;
    wh = h;
    x11_title("Rookwell");

    if (xim) {
        xic = XCreateIC(xim, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win, XNFocusWindow,
                        win, nullptr);
        long im_events = 0;
        if (xic && !XGetICValues(xic, XNFilterEvents, &im_events, nullptr) && im_events)
            XSelectInput(dpy, win, a.event_mask | im_events);
    }
    XMapWindow(dpy, win);
    XSync(dpy, False);
    return x_error == 0 && !lost;
}

// The end of a window that is gone: everything is released.
int window_gone() {
    drop_display();
    return -1;
}

int run_events() {
    while (!lost && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (handle(ev) == ev_result::gone) return window_gone();
    }
    if (repaint && !lost) {
        repaint = false;
        show_again();
    }
    return lost ? window_gone() : 0;
}

} // namespace

int win_key_of_keysym(unsigned long ks) {
    if (ks >= XK_a && ks <= XK_z) return static_cast<int>(ks - XK_a) + 'A';
    if (ks >= XK_A && ks <= XK_Z) return static_cast<int>(ks - XK_A) + 'A';
    if (ks >= XK_0 && ks <= XK_9) return static_cast<int>(ks - XK_0) + '0';
    if (ks >= XK_F1 && ks < XK_F1 + N_FKEYS) return static_cast<int>(ks - XK_F1) + KEY_F1;
    for (const keysym_key &k : kKeysyms)
        if (k.keysym == ks) return k.key;
    return WIN_KEY_UNKNOWN;
}

bool win_keysym_is_keypad_number(unsigned long ks) {
    return (ks >= XK_KP_0 && ks <= XK_KP_9) || ks == XK_KP_Decimal || ks == XK_KP_Separator;
}

namespace {

int x11_open(int w, int h) {
    const bool sane = win_size_ok(w, h);
    if (sane && win) {
        if (w == pw && h == ph) return 0;
        // The same window takes pictures of the new size, where it is and
        // with the focus it has.
        pw = w;
        ph = h;
        if (!size_is_held()) {
            XResizeWindow(dpy, win, static_cast<unsigned>(w), static_cast<unsigned>(h));
            ww = w; // ahead of the ConfigureNotify, so the next frame needs no fitting
            wh = h;
            placed = false;
        }
        win_keys_reset(held);
        return 0;
    }
    if (!sane || (!dpy && !open_display()) || !create_window(w, h)) {
        drop_display();
        return win_open_failed(w, h);
    }
    pw = w;
    ph = h;
    return 0;
}

int x11_present(const uint32_t *buf, int w, int h) {
    if (!win) return 0;
    if (w > 0 && h > 0 && buf) {
        if ((!pic.im || pic.im->width != w || pic.im->height != h) && make_image(pic, w, h))
            fmt = format_of(pic.im, depth);
        if (pic.im && !lost) {
            const band changed = fill_image(buf, w, h);
            have_frame = true;
            show_rows(changed);
        }
    }
    return run_events();
}

int x11_pump() {
    if (!win) return 0;
    return run_events();
}

void x11_title(const char *t) {
    if (!win || lost || !t) return;
    XStoreName(dpy, win, t);
    XChangeProperty(dpy, win, net_wm_name, utf8_string, 8, PropModeReplace, reinterpret_cast<const unsigned char *>(t),
                    static_cast<int>(std::strlen(t)));
    XFlush(dpy);
}

void x11_close() { drop_display(); }

} // namespace

void win_use_builtin_input_method() {
    // Written only when it differs: other threads may read the environment,
    // and rewriting it is not safe against them.
    const char *mods = std::getenv("XMODIFIERS");
    if (!mods || std::strcmp(mods, "@im=none") != 0) setenv("XMODIFIERS", "@im=none", 1);
}

namespace {

// Why the last probe refused a display that answered.
char refusal[160];

const char *class_name(int c) {
    switch (c) {
    case StaticGray: return "StaticGray";
    case GrayScale: return "GrayScale";
    case StaticColor: return "StaticColor";
    case PseudoColor: return "PseudoColor";
    case TrueColor: return "TrueColor";
    case DirectColor: return "DirectColor";
    default: return "unknown";
    }
}

int x11_probe(win_host &out) {
    // A connection of its own, closed at once: the presenter thread opens the
    // window's connection later, and X calls stay on that thread.
    Display *d = XOpenDisplay(nullptr);
    if (!d) return -1;
    const int scr = DefaultScreen(d);
    // Refused here, before the server listens, rather than when the window
    // opens: a program that started the server would find it gone.
    XVisualInfo vi;
    if (!usable_visual(d, vi)) {
        std::snprintf(refusal, sizeof refusal,
                      "it offers no TrueColor visual of 15 to 32 bits, and its default visual is %d-bit %s",
                      DefaultDepth(d, scr), class_name(DefaultVisual(d, scr)->c_class));
        out.refusal = refusal;
        XCloseDisplay(d);
        return -1;
    }
    const Window root = DefaultRootWindow(d);
    const int screen_w = DisplayWidth(d, scr), screen_h = DisplayHeight(d, scr);
    out.work_w = screen_w;
    out.work_h = screen_h;
    // x, y, width, height for every desktop; the current one's. Any client
    // may set these: an index past the list means the first desktop's, and
    // no work area is larger than the screen.
    const std::vector<unsigned long> area = property(d, root, XInternAtom(d, "_NET_WORKAREA", True), XA_CARDINAL);
    const std::vector<unsigned long> cur = property(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", True), XA_CARDINAL);
    const size_t desktops = area.size() / 4;
    const size_t at = !cur.empty() && cur[0] < desktops ? 4 * static_cast<size_t>(cur[0]) : 0;
    if (desktops > 0 && area[at + 2] > 0 && area[at + 3] > 0) {
        out.work_w = static_cast<int>(std::min<unsigned long>(area[at + 2], static_cast<unsigned long>(screen_w)));
        out.work_h = static_cast<int>(std::min<unsigned long>(area[at + 3], static_cast<unsigned long>(screen_h)));
    }
    out.keymap = host_keymap(d);
    XCloseDisplay(d);
    return 0;
}

int x11_fd() { return dpy && !lost ? ConnectionNumber(dpy) : -1; }

// Sends what is buffered and takes in what the connection already holds,
// without waiting: after a 0 the descriptor shows the next event.
bool x11_pending() { return dpy && !lost && XEventsQueued(dpy, QueuedAfterFlush) > 0; }

bool x11_ready() { return true; } // the X server takes every frame

} // namespace

const win_layer win_x11 = {"X11",     x11_probe, x11_open,  x11_present, x11_pump,
                           x11_ready, x11_title, x11_close, x11_fd,      x11_pending};

uint64_t win_rows_sent() { return rows_sent.load(std::memory_order_relaxed); }

int win_uses_shm() { return win ? (pic.im ? pic.in_shm : shm_offered) : -1; }

void win_x11_refuse_shm(int n) { shm_refusals = n; }
