// rk6d --record: the WAV file of everything the output plays, on the wall
// clock's timeline (silence while the idle output stands, and where frames
// were lost), readable after a kill, a file that cannot be written never
// holding the sound up, a full file going on in the next, and a second
// server leaving the first one's recording alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <miniaudio.h>

#include "record.h"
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
    void until(double t) const {
        while (s() < t) sleep_ms(2);
    }
};

// The output plays in periods of 10 ms: a note asked for is heard from the
// next one on, and that is as closely as the file can place it on a quiet
// machine. On a loaded one the output's periods may run late and then catch
// up, and a note taken in such a period lands that much earlier: the notes
// may disagree by SPREAD on where the file starts (more under the
// sanitizers, which slow the server down several times). What is looked
// for here are slips of a few tenths of a second and more.
constexpr double PERIOD = 0.010;
constexpr double SPREAD = sanitized ? 0.100 : 0.050;

// Where each sound in v begins, in seconds: a loud sample after at least
// 50 ms of quiet.
std::vector<double> onsets(const std::vector<int16_t> &v) {
    std::vector<double> out;
    size_t quiet = RATE;
    for (size_t i = 0; i < v.size(); i++) {
        if (std::abs(int(v[i])) <= REC_LOUD) {
            quiet++;
            continue;
        }
        if (quiet >= RATE / 20) out.push_back(double(i) / RATE);
        quiet = 0;
    }
    return out;
}

// Short notes (0.1 s) asked for at uneven times of the test's clock, so
// that no stretch of the recording shifted by any amount fits the times of
// others; and how they were found in the file.
struct notes {
    std::vector<double> asked, answered; // the test's clock
    std::vector<double> at;              // in the file, -1 when not heard
    double file_start_lo = 0, file_start_hi = 0; // the file's start on the test's clock
    std::string misplaced;                // sounds not where their note was asked for

    // Asks from `from` until `until`, calling each(t) with the clock's time
    // between notes.
    void play(conn &c, const stopwatch &clock, double from, double until,
              const std::function<void(double)> &each = {}) {
        double t = from;
        for (int i = 0; t < until; i++) {
            clock.until(t);
            if (each) {
                each(clock.s());
                t = std::max(t, clock.s());
            }
            const snd_cmd note{1, -15, 89, 2};
            asked.push_back(clock.s());
            EXPECT_EQ(c.call_rec(REQ_SOUND, note).ret, 0);
            answered.push_back(clock.s());
            const double golden = 0.6180339887 * i;
            t += 0.22 + 0.12 * (golden - std::floor(golden));
        }
        clock.until(asked.back() + 0.25); // the last one played out
    }

    // Finds the notes in the recording: each sound in the file is taken for
    // the note whose place it is nearest, and all of them must then agree
    // on where the file's start lies on the test's clock, within SPREAD. A note asked for at a, taken by the server by its answer
    // at r, is heard from the next period: in the file at a - start to
    // r - start + PERIOD.
    void find(const std::vector<int16_t> &v) {
        const std::vector<double> on = onsets(v);
        at.assign(asked.size(), -1);
        if (on.empty() || asked.empty()) {
            misplaced = "nothing heard";
            return;
        }
        const double guess = asked[0] - on[0];
        for (const double o : on) {
            size_t best = 0;
            for (size_t i = 1; i < asked.size(); i++)
                if (std::abs(asked[i] - guess - o) < std::abs(asked[best] - guess - o)) best = i;
            if (std::abs(asked[best] - guess - o) > SPREAD || at[best] >= 0) {
                char b[128];
                std::snprintf(b, sizeof b, "a sound at %.3f s of the file where no note was asked for; ", o);
                misplaced += b;
                continue;
            }
            at[best] = o;
        }
        file_start_lo = -1e9;
        file_start_hi = 1e9;
        for (size_t i = 0; i < asked.size(); i++) {
            if (at[i] < 0) continue;
            file_start_lo = std::max(file_start_lo, asked[i] - at[i]);
            file_start_hi = std::min(file_start_hi, answered[i] + PERIOD - at[i]);
        }
        std::printf("the notes disagree by %.1f ms on where the file starts\n",
                    std::max(0.0, file_start_lo - file_start_hi) * 1000);
        if (file_start_lo > file_start_hi + SPREAD) {
            char b[160];
            std::snprintf(b, sizeof b, "the notes disagree by %.1f ms on where the file starts; ",
                          (file_start_lo - file_start_hi) * 1000);
            misplaced += b;
        }
        if (file_start_lo > file_start_hi) std::swap(file_start_lo, file_start_hi);
    }

    // Notes asked for in [from, to) of the test's clock not heard.
    int missing(double from, double to) const {
        int n = 0;
        for (size_t i = 0; i < asked.size(); i++) n += asked[i] >= from && asked[i] < to && at[i] < 0;
        return n;
    }

    void print() const {
        std::string heard, lost;
        for (size_t i = 0; i < asked.size(); i++) {
            char b[64];
            std::snprintf(b, sizeof b, " %.2f", asked[i]);
            (at[i] >= 0 ? heard : lost) += b;
        }
        std::printf("file starts at %.3f..%.3f s; heard:%s\nnot heard:%s\n", file_start_lo, file_start_hi,
                    heard.c_str(), lost.c_str());
    }
};

