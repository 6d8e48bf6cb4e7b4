// The keyboard side of the client library: the keyboard channel, the
// one-byte read that merges it with standard input (a file, a terminal in raw
// mode), the interrupt byte, the server going away under the channel, and
// the once-a-second retry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <time.h>

#include <cerrno>
#include <string>
#include <thread>

#include "rk6.h"
#include "support/fake_server.h"
#include "support/server_fixture.h"

using namespace rk6test;

namespace {

volatile sig_atomic_t sigints = 0;

void count_sigint() {
    struct sigaction sa {};
    sa.sa_handler = [](int) { sigints = sigints + 1; };
    sigaction(SIGINT, &sa, nullptr);
}

void stdin_from(const char *path) {
    int f = open(path, O_RDONLY);
    dup2(f, 0);
    close(f);
}

int64_t ms_since(int64_t t0) { return (now_us() - t0) / 1000; }

// Waits up to two seconds for a key byte.
int next_key() {
    for (int64_t t0 = now_us(); ms_since(t0) < 2000; usleep(2000)) {
        int b = rk6_rd1();
        if (b >= 0) return b;
    }
    return -1;
}

void tap(int fd, int key) {
    rk6_inject_key(fd, key, 1);
    rk6_inject_key(fd, key, 0);
}

} // namespace

TEST(ClientKeyboard, EmptyStandardInputThenTheChannel) {
    server s;
    tmpdir d;
    std::string empty = d.file("empty");
    close(open(empty.c_str(), O_WRONLY | O_CREAT, 0600));
    EXPECT_EQ(in_child(env_for(s.sock),
                       [&] {
                           stdin_from(empty.c_str());
                           int fd = rk6_sys_open();
                           CHILD_CHECK(fd >= 0);
                           int64_t t0 = now_us();
                           CHILD_CHECK(rk6_rd1() == -1); // end of the file: from now on the channel alone
                           CHILD_CHECK(ms_since(t0) < 200);
                           tap(fd, 65);
                           CHILD_CHECK(next_key() == 'a');
                           t0 = now_us();
                           CHILD_CHECK(rk6_rd1() == -1 && ms_since(t0) < 50);
                           // A read of a console descriptor takes what is there.
                           usleep(50000);
                           tap(fd, 66);
                           tap(fd, 67);
                           char buf[16];
                           ssize_t n = -1;
                           for (t0 = now_us(); n < 0 && ms_since(t0) < 2000; usleep(2000)) n = rk6_read(fd, buf, 16);
                           CHILD_CHECK(n == 2 && buf[0] == 'b' && buf[1] == 'c');
                           CHILD_CHECK(rk6_read(fd, buf, 16) == -1 && errno == EAGAIN);
                           return std::string();
                       }),
              "");
}

