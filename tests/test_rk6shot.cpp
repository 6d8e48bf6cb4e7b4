// rk6shot as a user runs it: pictures of a running server's display taken
// between drawing requests, as PNG, PPM and PPM on standard output; and its
// status and message with no server and with a server that does not know
// how to send the picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/child.h"
#include "support/fake_server.h"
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
