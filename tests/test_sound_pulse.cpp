// End to end through a real sound server: a private PulseAudio daemon with a
// null sink, rk6d on its default backends, and a recorder on the sink's
// monitor. Each sound is measured in the recording.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/pulse.h"
#include "support/server_fixture.h"

using namespace rk6test;

TEST(SoundPulse, TonesMusicAndPcmReachTheSoundServer) {
    const pulse_recording p;
    if (!p.pa.up) GTEST_SKIP() << "PulseAudio cannot start here: " << p.pa.why_not();
    ASSERT_TRUE(p.awake()) << "sink latency " << p.latency << " us";

    server s({}, true, false, p.pa.env);
    ASSERT_TRUE(s.running());
    conn c(s.sock);
    ASSERT_GE(c.fd, 0);

    struct sound_case {
        const char *name;
        double hz;
        void (*play)(conn &);
    };
    const sound_case cases[] = {
        {"tone of pitch 89", 440.0,
         [](conn &k) {
             const snd_cmd note{1, -15, 89, 24}; // 1.2 s
             EXPECT_EQ(k.call_rec(REQ_SOUND, note).ret, 0);
             sleep_ms(1400);
         }},
        {"music sine", 1000.0,
         [](conn &k) {
             const snd_mmcmd mm{1, 1, 3, 0, 1, 1000000, 40};
             EXPECT_EQ(k.call_rec(REQ_MMCMD, mm).ret, 0);
             sleep_ms(1200);
             EXPECT_EQ(k.call(REQ_MMSTOP).ret, 0);
             sleep_ms(200);
         }},
        {"PCM at 8000 Hz", 1000.0,
         [](conn &k) {
             const snd_pcm open{8000, 1, 16};
             ASSERT_EQ(k.call_rec(REQ_PCMOPEN, open).ret, 0);
             std::vector<int16_t> sine(9600); // 1.2 s
             for (size_t i = 0; i < sine.size(); ++i)
                 sine[i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 1000 * double(i) / 8000)));
             EXPECT_EQ(k.call(REQ_PCMWRITE, 0, sine.data(), 19200).ret, 19200);
             EXPECT_EQ(k.call(REQ_PCMWAIT, 0, nullptr, 0, 5000).ret, 0);
             sleep_ms(200);
             EXPECT_EQ(k.call(REQ_PCMCLOSE).ret, 0);
         }},
    };
    for (const auto &k : cases) {
        const size_t from = p.rec.bytes();
        k.play(c);
        sleep_ms(300); // what the sink still holds reaches the recorder
        const auto v = p.rec.samples(from, p.rec.bytes());
        expect_heard(k.name, v, k.hz);
    }
    EXPECT_EQ(s.err().find("into the void"), std::string::npos) << "rk6d did not reach the sound server";
}

// The sound server dies while a PCM stream plays (a crash, a restart after an
// update): rk6d notices and lets sound time run on without it, so the
// client's wait is answered and notes end as usual; once the sound server is
// back, the next note is heard there.
TEST(SoundPulse, SoundServerLostAndBack) {
    pulse_recording p;
    if (!p.pa.up) GTEST_SKIP() << "PulseAudio cannot start here: " << p.pa.why_not();
    ASSERT_TRUE(p.awake()) << "sink latency " << p.latency << " us";
    server s({"--verbose"}, true, false, p.pa.env);
    ASSERT_TRUE(s.running());
    conn c(s.sock);
    ASSERT_GE(c.fd, 0);

    const snd_pcm open{8000, 1, 16};
    ASSERT_EQ(c.call_rec(REQ_PCMOPEN, open).ret, 0);
    const std::vector<int16_t> two_seconds(16000);
    const int64_t t0 = now_us();
    ASSERT_EQ(c.call(REQ_PCMWRITE, 0, two_seconds.data(), 32000).ret, 32000);
    sleep_ms(300);
    p.pa.kill();
    const reply w = c.call(REQ_PCMWAIT, 0, nullptr, 0, 10000);
    const double secs = double(now_us() - t0) / 1e6;
    ASSERT_TRUE(w.ok) << "the wait was not answered\n" << s.err();
    std::printf("PCM wait answered %.2f s after 2 s of audio was queued\n", secs);
    EXPECT_EQ(w.ret, 0);
    EXPECT_LT(secs, 2.0 + 1.0) << "the queued audio's length plus a second";
    EXPECT_EQ(c.call(REQ_PCMCLOSE).ret, 0);

    // Notes of 0.1 s fill the channel's queue, then play out and free it.
    const snd_cmd note{1, -15, 89, 2};
    int queued = 0;
    while (queued < 20 && c.call_rec(REQ_SOUND, note).ret == 0) queued++;
    EXPECT_LT(queued, 20) << "the queue never filled";
    EXPECT_TRUE(wait_until([&] { return c.call_rec(REQ_SOUND, note).ret == 0; }, 5000)) << "the notes did not end";
    EXPECT_NE(s.err().find("rk6d: audio output lost"), std::string::npos) << s.err();

    ASSERT_TRUE(p.pa.start()) << p.pa.why_not();
    const recorder again(p.pa);
    const long latency = again.settle(p.pa);
    ASSERT_TRUE(latency >= 0 && latency <= 100000) << "sink latency " << latency << " us";
    sleep_ms(1200); // the notes above are over; a retry may come at once
    const size_t from = again.bytes();
    const snd_cmd long_note{1, -15, 89, 60}; // 3 s: the output opens while it plays
    EXPECT_EQ(c.call_rec(REQ_SOUND, long_note).ret, 0);
    sleep_ms(3300);
    expect_heard("note after the sound server came back", again.samples(from, again.bytes()), 440.0);
    EXPECT_NE(s.err().find("rk6d: audio output back"), std::string::npos) << s.err();
    if (HasFailure()) std::printf("%s", s.err().c_str());
}
