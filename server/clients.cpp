// The client table. Sockets are non-blocking and every client has its own
// input and output buffer: a client that pauses inside a request, trickles
// it byte by byte or reads its replies slowly costs the others nothing and
// keeps its connection. One that lets its unsent replies pass
// CLIENT_OUT_CAP has stopped reading and is closed.
#include "clients.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch.h"
#include "frame.h"
#include "keyboard.h"
#include "keychan.h"
#include "presenter.h"
#include "rk6proto.h"
#include "snapshot.h"
#include "sndhw.h"

namespace {

constexpr size_t IN_MIN = 4096; // first input buffer: most requests fit at once
// Requests run for one client in one go; a client that sends many without
// waiting for the replies takes its turn with the others.
constexpr int BATCH = 8;
constexpr size_t OUT_KEEP = size_t{1} << 20; // a larger drained output buffer is released

bool waiting(const client &c) { return c.vsync_wait || c.pcm_wait || c.shot_wait || c.snap_seq; }

// Input while no reply is deferred, output while replies wait for room.
void update_events(client &c) {
    short ev = waiting(c) ? 0 : POLLIN;
    if (c.out_len) ev |= POLLOUT;
    ev_events(srv.loop, c.fd, ev);
}

// Makes the input buffer hold at least n bytes.
bool in_room(client &c, size_t n) {
    if (c.bufcap >= n) return true;
    void *nb = std::realloc(c.buf, n);
    if (!nb) return false;
    c.buf = static_cast<uint8_t *>(nb);
    c.bufcap = n;
    return true;
}

// Appends bytes to the output queue.
bool out_append(client &c, const void *p, size_t n) {
    if (c.out_at) {
        std::memmove(c.out, c.out + c.out_at, c.out_len);
        c.out_at = 0;
    }
    if (c.outcap < c.out_len + n) {
        size_t cap = c.outcap ? c.outcap : IN_MIN;
        while (cap < c.out_len + n) cap *= 2;
        void *nb = std::realloc(c.out, cap);
        if (!nb) return false;
        c.out = static_cast<uint8_t *>(nb);
        c.outcap = cap;
    }
    std::memcpy(c.out + c.out_len, p, n);
    c.out_len += n;
    return true;
}

// Writes what the socket takes of the queue; -1 on a broken connection.
int out_flush(client &c) {
    while (c.out_len) {
        const ssize_t w = write(c.fd, c.out + c.out_at, c.out_len);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (w <= 0) return -1;
        c.out_at += static_cast<size_t>(w);
        c.out_len -= static_cast<size_t>(w);
    }
    if (!c.out_len) {
        c.out_at = 0;
        if (c.outcap > OUT_KEEP) {
            std::free(c.out);
            c.out = nullptr;
            c.outcap = 0;
        }
    }
    return 0;
}

uint16_t tok_next() {
    for (;;) {
        const uint16_t cand = static_cast<uint16_t>(srv.tok_last + 1);
        srv.tok_last = cand;
        if (cand == 0) continue;
        if (!rk6d_tok_alive(cand)) return cand;
    }
}

client *client_by_pid(int32_t pid) {
    for (auto &c : srv.clients)
        if (c.fd >= 0 && c.hello && c.pt.pid == pid) return &c;
    return nullptr;
}

// Only the server's own user and root may talk to it.
bool peer_allowed(int fd) {
    ucred cr{};
    socklen_t l = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &l) < 0) return false;
    return cr.uid == getuid() || cr.uid == 0;
}

void on_client(int fd, short revents, void *arg);

