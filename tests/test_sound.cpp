// The sound engines run in-process: tone channels and envelopes, music
// voices, the PCM ring, and the choice of source per block. Blocks are made
// with sound_fill_block directly, so every frame can be counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "../device/sound.h"

namespace {

std::set<uint16_t> live; // tokens of connected clients, as the tests pretend
uint32_t want_rate;      // source rate the sound code last asked for

int alive(uint32_t tok) { return live.count(uint16_t(tok & 0xFFFF)) ? 1 : 0; }
void note_rate(uint32_t rate) { want_rate = rate; }

struct Sound : ::testing::Test {
    void SetUp() override {
        live = {1, 2, 3};
        sound_init({nullptr, nullptr, note_rate, nullptr, alive});
        sound_reset();
    }
    void TearDown() override { sound_reset(); }
};

struct stereo {
    std::vector<int16_t> l, r;
};

// At least `frames` frames, in whole blocks.
stereo render(int frames) {
    stereo s;
    int16_t block[2 * SOUND_BLOCK_FRAMES];
    for (int done = 0; done < frames; done += SOUND_BLOCK_FRAMES) {
        sound_fill_block(block);
        for (int i = 0; i < SOUND_BLOCK_FRAMES; ++i) {
            s.l.push_back(block[2 * i]);
            s.r.push_back(block[2 * i + 1]);
        }
    }
    return s;
}

std::vector<int16_t> slice(const std::vector<int16_t> &v, size_t from, size_t n) {
    return {v.begin() + long(from), v.begin() + long(std::min(v.size(), from + n))};
}

// Negative-to-non-negative crossings: whole cycles of a wave centred on 0.
int rising(const std::vector<int16_t> &v) {
    int n = 0;
    for (size_t i = 1; i < v.size(); ++i) n += v[i - 1] < 0 && v[i] >= 0;
    return n;
}

int peak(const std::vector<int16_t> &v) {
    int p = 0;
    for (int16_t x : v) p = std::max(p, std::abs(int(x)));
    return p;
}

long last_nonzero(const std::vector<int16_t> &v) {
    for (long i = long(v.size()) - 1; i >= 0; --i)
        if (v[size_t(i)] != 0) return i;
    return -1;
}

// Runs of equal values: (value, length).
std::vector<std::pair<int, int>> runs(const std::vector<int> &v) {
    std::vector<std::pair<int, int>> out;
    for (int x : v) {
        if (!out.empty() && out.back().first == x)
            out.back().second++;
        else
            out.push_back({x, 1});
    }
    return out;
}

void envelope(int n, std::vector<int> bytes13) {
    uint8_t rec[14] = {uint8_t(n)};
    for (size_t i = 0; i < 13; ++i) rec[i + 1] = uint8_t(bytes13[i]);
    sound_envelope(rec);
}

constexpr int SECOND = 22050; // tone frames

} // namespace

// ---------------- tone channels ----------------

TEST_F(Sound, FixedNoteIsOneSecondOf440HzAtFullLevel) {
    ASSERT_EQ(sound_cmd(1, -15, 89, 20), 0);
    const stereo s = render(SECOND + 2000);
    EXPECT_EQ(s.l, s.r);
    EXPECT_EQ(peak(s.l), 120 * 64);
    EXPECT_NEAR(rising(slice(s.l, 0, SECOND)), 440, 1);
    // 100 ticks of 220.5 frames; the note ends at the hundredth tick.
    EXPECT_NEAR(last_nonzero(s.l), SECOND, 3);
}

TEST_F(Sound, PitchSetsFrequency) {
    const struct {
        int pitch;
        double hz;
    } cases[] = {{0, 121.7}, {53, 261.6}, {89, 440.0}, {255, 4836.3}};
    for (auto c : cases) {
        sound_reset();
        sound_cmd(2, -8, uint16_t(c.pitch), 255);
        EXPECT_NEAR(rising(slice(render(SECOND).l, 0, SECOND)), c.hz, 1.5) << "pitch " << c.pitch;
    }
}

