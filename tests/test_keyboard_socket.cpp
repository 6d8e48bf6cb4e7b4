// The keyboard over the socket: injected keys reach the keyboard channel,
// bytes typed before a claim wait for it, the newest claimant wins, a
// claimant that never reads costs nothing, and the keyboard and network
// requests.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "netinfo.h"
#include "support/server_fixture.h"

using namespace rk6test;

namespace {

// Tests a running server through its socket. Each test starts a server of its own and injects
// window key codes as presses and releases over one connection, ctl. What was typed comes back as
// bytes on a separate connection from claim_keyboard, so the order of claims and taps decides who
// receives what. The remaining tests look at the same keys through the key state request, the
// layout request and the server's log, and the last one checks the network request.
constexpr int K_A = 65, K_Z = 90, K_LSHIFT = 340, K_F5 = 294, K_CAPS = 280;

std::string text(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// Waits for the server's reply, so injections made one after another are handled in that order.
// True needs both an answered request and a return value of 0.
bool inject(conn &c, int key, int pressed) {
    rk6_inject in{key, pressed, 0};
    reply r = c.call(REQ_INJECT, 0, &in, sizeof in);
    return r.ok && r.ret == 0;
}

bool tap(conn &c, int key) { return inject(c, key, 1) && inject(c, key, 0); }

kbd_down keydown(conn &c) {
    kbd_down d{};
    reply r = c.call(REQ_KBDDOWN);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data.size(), sizeof d);
    // A reply of the wrong size is recorded as a failure and never copied; the caller then gets
    // the zeroed struct.
    if (r.data.size() == sizeof d) std::memcpy(&d, r.data.data(), sizeof d);
    return d;
}

TEST(KeyboardSocket, InjectedKeysArriveAtTheChannel) {
    server s;
    conn ctl(s.sock);
    conn k = claim_keyboard(s.sock, ctl);
    ASSERT_TRUE(inject(ctl, K_LSHIFT, 1));
    ASSERT_TRUE(tap(ctl, K_A));
    ASSERT_TRUE(tap(ctl, K_F5));
    ASSERT_TRUE(inject(ctl, K_LSHIFT, 0));
    ASSERT_TRUE(tap(ctl, K_A));
    // Shift turns a into A and adds the ;2 to the F5 sequence. Releases, and Shift itself, add no
    // bytes.
    EXPECT_EQ(text(k.read_some(300)), "A\033[15;2~a");
}

TEST(KeyboardSocket, BytesBeforeAnyClaimGoToTheFirstClaimant) {
    server s;
    conn ctl(s.sock);
    // 70 keys typed with nobody listening: the first 64 are kept.
    std::string typed;
    // One byte per tap, wrapping after z. Keeping the first 64 means the text ends at i = 63, an l
    // (63 % 26 = 11); a ring that dropped the oldest would start at i = 6, with g.
    for (int i = 0; i < 70; i++) {
        int key = K_A + i % 26;
        ASSERT_TRUE(tap(ctl, key));
        typed.push_back(static_cast<char>('a' + i % 26));
    }
    conn k = claim_keyboard(s.sock, ctl);
    EXPECT_EQ(text(k.read_some(300)), typed.substr(0, 64));
    // The ring was handed over whole: a second claimant gets nothing old.
    conn k2 = claim_keyboard(s.sock, ctl);
    EXPECT_TRUE(k2.read_some(100).empty());
}

TEST(KeyboardSocket, NewestClaimWinsAndFallsBack) {
    server s;
    conn ctl(s.sock);
    conn older = claim_keyboard(s.sock, ctl);
    {
        // The inner scope ends this connection before Z is typed, which hands the keyboard back to
        // the older claimant.
        conn newer = claim_keyboard(s.sock, ctl);
        ASSERT_TRUE(tap(ctl, K_A));
        EXPECT_EQ(text(newer.read_some(200)), "a");
        EXPECT_TRUE(older.read_some(100).empty());
    }
    ASSERT_TRUE(ctl.call(REQ_PROBE).ok); // the server has seen the newer one go
    ASSERT_TRUE(tap(ctl, K_Z));
    EXPECT_EQ(text(older.read_some(200)), "z");
}

TEST(KeyboardSocket, ClaimantThatNeverReadsDoesNotSlowTheServer) {
    server s;
    conn ctl(s.sock);
    conn sleeper = claim_keyboard(s.sock, ctl);
    // Pipelined presses and releases of F5, 5 bytes per press, far more than
    // the channel's socket takes.
    const int presses = 6000;
    const rk6_inject down{K_F5, 1, 0}, up{K_F5, 0, 0};
    for (int done = 0; done < presses;) {
        int batch = std::min(50, presses - done); // replies must fit ctl's socket
        for (int i = 0; i < batch; i++) {
            ASSERT_TRUE(ctl.send(REQ_INJECT, 0, &down, sizeof down));
            ASSERT_TRUE(ctl.send(REQ_INJECT, 0, &up, sizeof up));
        }
        // Two replies per press, so i / 2 names the press: replies 0 and 1 belong to the first of
        // the batch.
        for (int i = 0; i < 2 * batch; i++) ASSERT_TRUE(ctl.recv().ok) << "inject " << done + i / 2;
        done += batch;
    }
    // FIONREAD counts the bytes waiting unread. Had nothing been dropped, it would be 6000 * 5 =
    // 30000.
    int queued = 0;
    ASSERT_EQ(ioctl(sleeper.fd, FIONREAD, &queued), 0);
    EXPECT_GT(queued, 0);
    EXPECT_LT(queued, presses * 5) << "the channel should have filled and dropped bytes";
    // Round trips of another client stay fast while the channel is full.
    conn other(s.sock);
    int64_t worst = 0;
    for (int i = 0; i < 100; i++) {
        // Tapped before the clock starts, so each probe is timed just after another key met the
        // full channel.
        ASSERT_TRUE(tap(ctl, K_F5));
        int64_t t0 = now_us();
        ASSERT_TRUE(other.call(REQ_PROBE).ok);
        worst = std::max(worst, now_us() - t0);
    }
    EXPECT_LT(worst, 200000) << "microseconds";
    // The sleeper is still the owner: once it reads, it gets what came after.
    sleeper.read_some(200, 1u << 20);
    // The backlog has been read and discarded, so the a must come alone.
    ASSERT_TRUE(tap(ctl, K_A));
    EXPECT_EQ(text(sleeper.read_some(200)), "a");
    EXPECT_TRUE(s.running());
}

TEST(KeyboardSocket, KeyStateWhileKeysAreHeld) {
    server s;
    conn ctl(s.sock);
    kbd_down d = keydown(ctl);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.locks, 2) << "Num Lock on at start";
    ASSERT_TRUE(tap(ctl, K_CAPS));
    ASSERT_TRUE(inject(ctl, K_LSHIFT, 1));
    ASSERT_TRUE(inject(ctl, K_A, 1));
    ASSERT_TRUE(inject(ctl, K_A + 1, 1));
    d = keydown(ctl);
    // Three keys are down but Shift counts only in mods. The newest key comes first, so b precedes
    // a.
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(d.key[0], 'b') << "Shift and Caps Lock cancel";
    EXPECT_EQ(d.key[1], 'a');
    EXPECT_EQ(d.key[2] | d.key[3] | d.key[4] | d.key[5], 0);
    EXPECT_EQ(d.mods, 0x08) << "left Shift in the Rookwell's bit order";
    // Caps Lock adds 1 to the 2 of Num Lock, and stays on after its key is released.
    EXPECT_EQ(d.locks, 3);
    EXPECT_EQ(d.pad | d.pad2[0] | d.pad2[1], 0);
    ASSERT_TRUE(inject(ctl, K_A, 0));
    ASSERT_TRUE(inject(ctl, K_A + 1, 0));
    ASSERT_TRUE(inject(ctl, K_LSHIFT, 0));
    d = keydown(ctl);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.mods, 0);
}

