// CPU cost of one second of device output (44100 frames, what the audio
// callback plays) from each sound source, reported as a real-time factor:
// seconds of audio made per second of CPU ("rtf"; the goal is 200 or more).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "../device/sound.h"
#include "../server/sndhw.h"

namespace {

constexpr uint32_t OUT_FRAMES = 44100; // one second at the device rate
constexpr uint32_t PERIOD = 441;       // 10 ms callbacks

int everyone_alive(uint16_t) { return 1; }

void play_second(std::vector<int16_t> &out) {
    for (uint32_t done = 0; done < OUT_FRAMES; done += PERIOD) sndhw_render(out.data(), PERIOD);
    benchmark::DoNotOptimize(out.data());
}

void report(benchmark::State &state) {
    state.counters["rtf"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Four channels, each a repeating envelope with pitch steps, attack, decay
// and sustain, so every tick does the full envelope work.
void BM_ToneChannels(benchmark::State &state) {
    sndhw_attach();
    sndhw_set_alive(everyone_alive);
    sound_reset();
    const uint8_t env[14] = {1, 2, 3, 0xFD, 1, 4, 4, 2, 20, 0xFF, 0, 0xFF, 120, 90};
    sound_envelope(env);
    for (uint16_t ch = 0; ch < 4; ++ch) sound_cmd(ch, 1, uint16_t(60 + 20 * ch), 255);
    std::vector<int16_t> out(2 * PERIOD);
    for (auto _ : state) play_second(out);
    report(state);
    sound_reset();
}
BENCHMARK(BM_ToneChannels)->Unit(benchmark::kMillisecond);

// Eight sounding half-voices over all six waveforms.
void BM_MusicVoices(benchmark::State &state) {
    sndhw_set_alive(everyone_alive);
    sound_reset();
    const int types[4][2] = {{1, 2}, {3, 4}, {5, 6}, {2, 4}};
    for (int v = 0; v < 4; ++v)
        for (int side = 0; side < 2; ++side)
            sound_mm_cmd(1, uint8_t(v + 1), uint8_t(1 << side), types[v][side], 220000 * (v + 1) + 1000 * side, 20, 1);
    std::vector<int16_t> out(2 * PERIOD);
    for (auto _ : state) play_second(out);
    report(state);
    sound_reset();
}
BENCHMARK(BM_MusicVoices)->Unit(benchmark::kMillisecond);

// A stereo stream at 8000 Hz, converted to 44100 Hz; the ring is topped up
// with one second of samples before each second played.
void BM_PcmResampled(benchmark::State &state) {
    sndhw_set_alive(everyone_alive);
    sound_reset();
    sound_pcm_open(8000, 2, 1);
    std::vector<int16_t> second(2 * 8000);
    for (size_t i = 0; i < 8000; ++i)
        second[2 * i] = second[2 * i + 1] = int16_t(std::lround(10000 * std::sin(2 * M_PI * 1000 * double(i) / 8000)));
    std::vector<int16_t> out(2 * PERIOD);
    for (auto _ : state) {
        sound_pcm_write(second.data(), uint32_t(second.size() * 2), 1);
        play_second(out);
    }
    report(state);
    uint32_t space, queued, underruns;
    sound_pcm_stat(&space, &queued, &underruns);
    state.counters["underruns"] = double(underruns);
    sound_reset();
}
BENCHMARK(BM_PcmResampled)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
