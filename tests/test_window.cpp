// The window of a real rk6d on a private Xvfb: its size and title through
// mode changes, its picture against the snapshot file (through shared memory
// and through the socket), keys typed into it arriving at the keyboard
// channel, keys released when it loses focus or is replaced, host
// auto-repeat, and the server stopping when the window goes (closed,
// destroyed, display lost) or cannot be opened.
//
// The X tools (xdotool, xwininfo, xprop, ImageMagick's import) run against
// the test's own Xvfb; a WM_DELETE_WINDOW message, a second window to take
// the focus and a changed key mapping are made here with Xlib.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/server_fixture.h"
#include "x11/xvfb.h"

// After the test headers: Xlib's macros (None, Bool, Status) would clash.
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using rk6test::conn;
using rk6test::server;
using bytes = std::vector<uint8_t>;
using rk6x11::await_window;
using rk6x11::rookwell_window;
using rk6x11::wait_until;
using rk6x11::wininfo;
using rk6x11::xvfb;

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
    // Gives the key that carries this symbol new symbols (plain, shifted).
    void remap(KeySym on, KeySym plain, KeySym shifted) {
        KeyCode kc = XKeysymToKeycode(dpy, on);
        KeySym syms[2] = {plain, shifted};
        XChangeKeyboardMapping(dpy, kc, 2, syms, 1);
        XSync(dpy, False);
    }
};

// ---- rk6d with a window -----------------------------------------------------------

// A connection that has claimed the keyboard; the round trip on `sync`
// makes sure the server has seen the claim.
conn claim(const std::string &sock, conn &sync) {
    conn k(sock);
    EXPECT_TRUE(k.call(REQ_PROBE).ok);
    EXPECT_TRUE(k.send(REQ_KEYBOARD));
    EXPECT_TRUE(sync.call(REQ_PROBE).ok);
    return k;
}

std::string text(const bytes &v) { return std::string(v.begin(), v.end()); }

// Waits for the server to end by itself; its wait status, -1 on time-out.
int await_exit(server &s, int timeout_ms = 5000) {
    int st = -1;
    wait_until([&] { return waitpid(s.pid, &st, WNOHANG) == s.pid; }, timeout_ms);
    if (st != -1) s.pid = -1;
    return st;
}

bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

const char *const CONSOLE = "Rookwell - console";

// ---- pictures -----------------------------------------------------------------------

struct picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
};

bool read_ppm(const std::string &path, picture &out) {
    const std::string s = rk6test::read_file(path);
    int w, h, n = 0;
    if (std::sscanf(s.c_str(), "P6\n%d %d\n255\n%n", &w, &h, &n) != 2 || n == 0) return false;
    if (s.size() != static_cast<size_t>(n) + static_cast<size_t>(w) * h * 3) return false;
    out = {w, h, {}};
    for (size_t i = n; i < s.size(); i += 3)
        out.px.push_back(uint32_t{uint8_t(s[i])} << 16 | uint32_t{uint8_t(s[i + 1])} << 8 | uint8_t(s[i + 2]));
    return true;
}

// The window's contents as the X server holds them.
picture screenshot(const xvfb &x, const wininfo &wi) {
    picture p{wi.w, wi.h, {}};
    const std::string rgb = x.sh("import -window " + std::to_string(wi.id) + " -depth 8 rgb:-");
    if (rgb.size() != static_cast<size_t>(wi.w) * wi.h * 3) return p;
    for (size_t i = 0; i < rgb.size(); i += 3)
        p.px.push_back(uint32_t{uint8_t(rgb[i])} << 16 | uint32_t{uint8_t(rgb[i + 1])} << 8 | uint8_t(rgb[i + 2]));
    return p;
}

// "" when equal, else where they first differ and how many pixels do.
std::string difference(const picture &a, const picture &b) {
    if (a.w != b.w || a.h != b.h || a.px.size() != b.px.size())
        return "sizes " + std::to_string(a.w) + "x" + std::to_string(a.h) + " (" + std::to_string(a.px.size()) +
               " pixels) and " + std::to_string(b.w) + "x" + std::to_string(b.h) + " (" +
               std::to_string(b.px.size()) + " pixels)";
    size_t first = a.px.size(), n = 0;
    for (size_t i = 0; i < a.px.size(); i++)
        if (a.px[i] != b.px[i]) {
            if (first == a.px.size()) first = i;
            n++;
        }
    if (!n) return "";
    char msg[128];
    std::snprintf(msg, sizeof msg, "%zu pixels differ, first at (%zu,%zu): %06x vs %06x", n, first % a.w,
                  first / a.w, a.px[first], b.px[first]);
    return msg;
}

using rk6test::with;

bool call_ok(conn &c, uint16_t code, uint32_t arg = 0, const bytes &p = {}) {
    rk6test::reply r = c.call(code, arg, p.data(), static_cast<uint32_t>(p.size()));
    return r.ok && r.ret >= 0;
}

