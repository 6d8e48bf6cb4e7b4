// Pictures of the Wayland window layer: where the picture goes in the
// window, and how it reaches the compositor. The picture goes through two
// wl_shm buffers, each reused once the compositor has released it; only
// the rows that differ from the picture on screen are copied and marked
// damaged. A frame is handed over only after the compositor's frame
// callback for the last one: a window that is not shown costs nothing, as
// the compositor then withholds the callbacks.
#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <utility>

#include "present.h"
#include "window_wayland_internal.h"

namespace wl {
wl_buffer *black = nullptr;
int black_w = 0, black_h = 0;
bool base_black = false;
wl_callback *frame_cb = nullptr;
int zoom = 1;
bool pic_on_base = true;
int content_w = 0, content_h = 0;
int decor_w = 0, decor_h = 0;
std::array<shm_buffer, 2> bufs;
int sent_w = 0, sent_h = 0;
const uint32_t *src = nullptr;
int src_w = 0, src_h = 0;
bool want = false;
} // namespace wl

using namespace wl;

namespace {

shm_buffer *shown = nullptr; // what the picture surface shows

// The picture last handed to the compositor, at the raster's size: what
// the next one is compared with, row by row, once for both buffers.
std::vector<uint32_t> sent;

// ---- buffers ----

// A wl_shm buffer of w x h XRGB pixels.
bool make_buffer(shm_buffer &b, int w, int h) {
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
    const fd_owner fd(memfd_create("rk6d-picture", MFD_CLOEXEC));
    if (fd.fd < 0 || ftruncate(fd.fd, static_cast<off_t>(bytes)) < 0) return false;
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
    if (p == MAP_FAILED) return false;
    wl_shm_pool *pool = wl_shm_create_pool(shm, fd.fd, static_cast<int32_t>(bytes));
    b.b = wl_shm_pool_create_buffer(pool, 0, w, h, w * 4, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    b.px = static_cast<uint32_t *>(p);
    b.bytes = bytes;
    b.w = w;
    b.h = h;
    b.busy = false;
    return true;
}
} // namespace

void wl::free_buffer(shm_buffer &b) {
    if (b.b) wl_buffer_destroy(b.b);
    if (b.px) munmap(b.px, b.bytes);
    if (shown == &b) shown = nullptr;
    b = {};
}

namespace {

void on_release(void *data, wl_buffer *) {
    static_cast<shm_buffer *>(data)->busy = false;
    submit(); // a frame may have waited for a free buffer
}
const wl_buffer_listener buffer_listener = {on_release};

void on_frame_done(void *, wl_callback *cb, uint32_t) {
    wl_callback_destroy(cb);
    frame_cb = nullptr;
    submit();
}
const wl_callback_listener frame_listener = {on_frame_done};

// ---- placement ----

// The whole multiple of the screen's pixels per logical unit, where the
// picture's buffer can say it (wl_surface's buffer scale), else 1. A
// compositor draws a buffer whose scale is the output's without smoothing.
int buffer_scale() {
    const int s = scale / SCALE_ONE;
    return scale_exact || s <= 1 || scale % SCALE_ONE || src_w % s || src_h % s ? 1 : s;
}

// Where the compositor knows buffer scales at all.
void set_buffer_scale(int s) {
    if (wl_surface_get_version(base) >= WL_SURFACE_SET_BUFFER_SCALE_SINCE_VERSION) wl_surface_set_buffer_scale(base, s);
}

// Buffer pixels carry an opaque alpha byte: the format ignores it, but a
// compositor that copies it into an output of its own (as a screenshot
// does) would otherwise find the picture transparent.
constexpr uint32_t OPAQUE = 0xFF000000;

// A black buffer of w x h.
wl_buffer *make_black(int w, int h) {
    shm_buffer b;
    if (!make_buffer(b, w, h)) return nullptr;
    std::fill_n(b.px, static_cast<size_t>(w) * static_cast<size_t>(h), OPAQUE);
    munmap(b.px, b.bytes);
    return b.b;
}
} // namespace

// The bars: black on the toplevel, under the picture's subsurface, from a
// buffer a quarter of the window's size each way. A smaller one stretched
// further is not black to the window's edges everywhere: wlroots' software
// renderer, reckoning in 16.16 fixed point, samples up to a few hundredths
// of a buffer pixel outside the buffer at the edges of a window far from
// the output's corner, finds nothing there and shows its background (two
// columns of a 1600-wide window from one black pixel). From a quarter, the
// first and last samples fall an eighth of a pixel inside.
void wl::show_bars() {
    const int bw = (content_w + 3) / 4, bh = (content_h + 3) / 4;
    if (bw < 1 || bh < 1) return;
    wl_buffer *old = nullptr;
    if (!black || bw != black_w || bh != black_h) {
        wl_buffer *b = make_black(bw, bh);
        if (!b) return; // the bars keep the buffer they have
        old = std::exchange(black, b);
        black_w = bw;
        black_h = bh;
        base_black = false;
    }
    if (!base_black) {
        set_buffer_scale(1);
        wl_surface_attach(base, black, 0, 0);
        wl_surface_damage_buffer(base, 0, 0, bw, bh);
        base_black = true;
    }
    // Its pixels never change, so the compositor may go on showing them.
    if (old) wl_buffer_destroy(old);
}

// Places the picture for the window's size and scale. The place is
// reckoned in the screen's pixels, so integer scaling counts whole
// multiples of those, then given to the compositor in its logical units.
//
// Where the picture fills the window (or the window shrinks to it), it is
// the toplevel's content: the buffers hold the picture at the raster's size
// and wp_viewporter scales it to its place, so the compositor does the
// scaling. Elsewhere it is on the subsurface, between black bars, and the
// buffers hold it enlarged by the whole multiple at or below its place's
// size, nearest neighbour, as a compositor smooths a scaled subsurface: at
// a whole ratio it then draws them one to one, and otherwise it smooths a
// step of less than two.
void wl::place_picture() {
    const bool was_on_base = pic_on_base;
    content_w = ww;
    content_h = wh;
    if (src_w > 0 && src_h > 0) {
        const auto to_screen = [](int v) { return (v * scale + SCALE_ONE / 2) / SCALE_ONE; };
        const auto to_logical = [](int v) { return (v * SCALE_ONE + scale / 2) / scale; };
        const win_rect px = win_place(to_screen(ww), to_screen(wh), src_w, src_h, win_opts().scaling);
        // Within the window whatever the rounding: the window's geometry is
        // the toplevel's alone.
        const int x = std::clamp(to_logical(px.x), 0, ww - 1), y = std::clamp(to_logical(px.y), 0, wh - 1);
        const int w = std::clamp(to_logical(px.w), 1, ww - x), h = std::clamp(to_logical(px.h), 1, wh - y);
        const bool shrink = may_shrink && !size_held;
        pic_on_base = shrink || (x == 0 && y == 0 && w == ww && h == wh);
        const int was_zoom = zoom;
        zoom = pic_on_base ? 1 : std::clamp(px.w / src_w, 1, PRESENT_MAX_SCALE);
        if (zoom != was_zoom) want = src != nullptr; // the buffers' enlargement no longer suits
        if (pic_on_base) {
            content_w = w;
            content_h = h;
        } else {
            wl_subsurface_set_position(pic_sub, x, y);
            wp_viewport_set_destination(pic_view, w, h);
        }
    }
    wp_viewport_set_destination(base_view, content_w, content_h);
    if (xsurface) xdg_surface_set_window_geometry(xsurface, 0, 0, content_w, content_h);
    if (pic_on_base != was_on_base) {
        // The picture moves between the surfaces: the frame asked of the
        // other one may never come, and the new one starts from nothing.
        release(frame_cb, wl_callback_destroy);
        shown = nullptr;
        want = src != nullptr;
        if (pic_on_base) {
            wl_surface_attach(pic, nullptr, 0, 0);
            wl_surface_commit(pic);
        }
    }
    if (!pic_on_base) show_bars(); // a new size may want a new buffer
    relayout = false;
}

// Tells libdecor the content's size, with the compositor's configuration
// when answering one: it fits the title bar and the window to it.
void wl::tell_decor(libdecor_configuration *c) {
    libdecor_state *state = libdecor_state_new(content_w, content_h);
    libdecor_frame_commit(decor_frame, state, c);
    libdecor_state_free(state);
    decor_w = content_w;
    decor_h = content_h;
}

// Places the picture anew; a content size that changed without the
// compositor asking (a new picture size or scale) goes to libdecor too.
void wl::replace_picture() {
    place_picture();
    if (decor_frame && (content_w != decor_w || content_h != decor_h)) tell_decor(nullptr);
}

namespace {

// One row of the picture widened by whole multiples, in the cache; kept
// for its capacity.
std::vector<uint32_t> wide_row;

template <int K> void widen(uint32_t *out, const uint32_t *from, int n) {
    for (int x = 0; x < n; x++)
        for (int i = 0; i < K; i++) out[x * K + i] = from[x];
}

// Stores n pixels into the shared buffer, made opaque, four at a time
// where the build allows (a default build is not vectorised for us).
void store_row(uint32_t *to, const uint32_t *from, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(OPAQUE));
    for (; i + 4 <= n; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + i),
                         _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i)), opaque));