TEST_F(Sound, QueueHoldsEightBehindTheSoundingNote) {
    for (int i = 0; i < 9; ++i) EXPECT_EQ(sound_cmd(1, -5, 89, 255), 0) << "note " << i;
    EXPECT_EQ(sound_cmd(1, -5, 89, 255), -1);
    // Other channels keep their own queues.
    EXPECT_EQ(sound_cmd(2, -5, 89, 255), 0);
}

TEST_F(Sound, FlushDropsQueueAndStartsAtOnce) {
    for (int i = 0; i < 4; ++i) sound_cmd(1, -15, 89, 255);
    render(2000);
    ASSERT_EQ(sound_cmd(0x11, -15, 137, 2), 0); // 880 Hz for ten centiseconds
    const stereo s = render(SECOND / 2);
    EXPECT_NEAR(rising(slice(s.l, 0, 1900)), 880 * 1900 / SECOND, 1);
    // The queued 440 Hz notes are gone: silence once the new note ends.
    EXPECT_LT(last_nonzero(s.l), 2205 + 221);
}

TEST_F(Sound, SyncedNotesStartInTheSameFrame) {
    // Reference: one note from phase 0.
    sound_cmd(1, -15, 89, 255);
    const std::vector<int16_t> solo = render(4000).l;

    sound_reset();
    sound_cmd(2, 0, 0, 0);          // channel 2 rests for one centisecond
    sound_cmd(0x102, -15, 89, 255); // then its sync-1 note
    sound_cmd(0x101, -15, 89, 255); // channel 1's partner waits for it
    const std::vector<int16_t> both = render(6000).l;
    const long start = std::find_if(both.begin(), both.end(), [](int16_t x) { return x != 0; }) - both.begin();
    EXPECT_NEAR(start, 220, 2) << "the pair starts when the rest ends";
    // Same pitch, both from phase 0: the sum is exactly twice one channel
    // only if both started in the same frame.
    for (size_t i = 0; i < 3000; ++i)
        ASSERT_EQ(both[size_t(start) + i], 2 * solo[i]) << "frame " << i;
}

TEST_F(Sound, EnvelopeStepsAttackDecaySustainRelease) {
    // One centisecond steps, no pitch steps, attack +10 to 100, decay -5 to
    // 80, sustain 0, release -10; the note lasts 30 centiseconds.
    envelope(1, {0x81, 0, 0, 0, 0, 0, 0, 10, -5, 0, -10, 100, 80});
    ASSERT_EQ(sound_cmd(0, 1, 0, 6), 0); // the noise channel is +-level exactly
    const stereo s = render(50 * 221);
    std::vector<int> level;
    for (int16_t x : s.l) level.push_back(std::abs(int(x)) / 64);
    const auto r = runs(level);
    const std::vector<int> want = {0,  10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 95, 90,
                                   85, 80, 70, 60, 50, 40, 30, 20, 10, 0};
    ASSERT_EQ(r.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r[i].first, want[i]) << "run " << i;
        if (i == 0 || i + 1 == want.size()) continue;
        // Every level lasts one tick, but 80 holds from the last decay step
        // through the sustain until the duration ends (17 ticks).
        const double ticks = i == 14 ? 17 : 1;
        EXPECT_NEAR(r[i].second, ticks * 220.5, 1) << "run " << i;
    }
}

TEST_F(Sound, EnvelopePitchStaysWithinRange) {
    // Ten steps of +-100 from near each end would leave 0..255 by far.
    const struct {
        int delta, pitch;
        double hz;
    } cases[] = {{100, 250, 4836.3}, {-100, 5, 121.7}};
    for (auto c : cases) {
        sound_reset();
        envelope(2, {0x81, c.delta, 0, 0, 10, 0, 0, 126, 0, 0, 0, 126, 126});
        sound_cmd(3, 2, uint16_t(c.pitch), 255);
        const stereo s = render(SECOND + 2400);
        EXPECT_NEAR(rising(slice(s.l, 2400, SECOND)), c.hz, 1.5) << "delta " << c.delta;
    }
}

