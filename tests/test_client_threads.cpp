// The client library called from several threads at once against a real
// rk6d. Each device on a thread of its own: a sound thread writes PCM and
// waits for the queue to drain while a display thread plots, reads pixels
// back and waits for vsync, two threads allocate, fill and free memory blocks
// (one table for the process), and two more ask for answers that come back
// as reply data (the probe, font geometry and font copies). Then two threads
// share one descriptor, and it is closed under them. Every answer must be
// the one asked for. Last, calls that wait for their turn on a descriptor
// closed under them, while its number goes to new files.
//
// RK6_THREADS_SECONDS sets how long each mix runs (default 3).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rk6.h"
#include "support/server_fixture.h"
#include "transport.h"

using namespace rk6test;

namespace {

// One round of a thread's work: "" or what went wrong.
using round_fn = std::function<std::string()>;

struct outcome {
    std::string fail;
    long rounds = 0;
};

int64_t run_us() {
    const char *v = std::getenv("RK6_THREADS_SECONDS");
    return (v && *v ? std::atoi(v) : 3) * int64_t{1000000};
}

// Runs each thread's rounds until the time is up or the thread's first
// failure.
std::vector<outcome> run_together(const std::vector<round_fn> &fns, int64_t us) {
    std::vector<outcome> out(fns.size());
    std::vector<std::thread> ts;
    const int64_t end = now_us() + us;
    for (size_t i = 0; i < fns.size(); i++)
        ts.emplace_back([&, i] {
            while (now_us() < end) {
                out[i].fail = fns[i]();
                if (!out[i].fail.empty()) return;
                out[i].rounds++;
            }
        });
    for (auto &t : ts) t.join();
    return out;
}

std::string say(const char *what, long got, long want) {
    return std::string(what) + ": got " + std::to_string(got) + ", want " + std::to_string(want) + " (errno " +
           std::strerror(errno) + ")";
}

unsigned long xy(unsigned x, unsigned y) { return x | y << 10; }

struct geometry {
    gfx_fontinfo info;
    uint32_t bytes; // size of the font copy, header included
};

// Every font's geometry, asked once before the threads start.
std::vector<geometry> fonts_of(int fd) {
    std::vector<geometry> v;
    gfx_fontinfo fi{};
    if (rk6_sys_ioctl(fd, GFXIOC_FONTINFO, &fi) != 0) return v;
    for (unsigned f = 0; f < fi.nfonts; f++) {
        geometry g{};
        g.info.font = static_cast<uint8_t>(f);
        if (rk6_sys_ioctl(fd, GFXIOC_FONTINFO, &g.info) != 0) return {};
        g.bytes = g.info.width ? g.info.width * g.info.height / 8u * g.info.count + 4 : 0;
        v.push_back(g);
    }
    return v;
}

std::string check_probe(int fd) {
    uint32_t v = 0;
    const int r = rk6_sys_ioctl(fd, SYSIOC_PROBE, &v);
    if (r != 0) return say("probe result", r, 0);
    return v == 3 ? "" : say("probe", v, 3);
}

std::string check_fontinfo(int fd, const geometry &want) {
    gfx_fontinfo fi{};
    fi.font = want.info.font;
    const int r = rk6_sys_ioctl(fd, GFXIOC_FONTINFO, &fi);
    if (r != 0) return say("fontinfo result", r, 0);
    if (std::memcmp(&fi, &want.info, sizeof fi) != 0)
        return "font " + std::to_string(want.info.font) + ": got geometry of font " + std::to_string(fi.font) +
               " (" + std::to_string(fi.width) + "x" + std::to_string(fi.height) + ")";
    return "";
}

// The font's copy below 4 GiB: its size and its header's geometry.
std::string check_fontaddr(int fd, const geometry &want) {
    gfx_fontaddr fa{};
    fa.font = want.info.font;
    const int r = rk6_sys_ioctl(fd, GFXIOC_FONTADDR, &fa);
    if (r != 0) return say("fontaddr result", r, 0);
    if (fa.bytes != want.bytes) return say("font copy bytes", fa.bytes, want.bytes);
    if (!want.bytes) return fa.addr == 0 ? "" : "a font without data has an address";
    const auto *head = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(fa.addr));
    if (!head || head[0] != want.info.width || head[1] != want.info.height || head[2] != want.info.first)
        return "font " + std::to_string(want.info.font) + ": its copy has another font's header";
    return "";
}

