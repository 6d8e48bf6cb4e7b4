// Pictures of the X11 window layer: how a 0x00RRGGBB picture reaches the
// window. It goes to the X server through a shared memory segment when the
// display offers one (a copy into the segment and one round trip per frame),
// otherwise through the socket with XPutImage; on a display other than
// 24-bit (16 or 30 bits, say) each changed row is converted on the way, at
// full range. Where the X server offers RENDER it scales the picture into
// the window; elsewhere the picture is fitted here.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "window.h"
#include "window_x11.h"

namespace x11 {
bool placed = false;
} // namespace x11

using namespace x11;

namespace {

// An image in the window's pixel format, in a shared segment if it could be.
struct ximage {
    XImage *im = nullptr;
    XShmSegmentInfo shm{};
    bool in_shm = false;
};
ximage pic;              // the last picture, at its own size
ximage view;             // that picture fitted into the window, when the X server cannot scale
bool have_frame = false; // pic holds a picture worth repainting
bool view_ready = false; // view holds pic fitted to the window's present size

// A pixmap of the window's depth with its picture, and their size.
struct xpixmap {
    Pixmap pm = 0;
    Picture pict = 0;
    int w = 0, h = 0;
};
xpixmap raster_pm; // the picture as it comes
xpixmap sharp_pm;  // sharp: the picture by a whole multiple, smoothed into the window from there
std::atomic<uint64_t> rows_sent{0}; // picture rows uploaded, over the layer's life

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

} // namespace

void x11::show_frame(const uint32_t *buf, int w, int h) {
    if ((!pic.im || pic.im->width != w || pic.im->height != h) && make_image(pic, w, h))
        fmt = format_of(pic.im, depth);
    if (pic.im && !lost) {
        const band changed = fill_image(buf, w, h);
        have_frame = true;
        show_rows(changed);
    }
}

void x11::show_again() {
    if (have_frame) show_rows({0, pic.im->height}, true);
}

void x11::drop_pictures() {
    free_image(view);
    free_image(pic);
    free_pixmap(sharp_pm);
    free_pixmap(raster_pm);
    if (win_pict) XRenderFreePicture(dpy, win_pict);
    win_pict = 0;
}

uint64_t win_rows_sent() { return rows_sent.load(std::memory_order_relaxed); }

int win_uses_shm() { return win ? (pic.im ? pic.in_shm : shm_offered) : -1; }

void win_x11_refuse_shm(int n) { shm_refusals = n; }
