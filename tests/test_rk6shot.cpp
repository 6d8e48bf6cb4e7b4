// rk6shot as a user runs it: pictures of a running server's display taken
// between drawing requests, as PNG, PPM and PPM on standard output; a
// picture of a vsync-paced program is of a finished frame; and its status
// and message with no server and with a server that does not know how to
// send the picture. In process: the pieces the server makes from the
// picture it keeps are the presented picture at every scale.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/display.h"
#include "disphw.h"
#include "picture_file.h"
#include "present.h"
#include "snapshot.h"
#include "support/child.h"
#include "support/fake_server.h"
#include "support/rng.h"
#include "support/server_fixture.h"

using namespace rk6test;

namespace {

std::vector<std::string> env_for_sock(const std::string &sock) { return {"RK6_SOCKET=" + sock, "RK6_AUTOSTART=0"}; }

void plot(conn &c, uint32_t colour, int x, int y) {
    ASSERT_GE(c.call(REQ_COLOUR, colour).ret, 0);
    ASSERT_EQ(c.call(REQ_PLOT, static_cast<uint32_t>(x | y << 10)).ret, 0);
}

// A picture by rk6shot into dir/name; false when it did not write one.
bool shoot(const server &s, const tmpdir &dir, const std::string &name, picture &p) {
    const std::string f = dir.file(name);
    const result r = run(RK6SHOT_PATH, {f}, env_for_sock(s.sock));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return name.ends_with(".png") ? read_picture(f, p) : read_ppm(f, p);
}

} // namespace

TEST(Rk6Shot, PicturesBetweenDrawing) {
    // Mode 255 at scale 2: source pixel (5, 6) shows at (11, 13) in colour
    // 0xB6B6AA; mode 0 is 1024 x 768 and larger than one reply.
    server s;
    conn c(s.sock);
    tmpdir dir;
    ASSERT_EQ(c.call(REQ_SETMODE, 255).ret, 0);
    plot(c, 0xFFFFFF, 5, 6);
    picture a, b;
    ASSERT_TRUE(shoot(s, dir, "a.png", a));
    EXPECT_EQ(a.w, 1280);
    EXPECT_EQ(a.h, 960);
    EXPECT_EQ(a.at(11, 13), 0xB6B6AAu);
    EXPECT_EQ(a.at(11, 33), 0u);
    // The PPM of the same moment, to a file and on standard output, has the
    // PNG's pixels.
    picture same;
    ASSERT_TRUE(shoot(s, dir, "a.ppm", same));
    EXPECT_TRUE(same.px == a.px);
    const result out = run(RK6SHOT_PATH, {"-"}, env_for_sock(s.sock));
    ASSERT_EQ(out.code, 0) << out.err;
    ASSERT_TRUE(parse_ppm(out.out, same));
    EXPECT_TRUE(same.px == a.px);

    plot(c, 0xFFFFFF, 5, 16);
    ASSERT_TRUE(shoot(s, dir, "b.png", b));
    EXPECT_EQ(b.at(11, 13), 0xB6B6AAu);
    EXPECT_EQ(b.at(11, 33), 0xB6B6AAu);

    ASSERT_EQ(c.call(REQ_SETMODE, 0).ret, 0);
    plot(c, 0xFFFFFF, 0, 1);
    picture m0;
    ASSERT_TRUE(shoot(s, dir, "m0.ppm", m0));
    EXPECT_EQ(m0.w, 1024);
    EXPECT_EQ(m0.h, 768);
    EXPECT_EQ(m0.at(0, 4), 0xFFFFFFu);
    EXPECT_EQ(m0.at(m0.w - 1, m0.h - 1), 0u);
}

