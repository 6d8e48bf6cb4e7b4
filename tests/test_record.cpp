// rk6d --record: the WAV file of everything the output plays, on the wall
// clock's timeline (silence while the idle output stands), readable after a
// kill, and a file that cannot be written never holding the sound up.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <miniaudio.h>

#include "support/child.h"
#include "support/pulse.h"
#include "support/server_fixture.h"

using namespace rk6test;

namespace {

constexpr int RATE = 44100;
constexpr size_t HEAD = 44;

struct wav {
    bool ok = false;
    size_t frames = 0;
    std::vector<int16_t> left; // the left channel
};

// The file as its header describes it; ok only for a header that matches
// the file's bytes (16-bit stereo PCM at RATE).
wav read_wav(const std::string &path) {
    wav w;
    const std::string s = read_file(path);
    if (s.size() < HEAD || s.compare(0, 4, "RIFF") || s.compare(8, 8, "WAVEfmt ") || s.compare(36, 4, "data"))
        return w;
    uint32_t rate, data;
    uint16_t channels, bits;
    std::memcpy(&channels, s.data() + 22, 2);
    std::memcpy(&rate, s.data() + 24, 4);
    std::memcpy(&bits, s.data() + 34, 2);
    std::memcpy(&data, s.data() + 40, 4);
    if (rate != RATE || channels != 2 || bits != 16 || HEAD + data > s.size()) return w;
    w.frames = data / 4;
    w.left.resize(w.frames);
    for (size_t i = 0; i < w.frames; i++) std::memcpy(&w.left[i], s.data() + HEAD + i * 4, 2);
    w.ok = true;
    return w;
}

// The first frame louder than noise, or -1.
long first_loud(const std::vector<int16_t> &v, size_t from = 0) {
    for (size_t i = from; i < v.size(); i++)
        if (std::abs(int(v[i])) > REC_LOUD) return long(i);
    return -1;
}

// Seconds from the server's start by the monotonic clock.
struct stopwatch {
    int64_t t0 = now_us();
    double s() const { return double(now_us() - t0) / 1e6; }
};

} // namespace

TEST(Record, NoteAtItsTimeAndPitch) {
    tmpdir d;
    const std::string f = d.file("out.wav");
    stopwatch clock;
    server s({"--record", f});
    const double ready = clock.s(); // the file's time began between 0 and this
    conn c(s.sock);
    while (clock.s() < 2.0) sleep_ms(5);
    const double asked = clock.s();
    const snd_cmd note{1, -15, 89, 20}; // 1 s at 440 Hz
    ASSERT_EQ(c.call_rec(REQ_SOUND, note).ret, 0);
    const double answered = clock.s(); // the server took the note by then
    sleep_ms(1500);
    ASSERT_EQ(s.stop(), 0);
    const wav w = read_wav(f);
    ASSERT_TRUE(w.ok);
    const long at = first_loud(w.left);
    ASSERT_GE(at, 0);
    // The file's start is the server's, up to `ready` after this clock's;
    // the note is heard once the tone channel has taken it (by the answer)
    // and the output, started for it, has played what it had made before:
    // a tenth of a second on a quiet machine; a busy one may take longer to
    // start the output, so the bound is half a second, still far from the
    // two seconds of silence the file must hold before the note.
    const double when = double(at) / RATE;
    std::printf("note asked at %.3f s, answered at %.3f s, in the file at %.3f s, server ready at %.3f s\n", asked,
                answered, when, ready);
    EXPECT_GE(when, asked - ready - 0.01);
    EXPECT_LE(when, answered + 0.5);
    const measured m = measure(w.left);
    std::printf("%.3f Hz over %d cycles\n", m.hz, m.cycles);
    EXPECT_NEAR(m.hz, 440.0, 0.44);
}