// The count from "N frames dropped" in the server's verbose output, -1
// without one.
long frames_dropped(const std::string &err) {
    const size_t at = err.find(" frames dropped");
    if (at == std::string::npos) return -1;
    const size_t num = err.rfind(' ', at - 1);
    return std::stol(err.substr(num + 1, at - num - 1));
}

// Stops the server and finds the notes in its recording: all where they
// were asked for, and the file as long as the run, within 50 ms. The frames
// the server says it dropped (it runs with --verbose), or -1.
long stop_and_find(server &s, const stopwatch &clock, const std::string &f, notes &n) {
    const double stop_asked = clock.s();
    EXPECT_EQ(s.stop(), 0);
    const double stopped = clock.s();
    const wav w = read_wav(f);
    EXPECT_TRUE(w.ok) << "the header describes the file";
    n.find(w.left);
    n.print();
    EXPECT_EQ(n.misplaced, "");
    const double len = double(w.frames) / RATE;
    std::printf("the file holds %.3f s; asked to stop at %.3f s of the file, stopped by %.3f s\n", len,
                stop_asked - n.file_start_hi, stopped - n.file_start_lo);
    EXPECT_GE(len, stop_asked - n.file_start_hi - 0.05);
    EXPECT_LE(len, stopped - n.file_start_lo + 0.05);
    const long dropped = frames_dropped(s.err());
    std::printf("%ld frames dropped\n", dropped);
    return dropped;
}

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
    // The file's start lies between this clock's start and `ready`.
    EXPECT_GE(double(again) / RATE, second - ready - 0.1);
    EXPECT_LE(double(again) / RATE, second + 0.1);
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
    EXPECT_GT(frames_dropped(s.err()), 0) << s.err();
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

// The server's environment with the stalling disk loaded into it.
std::vector<std::string> with_stall(const std::string &plan) {
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + RK6_STALL_LIB, "RK6TEST_STALL=" + plan};
    if (sanitized) { // the sanitizers' runtime then comes second; it works all the same
        const char *had = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (had ? had : "") + ":verify_asan_link_order=0");
    }
    return env;
}

// The writer waits 5 s in one write from 1 s on: the ring fills, what
// finds no room is lost, and every note after the loss is in the file at
// its place; the lost time is silence, and the file is as long as the run.
TEST(Record, StalledWriterKeepsEverySoundInPlace) {
    tmpdir d;
    const std::string f = d.file("out.wav");
    stopwatch clock;
    server s({"--record", f, "--verbose"}, true, true, with_stall("1000:5000"));
    ASSERT_TRUE(s.running());
    conn c(s.sock);
    notes n;
    n.play(c, clock, 0.3, 9.0);
    // The ring holds the first 3 s of the stall; the writer is back by 6 s.
    EXPECT_GT(stop_and_find(s, clock, f, n), RATE) << s.err();
    EXPECT_EQ(n.missing(0, 3.5), 0);
    EXPECT_GT(n.missing(4.5, 5.5), 0) << "nothing was lost";
    EXPECT_EQ(n.missing(6.5, 9.0), 0);
}

// The whole server stops for 0.3 s between two notes (a loaded machine):
// the silent output then catches up on the time it missed, and nothing was
// lost, so nothing is left out or put in: every note stays at its place.
TEST(Record, OutputCatchingUpAfterAHiccupKeepsEverySoundInPlace) {
    tmpdir d;
    const std::string f = d.file("out.wav");
    stopwatch clock;
    server s({"--record", f, "--verbose"});
    ASSERT_TRUE(s.running());
    conn c(s.sock);
    notes n;
    bool stopped_once = false;
    n.play(c, clock, 0.3, 4.0, [&](double t) {
        if (t < 2.0 || stopped_once) return;
        stopped_once = true;
        kill(s.pid, SIGSTOP);
        sleep_ms(300);
        kill(s.pid, SIGCONT);
        sleep_ms(100); // the next note after the output has caught up
    });
    EXPECT_EQ(stop_and_find(s, clock, f, n), 0) << s.err();
    EXPECT_EQ(n.missing(0, 4.0), 0);
}

