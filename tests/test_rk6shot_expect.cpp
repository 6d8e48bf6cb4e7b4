// rk6shot --expect as a program's CI uses it: it waits for the picture to
// become the reference, and when it does not, says by how many pixels it
// differs and marks exactly those in the diff picture.
#include <gtest/gtest.h>

#include <string>

#include "picture_file.h"
#include "support/child.h"
#include "support/common.h"
#include "support/server_fixture.h"

using namespace rk6test;

namespace {

std::vector<std::string> env_for_sock(const std::string &sock) { return {"RK6_SOCKET=" + sock, "RK6_AUTOSTART=0"}; }

// A white cross at (x, y) on the console's black.
void draw(conn &c, int x, int y) {
    ASSERT_GE(c.call(REQ_COLOUR, 0xFFFFFF).ret, 0);
    for (int d = -2; d <= 2; d++) {
        ASSERT_EQ(c.call(REQ_PLOT, rk6_point_arg(static_cast<uint32_t>(x + d), static_cast<uint32_t>(y))).ret, 0);
        ASSERT_EQ(c.call(REQ_PLOT, rk6_point_arg(static_cast<uint32_t>(x), static_cast<uint32_t>(y + d))).ret, 0);
    }
}

// The picture shown now, as a PNG file, read back.
picture shoot(const server &s, const std::string &file) {
    const result r = run(RK6SHOT_PATH, {file}, env_for_sock(s.sock));
    EXPECT_EQ(r.code, 0) << r.err;
    picture p;
    EXPECT_TRUE(read_picture(file, p));
    return p;
}

// A server at scale 1 showing a blank console, and a connection drawing on it.
struct console {
    server s{std::vector<std::string>{"--scale", "1"}};
    conn c{s.sock};
    tmpdir dir;
    console() { EXPECT_EQ(c.call(REQ_SETMODE, 255).ret, 0); }
};

bool write_png(const std::string &file, const picture &p) { return picture_write(file.c_str(), p.px.data(), p.w, p.h); }

} // namespace

TEST(Rk6ShotExpect, WaitsForTheProgramToDraw) {
    console k;
    server &s = k.s;
    conn &c = k.c;
    tmpdir &dir = k.dir;
    draw(c, 40, 30);
    shoot(s, dir.file("ref.png"));
    ASSERT_EQ(c.call(REQ_SETMODE, 255).ret, 0); // a blank console again

    // The program draws its picture one second after the check starts.
    const int64_t start = now_us();
    child check(RK6SHOT_PATH, {"--expect", dir.file("ref.png")}, env_for_sock(s.sock));
    sleep_ms(1000);
    EXPECT_TRUE(check.alive()) << "the check ended before the picture was drawn: " << check.err();
    draw(c, 40, 30);
    ASSERT_TRUE(check.wait(10000));
    const double took = static_cast<double>(now_us() - start) / 1e6;
    EXPECT_EQ(check.code(), 0) << check.err();
    EXPECT_LT(took, 2.0) << "seconds from the start of the check to its end";
    EXPECT_EQ(check.err(), "");
}

TEST(Rk6ShotExpect, WrongReferenceCountsAndMarksThePixels) {
    console k;
    server &s = k.s;
    conn &c = k.c;
    tmpdir &dir = k.dir;
    draw(c, 40, 30);
    picture ref = shoot(s, dir.file("shown.png"));
    ASSERT_GT(ref.w, 100);
    // Three pixels of the reference differ from the picture shown.
    const int changed[][2] = {{0, 0}, {ref.w - 1, ref.h - 1}, {41, 30}};
    for (const auto &xy : changed) {
        uint32_t &px = ref.px[static_cast<size_t>(xy[1]) * static_cast<size_t>(ref.w) + static_cast<size_t>(xy[0])];
        px = px ^ 0x00FF80;
    }
    ASSERT_TRUE(write_png(dir.file("wrong.png"), ref));

    const int64_t start = now_us();
    const result r = run(RK6SHOT_PATH, {"--expect", dir.file("wrong.png"), "--timeout", "1", "--diff", dir.file("d.png")},
                         env_for_sock(s.sock), 20000);
    const double took = static_cast<double>(now_us() - start) / 1e6;
    EXPECT_EQ(r.code, 1);
    EXPECT_GE(took, 1.0) << "it gave up before its time-out";
    EXPECT_NE(r.err.find("differs from " + dir.file("wrong.png") + " in 3 pixels"), std::string::npos) << r.err;

    picture d;
    ASSERT_TRUE(read_picture(dir.file("d.png"), d));
    ASSERT_EQ(d.w, ref.w);
    ASSERT_EQ(d.h, ref.h);
    size_t marked = 0;
    for (int y = 0; y < d.h; y++)
        for (int x = 0; x < d.w; x++) {
            bool is_changed = false;
            for (const auto &xy : changed) is_changed |= xy[0] == x && xy[1] == y;
            const bool red = d.at(x, y) == 0xFF0000u;
            EXPECT_EQ(red, is_changed) << "at " << x << "," << y;
            marked += red;
        }
    EXPECT_EQ(marked, 3u);
}

TEST(Rk6ShotExpect, ReferenceOfAnotherSizeFailsAtOnce) {
    console k;
    server &s = k.s;
    tmpdir &dir = k.dir;
    const picture shown = shoot(s, dir.file("shown.png"));
    picture small;
    small.w = 10;
    small.h = 7;
    small.px.assign(70, 0);
    ASSERT_TRUE(write_png(dir.file("small.png"), small));
    const int64_t start = now_us();
    const result r = run(RK6SHOT_PATH, {"--expect", dir.file("small.png"), "--timeout", "30"}, env_for_sock(s.sock));
    EXPECT_EQ(r.code, 1);
    EXPECT_LT(now_us() - start, 10000000) << "it waited for the time-out";
    const std::string sizes = std::to_string(shown.w) + "x" + std::to_string(shown.h);
    EXPECT_NE(r.err.find("the picture is " + sizes + ", " + dir.file("small.png") + " is 10x7"), std::string::npos)
        << r.err;

    // Usage errors and a reference that is no picture.
    ASSERT_TRUE(write_file(dir.file("bad.png"), "not a picture"));
    EXPECT_EQ(run(RK6SHOT_PATH, {"--expect", dir.file("bad.png")}, env_for_sock(s.sock)).code, 1);
    EXPECT_EQ(run(RK6SHOT_PATH, {"--expect"}, env_for_sock(s.sock)).code, 2);
    EXPECT_EQ(run(RK6SHOT_PATH, {"--diff", "--expect"}, env_for_sock(s.sock)).code, 2);
    EXPECT_EQ(run(RK6SHOT_PATH, {"--expect", dir.file("small.png"), "--timeout", "soon"}, env_for_sock(s.sock)).code,
              2);
}
