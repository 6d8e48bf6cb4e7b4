// The window of a real rk6d on a private Xvfb: one window that follows the
// picture's size and title through mode changes, its starting scale (from
// root-window properties any client may set), its picture against the
// snapshot file (through shared memory and through the socket, and fitted
// into a window of another size by each scaling mode, by the X server or
// without its help, down to a 1 x 1 window; sharp scaling's even pixels; on
// displays of depth 30 and 16, and one of depth 8 refused before the
// server listens), the X11 layer in-process (only changed rows sent at
// every depth; shared memory again after a local shortage), keys
// typed into it arriving at the keyboard channel, keys released when it
// loses focus or the mode changes, host auto-repeat, and the server
// stopping when the window goes (closed, destroyed, display lost) or cannot
// be opened.
//
// The X tools (xdotool, xwininfo, xprop, ImageMagick's import) run against
// the test's own Xvfb; a WM_DELETE_WINDOW message, a second window to take
// the focus and a changed key mapping are made here with Xlib.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/key_sequences.h"
#include "support/server_fixture.h"
#include "window.h"
#include "support/window_pictures.h"
#include "support/xvfb.h"

// After the test headers: Xlib's macros (None, Bool, Status) would clash.
#include <X11/XF86keysym.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

using rk6test::claim_keyboard;
using rk6test::conn;
using rk6test::exists;
using rk6test::held_keys;
using rk6test::picture;
using rk6test::read_ppm;
using rk6test::server;
using bytes = std::vector<uint8_t>;
using rk6test::await_window;
using rk6test::rookwell_window;
using rk6test::wait_until;
using rk6test::wininfo;
using rk6test::xvfb;
using rk6test::call_ok;
using rk6test::difference;
using rk6test::draw;
using rk6test::drawn;
using rk6test::fitted_difference;
using rk6test::eight_bit;
using rk6test::placement;
using rk6test::quantised;
using rk6test::range_difference;
using rk6test::with;

// Xlib from the test itself: what the tools cannot do.
struct xclient {
    Display *dpy;
    explicit xclient(const xvfb &x) : dpy(XOpenDisplay(x.display.c_str())) {}
    ~xclient() {
        if (dpy) XCloseDisplay(dpy);
    }
    // What a window manager sends when the user closes the window.
    void send_delete(unsigned long wid) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = wid;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, wid, False, NoEventMask, &ev);
        XSync(dpy, False);
    }
    // A window of our own to hand the focus to.
    unsigned long other_window() {
        Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 1400, 1000, 50, 50, 0, 0, 0);
        XMapWindow(dpy, w);
        XSync(dpy, False);
        return w;
    }
    // The window state a window manager would record (_NET_WM_STATE).
    void set_state(unsigned long wid, const std::vector<const char *> &names) {
        std::vector<Atom> atoms;
        for (const char *n : names) atoms.push_back(XInternAtom(dpy, n, False));
        XChangeProperty(dpy, wid, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(atoms.data()), static_cast<int>(atoms.size()));
        XSync(dpy, False);
    }
    // Gives the key that carries this symbol new symbols (plain, shifted).
    void remap(KeySym on, KeySym plain, KeySym shifted) {
        KeyCode kc = XKeysymToKeycode(dpy, on);
        KeySym syms[2] = {plain, shifted};
        XChangeKeyboardMapping(dpy, kc, 2, syms, 1);
        XSync(dpy, False);
    }
};

// ---- rk6d with a window -----------------------------------------------------------

std::string text(const bytes &v) { return std::string(v.begin(), v.end()); }

// Waits for the server to end by itself; its wait status, -1 on time-out.
int await_exit(server &s, int timeout_ms = 5000) {
    int st = -1;
    if (!rk6test::await_pid(s.pid, timeout_ms, &st)) return -1;
    s.pid = -1;
    return st;
}

const char *const CONSOLE = "Rookwell - console";

// ---- pictures -----------------------------------------------------------------------

// The window's contents as the X server holds them.
// How long a window may take to show a picture: generous, as a loaded
// machine under a sanitizer takes seconds per screenshot.
constexpr int shot_wait_ms = 30000;

picture screenshot(const xvfb &x, const wininfo &wi) {
    picture p{wi.w, wi.h, {}};
    const std::string rgb = x.sh("import -window " + std::to_string(wi.id) + " -depth 8 rgb:-");
    if (rgb.size() == static_cast<size_t>(wi.w) * wi.h * 3) p.px = rk6test::rgb_pixels(rgb);
    return p;
}


// rk6d with a window on an X server of its own, writing its snapshot to snap.
struct windowed {
    xvfb x;
    rk6test::tmpdir d;
    std::string snap = d.file("snap.ppm");
    std::unique_ptr<server> s;
    windowed(const std::vector<std::string> &xvfb_args, const std::string &screen, std::vector<std::string> args)
        : x(xvfb_args, screen) {
        args.insert(args.begin(), {"--snapshot", snap});
        if (x.up()) s = std::make_unique<server>(args, false, true, std::vector<std::string>{x.env()});
    }
    bool up() const { return s && s->running(); }
};

unsigned long focused(const xvfb &x) { return std::strtoul(x.sh("xdotool getwindowfocus").c_str(), nullptr, 10); }

// Whether the server's process has a System V shared memory segment mapped.
bool maps_shm(pid_t pid) {
    return rk6test::read_file("/proc/" + std::to_string(pid) + "/maps").find("SYSV") != std::string::npos;
}

// ---- tests ----------------------------------------------------------------------------

