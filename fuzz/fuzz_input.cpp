// Fuzzes the server's input path: the bytes four clients send, as they come
// through the event loop itself, over real sockets. The loop accepts the
// connections, reads into each client's buffer, frames the requests (the
// length checks, a request cut anywhere), runs them in batches, defers the
// waits and goes on behind them, and dispatches; frame ticks, the audio side
// and hang-ups come in between. Input format in input_steps.h.
//
// After every step: no client's input buffer holds more than the largest
// request, and a header at its start was checked against the limit; no
// queue of unsent replies passes its cap; what a client reads is a run of
// well-formed replies, no more than the requests it sent. After every input,
// with all connections closed, nothing is left claimed.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/display.h"
#include "device/sound.h"
#include "fuzz/check.h"
#include "fuzz/device_reset.h"
#include "fuzz/input_steps.h"
#include "server/clients.h"
#include "server/frame.h"
#include "server/keyboard.h"
#include "server/rk6d.h"
#include "server/sndhw.h"

using namespace rk6fuzz::input;

namespace {

sockaddr_un addr{};
socklen_t addr_len = 0;

// Keeps the loop from sleeping: armed at 0 before every pass, so that the
// pass's wait ends at once.
ev_timer nudge;

// The other end of a server connection, with what it has sent and read.
struct peer {
    int fd = -1;
    bool shut = false;
    std::vector<uint8_t> sent;  // request bytes taken by the socket, not yet framed
    long requests = 0;          // whole requests sent that get a reply
    bool keyboard = false;      // claimed the keyboard: key bytes follow, not replies
    std::vector<uint8_t> got;   // reply bytes read, not yet framed
    long replies = 0;
};
peer peers[CLIENTS];

void peer_connect(peer &p) {
    p = peer{};
    p.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    CHECK(p.fd >= 0);
    // Pending in the backlog until a pass accepts it; with the backlog full
    // (hang-ups faster than passes) the client stays away.
    if (connect(p.fd, reinterpret_cast<const sockaddr *>(&addr), addr_len) != 0) {
        CHECK(errno == EAGAIN);
        close(p.fd);
        p.fd = -1;
    }
}

void peer_close(peer &p) {
    if (p.fd >= 0) close(p.fd);
    p.fd = -1;
}

// Counts the whole requests in what p has sent, as the server frames them.
void frame_sent(peer &p) {
    size_t at = 0;
    while (p.sent.size() - at >= sizeof(rk6_req)) {
        rk6_req h;
        std::memcpy(&h, p.sent.data() + at, sizeof h);
        if (h.len > RK6_MAX_PAYLOAD) { // the server closes here; nothing after counts
            at = p.sent.size();
            break;
        }
        if (p.sent.size() - at - sizeof h < h.len) break;
        at += sizeof h + h.len;
        if (h.code == REQ_KEYBOARD) p.keyboard = true;
        if (h.code != REQ_HELLO && h.code != REQ_KEYBOARD) p.requests++;
    }
    p.sent.erase(p.sent.begin(), p.sent.begin() + static_cast<long>(at));
}

void peer_send(peer &p, const uint8_t *b, size_t n) {
    if (p.fd < 0 || p.shut) return;
    size_t done = 0;
    while (done < n) {
        const ssize_t w = send(p.fd, b + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) break; // the socket is full, or the server has closed it
        done += static_cast<size_t>(w);
    }
    p.sent.insert(p.sent.end(), b, b + done);
    frame_sent(p);
}

// Reads what has come and checks it as a run of replies.
void peer_read(peer &p) {
    if (p.fd < 0) return;
    uint8_t b[65536];
    ssize_t r;
    while ((r = recv(p.fd, b, sizeof b, MSG_DONTWAIT)) > 0)
        if (!p.keyboard) p.got.insert(p.got.end(), b, b + r);
    if (p.keyboard) return;
    size_t at = 0;
    while (p.got.size() - at >= sizeof(rk6_rep)) {
        rk6_rep h;
        std::memcpy(&h, p.got.data() + at, sizeof h);
        CHECK(h.len <= RK6_MAX_PAYLOAD);
        CHECK(h.err == 0 || h.ret == -1);
        if (p.got.size() - at - sizeof h < h.len) break;
        at += sizeof h + h.len;
        p.replies++;
    }
    p.got.erase(p.got.begin(), p.got.begin() + static_cast<long>(at));
    CHECK(p.replies <= p.requests);
}

void pass() {
    // The frame timers fire only when a step says so: the run does not
    // depend on how fast it goes.
    for (ev_timer *t : {&srv.tick, &srv.vsync_deadline, &srv.pcm_check, &srv.audio_idle}) ev_disarm(*t);
    ev_arm(nudge, 0);
    CHECK(ev_run_once(srv.loop, now_us) == 0);
}

// Whether a pass has work at once: a client with requests left over.
bool more_to_do() { return srv.more_input.armed; }

void tick() {
    int16_t audio[441 * 2];
    sndhw_render(audio, 441);
    // The timed waits whose deadlines come before the tick end first.
    srv.vsync_deadline.fn(srv.next_tick - 1, nullptr);
    const int64_t now = now_us();
    srv.tick.fn(now > srv.next_tick ? now : srv.next_tick, nullptr);
    srv.pcm_check.fn(now, nullptr);
}

void check_clients() {
    for (const client &c : srv.clients) {
        if (c.fd < 0) continue;
        CHECK(c.have <= c.bufcap);
        CHECK(c.bufcap <= sizeof(rk6_req) + RK6_MAX_PAYLOAD);
        if (c.have >= sizeof(rk6_req)) {
            rk6_req h;
            std::memcpy(&h, c.buf, sizeof h);
            CHECK(h.len <= RK6_MAX_PAYLOAD);
        }
        CHECK(c.out_len <= CLIENT_OUT_CAP);
        CHECK(!(c.vsync_wait && c.pcm_wait));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    srv.headless = 1;
    keyboard_set_hooks(nullptr);
    sndhw_attach();
    rk6fuzz::reset_devices();
    // A listening socket in the abstract namespace: no file, one per process.
    addr.sun_family = AF_UNIX;
    const int n = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "rk6-fuzz-input-%d", getpid());
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    srv.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    CHECK(srv.listen_fd >= 0);
    CHECK(bind(srv.listen_fd, reinterpret_cast<const sockaddr *>(&addr), addr_len) == 0);
    CHECK(listen(srv.listen_fd, 8) == 0);
    CHECK(clients_listen() && frame_start());
    nudge = {[](int64_t, void *) {}, nullptr};
    CHECK(ev_timer_add(srv.loop, nudge));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rk6fuzz::reset_devices();
    for (peer &p : peers) peer_connect(p);
    for (int i = 0; i < CLIENTS; i++) pass(); // one accept per pass

    size_t at = 0;
    while (at < size) {
        const uint8_t o = data[at++];
        peer &p = peers[o & 3];
        switch (static_cast<action>(o >> 2 & 7)) {
        case SEND: {
            uint16_t n = 0;
            if (size - at >= sizeof n) std::memcpy(&n, data + at, sizeof n);
            at += size - at >= sizeof n ? sizeof n : size - at;
            const size_t len = n <= size - at ? n : size - at;
            peer_send(p, data + at, len);
            at += len;
            break;
        }
        case PASS:
            pass();
            break;
        case TICK:
            tick();
            break;
        case READ:
            peer_read(p);
            break;
        case HANGUP:
            peer_close(p);
            peer_connect(p);
            break;
        case HELLO: {
            const rk6_hello hi{RK6_PROTOCOL, 1000 + (o & 3), 1000 + ((o + 1) & 3)};
            std::vector<uint8_t> wire;
            add_request(wire, REQ_HELLO, 0, &hi, sizeof hi);
            peer_send(p, wire.data(), wire.size());
            break;
        }
        case SHUT:
            if (p.fd >= 0) shutdown(p.fd, SHUT_WR);
            p.shut = true;
            break;
        case PASSES:
            pass();
            for (int i = 0; i < 7 && more_to_do(); i++) pass();
            break;
        }
        check_clients();
    }

    // Every connection closes; the loop sees each hang-up (and accepts any
    // connection still in the backlog, which then ends at once).
    for (peer &p : peers) peer_read(p);
    for (peer &p : peers) peer_close(p);
    auto open_clients = [] {
        int n = 0;
        for (const client &c : srv.clients) n += c.fd >= 0;
        return n;
    };
    for (int i = 0; i < 12 && (i < 2 || open_clients()); i++) pass();
    clients_close_all(); // those still held by a full batch of requests
    CHECK(display_fb_owner == nullptr);
    sndhw_lock();
    CHECK(sound_pcm_owner() == 0);
    sndhw_unlock();
    return 0;
}
