// The Wayland window of a real rk6d under a private headless sway, which
// takes synthetic keyboards and close requests (swaymsg): keys typed into
// the window reach the keyboard channel, German, French and UK host
// keymaps type their labels and set the layout, held keys go with the
// focus, and the compositor closing the window stops the server as on
// X11. As a tiling compositor it also shows that a tiled or full-screen
// window fills its place with black bars around the picture, and that a
// floating one keeps its place and its size when resized. The compositor
// refuses to run as root, so under root it, the server and the programs
// that drive it run as another user; the test itself speaks to the
// compositor as root, whom its socket lets in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/server_fixture.h"
#include "support/sway.h"
#include "support/window_pictures.h"
#include "window.h"
#include "window_wayland.h"

#ifdef RK6_WAYLAND
#include <wayland-client.h>

#include "support/host_keymaps.h"
#endif

namespace {

using rk6test::bytes;
using rk6test::call_ok;
using rk6test::child;
using rk6test::claim_keyboard;
using rk6test::conn;
using rk6test::picture;
using rk6test::placement;
using rk6test::sway;
using rk6test::wait_until;

#define NEED_SWAY()                                                                                          \
    do {                                                                                                     \
        if (!win_wayland) GTEST_SKIP() << "built without Wayland";                                           \
        if (const std::string why = rk6test::sway_unavailable(); !why.empty()) GTEST_SKIP() << why;          \
    } while (0)

#define NEED_GRIM()                                                                                          \
    do {                                                                                                     \
        if (!rk6test::grim_installed()) GTEST_SKIP() << "grim is not installed (scripts/setup.sh)";           \
    } while (0)

// rk6d run as the compositor's user, its window in the compositor, its
// socket in a folder of that user's.
struct in_sway {
    explicit in_sway(const std::string &config = "") : wl(config) {}
    sway wl;
    rk6test::tmpdir d;
    std::string sock = d.file("rk6d.sock");
    std::unique_ptr<child> s;
    // The server, once the compositor is up, with these arguments.
    void start(std::vector<std::string> args = {}) {
        if (!wl.up() || chown(d.path.c_str(), rk6test::sway_user(), static_cast<gid_t>(-1)) != 0) return;
        args.insert(args.begin(), {"--audio", "null", "--socket", sock, "--verbose"});
        s = rk6test::start_as_sway_user(rk6test::sway_rk6d(), args, wl.env());
        s->stop_signal = SIGTERM;
        wait_until([&] { return !s->alive() || conn(sock).fd >= 0; }, 10000);
    }
    bool up() { return s && s->alive(); }
    // The server at --scale 2 with its snapshot in snap, its window focused:
    // "" once so, else what is not.
    std::string snap = d.file("snap.ppm");
    std::string start_with_snapshot() {
        start({"--scale", "2", "--snapshot", snap});
        if (!up()) return "no server: " + err();
        return focused() ? "" : "no window: " + err();
    }
    std::string err() const { return s ? s->err() : "no compositor"; }
    // True once the window is there and has the focus.
    bool focused() const {
        return wait_until([&] { return wl.msg("[title=\"^Rookwell\"] focus"); }, 10000);
    }
};

// A close request from the compositor is the window closed: the server
// stops cleanly, its socket gone and its clients let go.
TEST(SwayWindow, ServerStopsWhenTheCompositorClosesTheWindow) {
    NEED_SWAY();
    in_sway w;
    w.start();
    ASSERT_TRUE(w.up()) << w.err();
    ASSERT_TRUE(w.focused()) << w.err();
    conn c(w.sock);
    ASSERT_TRUE(call_ok(c, REQ_PROBE));
    ASSERT_TRUE(w.wl.msg("[title=\"^Rookwell\"] kill"));
    ASSERT_TRUE(w.s->wait(10000)) << "the server outlives its window";
    EXPECT_TRUE(WIFEXITED(w.s->status) && WEXITSTATUS(w.s->status) == 0) << w.s->status;
    EXPECT_NE(w.err().find("rk6d: window closed\n"), std::string::npos) << w.err();
    EXPECT_FALSE(rk6test::exists(w.sock));
    EXPECT_TRUE(c.closed_by_server());
}

// The picture a client leaves after drawing, at the window's raster size:
// the snapshot (taken at --scale k) shrunk by k.
picture drawn_raster(in_sway &w, const std::function<void(conn &)> &drawing) {
    picture shot;
    {
        conn c(w.sock);
        drawing(c);
        ::unlink(w.snap.c_str());
    } // the client goes: the server writes the snapshot
    wait_until([&] { return rk6test::read_ppm(w.snap, shot); }, 3000);
    const int k = shot.w / 640;
    picture raster{640, 480, {}};
    if (k < 1 || shot.w != 640 * k || shot.h != 480 * k) return {};
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++) raster.px.push_back(shot.at(x * k, y * k));
    return raster;
}