// The answers of one server: an open display, its fonts and three colours
// that read back exactly.
struct rig {
    server srv;
    int fd = -1; // kept open, so the version check is behind us
    std::vector<geometry> fonts;
    rig() {
        if (!srv.running()) return;
        setenv("RK6_SOCKET", srv.sock.c_str(), 1);
        setenv("RK6_AUTOSTART", "0", 1);
        fd = rk6_sys_open();
        uint32_t mode = 7; // 320 x 240, 16 colours
        if (fd < 0 || rk6_sys_ioctl(fd, GFXIOC_SETMODE, &mode) != 0) return;
        fonts = fonts_of(fd);
    }
    ~rig() {
        if (fd >= 0) rk6_sys_close(fd);
    }
};

constexpr uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF};

// Opens a device for one thread; the descriptor is closed with it.
struct device {
    int fd = rk6_sys_open();
    ~device() {
        if (fd >= 0) rk6_sys_close(fd);
    }
};

// Blocks of random sizes, filled with a pattern of their own, checked and
// freed a few rounds later.
struct block_user {
    int fd;
    uint8_t tag;
    struct held {
        uint32_t addr, size;
        uint8_t fill;
    };
    std::vector<held> held_blocks;
    uint32_t seed;

    std::string round() {
        seed = seed * 1103515245u + 12345u;
        mem_block b{1 + (seed >> 8) % 65536, 0};
        if (rk6_sys_ioctl(fd, MEMIOC_ALLOC, &b) != 0) return say("alloc", -1, 0);
        const auto fill = static_cast<uint8_t>(tag ^ seed);
        std::memset(reinterpret_cast<void *>(static_cast<uintptr_t>(b.addr)), fill, b.size);
        held_blocks.push_back({b.addr, b.size, fill});
        mem_info mi{};
        if (rk6_sys_ioctl(fd, MEMIOC_INFO, &mi) != 0 || mi.total != 0x800000) return "memory info";
        if (held_blocks.size() < 4) return "";
        return drop_oldest();
    }
    std::string drop_oldest() {
        const held h = held_blocks.front();
        held_blocks.erase(held_blocks.begin());
        const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(h.addr));
        for (uint32_t i = 0; i < h.size; i++)
            if (p[i] != h.fill) return "block at " + std::to_string(h.addr) + " written by someone else";
        uint32_t a = h.addr;
        if (rk6_sys_ioctl(fd, MEMIOC_FREE, &a) != 0) return say("free", -1, 0);
        return "";
    }
    ~block_user() {
        while (!held_blocks.empty()) drop_oldest();
    }
};

} // namespace