TEST_F(Sound, UndefinedEnvelopeNeitherHangsNorHoldsTheChannel) {
    // Envelope 5 is all zeros: repeating pitch sections with no steps.
    alarm(20); // a walk that never ends would hang here
    ASSERT_EQ(sound_cmd(1, 5, 89, 1), 0);
    ASSERT_EQ(sound_cmd(1, -15, 89, 255), 0);
    const stereo s = render(SECOND / 5);
    alarm(0);
    // Silent for the five centiseconds (plus the release tick), then the
    // queued fixed note plays.
    const long start = std::find_if(s.l.begin(), s.l.end(), [](int16_t x) { return x != 0; }) - s.l.begin();
    EXPECT_NEAR(start, 6 * 220.5, 2);
}

TEST_F(Sound, RepeatingPitchWalkCycles) {
    // Steps of 10 centiseconds, two of +48 (an octave each), then start
    // over: the pitch goes 880, 1760, 880, 1760, ... from the first step,
    // which is also where the attack makes the note heard.
    envelope(3, {10, 48, 0, 0, 2, 0, 0, 126, 0, 0, 0, 126, 126});
    sound_cmd(1, 3, 89, 255);
    const stereo s = render(SECOND);
    const int hz[] = {0, 880, 1760, 880, 1760, 880};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(rising(slice(s.l, size_t(i * 2205 + 300), 1800)) * SECOND / 1800.0, hz[i], 25) << "step " << i;
}

TEST_F(Sound, QuietSilencesAndEmptiesQueues) {
    sound_cmd(1, -15, 89, 255);
    sound_cmd(1, -15, 89, 255);
    sound_quiet();
    EXPECT_EQ(peak(render(SECOND / 10).l), 0);
}

TEST_F(Sound, AmplitudeIsClampedToItsRanges) {
    const struct {
        int16_t amp;
        int level;
    } cases[] = {{-15, 120}, {-16, 120}, {-32768, 120}, {-1, 8}, {0, 0}};
    for (auto c : cases) {
        sound_reset();
        sound_cmd(0, c.amp, 0, 255);
        EXPECT_EQ(peak(render(1000).l), c.level * 64) << "amp " << c.amp;
    }
}

// ---------------- music voices ----------------

namespace {
constexpr int MSECOND = 44100;
int mm(int op, int a, int b, int p1, int p2, int p3, uint16_t tok = 1) {
    return sound_mm_cmd(uint8_t(op), uint8_t(a), uint8_t(b), p1, p2, p3, tok);
}
} // namespace

TEST_F(Sound, MusicSineAfterTheRamp) {
    ASSERT_EQ(mm(1, 1, 3, 1, 440000, 25), 0);
    EXPECT_EQ(want_rate, 44100u);
    const stereo s = render(41 * 44 + MSECOND);
    EXPECT_EQ(s.l, s.r);
    const auto steady = slice(s.l, 41 * 44, MSECOND);
    // 1900 * 487 / 2000 * 16 * 205 / 256
    EXPECT_NEAR(peak(steady), 5919, 2);
    EXPECT_NEAR(rising(steady), 440, 1);
    // Still ramping before that.
    EXPECT_LT(peak(slice(s.l, 0, 40 * 44)), 5919);
}

TEST_F(Sound, GainTakesTheLargerValue) {
    mm(4, 0, 0, 30, 70, 0); // mapping[70] * 256 / 1000 = 284
    mm(1, 1, 1, 1, 440000, 25);
    EXPECT_NEAR(peak(slice(render(41 * 44 + 4410).l, 41 * 44, 4410)), 7392 * 284 / 256, 3);
}

TEST_F(Sound, TestTonePlaysExactlyItsFramesThenVoicesResume) {
    mm(1, 1, 1, 2, 100000, 61);      // left square at 100 Hz, full volume
    mm(2, 0, 0, 1000000, 1000000, MSECOND); // both sides 1 kHz for one second
    const stereo s = render(MSECOND + 4410);
    for (int i = 0; i < MSECOND; ++i) ASSERT_EQ(s.l[size_t(i)], s.r[size_t(i)]) << "tone frame " << i;
    EXPECT_NEAR(rising(slice(s.l, 0, MSECOND)), 1000, 1);
    const auto after_l = slice(s.l, MSECOND, 4410), after_r = slice(s.r, MSECOND, 4410);
    EXPECT_EQ(peak(after_r), 0);
    EXPECT_NEAR(rising(after_l), 10, 1);
    // The voice resumes from where it stood: its first frame sits on the
    // softened edge at phase 0, the next is at full level.
    EXPECT_EQ(after_l[0], 0);
    EXPECT_EQ(after_l[1], (-1900 * 16 * 205) >> 8);
}