// Mode changes resize the one window in place: it keeps its position and
// the focus, and takes each picture's size and title.
TEST(Window, FollowsThePictureInPlace) {
    xvfb x;
    ASSERT_TRUE(x.up());
    server s({}, false, true, {x.env()});
    ASSERT_TRUE(s.running());
    const wininfo console = await_window(x, 1280, 960, CONSOLE);
    ASSERT_EQ(console.title, CONSOLE);
    const std::string id = std::to_string(console.id);
    x.sh("xdotool windowmove --sync " + id + " 100 60 windowfocus --sync " + id);
    ASSERT_EQ(rookwell_window(x).x, 100);
    ASSERT_EQ(focused(x), console.id);

    conn c(s.sock);
    struct step {
        int mode, w, h;
        const char *title;
    };
    const step steps[] = {
        {0, 1024, 768, "Rookwell - MODE 0 (640x256)"},
        {1, 1024, 768, "Rookwell - MODE 1 (320x256)"},
        {7, 1280, 960, "Rookwell - MODE 7 (320x240)"},
        {0, 1024, 768, "Rookwell - MODE 0 (640x256)"},
        {255, 1280, 960, CONSOLE},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.title);
        ASSERT_TRUE(call_ok(c, REQ_SETMODE, static_cast<uint32_t>(st.mode)));
        const wininfo wi = await_window(x, st.w, st.h, st.title);
        EXPECT_EQ(wi.title, st.title);
        EXPECT_EQ(wi.id, console.id) << "the same window";
        EXPECT_EQ(wi.x, 100);
        EXPECT_EQ(wi.y, 60);
        EXPECT_EQ(focused(x), console.id);
    }

    // Maximised both ways by a window manager, it keeps the size it was given.
    xclient xc(x);
    ASSERT_NE(xc.dpy, nullptr);
    xc.set_state(console.id, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
    x.sh("xdotool windowsize --sync " + id + " 1500 1000");
    ASSERT_TRUE(call_ok(c, REQ_SETMODE, 0));
    const wininfo held = await_window(x, 1500, 1000, "Rookwell - MODE 0 (640x256)");
    EXPECT_EQ(held.title, "Rookwell - MODE 0 (640x256)");
    EXPECT_EQ(held.w, 1500);

    // A signal stops the presenter, which closes the window.
    EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
    EXPECT_EQ(rookwell_window(x).id, 0u);
}

TEST(Window, PictureEqualsTheSnapshot) {
    struct row {
        const char *what;
        std::vector<std::string> xvfb_args;
        bool shm;
        int mode;
    };
    const row rows[] = {
        {"console, shared memory", {}, true, 255},
        {"mode 2, shared memory", {}, true, 2},
        {"console, no shared memory", {"-extension", "MIT-SHM"}, false, 255},
        {"mode 1, no shared memory", {"-extension", "MIT-SHM"}, false, 1},
        {"console, no RENDER", {"-extension", "RENDER"}, true, 255},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        windowed w(r.xvfb_args, "1600x1200x24", {});
        ASSERT_TRUE(w.up());
        const xvfb &x = w.x;
        const server &s = *w.s;
        const std::string &snap = w.snap;
        const bool wide = r.mode != 255;

        // The window must come to show what the snapshot holds.
        auto round = [&](const std::function<void(conn &)> &drawing) {
            const picture want = drawn(s, snap, drawing);
            ASSERT_GT(want.w, 0);
            const wininfo wi = await_window(x, wide ? 1024 : 1280, wide ? 768 : 960, "");
            ASSERT_NE(wi.id, 0u);
            std::string diff = "no screenshot";
            wait_until([&] { return (diff = difference(screenshot(x, wi), want)).empty(); }, shot_wait_ms);
            EXPECT_EQ(diff, "");
        };
        round([&](conn &c) { draw(c, r.mode); });
        // A change of a few rows in the middle of an unchanged picture.
        round([&](conn &c) {
            const gfx_rect band{10, 100, 50, 102};
            EXPECT_TRUE(call_ok(c, REQ_COLOUR, 0xFF00FF));
            EXPECT_TRUE(call_ok(c, REQ_RECT, 0, with(band)));
        });
        EXPECT_EQ(maps_shm(s.pid), r.shm);
    }
}

