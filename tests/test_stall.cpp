// A client that pauses inside a request, trickles it byte by byte or reads
// its replies slowly keeps its connection and costs the others nothing; one
// that never reads its replies is closed once they pass the cap. Meanwhile a
// second client's probes keep being answered at once. Screenshots, asked for
// eight at a time or written as the snapshot each time a client goes, hold
// no one else up by a frame; screenshots asked for and never read hold
// little memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "support/server_fixture.h"

using namespace rk6test;

namespace {

// A sanitizer build's server runs many times slower; its bounds are wider.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t slowdown = 10;
#else
constexpr int64_t slowdown = 1;
#endif

// Round trips of REQ_PROBE on a connection of its own, every 2 ms, from a
// thread, until the prober goes out of scope or stop() is called.
struct prober {
    std::vector<int64_t> trips;
    bool lost = false;
    std::atomic<bool> done{false};
    std::thread thr;

    explicit prober(const std::string &sock)
        : thr([this, sock] {
              conn probe(sock);
              while (!done) {
                  const int64_t t0 = now_us();
                  if (!probe.call(REQ_PROBE, 0, nullptr, 0, 5000).ok) {
                      lost = true;
                      return;
                  }
                  trips.push_back(now_us() - t0);
                  usleep(2000);
              }
          }) {}
    ~prober() { stop(); }
    void stop() {
        done = true;
        if (thr.joinable()) thr.join();
    }
    // A server held up by the other client would keep most probes waiting
    // (for the pause, for each trickled byte, for ever on a full socket); a
    // loaded machine delays a few of them. So the median must stay short,
    // and no probe may wait anywhere near a second.
    void expect_prompt(const char *what) {
        stop();
        ASSERT_FALSE(lost) << what << ": probe lost";
        ASSERT_GT(trips.size(), 20u) << what;
        std::vector<int64_t> s = trips;
        std::sort(s.begin(), s.end());
        const int64_t median = s[s.size() / 2], p99 = s[s.size() * 99 / 100], worst = s.back();
        std::printf("%s: %zu probes, median %lld us, 99th percentile %lld us, worst %lld us\n", what, s.size(),
                    static_cast<long long>(median), static_cast<long long>(p99), static_cast<long long>(worst));
        EXPECT_LT(median, 25000 * slowdown) << what << ": median of " << s.size() << " probes";
        EXPECT_LT(worst, 900000) << what << ": worst probe";
    }
    int64_t p99() const {
        std::vector<int64_t> s = trips;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[s.size() * 99 / 100];
    }
    // No client holds up another by more than a frame: of the probes, all
    // but one in a hundred are answered within one frame period of those
    // of `quiet`, a prober of a server of its own with nothing else to do,
    // run at the same time on the same machine (whose load delays both).
    // A sanitizer build's server makes pictures many times slower than a
    // frame: there the figures are only shown.
    void expect_within_a_frame(const char *what, prober &quiet) {
        quiet.stop();
        expect_prompt(what);
        const int64_t ours = p99(), alone = quiet.p99();
        std::printf("%s: 99th percentile %lld us, %lld us beside a server with nothing else to do\n", what,
                    static_cast<long long>(ours), static_cast<long long>(alone));
        if (!sanitized) {
            EXPECT_LT(ours, alone + 16800) << what << ": 99th percentile";
        }
    }
};

// The snapshot as a PNG at --scale 4 takes longer than a frame to write;
// a sanitizer build's server takes seconds, and writes a smaller one.
const char *const snapshot_scale = sanitized ? "1" : "4";

// A client that keeps eight requests for a new picture in flight, asking
// again as each first piece comes, until stopped.
struct shooter {
    std::atomic<bool> done{false};
    std::atomic<int> pictures{0};
    bool lost = false;
    std::thread thr;

    explicit shooter(const std::string &sock)
        : thr([this, sock] {
              conn c(sock);
              for (int i = 0; i < 8; i++) lost |= !c.send(REQ_SHOT, 0);
              while (!done && !lost) {
                  const reply r = c.recv(5000);
                  lost = !r.ok || r.ret <= 0 || !c.send(REQ_SHOT, 0);
                  pictures++;
              }
          }) {}
    ~shooter() { stop(); }
    void stop() {
        done = true;
        if (thr.joinable()) thr.join();
    }
};

// REQ_RECTS with n rectangles and no colours, header included.
std::vector<uint8_t> rects_request(uint16_t n) {
    const rk6w_batch b{n, 0, 0, 0};
    const uint32_t len = uint32_t(sizeof b + n * sizeof(gfx_rc));
    const rk6_req h{len, REQ_RECTS, 0, 0};
    std::vector<uint8_t> bytes(sizeof h + len);
    std::memcpy(bytes.data(), &h, sizeof h);
    std::memcpy(bytes.data() + sizeof h, &b, sizeof b);
    for (uint16_t i = 0; i < n; ++i) {
        const gfx_rc r{int16_t(i % 100), int16_t(i % 50), int16_t(i % 100 + 20), int16_t(i % 50 + 10)};
        std::memcpy(bytes.data() + sizeof h + sizeof b + i * sizeof r, &r, sizeof r);
    }
    return bytes;
}

} // namespace

