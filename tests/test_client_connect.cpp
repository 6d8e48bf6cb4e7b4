// The client's way to a server: socket path, autostart, hello, the version
// check, reply limits and the reaction to a vanished server. Each case runs
// in a child process, since the library's state lives for a whole process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "rk6.h"
#include "support/fake_server.h"
#include "support/server_fixture.h"
#include "transport.h"

using namespace rk6test;

namespace {

// Ended, or ended and not yet reaped by whoever adopted it.
bool ended(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return kill(pid, 0) != 0 || paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0;
}

// The autostarted server outlives the program that started it.
void stop_autostarted(const std::string &pidfile) {
    pid_t pid = std::atoi(read_file(pidfile).c_str());
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    wait_until([&] { return ended(pid); }, 2000);
}

// What each open descriptor of a process names.
std::vector<std::string> open_files(pid_t pid) {
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[4096];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) names.push_back(std::string(e->d_name) + " -> " + std::string(target, size_t(n)));
    }
    closedir(d);
    return names;
}

// A server script that writes its pid and execs the real server.
std::string server_script(const tmpdir &d, const std::string &name) {
    const std::string path = d.file(name);
    write_file(path, "#!/bin/sh\necho $$ > " + d.file("pid") + "\nexec " RK6D_PATH " --headless --audio null\n", true);
    return path;
}

volatile sig_atomic_t sigints = 0, sigterms = 0;

} // namespace

TEST(ClientOpen, DisplaySwitchAndNoAutostart) {
    tmpdir d;
    std::string sock = d.file("none.sock");
    struct {
        const char *display;
        const char *autostart;
        int expect; // 0 opened, 2 ENOENT
    } cases[] = {
        {"none", nullptr, 2}, {"off", nullptr, 2}, {"0", nullptr, 2},
        {"NONE", "0", 2}, // not a switch, but no server and no autostart
        {nullptr, "off", 2},
    };
    for (auto &c : cases) {
        int rc = in_child({{"RK6_SOCKET", sock.c_str()}, {"RK6_DISPLAY", c.display}, {"RK6_AUTOSTART", c.autostart}},
                          [] {
                              int fd = rk6_sys_open();
                              return fd >= 0 ? 0 : errno == ENOENT ? 2 : 1;
                          });
        EXPECT_EQ(rc, c.expect) << (c.display ? c.display : "-") << "/" << (c.autostart ? c.autostart : "-");
    }
    // "NONE" is not the switch: with a server the open works.
    server s;
    EXPECT_EQ(in_child({{"RK6_SOCKET", s.sock.c_str()}, {"RK6_DISPLAY", "NONE"}},
                       [] { return rk6_sys_open() >= 0 ? 0 : 1; }),
              0);
}

TEST(ClientOpen, SocketPathFromEnvironment) {
    server s;
    std::string dir = s.dir.path;
    // XDG_RUNTIME_DIR/rk6d.sock when RK6_SOCKET is empty.
    EXPECT_EQ(in_child({{"RK6_SOCKET", ""}, {"XDG_RUNTIME_DIR", dir.c_str()}, {"RK6_AUTOSTART", "0"}},
                       [] { return rk6_sys_open() >= 0 ? 0 : 1; }),
              0);
    std::string tooLong = "/tmp/" + std::string(120, 'q');
    std::string err;
    EXPECT_EQ(in_child(env_for(tooLong),
                       [] { return rk6_sys_open() < 0 && errno == ENOENT ? 0 : 1; }, &err),
              0);
    EXPECT_NE(err.find("rk6: socket path too long"), std::string::npos) << err;
}