TEST(ClientKeyboard, TerminalInRawModeWaitsAsVminAndVtimeSay) {
    tmpdir d;
    std::string nosock = d.file("none.sock");
    EXPECT_EQ(in_child(env_for(nosock),
                       [] {
                           count_sigint();
                           int master, slave;
                           CHILD_CHECK(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
                           dup2(slave, 0);
                           termios t;
                           CHILD_CHECK(tcgetattr(0, &t) == 0);
                           cfmakeraw(&t);
                           auto set = [&](int vmin, int vtime) {
                               t.c_cc[VMIN] = static_cast<cc_t>(vmin);
                               t.c_cc[VTIME] = static_cast<cc_t>(vtime);
                               return tcsetattr(0, TCSANOW, &t) == 0;
                           };
                           // VMIN 0, VTIME 0: no wait.
                           CHILD_CHECK(set(0, 0));
                           int64_t t0 = now_us();
                           CHILD_CHECK(rk6_rd1() == -1 && ms_since(t0) < 50);
                           // VMIN 0, VTIME 5: at most half a second.
                           CHILD_CHECK(set(0, 5));
                           t0 = now_us();
                           CHILD_CHECK(rk6_rd1() == -1);
                           CHILD_CHECK(ms_since(t0) >= 450 && ms_since(t0) < 1000);
                           // VMIN 1, VTIME 0: no limit; a byte typed later ends the wait.
                           CHILD_CHECK(set(1, 0));
                           std::thread typist([&] {
                               usleep(600000);
                               (void)!write(master, "x", 1);
                           });
                           t0 = now_us();
                           int b = rk6_rd1();
                           typist.join();
                           CHILD_CHECK(b == 'x' && ms_since(t0) >= 550);
                           // The interrupt byte typed on the terminal is just a byte.
                           CHILD_CHECK(write(master, "\x03", 1) == 1);
                           CHILD_CHECK(rk6_rd1() == 3 && sigints == 0);
                           return std::string();
                       }),
              "");
}

// With standard input a terminal that waits without limit, a key arriving
// on the keyboard channel ends the wait.
TEST(ClientKeyboard, EitherSourceEndsTheWait) {
    server s;
    EXPECT_EQ(in_child(env_for(s.sock),
                       [&] {
                           int master, slave;
                           CHILD_CHECK(openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
                           dup2(slave, 0);
                           termios t;
                           CHILD_CHECK(tcgetattr(0, &t) == 0);
                           cfmakeraw(&t);
                           t.c_cc[VMIN] = 1;
                           t.c_cc[VTIME] = 0;
                           CHILD_CHECK(tcsetattr(0, TCSANOW, &t) == 0);
                           CHILD_CHECK(rk6_key_ready() == 1);
                           std::thread presser([&] {
                               usleep(300000);
                               conn c(s.sock);
                               const rk6_inject down{90, 1, 0}, up{90, 0, 0};
                               c.call(REQ_INJECT, 0, &down, sizeof down);
                               c.call(REQ_INJECT, 0, &up, sizeof up);
                           });
                           int64_t t0 = now_us();
                           int b = rk6_rd1();
                           presser.join();
                           CHILD_CHECK(b == 'z' && ms_since(t0) >= 250);
                           return std::string();
                       }),
              "");
}

TEST(ClientKeyboard, InterruptByteOnTheChannelRaisesSigint) {
    server s;
    EXPECT_EQ(in_child(env_for(s.sock),
                       [] {
                           count_sigint();
                           stdin_from("/dev/null");
                           int fd = rk6_sys_open();
                           CHILD_CHECK(fd >= 0 && rk6_key_ready() == 1);
                           usleep(50000);
                           rk6_inject_key(fd, 341, 1); // left Control
                           tap(fd, 67);                // C
                           rk6_inject_key(fd, 341, 0);
                           tap(fd, 68);                // then d
                           int got = -2;
                           for (int64_t t0 = now_us(); sigints == 0 && ms_since(t0) < 2000; usleep(2000))
                               got = rk6_rd1();
                           CHILD_CHECK(sigints == 1 && got == -1);
                           CHILD_CHECK(next_key() == 'd');
                           return std::string();
                       }),
              "");
}

TEST(ClientKeyboard, ServerGoneUnderTheChannel) {
    server s;
    const pid_t spid = s.pid;
    EXPECT_EQ(in_child(env_for(s.sock),
                       [&] {
                           count_sigint();
                           stdin_from("/dev/null");
                           int fd = rk6_sys_open();
                           CHILD_CHECK(fd >= 0 && rk6_key_ready() == 1);
                           kill(spid, SIGKILL);
                           usleep(200000);
                           CHILD_CHECK(rk6_rd1() == -1 && sigints == 1);
                           // The channel is dropped and may be tried again at once;
                           // with no server it stays closed, and nothing is raised.
                           CHILD_CHECK(rk6_rd1() == -1 && rk6_key_ready() == 0 && sigints == 1);
                           // The reaction happens once per process.
                           uint32_t probe;
                           CHILD_CHECK(rk6_sys_ioctl(fd, SYSIOC_PROBE, &probe) == -1 && sigints == 1);
                           CHILD_CHECK(errno == EPIPE || errno == ECONNRESET);
                           return std::string();
                       }),
              "");
}

TEST(ClientKeyboard, ChannelIsTriedAtMostOnceASecond) {
    tmpdir d;
    std::string sock = d.file("late.sock");
    EXPECT_EQ(in_child(env_for(sock),
                       [&] {
                           // Start just after a second begins, so the next calls share it.
                           for (time_t t = time(nullptr); time(nullptr) == t;) usleep(1000);
                           CHILD_CHECK(rk6_key_ready() == 0);
                           fake_server fs(sock, [](int fd) {
                               uint16_t code;
                               while (fake_read_request(fd, &code, nullptr, nullptr)) {
                               }
                           });
                           CHILD_CHECK(rk6_key_ready() == 0); // a server now, but not this second
                           for (time_t t = time(nullptr); time(nullptr) == t;) usleep(1000);
                           CHILD_CHECK(rk6_key_ready() == 1);
                           CHILD_CHECK(rk6_key_ready() == 1); // open stays open
                           _exit(0);                          // leave the fake server's thread alone
                       }),
              "");
    // Switched off: no channel even with a server.
    server s;
    EXPECT_EQ(in_child({{"RK6_SOCKET", s.sock.c_str()}, {"RK6_DISPLAY", "0"}},
                       [] {
                           CHILD_CHECK(rk6_key_ready() == 0);
                           return std::string();
                       }),
              "");
}
