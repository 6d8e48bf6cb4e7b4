// The MOD player layer: loading from memory, the end-of-song signal with and
// without looping, and sound effects, on modules the tests make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modplay.h"
#include "test_tracklet_mod.h"

namespace {

constexpr int RATE = 22050;
// At 22050 Hz this is exactly 441 frames with no remainder, so song lengths multiplied out of it
// are right to the frame.
constexpr int FRAMES_PER_TICK = RATE / 50; // 125 bpm: a tick is 20 ms

// Sets a context up in the order init, output format, load, and unloads it when the test leaves
// the scope. A refused load is no failure here: the result stays in loaded, and the test decides
// what it expects.
struct player {
    modcontext ctx;
    explicit player(const std::string &mod) {
        EXPECT_NE(hxcmod_init(&ctx), 0);
        EXPECT_NE(hxcmod_setcfg(&ctx, RATE, 1, 1), 0);
        loaded = hxcmod_load(&ctx, mod.data(), long(mod.size()));
    }
    ~player() { hxcmod_unload(&ctx); }
    int loaded = 0;
};

// Left-channel frequency from the spacing of rising zero crossings.
double left_hz(const std::vector<int16_t> &v) {
    double first = -1, last = -1;
    int n = 0;
    for (size_t i = 1; i < v.size() / 2; ++i) {
        // The samples are interleaved with the left channel first, so the even indices are the
        // left ones.
        const int a = v[(i - 1) * 2], b = v[i * 2];
        if (a < 0 && b >= 0) {
            // Linear interpolation places the crossing between two frames: a = -100 and b = 300
            // put it a quarter of a frame after i - 1. As a is below 0 and b is not, the divisor
            // cannot be 0.
            const double t = double(i - 1) + double(-a) / double(b - a);
            if (first < 0) first = t;
            last = t;
            ++n;
        }
    }
    // n crossings enclose n - 1 periods: 11 crossings spread over 500 frames give 22050 * 10 / 500
    // = 441 Hz. With fewer than two there is no period to measure, and the result is 0.
    return n > 1 ? RATE * (n - 1) / (last - first) : 0;
}

int peak(const std::vector<int16_t> &v) {
    int p = 0;
    // Both channels count. As an int, -32768 becomes 32768, which an int16_t could not hold.
    for (int16_t s : v) p = std::max(p, std::abs(int(s)));
    return p;
}

// Renders blocks of 1024 frames; returns the frames and, in ended_at, the
// index of the block whose call returned 1 (-1 for none).
std::vector<int16_t> render(modcontext &ctx, int blocks, int noloop, int *ended_at = nullptr) {
    std::vector<int16_t> all;
    if (ended_at) *ended_at = -1;
    for (int b = 0; b < blocks; ++b) {
        // Zeroed so that whatever the call leaves unwritten after the end of a song counts as
        // silence.
        std::vector<int16_t> blk(2048, 0);
        const int r = hxcmod_fillbuffer(&ctx, blk.data(), 1024, nullptr, noloop);
        all.insert(all.end(), blk.begin(), blk.end());
        if (r == 1) {
            if (ended_at) *ended_at = b;
            break;
        }
        EXPECT_EQ(r, 0);
    }
    return all;
}

} // namespace

TEST(ModPlay, LoadsModulesAndRefusesOtherData) {
    struct load_case {
        const char *name;
        std::string data;
        int loads;
    };
    const std::string mod = modgen::make({});
    const load_case cases[] = {
        {"four-channel M.K. module", mod, 1},
        {"text", "this is plainly not a module, only a line of text", 0},
        {"zeros", std::string(4096, '\0'), 0},
        {"module cut inside its header", mod.substr(0, 600), 0},
    };
    for (const auto &c : cases) {
        player p(c.data);
        EXPECT_EQ(p.loaded != 0, c.loads != 0) << c.name;
    }
    modcontext ctx;
    ASSERT_NE(hxcmod_init(&ctx), 0);
    EXPECT_EQ(hxcmod_load(&ctx, nullptr, 100), 0);
    EXPECT_EQ(hxcmod_load(&ctx, mod.data(), 0), 0);
    EXPECT_EQ(hxcmod_setcfg(&ctx, 0, 1, 1), 0);
    EXPECT_EQ(hxcmod_setcfg(&ctx, 200000, 1, 1), 0);
    // With no module loaded the call must return 0, not the 1 that reports the end of a song, and
    // the 7 shows that it left the first sample alone.
    int16_t out[4] = {7, 7, 7, 7};
    EXPECT_EQ(hxcmod_fillbuffer(&ctx, out, 2, nullptr, 1), 0) << "nothing loaded";
    EXPECT_EQ(out[0], 7);
    hxcmod_unload(&ctx);
}

