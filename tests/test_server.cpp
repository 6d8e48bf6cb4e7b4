// rk6d over its socket: options, start and stop, the client table, the
// request framing rules, version, vsync deferral, and the crash report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "crash.h"
#include "rk6rows.h"
#include "support/server_fixture.h"

using namespace rk6test;

namespace {

const std::string usage =
    "usage: rk6d [--headless] [--window auto|x11|wayland] [--socket PATH] [--scale 1-4] [--scaling fit|integer|sharp] [--snapshot FILE.ppm] "
    "[--keymap UK|US|DE|FR|ES|BE] [--keylog] [--audio auto|null] [--record FILE.wav] [--verbose]\n";

int exit_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

// The arguments of an rk6d on sock.
std::vector<std::string> args_on(const std::string &sock) {
    return {"--headless", "--audio", "null", "--socket", sock};
}

bool answers_on(const std::string &sock) { return conn(sock, false).fd >= 0; }

// Four servers started at once on sock: one keeps it and answers, the
// others leave once it does, saying so. The one that keeps it, running.
std::unique_ptr<child> one_of_four_keeps(const std::string &sock) {
    std::vector<std::unique_ptr<child>> servers;
    for (int i = 0; i < 4; i++) {
        servers.push_back(std::make_unique<child>(RK6D_PATH, args_on(sock)));
        servers.back()->stop_signal = SIGTERM;
    }
    auto running = [&] {
        int n = 0;
        for (auto &sv : servers) n += sv->alive();
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return running() <= 1; }, 15000));
    EXPECT_EQ(running(), 1);
    std::unique_ptr<child> kept;
    for (auto &sv : servers) {
        if (sv->alive()) {
            kept = std::move(sv);
            continue;
        }
        EXPECT_EQ(sv->code(), 1);
        EXPECT_EQ(sv->err(), "rk6d: a server is already listening on " + sock + "\n");
    }
    EXPECT_TRUE(conn(sock).call(REQ_PROBE).ok);
    return kept;
}

} // namespace

TEST(ServerOptions, ExitStatusesAndMessages) {
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--version"}, 0, "rk6d 0.8.0\n", ""},
        {{"--bogus", "--version"}, 2, "", usage},
        {{"--headless", "--socket"}, 2, "", usage},
        {{"--audio", "loud"}, 2, "", "rk6d: --audio auto|null\n"},
        {{"--scaling", "round"}, 2, "", "rk6d: --scaling fit|integer|sharp\n"},
        {{"--keymap", "XX"}, 2, "", "rk6d: no keyboard layout XX (US UK DE FR ES BE)\n"},
    };
    for (auto &c : cases) {
        const result r = run(RK6D_PATH, c.args, {}, 5000);
        EXPECT_EQ(r.code, c.status) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

TEST(ServerOptions, RefusesSocketPathThatDoesNotFit) {
    std::string path = "/tmp/" + std::string(120, 'p') + ".sock";
    const result r = run(RK6D_PATH, {"--headless", "--audio", "null", "--socket", path}, {}, 5000);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("socket path too long"), std::string::npos) << r.err;
    EXPECT_NE(access(path.substr(0, 107).c_str(), F_OK), 0) << "a cut path was bound";
}

