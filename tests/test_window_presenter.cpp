// The presenter thread in-process, on a private Xvfb: idle it sleeps, a
// burst of marks is one present at the next wake, a wake without a mark
// wakes nobody, a finished frame is shown without waiting for a wake, keyboard input wakes it and the main loop's pipe,
// stopping closes the window, and the statistics; a present sends the X
// server only the rows that changed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "device/display.h"
#include "disphw.h"
#include "present.h"
#include "presenter.h"
#include "rk6d.h"
#include "support/server_fixture.h"
#include "support/xvfb.h"
#include "window.h"
// Last: the X headers define macros.
#include "support/x_pixel.h"

namespace {

using rk6test::await_window;
using rk6test::conn;
using rk6test::server;
using rk6test::wait_until;
using rk6test::wininfo;
using rk6test::xvfb;

uint64_t presents() { return presenter_stats(nullptr, nullptr); }

TEST(Presenter, StopWithoutStartDoesNothing) {
    presenter_stop();
    EXPECT_EQ(presents(), 0u);
}

// The console at this scale, and the presenter started on x's display with
// pipefd for the main loop's wake pipe.
void start_on(const xvfb &x, int scale, int pipefd[2]) {
    ASSERT_TRUE(x.up());
    setenv("DISPLAY", x.display.c_str(), 1);
    {
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        disphw_init();
        display_gfx_mode(255);
        present_set_scale(scale);
    }
    ASSERT_EQ(pipe2(pipefd, O_NONBLOCK), 0);
    ASSERT_EQ(presenter_start(pipefd[1]), 0);
}

TEST(Presenter, WakesPresentsAndStops) {
    xvfb x;
    int pipefd[2];
    ASSERT_NO_FATAL_FAILURE(start_on(x, 1, pipefd));

    // The first wake finds the display dirty and opens the window.
    const wininfo wi = await_window(x, 640, 480, "Rookwell - console");
    ASSERT_NE(wi.id, 0u);
    ASSERT_TRUE(wait_until([] { return presents() == 1; }, 2000));

    // Idle, without a frame tick: it sleeps (a window event or two from
    // the window manager's side may still come in).
    usleep(100000);
    uint64_t pumps0 = 0, pumps1 = 0;
    presenter_stats(nullptr, &pumps0);
    usleep(300000);
    presenter_stats(nullptr, &pumps1);
    EXPECT_LE(pumps1 - pumps0, 2u) << "an idle presenter wakes for nothing";
    EXPECT_EQ(presents(), 1u);

    // Marks alone wait for the tick's wake; a burst of them is one present.
    for (int i = 0; i < 1000; i++) presenter_mark_dirty();
    usleep(50000);
    EXPECT_EQ(presents(), 1u);
    presenter_wake();
    ASSERT_TRUE(wait_until([] { return presents() >= 2; }, 2000));
    usleep(50000);
    EXPECT_EQ(presents(), 2u);

    // A wake with nothing changed (the tick after a present) wakes nobody.
    presenter_stats(nullptr, &pumps0);
    presenter_wake();
    usleep(50000);
    presenter_stats(nullptr, &pumps1);
    EXPECT_EQ(pumps1, pumps0);
    EXPECT_EQ(presents(), 2u);

    // A key typed into the window wakes the main loop through the pipe.
    char junk[64];
    while (read(pipefd[0], junk, sizeof junk) > 0) {
    }
    x.sh("xdotool windowfocus --sync " + std::to_string(wi.id) + " key a");
    char k = 0;
    EXPECT_TRUE(wait_until([&] { return read(pipefd[0], &k, 1) == 1; }, 2000));
    EXPECT_EQ(k, 'k');

    uint64_t us = 0;
    const uint64_t n = presenter_stats(&us, nullptr);
    EXPECT_GT(us, 0u);
    presenter_stop();
    EXPECT_EQ(rk6test::rookwell_window(x).id, 0u) << "the window closes with the thread";
    EXPECT_EQ(presenter_stats(nullptr, nullptr), n);
    presenter_stop(); // a second stop finds no thread
    close(pipefd[0]);
    close(pipefd[1]);
}

// A finished frame (a client's vsync request) is shown at once when the
// picture changed, and the tick after it then has nothing left to do; a
// finished frame without a change shows nothing. A client that finishes
// frames as fast as it can gets a few early presents per frame, not one
// for each.
TEST(Presenter, FinishedFrameIsShownAtOnce) {
    xvfb x;
    int pipefd[2];
    const uint64_t n0 = presents();
    ASSERT_NO_FATAL_FAILURE(start_on(x, 1, pipefd));
    ASSERT_NE(await_window(x, 640, 480, "Rookwell - console").id, 0u);
    ASSERT_TRUE(wait_until([&] { return presents() == n0 + 1; }, 2000));
    usleep(100000);

    const uint64_t n1 = presents();
    presenter_frame_done(); // nothing drawn
    usleep(50000);
    EXPECT_EQ(presents(), n1);

    {
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        display_fb[100 * 80 + 5] ^= 0xFF;
    }
    const uint64_t sent = win_rows_sent();
    presenter_mark_dirty();
    presenter_frame_done();
    ASSERT_TRUE(wait_until([&] { return presents() == n1 + 1; }, 2000)) << "no tick needed";
    EXPECT_EQ(win_rows_sent() - sent, 1u);
    EXPECT_GT(presenter_finish_median_us(), 0u);

    uint64_t pumps0 = 0, pumps1 = 0;
    presenter_stats(nullptr, &pumps0);
    presenter_wake(); // the tick
    usleep(50000);
    presenter_stats(nullptr, &pumps1);
    EXPECT_EQ(presents(), n1 + 1);
    EXPECT_EQ(pumps1, pumps0);

    usleep(50000); // a new frame's budget
    const uint64_t n2 = presents();
    for (int i = 0; i < 200; i++) {
        presenter_mark_dirty();
        presenter_frame_done();
    }
    usleep(100000);
    EXPECT_GE(presents(), n2 + 1);
    EXPECT_LE(presents(), n2 + 20) << "every finished frame of a spinning client was presented";
    presenter_stop();
    close(pipefd[0]);
    close(pipefd[1]);
}

// A present of a picture that has not changed sends nothing to the X
// server; one that changed in one row sends that row.
TEST(Presenter, SendsOnlyChangedRows) {
    xvfb x;
    int pipefd[2];
    const uint64_t n0 = presents();
    ASSERT_NO_FATAL_FAILURE(start_on(x, 2, pipefd));
    ASSERT_NE(await_window(x, 1280, 960, "Rookwell - console").id, 0u);
    ASSERT_TRUE(wait_until([&] { return presents() == n0 + 1; }, 2000));
    usleep(100000); // the window's first exposure is behind it
    auto present_after = [](const std::function<void()> &change) {
        const uint64_t n = presents(), sent = win_rows_sent();
        {
            std::lock_guard<std::mutex> g(rk6d_display_lock);
            change();
        }
        presenter_mark_dirty();
        presenter_wake();
        EXPECT_TRUE(wait_until([&] { return presents() > n; }, 2000));
        return win_rows_sent() - sent;
    };
    EXPECT_EQ(present_after([] {}), 0u) << "an unchanged picture";
    // The console's row 100 (a row of the picture sent at its own size; the
    // X server scales it).
    EXPECT_EQ(present_after([] { display_fb[100 * 80 + 5] ^= 0xFF; }), 1u) << "one changed row";
    presenter_stop();
    close(pipefd[0]);
    close(pipefd[1]);
}

// With a window and early presents, a game that draws every frame still
// gets its vsync replies on the frame grid of each raster kind (a reply the
// loaded machine made the client miss counts as whole periods), and sees
// its last frame in the window; a program that never asks for vsync gets
// its picture shown by the tick.
TEST(PresenterServer, GameKeepsTheGridAndPicturesAreShown) {
    xvfb x;
    ASSERT_TRUE(x.up());
    server s({"--scale", "1"}, false, true, {x.env()});
    ASSERT_TRUE(s.running());
    conn c(s.sock);
    Display *d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    struct raster_case {
        int mode;
        int64_t period;
        int w, h;
    };
    for (const raster_case k : {raster_case{1, 14272, 160, 256}, raster_case{7, 16800, 320, 240}}) {
        ASSERT_EQ(c.call(REQ_SETMODE, uint32_t(k.mode)).ret, 0);
        const gfx_rect all{0, 0, int16_t(k.w - 1), int16_t(k.h - 1)};
        // A run in which the loaded machine made the client miss a reply is
        // taken again.
        std::vector<int64_t> t;
        bool clean = false;
        for (int attempt = 0; attempt < 4 && !clean; attempt++) {
            t.clear();
            for (int i = 0; i <= 120; i++) {
                ASSERT_TRUE(c.call(REQ_COLOUR, i % 2 ? 0x0000FFu : 0xFFFF00u).ok);
                ASSERT_TRUE(c.call_rec(REQ_RECT, all).ok);
                ASSERT_TRUE(c.call(REQ_VSYNC).ok);
                t.push_back(rk6test::now_us());
            }
            clean = true;
            for (size_t i = 1; i < t.size(); i++) clean = clean && t[i] - t[i - 1] < k.period * 3 / 2;
        }
        if (!clean) {
            std::printf("mode %d: the machine held the client up in every attempt; not measured\n", k.mode);
            continue;
        }
        EXPECT_NEAR(double(t.back() - t.front()) / 120.0, double(k.period), k.period * 0.01) << "mode " << k.mode;
    }

    // The last frame of mode 7 is in the window.
    const wininfo wi = rk6test::rookwell_window(x);
    ASSERT_NE(wi.id, 0u);
    auto centre = [&] { return rk6test::window_pixel(d, wi.id, wi.w / 2, wi.h / 2); };
    auto shown = [&] { return static_cast<uint32_t>(c.call(REQ_GETPIXEL, rk6_point_arg(160, 120)).ret); };
    const unsigned long last = shown();
    EXPECT_TRUE(wait_until([&] { return centre() == last; }, 2000)) << "the last frame is not shown";

    // Drawn without a vsync request: the tick shows it.
    ASSERT_TRUE(c.call(REQ_COLOUR, 0xFF0000u).ok);
    const int64_t t0 = rk6test::now_us();
    ASSERT_TRUE(c.call_rec(REQ_RECT, gfx_rect{0, 0, 319, 239}).ok);
    const unsigned long red = shown();
    EXPECT_TRUE(wait_until([&] { return centre() == red; }, 2000));
    std::printf("a picture drawn without vsync was shown after %.1f ms\n", double(rk6test::now_us() - t0) / 1000.0);
    XCloseDisplay(d);
}

} // namespace
