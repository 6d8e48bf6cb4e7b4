// End to end through a real sound server: a private PulseAudio daemon with a
// null sink, rk6d on its default backends, and a recorder on the sink's
// monitor (a tap that lets the sink suspend, where it must). Each sound is
// measured in the recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/pulse.h"
#include "support/server_fixture.h"
#include "support/xvfb.h"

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

    // Two seconds of a tone; the sound server dies once it is heard and has
    // played steadily for a while (an output still starting is given longer).
    const snd_pcm open{8000, 1, 16};
    ASSERT_EQ(c.call_rec(REQ_PCMOPEN, open).ret, 0);
    std::vector<int16_t> two_seconds(16000);
    for (size_t i = 0; i < two_seconds.size(); ++i)
        two_seconds[i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 1000 * double(i) / 8000)));
    const size_t from_pcm = p.rec.bytes();
    ASSERT_EQ(c.call(REQ_PCMWRITE, 0, two_seconds.data(), 32000).ret, 32000);
    ASSERT_TRUE(wait_until([&] { return p.rec.first_loud(from_pcm) >= 0; }, 3000)) << "the tone was not heard";
    const int64_t t0 = now_us();
    sleep_ms(500);
    p.pa.kill();
    const reply w = c.call(REQ_PCMWAIT, 0, nullptr, 0, 10000);
    const double secs = double(now_us() - t0) / 1e6;
    ASSERT_TRUE(w.ok) << "the wait was not answered\n" << s.err();
    std::printf("PCM wait answered %.2f s after the 2 s tone was first heard\n", secs);
    EXPECT_EQ(w.ret, 0);
    EXPECT_LT(secs, 2.0 + 0.5 + 1.0) << "the tone's length, the half second that tells a lost output, and a second";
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

