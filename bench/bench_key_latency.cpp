// Key to picture, as a camera on the screen sees it: a game's loop built on
// the client library (each frame it waits for vsync, reads the keyboard
// without waiting and, when a key came, fills the screen with the other
// colour) in mode 7, in rk6d's window under a private Xvfb. A key is pressed through
// XTEST at a random moment and one pixel of the window is read until its
// colour changes. Median and 95th percentile, in ms and in frames, for the
// 640 x 480 window and the default scale (1280 x 960).
//
// Beside it, in the same run and on the same X server: the floor, a plain X
// window that repaints on the key; and the key path alone, from the press
// to the byte on a keyboard channel that a reader waits on.
//
// XTEST is taken from the library the X tools use, at run time; without it
// the measurement is skipped.
#include <X11/keysym.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rk6.h"
#include "support/server_fixture.h"
#include "support/x_pixel.h"
#include "support/xvfb.h"

namespace {

using rk6test::conn;
using rk6test::server;
using rk6test::xvfb;

constexpr int PRESSES = 80;
constexpr double FRAME_MS = 16.8;
constexpr unsigned long COLOUR_A = 0x0000FF, COLOUR_B = 0xFFFF00;

using fake_key_fn = int (*)(Display *, unsigned, Bool, unsigned long);
fake_key_fn xtest_fake_key() {
    static void *lib = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<fake_key_fn>(dlsym(lib, "XTestFakeKeyEvent")) : nullptr;
}

// The game, in a child process: the whole screen in one colour, the other
// after every key byte. Never returns.
[[noreturn]] void game() {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0); // no terminal: a key read never waits
    const int g = rk6_open(RK6_DEV_GFX, O_RDWR), k = rk6_open(RK6_DEV_KBD, O_RDONLY);
    uint32_t mode = 7;
    if (g < 0 || k < 0 || rk6_ioctl(g, GFXIOC_SETMODE, &mode) < 0) {
        std::perror("game: no display");
        _exit(1);
    }
    bool b = false;
    auto paint = [&] {
        gfx_rect r{0, 0, 319, 239};
        return rk6_ioctl(g, GFXIOC_COLOUR, b ? COLOUR_B : COLOUR_A) >= 0 && rk6_ioctl(g, GFXIOC_RECT, &r) >= 0;
    };
    if (!paint()) {
        std::perror("game: paint");
        _exit(1);
    }
    for (;;) {
        if (rk6_ioctl(g, GFXIOC_VSYNC) < 0) _exit(0); // the server has gone
        uint8_t keys[16];
        if (rk6_read(k, keys, sizeof keys) > 0) {
            b = !b;
            if (!paint()) _exit(0);
        }
    }
}

// The floor, in a child process: a window that repaints itself in the other
// colour on every key press. Writes its window's id to out, then runs until
// killed.
[[noreturn]] void plain_window(const std::string &display, int out) {
    Display *d = XOpenDisplay(display.c_str());
    if (!d) _exit(1);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 640, 480, 0, 0, COLOUR_A);
    XSelectInput(d, w, KeyPressMask);
    XMapRaised(d, w);
    XSync(d, False);
    const unsigned long id = w;
    if (write(out, &id, sizeof id) != sizeof id) _exit(1);
    bool b = false;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != KeyPress) continue;
        b = !b;
        XSetWindowBackground(d, w, b ? COLOUR_B : COLOUR_A);
        XClearWindow(d, w);
        XFlush(d);
    }
}

struct stats {
    double median = 0, p95 = 0;
};
stats stats_of(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95)};
}

struct presser {
    Display *d;
    fake_key_fn fake;
    KeyCode key;
    std::mt19937 rng{12345};

    // Waits a random time (not tied to any frame), presses the key and
    // returns the moment of the press.
    int64_t press() {
        std::uniform_int_distribution<int> gap(40000, 140000);
        usleep(static_cast<useconds_t>(gap(rng)));
        const int64_t t = rk6test::now_us();
        fake(d, key, True, CurrentTime);
        XFlush(d);
        return t;
    }
    void release() {
        fake(d, key, False, CurrentTime);
        XFlush(d);
    }
};

// Presses the key PRESSES times, each time reading the pixel at (x, y) of
// window w until its colour changes: milliseconds from press to picture.
// Empty when a press changed nothing within a second.
std::vector<double> key_to_picture(presser &p, Window w, int x, int y) {
    XSetInputFocus(p.d, w, RevertToParent, CurrentTime);
    XSync(p.d, False);
    usleep(100000);
    std::vector<double> ms;
    for (int i = 0; i < PRESSES; i++) {
        const unsigned long before = rk6test::window_pixel(p.d, w, x, y);
        const int64_t t0 = p.press();
        int64_t t1;
        while (rk6test::window_pixel(p.d, w, x, y) == before) {
            t1 = rk6test::now_us();
            if (t1 - t0 > 1000000) return {};
            usleep(100);
        }
        t1 = rk6test::now_us();
        p.release();
        ms.push_back(static_cast<double>(t1 - t0) / 1000.0);
    }
    return ms;
}