TEST(ClientThreads, EachDeviceFromItsOwnThread) {
    rig r;
    ASSERT_FALSE(r.fonts.empty());
    device snd, gfx, mem1, mem2, probe, fontq;
    for (int fd : {snd.fd, gfx.fd, mem1.fd, mem2.fd, probe.fd, fontq.fd}) ASSERT_GE(fd, 0);
    snd_pcm fmt{22050, 2, 16};
    ASSERT_EQ(rk6_sys_ioctl(snd.fd, SNDIOC_PCMOPEN, &fmt), 0);

    // About 46 ms of sound per write, waited out before the next one.
    std::vector<uint8_t> pcm(4096, 0x11);
    auto sound = [&] {
        snd_buf b{pcm.data(), static_cast<uint32_t>(pcm.size())};
        const int n = rk6_sys_ioctl(snd.fd, SNDIOC_PCMWRITE, &b);
        if (n != static_cast<int>(pcm.size())) return say("pcm bytes taken", n, static_cast<long>(pcm.size()));
        const int w = rk6_sys_ioctl(snd.fd, SNDIOC_PCMWAIT, 0ul);
        return w == 0 ? std::string() : say("pcm wait", w, 0);
    };
    unsigned gfx_round = 0;
    auto display = [&] {
        const unsigned k = gfx_round++;
        const uint32_t c = colours[k % 3];
        const unsigned long at = xy(k % 320, k / 320 % 240);
        if (rk6_sys_ioctl(gfx.fd, GFXIOC_COLOUR, static_cast<unsigned long>(c)) < 0) return say("colour", -1, 0);
        if (rk6_sys_ioctl(gfx.fd, GFXIOC_PLOT, at) != 0) return say("plot", -1, 0);
        const int got = rk6_sys_ioctl(gfx.fd, GFXIOC_GETPIXEL, at);
        if (got != static_cast<int>(c)) return say("pixel read back", got, c);
        const int v = rk6_sys_ioctl(gfx.fd, GFXIOC_VSYNC);
        return v == 0 ? std::string() : say("vsync", v, 0);
    };
    block_user bu1{mem1.fd, 0x5A, {}, 1}, bu2{mem2.fd, 0xA5, {}, 2};
    size_t probe_font = 0, info_font = 0;
    auto prober = [&] {
        std::string e = check_probe(probe.fd);
        if (e.empty()) e = check_fontaddr(probe.fd, r.fonts[probe_font++ % r.fonts.size()]);
        return e;
    };
    auto fontinfo = [&] {
        const geometry &g = r.fonts[info_font++ % r.fonts.size()];
        std::string e = check_fontinfo(fontq.fd, g);
        if (e.empty()) e = check_fontaddr(fontq.fd, g);
        return e;
    };

    const char *names[] = {"sound", "display", "blocks 1", "blocks 2", "probe", "fontinfo"};
    const auto out = run_together({sound, display, [&] { return bu1.round(); }, [&] { return bu2.round(); },
                                   prober, fontinfo},
                                  run_us());
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(out[i].fail, "") << names[i] << " after " << out[i].rounds << " rounds";
        EXPECT_GT(out[i].rounds, 0) << names[i];
    }
    std::printf("rounds: sound %ld, display %ld, blocks %ld + %ld, probe %ld, fontinfo %ld\n", out[0].rounds,
                out[1].rounds, out[2].rounds, out[3].rounds, out[4].rounds, out[5].rounds);
}

// Two threads on one descriptor take turns: each still gets its own answers.
// Closing the descriptor under them ends their calls with EBADF, never with
// another call's answer.
TEST(ClientThreads, OneDescriptorSharedByTwoThreads) {
    rig r;
    ASSERT_FALSE(r.fonts.empty());
    device shared;
    ASSERT_GE(shared.fd, 0);
    const int fd = shared.fd;
    std::atomic<bool> closed{false};
    size_t font_a = 0, font_b = 1;
    // Before the close every answer is right; after it only EBADF may come.
    // Calls answered before the close, so that the close comes only once
    // both threads have had their turn, however the machine schedules them.
    std::atomic<int> answered_a{0}, answered_b{0};
    auto guarded = [&](std::atomic<int> &answered, std::function<std::string()> call) {
        return [&closed, &answered, call] {
            errno = 0;
            std::string e = call();
            if (e.empty() && !closed) answered++;
            if (e.empty() || !closed) return e;
            return errno == EBADF ? std::string("closed") : e;
        };
    };
    auto a = guarded(answered_a, [&] {
        std::string e = check_probe(fd);
        if (e.empty()) e = check_fontinfo(fd, r.fonts[font_a++ % r.fonts.size()]);
        return e;
    });
    auto b = guarded(answered_b, [&] {
        std::string e = check_fontinfo(fd, r.fonts[(font_b += 2) % r.fonts.size()]);
        if (e.empty() && rk6_sys_ioctl(fd, GFXIOC_VSYNC) != 0) e = say("vsync", -1, 0);
        return e;
    });
    const int64_t us = run_us();
    std::thread closer([&] {
        wait_until([&] { return answered_a > 0 && answered_b > 0; }, 10000);
        std::this_thread::sleep_for(std::chrono::microseconds(us / 2));
        closed = true;
        shared.fd = -1;
        rk6_sys_close(fd);
    });
    // The threads run until the close stops them: a close can wait a while
    // for the descriptor between their calls, and the time limit is only a
    // guard against a close that never comes.
    const auto out = run_together({a, b}, 10 * us);
    closer.join();
    for (const auto &o : out) {
        EXPECT_EQ(o.fail, "closed") << "after " << o.rounds << " rounds";
        EXPECT_GT(o.rounds, 0);
    }
    EXPECT_EQ(rk6_sys_isfd(fd), 0);
}