TEST(Stall, ClientPausedHalfWayThroughARequestIsAnsweredAndStays) {
    server s;
    conn paused(s.sock);
    ASSERT_EQ(paused.call(REQ_SETMODE, 1).ret, 0);
    const auto req = rects_request(1000);
    const size_t half = req.size() / 2;
    prober p(s.sock);
    ASSERT_TRUE(paused.send_raw(req.data(), half));
    usleep(3000000); // a program stopped in a debugger
    ASSERT_TRUE(paused.send_raw(req.data() + half, req.size() - half));
    const reply r = paused.recv(3000);
    p.expect_prompt("paused request");
    ASSERT_TRUE(r.ok) << "the paused client was cut off";
    EXPECT_EQ(r.ret, 0);
    EXPECT_TRUE(paused.call(REQ_PROBE).ok);
}

TEST(Stall, RequestTrickledByteByByteIsAnswered) {
    server s;
    conn slow(s.sock);
    const gfx_rect rect{1, 2, 30, 40};
    const rk6_req h{sizeof rect, REQ_RECT, 0, 0};
    uint8_t bytes[sizeof h + sizeof rect];
    static_assert(sizeof bytes == 20);
    std::memcpy(bytes, &h, sizeof h);
    std::memcpy(bytes + sizeof h, &rect, sizeof rect);
    prober p(s.sock);
    for (uint8_t b : bytes) {
        ASSERT_TRUE(slow.send_raw(&b, 1));
        usleep(150000);
    }
    const reply r = slow.recv(3000);
    p.expect_prompt("trickled request");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.ret, 0);
}

TEST(Stall, ClientThatNeverReadsItsRepliesIsClosedAtTheCap) {
    server s;
    conn greedy(s.sock);
    ASSERT_EQ(greedy.call(REQ_SETMODE, 1).ret, 0); // a mode with 40960 bytes of display memory
    const rk6w_blit b{0, 40960};
    // 8 MiB of replies is 205 of these, plus what the socket buffers hold.
    prober p(s.sock);
    int sent = 0;
    while (sent < 1000 && greedy.send(REQ_BLITREAD, 0, &b, sizeof b)) ++sent;
    EXPECT_LT(sent, 1000) << "still accepting requests past the cap";
    EXPECT_GT(sent, 200) << "closed before the cap";
    EXPECT_TRUE(greedy.closed_by_server(3000));
    usleep(300000); // the others go on after it
    p.expect_prompt("client that never reads");
    EXPECT_TRUE(s.running());
}

TEST(Stall, SlowButSteadyLargeRequestIsServed) {
    server s;
    conn c(s.sock);
    snd_pcm fmt{44100, 2, 16};
    ASSERT_EQ(c.call_rec(REQ_PCMOPEN, fmt).ret, 0);
    const uint32_t total = 0x100000;
    std::vector<uint8_t> pcm(total, 0);
    rk6_req h{total, REQ_PCMWRITE, 0, 0};
    ASSERT_TRUE(c.send_raw(&h, sizeof h));
    for (int i = 0; i < 10; i++) {
        uint32_t piece = total / 10 + (i == 9 ? total % 10 : 0);
        ASSERT_TRUE(c.send_raw(pcm.data() + i * (total / 10), piece));
        usleep(100000);
    }
    reply r = c.recv(3000);
    ASSERT_TRUE(r.ok) << "slow sender was cut off";
    EXPECT_GE(r.ret, 0);
    EXPECT_TRUE(c.call(REQ_PROBE).ok);
}

TEST(Stall, EightScreenshotsInFlightHoldNoOneUpByAFrame) {
    // Each first piece was a whole picture made and converted on the loop,
    // 30 ms or more at --scale 4.
    server s({"--scale", "4"}), quiet({"--scale", "4"});
    shooter shots(s.sock);
    prober p(s.sock), alone(quiet.sock);
    usleep(2000000);
    p.expect_within_a_frame("beside eight screenshots in flight", alone);
    shots.stop();
    EXPECT_FALSE(shots.lost);
    EXPECT_GT(shots.pictures.load(), sanitized ? 0 : 20);
}