TEST(ClientOpen, AutostartRunsTheServerWithItsLog) {
    tmpdir d;
    std::string sock = d.file("auto.sock");
    std::string wrapper = d.file("start-rk6d");
    ASSERT_TRUE(write_file(wrapper,
                           "#!/bin/sh\necho $$ > " + d.file("pid") +
                               "\necho started-by-autostart >&2\nexec " RK6D_PATH " --headless --audio null --verbose\n",
                           true));
    std::string err;
    int rc = in_child({{"RK6_SOCKET", sock.c_str()}, {"XDG_RUNTIME_DIR", d.path.c_str()}, {"RK6D", wrapper.c_str()},
                       {"RK6_AUTOSTART", nullptr}, {"RK6_DISPLAY", nullptr}},
                      [] {
                          int64_t t0 = now_us();
                          int fd = rk6_sys_open();
                          if (fd < 0) return 1;
                          if (now_us() - t0 > 3500000) return 2;
                          int fd2 = rk6_sys_open();
                          if (fd2 < 0) return 3;
                          return rk6::simple(fd2, REQ_PROBE, 0) == 0 ? 0 : 4;
                      },
                      &err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "") << "a matching server must give no message";
    usleep(100000);
    std::string log = read_file(d.file("rk6d.log"));
    EXPECT_NE(log.find("started-by-autostart"), std::string::npos) << log;
    EXPECT_NE(log.find("listening on " + sock), std::string::npos) << log;
    stop_autostarted(d.file("pid"));
}

TEST(ClientOpen, AutostartStopsWaitingOnceTheServerHasExited) {
    tmpdir d;
    std::string sleeper = d.file("never-listens");
    ASSERT_TRUE(write_file(sleeper, "#!/bin/sh\necho $$ > " + d.file("pid") + "\nexec sleep 10\n", true));
    const std::string gone = "rk6: the display server exited at start; its messages are in " + d.file("rk6d.log") + "\n";
    const struct {
        const char *what;
        std::string program;
        int64_t min_us, max_us;
        std::string err, log;
    } cases[] = {
        // The message tells a server that exited from retries that ran out;
        // the upper limits only guard against a hang on a busy machine.
        {"no such program", "/nonexistent/rk6d", 0, 2500000, gone, "rk6: cannot run /nonexistent/rk6d\n"},
        {"server without a display", RK6D_PATH, 0, 2500000, gone,
         "rk6d: cannot open display :9999 (use --headless to run without a window)\n"},
        // Alive but never listening: the retries run out as before.
        {"server that never listens", sleeper, 2500000, 5000000, "", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string sock = d.file("x.sock"), err;
        int64_t t0 = now_us();
        int rc = in_child({{"RK6_SOCKET", sock.c_str()}, {"XDG_RUNTIME_DIR", d.path.c_str()},
                           {"RK6D", c.program.c_str()}, {"RK6_AUTOSTART", nullptr}, {"DISPLAY", ":9999"}},
                          [] { return rk6_sys_open() < 0 && errno == ENOENT ? 0 : 1; }, &err);
        int64_t took = now_us() - t0;
        EXPECT_EQ(rc, 0);
        EXPECT_GE(took, c.min_us);
        EXPECT_LT(took, c.max_us);
        EXPECT_EQ(err, c.err);
        if (!c.log.empty()) {
            EXPECT_EQ(read_file(d.file("rk6d.log")), c.log);
        }
    }
    stop_autostarted(d.file("pid"));
}

TEST(ClientOpen, AutostartLogThatIsALinkIsNotFollowed) {
    tmpdir d;
    std::string target = d.file("victim");
    ASSERT_TRUE(write_file(target, "keep me"));
    ASSERT_EQ(symlink(target.c_str(), d.file("rk6d.log").c_str()), 0);
    std::string wrapper = d.file("start");
    ASSERT_TRUE(write_file(
        wrapper, "#!/bin/sh\necho $$ > " + d.file("pid") + "\necho leaked >&2\nexec " RK6D_PATH " --headless --audio null\n",
        true));
    std::string sock = d.file("l.sock");
    int rc = in_child({{"RK6_SOCKET", sock.c_str()}, {"XDG_RUNTIME_DIR", d.path.c_str()}, {"RK6D", wrapper.c_str()},
                       {"RK6_AUTOSTART", nullptr}},
                      [] { return rk6_sys_open() >= 0 ? 0 : 1; });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(target), "keep me");
    stop_autostarted(d.file("pid"));
}

