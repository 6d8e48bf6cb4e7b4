// The program's descriptors: the table of server connections, the device
// open path by name, plain descriptors passed on to the host, and the
// program's own directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "rk6.h"
#include "support/server_fixture.h"

using namespace rk6test;

namespace {

std::string exe_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

} // namespace

TEST(ClientDevices, TableOfSixteenConnections) {
    server s;
    EXPECT_EQ(in_child(env_for(s.sock),
                       [] {
                           int fds[17];
                           for (int &fd : fds) {
                               fd = rk6_sys_open();
                               CHILD_CHECK(fd >= 0);
                           }
                           for (int i = 0; i < 16; i++) CHILD_CHECK(rk6_sys_isfd(fds[i]) == 1);
                           // The 17th works as a connection but is an ordinary
                           // descriptor to the library: its ioctl goes to the host.
                           CHILD_CHECK(rk6_sys_isfd(fds[16]) == 0);
                           uint32_t probe = 0;
                           CHILD_CHECK(rk6_sys_ioctl(fds[16], SYSIOC_PROBE, &probe) == -1 && errno == ENOTTY);
                           CHILD_CHECK(rk6_inject_key(fds[16], 65, 1) == -1 && errno == EBADF);
                           // Closing one leaves the others known; its entry is free again.
                           CHILD_CHECK(rk6_sys_close(fds[3]) == 0);
                           CHILD_CHECK(rk6_sys_isfd(fds[3]) == 0);
                           for (int i = 0; i < 16; i++)
                               if (i != 3) CHILD_CHECK(rk6_sys_isfd(fds[i]) == 1);
                           int again = rk6_sys_open();
                           CHILD_CHECK(again >= 0 && rk6_sys_isfd(again) == 1);
                           CHILD_CHECK(rk6_sys_ioctl(again, SYSIOC_PROBE, &probe) == 0 && probe == 3);
                           // Closing a plain descriptor just closes it.
                           CHILD_CHECK(rk6_sys_close(fds[16]) == 0);
                           CHILD_CHECK(rk6_sys_close(fds[16]) == -1 && errno == EBADF);
                           return std::string();
                       }),
              "");
}

TEST(ClientDevices, OpenPathRoutesConsoleNames) {
    struct {
        const char *name;
        int console;
    } names[] = {
        {"/dev/sys", 1},  {"/dev/gfx", 1},   {"/dev/kbd", 1}, {"/dev/sound", 1}, {"/dev/netstat", 1},
        {"/dev/gfx0", 0}, {"//dev/gfx", 0}, {"dev/kbd", 0},  {"/dev/snd", 0},   {"", 0},
    };
    for (auto &n : names) EXPECT_EQ(rk6_is_console(n.name), n.console) << n.name;
    EXPECT_EQ(rk6_is_console(nullptr), 0);

    server s;
    tmpdir d;
    std::string plain = d.file("plain");
    EXPECT_EQ(in_child(env_for(s.sock),
                       [&] {
                           // Console names open server connections.
                           int gfx = rk6_open(RK6_DEV_GFX, O_RDWR), snd = rk6_open(RK6_DEV_SND, O_WRONLY);
                           CHILD_CHECK(gfx >= 0 && snd >= 0 && rk6_sys_isfd(gfx) && rk6_sys_isfd(snd));
                           gfx_info g{};
                           CHILD_CHECK(rk6_ioctl(gfx, GFXIOC_GEOMETRY, &g) == 0 && g.mode == 255);
                           // Every other name is the host's, mode and all.
                           int f = rk6_open(plain.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640);
                           CHILD_CHECK(f >= 0 && !rk6_sys_isfd(f));
                           struct stat st;
                           CHILD_CHECK(fstat(f, &st) == 0 && (st.st_mode & 0777) == (0640 & ~umask(022)));
                           CHILD_CHECK(write(f, "hello", 5) == 5 && lseek(f, 0, SEEK_SET) == 0);
                           char buf[8] = {};
                           CHILD_CHECK(rk6_read(f, buf, sizeof buf) == 5 && !std::memcmp(buf, "hello", 5));
                           CHILD_CHECK(rk6_close(f) == 0);
                           CHILD_CHECK(rk6_open("/nonexistent/x", O_RDONLY) == -1 && errno == ENOENT);
                           // A plain descriptor's ioctl reaches the host, whatever the number.
                           int p[2];
                           CHILD_CHECK(pipe(p) == 0 && write(p[1], "abc", 3) == 3);
                           int avail = 0;
                           CHILD_CHECK(rk6_ioctl(p[0], FIONREAD, &avail) == 0 && avail == 3);
                           CHILD_CHECK(rk6_sys_ioctl(p[0], FIONREAD, &avail) == 0 && avail == 3);
                           CHILD_CHECK(rk6_ioctl(p[0], GFXIOC_GEOMETRY, &g) == -1 && errno == ENOTTY);
                           // Closing a console descriptor forgets it.
                           CHILD_CHECK(rk6_close(snd) == 0 && !rk6_sys_isfd(snd) && rk6_sys_isfd(gfx));
                           return std::string();
                       }),
              "");
    // The display switch: console names fail, nothing else is affected.
    EXPECT_EQ(in_child({{"RK6_SOCKET", s.sock.c_str()}, {"RK6_DISPLAY", "off"}},
                       [] {
                           CHILD_CHECK(rk6_open(RK6_DEV_KBD, O_RDONLY) == -1 && errno == ENOENT);
                           int f = rk6_open("/dev/null", O_RDONLY);
                           CHILD_CHECK(f >= 0);
                           return std::string();
                       }),
              "");
}

TEST(ClientDevices, ProgramDirectory) {
    const std::string dir = exe_dir();
    ASSERT_FALSE(dir.empty());
    char buf[4096];
    ASSERT_EQ(rk6_exe_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), dir);
    // A buffer too small for the whole path gives no directory rather than
    // a wrong one.
    EXPECT_EQ(rk6_exe_dir(buf, dir.size()), -1);
    EXPECT_EQ(rk6_exe_dir(buf, 1), -1);
    EXPECT_EQ(rk6_exe_dir(nullptr, 10), -1);
}

TEST(ClientDevices, PathPrepend) {
    const std::string dir = exe_dir();
    const std::string already = dir + ":/bin";
    struct {
        const char *path; // nullptr: unset
        std::string want;
    } cases[] = {
        {"/usr/bin:/bin", dir + ":/usr/bin:/bin"},
        {nullptr, dir},
        {"", dir}, // not "dir:", which would add the current directory
        {already.c_str(), already},
    };
    for (auto &c : cases) {
        EXPECT_EQ(in_child({{"PATH", c.path}},
                           [&] {
                               rk6_path_prepend();
                               const char *p = getenv("PATH");
                               CHILD_CHECK(p && c.want == p);
                               rk6_path_prepend(); // a second time changes nothing
                               p = getenv("PATH");
                               CHILD_CHECK(p && c.want == p);
                               return std::string();
                           }),
                  "")
            << (c.path ? c.path : "(unset)");
    }
    // The directory followed by more of a name is not the directory.
    std::string longer = dir + "x:/bin";
    EXPECT_EQ(in_child({{"PATH", longer.c_str()}},
                       [&] {
                           rk6_path_prepend();
                           CHILD_CHECK(dir + ":" + longer == getenv("PATH"));
                           return std::string();
                       }),
              "");
}
