// present_frame for every expansion kind, next to a memset of the same
// output size in the same run.
//
// Each iteration times one frame and then one memset of the same buffer, so
// both start from the same cache state and share whatever else the machine
// is doing at that moment. The reported time is the frame's; the counter
// x_memset is the median frame over the median memset, and frame_us and
// memset_us are those medians. Medians of single calls are used because
// the machine is shared: a call that is preempted is an outlier, not a
// share of an average.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "device/display.h"
#include "disphw.h"
#include "present.h"

namespace {

// Display memory with something in every byte, in mode `mode`; console
// cells in varied colours, so no shortcut for a one-colour screen shows.
void set_up(int mode, int scale) {
    disphw_init();
    display_gfx_mode(mode);
    present_set_scale(scale);
    uint32_t seed = 7;
    for (int i = 0; i < DISPLAY_FB_BYTES; i++) {
        seed = seed * 1103515245u + 12345u;
        display_fb[i] = static_cast<uint8_t>(seed >> 16);
    }
    for (int i = 0; i < DISPLAY_TILE_BYTES; i++) {
        seed = seed * 1103515245u + 12345u;
        display_tile_fg[i] = static_cast<uint8_t>(seed >> 16);
        display_tile_bg[i] = static_cast<uint8_t>(seed >> 24);
    }
}

double median(std::vector<double> &v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_PresentFrame(benchmark::State &state) {
    using clock = std::chrono::steady_clock;
    const int mode = static_cast<int>(state.range(0)), scale = static_cast<int>(state.range(1));
    set_up(mode, scale);
    int w, h;
    present_size(&w, &h);
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    const size_t bytes = out.size() * 4;
    present_frame(out.data()); // touch the pages once
    std::vector<double> frame, base;
    int fill = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        present_frame(out.data());
        benchmark::ClobberMemory();
        const auto t1 = clock::now();
        std::memset(out.data(), fill++, bytes);
        benchmark::ClobberMemory();
        const auto t2 = clock::now();
        const double f = std::chrono::duration<double>(t1 - t0).count();
        frame.push_back(f);
        base.push_back(std::chrono::duration<double>(t2 - t1).count());
        state.SetIterationTime(f);
    }
    const double fm = median(frame), bm = median(base);
    state.counters["x_memset"] = fm / bm;
    state.counters["frame_us"] = fm * 1e6;
    state.counters["memset_us"] = bm * 1e6;
    state.counters["Mpix"] = w * h / 1e6;
    state.SetLabel(present_mode_name());
}

void BM_MemsetSameSize(benchmark::State &state) {
    set_up(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    int w, h;
    present_size(&w, &h);
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    int i = 0;
    for (auto _ : state) {
        std::memset(out.data(), i++, out.size() * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
}

// Console and mode 7 at scales 1 and 2; the 256-line kinds have no scale.
void kinds(benchmark::internal::Benchmark *b) {
    for (int mode : {255, 7})
        for (int scale : {1, 2}) b->Args({mode, scale});
    for (int mode : {1, 2, 0}) b->Args({mode, 1});
}
BENCHMARK(BM_PresentFrame)->Apply(kinds)->ArgNames({"mode", "scale"})->UseManualTime();
BENCHMARK(BM_MemsetSameSize)->Apply(kinds)->ArgNames({"mode", "scale"});

} // namespace

BENCHMARK_MAIN();