TEST(ClientOpen, StartFailureIsToldOncePerProcess) {
    tmpdir d;
    const std::string sock = d.file("x.sock");
    std::string err;
    const int rc = in_child({{"RK6_SOCKET", sock.c_str()}, {"XDG_RUNTIME_DIR", d.path.c_str()},
                             {"RK6D", "/nonexistent/rk6d"}, {"RK6_AUTOSTART", nullptr}},
                            [] {
                                for (const char *dev : {RK6_DEV_GFX, RK6_DEV_KBD, RK6_DEV_SND})
                                    if (rk6_open(dev, O_RDWR) != -1 || errno != ENOENT) return 1;
                                return 0;
                            },
                            &err);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, "rk6: the display server exited at start; its messages are in " + d.file("rk6d.log") + "\n");
}

TEST(ClientOpen, AutostartWaitsItsTimeThroughAnIntervalTimer) {
    tmpdir d;
    const std::string sleeper = d.file("never-listens");
    ASSERT_TRUE(write_file(sleeper, "#!/bin/sh\necho $$ > " + d.file("pid") + "\nexec sleep 10\n", true));
    const std::string sock = d.file("x.sock");
    const int64_t t0 = now_us();
    const int rc = in_child({{"RK6_SOCKET", sock.c_str()}, {"XDG_RUNTIME_DIR", d.path.c_str()},
                             {"RK6D", sleeper.c_str()}, {"RK6_AUTOSTART", nullptr}},
                            [] {
                                // A tick every 5 ms, its handler cutting every wait short.
                                struct sigaction sa {};
                                sa.sa_handler = [](int) {};
                                sigaction(SIGALRM, &sa, nullptr);
                                const itimerval tick{{0, 5000}, {0, 5000}};
                                setitimer(ITIMER_REAL, &tick, nullptr);
                                return rk6_sys_open() < 0 && errno == ENOENT ? 0 : 1;
                            });
    const int64_t took = now_us() - t0;
    EXPECT_EQ(rc, 0);
    EXPECT_GE(took, 2900000) << "the retries must span 3 s of the clock, however often a signal comes";
    EXPECT_LT(took, 8000000);
    stop_autostarted(d.file("pid"));
}

// The server is started as from a shell: it stops on SIGTERM whatever the
// program blocked or ignored, and holds none of the program's files.
TEST(ClientOpen, StartedServerHasACleanStart) {
    tmpdir d;
    const std::string sock = d.file("c.sock"), held = d.file("held-by-program");
    const std::string script = server_script(d, "start");
    const int rc = in_child({{"RK6_SOCKET", sock.c_str()}, {"XDG_RUNTIME_DIR", d.path.c_str()},
                             {"RK6D", script.c_str()}, {"RK6_AUTOSTART", nullptr}},
                            [&] {
                                sigset_t stops;
                                sigemptyset(&stops);
                                for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
                                sigprocmask(SIG_BLOCK, &stops, nullptr);
                                signal(SIGHUP, SIG_IGN);
                                // Left open across exec, as a program may do.
                                if (open(held.c_str(), O_RDWR | O_CREAT, 0600) < 0) return 2;
                                return rk6_sys_open() >= 0 ? 0 : 1;
                            });
    ASSERT_EQ(rc, 0);
    const pid_t pid = std::atoi(read_file(d.file("pid")).c_str());
    ASSERT_GT(pid, 0);
    for (const std::string &f : open_files(pid)) EXPECT_EQ(f.find(held), std::string::npos) << f;
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return ended(pid); }, 2000)) << "the server did not stop on SIGTERM";
    if (!ended(pid)) kill(pid, SIGKILL);
}