void set_stats(benchmark::State &state, const char *name, const std::vector<double> &ms, bool frames) {
    const stats s = stats_of(ms);
    state.counters[std::string(name) + "_med_ms"] = s.median;
    state.counters[std::string(name) + "_p95_ms"] = s.p95;
    if (frames) {
        state.counters[std::string(name) + "_med_fr"] = s.median / FRAME_MS;
        state.counters[std::string(name) + "_p95_fr"] = s.p95 / FRAME_MS;
    }
}

struct child_proc {
    pid_t pid = -1;
    ~child_proc() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Args: rk6d's --scale (0: the default).
void BM_KeyToPicture(benchmark::State &state) {
    const fake_key_fn fake = xtest_fake_key();
    if (!fake) return state.SkipWithError("no XTEST library");
    xvfb x({}, "1920x1080x24");
    if (!x.up()) return state.SkipWithError("no X server");
    Display *d = XOpenDisplay(x.display.c_str());
    if (!d) return state.SkipWithError("no X connection");
    presser p{d, fake, XKeysymToKeycode(d, XK_a)};
    std::string err;
    std::vector<double> floor_ms, game_ms, channel_ms;
    std::string server_log;
    int ww = 0, wh = 0;
    for (auto _ : state) {
        // The floor first, then its window goes.
        {
            int fds[2];
            if (pipe(fds) != 0) return state.SkipWithError("no pipe");
            child_proc floor;
            floor.pid = fork();
            if (floor.pid == 0) plain_window(x.display, fds[1]);
            close(fds[1]);
            unsigned long id = 0;
            const bool got = read(fds[0], &id, sizeof id) == sizeof id;
            close(fds[0]);
            if (!got) return state.SkipWithError("no plain window");
            floor_ms = key_to_picture(p, id, 320, 240);
        }
        XSync(d, False);

        std::vector<std::string> args;
        if (state.range(0)) args = {"--scale", std::to_string(state.range(0))};
        args.push_back("--verbose");
        server s(args, false, true, {x.env()});
        if (!s.running()) return state.SkipWithError("no server");
        child_proc g;
        g.pid = fork();
        if (g.pid == 0) {
            setenv("RK6_SOCKET", s.sock.c_str(), 1);
            setenv("RK6_AUTOSTART", "0", 1);
            game();
        }
        rk6test::wininfo wi;
        if (!rk6test::wait_until([&] { return (wi = rk6test::rookwell_window(x)).id != 0 && wi.w > 0; }, 10000))
            return state.SkipWithError("no window");
        usleep(300000); // the game has claimed the keyboard and drawn
        if (waitpid(g.pid, nullptr, WNOHANG) == g.pid) {
            g.pid = -1;
            return state.SkipWithError("the game ended");
        }
        ww = wi.w;
        wh = wi.h;
        game_ms = key_to_picture(p, wi.id, wi.w / 2, wi.h / 2);

        // The key path alone: a newer claim takes the keyboard from the game.
        {
            conn sync(s.sock), k(s.sock);
            if (!k.call(REQ_PROBE).ok || !k.send(REQ_KEYBOARD) || !sync.call(REQ_PROBE).ok)
                return state.SkipWithError("no keyboard channel");
            for (int i = 0; i < PRESSES / 2; i++) {
                const int64_t t0 = p.press();
                pollfd pf{k.fd, POLLIN, 0};
                if (poll(&pf, 1, 1000) != 1) break;
                const int64_t t1 = rk6test::now_us();
                uint8_t b[16];
                if (read(k.fd, b, sizeof b) <= 0) break;
                channel_ms.push_back(static_cast<double>(t1 - t0) / 1000.0);
                p.release();
            }
        }
        kill(g.pid, SIGKILL);
        waitpid(g.pid, nullptr, 0);
        g.pid = -1;
        s.stop(SIGTERM);
        server_log = s.err();
    }
    XCloseDisplay(d);
    if (floor_ms.empty()) return state.SkipWithError("a press changed nothing in the plain window");
    if (game_ms.empty()) return state.SkipWithError("a press changed nothing in rk6d's window");
    state.SetLabel(std::to_string(ww) + "x" + std::to_string(wh));
    set_stats(state, "game", game_ms, true);
    set_stats(state, "floor", floor_ms, false);
    set_stats(state, "channel", channel_ms, false);
    // The server's own figure: a finished frame to its picture handed over.
    const size_t at = server_log.find("shown after ");
    if (at != std::string::npos) state.counters["finished_to_shown_ms"] = std::atof(server_log.c_str() + at + 12);
}
BENCHMARK(BM_KeyToPicture)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