TEST(ServerOptions, WithoutADisplayRefusesBeforeListening) {
    const struct {
        const char *display; // as the environment gives it; no "=" unsets it
        std::string err;
    } cases[] = {
        {"DISPLAY=:9999", "rk6d: cannot open display :9999 (use --headless to run without a window)\n"},
        {"DISPLAY", "rk6d: cannot open display: DISPLAY is not set (use --headless to run without a window)\n"},
        {"DISPLAY=", "rk6d: cannot open display: DISPLAY is not set (use --headless to run without a window)\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.display);
        tmpdir d;
        // Anything made in the socket's directory, even for a moment, shows.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, d.path.c_str(), IN_CREATE), 0);
        // The time limit only guards against a hang: a loaded machine may
        // take a while to start the process at all.
        const result r = run(RK6D_PATH, {"--audio", "null", "--socket", d.file("s.sock")}, {c.display}, 5000);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        char ev[4096];
        EXPECT_LT(read(watch, ev, sizeof ev), 0) << "something was created beside the socket";
        close(watch);
    }
}

TEST(ServerLife, SecondServerRefusedAndSigtermRemovesSocket) {
    server s({"--verbose"});
    ASSERT_TRUE(s.running());
    struct stat st;
    ASSERT_EQ(stat(s.sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The line follows the listen, so a connection may come before it.
    const std::string listening = "rk6d 0.8.0: listening on " + s.sock + " (headless), keyboard layout";
    EXPECT_TRUE(wait_until([&] { return s.err().find(listening) != std::string::npos; }, 5000)) << s.err();

    const result second = run(RK6D_PATH, {"--headless", "--audio", "null", "--socket", s.sock}, {}, 5000);
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "rk6d: a server is already listening on " + s.sock + "\n");
    conn c(s.sock);
    EXPECT_TRUE(c.call(REQ_PROBE).ok) << "first server disturbed";

    int64_t t0 = now_us();
    int wst = s.stop(SIGTERM);
    EXPECT_LT(now_us() - t0, 1000000);
    EXPECT_EQ(exit_code(wst), 0);
    EXPECT_NE(access(s.sock.c_str(), F_OK), 0) << "socket file left behind";
    EXPECT_NE(s.err().find("frames,"), std::string::npos);
}

// A path that names something else than a socket is never replaced.
TEST(ServerLife, RefusesASocketPathThatIsNoSocket) {
    tmpdir d;
    const std::string text = "notes of the user\n";
    ASSERT_TRUE(write_file(d.file("notes.txt"), text));
    ASSERT_EQ(symlink(d.file("notes.txt").c_str(), d.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(d.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
    for (const char *name : {"notes.txt", "link", "folder", "fifo"}) {
        SCOPED_TRACE(name);
        const std::string path = d.file(name);
        struct stat before, after;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        const result r = run(RK6D_PATH, args_on(path), {}, 5000);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "rk6d: " + path + " exists and is not a socket\n");
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_FALSE(exists(path + ".lock"));
    }
    EXPECT_EQ(read_file(d.file("notes.txt")), text);
}

// Servers started at the same moment on one path: one keeps it, the others
// leave once it answers, and the one left removes the path when it stops.
TEST(ServerLife, OfServersStartedAtOnceOneKeepsTheSocket) {
    tmpdir d;
    const std::string sock = d.file("rk6d.sock");
    const std::unique_ptr<child> kept = one_of_four_keeps(sock);
    ASSERT_TRUE(kept);
    EXPECT_EQ(exit_code(kept->stop(SIGTERM, 2000)), 0);
    EXPECT_FALSE(exists(sock));
    EXPECT_FALSE(exists(sock + ".lock"));
}

// A server whose socket path was taken over while it ran (its socket and
// lock removed, another server started there) leaves the newcomer's socket
// alone when it stops: programs still reach the newcomer.
TEST(ServerLife, StoppingLeavesAnotherServersSocket) {
    server first;
    ASSERT_TRUE(first.running());
    ASSERT_EQ(unlink(first.sock.c_str()), 0);
    ASSERT_EQ(unlink((first.sock + ".lock").c_str()), 0);
    child second(RK6D_PATH, args_on(first.sock));
    second.stop_signal = SIGTERM;
    ASSERT_TRUE(wait_until([&] { return conn(first.sock).call(REQ_PROBE).ok; }, 10000)) << second.err();
    EXPECT_EQ(exit_code(first.stop(SIGTERM)), 0);
    EXPECT_TRUE(conn(first.sock).call(REQ_PROBE).ok) << "the newcomer's socket was removed";
    EXPECT_TRUE(exists(first.sock + ".lock"));
    EXPECT_EQ(exit_code(second.stop(SIGTERM, 2000)), 0);
    EXPECT_FALSE(exists(first.sock));
}

// Whether a server may start on a path, decided by the lock beside the
// socket (its holder lives as long as the lock is held) and by the socket
// (whether anything answers there), with what the refusal or the take-over
// says. A holder that lives but no longer answers (its socket removed) keeps
// its lock and its programs, but not the path.
namespace {

// What stands on a path before a server starts there.
struct on_path {
    std::unique_ptr<child> old; // a server started first, if any
    int lock_fd = -1;           // the lock file held by the test, if held
    bool old_stopped = false;   // the old server was stopped with SIGSTOP
    ~on_path() {
        if (lock_fd >= 0) close(lock_fd);
        if (old_stopped) kill(old->pid, SIGCONT);
    }
};

} // namespace

TEST(ServerLife, StartUpCases) {
    using setup = std::function<void(const std::string &sock, on_path &p)>;
    const setup nothing = [](const std::string &, on_path &) {};
    const auto old_server = [](const std::string &sock, on_path &p) {
        p.old = std::make_unique<child>(RK6D_PATH, args_on(sock));
        p.old->stop_signal = SIGTERM;
        ASSERT_TRUE(wait_until([&] { return answers_on(sock); }, 10000)) << p.old->err();
    };
    const struct {
        const char *what;
        setup before;
        int status; // 0: starts and answers
        std::string err; // {S} the socket, {L} its lock, {P} the old server's pid
    } cases[] = {
        {"nothing there", nothing, 0, ""},
        {"a socket left by a server that ended",
         [](const std::string &sock, on_path &) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
             ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
             close(fd);
         },
         0, ""},
        {"a lock file left, held by no one",
         [](const std::string &sock, on_path &) { ASSERT_TRUE(write_file(sock + ".lock", "99999\n")); }, 0, ""},
        {"a server answers", old_server, 1, "rk6d: a server is already listening on {S}\n"},
        {"a server is stopped and its queue of connections is full",
         [&](const std::string &sock, on_path &p) {
             old_server(sock, p);
             ASSERT_EQ(kill(p.old->pid, SIGSTOP), 0);
             p.old_stopped = true;
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
             // A connection stays queued until accepted, also once closed.
             for (int i = 0; i < 1000; i++) {
                 const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                 const bool queued = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
                 close(fd);
                 if (!queued) break;
             }
         },
         1, "rk6d: a server is already listening on {S}\n"},
        {"the lock's holder lives, its socket was removed",
         [&](const std::string &sock, on_path &p) {
             old_server(sock, p);
             ASSERT_EQ(unlink(sock.c_str()), 0);
         },
         0, "rk6d: {L} is held by pid {P}, which does not answer on {S}; this server takes the socket over\n"},
        {"the lock held by a process that never listens",
         [](const std::string &sock, on_path &p) {
             p.lock_fd = open((sock + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_GE(p.lock_fd, 0);
             ASSERT_EQ(flock(p.lock_fd, LOCK_EX | LOCK_NB), 0);
         },
         0, "rk6d: {L} is held by a process, which does not answer on {S}; this server takes the socket over\n"},
        {"the path is no socket", [](const std::string &sock, on_path &) { ASSERT_TRUE(write_file(sock, "notes\n")); },
         1, "rk6d: {S} exists and is not a socket\n"},
        {"the lock's path is a folder",
         [](const std::string &sock, on_path &) { ASSERT_EQ(mkdir((sock + ".lock").c_str(), 0700), 0); }, 1,
         "rk6d: cannot open {L}: Is a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tmpdir d;
        const std::string sock = d.file("rk6d.sock");
        on_path p;
        c.before(sock, p);
        if (testing::Test::HasFatalFailure()) return;
        const pid_t old_pid = p.old ? p.old->pid : 0;
        std::string want = c.err;
        for (const auto &[name, value] : {std::pair<std::string, std::string>{"{L}", sock + ".lock"}, {"{S}", sock},
                                   {"{P}", std::to_string(old_pid)}})
            for (size_t at; (at = want.find(name)) != std::string::npos;) want.replace(at, name.size(), value);
        const int64_t t0 = now_us();
        child s(RK6D_PATH, args_on(sock));
        s.stop_signal = SIGTERM;
        // A refused server ends; one that starts answers (the old one, if
        // any, no longer does).
        const bool ended = c.status ? s.wait(10000) : !wait_until([&] { return answers_on(sock); }, 10000) || !s.alive();
        std::printf("%s: %s after %.2f s\n", c.what, ended ? "refused" : "started", double(now_us() - t0) / 1e6);
        if (c.status == 0) {
            EXPECT_FALSE(ended) << s.err();
            EXPECT_TRUE(conn(sock).call(REQ_PROBE).ok);
        } else {
            EXPECT_TRUE(ended);
            EXPECT_EQ(s.code(), c.status);
        }
        EXPECT_EQ(s.err(), want);
        if (p.old_stopped) p.old_stopped = kill(p.old->pid, SIGCONT) != 0;
        if (p.old) { // it runs on, and stopping it leaves the path to whoever holds it now
            EXPECT_TRUE(p.old->alive());
            EXPECT_EQ(exit_code(p.old->stop(SIGTERM, 5000)), 0);
            EXPECT_EQ(answers_on(sock), c.status == 0);
        }
        if (c.status == 0) {
            EXPECT_EQ(exit_code(s.stop(SIGTERM, 5000)), 0);
            EXPECT_FALSE(exists(sock));
            EXPECT_FALSE(exists(sock + ".lock"));
        }
    }
}

// Servers started at once beside a holder that no longer answers: one of
// them takes the path over, the others leave once it answers.
TEST(ServerLife, OfServersTakingOverAtOnceOneKeepsTheSocket) {
    tmpdir d;
    const std::string sock = d.file("rk6d.sock");
    child old(RK6D_PATH, args_on(sock));
    old.stop_signal = SIGTERM;
    ASSERT_TRUE(wait_until([&] { return answers_on(sock); }, 10000)) << old.err();
    ASSERT_EQ(unlink(sock.c_str()), 0);
    const std::unique_ptr<child> kept = one_of_four_keeps(sock);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->err().find("this server takes the socket over"), std::string::npos) << kept->err();
    EXPECT_EQ(exit_code(old.stop(SIGTERM, 5000)), 0);
    EXPECT_TRUE(conn(sock).call(REQ_PROBE).ok) << "the old server removed the new one's socket";
}

TEST(ServerLife, CrashReportThenDiesBySignal) {
    struct {
        int sig;
        const char *name;
    } cases[] = {{SIGSEGV, "SIGSEGV (bad memory access)"}, {SIGABRT, "SIGABRT (abort)"}};
    for (auto &c : cases) {
        server s;
        ASSERT_TRUE(s.running());
        int st = s.stop(c.sig);
        ASSERT_TRUE(WIFSIGNALED(st)) << c.name;
        EXPECT_EQ(WTERMSIG(st), c.sig);
        std::string e = s.err();
        EXPECT_NE(e.find(std::string("\nrk6d 0.8.0: ") + c.name + "\nbacktrace (addr2line -e rk6d ...):\n  0x"),
                  std::string::npos)
            << e;
    }
    // Stopping signals are not crashes.
    server s;
    int st = s.stop(SIGHUP);
    EXPECT_EQ(exit_code(st), 0);
    EXPECT_EQ(s.err().find("backtrace"), std::string::npos);
}

// rk6d is position-independent: the report's closing command line, run as
// printed, names rk6d's own functions.
TEST(ServerLife, CrashReportCommandResolvesAddresses) {
    server s;
    ASSERT_TRUE(s.running());
    s.stop(SIGSEGV);
    const std::string e = s.err();
    const size_t at = e.find("  addr2line -f -C -e ");
    ASSERT_NE(at, std::string::npos) << e;
    EXPECT_NE(e.find("rk6d loaded at 0x"), std::string::npos) << e;
    const std::string command = e.substr(at, e.find('\n', at) - at);
    const auto r = sh(command);
    EXPECT_EQ(r.code, 0) << command << "\n" << r.err;
    EXPECT_NE(r.out.find("on_crash"), std::string::npos) << command << "\n" << r.out;
}

// A stack overflow leaves no stack for the handler: the report runs on a
// stack of its own.
TEST(ServerLife, CrashReportOfAStackOverflow) {
    if (sanitized) GTEST_SKIP() << "the sanitizers take stack overflows themselves";
    std::string err;
    const int rc = in_child({}, [] {
        crash_handlers();
        struct deeper {
            static int go(int n) {
                static volatile int never = -1; // no end the compiler could see
                if (n == never) return 0;
                volatile char frame[1024];
                frame[n % sizeof frame] = char(n);
                return go(n + 1) + frame[0];
            }
        };
        return deeper::go(0);
    }, &err);
    EXPECT_EQ(rc, 100 + SIGSEGV);
    EXPECT_NE(err.find("SIGSEGV (bad memory access)\nbacktrace (addr2line -e rk6d ...):\n  0x"), std::string::npos)
        << err;
}

TEST(ServerClients, ThirtyThirdConnectionIsClosedOthersWork) {
    server s;
    std::vector<conn> cs;
    for (int i = 0; i < 32; i++) cs.emplace_back(s.sock);
    for (auto &c : cs) ASSERT_TRUE(c.call(REQ_PROBE).ok);
    conn extra(s.sock, false);
    EXPECT_TRUE(extra.closed_by_server());
    for (auto &c : cs) {
        reply r = c.call(REQ_PROBE);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.data.size(), 4u);
        uint32_t v;
        std::memcpy(&v, r.data.data(), 4);
        EXPECT_EQ(v, 3u);
    }
    cs.pop_back();
    usleep(50000); // let the loop see the hang-up before the next connect
    conn again(s.sock);
    EXPECT_TRUE(again.call(REQ_PROBE).ok) << "freed slot not reused";
}

TEST(ServerFraming, PayloadLimitHelloRulesAndUnknownCodes) {
    server s({"--verbose"});
    {
        conn c(s.sock);
        std::vector<uint8_t> big(0x100000, 0xAB);
        reply r = c.call(REQ_RESERVED67, 0, big.data(), static_cast<uint32_t>(big.size()));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.ret, 0);
        rk6_req h{0x100001, REQ_RESERVED67, 0, 0};
        ASSERT_TRUE(c.send_raw(&h, sizeof h));
        EXPECT_TRUE(c.closed_by_server());
    }
    {
        conn c(s.sock, false);
        ASSERT_TRUE(c.send(REQ_HELLO));
        EXPECT_TRUE(c.closed_by_server()) << "empty hello";
    }
    {
        conn c(s.sock, false);
        ASSERT_TRUE(c.send(REQ_PROBE));
        EXPECT_TRUE(c.closed_by_server()) << "request before hello";
    }
    {
        conn c(s.sock, false);
        ASSERT_TRUE(c.hello(77, 1, 2));
        EXPECT_TRUE(c.closed_by_server());
        EXPECT_NE(s.err().find("rk6d: client speaks protocol 2, this is 1\n"), std::string::npos);
    }
    {
        conn c(s.sock, false);
        uint8_t h16[16] = {};
        rk6_hello h{1, 4242, 1};
        std::memcpy(h16, &h, sizeof h);
        ASSERT_TRUE(c.send(REQ_HELLO, 0, h16, 16));
        EXPECT_TRUE(c.call(REQ_PROBE).ok) << "16-byte hello refused";
        uint8_t inj8[8] = {};
        reply bad = c.call(REQ_INJECT, 0, inj8, 8, 500);
        EXPECT_FALSE(bad.ok);
        EXPECT_TRUE(c.closed_by_server()) << "short inject";
    }
    {
        conn c(s.sock);
        rk6_inject in{65, 1, 0};
        reply r = c.call(REQ_INJECT, 0, &in, sizeof in);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.ret, 0);
        in.pressed = 0;
        EXPECT_TRUE(c.call(REQ_INJECT, 0, &in, sizeof in).ok);
        for (uint16_t code : {0, 1, 9, 12, 23, 28, 55, 68, 0x1234, 0xFFFA}) {
            reply u = c.call(code);
            ASSERT_TRUE(u.ok) << code;
            EXPECT_EQ(u.ret, -1) << code;
            EXPECT_EQ(u.err, ENOTTY) << code;
        }
        reply v = c.call(REQ_VERSION);
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(std::string(v.data.begin(), v.data.end()), "0.8.0");
        EXPECT_EQ(v.ret, 0);
        EXPECT_TRUE(c.call(REQ_MIRROR, 0).ok);
        uint8_t junk[102] = {};
        EXPECT_EQ(c.call(REQ_RESERVED64, 0, junk, sizeof junk).ret, 0);
        EXPECT_EQ(c.call(REQ_RESERVED66).ret, 0);
    }
}

// The server reads each request with the control-number table: a record
// one byte short is refused with EFAULT before anything else, a number the
// library answers itself is unknown here, and a record asked for comes back
// at exactly its size.
// A header whose length passes the limit closes the client as soon as it
// has come, also where the loop stops before running it: behind a full
// batch of requests, and behind a deferred vsync (held for a frame). The
// server never reserves memory for that length.
TEST(ServerFraming, OversizedLengthRefusedWhereverTheLoopStops) {
    server s;
    ASSERT_TRUE(s.running());
    {
        conn warm(s.sock);
        ASSERT_TRUE(warm.call(REQ_PROBE).ok);
    }
    const long peak0 = proc_status_kib(s.pid, "VmPeak");
    ASSERT_GT(peak0, 0);
    const rk6_req probe{0, REQ_PROBE, 0, 0}, vsync{0, REQ_VSYNC, 0, 0}, huge{0xFFFFFFFFu, REQ_PROBE, 0, 0};
    const struct {
        const char *name;
        std::vector<rk6_req> reqs; // sent in one write
    } cases[] = {
        {"behind a full batch", {probe, probe, probe, probe, probe, probe, probe, probe, huge}},
        {"behind a vsync", {vsync, huge}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        conn cl(s.sock);
        ASSERT_TRUE(cl.send_raw(c.reqs.data(), c.reqs.size() * sizeof(rk6_req)));
        EXPECT_TRUE(cl.closed_by_server());
        const long peak = proc_status_kib(s.pid, "VmPeak");
        EXPECT_LT(peak - peak0, 100 * 1024) << "peak virtual memory grew from " << peak0 << " KiB";
    }
    conn after(s.sock);
    EXPECT_TRUE(after.call(REQ_PROBE).ok);
}

TEST(ServerFraming, EveryRowIsCheckedAndAnsweredByTheTable) {
    server s;
    conn c(s.sock);
    for (const rk6::call_row &row : rk6::call_rows) {
        if (!rk6::sent(row)) {
            reply u = c.call(row.number);
            ASSERT_TRUE(u.ok) << row.name;
            EXPECT_EQ(u.err, ENOTTY) << row.name;
            continue;
        }
        const std::vector<uint8_t> rec(row.request_size);
        if (row.check == RK6_LEN_LEN) {
            reply r = c.call(row.number, 0, rec.data(), row.request_size - 1);
            ASSERT_TRUE(r.ok) << row.name;
            EXPECT_EQ(r.ret, -1) << row.name;
            EXPECT_EQ(r.err, EFAULT) << row.name;
        }
        if (row.reply_size && (rk6::copies_back(row) || row.kind == RK6_ARG_PIECES)) {
            reply r = c.call(row.number, 0, rec.data(), row.request_size);
            ASSERT_TRUE(r.ok) << row.name;
            EXPECT_EQ(r.ret, 0) << row.name;
            EXPECT_GE(r.data.size(), row.reply_size) << row.name;
            if (row.kind != RK6_ARG_PIECES) {
                EXPECT_EQ(r.data.size(), row.reply_size) << row.name;
            }
        }
    }
}

TEST(ServerClients, ChildOfAClientIsLinkedAndUnlinked) {
    server s({"--verbose"});
    auto parent = std::make_unique<conn>(s.sock, true, 5001, 1);
    ASSERT_TRUE(parent->call(REQ_PROBE).ok);
    conn child(s.sock, true, 5002, 5001);
    ASSERT_TRUE(child.call(REQ_PROBE).ok);
    EXPECT_NE(s.err().find("rk6d: pid 5001 connected\n"), std::string::npos);
    EXPECT_NE(s.err().find("rk6d: pid 5002 connected (child of a client)\n"), std::string::npos);
    parent.reset();
    // The parent goes; the child keeps working with a null link.
    conn probe(s.sock);
    ASSERT_TRUE(probe.call(REQ_PROBE).ok);
    EXPECT_NE(s.err().find("rk6d: pid 5001 gone\n"), std::string::npos);
    EXPECT_TRUE(child.call(REQ_PROBE).ok);
    // The fixture's readiness probe connected and left without saying who it was.
    EXPECT_EQ(s.err().find("rk6d: pid 0 "), std::string::npos) << s.err();
}

TEST(ServerVsync, BothKindsAreDeferredAndAnswered) {
    server s;
    conn c(s.sock);
    // Kind 1: answered 0 at the next tick, within one period.
    for (int i = 0; i < 5; i++) {
        int64_t t0 = now_us();
        reply r = c.call(REQ_VSYNC);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.ret, 0);
        EXPECT_LT(now_us() - t0, 16800 + 40000); // one period, with room for a loaded machine
    }
    // A time-out of 0 is answered 0 after the next wait, before the tick.
    int zeros = 0;
    for (int i = 0; i < 10; i++) {
        reply r = c.call(REQ_VSYNCTIMED, 0);
        ASSERT_TRUE(r.ok);
        zeros += r.ret == 0;
    }
    EXPECT_GE(zeros, 6);
    // A time-out longer than the period is answered 1 by the tick; 100000
    // counts as 20000.
    for (int i = 0; i < 5; i++) {
        int64_t t0 = now_us();
        reply r = c.call(REQ_VSYNCTIMED, 100000);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.ret, 1);
        EXPECT_LT(now_us() - t0, 20000 + 40000);
    }
}

namespace {

// Reply times of n back-to-back vsync waits.
std::vector<int64_t> vsync_times(conn &c, int n) {
    std::vector<int64_t> t;
    for (int i = 0; i < n; i++) {
        if (!c.call(REQ_VSYNC).ok) break;
        t.push_back(now_us());
    }
    return t;
}

// Offset of t from the grid through t0 with this period, in (-period/2, period/2].
int64_t grid_offset(int64_t t, int64_t t0, int64_t period) {
    int64_t o = (t - t0) % period;
    if (o < 0) o += period;
    return o > period / 2 ? o - period : o;
}

int64_t median(std::vector<int64_t> v) {
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// True when an interval shows a tick that ran a period or more late: the
// tick then starts the grid afresh rather than run the missed ticks, so the
// grid of such a series says nothing about the sleeping tick.
bool grid_moved(const std::vector<int64_t> &t, int64_t period) {
    for (size_t i = 1; i < t.size(); i++)
        if (t[i] - t[i - 1] > period * 7 / 4) return true;
    return false;
}

} // namespace

// The tick sleeps while nobody needs it, but its grid stays absolute: back
// to back waits come one period apart, and waits after an idle pause land on
// the grid the earlier ones drew. A loaded machine can hold the server up
// for a period; such a measurement is taken again.
TEST(ServerVsync, RepliesKeepTheGridInBothRasterKinds) {
    struct raster_case {
        const char *name;
        int mode; // -1: the console the server starts in
        int64_t period;
    };
    const raster_case cases[] = {{"640 x 480 raster (console)", -1, 16800}, {"1024 x 768 raster (mode 1)", 1, 14272}};
    for (const auto &k : cases) {
        server s;
        conn c(s.sock);
        if (k.mode >= 0) {
            ASSERT_EQ(c.call(REQ_SETMODE, uint32_t(k.mode)).ret, 0) << k.name;
        }
        std::vector<int64_t> before, after;
        bool clean = false;
        for (int attempt = 0; attempt < 4 && !clean; attempt++) {
            before = vsync_times(c, 100);
            usleep(250000 + 3333); // idle: the tick is not armed
            after = vsync_times(c, 100);
            ASSERT_EQ(before.size(), 100u) << k.name;
            ASSERT_EQ(after.size(), 100u) << k.name;
            clean = !grid_moved(before, k.period) && !grid_moved(after, k.period);
        }
        if (!clean) {
            std::printf("%s: the machine held the server up a period in every attempt; not measured\n", k.name);
            continue;
        }
        for (const auto *series : {&before, &after}) {
            const double mean = double(series->back() - series->front()) / double(series->size() - 1);
            EXPECT_NEAR(mean, double(k.period), k.period * 0.01)
                << k.name << (series == &before ? ", without a pause" : ", after an idle pause");
        }
        std::vector<int64_t> phase_before, phase_after;
        for (int64_t t : before) phase_before.push_back(grid_offset(t, before[0], k.period));
        for (int64_t t : after) phase_after.push_back(grid_offset(t, before[0], k.period));
        EXPECT_LT(std::llabs(median(phase_after) - median(phase_before)), 1500)
            << k.name << ": the waits after the pause are off the grid";
    }
}

// Requests sent back to back without waiting are answered in order; one
// whose reply is deferred holds back the ones behind it.
TEST(ServerVsync, RequestsBehindADeferredOneAreAnsweredInOrder) {
    server s;
    conn c(s.sock);
    ASSERT_TRUE(c.send(REQ_VSYNCTIMED, 20000));
    ASSERT_TRUE(c.send(REQ_PROBE));
    ASSERT_TRUE(c.send(REQ_VSYNC));
    ASSERT_TRUE(c.send(REQ_VERSION));
    const reply timed = c.recv(), probe = c.recv(), vsync = c.recv(), version = c.recv();
    ASSERT_TRUE(timed.ok && probe.ok && vsync.ok && version.ok);
    EXPECT_EQ(timed.ret, 1);
    EXPECT_TRUE(timed.data.empty());
    EXPECT_EQ(probe.data.size(), 4u);
    EXPECT_EQ(vsync.ret, 0);
    EXPECT_TRUE(vsync.data.empty());
    EXPECT_EQ(std::string(version.data.begin(), version.data.end()), "0.8.0");
}

TEST(ServerVsync, HangUpWhileWaitingClosesWithoutHarm) {
    server s;
    {
        conn c(s.sock);
        ASSERT_TRUE(c.send(REQ_VSYNC));
    }
    conn d(s.sock);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(d.call(REQ_VSYNC).ok);
}

TEST(ServerVsync, StalledLoopResumesWithOneTickThenThePeriod) {
    server s;
    conn c(s.sock);
    ASSERT_TRUE(c.call(REQ_VSYNC).ok);
    ASSERT_TRUE(c.send(REQ_VSYNC));
    kill(s.pid, SIGSTOP);
    usleep(120000); // several periods missed
    kill(s.pid, SIGCONT);
    reply r = c.recv();
    ASSERT_TRUE(r.ok);
    int64_t t0 = now_us();
    reply r2 = c.call(REQ_VSYNC);
    ASSERT_TRUE(r2.ok);
    int64_t gap = now_us() - t0;
    EXPECT_GT(gap, 8000) << "missed ticks were run back to back";
    EXPECT_LT(gap, 16800 + 8000);
}

TEST(ServerSecurity, OtherUsersAreTurnedAway) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    server s;
    ASSERT_EQ(chmod(s.dir.path.c_str(), 0711), 0);
    ASSERT_EQ(chmod(s.sock.c_str(), 0666), 0);
    const int rc = in_child({}, [&] {
        if (setuid(65534) != 0) return 3;
        conn c(s.sock, false);
        if (c.fd < 0) return 4;
        c.hello(getpid(), 1);
        reply r = c.call(REQ_PROBE, 0, nullptr, 0, 1000);
        return r.ok ? 1 : 0;
    });
    EXPECT_EQ(rc, 0) << "a connection from another uid was served";
    conn mine(s.sock);
    EXPECT_TRUE(mine.call(REQ_PROBE).ok);
}

TEST(ServerClients, TokensStayUniqueAcrossTheWrap) {
    // The sound code knows its owner only by token: a stream opened by one
    // client must stay its own while 65536 later connections wrap the token
    // counter around.
    server s;
    conn owner(s.sock);
    snd_pcm fmt{8000, 1, 16};
    ASSERT_EQ(owner.call_rec(REQ_PCMOPEN, fmt).ret, 0);
    for (int i = 0; i < 65536; i++) {
        conn c(s.sock, false);
        ASSERT_GE(c.fd, 0);
        if (i % 4096 == 0) {
            ASSERT_TRUE(owner.call(REQ_PROBE).ok); // let the loop keep up
        }
    }
    conn later(s.sock);
    reply r = later.call_rec(REQ_PCMOPEN, fmt);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, EBUSY) << "a later client was given the owner's token";
    EXPECT_EQ(owner.call(REQ_PCMCLOSE).ret, 0);
}