namespace {

// Tags and permissions of an access ACL's entries.
constexpr uint16_t ACL_USER_OBJ = 0x01, ACL_USER = 0x02, ACL_GROUP_OBJ = 0x04, ACL_GROUP = 0x08, ACL_MASK = 0x10,
                   ACL_OTHER = 0x20, RWX = 7, RW = 6, RX = 5, R = 4;

// An access ACL as stored in its extended attribute: the owner rwx, the
// owning group r-x, others r-x, one named entry (tag ACL_USER or
// ACL_GROUP) and the mask.
std::string acl_with(uint16_t tag, uint32_t id, uint16_t perm, uint16_t mask) {
    struct entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    // In the order the kernel keeps them.
    std::vector<entry> entries = {{ACL_USER_OBJ, RWX, ~0U}};
    if (tag == ACL_USER) entries.push_back({tag, perm, id});
    entries.push_back({ACL_GROUP_OBJ, RX, ~0U});
    if (tag == ACL_GROUP) entries.push_back({tag, perm, id});
    entries.push_back({ACL_MASK, mask, ~0U});
    entries.push_back({ACL_OTHER, RX, ~0U});
    const uint32_t version = 2;
    std::string v(reinterpret_cast<const char *>(&version), 4);
    for (const entry &e : entries) {
        v.append(reinterpret_cast<const char *>(&e.tag), 2);
        v.append(reinterpret_cast<const char *>(&e.perm), 2);
        v.append(reinterpret_cast<const char *>(&e.id), 4);
    }
    return v;
}

} // namespace

// A program in a folder others may change never runs the rk6d found beside
// it; one in a folder only root may change, reached through such folders
// (or sticky ones), does.
TEST(ClientOpen, ServerBesideTheProgramRunsOnlyFromATrustedFolder) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    const struct {
        const char *what;
        mode_t parent, folder;
        gid_t folder_group;
        uid_t server_owner;
        std::string folder_acl, server_acl;
        bool runs;
    } cases[] = {
        {"shared folder, another user's rk6d", 0755, 01777, 0, 65534, "", "", false},
        {"shared folder, root's rk6d", 0755, 01777, 0, 0, "", "", false},
        {"private folder, another user's rk6d", 0755, 0755, 0, 65534, "", "", false},
        {"private folder, root's rk6d", 0755, 0755, 0, 0, "", "", true},
        // Root's group is root's alone; another group may hold other users.
        {"folder writable by the user's own group", 0755, 0775, 0, 0, "", "", true},
        {"folder writable by a shared group", 0755, 0775, 65534, 0, "", "", false},
        // Others may swap the folder for one of their own...
        {"parent anyone may write to", 0777, 0755, 0, 0, "", "", false},
        // ...unless the parent is sticky, as /tmp is.
        {"sticky parent anyone may write to", 01777, 0755, 0, 0, "", "", true},
        // The group bits of a file with an ACL show only its mask, here
        // letting write through to the user's own group.
        {"ACL: another user may write to the folder", 0755, 0755, 0, 0, acl_with(ACL_USER, 65534, RW, RWX), "", false},
        {"ACL: another group may write to rk6d", 0755, 0755, 0, 0, "", acl_with(ACL_GROUP, 65534, RW, RWX), false},
        {"ACL: another user may only read rk6d", 0755, 0755, 0, 0, "", acl_with(ACL_USER, 65534, R, RWX), true},
        {"ACL: another user's write masked off", 0755, 0755, 0, 0, acl_with(ACL_USER, 65534, RW, RX), "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tmpdir d;
        const std::string parent = d.file("parent"), folder = parent + "/folder";
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        const std::string marker = d.file("ran"), program = folder + "/program", server = folder + "/rk6d";
        // The program: any that opens a device, here the key tool.
        ASSERT_TRUE(write_file(program, read_file(RK6KEY_PATH), true));
        ASSERT_TRUE(write_file(server, "#!/bin/sh\necho ran > " + marker + "\n", true));
        ASSERT_EQ(chown(server.c_str(), c.server_owner, c.server_owner), 0);
        ASSERT_EQ(chown(folder.c_str(), 0, c.folder_group), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
        ASSERT_EQ(chmod(parent.c_str(), c.parent), 0);
        bool acl_taken = true;
        for (const auto &[path, acl] : {std::pair{folder, c.folder_acl}, std::pair{server, c.server_acl}})
            if (!acl.empty() && setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
                ASSERT_EQ(errno, EOPNOTSUPP) << path;
                acl_taken = false;
            }
        if (!acl_taken) {
            std::printf("%s: skipped, the file system here keeps no ACLs\n", c.what);
            continue;
        }
        const auto r = run(program, {"tap", "a"},
                           {"RK6_SOCKET=" + d.file("s.sock"), "XDG_RUNTIME_DIR=" + d.path, "RK6_AUTOSTART=1",
                            "PATH=/nonexistent"});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(exists(marker), c.runs);
    }
}

// Another user who may rename folders in a parent of the program's folder
// swaps that folder with one of their own, again and again, while the
// program starts its server: the server that runs is never theirs. (A try
// whose program itself was swapped away does not start: the other user's
// folder holds no program.)
TEST(ClientOpen, FolderSwapNeverRunsAnotherUsersServer) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    constexpr uid_t USER = 1000, OTHER = 65534;
    tmpdir d;
    ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
    const std::string ran = d.file("ran"), shared = d.file("shared"), on_path = d.file("bin");
    ASSERT_TRUE(write_file(ran, ""));
    ASSERT_EQ(chmod(ran.c_str(), 0666), 0);
    // A folder anyone may rename things in, as a shared build area is.
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    const auto folder = [&](const std::string &path, uid_t owner, const std::string &says) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        ASSERT_TRUE(write_file(path + "/rk6d", "#!/bin/sh\necho " + says + " >> " + ran + "\n", true));
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(chown((path + "/rk6d").c_str(), owner, owner), 0);
    };
    const std::string build = shared + "/build", theirs = shared + "/theirs";
    folder(build, USER, "user");
    folder(theirs, OTHER, "theirs");
    folder(on_path, 0, "path");
    const std::string program = build + "/program";
    ASSERT_TRUE(write_file(program, read_file(RK6KEY_PATH), true));
    ASSERT_EQ(chown(program.c_str(), USER, USER), 0);

    const pid_t swapper = fork_child([&] {
        if (setgroups(0, nullptr) != 0 || setgid(OTHER) != 0 || setuid(OTHER) != 0) return 1;
        for (;;) renameat2(AT_FDCWD, build.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE);
    });
    ASSERT_GT(swapper, 0);
    int started = 0;
    for (int i = 0; i < 200; i++) {
        const auto r = run("setpriv",
                           {"--reuid=" + std::to_string(USER), "--regid=" + std::to_string(USER), "--clear-groups",
                            "--", program, "tap", "a"},
                           {"RK6_SOCKET=" + d.file("s.sock"), "XDG_RUNTIME_DIR=" + d.path, "RK6_AUTOSTART=1",
                            "PATH=" + on_path});
        started += r.err.find("rk6: the display server exited") != std::string::npos;
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    int user = 0, path = 0, other = 0;
    std::istringstream runs(read_file(ran));
    for (std::string who; std::getline(runs, who);) (who == "user" ? user : who == "path" ? path : other)++;
    EXPECT_EQ(other, 0) << "another user's rk6d ran";
    EXPECT_GT(started, 0) << "no try got as far as starting a server";
    std::printf("%d of 200 tries started a server: %d the one beside the program, %d the one on PATH, %d another "
                "user's\n",
                started, user, path, other);
}

