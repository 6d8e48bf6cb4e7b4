// The call trace as a porter reads it: RK6_TRACE set, each console device
// call writes one line with its arguments and result decoded, and the demo's
// mode change, drawing, sound and key reads show in it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "rk6.h"
#include "support/child.h"
#include "support/server_fixture.h"
#include "trace.h"

using namespace rk6test;

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// A line without its "rk6: <ms> " head.
std::string body(const std::string &line) {
    const size_t at = line.find(' ', 5);
    return at == std::string::npos ? line : line.substr(at + 1);
}

} // namespace

TEST(Trace, CallsAndTheirLines) {
    server s;
    tmpdir dir;
    const std::string log = dir.file("trace.log");
    child_env env = env_for(s.sock);
    env.push_back({"RK6_TRACE", log.c_str()});
    const std::string failed = in_child(env, [&]() -> std::string {
        rk6::trace::restart();
        const int fd = rk6_open(RK6_DEV_GFX, O_RDWR);
        CHILD_CHECK(fd >= 0);
        const std::string f = "fd " + std::to_string(fd) + " ";
        uint32_t mode = 1;
        snd_pcm pcm{22050, 2, 16};
        uint8_t samples[100] = {};
        snd_buf buf{samples, sizeof samples};
        gfx_rect rect{1, 2, 3, 4};
        gfx_text hi{8, 9, 1, 1, 0xFFFFFF, -1, 2, "Hi"};
        gfx_text huge{0, 0, 1, 1, 0, 0, 257, "x"};
        gfx_info g{};
        char key[4];
        struct row {
            std::function<long()> call;
            std::string line;
        };
        const row rows[] = {
            {[&] { return rk6_ioctl(fd, GFXIOC_SETMODE, &mode); }, f + "GFXIOC_SETMODE(1) = 0"},
            {[&] { return rk6_ioctl(fd, GFXIOC_GEOMETRY, &g); },
             f + "GFXIOC_GEOMETRY() = 0 => {width=320, height=256, stride=160, bpp=4, mode=1}"},
            {[&] { return rk6_ioctl(fd, GFXIOC_PLOT, rk6_point_arg(10, 20)); }, f + "GFXIOC_PLOT(x=10, y=20) = 0"},
            {[&] { return rk6_ioctl(fd, GFXIOC_RECT, &rect); }, f + "GFXIOC_RECT({x1=1, y1=2, x2=3, y2=4}) = 0"},
            {[&] { return rk6_ioctl(fd, GFXIOC_SCROLL, rk6_top_arg(0xFF, 0x123456)); },
             f + "GFXIOC_SCROLL(rows=-1, fill=0x123456) = 0"},
            {[&] { return rk6_ioctl(fd, GFXIOC_TEXT, &hi); },
             f + "GFXIOC_TEXT({x=8, y=9, scale=1, font=1, fg=0xFFFFFF, bg=-1, len=2}, \"Hi\") = 24"},
            // Refused by the library, by the server, and not a control number.
            {[&] { return rk6_ioctl(fd, GFXIOC_TEXT, &huge); }, f + "GFXIOC_TEXT(...) = -1 EINVAL"},
            {[&] { return rk6_ioctl(fd, SNDIOC_PCMOPEN, nullptr); }, f + "SNDIOC_PCMOPEN(NULL) = -1 EFAULT"},
            {[&] { return rk6_ioctl(fd, GFXIOC_FBSELECT, 9ul); }, f + "GFXIOC_FBSELECT(9) = -1 EINVAL"},
            {[&] { return rk6_ioctl(fd, 200ul, 0ul); }, f + "ioctl(0xc8) = -1 ENOTTY"},
            {[&] { return rk6_ioctl(fd, SNDIOC_PCMOPEN, &pcm); },
             f + "SNDIOC_PCMOPEN({rate=22050, channels=2, bits=16}) = 0"},
            {[&] { return rk6_ioctl(fd, SNDIOC_PCMWRITE, &buf); }, f + "SNDIOC_PCMWRITE(100 bytes) = 100"},
            {[&] { return rk6_read(fd, key, sizeof key); }, f + "read() = -1 EAGAIN"},
            {[&] { return rk6_close(fd); }, f + "close() = 0"},
        };
        size_t seen = lines_of(read_file(log)).size();
        CHILD_CHECK(seen == 1);
        for (const row &r : rows) {
            r.call();
            const std::vector<std::string> l = lines_of(read_file(log));
            // One line per call, and the expected one.
            if (l.size() != seen + 1 || body(l.back()) != r.line)
                return "expected \"" + r.line + "\", got " + std::to_string(l.size() - seen) + " line(s) ending \"" +
                       (l.empty() ? "" : l.back()) + "\"";
            seen++;
        }
        return "";
    });
    EXPECT_EQ(failed, "");
    // The clock starts at the program's first call, the open.
    const std::vector<std::string> l = lines_of(read_file(log));
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0].rfind("rk6: 0.000 open(\"/dev/gfx\") = ", 0), 0u) << l[0];
}