namespace {

// A short note as the sink's monitor carried it: when it first arrived, in
// milliseconds after its request (-1: not within a second), and for how
// long it sounded, in 10 ms pieces that hold sound (a piece lost to the void
// or a gap is missing).
struct heard_note {
    double after_ms = -1;
    int sounded_ms = 0;
};

// Plays a 0.35 s note and listens for it on the tap, which leaves the sink
// free to suspend. The time counts until the sound has reached the test, so
// it holds the monitor's own delay too.
heard_note play_note(const monitor_tap &tap, conn &c) {
    heard_note h;
    const size_t from = tap.frames();
    const snd_cmd note{1, -15, 89, 7};
    const int64_t t0 = now_us();
    const reply r = c.call_rec(REQ_SOUND, note);
    EXPECT_EQ(r.ret, 0) << "error " << r.err;
    int64_t at = -1;
    while (now_us() - t0 < 1000000 && (at = tap.loud_at(from)) < 0) sleep_ms(5);
    if (at >= 0) h.after_ms = double(at - t0) / 1000;
    sleep_ms(int(1300 - (now_us() - t0) / 1000)); // the rest of the note, and what the sink still holds
    const auto v = tap.samples(from);
    constexpr size_t PIECE = REC_RATE / 100;
    for (size_t piece = 0; piece < v.size(); piece += PIECE)
        if (std::any_of(v.begin() + long(piece), v.begin() + long(std::min(piece + PIECE, v.size())),
                        [](int16_t x) { return std::abs(int(x)) > REC_LOUD; }))
            h.sounded_ms += 10;
    return h;
}

int count_of(const std::string &s, const std::string &what) {
    int n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

} // namespace

// A sink that suspends after 3 s of silence, as desktops set it up, and rk6d
// with a window, whose output stops 3 s after its last sound: the first note
// after a quiet spell of 10 s is heard at once and whole, each time; the same
// right after start-up and once the sound server has restarted under an open
// output.
TEST(SoundPulse, FirstNoteAfterQuietSpellIsHeard) {
    xvfb x;
    if (!x.up()) GTEST_SKIP() << "Xvfb cannot start here";
    pulse pa({x.env()}, {"--load=module-suspend-on-idle timeout=3"});
    if (!pa.up) GTEST_SKIP() << "PulseAudio cannot start here: " << pa.why_not();
    auto tap = std::make_unique<monitor_tap>(pa);
    ASSERT_TRUE(tap->listening()) << "cannot listen on the sink's monitor";
    ASSERT_TRUE(wait_until([&] { return pa.sink_state() == "SUSPENDED"; }, 6000)) << pa.sink_state();

    server s({"--verbose"}, false, false, pa.env);
    ASSERT_TRUE(s.running());
    conn c(s.sock);
    ASSERT_GE(c.fd, 0);

    // A player notices sound 250 ms late; the bound has a margin for a
    // loaded machine (and more for a sanitizer's slower server), and the
    // times are printed.
    constexpr double NOTE_MS = 350, NOTICED_MS = 250, IN_TIME_MS = (rk6test::sanitized ? 6 : 2) * NOTICED_MS;
    std::vector<double> delays;
    auto expect_note = [&](const std::string &when) {
        const heard_note h = play_note(*tap, c);
        std::printf("%s: heard %.1f ms after the request, for %d ms\n", when.c_str(), h.after_ms, h.sounded_ms);
        EXPECT_GE(h.after_ms, 0) << when << ": not heard\n" << (h.after_ms < 0 ? pa.state_report() : "");
        EXPECT_LE(h.after_ms, IN_TIME_MS) << when;
        // A whole note sounds in 35 or 36 pieces; one that started into the
        // void while the output opened is short by the time the open took.
        EXPECT_GE(h.sounded_ms, NOTE_MS - 10) << when << ": not heard whole";
        delays.push_back(h.after_ms < 0 ? 1e9 : h.after_ms);
    };
    // The outputs have stopped (rk6d's and the sink) and 10 s have passed
    // since the last note.
    auto quiet_spell = [&](const std::string &when) {
        const int stops = count_of(s.err(), "audio device stopped");
        const int64_t until = now_us() + 10000000;
        EXPECT_TRUE(wait_until([&] { return count_of(s.err(), "audio device stopped") > stops; }, 8000))
            << when << ": rk6d's output did not stop";
        EXPECT_TRUE(wait_until([&] { return pa.sink_state() == "SUSPENDED"; }, 8000))
            << when << ": the sink did not suspend\n" << pa.state_report();
        while (now_us() < until) sleep_ms(50);
    };

    expect_note("right after start-up");
    for (int i = 1; i <= 10; ++i) {
        quiet_spell("try " + std::to_string(i));
        expect_note("after 10 s quiet, try " + std::to_string(i));
    }

    // The sound server dies while rk6d's output is open, and comes back
    // once rk6d has noticed.
    tap.reset();
    pa.kill();
    ASSERT_TRUE(pa.start()) << pa.why_not();
    tap = std::make_unique<monitor_tap>(pa);
    ASSERT_TRUE(tap->listening()) << "cannot listen on the sink's monitor";
    EXPECT_TRUE(wait_until([&] { return s.err().find("audio output lost") != std::string::npos; }, 3000))
        << "rk6d did not notice";
    // A null sink that never slept renders its first blocks two seconds
    // long, and a stream that comes meanwhile waits for the next one: the
    // test waits until the sink renders in short blocks, as a sound card's
    // sink does from the start.
    const long latency = recorder::settle(pa);
    ASSERT_TRUE(latency >= 0 && latency <= 100000) << "sink latency " << latency << " us";
    expect_note("after the sound server restarted");
    quiet_spell("after the restart");
    expect_note("after the restart and 10 s quiet");

    std::sort(delays.begin(), delays.end());
    const auto late = std::count_if(delays.begin(), delays.end(), [&](double d) { return d > NOTICED_MS; });
    std::printf("%zu notes: median %.1f ms, worst %.1f ms from request to sound; %ld later than %.0f ms\n",
                delays.size(), delays[delays.size() / 2], delays.back(), long(late), NOTICED_MS);
    if (HasFailure()) std::printf("%s", s.err().c_str());
}
