// rk6-run as CI runs it: the command finds a private server through
// RK6_SOCKET, rk6-run ends with the command's status, and the server and its
// socket are gone afterwards, also when rk6-run is stopped by a signal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "support/child.h"
#include "support/common.h"

using namespace rk6test;

namespace {

// Processes whose command line holds text (the server's socket path).
int processes_with(const std::string &text) {
    int n = 0;
    DIR *d = opendir("/proc");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmdline = read_file(std::string("/proc/") + e->d_name + "/cmdline");
        for (char &c : cmdline)
            if (c == 0) c = ' ';
        n += cmdline.find(text) != std::string::npos;
    }
    closedir(d);
    return n;
}

std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string w; in >> w;) v.push_back(w);
    return v;
}

// The socket path and the process a command started by rk6-run noted in
// file, once it has.
bool noted(const std::string &file, std::string &sock, pid_t &pid) {
    if (!wait_until([&] { return words(read_file(file)).size() == 2; }, 20000)) return false;
    const std::vector<std::string> w = words(read_file(file));
    sock = w[0];
    pid = static_cast<pid_t>(std::stol(w[1]));
    return true;
}

} // namespace

TEST(Rk6Run, CommandStatusAndNothingLeft) {
    // The command reaches the server (rk6shot takes its picture), sees
    // autostart off, and its status is rk6-run's.
    tmpdir dir;
    const std::string shot = dir.file("shot.png");
    const result r = run(RK6RUN_PATH,
                         {"sh", "-c", "[ \"$RK6_AUTOSTART\" = 0 ] && \"$0\" \"$1\" && echo \"$RK6_SOCKET\"; exit 3",
                          RK6SHOT_PATH, shot},
                         environment({}), 30000);
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_TRUE(exists(shot)) << r.err;
    const std::string sock = words(r.out).empty() ? "" : words(r.out)[0];
    ASSERT_FALSE(sock.empty()) << r.out << r.err;
    EXPECT_FALSE(exists(sock));
    EXPECT_FALSE(exists(sock.substr(0, sock.rfind('/')))) << "the private folder stays";
    EXPECT_EQ(processes_with(sock), 0);

    // A command killed by a signal: 128 + the signal.
    EXPECT_EQ(run(RK6RUN_PATH, {"sh", "-c", "kill -KILL $$"}, environment({}), 30000).code, 128 + SIGKILL);
}

TEST(Rk6Run, SigtermStopsCommandAndServer) {
    tmpdir dir;
    const std::string note = dir.file("note");
    child c(RK6RUN_PATH, {"sh", "-c", "echo \"$RK6_SOCKET\" $$ > \"$0\"; exec sleep 60", note}, environment({}));
    std::string sock;
    pid_t cmd = -1;
    ASSERT_TRUE(noted(note, sock, cmd)) << c.err();
    EXPECT_EQ(processes_with(sock), 1) << "the server runs";
    c.signal(SIGTERM);
    ASSERT_TRUE(c.wait(20000));
    EXPECT_TRUE(WIFEXITED(c.status));
    EXPECT_EQ(c.code(), 128 + SIGTERM);
    EXPECT_NE(kill(cmd, 0), 0) << "the command still runs";
    EXPECT_EQ(processes_with(sock), 0) << "the server still runs";
    EXPECT_FALSE(exists(sock));
}

TEST(Rk6Run, TwoAtOnceInOneFolder) {
    // Started from the same folder, each gets a server of its own: each
    // command's picture comes from its own server, which it draws into.
    tmpdir dir;
    const std::string script = "echo \"$RK6_SOCKET\" $$ > \"$0\"; exec sleep 60";
    child a(RK6RUN_PATH, {"sh", "-c", script, dir.file("a")}, environment({}));
    child b(RK6RUN_PATH, {"sh", "-c", script, dir.file("b")}, environment({}));
    std::string sa, sb;
    pid_t pa, pb;
    ASSERT_TRUE(noted(dir.file("a"), sa, pa)) << a.err();
    ASSERT_TRUE(noted(dir.file("b"), sb, pb)) << b.err();
    EXPECT_NE(sa, sb);
    EXPECT_EQ(processes_with(sa), 1);
    EXPECT_EQ(processes_with(sb), 1);
    // Ending one leaves the other's server alone.
    kill(pa, SIGKILL);
    ASSERT_TRUE(a.wait(20000));
    EXPECT_EQ(a.code(), 128 + SIGKILL);
    EXPECT_EQ(processes_with(sa), 0);
    EXPECT_EQ(processes_with(sb), 1);
    EXPECT_TRUE(exists(sb));
    kill(pb, SIGKILL);
    ASSERT_TRUE(b.wait(20000));
}

TEST(Rk6Run, ServerThatDoesNotStart) {
    // rk6d refuses the keymap: a message, status 1, and the command never runs.
    tmpdir dir;
    const std::string marker = dir.file("ran");
    const std::string log = dir.file("server.log");
    const result r =
        run(RK6RUN_PATH, {"--keymap", "XX", "--server-log", log, "touch", marker}, environment({}), 30000);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("rk6-run: the display server"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(marker));
    EXPECT_NE(read_file(log).find("rk6d:"), std::string::npos) << "the server's own message is kept";

    EXPECT_EQ(run(RK6RUN_PATH, {}, environment({})).code, 2);
    EXPECT_EQ(run(RK6RUN_PATH, {"--bogus", "true"}, environment({})).code, 2);
    EXPECT_EQ(run(RK6RUN_PATH, {"no-such-command-here"}, environment({}), 30000).code, 127);
}