TEST(KeyboardSocket, LayoutRequestAndOption) {
    server s;
    conn ctl(s.sock);
    conn k = claim_keyboard(s.sock, ctl);
    reply r = ctl.call(REQ_KBDLAYOUT, 0, "de", 2);
    EXPECT_EQ(r.ret, 0);
    // The key is named by its US position, where a German layout has y.
    ASSERT_TRUE(tap(ctl, K_Z));
    EXPECT_EQ(text(k.read_some(200)), "y");
    r = ctl.call(REQ_KBDLAYOUT, 0, "xx", 2);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, 22);
    // A single byte is too short for a name and gives 14, while two bytes that name no layout give
    // 22.
    r = ctl.call(REQ_KBDLAYOUT, 0, "U", 1);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.err, 14);
    r = ctl.call(REQ_KBDLAYOUT, 0, "u\0", 2);
    EXPECT_EQ(r.err, 22) << "a one-letter name";
    ASSERT_TRUE(tap(ctl, K_Z));
    EXPECT_EQ(text(k.read_some(200)), "y") << "refusals leave the layout";
    // Just the first two bytes count, in lower case too, so the trailing XYZ does no harm.
    r = ctl.call(REQ_KBDLAYOUT, 0, "usXYZ", 5);
    EXPECT_EQ(r.ret, 0);
    ASSERT_TRUE(tap(ctl, K_Z));
    EXPECT_EQ(text(k.read_some(200)), "z");

    // The option sets the layout from the start, with no request; the US A position gives q in
    // French.
    server fr({"--keymap", "fr"});
    conn ctl2(fr.sock);
    conn k2 = claim_keyboard(fr.sock, ctl2);
    ASSERT_TRUE(tap(ctl2, K_A));
    EXPECT_EQ(text(k2.read_some(200)), "q");
}

TEST(KeyboardSocket, KeyLogLines) {
    server s({"--keylog"});
    conn ctl(s.sock);
    ASSERT_TRUE(tap(ctl, K_A));
    ASSERT_TRUE(inject(ctl, 257, 1));
    std::string err = s.err();
    // One search string for all five lines, so they must be adjacent and in this order. The bytes
    // are logged although nobody has claimed the keyboard.
    EXPECT_NE(err.find("kbd: inject 65 down usage 0x04\n"
                       "kbd: -> 0x61 'a'\n"
                       "kbd: inject 65 up usage 0x04\n"
                       "kbd: inject 257 down usage 0x28\n"
                       "kbd: -> 0x0a\n"),
              std::string::npos)
        << err;
}

TEST(KeyboardSocket, NetworkStatusMatchesTheHost) {
    server s;
    conn ctl(s.sock);
    reply r = ctl.call(REQ_NETSTATUS);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.ret, 0);
    ASSERT_EQ(r.data.size(), sizeof(net_status));
    net_status here;
    netinfo_status(&here);
    EXPECT_EQ(0, std::memcmp(r.data.data(), &here, sizeof here));
    // The comparison alone would pass if netinfo_status and the server were wrong in the same way,
    // so two bytes are also held to fixed values.
    EXPECT_EQ(r.data[0], 1);
    EXPECT_EQ(r.data[1], 1);
}

} // namespace
