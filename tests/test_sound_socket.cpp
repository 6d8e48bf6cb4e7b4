// Sound requests over the socket of a real rk6d with the null audio device:
// payload checks, stream ownership between clients, the deferred PCM wait
// and its timing, music against PCM, and release on disconnect.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "support/server_fixture.h"

using namespace rk6test;

namespace {

snd_pcm pcm(uint32_t rate, uint16_t channels, uint16_t bits = 16) { return {rate, channels, bits}; }

reply write_pcm(conn &c, uint32_t bytes) {
    const std::vector<uint8_t> data(bytes);
    return c.call(REQ_PCMWRITE, 0, data.data(), bytes);
}

snd_stat pcm_stat(conn &c) {
    reply r = c.call(REQ_PCMSTAT);
    snd_stat st{};
    EXPECT_EQ(r.data.size(), sizeof st);
    if (r.data.size() == sizeof st) std::memcpy(&st, r.data.data(), sizeof st);
    return st;
}

// Seconds until the deferred answer to a PCM wait arrives.
double timed_wait(conn &c, uint32_t mark, int32_t *ret) {
    const int64_t t0 = now_us();
    EXPECT_TRUE(c.send(REQ_PCMWAIT, mark));
    reply r = c.recv(10000);
    EXPECT_TRUE(r.ok);
    *ret = r.ret;
    return double(now_us() - t0) / 1e6;
}

// Waits until the server's log says the idle audio device stopped.
bool device_stopped(const server &s, int count) {
    for (int i = 0; i < 100; i++) {
        const std::string log = s.err();
        int n = 0;
        for (size_t at = log.find("audio device stopped"); at != std::string::npos;
             at = log.find("audio device stopped", at + 1))
            n++;
        if (n >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

} // namespace

TEST(SoundSocket, PcmOpenChecks) {
    server s;
    conn c(s.sock);
    const snd_pcm good = pcm(8000, 2);
    const struct {
        snd_pcm rec;
        uint32_t len;
        int err;
    } cases[] = {
        {good, 7, EFAULT},
        {pcm(8000, 2, 8), 8, EINVAL},
        {pcm(7999, 2), 8, EINVAL},
        {pcm(48001, 2), 8, EINVAL},
        {pcm(8000, 3), 8, EINVAL},
        {pcm(8000, 0), 8, EINVAL},
        {pcm(48000, 1), 8, 0},
        {good, 8, 0},
    };
    for (auto &k : cases) {
        reply r = c.call(REQ_PCMOPEN, 0, &k.rec, k.len);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.ret, k.err ? -1 : 0) << k.rec.rate << "/" << k.rec.channels << "/" << k.rec.bits;
        EXPECT_EQ(r.err, k.err) << k.rec.rate << "/" << k.rec.channels << "/" << k.rec.bits;
    }
}

TEST(SoundSocket, OneStreamOwnerAtATime) {
    server s;
    conn a(s.sock, true, 4242), b(s.sock, true, 4343);
    EXPECT_EQ(b.call(REQ_PCMOWNER).ret, 0) << "nobody holds the output yet";
    ASSERT_EQ(a.call_rec(REQ_PCMOPEN, pcm(8000, 2)).ret, 0);
    reply r = b.call_rec(REQ_PCMOPEN, pcm(8000, 2));
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, EBUSY);
    EXPECT_EQ(b.call(REQ_PCMOWNER).ret, 4242);

    EXPECT_EQ(write_pcm(a, 1001).ret, 1000);
    r = write_pcm(b, 1000);
    EXPECT_EQ(r.err, EINVAL) << "only the owner writes";
    EXPECT_EQ(b.call(REQ_PCMCLOSE).ret, 0) << "a stranger's close is ignored";
    EXPECT_EQ(b.call(REQ_PCMOWNER).ret, 4242);
    r = b.call(REQ_PCMWAIT, 0);
    EXPECT_EQ(r.err, EINVAL) << "only the owner waits";

    // Music is refused while the stream plays.
    const snd_mmcmd mm{1, 1, 3, 0, 1, 440000, 25};
    r = b.call_rec(REQ_MMCMD, mm);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, EBUSY);
    EXPECT_EQ(b.call(REQ_MMCMD, 0, &mm, 15).err, EFAULT);

    // The owner's own reopen restarts the stream empty.
    write_pcm(a, 20000);
    ASSERT_EQ(a.call_rec(REQ_PCMOPEN, pcm(8000, 2)).ret, 0);
    EXPECT_EQ(pcm_stat(b).queued, 0u);

    EXPECT_EQ(a.call(REQ_PCMCLOSE).ret, 0);
    EXPECT_EQ(b.call(REQ_PCMOWNER).ret, 0);
    EXPECT_EQ(b.call(REQ_PCMWAIT, 0).err, EINVAL) << "no stream";
    EXPECT_EQ(b.call_rec(REQ_PCMOPEN, pcm(8000, 2)).ret, 0);
    // Now music is refused for a, and the stream answers a status to anyone.
    EXPECT_EQ(a.call_rec(REQ_MMCMD, mm).err, EBUSY);
    EXPECT_EQ(pcm_stat(a).space, 0x40000u);
}