void on_listen(int, short, void *) {
    const int fd = accept4(srv.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (!peer_allowed(fd)) {
        close(fd);
        return;
    }
    for (auto &c : srv.clients) {
        if (c.fd >= 0) continue;
        if (!ev_watch(srv.loop, fd, POLLIN, on_client, &c)) break;
        c = client{};
        c.fd = fd;
        c.mirror = 1;
        c.tok = tok_next();
        c.snap_seq = snapshot_unwritten();
        if (c.snap_seq) update_events(c);
        return;
    }
    close(fd);
}

bool hello(client &c, const uint8_t *p, uint32_t len) {
    if (len < sizeof(rk6_hello)) return false;
    rk6_hello hi;
    std::memcpy(&hi, p, sizeof hi);
    if (hi.version != RK6_PROTOCOL) {
        std::fprintf(stderr, "rk6d: client speaks protocol %u, this is %u\n", hi.version,
                     static_cast<unsigned>(RK6_PROTOCOL));
        return false;
    }
    c.hello = 1;
    c.pt.pid = hi.pid;
    c.ppid = hi.ppid;
    client *parent = client_by_pid(hi.ppid);
    c.pt.parent = parent ? &parent->pt : nullptr;
    if (rk6d_verbose)
        std::fprintf(stderr, "rk6d: pid %d connected%s\n", hi.pid, parent ? " (child of a client)" : "");
    return true;
}

// Runs one complete request. false: a protocol violation, close the client.
bool run_request(client &c, const rk6_req &h, const uint8_t *p) {
    if (h.code == REQ_HELLO) return hello(c, p, h.len);
    if (!c.hello) return false;
    switch (h.code) {
    case REQ_KEYBOARD:
        keychan_claim(c);
        return true;
    case REQ_INJECT: {
        if (h.len < sizeof(rk6_inject)) return false;
        rk6_inject in;
        std::memcpy(&in, p, sizeof in);
        keyboard_inject(in.key, in.pressed);
        key_flush();
        frame_keys_changed();
        if (c.fd >= 0) send_reply(c, 0, 0, nullptr, 0);
        return true;
    }
    case REQ_VERSION:
        send_reply(c, 0, 0, RK6_VERSION, 5);
        return true;
    case REQ_SHOT:
        snapshot_request(c, h.arg);
        if (c.shot_wait) frame_deferred(c, 0);
        return true;
    default:
        break;
    }
    reply r{};
    {
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        rk6d_dispatch(c, h.code, h.arg, p, h.len, r);
    }
    if (request_draws(h.code)) frame_picture_changed();
    if (request_makes_sound(h.code)) frame_sound_started();
    if (r.defer) {
        frame_deferred(c, r.ret);
        return true;
    }
    send_reply(c, r.ret, r.err, r.data, r.len);
    std::free(r.owned);
    return true;
}

// Runs the complete requests in c's buffer, in order, until one is deferred,
// an incomplete one remains or the batch is done; keeps what is left at the
// buffer's start, and has the rest run later in this pass. Every header that
// has come is checked against the limit before the loop stops for any
// reason, so the buffer never grows for a length the client may not send.
void run_input(client &c) {
    size_t at = 0;
    for (int n = 0; c.fd >= 0 && c.have - at >= sizeof(rk6_req); n++) {
        rk6_req h;
        std::memcpy(&h, c.buf + at, sizeof h);
        if (h.len > RK6_MAX_PAYLOAD) {
            client_close(c);
            return;
        }
        if (waiting(c)) break;
        if (n == BATCH) {
            ev_arm(srv.more_input, 0);
            break;
        }
        const size_t whole = sizeof h + h.len;
        if (c.have - at < whole) break;
        if (h.code == REQ_SHOT && c.out_len) {
            c.shot_wait = 2; // until on_client has handed the queue to the socket
            break;
        }
        if (!run_request(c, h, c.buf + at + sizeof h)) {
            client_close(c);
            return;
        }
        if (c.fd < 0) return; // closed while answering
        at += whole;
    }
    if (c.fd < 0) return;
    if (at) {
        std::memmove(c.buf, c.buf + at, c.have - at);
        c.have -= at;
    }
    // Room for the whole of a request whose header has come (and passed
    // the check above).
    if (c.have >= sizeof(rk6_req)) {
        rk6_req h;
        std::memcpy(&h, c.buf, sizeof h);
        if (!in_room(c, sizeof h + h.len)) client_close(c);
    }
}

void on_client(int, short revents, void *arg) {
    client &c = *static_cast<client *>(arg);
    if (revents & POLLOUT) {
        if (out_flush(c) < 0) {
            client_close(c);
            return;
        }
        if (!c.out_len && c.shot_wait == 2) {
            c.shot_wait = 0;
            run_input(c);
            if (c.fd < 0) return;
        }
    }
    bool eof = (revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLIN);
    if ((revents & POLLIN) && !waiting(c)) {
        if (!in_room(c, IN_MIN)) {
            client_close(c);
            return;
        }
        // A full buffer holds complete requests still to run: they go first.
        if (c.have < c.bufcap) {
            const ssize_t r = read(c.fd, c.buf + c.have, c.bufcap - c.have);
            if (r > 0)
                c.have += static_cast<size_t>(r);
            else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                eof = true;
        }
        run_input(c);
        if (c.fd < 0) return;
    }
    if (eof) {
        client_close(c);
        return;
    }
    update_events(c);
}

void on_more_input(int64_t, void *) {
    for (auto &c : srv.clients)
        if (c.fd >= 0 && !waiting(c)) {
            run_input(c);
            if (c.fd >= 0) update_events(c);
        }
}

} // namespace