// "" once a screenshot shows what `check` wants, else what the last one showed.
std::string shows(const sway &wl, const std::function<std::string(const picture &)> &check) {
    return rk6test::screen_shows([&](picture &shot) { return wl.screenshot(shot); }, check);
}

std::string str(const sway::rect &r) {
    return std::to_string(r.w) + "x" + std::to_string(r.h) + " at " + std::to_string(r.x) + "," + std::to_string(r.y);
}

// A tiled window takes the whole tile the compositor gives it, whatever
// the picture's shape, and shows the picture fitted in it between black
// bars (not the compositor's background beside a window of the picture's
// shape); so does a full-screen one. At these whole ratios the picture is
// the snapshot's, pixel for pixel. The same window follows each new tile.
TEST(SwayWindow, TiledWindowFillsItsTileWithBlackBars) {
    NEED_SWAY();
    NEED_GRIM();
    in_sway w("output * mode 1600x960");
    ASSERT_EQ(w.start_with_snapshot(), "");
    const picture raster = drawn_raster(w, [](conn &c) { rk6test::draw(c, 255); });
    ASSERT_EQ(raster.px.size(), 640u * 480u) << "no snapshot";
    struct row {
        const char *what;
        const char *command; // to the compositor, before the screenshot
        sway::rect window;   // where the compositor then has the window
        placement picture;   // where the picture is in the screenshot
    };
    const row rows[] = {
        {"tiled, bars beside", "output * mode 1600x960", {0, 0, 1600, 960}, {160, 0, 1280, 960}},
        {"tiled, bars above and below", "output * mode 1280x1200", {0, 0, 1280, 1200}, {0, 120, 1280, 960}},
        {"tiled, a wider tile", "output * mode 1920x960", {0, 0, 1920, 960}, {320, 0, 1280, 960}},
        {"full screen", "[app_id=rk6d] fullscreen enable", {0, 0, 1920, 960}, {320, 0, 1280, 960}},
        {"full screen, a taller screen", "output * mode 1280x1200", {0, 0, 1280, 1200}, {0, 120, 1280, 960}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(w.wl.msg(r.command)) << r.command;
        sway::rect got{};
        EXPECT_TRUE(wait_until([&] { return w.wl.window_rect(got) && got == r.window; }, 5000)) << str(got);
        EXPECT_EQ(shows(w.wl, [&](const picture &shot) { return rk6test::fitted_difference(shot, raster, r.picture); }),
                  "");
    }
}

// "" when the window at `at` in the screenshot shows black bars beside the
// picture's place `pic` (relative to the window) and the colour in it;
// the place's edges, which a compositor may smooth, are not looked at.
std::string bars_beside(const picture &shot, const sway::rect &at, placement pic, uint32_t colour) {
    if (shot.w < at.x + at.w || shot.h < at.y + at.h) return "a screenshot smaller than the window";
    for (int y = 0; y < at.h; y++)
        for (int x = 0; x < at.w; x++) {
            const bool in = x >= pic.x && x < pic.x + pic.w && y >= pic.y && y < pic.y + pic.h;
            const bool edge = x == pic.x || x == pic.x + pic.w - 1 || y == pic.y || y == pic.y + pic.h - 1;
            if (in && edge) continue;
            const uint32_t got = shot.at(at.x + x, at.y + y);
            if (got != (in ? colour : 0u)) {
                char msg[96];
                std::snprintf(msg, sizeof msg, "at (%d,%d) of the window: %06x", x, y, got);
                return msg;
            }
        }
    return "";
}

// A floating window takes each size the compositor's resize sets, so the
// compositor, which resizes about the window's centre, leaves it there:
// five resizes back to its own size leave it where it was. A window that
// took the picture's shape instead crept away with every resize, and the
// same size set twice left the window at that size (the compositor sends
// no configure for a size already acknowledged) with the picture's shape
// in it and the background beside it.
TEST(SwayWindow, FloatingWindowKeepsItsPlaceAcrossResizes) {
    NEED_SWAY();
    NEED_GRIM();
    in_sway w("output * mode 1920x1080");
    ASSERT_EQ(w.start_with_snapshot(), "");
    // One colour all over, which the picture's place shows whatever the
    // compositor's smoothing at a ratio that is not whole.
    const picture raster = drawn_raster(w, [](conn &c) {
        ASSERT_TRUE(call_ok(c, REQ_SETMODE, 255));
        const gfx_rc all{0, 0, 639, 479};
        const uint32_t colour = 0xFF0000;
        bytes one(sizeof all + sizeof colour);
        std::memcpy(one.data(), &all, sizeof all);
        std::memcpy(one.data() + sizeof all, &colour, sizeof colour);
        ASSERT_TRUE(call_ok(c, REQ_RECTS, 0, rk6test::with(rk6w_batch{1, 0, 1, 0}, one)));
    });
    ASSERT_EQ(raster.px.size(), 640u * 480u) << "no snapshot";
    const uint32_t colour = raster.at(0, 0);
    ASSERT_NE(colour, 0u);

    ASSERT_TRUE(w.wl.msg("[app_id=rk6d] floating enable"));
    ASSERT_TRUE(w.wl.msg("[app_id=rk6d] move position 100 100"));
    sway::rect start{};
    ASSERT_TRUE(wait_until([&] { return w.wl.window_rect(start) && start.x == 100 && start.y == 100; }, 5000))
        << str(start);
    const int cx = start.x + start.w / 2, cy = start.y + start.h / 2;
    const int sizes[][2] = {{800, 300}, {800, 300}, {700, 700}, {1000, 500}, {start.w, start.h}};
    for (const auto &size : sizes) {
        const sway::rect want{cx - size[0] / 2, cy - size[1] / 2, size[0], size[1]};
        SCOPED_TRACE(str(want));
        ASSERT_TRUE(w.wl.msg("[app_id=rk6d] resize set " + std::to_string(size[0]) + " " + std::to_string(size[1])));
        sway::rect got{};
        EXPECT_TRUE(wait_until([&] { return w.wl.window_rect(got) && got == want; }, 5000)) << str(got);
        rk6test::sleep_ms(300); // and it stays so once the window has drawn at that size
        EXPECT_TRUE(w.wl.window_rect(got) && got == want) << str(got);
        // 800 x 300 holds the picture 400 x 300 in its middle.
        if (size[0] == 800 && size[1] == 300) {
            const placement middle{200, 0, 400, 300};
            EXPECT_EQ(shows(w.wl, [&](const picture &shot) { return bars_beside(shot, want, middle, colour); }), "");
        }
    }
    sway::rect end{};
    EXPECT_TRUE(w.wl.window_rect(end) && end == start) << str(end) << ", not " << str(start);
}

#ifdef RK6_WAYLAND

std::string text(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// A keyboard of the compositor's seat made by a client: it hands over a
// keymap and sends key codes and the modifiers' state, as a keyboard with
// that keymap would. The protocol's two interfaces, written out here (no
// package installs its description).
extern const wl_interface virtual_keyboard_interface;
const wl_interface *vk_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr, &wl_seat_interface,
                                  &virtual_keyboard_interface};
const wl_message vk_manager_requests[] = {{"create_virtual_keyboard", "on", vk_types + 5}};
const wl_interface vk_manager_interface = {"zwp_virtual_keyboard_manager_v1", 1, 1, vk_manager_requests, 0, nullptr};
const wl_message vk_requests[] = {
    {"keymap", "uhu", vk_types}, {"key", "uuu", vk_types}, {"modifiers", "uuuuu", vk_types}, {"destroy", "", vk_types}};
const wl_interface virtual_keyboard_interface = {"zwp_virtual_keyboard_v1", 1, 4, vk_requests, 0, nullptr};
enum { VK_KEYMAP, VK_KEY, VK_MODIFIERS, VK_DESTROY };

struct virtual_keyboard {
    wl_display *dpy = nullptr;
    wl_seat *seat = nullptr;
    wl_proxy *manager = nullptr, *kbd = nullptr;
    xkb_keymap *km;
    uint32_t time = 0;

    // Connects to the compositor the environment names; km is the keymap.
    virtual_keyboard(const std::vector<std::string> &env, xkb_keymap *keymap) : km(keymap) {
        std::string runtime, display;
        for (const std::string &e : env) {
            if (e.starts_with("XDG_RUNTIME_DIR=")) runtime = e.substr(16);
            if (e.starts_with("WAYLAND_DISPLAY=")) display = e.substr(16);
        }
        dpy = wl_display_connect((runtime + "/" + display).c_str());
        if (!dpy) return;
        wl_registry *reg = wl_display_get_registry(dpy);
        static const wl_registry_listener listener = {
            [](void *data, wl_registry *r, uint32_t name, const char *iface, uint32_t) {
                auto *self = static_cast<virtual_keyboard *>(data);
                if (!std::strcmp(iface, wl_seat_interface.name) && !self->seat)
                    self->seat = static_cast<wl_seat *>(wl_registry_bind(r, name, &wl_seat_interface, 1));
                if (!std::strcmp(iface, vk_manager_interface.name) && !self->manager)
                    self->manager = static_cast<wl_proxy *>(wl_registry_bind(r, name, &vk_manager_interface, 1));
            },
            [](void *, wl_registry *, uint32_t) {}};
        wl_registry_add_listener(reg, &listener, this);
        wl_display_roundtrip(dpy);
        wl_registry_destroy(reg);
        if (!seat || !manager) return;
        kbd = wl_proxy_marshal_flags(manager, 0, &virtual_keyboard_interface, 1, 0, seat, nullptr);
        const std::string map = rk6test::keymap_text(km);
        const int fd = rk6test::memory_file(map);
        if (fd >= 0) {
            wl_proxy_marshal_flags(kbd, VK_KEYMAP, nullptr, 1, 0, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(map.size()));
            close(fd);
        }
        if (fd < 0 || wl_display_roundtrip(dpy) < 0) {
            wl_proxy_destroy(kbd);
            kbd = nullptr;
        }
    }
    ~virtual_keyboard() {
        if (kbd) wl_proxy_marshal_flags(kbd, VK_DESTROY, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
        if (manager) wl_proxy_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (dpy) wl_display_disconnect(dpy);
    }
    bool up() const { return kbd; }

    void key(xkb_keycode_t kc, bool down) {
        wl_proxy_marshal_flags(kbd, VK_KEY, nullptr, 1, 0, ++time, kc - 8, // evdev codes are XKB's - 8
                               down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    void modifiers(uint32_t depressed) { wl_proxy_marshal_flags(kbd, VK_MODIFIERS, nullptr, 1, 0, depressed, 0, 0, 0); }

    // The key that gives the symbol named unshifted, pressed or released.
    bool press(const char *name, bool down) {
        xkb_keycode_t kc = 0;
        int level = 0;
        if (!rk6test::key_of_symbol(km, name, &kc, &level) || level != 0) return false;
        key(kc, down);
        return wl_display_roundtrip(dpy) >= 0;
    }

    // Presses and releases the key that gives the symbol named, left Shift
    // held around it where the symbol needs it; false when no key does.
    bool type(const char *name) {
        xkb_keycode_t kc = 0;
        int level = 0;
        if (!rk6test::key_of_symbol(km, name, &kc, &level)) return false;
        const xkb_keycode_t shift = xkb_keymap_key_by_name(km, "LFSH");
        if (level == 1) {
            key(shift, true);
            modifiers(1u << xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT));
        }
        key(kc, true);
        key(kc, false);
        if (level == 1) {
            key(shift, false);
            modifiers(0);
        }
        return wl_display_roundtrip(dpy) >= 0;
    }
};

// Waits until the window takes keys from vk, its keyboard channel k: x,
// at the same place in the layouts here, typed until one arrives (the
// window asks for the seat's keyboard only once the compositor has one).
bool takes_keys(virtual_keyboard &vk, conn &k) {
    if (!wait_until(
            [&] {
                vk.type("x");
                return text(k.read_some(300)).find('x') != std::string::npos;
            },
            10000))
        return false;
    while (!k.read_some(300).empty()) {
    }
    return true;
}

// A server in the compositor with a program holding its keyboard (k; ctl
// asks the server), its window focused, and a keyboard of the test's own
// with a host layout, whose keys the window takes.
struct typing_setup {
    in_sway w;
    std::optional<conn> ctl, k;
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_keymap *km = nullptr;
    std::unique_ptr<virtual_keyboard> vk;

    // "" once all is ready, else what is not; args go to the server.
    std::string ready(const char *xkb, const std::vector<std::string> &args = {}) {
        w.start(args);
        if (!w.up()) return "no server: " + w.err();
        ctl.emplace(w.sock);
        k.emplace(claim_keyboard(w.sock, *ctl));
        if (!w.focused()) return "no window: " + w.err();
        km = ctx ? rk6test::host_keymap_of(ctx, xkb) : nullptr;
        if (!km) return std::string("no keymap ") + xkb;
        vk = std::make_unique<virtual_keyboard>(w.wl.env(), km);
        if (!vk->up()) return "the compositor makes no keyboard";
        if (!takes_keys(*vk, *k)) return "the window takes no keys: " + w.err();
        return "";
    }
    ~typing_setup() {
        vk.reset();
        if (km) xkb_keymap_unref(km);
        if (ctx) xkb_context_unref(ctx);
    }
};

// Keys typed into the window reach the program that holds the keyboard,
// from a keyboard whose keymap names no position the window knows (wtype
// makes one up for the characters it types). A keyboard of the test's own
// keeps the seat's keyboard in the window meanwhile.
TEST(SwayWindow, TypedKeysReachTheKeyboardChannel) {
    NEED_SWAY();
    typing_setup t;
    ASSERT_EQ(t.ready("us"), "");
    ASSERT_TRUE(t.w.wl.type({"zy#", "-k", "Return"}));
    EXPECT_EQ(text(t.k->read_some(3000, 4)), "zy#\n") << t.w.err();
}

// On a host keyboard of each layout, with the Rookwell layout of the same
// country, keys type what their labels say: the compositor hands the
// host's keymap to the window, and the Rookwell sees where each key sits.
TEST(SwayWindow, HostKeymapsTypeTheirLabels) {
    NEED_SWAY();
    for (const rk6test::host_keymap &r : rk6test::host_keymaps()) {
        SCOPED_TRACE(r.xkb);
        typing_setup t;
        ASSERT_EQ(t.ready(r.xkb, {"--keymap", r.layout}), "");
        for (const char *name : r.syms) ASSERT_TRUE(t.vk->type(name)) << name;
        // Each key counts once: a key held past the decoder's repeat
        // delay on a busy machine types again.
        std::string keys;
        const int64_t deadline = rk6test::now_us() + 10000000; // a hang guard only
        while (keys.size() < r.want.size() && rk6test::now_us() < deadline)
            for (uint8_t c : t.k->read_some(100, 64))
                if (keys.empty() || keys.back() != static_cast<char>(c)) keys.push_back(static_cast<char>(c));
        EXPECT_EQ(keys, r.want);
    }
}

// Without --keymap the server starts with the layout of the host's
// keyboard, as the compositor hands it over; a host layout the Rookwell
// has none of gives UK.
TEST(SwayWindow, LayoutFollowsTheHost) {
    NEED_SWAY();
    struct row {
        const char *host, *layout;
    };
    const row rows[] = {{"de", "DE"}, {"fr", "FR"}, {"ru", "UK"}};
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    ASSERT_NE(ctx, nullptr);
    for (const row &r : rows) {
        SCOPED_TRACE(r.host);
        in_sway w;
        ASSERT_TRUE(w.wl.up());
        xkb_keymap *km = rk6test::host_keymap_of(ctx, r.host);
        ASSERT_NE(km, nullptr);
        {
            // The seat's keyboard, once a key of it has gone.
            virtual_keyboard vk(w.wl.env(), km);
            ASSERT_TRUE(vk.up() && vk.type("Escape")) << "the compositor makes no keyboard";
            w.start();
            ASSERT_TRUE(w.up()) << w.err();
            // The banner comes once the window is open, which may be after
            // the process is up.
            const std::string banner = std::string(", keyboard layout ") + r.layout + ", audio";
            EXPECT_TRUE(wait_until([&] { return w.err().find(banner) != std::string::npos; }, 10000))
                << w.err();
        }
        xkb_keymap_unref(km);
    }
    xkb_context_unref(ctx);
}

// Keys held when the window loses the keyboard are let go: when the
// compositor moves the focus away, and when the keyboard itself goes.
TEST(SwayWindow, HeldKeysGoWithTheKeyboard) {
    NEED_SWAY();
    enum how { FOCUS_AWAY, KEYBOARD_GONE };
    struct row {
        const char *what;
        how h;
    };
    const row rows[] = {{"another workspace", FOCUS_AWAY}, {"the keyboard unplugged", KEYBOARD_GONE}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        typing_setup t;
        ASSERT_EQ(t.ready("us"), "");
        conn &ctl = *t.ctl;
        ASSERT_TRUE(t.vk->press("a", true) && t.vk->press("b", true));
        ASSERT_TRUE(wait_until([&] { return rk6test::held_keys(ctl).size() == 2; }, 5000)) << rk6test::held_keys(ctl);
        if (r.h == FOCUS_AWAY)
            ASSERT_TRUE(t.w.wl.msg("workspace other"));
        else
            t.vk.reset();
        EXPECT_TRUE(wait_until([&] { return rk6test::held_keys(ctl).empty(); }, 5000)) << rk6test::held_keys(ctl);
    }
}

// A key already down when the window gets the focus back types nothing,
// neither then nor when it comes up; the keys after it type as usual.
TEST(SwayWindow, KeyHeldOnEntryTypesNothing) {
    NEED_SWAY();
    typing_setup t;
    ASSERT_EQ(t.ready("us"), "");
    ASSERT_TRUE(t.w.wl.msg("workspace other"));
    ASSERT_TRUE(t.vk->press("a", true));
    ASSERT_TRUE(t.w.wl.msg("workspace back_and_forth"));
    ASSERT_TRUE(t.w.focused());
    ASSERT_TRUE(t.vk->press("a", false) && t.vk->type("b"));
    EXPECT_EQ(text(t.k->read_some(3000, 1)), "b");
    EXPECT_TRUE(t.k->read_some(300).empty());
    EXPECT_EQ(rk6test::held_keys(*t.ctl), "");
}

#endif

} // namespace