// Something in every colour the mode has: bars, text, a blit of a gradient.
void draw(conn &c, int mode) {
    ASSERT_TRUE(call_ok(c, REQ_SETMODE, static_cast<uint32_t>(mode)));
    gfx_info gi;
    rk6test::reply g = c.call(REQ_GEOMETRY);
    ASSERT_EQ(g.data.size(), sizeof gi);
    std::memcpy(&gi, g.data.data(), sizeof gi);
    const int W = gi.width, H = gi.height;
    const uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0xFFFFFF, 0x808080};
    bytes rects;
    auto append = [&rects](const auto &v) {
        const auto *p = reinterpret_cast<const uint8_t *>(&v);
        rects.insert(rects.end(), p, p + sizeof v);
    };
    for (int i = 0; i < 8; i++)
        append(gfx_rc{static_cast<int16_t>(i * W / 8), static_cast<int16_t>(H / 2),
                      static_cast<int16_t>((i + 1) * W / 8 - 1), static_cast<int16_t>(H - 1)});
    for (uint32_t col : colours) append(col);
    ASSERT_TRUE(call_ok(c, REQ_RECTS, 0, with(rk6w_batch{8, 0, 1, 0}, rects)));
    const std::string s = "Rookwell 0123 {|}";
    ASSERT_TRUE(call_ok(c, REQ_TEXT, 0,
                        with(rk6w_text{3, 5, 2, 1, 0, 0xFFFFFF, 0x0000FF, static_cast<uint16_t>(s.size()), 0},
                             bytes(s.begin(), s.end()))));
    if (mode != 255) {
        bytes ramp(4096);
        for (size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<uint8_t>(i * 7 + i / 64);
        ASSERT_TRUE(call_ok(c, REQ_BLIT, 0, with(rk6w_blit{8192, 4096}, ramp)));
    }
}

// Whether the server's process has a System V shared memory segment mapped.
bool maps_shm(pid_t pid) {
    return rk6test::read_file("/proc/" + std::to_string(pid) + "/maps").find("SYSV") != std::string::npos;
}

// ---- tests ----------------------------------------------------------------------------

TEST(Window, SizeAndTitleFollowTheMode) {
    xvfb x;
    ASSERT_TRUE(x.up());
    server s({}, false, true, {x.env()});
    ASSERT_TRUE(s.running());
    const wininfo console = await_window(x, 1280, 960, CONSOLE);
    ASSERT_EQ(console.title, CONSOLE);

    conn c(s.sock);
    ASSERT_TRUE(call_ok(c, REQ_SETMODE, 0));
    const wininfo m0 = await_window(x, 1024, 768, "Rookwell - MODE 0 (640x256)");
    EXPECT_EQ(m0.w, 1024);
    EXPECT_EQ(m0.title, "Rookwell - MODE 0 (640x256)");
    EXPECT_NE(m0.id, console.id) << "a new size makes a new window";

    ASSERT_TRUE(call_ok(c, REQ_SETMODE, 1));
    const wininfo m1 = await_window(x, 1024, 768, "Rookwell - MODE 1 (320x256)");
    EXPECT_EQ(m1.title, "Rookwell - MODE 1 (320x256)");
    EXPECT_EQ(m1.id, m0.id) << "the same size keeps the window";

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
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        xvfb x(r.xvfb_args);
        ASSERT_TRUE(x.up());
        rk6test::tmpdir d;
        const std::string snap = d.file("snap.ppm");
        server s({"--snapshot", snap}, false, true, {x.env()});
        ASSERT_TRUE(s.running());
        const bool wide = r.mode != 255;

        // Draws with a client of its own; when it goes, the snapshot of this
        // picture is written (over the one the fixture's readiness probe or
        // an earlier round left), and the window must come to show the same.
        auto round = [&](const std::function<void(conn &)> &drawing) {
            conn c(s.sock);
            drawing(c);
            ::unlink(snap.c_str());
            ::close(c.fd);
            c.fd = -1;
            picture want;
            ASSERT_TRUE(wait_until([&] { return read_ppm(snap, want); }, 3000));
            const wininfo wi = await_window(x, wide ? 1024 : 1280, wide ? 768 : 960, "");
            ASSERT_NE(wi.id, 0u);
            std::string diff = "no screenshot";
            wait_until([&] { return (diff = difference(screenshot(x, wi), want)).empty(); }, 3000);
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

TEST(Window, TypedKeysReachTheKeyboardChannel) {
    xvfb x;
    ASSERT_TRUE(x.up());
    server s({}, false, true, {x.env()});
    conn ctl(s.sock);
    conn k = claim(s.sock, ctl);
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
    xvfb x;
    ASSERT_TRUE(x.up());
    for (const row &r : rows) {
        SCOPED_TRACE(r.host);
        x.sh(std::string("setxkbmap ") + r.host);
        server s({"--keymap", r.keymap}, false, true, {x.env()});
        conn ctl(s.sock);
        conn k = claim(s.sock, ctl);
        const wininfo wi = await_window(x, 1280, 960, CONSOLE);
        ASSERT_NE(wi.id, 0u);
        x.sh("xdotool windowfocus --sync " + std::to_string(wi.id) + " key " + r.keys);
        EXPECT_EQ(text(k.read_some(3000, r.want.size())), r.want);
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
        conn k = claim(s.sock, ctl);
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
    conn k = claim(s.sock, ctl);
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

// Keys held when the window loses the focus, or when it is replaced by one
// of another size, do not stay pressed.
TEST(Window, HeldKeysAreReleased) {
    xvfb x;
    ASSERT_TRUE(x.up());
    server s({}, false, true, {x.env()});
    conn ctl(s.sock);
    conn k = claim(s.sock, ctl);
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

    // Shift goes down in the console's window, the mode change replaces it.
    x.sh("xdotool windowfocus --sync " + id + " keydown Shift_L");
    ASSERT_TRUE(wait_until([&] { return shift_held(ctl); }, 3000));
    ASSERT_TRUE(call_ok(ctl, REQ_SETMODE, 0));
    const wininfo m0 = await_window(x, 1024, 768, "Rookwell - MODE 0 (640x256)");
    ASSERT_NE(m0.id, 0u);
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

} // namespace
