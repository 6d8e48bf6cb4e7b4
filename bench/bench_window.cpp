// The window's cost: time to present one frame (from taking the display lock
// until the X server has the picture, as the presenter counts it) at
// 1280 x 960 and 1024 x 768, through shared memory and through the socket,
// when the whole picture changes and when a few rows do, in a window of the
// picture's size and in a 1600 x 1200 one that the picture is fitted into,
// and on displays of depth 16 and 30 beside 24 (the picture converted row
// by row); and a request round trip to a server with a window next to a
// headless one, in the same run, for a plain request and for a drawing
// request (which makes the presenter show a frame every tick).
//
// Each X server is a private Xvfb. The frame period is 14.3 ms; the goal is
// a present in under a quarter of it, and a round trip with a window within
// 1.2 times the headless one.
//
// Then a game's load on a real rk6d: mode 7, the whole picture blitted anew
// and a vsync wait every frame, in a 640 x 480 window, at the default scale
// (1280 x 960 on a 1920 x 1080 screen), full screen at 1920 x 1080 and at
// 3840 x 2160 (and there with integer and sharp scaling too), with and
// without MIT-SHM. The CPU time of rk6d and of the X server per frame, and
// each as a ratio to the 640 x 480 figure of the same run: what a larger
// window costs should be the X server's scaling, not rk6d's. The first
// three sizes again in a Wayland window (a headless compositor), rk6d's
// CPU per frame beside the X11 window's of the same size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <csignal>
#include <map>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "device/display.h"
#include "disphw.h"
#include "present.h"
#include "presenter.h"
#include "rk6d.h"
#include "support/server_fixture.h"
#include "support/weston.h"
#include "support/xvfb.h"

