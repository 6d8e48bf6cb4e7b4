// A client that stops half-way through a request, or stops reading its
// replies, is cut off after a second without progress; everyone else keeps
// being served, and a slow but steady client is never cut off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/server_fixture.h"

using namespace rk6test;

namespace {

constexpr int64_t stall_us = 1000000;
constexpr int64_t frame_us = 16800;

// Round trips on a second connection for `for_us`; returns the worst one.
int64_t worst_round_trip(const std::string &sock, int64_t for_us, int *answered) {
    conn probe(sock);
    int64_t worst = 0;
    int64_t end = now_us() + for_us;
    *answered = 0;
    while (now_us() < end) {
        int64_t t0 = now_us();
        reply r = probe.call(REQ_PROBE, 0, nullptr, 0, 5000);
        if (!r.ok) return -1;
        worst = std::max(worst, now_us() - t0);
        ++*answered;
        usleep(2000);
    }
    return worst;
}

} // namespace

TEST(Stall, HalfSentRequestIsCutOff) {
    server s;
    conn stalled(s.sock);
    rk6_req h{100, REQ_RESERVED67, 0, 0};
    ASSERT_TRUE(stalled.send_raw(&h, sizeof h));
    uint8_t ten[10] = {};
    ASSERT_TRUE(stalled.send_raw(ten, sizeof ten));
    int answered = 0;
    int64_t worst = worst_round_trip(s.sock, 2 * stall_us, &answered);
    EXPECT_GE(worst, 0) << "probe lost";
    EXPECT_LE(worst, stall_us + frame_us + 100000);
    EXPECT_GT(answered, 50);
    EXPECT_TRUE(stalled.closed_by_server(100));
    EXPECT_TRUE(s.running());
}

TEST(Stall, ClientThatNeverReadsItsRepliesIsCutOff) {
    server s;
    conn greedy(s.sock);
    ASSERT_EQ(greedy.call(REQ_SETMODE, 1).ret, 0); // a mode with 40960 bytes of display memory
    rk6w_blit b{0, 40960};
    reply first = greedy.call_rec(REQ_BLITREAD, b);
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.data.size(), 40960u);
    std::thread writer([&] {
        for (int i = 0; i < 50; i++)
            if (!greedy.send(REQ_BLITREAD, 0, &b, sizeof b)) break;
    });
    int answered = 0;
    int64_t worst = worst_round_trip(s.sock, 3 * stall_us, &answered);
    writer.join();
    EXPECT_GE(worst, 0) << "probe lost";
    EXPECT_LE(worst, stall_us + frame_us + 100000);
    EXPECT_TRUE(greedy.closed_by_server(1000));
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

TEST(Stall, FrameTickResumesWithOneTickThenThePeriod) {
    server s;
    conn waiter(s.sock);
    conn stalled(s.sock);
    ASSERT_TRUE(waiter.call(REQ_VSYNC).ok);
    // The loop stalls on the half-sent request until it cuts the client off.
    rk6_req h{100, REQ_RESERVED67, 0, 0};
    ASSERT_TRUE(stalled.send_raw(&h, sizeof h));
    usleep(20000);
    ASSERT_TRUE(waiter.send(REQ_VSYNC));
    reply r = waiter.recv(3000);
    ASSERT_TRUE(r.ok);
    int64_t t0 = now_us();
    ASSERT_TRUE(waiter.call(REQ_VSYNC).ok);
    int64_t gap = now_us() - t0;
    EXPECT_GT(gap, 8000) << "missed ticks were run back to back";
    EXPECT_LT(gap, frame_us + 8000);
}
