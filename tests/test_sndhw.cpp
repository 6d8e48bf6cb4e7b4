// Host audio output in-process: what the data callback plays at 44100 Hz
// from each source rate, block counting, and a real (null) device keeping
// time for the PCM stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../device/sound.h"
#include "../server/sndhw.h"

namespace {

int everyone_alive(uint16_t) { return 1; }

struct Sndhw : ::testing::Test {
    void SetUp() override {
        sndhw_attach();
        sndhw_set_alive(everyone_alive);
        sound_reset();
        // What an earlier test left staged plays out, at its own rate.
        int16_t out[2 * 4096];
        for (int i = 0; i < 3; i++) sndhw_render(out, 4096);
    }
    void TearDown() override {
        sound_reset();
        sndhw_set_alive(nullptr);
    }
};

constexpr int OUT_RATE = 44100;

// Left channel of what the callback would play.
std::vector<int16_t> play(int frames) {
    std::vector<int16_t> out(static_cast<size_t>(2 * frames));
    // Callbacks come in pieces of a period or so; use an odd size to cross
    // block and stage boundaries.
    for (int done = 0; done < frames;) {
        const int n = std::min(frames - done, 441 + 7);
        sndhw_render(out.data() + 2 * done, uint32_t(n));
        done += n;
    }
    std::vector<int16_t> l(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) l[size_t(i)] = out[size_t(2 * i)];
    return l;
}

int rising(const std::vector<int16_t> &v, size_t from = 0) {
    int n = 0;
    for (size_t i = from + 1; i < v.size(); ++i) n += v[i - 1] < 0 && v[i] >= 0;
    return n;
}

int peak(const std::vector<int16_t> &v, size_t from = 0) {
    int p = 0;
    for (size_t i = from; i < v.size(); ++i) p = std::max(p, std::abs(int(v[i])));
    return p;
}

std::vector<int16_t> sine(int rate, double hz, int frames, int amp) {
    std::vector<int16_t> s(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) s[size_t(i)] = int16_t(std::lround(amp * std::sin(2 * M_PI * hz * i / rate)));
    return s;
}

} // namespace

TEST_F(Sndhw, TonesAreConvertedFrom22050) {
    sound_cmd(1, -15, 89, 255);
    const unsigned long before = sndhw_blocks();
    const auto l = play(OUT_RATE);
    EXPECT_NEAR(rising(l, 1000) * double(OUT_RATE) / (OUT_RATE - 1000), 440, 2);
    // Half as many source frames as output frames, in blocks of 64.
    EXPECT_NEAR(double(sndhw_blocks() - before), 22050 / 64.0, 3);
}

TEST_F(Sndhw, MusicAt44100PlaysBlocksUnchanged) {
    sound_mm_cmd(1, 1, 3, 3, 1000000, 40, 1);
    const auto played = play(4410);
    sound_reset();
    sound_mm_cmd(1, 1, 3, 3, 1000000, 40, 1);
    std::vector<int16_t> direct;
    int16_t block[2 * SOUND_BLOCK_FRAMES];
    while (direct.size() < played.size()) {
        sound_fill_block(block);
        for (int i = 0; i < SOUND_BLOCK_FRAMES; ++i) direct.push_back(block[2 * i]);
    }
    // Silent tone frames staged before the music began play out first.
    const size_t n = 4000;
    size_t lead = 0;
    while (lead < 512 && !std::equal(direct.begin(), direct.begin() + long(n), played.begin() + long(lead))) lead++;
    EXPECT_LT(lead, 512u) << "the music's blocks are not in what was played";
    EXPECT_EQ(peak(std::vector<int16_t>(played.begin(), played.begin() + long(lead))), 0);
}

// Music that goes quiet inside a callback hands back to the tones at the
// next one: the tone waiting behind it starts at a callback's start, at its
// own pitch, not part-way through at the music's rate.
TEST_F(Sndhw, QuietMusicHandsBackAtTheNextCallback) {
    sound_mm_cmd(0, 0, 0, 0, 0, 0, 1); // the engine runs, silent
    sound_cmd(1, -15, 89, 255);        // 440 Hz, waiting for the music to end
    // Callbacks of 3000 frames: the music's quiet time runs out inside one.
    std::vector<int16_t> out(2 * 3000);
    int calls = 0;
    for (; calls < 150; calls++) {
        sndhw_render(out.data(), 3000);
        if (peak(out) > 0) break;
    }
    ASSERT_LT(calls, 150) << "the music never let go";
    EXPECT_EQ(sndhw_want_rate(), uint32_t(SOUND_TONE_RATE));
    std::vector<int16_t> l(3000);
    for (size_t i = 0; i < l.size(); ++i) l[i] = out[2 * i];
    size_t onset = 0;
    while (l[onset] == 0) onset++;
    EXPECT_LT(onset, 200u) << "the tone began part-way through a callback";
    EXPECT_NEAR(rising(l, onset) * double(OUT_RATE) / double(l.size() - onset), 440, 20);
}