// The disk fills while notes play and is freed at 4 s: what it could not
// take is silence, and every note after is in the file at its place.
TEST(Record, DiskFullThenFreedKeepsEverySoundInPlace) {
    if (getuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    tmpdir d;
    const std::string mnt = d.file("mnt");
    ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct unmount {
        std::string at;
        ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } u{mnt};
    // 448 KiB left: the output, 172 KiB a second while it runs, fills it
    // in 2.6 s.
    const std::string filler = mnt + "/filler";
    ASSERT_TRUE(write_file(filler, std::string((2048 - 448) * 1024, 'x')));
    const std::string f = mnt + "/out.wav";
    stopwatch clock;
    server s({"--record", f, "--verbose"});
    ASSERT_TRUE(s.running());
    conn c(s.sock);
    notes n;
    bool freed = false;
    n.play(c, clock, 0.3, 8.0, [&](double t) {
        if (t < 4.0 || freed) return;
        freed = ::unlink(filler.c_str()) == 0;
        // The next note once the writer has found room again: a note whose
        // start fell into the hole would be heard only from the hole's end.
        sleep_ms(300);
    });
    EXPECT_TRUE(freed);
    EXPECT_GT(stop_and_find(s, clock, f, n), 0) << s.err();
    EXPECT_EQ(n.missing(0, 2.0), 0);
    EXPECT_GT(n.missing(3.0, 4.0), 0) << "the disk never filled";
    EXPECT_EQ(n.missing(4.2, 8.0), 0);
}

// A file that reaches what a WAV file holds (lowered here to a fraction of
// a second) is closed whole, said once, and the recording goes on in the
// next file: every frame in order across them, none lost.
TEST(Record, AFullFileGoesOnInTheNext) {
    const struct {
        const char *name, *second, *third, *none;
    } cases[] = {{"long.wav", "long.1.wav", "long.2.wav", "long.3.wav"}, {"long", "long.1", "long.2", "long.3"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        tmpdir d;
        const std::string first = d.file(k.name);
        constexpr uint32_t PER_FILE = RATE / 4, BLOCK = RATE / 100;
        constexpr int BLOCKS = 55; // 0.55 s: two files full, the third begun
        std::string err;
        const std::string r = in_child(
            {},
            [&]() -> std::string {
                CHILD_CHECK(record_open(first.c_str(), RATE, PER_FILE));
                // Numbered frames, none of them 0, ahead of the clock (the
                // ring holds them all), so the timeline is theirs alone.
                std::vector<int16_t> block(BLOCK * 2);
                for (int b = 0; b < BLOCKS; b++) {
                    for (uint32_t i = 0; i < BLOCK; i++)
                        block[2 * i] = block[2 * i + 1] = int16_t(1 + b * BLOCK + i);
                    record_push(block.data(), BLOCK);
                }
                record_close();
                return "";
            },
            &err);
        ASSERT_EQ(r, "") << err;
        EXPECT_EQ(err, "rk6d: " + first + " is full (0:00:00.2, the most a WAV file holds); the recording goes on in " +
                           d.file(k.second) + "\n" + "rk6d: " + d.file(k.second) +
                           " is full (0:00:00.2, the most a WAV file holds); the recording goes on in " +
                           d.file(k.third) + "\n");
        std::vector<int16_t> all;
        for (const char *name : {k.name, k.second, k.third}) {
            const wav w = read_wav(d.file(name));
            ASSERT_TRUE(w.ok) << name;
            if (name != k.third) {
                EXPECT_EQ(w.frames, PER_FILE) << name;
            }
            all.insert(all.end(), w.left.begin(), w.left.end());
        }
        EXPECT_FALSE(exists(d.file(k.none)));
        // The first frame comes at the first push, a moment after the start.
        const long from = long(std::find_if(all.begin(), all.end(), [](int16_t v) { return v != 0; }) - all.begin());
        ASSERT_GE(from, 0);
        ASSERT_GE(all.size(), size_t(from) + BLOCKS * BLOCK);
        long wrong = -1;
        for (uint32_t i = 0; i < BLOCKS * BLOCK && wrong < 0; i++)
            if (all[size_t(from) + i] != int16_t(1 + i)) wrong = long(i);
        EXPECT_EQ(wrong, -1) << "frame " << wrong << " of the pushed ones is not in its place";
    }
}

// A second server asked to record to the same file on the same socket is
// refused before it touches the file: status 1, one line, no crash report,
// and the first server's recording goes on with its samples where they were.
TEST(Record, SecondServerLeavesTheFirstOnesRecordingAlone) {
    tmpdir d;
    const std::string f = d.file("out.wav");
    stopwatch clock;
    server s({"--record", f});
    ASSERT_TRUE(s.running());
    conn c(s.sock);
    notes n;
    n.play(c, clock, 0.3, 2.0);
    // What the file holds by now, as its header says.
    const std::string before = read_file(f);
    uint32_t data = 0;
    ASSERT_GE(before.size(), HEAD);
    std::memcpy(&data, before.data() + 40, 4);
    ASSERT_GT(data, uint32_t(RATE));
    for (const char *audio : {"null", "auto"}) {
        SCOPED_TRACE(audio);
        const result second =
            run(RK6D_PATH, {"--headless", "--audio", audio, "--socket", s.sock, "--record", f}, {}, 10000);
        EXPECT_EQ(second.code, 1);
        EXPECT_EQ(second.err, "rk6d: a server is already listening on " + s.sock + "\n");
    }
    n.play(c, clock, 2.5, 4.0);
    stop_and_find(s, clock, f, n);
    EXPECT_EQ(n.missing(0, 4.0), 0);
    const std::string after = read_file(f);
    ASSERT_GE(after.size(), HEAD + data);
    EXPECT_TRUE(after.compare(HEAD, data, before, HEAD, data) == 0) << "the first server's samples changed";
}