TEST(Rk6Shot, NoServerOrNoPicture) {
    tmpdir d;
    const std::string file = d.file("x.png");
    // Nothing listening, and no server is started.
    const result none = run(RK6SHOT_PATH, {file}, {"RK6_SOCKET=" + d.file("none.sock"), "RK6_AUTOSTART=1"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "rk6shot: no display server\n");
    EXPECT_FALSE(exists(d.file("none.sock")));

    // A server of an older kind: it answers the version and closes the
    // connection on a request it does not know.
    fake_server old(d.file("old.sock"), [](int fd) {
        uint16_t code;
        while (fake_read_request(fd, &code, nullptr, nullptr)) {
            if (code != REQ_VERSION) return;
            fake_reply(fd, 0, 0, RK6_VERSION);
        }
    });
    const int64_t t0 = now_us();
    const result r = run(RK6SHOT_PATH, {file}, env_for_sock(old.path), 10000);
    EXPECT_LT(now_us() - t0, 1000000);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("rk6shot: the display server sent no picture"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(file));

    // Usage errors.
    EXPECT_EQ(run(RK6SHOT_PATH, {"a.png", "b.png"}, env_for_sock(old.path)).code, 2);
    EXPECT_EQ(run(RK6SHOT_PATH, {"-x"}, env_for_sock(old.path)).code, 2);
}

TEST(Rk6Shot, AReaderNeverSeesHalfAPicture) {
    // The same picture written over and over: whatever a reader finds at
    // the name is nothing or the whole file.
    server s;
    conn c(s.sock);
    ASSERT_EQ(c.call(REQ_SETMODE, 0).ret, 0);
    plot(c, 0xFF0000, 7, 9);
    tmpdir dir;
    const std::string f = dir.file("p.png");
    ASSERT_EQ(run(RK6SHOT_PATH, {f}, env_for_sock(s.sock)).code, 0);
    const std::string whole = read_file(f);
    ASSERT_FALSE(whole.empty());
    child writer("/bin/sh", {"-c", "for i in 1 2 3 4 5 6 7 8 9 10; do \"$0\" \"$1\" || exit 1; done",
                             RK6SHOT_PATH, f},
                 env_for_sock(s.sock));
    int reads = 0, partial = 0;
    while (writer.alive()) {
        const std::string now = read_file(f);
        if (!now.empty() && now != whole) partial++;
        reads++;
    }
    EXPECT_EQ(writer.code(), 0) << writer.err();
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    EXPECT_EQ(read_file(f), whole);
}

TEST(Rk6Shot, AVsyncPacedProgramIsTakenBetweenFrames) {
    // Each frame is drawn in two halves 5 ms apart, white and black by
    // turns, and then waits for vsync: a picture with halves of two colours
    // was taken half-way through a frame (a third of them were). A frame
    // that a loaded machine kept from being drawn for two frame periods is
    // no longer vsync-paced, and the server does not wait for it for ever:
    // a half picture during such a frame is counted apart.
    constexpr int64_t paced_us = 2 * 16800;
    server s({"--scale", "1"});
    conn c(s.sock);
    ASSERT_EQ(c.call(REQ_SETMODE, 7).ret, 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::mutex m;
    std::vector<std::pair<int64_t, int64_t>> slow; // frames drawn in more than paced_us
    int frames = 0;
    std::thread program([&] {
        for (int k = 0; !stop; k++) {
            const gfx_rect top{0, 0, 319, 119}, bottom{0, 120, 319, 239}; // mode 7 is 320 x 240
            const int64_t t0 = now_us();
            if (c.call(REQ_COLOUR, k % 2 ? 0xFFFFFF : 0).ret < 0 || c.call_rec(REQ_RECT, top).ret != 0) break;
            usleep(5000);
            if (c.call_rec(REQ_RECT, bottom).ret != 0) break;
            const int64_t t1 = now_us();
            {
                std::lock_guard<std::mutex> g(m);
                if (t1 - t0 > paced_us) slow.emplace_back(t0, t1);
                frames++;
            }
            if (!c.call(REQ_VSYNC).ok) break;
        }
        failed = !stop;
    });
    int half = 0, half_in_slow_frame = 0, taken = 0;
    for (int i = 0; i < 50; i++) {
        const int64_t t0 = now_us();
        const result r = run(RK6SHOT_PATH, {"-"}, env_for_sock(s.sock));
        const int64_t t1 = now_us();
        picture p;
        if (r.code != 0 || !parse_ppm(r.out, p) || p.w != 640 || p.h != 480) {
            ADD_FAILURE() << "rk6shot " << i << ": " << r.code << " " << r.err;
            continue;
        }
        taken++;
        if (p.at(320, 10) == p.at(320, 470)) continue;
        std::lock_guard<std::mutex> g(m);
        bool excused = false;
        for (const auto &f : slow) excused |= f.first < t1 && f.second > t0;
        (excused ? half_in_slow_frame : half)++;
    }
    stop = true;
    program.join();
    EXPECT_FALSE(failed) << "the program's requests failed";
    EXPECT_EQ(taken, 50);
    EXPECT_EQ(half, 0) << "of " << taken << " pictures, over " << frames << " frames";
    EXPECT_GT(frames, 50) << "the program was held up";
    std::printf("%d pictures over %d frames: %d half-drawn, %d more during the %zu frames drawn in over %lld us\n",
                taken, frames, half, half_in_slow_frame, slow.size(), static_cast<long long>(paced_us));
}

TEST(Rk6Shot, PiecesMakeThePresentedPictureAtEveryScale) {
    // The server keeps the raster and makes the picture at --scale from it
    // a piece at a time: every row of every mode at every scale is the one
    // the raster expansion presents, in pieces of any size.
    disphw_init();
    display_fb_enter(nullptr);
    rk6test::rng g{31};
    for (const int mode : {255, 7, 0, 1, 2, 3, 4, 5}) {
        ASSERT_GE(display_gfx_mode(mode), 0) << mode;
        for (auto &b : display_fb) b = static_cast<uint8_t>(g.next() >> 8);
        for (auto &b : display_tile_fg) b = static_cast<uint8_t>(g.next() >> 8);
        for (auto &b : display_tile_bg) b = static_cast<uint8_t>(g.next() >> 8);
        for (auto &b : display_pal) b = static_cast<uint8_t>(g.next() >> 8);
        for (int scale = 1; scale <= PRESENT_MAX_SCALE; scale++) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " scale " + std::to_string(scale));
            present_set_scale(scale);
            int w = 0, h = 0;
            present_size(&w, &h);
            std::vector<uint32_t> px(static_cast<size_t>(w) * static_cast<size_t>(h));
            present_frame(px.data());
            const auto p = snapshot_take();
            ASSERT_TRUE(p);
            ASSERT_EQ(p->w, w);
            ASSERT_EQ(p->h, h);
            // What a picture holds does not grow with the scale.
            EXPECT_LE(p->raster_w * p->raster_h, 1024 * 768);
            const size_t row = static_cast<size_t>(w) * 3;
            std::vector<uint8_t> want(row), got;
            int bad = 0;
            for (uint32_t first = 0; first < static_cast<uint32_t>(h);) {
                const uint32_t rows = std::min<uint32_t>(1 + first % 37, static_cast<uint32_t>(h) - first);
                got.assign(row * rows, 0xEE);
                snapshot_rows(*p, first, rows, got.data());
                for (uint32_t i = 0; i < rows; i++) {
                    picture_rgb_row(px.data() + static_cast<size_t>(first + i) * static_cast<size_t>(w), w,
                                    want.data());
                    if (std::memcmp(want.data(), got.data() + row * i, row) != 0 && bad++ < 3)
                        ADD_FAILURE() << "row " << first + i << " differs";
                }
                first += rows;
            }
            EXPECT_EQ(bad, 0);
        }
    }
}
