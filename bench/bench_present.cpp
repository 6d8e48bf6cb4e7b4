// present_frame for every expansion kind, next to a memset of the same
// output size in the same run. The counter x_memset is the frame's time
// divided by the memset's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "device/display.h"
#include "disphw.h"
#include "present.h"

namespace {

// Display memory with something in every byte, in mode `mode`.
void set_up(int mode, int scale) {
    disphw_init();
    display_gfx_mode(mode);
    present_set_scale(scale);
    uint32_t seed = 7;
    for (int i = 0; i < DISP_FB_BYTES; i++) {
        seed = seed * 1103515245u + 12345u;
        disp_fb[i] = static_cast<uint8_t>(seed >> 16);
    }
}

double memset_seconds(std::vector<uint32_t> &out, int reps) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) {
        std::memset(out.data(), i, out.size() * 4);
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

void BM_PresentFrame(benchmark::State &state) {
    const int mode = static_cast<int>(state.range(0)), scale = static_cast<int>(state.range(1));
    set_up(mode, scale);
    int w, h;
    present_size(&w, &h);
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    present_frame(out.data()); // touch the pages once
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        present_frame(out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double frame =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / static_cast<double>(state.iterations());
    state.counters["x_memset"] = frame / memset_seconds(out, 200);
    state.counters["Mpix"] = w * h / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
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
BENCHMARK(BM_PresentFrame)->Apply(kinds)->ArgNames({"mode", "scale"});
BENCHMARK(BM_MemsetSameSize)->Apply(kinds)->ArgNames({"mode", "scale"});

} // namespace

BENCHMARK_MAIN();
