// A client that pauses inside a request, trickles it byte by byte or reads
// its replies slowly keeps its connection and costs the others nothing; one
// that never reads its replies is closed once they pass the cap. Meanwhile a
// second client's probes keep being answered at once.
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
