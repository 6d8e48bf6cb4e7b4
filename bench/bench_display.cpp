// Drawing requests through the dispatcher, in-process: the worst-case
// bitmap and text requests beside one rectangle filling the whole screen
// (their goal), and a batch of 1024 small rectangles; the batch also over
// the socket of a real server. Counters: pixels the request could touch on
// screen, and requests per second.
//
// Ink and paper are white and black: they differ in every mode (in the
// 1-bit modes every colour but black is ink, so a coloured paper would
// make the glyphs solid boxes and measure nothing but a fill).
//
// The bitmap and text benchmarks time each request and then one
// whole-screen rectangle in the same iteration, so that both meet the same
// caches and the same load on a shared machine. Their reported time is the
// request's; x_rect is the median request over the median rectangle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/display.h"
#include "dispatch.h"
#include "disphw.h"
#include "rk6d.h"

#include "support/server_fixture.h"

namespace {

using payload = std::vector<uint8_t>;

using rk6test::with;

client the_client() {
    client c;
    c.pt = {nullptr, 1};
    c.fd = 0;
    c.tok = 1;
    return c;
}

void set_mode(int mode) {
    disphw_init();
    display_gfx_mode(mode);
}

// Runs one request as the event loop would, reply data freed.
int32_t dispatch(client &c, uint16_t code, const payload &p) {
    reply r;
    rk6d_dispatch(c, code, 0, p.data(), static_cast<uint32_t>(p.size()), r);
    std::free(r.owned);
    return r.ret;
}

void run(benchmark::State &state, uint16_t code, const payload &p) {
    client c = the_client();
    if (dispatch(c, code, p) < 0) return state.SkipWithError("request refused");
    for (auto _ : state) benchmark::DoNotOptimize(dispatch(c, code, p));
    state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Runs the request and then the whole-screen rectangle, each timed alone.
void run_beside_rect(benchmark::State &state, uint16_t code, const payload &p) {
    using clock = std::chrono::steady_clock;
    client c = the_client();
    const payload rect = with(gfx_rect{0, 0, 1023, 1023});
    if (dispatch(c, code, p) < 0) return state.SkipWithError("request refused");
    std::vector<double> req, base;
    for (auto _ : state) {
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(dispatch(c, code, p));
        const auto t1 = clock::now();
        benchmark::DoNotOptimize(dispatch(c, REQ_RECT, rect));
        const auto t2 = clock::now();
        const double t = std::chrono::duration<double>(t1 - t0).count();
        req.push_back(t);
        base.push_back(std::chrono::duration<double>(t2 - t1).count());
        state.SetIterationTime(t);
    }
    auto median = [](std::vector<double> &v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double rm = median(req), bm = median(base);
    state.counters["x_rect"] = rm / bm;
    state.counters["req_ns"] = rm * 1e9;
    state.counters["rect_ns"] = bm * 1e9;
}

int screen_pixels() { return display_width(display_exp) * display_area_rows(); }

// The goal: one REQ_RECT over the whole screen.
void BM_RectWholeScreen(benchmark::State &state) {
    set_mode(static_cast<int>(state.range(0)));
    run(state, REQ_RECT, with(gfx_rect{0, 0, 1023, 1023}));
    state.counters["pixels"] = screen_pixels();
}

// Pixels of the area inside a square of side n at (x, y).
int on_screen(int x, int y, int n) {
    const int w = std::max(0, std::min(display_width(display_exp), x + n) - std::max(0, x));
    const int h = std::max(0, std::min(display_area_rows(), y + n) - std::max(0, y));
    return w * h;
}

// 255 x 255 bits at scale 255: 65025 pixels square, nearly all of it off
// screen wherever it is put. Places: at (0, 0) and at (-32768, -32768) it
// covers the whole screen with a few blocks; at (600, 440) one corner block
// reaches in; far right it is rejected at once.
void BM_BitmapWorstCase(benchmark::State &state) {
    set_mode(static_cast<int>(state.range(0)));
    const int16_t at[][2] = {{0, 0}, {-32768, -32768}, {600, 440}, {32767, 0}};
    const int16_t x = at[state.range(1)][0], y = at[state.range(1)][1];
    payload bits((255 * 255 + 7) / 8);
    for (size_t i = 0; i < bits.size(); i++) bits[i] = static_cast<uint8_t>(i * 37);
    run_beside_rect(state, REQ_BITMAP, with(rk6w_bitmap{x, y, 255, 255, 255, 0, 0xFFFFFF, 0x000000}, bits));
    state.counters["pixels"] = on_screen(x, y, 255 * 255);
}

// 256 characters at scale 15 with a background: most glyph boxes lie off
// the right edge (orientation 0) or below it (orientation 1).
void BM_TextWorstCase(benchmark::State &state) {
    set_mode(static_cast<int>(state.range(0)));
    const uint8_t font = static_cast<uint8_t>(state.range(1)), orient = static_cast<uint8_t>(state.range(2));
    // Dense glyphs first: at scale 15 only the first few are on screen, and
    // a space or a '!' would leave most rows empty.
    static const char dense[] = "@W#M%&8BQg";
    payload s(256);
    for (int i = 0; i < 256; i++) s[i] = static_cast<uint8_t>(dense[i % 10]);
    run_beside_rect(
        state, REQ_TEXT,
        with(rk6w_text{0, 0, static_cast<uint8_t>(orient << 4 | 15), font, 0, 0xFFFFFF, 0x000000, 256, 0}, s));
    int w = 0, h = 0;
    display_font(nullptr, font, &w, &h, nullptr, nullptr);
    const int W = display_width(display_exp), R = display_area_rows();
    state.counters["pixels"] = orient == 0 ? W * std::min(R, 15 * h) : std::min(W, 15 * w) * R;
}

payload rect_batch() {
    rk6w_batch head{1024, 0, 1, 0};
    payload p = with(head);
    for (int i = 0; i < 1024; i++) {
        const int16_t x = static_cast<int16_t>((i % 32) * 10), y = static_cast<int16_t>((i / 32) * 7);
        gfx_rc rc{x, y, static_cast<int16_t>(x + 7), static_cast<int16_t>(y + 5)};
        const auto *b = reinterpret_cast<const uint8_t *>(&rc);
        p.insert(p.end(), b, b + sizeof rc);
    }
    for (int i = 0; i < 1024; i++) {
        const uint32_t col = (i & 7) * 0x201008u;
        const auto *b = reinterpret_cast<const uint8_t *>(&col);
        p.insert(p.end(), b, b + 4);
    }
    return p;
}

void BM_Rects1024(benchmark::State &state) {
    set_mode(static_cast<int>(state.range(0)));
    run(state, REQ_RECTS, rect_batch());
    state.counters["rects/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 1024, benchmark::Counter::kIsRate);
}

// The same batch to a real server, reply included.
void BM_Rects1024Socket(benchmark::State &state) {
    static rk6test::server srv;
    static rk6test::conn c(srv.sock);
    if (!c.call(REQ_SETMODE, 1).ok) return state.SkipWithError("no server");
    const payload p = rect_batch();
    for (auto _ : state)
        if (c.call(REQ_RECTS, 0, p.data(), static_cast<uint32_t>(p.size())).ret != 0)
            return state.SkipWithError("request failed");
    state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RectWholeScreen)->ArgNames({"mode"})->Arg(255)->Arg(1)->Arg(0);
// A fixed count: timed by the request alone, a request that is turned
// away in nanoseconds would otherwise run (beside its rectangles) for
// millions of iterations.
BENCHMARK(BM_BitmapWorstCase)
    ->ArgNames({"mode", "place"})
    ->ArgsProduct({{255, 1}, {0, 1, 2, 3}})
    ->UseManualTime()
    ->Iterations(20000);
BENCHMARK(BM_TextWorstCase)
    ->ArgNames({"mode", "font", "orient"})
    ->ArgsProduct({{255, 1}, {1, 5}, {0, 1}})
    ->UseManualTime()
    ->Iterations(20000);
BENCHMARK(BM_Rects1024)->ArgNames({"mode"})->Arg(255)->Arg(1);
BENCHMARK(BM_Rects1024Socket)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
