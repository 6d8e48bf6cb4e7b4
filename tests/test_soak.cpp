// Soak: rk6d under a bounded storm of clients. 25 threads open connection
// after connection and send a random mix of good requests, bad ones (short
// payloads, fields out of range, unknown codes) and protocol violations
// (requests before hello, bad hellos, oversized lengths, hang-ups in the
// middle of a payload, garbage). Child processes are killed with SIGKILL
// while they wait for vsync or for the PCM queue to drain; one of them keeps
// a PCM stream fed until it dies and the next takes over. A keyboard
// claimant never reads while injected keys keep coming. Throughout, a probe
// client's round trips must keep being answered. Every client lets its
// connection go only once the server has seen it go, so the clients never
// hold more connections than the server has slots, and no connection may be
// refused. At the end the server is still running and holds as many
// descriptors as after start-up, its resident memory is back within a small
// margin, and it takes exactly as many connections as it has slots.
//
// RK6_SOAK_SECONDS sets the length (default 60), RK6_SOAK_SEED the seed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/rk6d.h"
#include "support/server_fixture.h"

// Inside the test helpers' namespace, whose names come before the server's.
namespace rk6test {
using bytes = std::vector<uint8_t>;

namespace {


// With the probe, the claimant, the two children, their killers' two
// witnesses and one slot for a killed PCM feeder: one client per slot of the
// server's table. A feeder killed while it waits is dropped only once its
// wait ends, when the sound queue has drained, and its successor may come
// before that.
constexpr int WORKERS = RK6D_MAX_CLIENTS - 7;
// Long enough for a connection that waits in the listen backlog while the
// server accepts one connection per pass; a hang still shows.
constexpr int REPLY_MS = 10000;

int env_int(const char *name, int def) {
    const char *v = std::getenv(name);
    return v && *v ? std::atoi(v) : def;
}

int count_fds(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

long rss_kb(pid_t pid) { return proc_status_kib(pid, "VmRSS"); }

template <class T> bytes rec(const T &r, size_t extra = 0, uint8_t fill = 0) {
    return rk6test::with(r, bytes(extra, fill));
}

// Lets a connection go the way that frees its slot before the client can
// connect again: the write side is shut, then everything is read up to the
// server's end of file, which the server sends when it drops the client.
bool release(conn &c) {
    shutdown(c.fd, SHUT_WR);
    return c.closed_by_server(REPLY_MS);
}

// ---- figures, shared by every thread ----

struct figures {
    std::atomic<long> answered{0};    // replies received by the threads
    std::atomic<long> violations{0};  // protocol violations sent, each closing its connection
    std::atomic<long> hangups{0};     // connections hung up by the client mid-request
    std::atomic<long> opened{0};      // connections opened by the threads and children
    std::atomic<long> refused{0};     // closed before the first reply, as at a full table
    std::atomic<long> killed_vsync{0};
    std::atomic<long> killed_pcm{0};
    std::atomic<long> pcm_waits{0};   // PCM waits answered to the feeders
    std::atomic<long> injected{0};
    std::atomic<long> probe_trips{0};
    std::atomic<int64_t> probe_worst{0};
    std::vector<int64_t> probe_times; // the prober's own, read once it has stopped
    std::atomic<long> failures{0};
    std::mutex lock;
    std::map<std::string, long> notes; // failures and refusals by kind, for the log

    void fail(const std::string &what) {
        failures++;
        std::lock_guard<std::mutex> g(lock);
        notes["failure: " + what]++;
    }
    void refuse(const std::string &who) {
        refused++;
        std::lock_guard<std::mutex> g(lock);
        notes["refused: " + who]++;
    }
};

// ---- raw protocol for the forked children (no allocation after fork) ----

int raw_connect(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool raw_write(int fd, const void *p, size_t n) {
    auto *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool raw_read(int fd, void *p, size_t n) {
    auto *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        ssize_t r = read(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Header and payload in one gathered write where the socket takes it, as
// the client library sends them; the rest follows until done.
bool send_request(int fd, const rk6_req &h, const void *p, uint32_t len) {
    iovec iov[2] = {{const_cast<rk6_req *>(&h), sizeof h}, {const_cast<void *>(p), len}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = len ? 2 : 1;
    ssize_t w;
    do w = sendmsg(fd, &m, MSG_NOSIGNAL);
    while (w < 0 && errno == EINTR);
    if (w < 0) return false;
    auto done = static_cast<size_t>(w);
    if (done < sizeof h) return raw_write(fd, reinterpret_cast<const uint8_t *>(&h) + done, sizeof h - done) &&
                                 (len == 0 || raw_write(fd, p, len));
    done -= sizeof h;
    return done == len || raw_write(fd, static_cast<const uint8_t *>(p) + done, len - done);
}

// One request and its reply header (the children's requests carry no data back).
bool raw_call(int fd, uint16_t code, uint32_t arg, const void *p, uint32_t len, int32_t *ret) {
    const rk6_req h{len, code, 0, arg};
    if (!send_request(fd, h, p, len)) return false;
    rk6_rep r;
    if (!raw_read(fd, &r, sizeof r) || r.len != 0) return false;
    *ret = r.ret;
    return true;
}

bool raw_hello(int fd) {
    const rk6_req h{sizeof(rk6_hello), REQ_HELLO, 0, 0};
    const rk6_hello hi{RK6_PROTOCOL, static_cast<int32_t>(getpid()), static_cast<int32_t>(getppid())};
    return raw_write(fd, &h, sizeof h) && raw_write(fd, &hi, sizeof hi);
}

// Children end with REFUSED when the server closed their connection before
// the first reply (as at a full table), with 1 for any other failure.
constexpr int REFUSED = 2;

// Waits for vsync (both kinds) until killed.
[[noreturn]] void vsync_child(const char *path) {
    int fd = raw_connect(path);
    if (fd < 0) _exit(1);
    if (!raw_hello(fd)) _exit(REFUSED);
    int32_t ret;
    for (uint32_t i = 0;; i++)
        if (!raw_call(fd, i & 1 ? REQ_VSYNCTIMED : REQ_VSYNC, 20000, nullptr, 0, &ret)) _exit(i == 0 ? REFUSED : 1);
}

uint8_t pcm_block[8820]; // 50 ms of 44100 Hz stereo, written before any fork

// Keeps the PCM stream fed: 50 ms of sound, then a wait until 25 ms remain,
// reporting each answered wait on the pipe; until killed.
[[noreturn]] void pcm_child(const char *path, int report_fd) {
    int fd = raw_connect(path);
    if (fd < 0) _exit(1);
    if (!raw_hello(fd)) _exit(REFUSED);
    const snd_pcm fmt{44100, 2, 16};
    int32_t ret = -1;
    // Another client (a killed feeder not yet seen as gone, or music) may
    // hold the sound output for a while.
    for (int i = 0; ret != 0; i++) {
        if (!raw_call(fd, REQ_PCMOPEN, 0, &fmt, sizeof fmt, &ret)) _exit(i == 0 ? REFUSED : 1);
        if (ret != 0) sleep_ms(10);
    }
    for (;;) {
        if (!raw_call(fd, REQ_PCMWRITE, 0, pcm_block, sizeof pcm_block, &ret)) _exit(1);
        if (!raw_call(fd, REQ_PCMWAIT, 4410, nullptr, 0, &ret)) _exit(1);
        if (ret == 0 && write(report_fd, "w", 1) < 0) _exit(1);
    }
}

// ---- the random clients ----

// A request and what its reply must say: any reply, an exact ret, or a
// failure with an exact errno.
struct request {
    uint16_t code;
    uint32_t arg = 0;
    bytes payload;
    enum { ANY, RET, ERR } want = ANY;
    int32_t value = 0;
    const char *name = "";
};

request any(const char *name, uint16_t code, uint32_t arg = 0, bytes p = {}) {
    return {code, arg, std::move(p), request::ANY, 0, name};
}
request err(const char *name, uint16_t code, int e, uint32_t arg = 0, bytes p = {}) {
    return {code, arg, std::move(p), request::ERR, e, name};
}

bytes font8x8() {
    bytes f = {8, 8, 32, 96};
    for (int i = 0; i < 96 * 8; i++) f.push_back(static_cast<uint8_t>(i * 37));
    return f;
}

class worker {
  public:
    worker(const std::string &sock, figures &fig, uint32_t seed) : sock_(sock), fig_(fig), rng_(seed) {}

    void run(int64_t until) {
        while (now_us() < until) {
            const int pick = between(0, 99);
            if (pick < 80)
                session(until);
            else
                violation();
        }
    }

  private:
    std::string sock_;
    figures &fig_;
    std::mt19937 rng_;

    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    uint32_t any32() { return static_cast<uint32_t>(rng_()); }
    int16_t coord() { return static_cast<int16_t>(between(-100, 700)); }

    // The next request of a session, good or bad.
    request next() {
        static const uint32_t modes[] = {0, 1, 2, 3, 4, 5, 7, 255};
        static const bytes font = font8x8();
        switch (between(0, 47)) {
        case 0: return any("mode", REQ_SETMODE, modes[between(0, 7)]);
        case 1: return err("mode 6", REQ_SETMODE, EINVAL, 6);
        case 2: return any("plot", REQ_PLOT, any32());
        case 3: return any("colour", REQ_COLOUR, any32() & 0xFFFFFF);
        case 4: return any("getpixel", REQ_GETPIXEL, any32());
        case 5: return any("rect", REQ_RECT, 0, rec(gfx_rect{coord(), coord(), coord(), coord()}));
        case 6: {
            const uint32_t len = static_cast<uint32_t>(between(0, 4096));
            return any("blit", REQ_BLIT, 0, rec(rk6w_blit{static_cast<uint32_t>(between(0, 40960)), len}, len, 0x5A));
        }
        case 7: return any("blitread", REQ_BLITREAD, 0, rec(rk6w_blit{0, static_cast<uint32_t>(between(0, 40960))}));
        case 8: {
            const auto rows = static_cast<uint16_t>(between(1, 64));
            return any("blitr", REQ_BLITR, 0, rec(rk6w_blitr{static_cast<uint32_t>(between(0, 20000)), 16, rows, 80, 0}, rows * 16u, 3));
        }
        case 9: return any("blitrread", REQ_BLITRREAD, 0, rec(rk6w_blitr{0, 80, static_cast<uint16_t>(between(1, 256)), 80, 0}));
        case 10: {
            const auto n = static_cast<uint16_t>(between(1, 40));
            return any("text", REQ_TEXT, 0,
                       rec(rk6w_text{coord(), coord(), static_cast<uint8_t>(between(1, 0x4F) | 1), static_cast<uint8_t>(between(0, 10)), 0,
                                     static_cast<int32_t>(any32() & 0xFFFFFF), -1, n, 0},
                           n, 'A'));
        }
        case 11: return err("text 257", REQ_TEXT, EINVAL, 0, rec(rk6w_text{0, 0, 1, 1, 0, 1, -1, 257, 0}, 257, 'x'));
        case 12: return err("text scale 0x50", REQ_TEXT, EINVAL, 0, rec(rk6w_text{0, 0, 0x50, 1, 0, 1, -1, 1, 0}, 1, 'x'));
        case 13: {
            const auto w = static_cast<uint8_t>(between(1, 64)), h = static_cast<uint8_t>(between(1, 64));
            return any("bitmap", REQ_BITMAP, 0, rec(rk6w_bitmap{coord(), coord(), w, h, static_cast<uint8_t>(between(1, 4)), 0, 1, -1}, (w * h + 7) / 8, 0xA5));
        }
        case 14: {
            const auto n = static_cast<uint16_t>(between(1, 200));
            return any("pixels", REQ_PIXELS, 0, rec(rk6w_batch{n, 0, 1, 0}, n * 8u, 0x21));
        }
        case 15: {
            const auto n = static_cast<uint16_t>(between(1, 50));
            return any("rects", REQ_RECTS, 0, rec(rk6w_batch{n, 0, 0, 0}, n * 8u, 0x07));
        }
        case 16: return err("pixels 1025", REQ_PIXELS, EINVAL, 0, rec(rk6w_batch{1025, 0, 0, 0}, 1025 * 4));
        case 17: return any("scroll", REQ_SCROLL, any32());
        case 18: return any("scroll2", REQ_SCROLL2, 0, rec(gfx_scroll2{coord(), coord(), between(-2, 0xFFFFFF)}));
        case 19: return err("scroll2 fill -3", REQ_SCROLL2, EINVAL, 0, rec(gfx_scroll2{1, 1, -3}));
        case 20: {
            bytes p = rec(rk6w_fontdef{static_cast<uint8_t>(between(10, 16)), {}, static_cast<uint32_t>(font.size())});
            p.insert(p.end(), font.begin(), font.end());
            return {REQ_FONTDEF, 0, p, request::RET, 0, "fontdef"};
        }
        case 21: {
            bytes p = rec(rk6w_fontdef{17, {}, static_cast<uint32_t>(font.size())});
            p.insert(p.end(), font.begin(), font.end());
            return err("fontdef 17", REQ_FONTDEF, EINVAL, 0, p);
        }
        case 22: return any("fontinfo", REQ_FONTINFO, 0, rec(gfx_fontinfo{static_cast<uint8_t>(between(0, 20)), 0, 0, 0, 0, 0}));
        case 23: return any("fontaddr", REQ_FONTADDR, 0, rec(gfx_fontaddr{static_cast<uint8_t>(between(0, 20)), {}, 0, 0}));
        case 24: return any("palette", REQ_PALETTE, any32());
        case 25: return any("remap", REQ_REMAP, any32());
        case 26: return any("remapapply", REQ_REMAPAPPLY, static_cast<uint32_t>(between(0, 1)));
        case 27: return any("fbopen", REQ_FBOPEN, static_cast<uint32_t>(between(0, 1) | between(0, 3) << 8));
        case 28: return any("fbselect", REQ_FBSELECT, static_cast<uint32_t>(between(0, 3)));
        case 29: return any("fbcopy", REQ_FBCOPY, static_cast<uint32_t>(between(0, 255)));
        case 30: return any("fbmerge", REQ_FBMERGE, any32());
        case 31: return any("sound", REQ_SOUND, 0, rec(snd_cmd{static_cast<int16_t>(between(0, 0x313)), static_cast<int16_t>(between(-15, 16)), static_cast<int16_t>(between(0, 255)), static_cast<int16_t>(between(1, 10))}));
        case 32: return any("envelope", REQ_ENVELOPE, 0, bytes{static_cast<uint8_t>(between(1, 16)), 1, 2, 3, 4, 10, 10, 10, 126, 0, 0, 130, 126, 126});
        case 33: return between(0, 3) ? any("pcmstat", REQ_PCMSTAT) : any("quiet", REQ_QUIET);
        case 34: return any("pcmowner", REQ_PCMOWNER);
        case 35: return err("pcm 8 bits", REQ_PCMOPEN, EINVAL, 0, rec(snd_pcm{44100, 2, 8}));
        case 36: return err("pcmwait, no stream", REQ_PCMWAIT, EINVAL, 100);
        case 37: return {REQ_PROBE, 0, {}, request::RET, 0, "probe"};
        case 38: return any("kbddown", REQ_KBDDOWN);
        case 39: return any("layout", REQ_KBDLAYOUT, 0, between(0, 5) ? bytes{'u', 'k'} : bytes{'z', 'z'});
        case 40: return {REQ_INJECT, 0, rec(rk6_inject{between(65, 90), between(0, 1), 0}), request::RET, 0, "inject"};
        case 41: return {REQ_VERSION, 0, {}, request::RET, 0, "version"};
        case 42: return between(0, 1) ? any("vsync", REQ_VSYNC) : any("vsynctimed", REQ_VSYNCTIMED, static_cast<uint32_t>(between(0, 30000)));
        case 43: return err("unknown code", static_cast<uint16_t>(between(0, 1) ? between(9, 13) : between(68, 0xFFFA)), ENOTTY);
        case 44: return any("reserved with data", REQ_RESERVED64, 0, bytes(static_cast<size_t>(between(0, 65536)), 0x11));
        case 45: return between(0, 9) ? any("mirror", REQ_MIRROR, any32()) : any("netstatus", REQ_NETSTATUS);
        case 46: return between(0, 19) ? any("mmstop", REQ_MMSTOP) : any("music", REQ_MMCMD, 0, rec(snd_mmcmd{1, 0, 1, 0, 440, 100, 200}));
        default: {
            // A record cut short: EFAULT from every row that takes one.
            static const struct {
                uint16_t code;
                uint32_t need;
            } rows[] = {{REQ_RECT, 8},     {REQ_BITMAP, 16}, {REQ_TEXT, 20},     {REQ_FONTINFO, 8}, {REQ_FONTADDR, 12},
                        {REQ_SCROLL2, 8},  {REQ_FONTDEF, 8}, {REQ_BLITR, 12},    {REQ_BLITRREAD, 12}, {REQ_BLIT, 8},
                        {REQ_BLITREAD, 8}, {REQ_SOUND, 8},   {REQ_ENVELOPE, 14}, {REQ_PCMOPEN, 8},  {REQ_MMCMD, 16},
                        {REQ_KBDLAYOUT, 2}, {REQ_PIXELS, 8}, {REQ_RECTS, 8}};
            const auto &r = rows[between(0, static_cast<int>(std::size(rows)) - 1)];
            return err("short record", r.code, EFAULT, 0, bytes(static_cast<size_t>(between(0, static_cast<int>(r.need) - 1)), 0xEE));
        }
        }
    }

    bool check(const request &q, const reply &r) {
        if (q.code == REQ_PROBE) return r.ret == 0 && r.data == bytes{3, 0, 0, 0};
        if (q.code == REQ_VERSION) return r.ret == 0 && r.data == bytes{'0', '.', '8', '.', '0'};
        if (q.want == request::RET) return r.ret == q.value && r.err == 0;
        if (q.want == request::ERR) return r.ret == -1 && r.err == q.value;
        return true; // depends on what the other clients did to the display
    }

    void session(int64_t until) {
        conn c(sock_, false);
        if (c.fd < 0) return fig_.fail("connect failed");
        fig_.opened++;
        if (!c.hello(getpid(), getppid())) {
            fig_.refuse("a session at its hello");
            return;
        }
        const int n = between(1, 40);
        for (int i = 0; i < n && now_us() < until; i++) {
            const request q = next();
            const auto len = static_cast<uint32_t>(q.payload.size());
            const reply r = send_request(c.fd, rk6_req{len, q.code, 0, q.arg}, q.payload.data(), len)
                                ? c.recv(REPLY_MS)
                                : reply{};
            if (!r.ok) {
                // An end of file instead of the first reply: refused.
                const bool eof = c.closed_by_server(REPLY_MS);
                if (i == 0 && eof) {
                    fig_.refuse(std::string("a session at its first request, ") + q.name);
                    return;
                }
                return fig_.fail(std::string(eof ? "connection closed instead of a reply to " : "no reply to ") +
                                 q.name + (i == 0 ? " (first request)" : ""));
            }
            fig_.answered++;
            if (q.code == REQ_INJECT) fig_.injected++;
            if (!check(q, r))
                fig_.fail(std::string(q.name) + ": ret " + std::to_string(r.ret) + " err " + std::to_string(r.err));
        }
        // Most sessions just close; some claim the keyboard first, some
        // leave in the middle of a request.
        const int end = between(0, 19);
        if (end == 0) {
            c.send(REQ_KEYBOARD);
        } else if (end == 1) {
            const rk6_req h{static_cast<uint32_t>(between(1, 100000)), REQ_BLIT, 0, 0};
            c.send_raw(&h, sizeof h);
            const bytes part(static_cast<size_t>(between(0, static_cast<int>(h.len) - 1)), 1);
            c.send_raw(part.data(), part.size());
            fig_.hangups++;
        }
        if (!release(c)) fig_.fail("connection kept after the client closed it");
    }

    // One connection that breaks the protocol; the server must close it.
    void violation() {
        conn c(sock_, false);
        if (c.fd < 0) return fig_.fail("connect failed");
        fig_.opened++;
        bool closes = true;
        switch (between(0, 6)) {
        case 0: c.send(REQ_PROBE); break; // before hello
        case 1: {
            const uint32_t v = 1;
            c.send(REQ_HELLO, 0, &v, sizeof v); // short hello
            break;
        }
        case 2: c.hello(getpid(), getppid(), 2); break; // another protocol
        case 3:
            c.hello(getpid(), getppid());
            c.send(REQ_BLIT, 0, nullptr, 0); // a good one first...
            c.recv(REPLY_MS);
            {
                const rk6_req h{RK6_MAX_PAYLOAD + 1, REQ_RESERVED67, 0, 0}; // ...then one too long
                c.send_raw(&h, sizeof h);
            }
            break;
        case 4: {
            c.hello(getpid(), getppid());
            const rk6_inject in{65, 1, 0};
            c.send(REQ_INJECT, 0, &in, 8); // injection cut short
            break;
        }
        case 5: {
            // Garbage after the hello, then a hang-up.
            c.hello(getpid(), getppid());
            bytes junk(static_cast<size_t>(between(1, 64)));
            for (auto &b : junk) b = static_cast<uint8_t>(rng_());
            c.send_raw(junk.data(), junk.size());
            closes = false;
            fig_.hangups++;
            break;
        }
        default:
            // The largest request there is, from a client that then goes.
            c.hello(getpid(), getppid());
            {
                static const bytes big(RK6_MAX_PAYLOAD, 0x42);
                const reply r = c.call(REQ_RESERVED66, 0, big.data(), RK6_MAX_PAYLOAD, REPLY_MS);
                if (r.ok) fig_.answered++;
                else if (!c.closed_by_server(REPLY_MS)) fig_.fail("no reply to the largest request");
                else fig_.refuse("the largest request");
            }
            closes = false;
            break;
        }
        if (closes) {
            fig_.violations++;
            if (!c.closed_by_server(REPLY_MS)) fig_.fail("violation not closed");
        } else if (!release(c)) {
            fig_.fail("connection kept after the client closed it");
        }
    }
};

} // namespace

TEST(Soak, ServerSurvivesAndReturnsToStartUp) {
    const int seconds = env_int("RK6_SOAK_SECONDS", 60);
    const uint32_t seed = static_cast<uint32_t>(env_int("RK6_SOAK_SEED", static_cast<int>(time(nullptr))));
    std::printf("soak: %d s, seed %u (RK6_SOAK_SECONDS, RK6_SOAK_SEED)\n", seconds, seed);
    for (size_t i = 0; i < sizeof pcm_block; i++) pcm_block[i] = static_cast<uint8_t>(i * 7);

    server s;
    ASSERT_TRUE(s.running());
    const pid_t pid = s.pid;
    sleep_ms(200);
    const int fds_start = count_fds(pid);
    const long rss_start = rss_kb(pid);

    // Warm-up: what the server allocates once and keeps (the PCM ring, the
    // music noise table, the largest request buffer's heap) is in place
    // before the second measurement.
    {
        conn w(s.sock);
        const snd_pcm fmt{44100, 2, 16};
        w.call_rec(REQ_PCMOPEN, fmt);
        w.call(REQ_PCMWRITE, 0, pcm_block, sizeof pcm_block);
        w.call(REQ_PCMCLOSE);
        w.call_rec(REQ_MMCMD, snd_mmcmd{1, 0, 1, 0, 440, 100, 200});
        static const bytes big(RK6_MAX_PAYLOAD, 0);
        w.call(REQ_RESERVED66, 0, big.data(), RK6_MAX_PAYLOAD);
    }
    for (int i = 0; i < 100 && count_fds(pid) != fds_start; i++) sleep_ms(20);
    sleep_ms(200);
    const long rss_warm = rss_kb(pid);

    figures fig;
    const int64_t until = now_us() + static_cast<int64_t>(seconds) * 1000000;
    std::atomic<bool> stop{false};

    // The probe: one connection for the whole run, round trip after round trip.
    auto probe = std::make_unique<conn>(s.sock);
    std::thread prober([&] {
        while (!stop) {
            const int64_t t0 = now_us();
            const reply r = probe->call(REQ_PROBE, 0, nullptr, 0, REPLY_MS);
            const int64_t dt = now_us() - t0;
            if (!r.ok || r.ret != 0) {
                fig.fail("probe round trip lost");
                break;
            }
            fig.probe_trips++;
            fig.probe_times.push_back(dt);
            if (dt > fig.probe_worst) fig.probe_worst = dt;
            sleep_ms(2);
        }
    });

    // A keyboard claimant that never reads, with a small receive buffer so
    // the channel is full most of the time.
    auto claimant = std::make_unique<conn>(s.sock);
    const int small = 2048;
    setsockopt(claimant->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    claimant->send(REQ_KEYBOARD);

    // Children killed while waiting: one for vsync, one feeding PCM.
    int pcm_pipe[2];
    ASSERT_EQ(pipe(pcm_pipe), 0);
    const std::string path = s.sock;
    auto killer = [&](bool pcm, uint32_t kseed) {
        std::mt19937 rng(kseed);
        // A wait of the killer's own after a child is gone, answered at a
        // frame tick: by then the server has seen the child's hang-up, which
        // was ready before the request, and has answered a vsync wait the
        // child left; either way it has dropped the child and freed its slot.
        conn witness(path);
        while (now_us() < until) {
            const pid_t kid = fork_child([&]() -> int {
                // The child must not keep the other threads' connections
                // open: the server would not see those clients go.
                const unsigned keep = static_cast<unsigned>(pcm_pipe[1]);
                close_range(3, keep - 1, 0);
                close_range(keep + 1, ~0u, 0);
                if (pcm) pcm_child(path.c_str(), pcm_pipe[1]);
                vsync_child(path.c_str());
            });
            if (kid < 0) {
                fig.fail("fork failed");
                return;
            }
            fig.opened++;
            const int life = pcm ? std::uniform_int_distribution<int>(200, 1500)(rng)
                                 : std::uniform_int_distribution<int>(5, 100)(rng);
            sleep_ms(life);
            kill(kid, SIGKILL);
            int st = 0;
            waitpid(kid, &st, 0);
            // A child that ended by itself lost its connection: a fault,
            // unless the table was full when it came.
            if (WIFEXITED(st) && WEXITSTATUS(st) == REFUSED)
                fig.refuse(pcm ? "a PCM feeder" : "a vsync child");
            else if (!WIFSIGNALED(st))
                fig.fail(pcm ? "PCM feeder lost its connection" : "vsync child lost its connection");
            else
                (pcm ? fig.killed_pcm : fig.killed_vsync)++;
            if (!witness.call(REQ_VSYNC, 0, nullptr, 0, REPLY_MS).ok) {
                fig.fail("witness round trip lost");
                return;
            }
        }
    };
    std::thread vsync_killer(killer, false, seed + 1000);
    std::thread pcm_killer(killer, true, seed + 2000);
    std::thread pcm_counter([&] {
        char b[64];
        for (;;) {
            ssize_t n = read(pcm_pipe[0], b, sizeof b);
            if (n <= 0) break;
            fig.pcm_waits += n;
        }
    });

    std::vector<std::thread> workers;
    for (int i = 0; i < WORKERS; i++)
        workers.emplace_back([&, i] { worker(s.sock, fig, seed + static_cast<uint32_t>(i)).run(until); });
    long rss_half = -1;
    std::thread halfway([&] {
        sleep_ms(seconds * 500);
        rss_half = rss_kb(pid);
    });

    for (auto &w : workers) w.join();
    vsync_killer.join();
    pcm_killer.join();
    halfway.join();
    stop = true;
    prober.join();
    close(pcm_pipe[1]);
    pcm_counter.join();
    close(pcm_pipe[0]);
    const bool alive = s.running();

    // Everything closes; the server must get back to its start-up descriptors.
    probe.reset();
    claimant.reset();
    int fds_end = count_fds(pid);
    for (int i = 0; i < 250 && fds_end != fds_start; i++) {
        sleep_ms(20);
        fds_end = count_fds(pid);
    }
    sleep_ms(200);
    const long rss_end = rss_kb(pid);

    std::printf("soak: requests answered %ld (probe %ld), protocol violations %ld, hang-ups mid-request %ld\n",
                fig.answered.load() + fig.probe_trips.load(), fig.probe_trips.load(), fig.violations.load(),
                fig.hangups.load());
    std::printf("soak: connections opened %ld, refused %ld, killed with SIGKILL %ld "
                "(%ld waiting for vsync, %ld feeding PCM), PCM waits answered %ld, keys injected %ld\n",
                fig.opened.load(), fig.refused.load(), fig.killed_vsync.load() + fig.killed_pcm.load(),
                fig.killed_vsync.load(), fig.killed_pcm.load(), fig.pcm_waits.load(), fig.injected.load());
    std::vector<int64_t> trips = fig.probe_times;
    std::sort(trips.begin(), trips.end());
    const int64_t median = trips.empty() ? 0 : trips[trips.size() / 2];
    std::printf("soak: probe round trip median %.2f ms, worst %.1f ms\n", static_cast<double>(median) / 1000.0,
                static_cast<double>(fig.probe_worst.load()) / 1000.0);
    std::printf("soak: descriptors %d at start, %d at end; resident memory %ld KiB at start, %ld after warm-up, "
                "%ld half-way, %ld at end%s\n",
                fds_start, fds_end, rss_start, rss_warm, rss_half, rss_end,
                sanitized ? " (sanitizer build: memory not compared)" : "");
    for (const auto &[what, n] : fig.notes) std::printf("soak: %s (%ld times)\n", what.c_str(), n);

    EXPECT_TRUE(alive) << "the server exited";
    EXPECT_EQ(fig.failures.load(), 0);
    EXPECT_GT(fig.answered.load(), 1000);
    EXPECT_GT(fig.killed_vsync.load(), 0);
    EXPECT_GT(fig.killed_pcm.load(), 0);
    EXPECT_GT(fig.pcm_waits.load(), 0) << "the PCM stream was never fed";
    // The clients never held more connections than there are slots.
    EXPECT_EQ(fig.refused.load(), 0) << "connections refused while a slot was free";
    // A server held up by one client keeps every probe waiting (a lost probe
    // fails above); a loaded machine delays some. Most are answered at once,
    // and none waits for seconds.
    EXPECT_LT(median, 25000) << "probe round trips are slow";
    EXPECT_LT(fig.probe_worst.load(), 5000000) << "a probe round trip took five seconds";
    EXPECT_EQ(fds_end, fds_start);
    if (!sanitized) {
        // Freed request buffers stay in the allocator's heap wherever they
        // are not at its top, so memory may stay a little above the
        // warm-up figure without any leak (one freed buffer of the largest
        // request alone is a MiB); a leak per connection would grow with the
        // thousands of connections and from half-way on.
        const long largest_kib = RK6_MAX_PAYLOAD / 1024;
        EXPECT_LE(rss_end, rss_warm + 4096);
        EXPECT_LE(rss_end, rss_half + largest_kib + 1024);
    }
    // The table, now that the storm is over: every slot can be taken, and
    // only a connection beyond them is refused.
    {
        std::vector<conn> held;
        held.reserve(RK6D_MAX_CLIENTS);
        for (int i = 0; i < RK6D_MAX_CLIENTS; i++) {
            held.emplace_back(s.sock);
            EXPECT_TRUE(held.back().call(REQ_PROBE, 0, nullptr, 0, REPLY_MS).ok) << "connection " << i + 1 << " refused";
        }
        conn beyond(s.sock);
        EXPECT_TRUE(beyond.closed_by_server(REPLY_MS)) << "a connection beyond the table was kept";
    }
    const std::string err = s.err();
    for (const char *bad : {"Sanitizer", "runtime error", "backtrace (addr2line"})
        EXPECT_EQ(err.find(bad), std::string::npos) << err.substr(0, 4000);
    const int st = s.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "exit status " << st << "\n" << s.err().substr(0, 4000);
}

} // namespace rk6test