TEST(ClientVersion, ServerClosingAtHelloFailsTheOpen) {
    tmpdir d;
    const std::string sock = d.file("h.sock");
    fake_server fs(sock, [](int) {}); // reads the hello, then hangs up
    std::string err;
    const int rc = in_child(env_for(sock),
                            [] {
                                if (rk6_open(RK6_DEV_GFX, O_RDWR) != -1 || errno != ENOENT) return 1;
                                // The next open asks again, and fails the same way.
                                return rk6_open(RK6_DEV_SND, O_RDWR) == -1 ? 0 : 2;
                            },
                            &err);
    EXPECT_EQ(rc, 0) << "100 + N: ended by signal N";
    EXPECT_NE(err.find("rk6: the display server running is older than this program (0.8.0)"), std::string::npos)
        << err;
}

TEST(ClientVersion, MismatchAndErrorMessages) {
    tmpdir d;
    struct {
        int32_t ret;
        std::string text;
        std::string expect;
    } cases[] = {
        {0, "0.8.0", ""},
        {0, "0.7.9", "rk6: the display server running is 0.7.9, this program is 0.8.0; stop it (pkill rk6d) and run again\n"},
        {-1, "", "rk6: the display server running is older than this program (0.8.0); stop it (pkill rk6d) and run again\n"},
    };
    for (auto &c : cases) {
        std::string sock = d.file("v.sock");
        int versions = 0;
        fake_server fs(sock, [&](int fd) {
            uint16_t code;
            while (fake_read_request(fd, &code, nullptr, nullptr)) {
                if (code == REQ_VERSION) {
                    versions++;
                    fake_reply(fd, c.ret, c.ret < 0 ? ENOTTY : 0, c.text);
                } else {
                    fake_reply(fd, 0, 0, "");
                }
            }
        });
        std::string err;
        int rc = in_child(env_for(sock),
                          [] {
                              int a = rk6_sys_open();
                              int b = rk6_sys_open();
                              return a >= 0 && b >= 0 ? 0 : 1;
                          },
                          &err);
        EXPECT_EQ(rc, 0) << c.text;
        EXPECT_EQ(err, c.expect);
    }
}