TEST(Trace, DemoOnStandardError) {
    // The demo with the keys it types itself: its mode change, its drawing,
    // its sound and its key reads show decoded, among its own messages.
    server s;
    const result r = run(RK6_BUILD_DIR "/rk6demo", {"--fast", "--seconds", "1", "--type", "ok"},
                         environment({"RK6_SOCKET=" + s.sock, "RK6_AUTOSTART=0", "RK6_TRACE=1"}), 60000);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *want : {"GFXIOC_SETMODE(1) = 0\n", "GFXIOC_TEXT({x=6, y=6, scale=1, font=2, fg=0xFFFFFF, "
                                                        "bg=0x000000, len=22}, \"MODE 1  320x256  4 BPP\") = ",
                             "SNDIOC_SOUND({chan=257, amp=1, pitch=101, dur=3}) = 0\n"})
    {
        // Each call once: not one line at each layer the call passes.
        size_t n = 0;
        for (size_t at = 0; (at = r.err.find(want, at)) != std::string::npos; at++) n++;
        EXPECT_EQ(n, 1u) << want << "\n" << r.err.substr(0, 4000);
    }
    // The typed keys come back in one read or two, and nothing else does.
    std::string keys;
    for (const std::string &l : lines_of(r.err)) {
        const size_t at = l.find(" read() = ");
        const size_t data = l.find(" => \"", at == std::string::npos ? l.size() : at);
        if (data != std::string::npos && l.back() == '"') keys += l.substr(data + 5, l.size() - data - 6);
    }
    EXPECT_EQ(keys, "ok");
}

// The trace holds typed keys: it is appended to a file of the user's own,
// never written into another user's.
TEST(Trace, FileIsAppendedToOnlyWhenItIsTheUsersOwn) {
    server s;
    tmpdir dir;
    const auto demo = [&](const std::string &trace) {
        return run(RK6_BUILD_DIR "/rk6demo", {"--fast", "--seconds", "1"},
                   environment({"RK6_SOCKET=" + s.sock, "RK6_AUTOSTART=0", "RK6_TRACE=" + trace}), 60000);
    };
    const std::string own = dir.file("own.log");
    ASSERT_TRUE(write_file(own, "earlier\n"));
    ASSERT_EQ(demo(own).code, 0);
    const std::string kept = read_file(own);
    EXPECT_EQ(kept.rfind("earlier\n", 0), 0u) << kept.substr(0, 200);
    EXPECT_NE(kept.find("GFXIOC_SETMODE(1) = 0\n"), std::string::npos);

    if (getuid() != 0) GTEST_SKIP() << "making another user's file needs root";
    const std::string theirs = dir.file("theirs.log");
    ASSERT_TRUE(write_file(theirs, ""));
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    const result r = demo(theirs);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(theirs), "");
    EXPECT_NE(r.err.find("rk6: RK6_TRACE: cannot open " + theirs + ": Permission denied\n"), std::string::npos) << r.err;
}

TEST(Trace, OffWithoutTheVariable) {
    server s;
    const result r = run(RK6_BUILD_DIR "/rk6demo", {"--fast", "--seconds", "0"},
                         environment({"RK6_SOCKET=" + s.sock, "RK6_AUTOSTART=0"}), 60000);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("rk6: 0."), std::string::npos) << r.err;
}