// A descriptor closed while calls wait for their turn on it (one thread in a
// vsync wait holds the turn, two more queue behind it), while another thread
// keeps opening pairs of connected sockets, which take the freed number: a
// waiting call must end with EBADF and write nothing to whatever took the
// number. A byte on either end of a pair is such a write, whichever end got
// the number. Many rounds, as each close gives the race one chance.
volatile sig_atomic_t gone_reactions = 0;

TEST(ClientThreads, CallsOnAClosedDescriptorTouchNoOtherFile) {
    rig r;
    ASSERT_GE(r.fd, 0);
    // A call that read from another file would take its end for the
    // server's going: counted here rather than ending the test.
    const auto old_int = signal(SIGINT, [](int) { gone_reactions = gone_reactions + 1; });
    std::atomic<bool> done{false};
    std::atomic<long> stray{0}, pairs{0};
    std::thread opener([&] {
        while (!done) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) continue;
            std::this_thread::yield();
            char b;
            for (int s : sv)
                if (recv(s, &b, 1, MSG_DONTWAIT) > 0) stray++;
            close(sv[0]);
            close(sv[1]);
            pairs++;
        }
    });
    std::string fail;
    long rounds = 0, after_close = 0;
    const int64_t end = now_us() + run_us();
    while (fail.empty() && now_us() < end) {
        const int fd = rk6_sys_open();
        if (fd < 0) {
            fail = say("open", fd, 0);
            break;
        }
        std::atomic<bool> closed{false};
        std::atomic<long> late{0};
        std::string errs[3];
        std::vector<std::thread> callers;
        for (int i = 0; i < 3; i++)
            callers.emplace_back([&, i] {
                for (;;) {
                    const bool was_closed = closed;
                    errno = 0;
                    uint32_t v = 0;
                    const int rc = i == 0 ? rk6::simple(fd, REQ_VSYNC, 0)
                                          : rk6::roundtrip(fd, REQ_PROBE, nullptr, 0, &v, sizeof v);
                    if (rc == -1 && errno == EBADF) {
                        late += was_closed;
                        return;
                    }
                    if (was_closed) {
                        errs[i] = say("call after the close, EBADF wanted", rc, -1);
                        return;
                    }
                    if (rc != 0 || (i != 0 && v != RK6_PROBE_ANSWER)) {
                        errs[i] = say(i == 0 ? "vsync" : "probe", rc, 0);
                        return;
                    }
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rk6_sys_close(fd);
        closed = true;
        for (auto &t : callers) t.join();
        for (auto &e : errs)
            if (fail.empty() && !e.empty()) fail = e;
        after_close += late;
        rounds++;
    }
    done = true;
    opener.join();
    signal(SIGINT, old_int);
    EXPECT_EQ(gone_reactions, 0);
    EXPECT_EQ(fail, "") << "round " << rounds;
    EXPECT_EQ(stray, 0) << "bytes written to files that took a closed connection's number";
    EXPECT_GT(pairs, 0);
    std::printf("rounds %ld, socket pairs %ld, calls begun after the close %ld\n", rounds, pairs.load(),
                after_close);
}