TEST_F(Sound, SelfReleaseAfterFiveQuietSeconds) {
    mm(0, 0, 0, 0, 0, 0); // starts the engine, sets nothing
    sound_cmd(1, -15, 89, 255); // waits while music runs
    int16_t block[128];
    int blocks = 0;
    for (; blocks < 4000; ++blocks) {
        sound_settle(); // each block its own callback
        sound_fill_block(block);
        if (std::any_of(block, block + 128, [](int16_t x) { return x != 0; })) break;
    }
    // 3446 silent music blocks (220544 frames > 220499), then tones again.
    EXPECT_EQ(blocks, 3446);
    EXPECT_EQ(want_rate, 22050u);
    EXPECT_EQ(sound_pcm_owner(), 0);
}

TEST_F(Sound, VoiceOffIsSilentAtOnceButRampsDownBeforeQuietCounts) {
    mm(1, 2, 1, 1, 440000, 25);
    render(41 * 44 + 64);
    mm(1, 2, 1, 0, 440000, 25);
    int16_t block[128];
    sound_fill_block(block);
    EXPECT_TRUE(std::all_of(block, block + 128, [](int16_t x) { return x == 0; }));
    int blocks = 1;
    while (sound_pcm_owner() != 0 && blocks < 5000) {
        sound_fill_block(block);
        ++blocks;
    }
    // 41 ramp steps of 44 frames (about 29 blocks) before the 3446 quiet ones.
    EXPECT_NEAR(blocks, 3446 + 29, 2);
}

TEST_F(Sound, OutOfRangeVolumeAndFrequencyAreClamped) {
    // Each pair must sound the same: the first value is clamped to the second.
    const struct {
        int type, p2a, p3a, p2b, p3b;
    } cases[] = {
        {1, 440000, 1000, 440000, 61},        // volume above the table
        {2, 440000, -40, 440000, 0},           // negative volume
        {1, 50000000, 30, 44099999, 30},       // step of more than a cycle
        {4, 2147483647, 30, 44099999, 30},
        {3, -440000, 30, 0, 30},               // negative step
        {5, 90000000, 61, 44099999, 61},
    };
    for (auto c : cases) {
        sound_reset();
        mm(1, 1, 3, c.type, c.p2a, c.p3a);
        const stereo a = render(4000);
        sound_reset();
        mm(1, 1, 3, c.type, c.p2b, c.p3b);
        const stereo b = render(4000);
        EXPECT_EQ(a.l, b.l) << "type " << c.type << " p2 " << c.p2a << " p3 " << c.p3a;
    }
}

TEST_F(Sound, LoudMixSaturatesInsteadOfWrapping) {
    mm(4, 0, 0, 100, 0, 0);
    for (int v = 1; v <= 4; ++v) mm(1, v, 1, 2, 100000, 61);
    const auto l = slice(render(41 * 44 + 4410).l, 41 * 44, 4410);
    EXPECT_EQ(*std::max_element(l.begin(), l.end()), 32767);
    EXPECT_EQ(*std::min_element(l.begin(), l.end()), -32768);
    // A wrapped sum would flip sign in the middle of a half cycle.
    EXPECT_NEAR(rising(l), 10, 1);
}

TEST_F(Sound, MusicStopAndOwnerGone) {
    mm(1, 1, 1, 1, 440000, 25, 2);
    EXPECT_EQ(sound_pcm_owner(), 2);
    sound_mm_owner_gone(3); // not the owner
    EXPECT_EQ(sound_pcm_owner(), 2);
    sound_mm_owner_gone(2);
    EXPECT_EQ(sound_pcm_owner(), 0);
    EXPECT_EQ(want_rate, 22050u);

    mm(1, 1, 1, 1, 440000, 25, 3);
    live.erase(3); // the owner disconnected: the next query finds out
    EXPECT_EQ(sound_pcm_owner(), 0);

    mm(1, 1, 1, 1, 440000, 25, 1);
    sound_mm_stop();
    EXPECT_EQ(sound_pcm_owner(), 0);
    sound_cmd(1, -15, 89, 255);
    EXPECT_NEAR(rising(render(SECOND).l), 440, 1) << "tones play again";
}