// A stream closed as soon as its queue is empty (as a client does once its
// wait is answered) still plays the frames the callback had staged.
TEST_F(Sndhw, ClosedStreamPlaysItsStagedFrames) {
    ASSERT_EQ(sound_pcm_open(8000, 1, 1), 0);
    const std::vector<int16_t> level(832, 10000); // 13 blocks
    ASSERT_EQ(sound_pcm_write(level.data(), 1664, 1), 1664);
    std::vector<int16_t> l;
    uint32_t queued = 1;
    for (int i = 0; i < 100 && queued; i++) {
        const auto part = play(441);
        l.insert(l.end(), part.begin(), part.end());
        ASSERT_EQ(sound_pcm_queued(1, &queued), 0);
    }
    sound_pcm_close(1);
    const auto rest = play(4410);
    l.insert(l.end(), rest.begin(), rest.end());
    const auto loud = std::count_if(l.begin(), l.end(), [](int16_t v) { return v > 5000; });
    EXPECT_NEAR(double(loud), 832.0 * OUT_RATE / 8000, 20);
}

TEST_F(Sndhw, PcmAt8000IsResampledAndDrainsAtItsRate) {
    play(1000); // leave tone frames staged: they play out before the new rate
    ASSERT_EQ(sound_pcm_open(8000, 1, 1), 0);
    const auto src = sine(8000, 1000, 8000, 12000);
    ASSERT_EQ(sound_pcm_write(src.data(), 16000, 1), 16000);
    const auto l = play(OUT_RATE / 2);
    // Half a second of a 1 kHz sine, at its level (the filter's start-up
    // transient aside).
    EXPECT_NEAR(rising(l, 441) * double(OUT_RATE) / (OUT_RATE / 2 - 441), 1000, 5);
    EXPECT_NEAR(peak(l, 441), 12000, 600);
    uint32_t space, queued, under;
    sound_pcm_stat(&space, &queued, &under);
    // Half of the 8000 frames were used, give or take what the resampler
    // staged ahead.
    EXPECT_NEAR(double(queued), 8000.0, 2 * 2 * 64);
    EXPECT_EQ(under, 0u);
}

TEST_F(Sndhw, NullDeviceKeepsTimeQuietly) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(sndhw_init("null"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(sndhw_backend(), "Null");

    // Two seconds of stereo at 8000 Hz; time the middle 1.5 s of draining.
    ASSERT_EQ(sound_pcm_open(8000, 2, 7), 0);
    const std::vector<uint8_t> data(64000);
    EXPECT_EQ(sound_pcm_write(data.data(), uint32_t(data.size()), 7), 64000);
    using clk = std::chrono::steady_clock;
    const auto wait_for = [](uint32_t mark) {
        const auto limit = clk::now() + std::chrono::seconds(5);
        while (!sndhw_pcm_ready(7, mark) && clk::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return clk::now();
    };
    const auto t0 = wait_for(56000);
    const auto t1 = wait_for(8000);
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    // Never faster than the real rate; a busy machine may only make it late.
    EXPECT_GE(secs, 1.5 * 0.95);
    EXPECT_LT(secs, 1.5 * 2);
    EXPECT_EQ(sndhw_pcm_ready(8, 64000), 1) << "not this client's stream";

    sndhw_client_gone(7);
    uint32_t q;
    EXPECT_EQ(sound_pcm_queued(0, &q), -1) << "the owner's going closed the stream";
    const unsigned long b0 = sndhw_blocks();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(sndhw_blocks(), b0 + 40) << "tone blocks keep coming";
    sndhw_close();
}

TEST_F(Sndhw, AutoModeFallsBackToNullWithItsMessage) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(sndhw_init("auto"), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string backend = sndhw_backend();
    sndhw_close();
    if (backend == "Null")
        EXPECT_EQ(err, "rk6d: no audio device; sound plays into the void\n");
    else
        EXPECT_EQ(err, "") << "backend " << backend;
}