namespace {

using rk6test::conn;
using rk6test::server;
using rk6test::xvfb;

// ---- presenting, in-process ---------------------------------------------------------

// The X servers the presenter shows on, by shared memory and depth, each
// started when first asked for.
struct present_rig {
    std::map<std::pair<int, int>, std::unique_ptr<xvfb>> servers;
    std::pair<int, int> now{-1, -1}; // shared memory and depth of the one shown on; none yet
    int wake[2] = {-1, -1};
    present_rig() {
        if (pipe(wake) != 0) wake[0] = wake[1] = -1;
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        disphw_init();
        present_set_scale(2);
    }
    ~present_rig() { presenter_stop(); }
    const xvfb &x() const { return *servers.at(now); }
    bool use(int want_shm, int depth = 24) {
        const std::pair<int, int> key{want_shm, depth};
        if (key == now) return true;
        presenter_stop();
        std::unique_ptr<xvfb> &x = servers[key];
        if (!x)
            x = std::make_unique<xvfb>(want_shm ? std::vector<std::string>{}
                                                : std::vector<std::string>{"-extension", "MIT-SHM"},
                                       "1600x1200x" + std::to_string(depth));
        if (!x->up()) return false;
        setenv("DISPLAY", x->display.c_str(), 1);
        now = key;
        return presenter_start(wake[1]) == 0;
    }
};

present_rig &the_present_rig() {
    static present_rig r;
    return r;
}

double process_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Changes display memory (all of it, or its first source row), marks the
// display, wakes the presenter and waits until it has shown the frame; the
// presenter's own microseconds for it, or -1.
int64_t one_present(bool whole) {
    {
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        const int n = whole ? 40960 : 80;
        for (int i = 0; i < n; i++) display_fb[i] ^= 0xFF;
    }
    uint64_t us0 = 0, us1 = 0;
    const uint64_t n0 = presenter_stats(&us0, nullptr);
    presenter_mark_dirty();
    presenter_wake();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (presenter_stats(&us1, nullptr) == n0) {
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return static_cast<int64_t>(us1 - us0);
}

// Args: mode (255 console at 1280 x 960, 1 at 1024 x 768), shared memory,
// the whole picture changing (else a band of a few rows); fitted: the window
// is resized to 1600 x 1200 first.
void present_frames(benchmark::State &state, bool fitted, int depth = 24) {
    present_rig &r = the_present_rig();
    if (!r.use(static_cast<int>(state.range(1)), depth)) return state.SkipWithError("no X server");
    {
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        display_gfx_mode(static_cast<int>(state.range(0)));
        uint32_t seed = 1;
        for (int i = 0; i < 40960; i++) {
            seed = seed * 1103515245u + 12345u;
            display_fb[i] = static_cast<uint8_t>(seed >> 16);
        }
    }
    if (one_present(true) < 0) return state.SkipWithError("no present"); // opens the window at this size
    int w, h;
    {
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        present_size(&w, &h);
    }
    if (fitted) {
        r.x().sh("xdotool search --name '^Rookwell' windowsize --sync %1 1600 1200");
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the presenter sees the new size
        if (one_present(true) < 0) return state.SkipWithError("no present");
    }
    const bool whole = state.range(2) != 0;
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (fitted ? " in 1600x1200" : "") +
                   (depth != 24 ? " depth " + std::to_string(depth) : "") +
                   (state.range(1) ? " shm" : " socket") + (whole ? ", whole picture" : ", a few rows"));
    const double cpu0 = process_cpu_ms();
    for (auto _ : state) {
        const int64_t us = one_present(whole);
        if (us < 0) return state.SkipWithError("no present");
        state.SetIterationTime(static_cast<double>(us) / 1e6);
    }
    // Wall time suffers from a busy machine; the CPU time the process spends
    // on a frame (mostly the presenter's) much less.
    state.counters["cpu_ms"] = benchmark::Counter((process_cpu_ms() - cpu0) / static_cast<double>(state.iterations()));
}
void BM_Present(benchmark::State &state) { present_frames(state, false); }
void BM_PresentFitted(benchmark::State &state) { present_frames(state, true); }
BENCHMARK(BM_Present)
    ->ArgsProduct({{255, 1}, {1, 0}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentFitted)
    ->ArgsProduct({{255, 1}, {1, 0}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Displays other than 24-bit: the picture converted row by row (16-bit,
// 30-bit), beside depth 24 in the same run. Args as BM_Present, then depth.
void BM_PresentDepth(benchmark::State &state) { present_frames(state, false, static_cast<int>(state.range(3))); }
BENCHMARK(BM_PresentDepth)
    ->ArgsProduct({{255, 1}, {1}, {1, 0}, {24, 16, 30}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- round trips, headless and with a window ------------------------------------------

struct trip_rig {
    xvfb x;
    server headless;
    std::unique_ptr<server> windowed;
    std::unique_ptr<conn> c_headless, c_windowed;
    bool ready = false;
    trip_rig() {
        if (!x.up() || !headless.running()) return;
        windowed = std::make_unique<server>(std::vector<std::string>{}, false, true,
                                            std::vector<std::string>{x.env()});
        if (!windowed->running()) return;
        c_headless = std::make_unique<conn>(headless.sock);
        c_windowed = std::make_unique<conn>(windowed->sock);
        // The window is open once it can be found.
        ready = rk6test::await_window(x, 1280, 960, "Rookwell - console").id != 0 &&
                c_headless->call(REQ_PROBE).ok && c_windowed->call(REQ_PROBE).ok;
    }
};

trip_rig &the_trip_rig() {
    static trip_rig r;
    return r;
}

// Args: with a window, drawing request.
void BM_RoundTrip(benchmark::State &state) {
    trip_rig &r = the_trip_rig();
    if (!r.ready) return state.SkipWithError("no servers");
    conn &c = state.range(0) ? *r.c_windowed : *r.c_headless;
    const bool drawing = state.range(1) != 0;
    state.SetLabel(std::string(state.range(0) ? "window" : "headless") + (drawing ? ", rectangle" : ", probe"));
    int16_t x = 0;
    for (auto _ : state) {
        rk6test::reply rep;
        if (drawing) {
            const gfx_rect rc{x, 0, static_cast<int16_t>(x + 9), 9};
            x = static_cast<int16_t>((x + 10) % 600);
            rep = c.call_rec(REQ_RECT, rc);
        } else {
            rep = c.call(REQ_PROBE);
        }
        if (!rep.ok) return state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_RoundTrip)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->UseRealTime();

// ---- a game's load, by window size ----------------------------------------------------

// CPU milliseconds a process (all its threads) has used; -1 when unknown.
double cpu_ms_of(pid_t pid) {
    clockid_t clk;
    timespec ts;
    if (pid <= 0 || clock_getcpuclockid(pid, &clk) != 0 || clock_gettime(clk, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct window_case {
    const char *label;
    const char *screen;
    std::vector<std::string> args;
};
const window_case window_cases[] = {
    {"640x480", "1920x1080x24", {"--scale", "1"}},
    {"default scale (1280x960)", "1920x1080x24", {}},
    {"1920x1080 full screen", "1920x1080x24", {"--fullscreen"}},
    {"3840x2160 full screen", "3840x2160x24", {"--fullscreen"}},
    {"3840x2160 full screen, integer", "3840x2160x24", {"--fullscreen", "--scaling", "integer"}},
    {"3840x2160 full screen, sharp", "3840x2160x24", {"--fullscreen", "--scaling", "sharp"}},
};

// rk6d's and the X server's CPU per frame of the 640 x 480 case, by shared
// memory or not: the base of the ratios.
std::map<int, std::pair<double, double>> game_base;
// rk6d's CPU per frame in an X11 window of each case, shared memory: what
// the same window on Wayland is compared with.
std::map<int, double> game_x11;

// The game's load on a server started with these arguments and this
// environment, its display server's process being display_pid: rk6d's and
// the display server's CPU per frame shown, and the share of frames shown.
// "" or what went wrong.
struct game_cost {
    double rk6d_ms = 0, display_ms = 0, shown = 0;
};
std::string run_game(std::vector<std::string> args, const std::vector<std::string> &env, pid_t display_pid,
                     const std::function<bool(conn &)> &window_ready, game_cost &out) {
    args.push_back("--verbose"); // its frame counts at exit
    server s(args, false, true, env);
    if (!s.running()) return "no server";
    conn c(s.sock);
    if (!c.call(REQ_SETMODE, 7).ok || !window_ready(c)) return "no window";

    // 320 x 240 pixels of 4 bits: the whole picture, a little different
    // every frame, as a game's scrolling background.
    constexpr uint32_t picture_bytes = 320 * 240 / 2;
    std::vector<uint8_t> blit = rk6test::with(rk6w_blit{0, picture_bytes}, std::vector<uint8_t>(picture_bytes));
    int frame = 0;
    auto one_frame = [&] {
        uint8_t *px = blit.data() + sizeof(rk6w_blit);
        for (uint32_t i = 0; i < picture_bytes; i++) px[i] = static_cast<uint8_t>((i / 160 + i + frame) * 0x11);
        frame++;
        return c.call(REQ_BLIT, 0, blit.data(), static_cast<uint32_t>(blit.size())).ok && c.call(REQ_VSYNC).ok;
    };
    constexpr int warmup = 30, frames = 500;
    for (int i = 0; i < warmup; i++) // the window settles
        if (!one_frame()) return "request failed";

    // CPU per frame shown: a server that cannot keep up shows fewer frames
    // than the program sends, and would look cheaper per frame sent. The
    // server counts what it showed, and says so at exit.
    const double r0 = cpu_ms_of(s.pid), d0 = cpu_ms_of(display_pid);
    for (int i = 0; i < frames; i++)
        if (!one_frame()) return "request failed";
    out.rk6d_ms = cpu_ms_of(s.pid) - r0;
    out.display_ms = cpu_ms_of(display_pid) - d0;
    s.stop(SIGTERM);
    const std::string log = s.err();
    const size_t at = log.find(" presented (");
    if (at == std::string::npos) return "no frame count";
    // The warm-up's frames were shown alike.
    out.shown = std::atof(log.c_str() + log.rfind(' ', at - 1) + 1) / (warmup + frames);
    out.rk6d_ms /= out.shown * frames;
    out.display_ms /= out.shown * frames;
    return "";
}

// Args: shared memory, the case (0 first: it gives the base).
void BM_GameLoad(benchmark::State &state) {
    const bool shm = state.range(0) != 0;
    const window_case &wc = window_cases[state.range(1)];
    std::vector<std::string> xargs;
    if (!shm) xargs = {"-extension", "MIT-SHM"};
    xvfb x(xargs, wc.screen);
    if (!x.up()) return state.SkipWithError("no X server");
    rk6test::wininfo wi;
    game_cost g;
    std::string err;
    for (auto _ : state)
        err = run_game(
            wc.args, {x.env()}, x.pid(),
            [&](conn &) {
                return rk6test::wait_until(
                    [&] { return (wi = rk6test::rookwell_window(x)).title == "Rookwell - MODE 7 (320x240)"; }, 10000);
            },
            g);
    if (!err.empty()) return state.SkipWithError(err.c_str());
    state.SetLabel(std::string(wc.label) + " (" + std::to_string(wi.w) + "x" + std::to_string(wi.h) + ")" +
                   (shm ? " shm" : " socket"));
    state.counters["shown"] = g.shown;
    if (state.range(1) == 0) game_base[shm] = {g.rk6d_ms, g.display_ms};
    if (shm) game_x11[static_cast<int>(state.range(1))] = g.rk6d_ms;
    state.counters["rk6d_ms"] = g.rk6d_ms;
    state.counters["x_ms"] = g.display_ms;
    const auto base = game_base.find(shm);
    if (base != game_base.end() && base->second.first > 0 && base->second.second > 0) {
        state.counters["rk6d_x640"] = g.rk6d_ms / base->second.first;
        state.counters["x_x640"] = g.display_ms / base->second.second;
        state.counters["both_x640"] = (g.rk6d_ms + g.display_ms) / (base->second.first + base->second.second);
    }
}
BENCHMARK(BM_GameLoad)->ArgsProduct({{1, 0}, {0, 1, 2, 3, 4, 5}})->Iterations(1)->Unit(benchmark::kMillisecond);

// The same load in a Wayland window of the first cases' sizes, in a headless
// compositor that renders in software: rk6d's CPU per frame, and as a ratio
// to the X11 window of the same case in this run (rk6d_vs_x11).
void BM_GameLoadWayland(benchmark::State &state) {
    if (!rk6test::weston_installed()) return state.SkipWithError("no weston");
    const window_case &wc = window_cases[state.range(0)];
    const int w = std::atoi(wc.screen), h = std::atoi(std::strchr(wc.screen, 'x') + 1);
    rk6test::weston wl(w, h);
    if (!wl.up()) return state.SkipWithError("no compositor");
    game_cost g;
    std::string err;
    for (auto _ : state) err = run_game(wc.args, wl.env(), wl.pid(), [](conn &) { return true; }, g);
    if (!err.empty()) return state.SkipWithError(err.c_str());
    state.SetLabel(std::string(wc.label) + " Wayland");
    state.counters["shown"] = g.shown;
    state.counters["rk6d_ms"] = g.rk6d_ms;
    state.counters["compositor_ms"] = g.display_ms;
    const auto x11 = game_x11.find(static_cast<int>(state.range(0)));
    if (x11 != game_x11.end() && x11->second > 0) state.counters["rk6d_vs_x11"] = g.rk6d_ms / x11->second;
}
BENCHMARK(BM_GameLoadWayland)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