// ---------------- PCM stream ----------------

namespace {
std::vector<uint8_t> bytes(size_t n, uint8_t v = 0x11) { return std::vector<uint8_t>(n, v); }
} // namespace

TEST_F(Sound, PcmWriteTakesWholeFrames) {
    const struct {
        uint32_t channels, len;
        int taken;
    } cases[] = {{2, 1001, 1000}, {1, 1001, 1000}, {2, 3, 0}, {1, 3, 2}, {2, 0, 0}};
    for (auto c : cases) {
        ASSERT_EQ(sound_pcm_open(8000, c.channels, 1), 0);
        const auto b = bytes(c.len);
        EXPECT_EQ(sound_pcm_write(b.data(), c.len, 1), c.taken) << c.channels << " channels, " << c.len;
    }
}

TEST_F(Sound, PcmRingFullAndWrapping) {
    ASSERT_EQ(sound_pcm_open(44100, 2, 1), 0);
    const auto lead = bytes(1000);
    ASSERT_EQ(sound_pcm_write(lead.data(), 1000, 1), 1000);
    render(256); // plays the 1000 bytes: the next write starts mid-ring
    std::vector<uint8_t> data(SOUND_PCM_RING + 100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 251);
    EXPECT_EQ(sound_pcm_write(data.data(), uint32_t(data.size()), 1), int(SOUND_PCM_RING));
    EXPECT_EQ(sound_pcm_write(data.data(), 4, 1), 0);
    uint32_t space, queued, under;
    sound_pcm_stat(&space, &queued, &under);
    EXPECT_EQ(space, 0u);
    EXPECT_EQ(queued, SOUND_PCM_RING);
    // Everything comes back in order across the wrap.
    const stereo s = render(int(SOUND_PCM_RING / 4));
    for (size_t f = 0; f < SOUND_PCM_RING / 4; ++f) {
        const auto word = [&](size_t at) { return uint16_t(data[at] | data[at + 1] << 8); };
        ASSERT_EQ(uint16_t(s.l[f]), word(4 * f)) << "frame " << f;
        ASSERT_EQ(uint16_t(s.r[f]), word(4 * f + 2)) << "frame " << f;
    }
}

TEST_F(Sound, PcmMonoIsExpandedToBothSides) {
    ASSERT_EQ(sound_pcm_open(8000, 1, 1), 0);
    const int16_t samples[] = {100, -100};
    ASSERT_EQ(sound_pcm_write(samples, sizeof samples, 1), 4);
    const stereo s = render(64);
    EXPECT_EQ(s.l[0], 100);
    EXPECT_EQ(s.r[0], 100);
    EXPECT_EQ(s.l[1], -100);
    EXPECT_EQ(s.r[1], -100);
    EXPECT_EQ(peak(slice(s.l, 2, 62)), 0);
    EXPECT_EQ(peak(slice(s.r, 2, 62)), 0);
}

TEST_F(Sound, PcmUnderrunsCountOnlyAfterFirstData) {
    ASSERT_EQ(sound_pcm_open(8000, 2, 1), 0);
    uint32_t space, queued, under;
    render(64 * 5);
    sound_pcm_stat(&space, &queued, &under);
    EXPECT_EQ(under, 0u);
    const auto b = bytes(256 + 100);
    sound_pcm_write(b.data(), uint32_t(b.size()), 1);
    render(64 * 2); // one full block, one partial: no underrun yet
    sound_pcm_stat(&space, &queued, &under);
    EXPECT_EQ(under, 0u);
    EXPECT_EQ(queued, 0u);
    render(64 * 3);
    sound_pcm_stat(&space, &queued, &under);
    EXPECT_EQ(under, 3u);
    EXPECT_EQ(space, SOUND_PCM_RING);
}