TEST(ModPlay, NoLoopStopsWritingAtTheEndOfTheSong) {
    modgen::song s;
    s.rows = 4;
    s.speed = 3;
    player p(modgen::make(s));
    ASSERT_NE(p.loaded, 0);
    const int song_frames = s.rows * s.speed * FRAMES_PER_TICK; // 5292
    std::vector<int16_t> all;
    int ended_at = -1;
    for (int b = 0; b < 20 && ended_at < 0; ++b) {
        std::vector<int16_t> blk(2048, 0x5a5a); // marks what was not written
        if (hxcmod_fillbuffer(&p.ctx, blk.data(), 1024, nullptr, 1) == 1) ended_at = b;
        all.insert(all.end(), blk.begin(), blk.end());
    }
    // 5292 / 1024 = 5: the song ends 172 frames into the sixth block, leaving 852 frames in which
    // a stray write would show. The slices below also rely on this, since they need the whole song
    // in all.
    ASSERT_EQ(ended_at, song_frames / 1024);
    const size_t written = size_t(song_frames) * 2;
    for (size_t i = written; i < all.size(); ++i) ASSERT_EQ(all[i], 0x5a5a) << "sample " << i << " written past the end";
    // The slice ends at written because the marker, 23130, would pass this bound by itself.
    EXPECT_GT(peak({all.begin(), all.begin() + long(written)}), 3000);
    EXPECT_NEAR(left_hz({all.begin() + 2048, all.begin() + long(written)}), modgen::note_hz(s), 1.0);
}

TEST(ModPlay, WithoutNoLoopTheSongStartsAgain) {
    modgen::song s;
    s.rows = 4;
    s.speed = 3;
    player p(modgen::make(s));
    ASSERT_NE(p.loaded, 0);
    const size_t song = size_t(s.rows * s.speed * FRAMES_PER_TICK) * 2;
    // Starts at 0 so that the -1 expected below must have been set by render.
    int ended_at = 0;
    // One pass is 10584 samples, and 10584 / 2048 rounds down to 5 blocks. The 3 extra blocks make
    // up for the part lost in each pass: 18 blocks hold 36864 samples, and three passes need
    // 31752.
    const auto all = render(p.ctx, 3 * int(song / 2048) + 3, 0, &ended_at);
    EXPECT_EQ(ended_at, -1);
    ASSERT_GE(all.size(), 3 * song);
    // The second and third passes sound like the first.
    for (int pass = 1; pass < 3; ++pass) {
        // Each pass leaves out its first 1024 frames, so the same stretch of the song is compared
        // every time.
        const std::vector<int16_t> first(all.begin() + 2048, all.begin() + long(song));
        const std::vector<int16_t> again(all.begin() + long(pass * song) + 2048, all.begin() + long((pass + 1) * song));
        EXPECT_NEAR(left_hz(again), left_hz(first), 1.0) << "pass " << pass;
        EXPECT_NEAR(peak(again), peak(first), peak(first) / 20) << "pass " << pass;
    }
}

TEST(ModPlay, SoundEffectsPlayTheModulesSamples) {
    modgen::song silent;
    silent.rows = 64;
    silent.note_channel = -1;
    const std::string mod = modgen::make(silent);
    struct fx_case {
        const char *name;
        unsigned short sample, channel;
        unsigned char volume;
        unsigned short period;
        bool sounds;
    };
    const fx_case cases[] = {
        {"sample 0 on channel 0 at period 214", 0, 0, 64, 214, true},
        {"last effect channel, volume above 64", 0, MODPLAY_FX_CHANNELS - 1, 255, 214, true},
        {"empty sample", 1, 0, 64, 214, false},
        {"sample beyond the module", 31, 0, 64, 214, false},
        {"sample 65535", 65535, 0, 64, 214, false},
        {"channel beyond the effect channels", 0, MODPLAY_FX_CHANNELS, 64, 214, false},
        {"period 0", 0, 0, 64, 0, false},
        {"volume 0", 0, 0, 0, 214, false},
    };
    for (const auto &c : cases) {
        // A new player for each case, so an effect from one case cannot be heard in the next.
        player p(mod);
        ASSERT_NE(p.loaded, 0);
        EXPECT_EQ(peak(render(p.ctx, 2, 1)), 0) << c.name << ": the song itself is silent";
        hxcmod_playsoundeffect(&p.ctx, c.sample, c.channel, c.volume, c.period);
        const auto after = render(p.ctx, 8, 1);
        EXPECT_EQ(peak(after) > 1000, c.sounds) << c.name << ": peak " << peak(after);
        if (c.sounds) {
            // An unchanged copy: the expected pitch comes from the song's default period, which an
            // effect at period 214 has to match.
            modgen::song at214 = silent;
            EXPECT_NEAR(left_hz(after), modgen::note_hz(at214), 1.0) << c.name;
        }
    }
}

TEST(ModPlay, EffectPeriodBecomesTheNearestNote) {
    // Period 223 lies between the notes of periods 226 and 214; the effect
    // sounds at the nearer one, 226.
    modgen::song silent;
    silent.rows = 64;
    silent.note_channel = -1;
    player p(modgen::make(silent));
    ASSERT_NE(p.loaded, 0);
    // 223 is 3 away from 226 but 9 away from 214. The song has no note of its own, so the pitch
    // measured below is the effect's.
    hxcmod_playsoundeffect(&p.ctx, 0, 0, 64, 223);
    modgen::song at226 = silent;
    at226.period = 226;
    EXPECT_NEAR(left_hz(render(p.ctx, 8, 1)), modgen::note_hz(at226), 2.0);
}