TEST(ClientTransport, ReplyLimitErrnoMappingAndServerGone) {
    tmpdir d;
    std::string sock = d.file("t.sock");
    fake_server fs(sock, [](int fd) {
        uint16_t code;
        uint32_t arg;
        while (fake_read_request(fd, &code, &arg, nullptr)) {
            if (code == REQ_VERSION) fake_reply(fd, 0, 0, "0.8.0");
            else if (arg == 1) fake_reply(fd, 0, 0, std::string(0x100000, 'x'));
            else if (arg == 2) fake_reply(fd, 0, 0, "", 0x100001);
            else if (arg == 3) fake_reply(fd, -1, 0, "");
            else if (arg == 4) fake_reply(fd, -1, EBUSY, "");
            else if (arg == 5) return; // hang up without a reply
        }
    });
    int rc = in_child(env_for(sock), [] {
        signal(SIGINT, [](int) { sigints = sigints + 1; });
        int fd = rk6_sys_open();
        if (fd < 0) return 1;
        if (rk6::simple(fd, 200, 1) != 0) return 2;
        if (rk6::simple(fd, 200, 3) != -1 || errno != EIO) return 3;
        if (rk6::simple(fd, 200, 4) != -1 || errno != EBUSY) return 4;
        if (rk6::simple(fd, 200, 2) != -1 || errno != EPROTO) return 5;
        if (sigints != 0) return 6;
        close(fd); // the fake server serves one connection at a time
        int fd2 = rk6_sys_open();
        if (rk6::simple(fd2, 200, 5) != -1) return 7;
        if (sigints != 1) return 8;
        close(fd2);
        int fd3 = rk6_sys_open();
        if (rk6::simple(fd3, 200, 5) != -1) return 9;
        if (sigints != 1) return 10; // at most once per process
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // With SIGINT ignored the reaction is SIGTERM.
    int rc2 = in_child(env_for(sock), [] {
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, [](int) { sigterms = sigterms + 1; });
        int fd = rk6_sys_open();
        if (rk6::simple(fd, 200, 5) != -1) return 1;
        return sigterms == 1 ? 0 : 2;
    });
    EXPECT_EQ(rc2, 0);
}

TEST(ClientTransport, OversizedRequestRefusedBeforeSending) {
    server s;
    int rc = in_child(env_for(s.sock), [] {
        int fd = rk6_sys_open();
        static char big[0x100001];
        const rk6::piece p[3] = {{big, 0x100000}, {big, 1}, {nullptr, 0}};
        int32_t ret;
        if (rk6::exchange(fd, REQ_RESERVED67, 0, p, &ret) != -1 || errno != EINVAL) return 1;
        // The connection is still in step.
        return rk6::simple(fd, REQ_PROBE, 0) == 0 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST(ClientTransport, DeviceRequestBeforeHelloEndsInServerGone) {
    server s;
    conn raw(s.sock, false);
    int rc = in_child({}, [&] {
        signal(SIGINT, [](int) { sigints = sigints + 1; });
        // Speak on a connection without hello: the server closes it.
        rk6::register_fd(raw.fd);
        if (rk6::simple(raw.fd, REQ_PROBE, 0) != -1) return 1;
        return sigints == 1 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}
