// The Wayland window of a real rk6d in a private headless compositor, with
// no DISPLAY set: its picture against the snapshot file full screen at a
// whole ratio, fitted between black bars, by whole multiples, through a
// mode change; the server stopping when the compositor goes; the layer's
// choice by --window with both displays at hand; an idle window that
// sleeps. Host keymaps typing their labels need no compositor: xkbcommon
// builds them.
//
// This compositor's headless output has no seat, so no keys can be sent to
// the window and no close request made here; test_window_sway does both
// under a compositor that takes synthetic ones.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/display.h"
#include "device/kbd_decode.h"
#include "disphw.h"
#include "keyboard.h"
#include "present.h"
#include "presenter.h"
#include "rk6d.h"
#include "support/weston.h"
#include "support/window_pictures.h"
#include "support/xvfb.h"
#include "window.h"
#include "window_wayland.h"

#ifdef RK6_WAYLAND
#include "support/host_keymaps.h"
#endif

namespace {

using rk6test::conn;
using rk6test::picture;
using rk6test::placement;
using rk6test::server;
using rk6test::wait_until;
using rk6test::weston;

#define NEED_WESTON()                                                                                        \
    do {                                                                                                     \
        if (!win_wayland) GTEST_SKIP() << "built without Wayland";                                           \
        if (!rk6test::weston_installed()) GTEST_SKIP() << "weston is not installed (scripts/setup.sh)";      \
    } while (0)

// rk6d in a compositor of its own whose output is w x h, writing its
// snapshot to snap.
struct in_weston {
    weston wl;
    rk6test::tmpdir d;
    std::string snap = d.file("snap.ppm");
    std::unique_ptr<server> s;
    in_weston(int w, int h, std::vector<std::string> args, int scale = 1) : wl(w, h, scale) {
        args.insert(args.begin(), {"--snapshot", snap, "--verbose"});
        if (wl.up()) s = std::make_unique<server>(args, false, true, wl.env());
    }
    bool up() const { return s && s->running(); }
    // "" once a screenshot shows the picture as `check` wants it, else what
    // the last one showed.
    std::string shows(const std::function<std::string(const picture &)> &check) const {
        return rk6test::screen_shows([&](picture &shot) { return wl.screenshot(shot); }, check);
    }
};

// Full screen, the picture takes its place by the scaling mode: at a whole
// ratio it equals the snapshot scaled, pixel for pixel, and the rest is
// black. The same window follows mode changes in place.
TEST(WaylandWindow, FullScreenPictureEqualsTheSnapshot) {
    NEED_WESTON();
    struct row {
        const char *what;
        int out_w, out_h, out_scale; // the output, in logical units
        const char *scaling;
        int mode;
        placement at;
    };
    const row rows[] = {
        {"fit at 2x", 1280, 960, 1, "fit", 255, {0, 0, 1280, 960}},
        {"integer in a larger screen", 1600, 1200, 1, "integer", 255, {160, 120, 1280, 960}},
        {"mode 7 at 3x", 1920, 1440, 1, "fit", 7, {0, 0, 1920, 1440}},
        {"fit between bars", 1600, 960, 1, "fit", 255, {160, 0, 1280, 960}},
        // 2400 x 1800 pixels, 1200 x 900 units: --scale 1; integer counts whole
        // multiples of the screen's pixels: 3x, not the 2x of the units.
        {"integer on a doubled screen", 1200, 900, 2, "integer", 255, {240, 180, 1920, 1440}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        in_weston w(r.out_w, r.out_h, {"--fullscreen", "--scaling", r.scaling}, r.out_scale);
        ASSERT_TRUE(w.up()) << (w.s ? w.s->err() : "no compositor");
        const picture want = rk6test::drawn(*w.s, w.snap, [&](conn &c) { rk6test::draw(c, r.mode); });
        ASSERT_GT(want.w, 0);
        // The snapshot is the picture at --scale; the window's is the raster.
        const int k = want.w / 640;
        picture raster{640, 480, {}};
        if (want.w == 640 * k) {
            for (int y = 0; y < 480; y++)
                for (int x = 0; x < 640; x++) raster.px.push_back(want.at(x * k, y * k));
        }
        EXPECT_EQ(w.shows([&](const picture &shot) { return rk6test::fitted_difference(shot, raster, r.at); }), "");
        EXPECT_NE(w.s->err().find("window on Wayland"), std::string::npos) << w.s->err();
    }
}

// "" when the screenshot shows the snapshot scaled into `at` wherever the
// snapshot is of one colour around the spot (a compositor may smooth what
// a ratio that is not whole leaves between pixels), and black around it.
std::string uniform_difference(const picture &shot, const picture &snap, placement at) {
    if (shot.px.size() != static_cast<size_t>(shot.w) * shot.h || snap.px.empty()) return "no screenshot";
    const int r = snap.w / at.w + 2; // snapshot pixels around the spot
    size_t checked = 0, wrong = 0;
    std::string first;
    for (int y = 0; y < shot.h; y++)
        for (int x = 0; x < shot.w; x++) {
            const uint32_t got = shot.at(x, y);
            uint32_t want = 0;
            if (x >= at.x && x < at.x + at.w && y >= at.y && y < at.y + at.h) {
                const int sx = (x - at.x) * snap.w / at.w, sy = (y - at.y) * snap.h / at.h;
                if (sx < r || sy < r || sx >= snap.w - r || sy >= snap.h - r) continue;
                want = snap.at(sx, sy);
                bool uniform = true;
                for (int dy = -r; dy <= r && uniform; dy++)
                    for (int dx = -r; dx <= r && uniform; dx++) uniform = snap.at(sx + dx, sy + dy) == want;
                if (!uniform) continue;
            }
            checked++;
            if (got != want && !wrong++) {
                char msg[96];
                std::snprintf(msg, sizeof msg, "first at (%d,%d): %06x, not %06x", x, y, got, want);
                first = msg;
            }
        }
    if (checked < shot.px.size() / 4) return "too little to check: " + std::to_string(checked) + " pixels";
    return wrong ? std::to_string(wrong) + " pixels wrong, " + first : "";
}

// A mode of another raster size takes the same full-screen window, fitted
// anew; back in the console the picture equals the snapshot again.
TEST(WaylandWindow, ModeChangeInPlace) {
    NEED_WESTON();
    in_weston w(1600, 960, {"--fullscreen"});
    ASSERT_TRUE(w.up()) << (w.s ? w.s->err() : "no compositor");
    for (int mode : {1, 255}) {
        SCOPED_TRACE(mode);
        const picture want = rk6test::drawn(*w.s, w.snap, [&](conn &c) { rk6test::draw(c, mode); });
        EXPECT_EQ(w.shows([&](const picture &shot) { return uniform_difference(shot, want, {160, 0, 1280, 960}); }),
                  "");
    }
}

// The compositor going is the window going: the server stops.
TEST(WaylandWindow, ServerStopsWhenTheCompositorGoes) {
    NEED_WESTON();
    in_weston w(1280, 960, {});
    ASSERT_TRUE(w.up()) << (w.s ? w.s->err() : "no compositor");
    ASSERT_TRUE(wait_until([&] { return w.s->err().find("window on Wayland") != std::string::npos; }, 5000));
    w.wl.stop();
    int st = -1;
    ASSERT_TRUE(rk6test::await_pid(w.s->pid, 10000, &st)) << "the server outlives its compositor";
    w.s->pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << w.s->err();
}

// With both displays at hand, auto takes Wayland and --window x11 the X
// server; a compositor that is not there leaves auto with X11, and without
// the display asked for, or without both, the server refuses before the
// socket exists.
TEST(WaylandWindow, LayerChoice) {
    NEED_WESTON();
    weston wl(1280, 960);
    rk6test::xvfb x;
    ASSERT_TRUE(wl.up() && x.up());
    struct row {
        std::vector<std::string> args;
        bool wayland_there, x11_there;
        const char *want;
    };
    const row rows[] = {
        {{}, true, true, "window on Wayland"},
        {{"--window", "x11"}, true, true, "window on X11"},
        {{"--window", "wayland"}, true, true, "window on Wayland"},
        {{}, false, true, "window on X11"},
        {{"--window", "wayland"}, false, true, "rk6d: cannot open Wayland display nowhere"},
        {{}, false, false, "rk6d: cannot open a display: neither WAYLAND_DISPLAY nor DISPLAY works"},
    };
    for (const row &r : rows) {
        std::vector<std::string> env = wl.env(r.x11_there ? x.display : ":9999");
        for (std::string &e : env)
            if (!r.wayland_there && e.starts_with("WAYLAND_DISPLAY=")) e = "WAYLAND_DISPLAY=nowhere";
        std::vector<std::string> args = r.args;
        args.push_back("--verbose");
        server s(args, false, true, env);
        const std::string want = r.want;
        EXPECT_TRUE(wait_until([&] { return s.err().find(want) != std::string::npos; }, 5000))
            << want << " in: " << s.err();
        if (want.starts_with("rk6d: cannot")) {
            EXPECT_FALSE(rk6test::exists(s.sock)) << "a socket before the refusal";
        }
    }
}

// Idle, the presenter sleeps on the compositor's connection: no wake-ups.
TEST(WaylandWindow, IdleWindowSleeps) {
    NEED_WESTON();
    weston wl(1280, 960);
    ASSERT_TRUE(wl.up());
    for (const std::string &e : wl.env()) {
        const size_t eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    ASSERT_EQ(win_set_layer("wayland"), 0);
    win_host host;
    ASSERT_EQ(win_host_probe(host), 0);
    ASSERT_STREQ(win_active().name, "Wayland");
    {
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        disphw_init();
        display_gfx_mode(255);
        present_set_scale(2);
    }
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_NONBLOCK), 0);
    ASSERT_EQ(presenter_start(pipefd[1]), 0);
    ASSERT_TRUE(wait_until([] { return presenter_stats(nullptr, nullptr) == 1; }, 5000));
    usleep(500000); // the first frame's callback and releases are behind it
    uint64_t pumps0 = 0, pumps1 = 0;
    presenter_stats(nullptr, &pumps0);
    sleep(5);
    presenter_stats(nullptr, &pumps1);
    EXPECT_LE(pumps1 - pumps0, 1u) << "an idle Wayland window wakes the presenter";
    EXPECT_EQ(presenter_stats(nullptr, nullptr), 1u);
    EXPECT_TRUE(presenter_stop(10000));
    close(pipefd[0]);
    close(pipefd[1]);
}

#ifdef RK6_WAYLAND

// Keys of German, French and UK host keymaps type their labels under the
// matching Rookwell layout: by position through the same table as X11.
std::string typed;
void record_byte(uint8_t b) { typed.push_back(static_cast<char>(b)); }
constexpr keyboard_hooks recorder = {record_byte, kbd_process_report};

// A file shorter than the size the compositor announces (reading past its
// end would fault), text without its closing NUL, and an empty size give no
// keymap; the server keeps the one it had.
TEST(WaylandKeys, KeymapFilesRefused) {
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    ASSERT_NE(ctx, nullptr);
    xkb_keymap *km = rk6test::host_keymap_of(ctx, rk6test::host_keymaps()[0].xkb);
    ASSERT_NE(km, nullptr);
    const std::string whole = rk6test::keymap_text(km);
    xkb_keymap_unref(km);
    const struct {
        const char *what;
        std::string file;
        size_t announced;
    } cases[] = {
        {"the whole file", whole, whole.size()},
        {"a file shorter than announced", whole.substr(0, 100), whole.size() + 65536},
        {"no closing NUL", whole.substr(0, whole.size() - 1), whole.size() - 1},
        {"size 0", whole, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = rk6test::memory_file(c.file);
        ASSERT_GE(fd, 0);
        xkb_keymap *got = wl_read_keymap(ctx, fd, static_cast<uint32_t>(c.announced));
        close(fd);
        EXPECT_EQ(got != nullptr, c.file.size() == c.announced && c.announced == whole.size());
        if (got) xkb_keymap_unref(got);
    }
    xkb_context_unref(ctx);
}

TEST(WaylandKeys, HostKeymapsTypeTheirLabels) {
    xkb_context *ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    ASSERT_NE(ctx, nullptr);
    keyboard_set_hooks(&recorder);
    keyboard_set_log(0);
    for (const rk6test::host_keymap &r : rk6test::host_keymaps()) {
        SCOPED_TRACE(r.xkb);
        xkb_keymap *km = rk6test::host_keymap_of(ctx, r.xkb);
        ASSERT_NE(km, nullptr);
        // As a compositor hands it over: written out to a file and read again.
        const std::string file = rk6test::keymap_text(km);
        const int fd = rk6test::memory_file(file);
        xkb_keymap *sent = wl_read_keymap(ctx, fd, static_cast<uint32_t>(file.size()));
        close(fd);
        ASSERT_NE(sent, nullptr);
        EXPECT_STREQ(wl_keymap_layout(sent), r.layout) << "the host's layout names the Rookwell's";
        xkb_keymap_unref(km);
        km = sent;
        keyboard_reset();
        keyboard_pump();
        kbd_init();
        ASSERT_EQ(keyboard_set_layout(r.layout), 0);
        typed.clear();
        const int shift = wl_window_key(km, xkb_keymap_key_by_name(km, "LFSH"));
        for (const char *name : r.syms) {
            xkb_keycode_t kc = 0;
            int level = 0;
            ASSERT_TRUE(rk6test::key_of_symbol(km, name, &kc, &level)) << name;
            const int key = wl_window_key(km, kc);
            ASSERT_NE(key, WIN_KEY_UNKNOWN) << name;
            if (level == 1) keyboard_event(shift, 1);
            keyboard_event(key, 1);
            keyboard_event(key, 0);
            if (level == 1) keyboard_event(shift, 0);
            keyboard_pump();
        }
        EXPECT_EQ(typed, r.want);
        xkb_keymap_unref(km);
    }
    keyboard_set_hooks(nullptr);
    xkb_context_unref(ctx);
}

#endif

} // namespace