TEST(SoundSocket, PcmWaitIsDeferredUntilTheRingDrains) {
    server s;
    conn a(s.sock), b(s.sock);
    ASSERT_EQ(a.call_rec(REQ_PCMOPEN, pcm(8000, 2)).ret, 0);
    ASSERT_EQ(write_pcm(a, 64000).ret, 64000); // two seconds

    // Another client is served while a's wait is pending.
    ASSERT_TRUE(a.send(REQ_PCMWAIT, 60000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GT(pcm_stat(b).queued, 60000u) << "the wait is not due yet";
    reply r = a.recv(5000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.ret, 0);
    EXPECT_LE(pcm_stat(b).queued, 60000u);

    // 48000 bytes are 1.5 s at 8000 stereo frames per second.
    int32_t ret1 = -1, ret2 = -1;
    timed_wait(a, 56000, &ret1);
    const double secs = timed_wait(a, 8000, &ret2);
    EXPECT_EQ(ret1, 0);
    EXPECT_EQ(ret2, 0);
    // Either end of the measure may be late on a busy machine (or under a
    // sanitizer); a wrong rate is off by far more.
    EXPECT_NEAR(secs, 1.5, 1.5 * 0.1) << "drain rate off the stream rate";
    std::printf("drained 48000 bytes at 8000 Hz stereo in %.3f s (1.500 s expected)\n", secs);

    // A mark at or above the queue answers at once.
    write_pcm(a, 4000);
    const uint32_t q = pcm_stat(b).queued;
    for (uint32_t mark : {q + 4, 0xFFFFFFFFu}) {
        const int64_t t0 = now_us();
        r = a.call(REQ_PCMWAIT, mark);
        EXPECT_EQ(r.ret, 0);
        EXPECT_LT(now_us() - t0, 50000) << "mark " << mark;
    }
}

TEST(SoundSocket, StreamIsReleasedWhenItsOwnerGoes) {
    server s;
    conn b(s.sock);
    {
        conn a(s.sock);
        ASSERT_EQ(a.call_rec(REQ_PCMOPEN, pcm(8000, 2)).ret, 0);
        write_pcm(a, 64000);
        ASSERT_TRUE(a.send(REQ_PCMWAIT, 0)); // gone while waiting
    }
    int32_t owner = -1;
    for (int i = 0; i < 100 && owner != 0; ++i) {
        owner = b.call(REQ_PCMOWNER).ret;
        if (owner) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(owner, 0);
    EXPECT_EQ(b.call_rec(REQ_PCMOPEN, pcm(8000, 2)).ret, 0);
    EXPECT_EQ(pcm_stat(b).queued, 0u);
    EXPECT_TRUE(s.running());
}

TEST(SoundSocket, ToneAndMusicRows) {
    server s;
    conn c(s.sock, true, 5151);
    const snd_cmd note{1, -15, 89, 255};
    EXPECT_EQ(c.call(REQ_SOUND, 0, &note, 7).err, EFAULT);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(c.call_rec(REQ_SOUND, note).ret, 0) << "note " << i;
    reply r = c.call_rec(REQ_SOUND, note);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, EAGAIN);
    EXPECT_EQ(c.call(REQ_QUIET).ret, 0);
    EXPECT_EQ(c.call_rec(REQ_SOUND, note).ret, 0) << "quiet emptied the queue";

    const uint8_t env[14] = {1, 0x81, 0, 0, 0, 0, 0, 0, 10, 0xFB, 0, 0xF6, 100, 80};
    EXPECT_EQ(c.call(REQ_ENVELOPE, 0, env, 13).err, EFAULT);
    EXPECT_EQ(c.call(REQ_ENVELOPE, 0, env, 14).ret, 0);
    const uint8_t bad_env[14] = {17};
    EXPECT_EQ(c.call(REQ_ENVELOPE, 0, bad_env, 14).ret, 0) << "ignored, not refused";

    const snd_mmcmd mm{1, 1, 3, 0, 1, 440000, 25};
    EXPECT_EQ(c.call_rec(REQ_MMCMD, mm).ret, 0);
    EXPECT_EQ(c.call(REQ_PCMOWNER).ret, 5151);
    conn other(s.sock);
    EXPECT_EQ(other.call_rec(REQ_PCMOPEN, pcm(8000, 2)).err, EBUSY) << "music holds the output";
    EXPECT_EQ(c.call(REQ_MMSTOP).ret, 0);
    EXPECT_EQ(c.call(REQ_PCMOWNER).ret, 0);
    EXPECT_EQ(other.call_rec(REQ_PCMOPEN, pcm(8000, 2)).ret, 0);
}

// After 3 s with nothing to play the device stops; the next request that
// makes sound starts it, and sound keeps time as before: queued notes play
// out and free their queue, a PCM stream drains at its rate.
TEST(SoundSocket, IdleDeviceStopsAndSoundStartsItAgain) {
    server s({"--verbose"});
    conn c(s.sock);
    ASSERT_TRUE(device_stopped(s, 1)) << s.err();

    // Tone channel 1's queue holds 8 notes of 0.1 s (and one may be playing).
    const snd_cmd note{1, -15, 89, 2};
    int queued = 0;
    while (queued < 20 && c.call_rec(REQ_SOUND, note).ret == 0) queued++;
    EXPECT_GE(queued, 8);
    EXPECT_LE(queued, 9);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(c.call_rec(REQ_SOUND, note).ret, 0) << "the notes did not play";
    EXPECT_NE(s.err().find("audio device started"), std::string::npos);

    ASSERT_TRUE(device_stopped(s, 2)) << s.err();
    ASSERT_EQ(c.call_rec(REQ_PCMOPEN, pcm(8000, 2)).ret, 0);
    ASSERT_EQ(write_pcm(c, 16000).ret, 16000); // half a second
    int32_t ret = -1;
    const double secs = timed_wait(c, 0, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_NEAR(secs, 0.5, 0.1) << "the stream did not drain at its rate";
    EXPECT_EQ(c.call(REQ_PCMCLOSE).ret, 0);
}