TEST(Record, LengthFollowsTheClockAcrossTheIdleStop) {
    tmpdir d;
    const std::string f = d.file("out.wav");
    stopwatch clock;
    server s({"--record", f, "--verbose"});
    const double ready = clock.s();
    conn c(s.sock);
    const snd_cmd note{1, -15, 89, 10};
    ASSERT_EQ(c.call_rec(REQ_SOUND, note).ret, 0);
    // The output stops 3 s after the note; a second note after the stop.
    ASSERT_TRUE(wait_until([&] { return s.err().find("audio device stopped (idle)") != std::string::npos; }, 8000));
    ASSERT_EQ(c.call_rec(REQ_SOUND, note).ret, 0);
    const double second = clock.s();
    while (clock.s() < 10.0) sleep_ms(20);
    // The header is kept up to date while the server runs.
    const wav live = read_wav(f);
    const double at = clock.s();
    ASSERT_TRUE(live.ok);
    std::printf("at %.3f s the file holds %.3f s\n", at, double(live.frames) / RATE);
    EXPECT_NEAR(double(live.frames) / RATE, at, 1.1);
    // The file covers at least the time up to the stop request; how long
    // the server then takes to exit is the machine's, not the file's.
    const double stopping = clock.s();
    ASSERT_EQ(s.stop(), 0);
    const double end = clock.s();
    const wav w = read_wav(f);
    ASSERT_TRUE(w.ok);
    std::printf("asked to stop at %.3f s, ran %.3f s (ready at %.3f s), the file holds %.3f s\n", stopping, end,
                ready, double(w.frames) / RATE);
    EXPECT_GE(double(w.frames) / RATE, stopping - ready - 0.05);
    EXPECT_LE(double(w.frames) / RATE, end + 0.05);
    const long first = first_loud(w.left);
    const long again = first_loud(w.left, size_t(first + RATE * 3 / 2));
    ASSERT_GE(again, 0);
    EXPECT_NEAR(double(again) / RATE, second, 0.1);
    EXPECT_NE(s.err().find("0 frames dropped"), std::string::npos) << s.err();
}

TEST(Record, KilledServerLeavesAPlayableFile) {
    tmpdir d;
    const std::string f = d.file("out.wav");
    {
        server s({"--record", f});
        conn c(s.sock);
        const snd_cmd note{1, -15, 89, 40};
        ASSERT_EQ(c.call_rec(REQ_SOUND, note).ret, 0);
        sleep_ms(5000);
        s.stop(SIGKILL);
    }
    const result r = run("soxi", {"-D", f});
    ASSERT_EQ(r.code, 0) << r.err;
    std::printf("sox reads %s s\n", r.out.c_str());
    EXPECT_GE(std::stod(r.out), 4.0);
}

TEST(Record, UnwritableFileIsAStartError) {
    tmpdir d;
    const std::string f = d.file("no/such/dir.wav");
    const result r = run(RK6D_PATH, {"--headless", "--audio", "null", "--socket", d.file("s.sock"), "--record", f},
                         {}, 10000);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("rk6d: cannot record to " + f), std::string::npos) << r.err;
    EXPECT_FALSE(exists(d.file("s.sock")));
}

TEST(Record, FullDiskNeverHoldsTheSoundUp) {
    tmpdir d;
    const std::string mnt = d.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct unmount {
        std::string at;
        ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } u{mnt};
    server s({"--record", mnt + "/out.wav", "--verbose"});
    conn c(s.sock);
    // 64 KiB fill in a third of a second; then a PCM stream of 2 s still
    // drains at the output's pace and requests are answered meanwhile.
    const snd_pcm open{8000, 1, 16};
    ASSERT_EQ(c.call_rec(REQ_PCMOPEN, open).ret, 0);
    std::vector<int16_t> sine(16000);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = int16_t(std::lround(8000 * std::sin(2 * M_PI * 500 * double(i) / 8000)));
    ASSERT_EQ(c.call(REQ_PCMWRITE, 0, sine.data(), 32000).ret, 32000);
    const int64_t t0 = now_us();
    conn other(s.sock);
    for (int i = 0; i < 10; i++) {
        EXPECT_TRUE(other.call(REQ_VERSION, 0, nullptr, 0, 1000).ok);
        sleep_ms(100);
    }
    EXPECT_EQ(c.call(REQ_PCMWAIT, 0, nullptr, 0, 10000).ret, 0);
    const double took = double(now_us() - t0) / 1e6;
    EXPECT_GT(took, 1.5);
    EXPECT_LT(took, 6.0);
    EXPECT_EQ(s.stop(), 0);
    const std::string err = s.err();
    const size_t at = err.find(" frames dropped");
    ASSERT_NE(at, std::string::npos) << err;
    const size_t num = err.rfind(' ', at - 1);
    EXPECT_GT(std::stol(err.substr(num + 1, at - num - 1)), 0) << err;
    EXPECT_TRUE(read_wav(mnt + "/out.wav").ok) << "the header still describes what was written";
}