TEST(Stall, SnapshotsOfClientsGoingHoldNoOneUpByAFrame) {
    // A client that connects and goes in a loop: each time the picture at
    // --scale 4 is written as a PNG, which takes longer than a frame, off
    // the loop. Each time it comes again it waits for the picture it left
    // (below); the client already there does not.
    tmpdir dir;
    const std::string snap = dir.file("shot.png");
    server w({"--scale", snapshot_scale, "--snapshot", snap}), quiet({"--scale", snapshot_scale});
    std::atomic<bool> done{false};
    std::atomic<int> visits{0};
    std::thread visitor([&] {
        while (!done) {
            conn c(w.sock);
            if (!c.call(REQ_PROBE).ok) return;
            visits++;
        }
    });
    prober p(w.sock), alone(quiet.sock);
    usleep(2000000);
    p.expect_within_a_frame("beside a client coming and going", alone);
    done = true;
    visitor.join();
    EXPECT_GT(visits.load(), sanitized ? 0 : 3);
    // The last client's picture is in the file when the server has gone.
    EXPECT_EQ(w.stop(), 0);
    picture pic;
    EXPECT_TRUE(read_picture(snap, pic));
    EXPECT_EQ(pic.w, sanitized ? 640 : 2560);
    EXPECT_EQ(pic.h, sanitized ? 480 : 1920);
}

TEST(Stall, SnapshotIsInTheFileBeforeTheNextClientIsServed) {
    // The file is written off the loop, yet a client that comes after
    // another went finds that one's picture in the file, as when it was
    // written before anything else was done.
    tmpdir dir;
    const std::string snap = dir.file("shot.png");
    server s({"--scale", snapshot_scale, "--snapshot", snap});
    constexpr int wait_ms = 30000; // for the file before, in a sanitizer build
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        {
            conn painter(s.sock);
            const uint32_t colour = i % 2 ? 0xFFFFFF : 0;
            ASSERT_EQ(painter.call(REQ_COLOUR, colour, nullptr, 0, wait_ms).ret, i % 2);
            const gfx_rect all{0, 0, 639, 479};
            ASSERT_EQ(painter.call(REQ_RECT, 0, &all, sizeof all, wait_ms).ret, 0);
        }
        conn next(s.sock);
        ASSERT_TRUE(next.call(REQ_PROBE, 0, nullptr, 0, wait_ms).ok);
        picture p;
        ASSERT_TRUE(read_picture(snap, p));
        EXPECT_EQ(p.at(p.w / 2, p.h / 2), i % 2 ? 0xB6B6AAu : 0u);
    }
}

TEST(Stall, ScreenshotsNeverReadHoldLittleMemory) {
    // 31 clients each ask for seven pictures, each of a different moment,
    // and read nothing. Each may hold one unfinished picture and one piece;
    // they held every picture whole and every first piece, 700 MB at
    // --scale 4.
    server s({"--scale", "4"});
    conn painter(s.sock);
    ASSERT_TRUE(painter.call(REQ_PROBE).ok);
    const long before = proc_status_kib(s.pid, "VmRSS");
    std::vector<conn> takers;
    for (int i = 0; i < 31; i++) {
        ASSERT_EQ(painter.call(REQ_COLOUR, 0xFFFFFF).ret, 1);
        ASSERT_EQ(painter.call(REQ_PLOT, static_cast<uint32_t>(i * 8 | 100 << 10)).ret, 0);
        takers.emplace_back(s.sock);
        for (int k = 0; k < 7; k++) ASSERT_TRUE(takers.back().send(REQ_SHOT, 0));
        // Two ticks: the taker has its picture before the next is drawn.
        ASSERT_TRUE(painter.call(REQ_VSYNC).ok);
        ASSERT_TRUE(painter.call(REQ_VSYNC).ok);
    }
    const long after = proc_status_kib(s.pid, "VmRSS");
    std::printf("server memory %ld KiB before, %ld KiB with %zu clients that read nothing\n", before, after,
                takers.size());
    if (!sanitized) {
        EXPECT_LT(after - before, 100 * 1024);
    }
    EXPECT_TRUE(painter.call(REQ_PROBE).ok);
    // They are still served once they read.
    const reply r = takers.front().recv(3000);
    EXPECT_TRUE(r.ok);
    EXPECT_GT(r.ret, 0);
}