// New connections are taken after the others of a pass are served: a slot
// whose client has just gone is then free for the newcomer.
bool clients_listen() {
    srv.more_input = {on_more_input, nullptr};
    return ev_timer_add(srv.loop, srv.more_input) &&
           ev_watch(srv.loop, srv.listen_fd, POLLIN, on_listen, nullptr, true);
}

int send_reply(client &c, int32_t ret, int32_t err, const void *data, uint32_t len) {
    if (!data) len = 0;
    rk6_rep h{len, ret, err};
    size_t sent = 0;
    const size_t total = sizeof h + len;
    if (!c.out_len) {
        // Most replies go out at once, header and data in one write.
        iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(data), len}};
        ssize_t w;
        do
            w = writev(c.fd, iov, len ? 2 : 1);
        while (w < 0 && errno == EINTR);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            client_close(c);
            return -1;
        }
        sent = w > 0 ? static_cast<size_t>(w) : 0;
        if (sent == total) return 0;
    }
    const auto *d = static_cast<const uint8_t *>(data);
    bool ok = true;
    if (sent < sizeof h) ok = out_append(c, reinterpret_cast<const uint8_t *>(&h) + sent, sizeof h - sent);
    const size_t from = sent > sizeof h ? sent - sizeof h : 0;
    if (ok && len > from) ok = out_append(c, d + from, len - from);
    if (!ok || c.out_len > CLIENT_OUT_CAP) {
        if (rk6d_verbose && ok)
            std::fprintf(stderr, "rk6d: pid %d reads no replies (%zu bytes unsent)\n", c.pt.pid, c.out_len);
        client_close(c);
        return -1;
    }
    update_events(c);
    return 0;
}

void client_resume(client &c) {
    ev_arm(srv.more_input, 0);
    update_events(c);
}

void reply_deferred(client &c, int32_t ret) {
    if (send_reply(c, ret, 0, nullptr, 0) < 0) return;
    run_input(c); // requests that came while the reply was deferred
    if (c.fd >= 0) update_events(c);
}

void client_close(client &c) {
    if (c.fd < 0) return;
    if (rk6d_verbose && c.hello) std::fprintf(stderr, "rk6d: pid %d gone\n", c.pt.pid); // a probe never said who it was
    if (srv.snap_path[0]) snapshot_write(srv.snap_path);
    rk6d_client_gone(c);
    for (auto &o : srv.clients)
        if (o.fd >= 0 && o.pt.parent == &c.pt) o.pt.parent = nullptr;
    ev_unwatch(srv.loop, c.fd);
    close(c.fd);
    std::free(c.buf);
    std::free(c.out);
    c.shot.reset();
    c.shot_wait = 0;
    c.buf = c.out = nullptr;
    c.bufcap = c.outcap = c.have = c.out_at = c.out_len = 0;
    c.fd = -1;
}

void clients_close_all() {
    snapshot_closing();
    for (auto &c : srv.clients) client_close(c);
    snapshot_finish(); // the last client's picture is in the file before the server goes
}

int rk6d_tok_alive(uint16_t tok) {
    for (auto &c : srv.clients)
        if (c.fd >= 0 && c.tok == tok) return 1;
    return 0;
}

int rk6d_tok_pid(uint16_t tok) {
    for (auto &c : srv.clients)
        if (c.fd >= 0 && c.tok == tok) return c.pt.pid;
    return 0;
}