TEST_F(Sound, PcmOwnership) {
    EXPECT_EQ(sound_pcm_open(7999, 2, 1), -1);
    EXPECT_EQ(sound_pcm_open(48001, 2, 1), -1);
    EXPECT_EQ(sound_pcm_open(8000, 3, 1), -1);
    EXPECT_EQ(sound_pcm_open(8000, 0, 1), -1);
    uint32_t q;
    EXPECT_EQ(sound_pcm_queued(0, &q), -1) << "no stream";

    ASSERT_EQ(sound_pcm_open(48000, 2, 1), 0);
    EXPECT_EQ(want_rate, 48000u);
    EXPECT_EQ(sound_pcm_owner(), 1);
    EXPECT_EQ(sound_pcm_open(8000, 2, 2), -2);
    const auto b = bytes(400);
    EXPECT_EQ(sound_pcm_write(b.data(), 400, 2), -1);
    EXPECT_EQ(sound_pcm_queued(2, &q), -1);
    EXPECT_EQ(mm(1, 1, 1, 1, 440000, 25, 2), -2) << "no music while PCM plays";
    EXPECT_EQ(sound_pcm_owner(), 1);
    sound_pcm_close(2); // not the owner: ignored
    EXPECT_EQ(sound_pcm_write(b.data(), 400, 1), 400);
    ASSERT_EQ(sound_pcm_queued(0, &q), 0);
    EXPECT_EQ(q, 400u);

    // The owner's second open restarts the stream empty.
    ASSERT_EQ(sound_pcm_open(8000, 1, 1), 0);
    ASSERT_EQ(sound_pcm_queued(1, &q), 0);
    EXPECT_EQ(q, 0u);

    // Once the owner has gone, another client may open.
    live.erase(1);
    EXPECT_EQ(sound_pcm_open(8000, 2, 2), 0);
    EXPECT_EQ(sound_pcm_owner(), 2);
    sound_pcm_close(2);
    EXPECT_EQ(sound_pcm_owner(), 0);
    EXPECT_EQ(want_rate, 22050u);

    // Music holds the output against a PCM open.
    mm(1, 1, 1, 1, 440000, 25, 3);
    EXPECT_EQ(sound_pcm_open(8000, 2, 2), -2);
}

TEST_F(Sound, PcmOpenSilencesTonesAndToneCommandReapsDeadOwner) {
    sound_cmd(1, -15, 89, 255);
    ASSERT_EQ(sound_pcm_open(22050, 2, 3), 0);
    EXPECT_EQ(peak(render(640).l), 0) << "the ring is empty and the tones were dropped";
    live.erase(3);
    sound_cmd(1, -15, 89, 255); // finds the owner gone and ends the stream
    EXPECT_EQ(want_rate, 22050u);
    EXPECT_NEAR(rising(render(SECOND).l), 440, 1);
}

TEST_F(Sound, TonesStandStillWhilePcmPlays) {
    ASSERT_EQ(sound_pcm_open(8000, 2, 1), 0);
    sound_cmd(1, -15, 89, 1); // five centiseconds, queued during PCM
    render(SECOND);           // a second of (empty) PCM
    sound_pcm_close(1);
    // The note still has all of its five centiseconds.
    const long last = last_nonzero(render(SECOND / 5).l);
    EXPECT_GT(last, 4 * 220);
    EXPECT_LT(last, 5 * 221);
}

TEST_F(Sound, WithoutHooksThePcmStreamStillPlaysAndItsOwnerStays) {
    sound_init({});
    ASSERT_EQ(sound_pcm_open(8000, 1, 9), 0); // token 9 is no client the tests know
    const int16_t samples[] = {300, -300};
    ASSERT_EQ(sound_pcm_write(samples, sizeof samples, 9), 4);
    const stereo s = render(64);
    EXPECT_EQ(s.l[0], 300);
    EXPECT_EQ(s.r[1], -300);
    sound_cmd(1, -15, 89, 1); // would reap a dead owner; without hooks every owner lives
    EXPECT_EQ(sound_pcm_owner(), 9);
}