#endif
    for (; i < n; i++) to[i] = from[i] | OPAQUE;
}

// Row y of the picture into the buffer, enlarged by its zoom: widened once
// in the cache, then stored zoom times.
void put_row(shm_buffer &b, const uint32_t *from, int y) {
    const size_t k = static_cast<size_t>(b.zoom), w = static_cast<size_t>(b.w);
    if (k == 1) return store_row(b.px + static_cast<size_t>(y) * w, from, w);
    wide_row.resize(w);
    uint32_t *out = wide_row.data();
    switch (k) {
    case 2: widen<2>(out, from, src_w); break;
    case 3: widen<3>(out, from, src_w); break;
    case 4: widen<4>(out, from, src_w); break;
    default:
        for (int x = 0; x < src_w; x++)
            for (size_t i = 0; i < k; i++) *out++ = from[x];
    }
    for (size_t i = 0; i < k; i++) store_row(b.px + (static_cast<size_t>(y) * k + i) * w, wide_row.data(), w);
}
} // namespace

// Hands the waiting picture to the compositor, when it has asked for a
// frame and a buffer is free: the rows that differ from the picture last
// sent are marked, and put into the buffer with those it missed while the
// other one was shown. A picture equal to the one on screen is not sent.
void wl::submit() {
    if (!want || frame_cb || !src || !pic || lost) return;
    const bool moved = relayout;
    if (relayout) replace_picture();
    const int bw = src_w * zoom, bh = src_h * zoom;
    shm_buffer *b = nullptr;
    for (shm_buffer &c : bufs)
        if (!c.busy && &c != shown && (!b || (c.w == bw && c.h == bh))) b = &c;
    if (!b) return; // both held: the release brings us back
    if (b->w != bw || b->h != bh || b->zoom != zoom) {
        free_buffer(*b);
        if (!make_buffer(*b, bw, bh)) return;
        wl_buffer_add_listener(b->b, &buffer_listener, b);
        b->zoom = zoom;
    }
    const size_t n = static_cast<size_t>(src_w) * static_cast<size_t>(src_h);
    const bool new_size = sent_w != src_w || sent_h != src_h;
    if (new_size) {
        sent.assign(n, 0);
        sent_w = src_w;
        sent_h = src_h;
    }
    for (shm_buffer &c : bufs)
        if (new_size || c.stale.size() != static_cast<size_t>(src_h)) c.stale.assign(static_cast<size_t>(src_h), 1);
    const bool whole = moved || !shown || shown->w != bw || shown->h != bh;
    const size_t row = static_cast<size_t>(src_w) * 4;
    int y0 = src_h, y1 = 0;
    for (int y = 0; y < src_h; y++) {
        const size_t at = static_cast<size_t>(src_w) * y;
        const uint32_t *from = src + at;
        const bool changed = new_size || std::memcmp(sent.data() + at, from, row) != 0;
        if (changed) {
            std::memcpy(sent.data() + at, from, row);
            for (shm_buffer &c : bufs) c.stale[y] = 1;
        }
        if (b->stale[y]) {
            put_row(*b, from, y);
            b->stale[y] = 0;
        }
        if (whole || changed) {
            y0 = std::min(y0, y);
            y1 = y + 1;
        }
    }
    want = false;
    if (y0 >= y1) return; // the screen shows this picture already
    wl_surface *to = pic_on_base ? base : pic;
    if (pic_on_base) {
        set_buffer_scale(buffer_scale());
        base_black = false;
    }
    wl_surface_attach(to, b->b, 0, 0);
    wl_surface_damage_buffer(to, 0, y0 * zoom, bw, (y1 - y0) * zoom);
    frame_cb = wl_surface_frame(to);
    wl_callback_add_listener(frame_cb, &frame_listener, nullptr);
    if (!pic_on_base) wl_surface_commit(pic);
    wl_surface_commit(base); // also the subsurface's position, the parent's state
    b->busy = true;
    shown = b;
}

// Shows the placement made: with the waiting picture where one can go now
// (or one the new placement needs anew), else by committing the surfaces.
void wl::commit_layout() {
    const wl_callback *was = frame_cb;
    submit();
    if (frame_cb != was) return; // the picture went, and the placement with it
    if (!pic_on_base) wl_surface_commit(pic);
    wl_surface_commit(base);
}

void wl::show_new_layout() {
    if (!relayout || !base) return;
    replace_picture();
    commit_layout();
}