// What the output's linear resampler makes of a stream at another rate,
// started from silence: the server's resampler runs the same code.
std::vector<int16_t> resampled(const std::vector<int16_t> &in, uint32_t rate) {
    ma_resampler_config cfg = ma_resampler_config_init(ma_format_s16, 2, rate, RATE, ma_resample_algorithm_linear);
    ma_resampler rs;
    EXPECT_EQ(ma_resampler_init(&cfg, nullptr, &rs), MA_SUCCESS);
    std::vector<int16_t> out(in.size() * RATE / rate + 64);
    ma_uint64 frames_in = in.size() / 2, frames_out = out.size() / 2;
    EXPECT_EQ(ma_resampler_process_pcm_frames(&rs, in.data(), &frames_in, out.data(), &frames_out), MA_SUCCESS);
    ma_resampler_uninit(&rs, nullptr);
    out.resize(frames_out * 2);
    return out;
}

// A stream at the output's rate is in the file as sent; one at half that
// rate as the resampler makes it (phases of a 2:1 step never drift, so the
// server's resampler, however long it ran before, gives the same frames).
TEST(Record, PcmStreamIsInTheFileSampleForSample) {
    for (const uint32_t rate : {uint32_t(RATE), uint32_t(RATE / 2)}) {
        SCOPED_TRACE("stream at " + std::to_string(rate) + " Hz");
        tmpdir d;
        const std::string f = d.file("out.wav");
        server s({"--record", f});
        conn c(s.sock);
        const snd_pcm open{rate, 2, 16};
        ASSERT_EQ(c.call_rec(REQ_PCMOPEN, open).ret, 0);
        // Half a second of a pattern no silence or tone looks like.
        std::vector<int16_t> sent(rate); // interleaved: rate / 2 frames
        uint32_t x = 12345;
        for (auto &v : sent) {
            x = x * 1103515245u + 12345u;
            v = int16_t((x >> 16) % 20000 + 1000);
        }
        // Sent whole, so that the stream cannot run dry between pieces.
        const auto bytes = static_cast<uint32_t>(sent.size() * 2);
        for (uint32_t at = 0; at < bytes;) {
            const uint32_t n = bytes - at;
            const reply r = c.call(REQ_PCMWRITE, 0, reinterpret_cast<const uint8_t *>(sent.data()) + at, n);
            ASSERT_GE(r.ret, 0);
            at += uint32_t(r.ret);
            if (uint32_t(r.ret) < n) sleep_ms(50);
        }
        EXPECT_EQ(c.call(REQ_PCMWAIT, 0, nullptr, 0, 5000).ret, 0);
        std::vector<int16_t> want = sent;
        if (rate != RATE) {
            // The frames from the stream's own samples alone: its first and
            // last ones also hold what was played before and after it.
            want = resampled(sent, rate);
            want = std::vector<int16_t>(want.begin() + 256, want.end() - 256);
        }
        const auto in_file = [&] {
            const std::string file = read_file(f);
            if (file.size() <= HEAD) return false;
            std::vector<int16_t> got((file.size() - HEAD) / 2);
            std::memcpy(got.data(), file.data() + HEAD, got.size() * 2);
            // A busy machine may send the next piece after the stream ran
            // dry, and the output then plays silence in between: the pattern
            // holds no zero, so the silence is left out.
            if (rate == RATE) std::erase(got, int16_t{0});
            return std::search(got.begin(), got.end(), want.begin(), want.end()) != got.end();
        };
        // The wait ends when the stream's last samples are taken into a
        // block; the output plays that block over the next callbacks and the
        // recorder writes it out after them, as soon as a busy machine lets it.
        EXPECT_TRUE(wait_until(in_file, 5000)) << "the stream is not in the file sample for sample";
        ASSERT_EQ(s.stop(), 0);
        EXPECT_TRUE(in_file()) << "the stream is no longer in the file once the server stopped";
    }
}