// A window of another size than the picture, resized by the user or full
// screen, shows the picture as large as fits with its aspect kept (or, with
// integer scaling, at the largest whole multiple that fits), centred
// between black bars, and follows each new picture; back at the picture's
// size it shows it pixel for pixel again. The same with an X server that
// cannot scale (no RENDER).
TEST(Window, PictureFitsTheWindow) {
    struct row {
        const char *what;
        const char *screen;
        std::vector<std::string> xvfb_args, args;
        int resize_w, resize_h; // 0: left as it opens
        int mode;
        int win_w, win_h;
        placement at;
    };
    const std::vector<std::string> no_render = {"-extension", "RENDER"};
    const std::vector<std::string> integer = {"--scale", "1", "--fullscreen", "--scaling", "integer"};
    const row rows[] = {
        {"640 x 480 in 1920 x 1080", "2048x1536x24", {}, {"--scale", "1"}, 1920, 1080, 255, 1920, 1080,
         {240, 0, 1440, 1080}},
        {"640 x 480 in 1280 x 1200", "2048x1536x24", {}, {"--scale", "1"}, 1280, 1200, 255, 1280, 1200,
         {0, 120, 1280, 960}},
        {"1024 x 768 in 700 x 700", "2048x1536x24", {}, {}, 700, 700, 2, 700, 700, {0, 87, 700, 525}},
        {"full screen, console", "1920x1080x24", {}, {"--fullscreen"}, 0, 0, 255, 1920, 1080, {240, 0, 1440, 1080}},
        {"full screen, mode 0", "1920x1080x24", {}, {"--fullscreen"}, 0, 0, 0, 1920, 1080, {240, 0, 1440, 1080}},
        {"1024 x 768 in 700 x 700, no RENDER", "2048x1536x24", no_render, {}, 700, 700, 2, 700, 700,
         {0, 87, 700, 525}},
        {"full screen, console, no RENDER", "1920x1080x24", no_render, {"--fullscreen"}, 0, 0, 255, 1920, 1080,
         {240, 0, 1440, 1080}},
        // Integer scaling: the largest whole multiple that fits.
        {"integer, console in 1600 x 1200", "1600x1200x24", {}, integer, 0, 0, 255, 1600, 1200,
         {160, 120, 1280, 960}},
        {"integer, console in 1920 x 1080", "1920x1080x24", {}, integer, 0, 0, 255, 1920, 1080,
         {320, 60, 1280, 960}},
        {"integer, mode 0 in 1600 x 1200", "1600x1200x24", {}, integer, 0, 0, 0, 1600, 1200, {288, 216, 1024, 768}},
        {"integer, no RENDER", "1600x1200x24", no_render, integer, 0, 0, 255, 1600, 1200, {160, 120, 1280, 960}},
        // At a whole ratio sharp scaling is pixel for pixel too.
        {"sharp, whole ratio", "1280x960x24", {}, {"--scale", "1", "--fullscreen", "--scaling", "sharp"}, 0, 0, 255,
         1280, 960, {0, 0, 1280, 960}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        windowed w(r.xvfb_args, r.screen, r.args);
        ASSERT_TRUE(w.up());
        const xvfb &x = w.x;
        const server &s = *w.s;
        const std::string &snap = w.snap;
        const picture want = drawn(s, snap, [&](conn &c) { draw(c, r.mode); });
        ASSERT_GT(want.w, 0);
        // A window not held full screen first takes the picture's size.
        wininfo wi = r.resize_w ? await_window(x, want.w, want.h, "") : await_window(x, r.win_w, r.win_h, "");
        ASSERT_NE(wi.id, 0u);
        const std::string id = std::to_string(wi.id);
        std::string diff = "no screenshot";
        if (r.resize_w)
            x.sh("xdotool windowsize --sync " + id + " " + std::to_string(r.resize_w) + " " +
                 std::to_string(r.resize_h));
        else
            EXPECT_NE(x.sh("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
        wi = await_window(x, r.win_w, r.win_h, "");
        ASSERT_EQ(wi.w, r.win_w);
        wait_until([&] { return (diff = fitted_difference(screenshot(x, wi), want, r.at)).empty(); }, shot_wait_ms);
        EXPECT_EQ(diff, "");

        // A few rows change in the middle of an unchanged picture.
        const picture next = drawn(s, snap, [](conn &c) {
            EXPECT_TRUE(call_ok(c, REQ_COLOUR, 0xFF00FF));
            EXPECT_TRUE(call_ok(c, REQ_RECT, 0, with(gfx_rect{10, 100, 50, 102})));
        });
        ASSERT_NE(difference(next, want), "");
        wait_until([&] { return (diff = fitted_difference(screenshot(x, wi), next, r.at)).empty(); }, shot_wait_ms);
        EXPECT_EQ(diff, "");

        if (r.resize_w) {
            x.sh("xdotool windowsize --sync " + id + " " + std::to_string(want.w) + " " + std::to_string(want.h));
            wi = await_window(x, want.w, want.h, "");
            wait_until([&] { return (diff = difference(screenshot(x, wi), next)).empty(); }, shot_wait_ms);
            EXPECT_EQ(diff, "");
        }
    }
}

// How much of the window each stripe of a picture of one-pixel stripes
// covers, along one line of the screenshot (a column through horizontal
// stripes, a row through vertical ones): a window pixel that blends two
// neighbouring stripes gives each its share. `from` is where the picture's
// pixels [0, n) begin on that line, `len` how many window pixels they take;
// stripe i is `on` when even, `off` when odd.
std::vector<double> stripe_cover(const std::vector<uint32_t> &line, int from, int len, int n, uint32_t on,
                                 uint32_t off) {
    std::vector<double> cover(static_cast<size_t>(n));
    const double g_on = on >> 8 & 0xFF, g_off = off >> 8 & 0xFF; // by green
    for (int j = 0; j < len; j++) {
        const double share_on = ((line[static_cast<size_t>(from + j)] >> 8 & 0xFF) - g_off) / (g_on - g_off);
        // The two stripes whose centres are either side of this pixel's.
        const double at = (j + 0.5) * n / len - 0.5;
        const int a = std::clamp(static_cast<int>(std::floor(at)), 0, n - 1), b = std::min(a + 1, n - 1);
        const int even = a % 2 == 0 ? a : b, odd = a % 2 == 0 ? b : a;
        cover[static_cast<size_t>(even)] += share_on;
        cover[static_cast<size_t>(odd)] += 1 - share_on;
    }
    return cover;
}

// Sharp scaling at a ratio that is no whole number (640 x 480 in 1920 x
// 1080: 2.25) gives every pixel of the picture the same share of the
// window, where nearest-neighbour fitting makes some rows and columns two
// window pixels and others three; and a stripe's edge is softened by one
// window pixel at most.
TEST(Window, SharpPixelsAreEven) {
    struct row {
        const char *scaling;
        bool even;
    };
    for (const row &r : {row{"sharp", true}, row{"fit", false}}) {
        SCOPED_TRACE(r.scaling);
        windowed w({}, "1920x1080x24", {"--scale", "1", "--fullscreen", "--scaling", r.scaling});
        ASSERT_TRUE(w.up());
        const xvfb &x = w.x;
        // Horizontal stripes on the left half, vertical ones on the right.
        const picture want = drawn(*w.s, w.snap, [](conn &c) {
            bytes rects;
            auto add = [&rects](int x1, int y1, int x2, int y2) {
                const gfx_rc rc{static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
                                static_cast<int16_t>(y2)};
                const auto *p = reinterpret_cast<const uint8_t *>(&rc);
                rects.insert(rects.end(), p, p + sizeof rc);
            };
            for (int y = 0; y < 480; y += 2) add(0, y, 319, y);
            for (int col = 320; col < 640; col += 2) add(col, 0, col, 479);
            ASSERT_TRUE(call_ok(c, REQ_RECTS, 0, with(rk6w_batch{400, 0, 0, 0}, rects)));
        });
        ASSERT_EQ(want.w, 640);
        const uint32_t on = want.at(0, 0), off = want.at(0, 1);
        ASSERT_NE(on, off);
        const wininfo wi = await_window(x, 1920, 1080, "");
        ASSERT_NE(wi.id, 0u);
        const placement at{240, 0, 1440, 1080};

        std::string uneven = "no screenshot";
        auto check = [&] {
            const picture shot = screenshot(x, wi);
            if (shot.px.empty()) return false;
            std::vector<uint32_t> column, row_line;
            for (int y = 0; y < shot.h; y++) column.push_back(shot.at(at.x + at.w / 4, y));
            for (int col = 0; col < shot.w; col++) row_line.push_back(shot.at(col, at.y + at.h / 2));
            // Stripes away from the picture's edges: rows 2 .. 477, columns 322 .. 637.
            const std::vector<double> rows_cover = stripe_cover(column, at.y, at.h, 480, on, off);
            const std::vector<double> cols_cover = stripe_cover(row_line, at.x, at.w, 640, on, off);
            double worst = 0;
            for (int i = 2; i < 478; i++) worst = std::max(worst, std::abs(rows_cover[static_cast<size_t>(i)] - 2.25));
            for (int i = 322; i < 638; i++)
                worst = std::max(worst, std::abs(cols_cover[static_cast<size_t>(i)] - 2.25));
            // Window pixels in a row that are neither stripe colour.
            int blended_run = 0, longest = 0;
            for (int y = at.y; y < at.y + at.h; y++) {
                const uint32_t c = column[static_cast<size_t>(y)];
                blended_run = c == on || c == off ? 0 : blended_run + 1;
                longest = std::max(longest, blended_run);
            }
            char msg[96];
            std::snprintf(msg, sizeof msg, "a stripe's share differs by %.2f; %d blended rows in a row", worst,
                          longest);
            uneven = msg;
            return r.even ? worst < 0.3 && longest <= 1 : worst >= 0.5;
        };
        EXPECT_TRUE(wait_until(check, shot_wait_ms)) << uneven;
    }
}

// What a sanitizer build of the server reported, "" for nothing.
std::string sanitizer_report(const server &s) {
    const std::string err = s.err();
    for (const char *mark : {"Sanitizer", "runtime error"})
        if (err.find(mark) != std::string::npos) return err;
    return "";
}

// The window opens at --scale, or else at the largest whole-number scale at
// which the console fits the screen's work area (the current desktop's,
// which any X client may set: an index past the list, 0xFFFFFFFF included,
// means the first desktop's, as no index does; no work area is larger than
// the screen); headless keeps scale 2.
TEST(Window, StartingScale) {
    struct row {
        const char *screen;
        const char *work_area; // _NET_WORKAREA of the root, "" for none
        const char *desktop;   // _NET_CURRENT_DESKTOP of the root, "" for none
        std::vector<std::string> args;
        int w, h;
    };
    const char *const two_desktops = "0,0,1600,1200,0,0,1600,900";
    const row rows[] = {
        {"1600x1200x24", "", "", {}, 1280, 960},
        {"1024x768x24", "", "", {}, 640, 480},
        {"2600x2000x24", "", "", {}, 2560, 1920},
        {"1600x1200x24", "0,0,1600,900", "", {}, 640, 480},
        {"2600x2000x24", "0,40,1920,1440", "", {}, 1920, 1440},
        {"1024x768x24", "", "", {"--scale", "3"}, 1920, 1440},
        {"1600x1200x24", two_desktops, "", {}, 1280, 960},
        {"1600x1200x24", two_desktops, "1", {}, 640, 480},
        {"1600x1200x24", two_desktops, "2", {}, 1280, 960},
        {"1600x1200x24", two_desktops, "4294967295", {}, 1280, 960},
        {"1600x1200x24", "0,0,1600,900", "4294967295", {}, 640, 480},
        {"1600x1200x24", "0,0,4294967295,4294967295", "", {}, 1280, 960},
        {"1600x1200x24", "0,0,1600", "", {}, 1280, 960},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.screen) + " " + r.work_area + " desktop " + r.desktop);
        xvfb x({}, r.screen);
        ASSERT_TRUE(x.up());
        if (*r.work_area) x.sh(std::string("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA ") + r.work_area);
        if (*r.desktop)
            x.sh(std::string("xprop -root -f _NET_CURRENT_DESKTOP 32c -set _NET_CURRENT_DESKTOP ") + r.desktop);
        server s(r.args, false, true, {x.env()});
        ASSERT_TRUE(s.running()) << s.err();
        const wininfo wi = await_window(x, r.w, r.h, CONSOLE);
        EXPECT_EQ(wi.w, r.w);
        EXPECT_EQ(wi.h, r.h);
        EXPECT_EQ(sanitizer_report(s), "");
    }

    xvfb small({}, "1024x768x24");
    ASSERT_TRUE(small.up());
    rk6test::tmpdir d;
    const std::string snap = d.file("snap.ppm");
    server s({"--snapshot", snap}, true, true, {small.env()});
    ASSERT_TRUE(s.running());
    const picture p = drawn(s, snap, [](conn &c) { EXPECT_TRUE(call_ok(c, REQ_PROBE)); });
    EXPECT_EQ(p.w, 1280);
    EXPECT_EQ(p.h, 960);
}

// A window smaller than one step of the picture's aspect (4 x 3 for every
// picture) shows the picture at that step, centred, cut by the window's
// edges; at no size is anything written outside the window's image (a
// sanitizer build reports it; without RENDER a 2 x 2 window crashed the
// server). With and without RENDER and MIT-SHM, by each mode that fits
// pixel for pixel; back at the picture's size the window shows it whole.
TEST(Window, TinyWindows) {
    struct config {
        const char *what;
        std::vector<std::string> xvfb_args;
        const char *scaling;
    };
    const std::vector<std::string> no_render = {"-extension", "RENDER"}, no_shm = {"-extension", "MIT-SHM"};
    const config configs[] = {
        {"RENDER and MIT-SHM", {}, "fit"},
        {"no RENDER", no_render, "fit"},
        {"no MIT-SHM", no_shm, "fit"},
        {"neither", {"-extension", "RENDER", "-extension", "MIT-SHM"}, "fit"},
        {"no RENDER, integer", no_render, "integer"},
        {"no RENDER, sharp", no_render, "sharp"},
    };
    struct size {
        int w, h;
        placement at;
    };
    const size sizes[] = {
        {1, 1, {-1, -1, 4, 3}},  {2, 1, {-1, -1, 4, 3}},   {1, 2, {-1, 0, 4, 3}},  {2, 2, {-1, 0, 4, 3}},
        {3, 2, {0, 0, 4, 3}},    {4, 3, {0, 0, 4, 3}},     {5, 2, {0, 0, 4, 3}},   {7, 5, {1, 1, 4, 3}},
        {2, 200, {-1, 98, 4, 3}}, {5, 200, {0, 98, 4, 3}}, {200, 2, {98, 0, 4, 3}}, {9, 6, {0, 0, 8, 6}},
    };
    for (const config &cf : configs) {
        SCOPED_TRACE(cf.what);
        windowed w(cf.xvfb_args, "1600x1200x24", {"--scaling", cf.scaling});
        ASSERT_TRUE(w.up());
        const xvfb &x = w.x;
        // Mode 2's bars: a 4 x 3 picture of it still shows several colours.
        const picture want = drawn(*w.s, w.snap, [](conn &c) { draw(c, 2); });
        ASSERT_EQ(want.w, 1024);
        std::vector<uint32_t> cells;
        for (int cy = 0; cy < 3; cy++)
            for (int cx = 0; cx < 4; cx++) cells.push_back(want.at((2 * cx + 1) * 1024 / 8, (2 * cy + 1) * 768 / 6));
        std::sort(cells.begin(), cells.end());
        ASSERT_GE(std::unique(cells.begin(), cells.end()) - cells.begin(), 4);
        wininfo wi = await_window(x, 1024, 768, "");
        ASSERT_NE(wi.id, 0u);
        const std::string id = std::to_string(wi.id);
        for (const size &sz : sizes) {
            SCOPED_TRACE(std::to_string(sz.w) + " x " + std::to_string(sz.h));
            x.sh("xdotool windowsize --sync " + id + " " + std::to_string(sz.w) + " " + std::to_string(sz.h));
            wi = await_window(x, sz.w, sz.h, "");
            ASSERT_EQ(wi.w, sz.w);
            std::string diff = "no screenshot";
            wait_until([&] { return (diff = fitted_difference(screenshot(x, wi), want, sz.at)).empty(); },
                       shot_wait_ms);
            EXPECT_EQ(diff, "");
            ASSERT_TRUE(w.s->running()) << w.s->err();
            ASSERT_EQ(sanitizer_report(*w.s), "");
        }
        x.sh("xdotool windowsize --sync " + id + " 1024 768");
        wi = await_window(x, 1024, 768, "");
        std::string diff = "no screenshot";
        wait_until([&] { return (diff = difference(screenshot(x, wi), want)).empty(); }, shot_wait_ms);
        EXPECT_EQ(diff, "");
        EXPECT_EQ(sanitizer_report(*w.s), "");
    }
}

// The window's pixels as the X server holds them, at any depth; empty when
// they cannot be read. Xlib's errors stay quiet meanwhile (the window layer's
// own handler is put back after).
int quiet_x_error(Display *, XErrorEvent *) { return 0; }
rk6test::deep_shot deep_screenshot(const xvfb &x, unsigned long wid) {
    rk6test::deep_shot s;
    Display *d = XOpenDisplay(x.display.c_str());
    if (!d) return s;
    auto *const old = XSetErrorHandler(quiet_x_error);
    XWindowAttributes wa{};
    if (XGetWindowAttributes(d, wid, &wa)) {
        XImage *im = XGetImage(d, wid, 0, 0, static_cast<unsigned>(wa.width), static_cast<unsigned>(wa.height),
                               AllPlanes, ZPixmap);
        if (im) {
            s.w = im->width;
            s.h = im->height;
            s.mask[0] = wa.visual->red_mask;
            s.mask[1] = wa.visual->green_mask;
            s.mask[2] = wa.visual->blue_mask;
            for (int y = 0; y < s.h; y++)
                for (int col = 0; col < s.w; col++) s.px.push_back(static_cast<uint32_t>(XGetPixel(im, col, y)));
            XDestroyImage(im);
        }
    }
    XSync(d, False);
    XSetErrorHandler(old);
    XCloseDisplay(d);
    return s;
}

// On displays other than 24-bit the window shows the picture at full
// range (white as all ones: 1023 in a 10-bit channel) and fitted into a
// window of another size, with RENDER or without; after a change of a few
// rows as well.
TEST(Window, PictureAtOtherDepths) {
    struct row {
        const char *what;
        const char *screen;
        std::vector<std::string> xvfb_args;
    };
    const row rows[] = {
        {"depth 30", "1600x1200x30", {}},
        {"depth 30, no RENDER", "1600x1200x30", {"-extension", "RENDER"}},
        {"depth 16", "1600x1200x16", {}},
        {"depth 16, no RENDER", "1600x1200x16", {"-extension", "RENDER"}},
        {"depth 16, no RENDER, no MIT-SHM", "1600x1200x16", {"-extension", "RENDER", "-extension", "MIT-SHM"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        windowed w(r.xvfb_args, r.screen, {});
        ASSERT_TRUE(w.up());
        const xvfb &x = w.x;
        // Mode 2 has white, black and colours between them.
        picture want = drawn(*w.s, w.snap, [](conn &c) { draw(c, 2); });
        ASSERT_EQ(want.w, 1024);
        ASSERT_NE(std::find(want.px.begin(), want.px.end(), 0xFFFFFFu), want.px.end()) << "white in the picture";
        wininfo wi = await_window(x, 1024, 768, "");
        ASSERT_NE(wi.id, 0u);
        const std::string id = std::to_string(wi.id);
        std::string diff = "no screenshot";
        wait_until([&] { return (diff = range_difference(deep_screenshot(x, wi.id), want)).empty(); },
                   shot_wait_ms);
        EXPECT_EQ(diff, "");

        const placement at{0, 87, 700, 525};
        x.sh("xdotool windowsize --sync " + id + " 700 700");
        wi = await_window(x, 700, 700, "");
        auto fitted = [&](const picture &p) {
            const rk6test::deep_shot shot = deep_screenshot(x, wi.id);
            return shot.px.empty() ? "no screenshot" : fitted_difference(eight_bit(shot), quantised(p, shot), at);
        };
        wait_until([&] { return (diff = fitted(want)).empty(); }, shot_wait_ms);
        EXPECT_EQ(diff, "");
        want = drawn(*w.s, w.snap, [](conn &c) {
            EXPECT_TRUE(call_ok(c, REQ_COLOUR, 0xFF00FF));
            EXPECT_TRUE(call_ok(c, REQ_RECT, 0, with(gfx_rect{10, 100, 50, 102})));
        });
        wait_until([&] { return (diff = fitted(want)).empty(); }, shot_wait_ms);
        EXPECT_EQ(diff, "");
        EXPECT_EQ(sanitizer_report(*w.s), "");
    }
}

// A display whose visuals are all 8-bit is refused before the socket
// exists, with a message that names the cause; a program that started the
// server finds it has not listened.
TEST(Window, EightBitDisplayIsRefusedBeforeListening) {
    xvfb x({}, "1024x768x8");
    ASSERT_TRUE(x.up());
    rk6test::tmpdir d;
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, d.path.c_str(), IN_CREATE), 0);
    const rk6test::result r =
        rk6test::run(RK6D_PATH, {"--audio", "null", "--socket", d.file("rk6d.sock"), "--verbose"}, {x.env()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "rk6d: cannot use display " + x.display +
                         ": it offers no TrueColor visual of 15 to 32 bits, and its default visual is 8-bit "
                         "PseudoColor (use --headless to run without a window)\n");
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    EXPECT_LE(n, 0) << "something was made in the socket's folder: "
                    << (n > 0 ? reinterpret_cast<inotify_event *>(events)->name : "");
    close(watch);
}

// ---- the X11 layer in-process --------------------------------------------------------

// A picture with every channel value: a white row, a black row, then ramps
// of red across, green down and blue along both.
std::vector<uint32_t> ramps(int w, int h) {
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++)
        for (int col = 0; col < w; col++) {
            const uint32_t r = static_cast<uint32_t>(col * 255 / (w - 1)), g = static_cast<uint32_t>(y * 255 / (h - 1)),
                           b = static_cast<uint32_t>((col + y) & 0xFF);
            px[static_cast<size_t>(y) * w + col] = y == 0 ? 0xFFFFFF : y == 1 ? 0 : r << 16 | g << 8 | b;
        }
    return px;
}

picture as_picture(const std::vector<uint32_t> &px, int w, int h) { return picture{w, h, px}; }

// The X11 window layer on x's display in this process, closed at the end.
struct x11_layer {
    explicit x11_layer(const xvfb &x) { setenv("DISPLAY", x.display.c_str(), 1); }
    ~x11_layer() {
        win_x11.close();
        win_x11_refuse_shm(0);
    }
    // Shows a picture, then runs the window's events until they no longer
    // ask for it again (its first exposure, a new size).
    static bool show(const std::vector<uint32_t> &px, int w, int h) {
        if (win_x11.open(w, h) != 0 || win_x11.present(px.data(), w, h) != 0) return false;
        for (int quiet = 0, tries = 0; quiet < 3 && tries < 100; tries++) {
            const uint64_t sent = win_rows_sent();
            rk6test::sleep_ms(30);
            if (win_x11.pump() != 0) return false;
            quiet = win_rows_sent() == sent ? quiet + 1 : 0;
        }
        return true;
    }
};

// At every depth a present sends the X server only the rows that changed
// (16-bit and 30-bit pictures are converted row by row, not pixel by pixel
// through Xlib), and the window shows the picture at full range.
TEST(Window, SendsChangedRowsAtEachDepth) {
    for (const char *screen : {"1024x768x24", "1024x768x30", "1024x768x16"}) {
        SCOPED_TRACE(screen);
        xvfb x({}, screen);
        ASSERT_TRUE(x.up());
        x11_layer layer(x);
        std::vector<uint32_t> px = ramps(640, 480);
        ASSERT_TRUE(layer.show(px, 640, 480));
        const wininfo wi = await_window(x, 640, 480, "Rookwell");
        ASSERT_NE(wi.id, 0u);
        EXPECT_EQ(range_difference(deep_screenshot(x, wi.id), as_picture(px, 640, 480)), "");

        uint64_t sent = win_rows_sent();
        ASSERT_EQ(win_x11.present(px.data(), 640, 480), 0);
        EXPECT_EQ(win_rows_sent() - sent, 0u) << "an unchanged picture";
        for (int col = 0; col < 640; col++) px[100 * 640 + static_cast<size_t>(col)] ^= 0xFFFFFF;
        sent = win_rows_sent();
        ASSERT_EQ(win_x11.present(px.data(), 640, 480), 0);
        EXPECT_EQ(win_rows_sent() - sent, 1u) << "one changed row";
        EXPECT_EQ(range_difference(deep_screenshot(x, wi.id), as_picture(px, 640, 480)), "");
    }
}

// A segment the system cannot give (shmget failing) sends that one image
// through the socket; the next picture size, at the next mode change, goes
// through shared memory again. An X server that refuses the attach (one in
// another IPC namespace) turns shared memory off for the window's life.
TEST(Window, SharedMemoryAfterAShortage) {
    {
        SCOPED_TRACE("shmget fails once");
        xvfb x;
        ASSERT_TRUE(x.up());
        x11_layer layer(x);
        win_x11_refuse_shm(1);
        const std::vector<uint32_t> small = ramps(640, 480), large = ramps(1024, 768);
        ASSERT_TRUE(layer.show(small, 640, 480));
        EXPECT_EQ(win_uses_shm(), 0);
        const wininfo wi = await_window(x, 640, 480, "Rookwell");
        EXPECT_EQ(range_difference(deep_screenshot(x, wi.id), as_picture(small, 640, 480)), "");
        ASSERT_TRUE(layer.show(large, 1024, 768));
        EXPECT_EQ(win_uses_shm(), 1);
        EXPECT_TRUE(maps_shm(getpid()));
        await_window(x, 1024, 768, "Rookwell");
        EXPECT_EQ(range_difference(deep_screenshot(x, wi.id), as_picture(large, 1024, 768)), "");
    }
    {
        SCOPED_TRACE("the X server in another IPC namespace");
        if (rk6test::sh("unshare --ipc true").code != 0) GTEST_SKIP() << "unshare --ipc is not allowed here";
        xvfb x({}, "1600x1200x24", {"unshare", "--ipc"});
        ASSERT_TRUE(x.up());
        x11_layer layer(x);
        const std::vector<uint32_t> small = ramps(640, 480), large = ramps(1024, 768);
        ASSERT_TRUE(layer.show(small, 640, 480));
        EXPECT_EQ(win_uses_shm(), 0);
        ASSERT_TRUE(layer.show(large, 1024, 768));
        EXPECT_EQ(win_uses_shm(), 0) << "off for good";
        const wininfo wi = await_window(x, 1024, 768, "Rookwell");
        EXPECT_EQ(range_difference(deep_screenshot(x, wi.id), as_picture(large, 1024, 768)), "");
    }
}

TEST(Window, TypedKeysReachTheKeyboardChannel) {
    xvfb x;
    ASSERT_TRUE(x.up());
    server s({}, false, true, {x.env()});
    conn ctl(s.sock);
    conn k = claim_keyboard(s.sock, ctl);
    const wininfo wi = await_window(x, 1280, 960, CONSOLE);
    ASSERT_NE(wi.id, 0u);
    x.sh("xdotool windowfocus --sync " + std::to_string(wi.id));

    // The host's layout is US; each key types what the Rookwell's layout has
    // at its place (the US backslash key is where a UK keyboard has '#').
    struct row {
        const char *layout;
        const char *keys; // for xdotool key
        std::string want;
    };
    const row rows[] = {
        {"UK", "a shift+b 1 shift+2 Return Up Left F5 backslash", "aB1\"\n\033[A\033[D\033[15~#"},
        {"DE", "y z shift+2 shift+7 bracketright Escape", "zy\"/+\033"},
        {"US", "shift+2 shift+apostrophe", "@\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.layout);
        ASSERT_TRUE(call_ok(ctl, REQ_KBDLAYOUT, 0, bytes(r.layout, r.layout + 2)));
        x.sh(std::string("xdotool key ") + r.keys);
        EXPECT_EQ(text(k.read_some(3000, r.want.size())), r.want);
        EXPECT_TRUE(k.read_some(100).empty());
    }
}

// On a host keyboard of each layout, with the Rookwell layout of the same
// country, keys type what their labels say: the Rookwell sees where a key
// sits, not what the host's layout makes of it. xdotool presses the key
// that carries each symbol in the host's layout (AltGr with it where the
// layout needs it); keycode 94 is the key beside left Shift.
//
// Each key counts once however often it repeats: on a busy machine xdotool
// may release a key only after the repeat delay, and it then repeats as any
// held key does. Each row types into its own server's window, once the
// window of the row before has gone.
TEST(Window, HostKeysTypeTheirLabels) {
    struct row {
        const char *host, *keymap, *keys;
        std::string want;
    };
    const row rows[] = {
        {"us", "US", "z y a q w numbersign 94 shift+2", "zyaqw#\\@"},
        {"gb", "UK", "z y a q w numbersign asciitilde 94 shift+2 shift+apostrophe", "zyaqw#~\\\"@"},
        // The UK layout has no AltGr characters: xdotool types backslash
        // with AltGr+minus on this host, and the host's character goes.
        {"gb", "UK", "numbersign backslash minus", "#\\-"},
        {"de", "DE", "z y a q w numbersign 94 shift+7 odiaeresis ssharp", "zyaqw#</\xCD\xC9"},
        {"fr", "FR", "z y a q w numbersign 94 eacute asterisk", "zyaqw#<\xE9*"},
    };
    auto keys_typed = [](conn &k, size_t n) {
        std::string keys;
        const int64_t deadline = rk6test::now_us() + 10000000; // a hang guard only
        while (keys.size() < n && rk6test::now_us() < deadline)
            for (uint8_t c : k.read_some(100, 64))
                if (keys.empty() || keys.back() != static_cast<char>(c)) keys.push_back(static_cast<char>(c));
        return keys;
    };
    xvfb x;
    ASSERT_TRUE(x.up());
    for (const row &r : rows) {
        SCOPED_TRACE(r.host);
        for (size_t i = 1; i < r.want.size(); i++) ASSERT_NE(r.want[i], r.want[i - 1]) << "a key typed twice in a row";
        ASSERT_TRUE(wait_until([&] { return rookwell_window(x).id == 0; }, 10000)) << "the last row's window stays";
        x.sh(std::string("setxkbmap ") + r.host);
        server s({"--keymap", r.keymap}, false, true, {x.env()});
        conn ctl(s.sock);
        conn k = claim_keyboard(s.sock, ctl);
        const wininfo wi = await_window(x, 1280, 960, CONSOLE);
        ASSERT_NE(wi.id, 0u);
        x.sh("xdotool windowfocus --sync " + std::to_string(wi.id) + " key " + r.keys);
        EXPECT_EQ(keys_typed(k, r.want.size()), r.want);
    }
}

// Without --keymap a server with a window starts with the layout of the
// host (the first of its groups); a headless one, or a host layout the
// Rookwell has none of, gives UK, and --keymap wins over the host.
TEST(Window, LayoutFollowsTheHost) {
    struct row {
        const char *host;
        std::vector<std::string> args;
        bool headless;
        const char *layout;
    };
    const row rows[] = {
        {"de,us", {}, false, "DE"},
        {"de", {}, true, "UK"},
        {"de", {"--keymap", "fr"}, false, "FR"},
        {"ru", {}, false, "UK"},
    };
    xvfb x;
    ASSERT_TRUE(x.up());
    for (const row &r : rows) {
        SCOPED_TRACE(r.host + std::string(r.headless ? " headless" : ""));
        x.sh(std::string("setxkbmap -layout ") + r.host);
        std::vector<std::string> args = r.args;
        args.push_back("--verbose");
        server s(args, r.headless, true, {x.env()});
        conn ctl(s.sock);
        ASSERT_TRUE(call_ok(ctl, REQ_PROBE));
        const std::string banner = std::string(", keyboard layout ") + r.layout + ", audio";
        EXPECT_NE(s.err().find(banner), std::string::npos) << s.err();
        if (std::string(r.layout) != "DE") continue;
        conn k = claim_keyboard(s.sock, ctl);
        const wininfo wi = await_window(x, 1280, 960, CONSOLE);
        ASSERT_NE(wi.id, 0u);
        // The keys labelled Z and Y on a German keyboard: xdotool would look
        // their symbols up in either group.
        x.sh("xdotool windowfocus --sync " + std::to_string(wi.id) + " key 29 52");
        EXPECT_EQ(text(k.read_some(3000, 2)), "zy");
    }
}

// A key with no position the window knows and no symbol it can name passes
// its character straight through; a named key's character does not.
TEST(Window, UnnamedKeyTypesItsCharacter) {
    xvfb x;
    ASSERT_TRUE(x.up());
    server s({}, false, true, {x.env()});
    conn ctl(s.sock);
    conn k = claim_keyboard(s.sock, ctl);
    const wininfo wi = await_window(x, 1280, 960, CONSOLE);
    ASSERT_NE(wi.id, 0u);
    xclient xc(x);
    ASSERT_NE(xc.dpy, nullptr);
    const std::string mute = std::to_string(XKeysymToKeycode(xc.dpy, XF86XK_AudioMute));
    xc.remap(XF86XK_AudioMute, XK_numbersign, XK_asciitilde); // the mute key now types '#' and '~'
    x.sh("xdotool windowfocus --sync " + std::to_string(wi.id));
    x.sh("xdotool key " + mute + " a shift+" + mute);
    EXPECT_EQ(text(k.read_some(3000, 3)), "#a~");
}

bool shift_held(conn &c) {
    kbd_down d{};
    rk6test::reply r = c.call(REQ_KBDDOWN);
    if (r.data.size() != sizeof d) return false;
    std::memcpy(&d, r.data.data(), sizeof d);
    return d.mods != 0;
}

// Keys held when the window loses the focus, or when the mode changes the
// picture's size, do not stay pressed.
TEST(Window, HeldKeysAreReleased) {
    xvfb x;
    ASSERT_TRUE(x.up());
    server s({}, false, true, {x.env()});
    conn ctl(s.sock);
    conn k = claim_keyboard(s.sock, ctl);
    xclient xc(x);
    ASSERT_NE(xc.dpy, nullptr);
    const std::string other = std::to_string(xc.other_window());
    const wininfo wi = await_window(x, 1280, 960, CONSOLE);
    ASSERT_NE(wi.id, 0u);
    const std::string id = std::to_string(wi.id);

    // Shift goes down in the window and up elsewhere.
    x.sh("xdotool windowfocus --sync " + id + " keydown Shift_L");
    x.sh("xdotool windowfocus --sync " + other + " keyup Shift_L");
    x.sh("xdotool windowfocus --sync " + id + " key a");
    EXPECT_EQ(text(k.read_some(3000, 1)), "a");

    // Shift goes down in the console's window, the mode change resizes it.
    x.sh("xdotool windowfocus --sync " + id + " keydown Shift_L");
    ASSERT_TRUE(wait_until([&] { return shift_held(ctl); }, 3000));
    ASSERT_TRUE(call_ok(ctl, REQ_SETMODE, 0));
    const wininfo m0 = await_window(x, 1024, 768, "Rookwell - MODE 0 (640x256)");
    ASSERT_EQ(m0.id, wi.id);
    EXPECT_TRUE(wait_until([&] { return !shift_held(ctl); }, 3000));
    x.sh("xdotool windowfocus --sync " + other + " keyup Shift_L windowfocus --sync " + std::to_string(m0.id) +
         " key b");
    EXPECT_EQ(text(k.read_some(3000, 1)), "b");
}

// Host auto-repeat arrives as further presses without releases in between,
// so a held key is one press to the keyboard (which repeats on its own).
TEST(Window, HostRepeatIsDetectable) {
    xvfb x({"-ardelay", "30", "-arinterval", "10"});
    ASSERT_TRUE(x.up());
    server s({"--keylog"}, false, true, {x.env()});
    const wininfo wi = await_window(x, 1280, 960, CONSOLE);
    ASSERT_NE(wi.id, 0u);
    x.sh("xdotool windowfocus --sync " + std::to_string(wi.id) + " keydown a sleep 0.2 keyup a");
    auto count = [](const std::string &log, const std::string &what) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    };
    std::string log;
    wait_until([&] { return count(log = s.err(), "kbd: key 65 up") > 0; }, 3000);
    EXPECT_GE(count(log, "kbd: key 65 down"), 3) << log;
    EXPECT_EQ(count(log, "kbd: key 65 up"), 1) << log;
}

TEST(Window, ServerStopsWhenTheWindowGoes) {
    enum how { DESTROY, DELETE_MESSAGE, DISPLAY_LOST };
    struct row {
        const char *what;
        how h;
    };
    const row rows[] = {
        {"xdotool windowclose", DESTROY},
        {"WM_DELETE_WINDOW", DELETE_MESSAGE},
        {"X server ends", DISPLAY_LOST},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        xvfb x;
        ASSERT_TRUE(x.up());
        server s({"--verbose"}, false, true, {x.env()});
        const wininfo wi = await_window(x, 1280, 960, CONSOLE);
        ASSERT_NE(wi.id, 0u);
        conn c(s.sock);
        ASSERT_TRUE(call_ok(c, REQ_PROBE));
        if (r.h == DESTROY) {
            x.sh("xdotool windowclose " + std::to_string(wi.id));
        } else if (r.h == DELETE_MESSAGE) {
            xclient xc(x);
            ASSERT_NE(xc.dpy, nullptr);
            xc.send_delete(wi.id);
        } else {
            x.stop();
        }
        const int st = await_exit(s);
        ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
        EXPECT_EQ(WEXITSTATUS(st), 0);
        EXPECT_NE(s.err().find("rk6d: window closed\n"), std::string::npos) << s.err();
        EXPECT_FALSE(exists(s.sock));
        EXPECT_TRUE(c.closed_by_server());
    }
}

// Typed bytes with the decoder's own repeats of a held key taken out, which
// come as soon as a key is held a while.
std::string squeezed(std::string s) {
    s.erase(std::unique(s.begin(), s.end()), s.end());
    return s;
}

// The keyboard table typed through X: on a gb host keyboard, whose AltGr
// gives 4 a character, and with the host's own auto-repeat making the
// repeated presses. Each sequence leaves the snapshot and typed bytes that
// the injected run leaves (test_keyboard).
TEST(Window, KeySequencesTyped) {
    xvfb x({"-ardelay", "30", "-arinterval", "10"});
    ASSERT_TRUE(x.up());
    x.sh("setxkbmap gb");
    server s({"--keymap", "UK"}, false, true, {x.env()});
    conn ctl(s.sock);
    conn k = claim_keyboard(s.sock, ctl);
    const wininfo wi = await_window(x, 1280, 960, CONSOLE);
    ASSERT_NE(wi.id, 0u);
    const std::string focus = "xdotool windowfocus --sync " + std::to_string(wi.id);
    for (const auto &seq : rk6test::key_sequences()) {
        SCOPED_TRACE(seq.name);
        std::string keys, release;
        for (const auto &st : seq.steps) {
            if (st.action == rk6test::KEY_REPEAT)
                keys += " sleep 0.15";
            else
                keys += std::string(st.action == rk6test::KEY_DOWN ? " keydown " : " keyup ") + st.xname;
            release += std::string(" keyup ") + st.xname;
        }
        x.sh(focus + keys);
        std::string typed;
        auto settled = [&] {
            typed += text(k.read_some(50));
            return squeezed(typed) == seq.typed && held_keys(ctl) == seq.held;
        };
        wait_until(settled, 5000);
        rk6test::sleep_ms(200); // nothing more arrives
        settled();
        EXPECT_EQ(squeezed(typed), seq.typed);
        EXPECT_EQ(held_keys(ctl), seq.held);
        x.sh(focus + release);
        EXPECT_TRUE(wait_until([&] { return held_keys(ctl).empty(); }, 5000));
        k.read_some(100);
    }
}

// An X server that stops answering (a dead remote link, a hung compositor)
// holds the presenter in a round trip; SIGTERM still ends the server at
// once, within its 2 s guard, and the socket goes with it.
TEST(Window, StopsWhileTheXServerIsFrozen) {
    xvfb x;
    ASSERT_TRUE(x.up());
    server s({}, false, true, {x.env()});
    const wininfo wi = await_window(x, 1280, 960, CONSOLE);
    ASSERT_NE(wi.id, 0u);
    conn c(s.sock);
    ASSERT_TRUE(call_ok(c, REQ_SETMODE, 0));
    x.signal(SIGSTOP);
    draw(c, 1); // the presenter's next picture waits on the frozen server
    rk6test::sleep_ms(300);
    ASSERT_TRUE(s.running());
    const int64_t t0 = rk6test::now_us();
    ::kill(s.pid, SIGTERM);
    const int st = await_exit(s, 4000);
    const int64_t took_ms = (rk6test::now_us() - t0) / 1000;
    x.signal(SIGCONT);
    ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // 2 s is the server's guard; the rest is room for a loaded machine.
    EXPECT_LT(took_ms, 2500);
    EXPECT_FALSE(exists(s.sock));
}

} // namespace
