// Client side of the wire: gathered request writes, reply reads into the
// calling thread's reply buffer, and the reaction to a vanished server.
#include "transport.h"

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "rk6proto.h"
#include "trace.h"

namespace rk6 {

std::atomic<int> gone_done{0};

namespace {

// The calling thread's reply buffer: grown to the largest reply the thread
// has read, never shrunk. A thread key frees it when the thread ends (a C++
// thread_local destructor would tie the static archive to the C++ runtime).
struct reply_buffer {
    uint8_t *p;
    size_t cap;
};
thread_local reply_buffer repbuf{};
pthread_key_t repkey;
bool repkey_made = false;
pthread_once_t repkey_once = PTHREAD_ONCE_INIT;

// Runs in the ending thread; a library call from a later thread-exit hook
// starts a fresh buffer.
void free_repbuf(void *p) {
    std::free(p);
    repbuf = {};
}

void make_repkey() { repkey_made = pthread_key_create(&repkey, free_repbuf) == 0; }

bool is_gone_errno(int e) { return e == EPIPE || e == ECONNRESET; }

// Writes n bytes of zeros: the stand-in for the rest of a piece that could
// not be read, so the server still gets the length the header announced.
int write_zeros(int fd, size_t n) {
    static const uint8_t zeros[4096] = {};
    while (n > 0) {
        ssize_t k = write(fd, zeros, n < sizeof zeros ? n : sizeof zeros);
        if (k < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        n -= static_cast<size_t>(k);
    }
    return 0;
}

// Writes the header and the non-empty pieces in one gathered write, then
// finishes a short write piece by piece. Returns 0 when all went out, 1 when
// all went out but part of a piece had to be sent as zeros, -1 on failure;
// *gone tells that the gathered write found the server gone, *lost that a
// part of the request went out and the rest did not.
int send_request(int fd, const rk6_req &h, const piece (&pieces)[3], bool *gone, bool *lost) {
    iovec iov[4];
    int n = 0;
    iov[n++] = {const_cast<rk6_req *>(&h), sizeof h};
    for (const auto &pc : pieces)
        if (pc.len) iov[n++] = {const_cast<void *>(pc.p), pc.len};
    size_t total = 0;
    for (int i = 0; i < n; i++) total += iov[i].iov_len;
    ssize_t w = writev(fd, iov, n);
    if (w < 0) {
        *gone = is_gone_errno(errno);
        return -1;
    }
    size_t done = static_cast<size_t>(w);
    if (done == total) return 0;
    int faulted = 0;
    for (int i = 0; i < n; i++) {
        if (done >= iov[i].iov_len) {
            done -= iov[i].iov_len;
            continue;
        }
        auto *p = static_cast<const uint8_t *>(iov[i].iov_base) + done;
        size_t left = iov[i].iov_len - done;
        done = 0;
        while (left > 0) {
            ssize_t k = write(fd, p, left);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && errno == EFAULT) {
                // The program's memory ends inside the piece.
                if (write_zeros(fd, left) < 0) {
                    *lost = true;
                    return -1;
                }
                faulted = 1;
                break;
            }
            if (k < 0) {
                *lost = true;
                return -1;
            }
            p += k;
            left -= static_cast<size_t>(k);
        }
    }
    return faulted;
}

// Reads and drops n bytes of reply data.
int drop_data(int fd, size_t n) {
    uint8_t sink[4096];
    while (n > 0) {
        const size_t k = n < sizeof sink ? n : sizeof sink;
        if (read_full(fd, sink, k) < 0) return -1;
        n -= k;
    }
    return 0;
}

// Reads one reply into the thread's reply buffer; returns its data length.
// *gone tells that the server was found gone before the reply header, *lost
// that the reply could not be read whole, so what comes next on the
// connection is not the start of a reply.
int recv_reply(int fd, int32_t *ret, bool *gone, bool *lost) {
    rk6_rep h;
    if (read_full(fd, &h, sizeof h) < 0) {
        *gone = is_gone_errno(errno);
        *lost = true;
        return -1;
    }
    if (h.len > RK6_MAX_PAYLOAD) {
        // No server of ours sends this: the stream is not what we take it
        // for, and its "data" need not even end.
        *lost = true;
        errno = EPROTO;
        return -1;
    }
    reply_buffer &rb = repbuf;
    if (rb.cap < h.len) {
        void *nb = std::realloc(rb.p, h.len);
        if (!nb) {
            // Dropped, so that the next call reads its own reply.
            *lost = drop_data(fd, h.len) < 0;
            errno = ENOMEM;
            return -1;
        }
        rb.p = static_cast<uint8_t *>(nb);
        rb.cap = h.len;
        pthread_once(&repkey_once, make_repkey);
        if (repkey_made) pthread_setspecific(repkey, nb);
    }
    if (h.len && read_full(fd, rb.p, h.len) < 0) {
        *lost = true;
        return -1;
    }
    if (h.ret < 0) errno = h.err ? h.err : EIO;
    *ret = h.ret;
    return static_cast<int>(h.len);
}

} // namespace

const uint8_t *reply_data() { return repbuf.p; }

int read_full(int fd, void *buf, size_t n) {
    auto *b = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t r = read(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) {
            errno = EPIPE;
            return -1;
        }
        b += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

void server_gone() {
    if (gone_done.exchange(1)) return;
    struct sigaction old {};
    if (sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        raise(SIGTERM);
    else
        raise(SIGINT);
}

int exchange(int fd, uint16_t code, uint32_t arg, const piece (&pieces)[3], int32_t *ret, bool *gone_out) {
    uint64_t total = 0;
    for (const auto &pc : pieces) total += pc.len;
    // The server cuts off a larger request (and with it the connection);
    // refuse it here before anything is sent.
    if (total > RK6_MAX_PAYLOAD) {
        errno = EINVAL;
        return -1;
    }
    rk6_req h{static_cast<uint32_t>(total), code, 0, arg};
    bool gone = false, lost = false;
    int sent, n = -1;
    {
        const conn_turn turn = lock_conn(fd);
        if (!turn.out_of_step) {
            errno = EBADF;
            return -1;
        }
        if (*turn.out_of_step) {
            errno = EIO;
            return -1;
        }
        sent = send_request(fd, h, pieces, &gone, &lost);
        if (sent >= 0) n = recv_reply(fd, ret, &gone, &lost);
        if (lost) *turn.out_of_step = true;
    }
    if (trace::on()) trace::exchanged(h, pieces, sent == 0, n, n >= 0 ? *ret : 0);
    // The reaction raises a signal: its handler runs with no lock of ours held.
    if (gone_out) {
        *gone_out = gone;
    } else if (gone) {
        const int e = errno;
        server_gone();
        errno = e;
    }
    if (sent < 0) return -1;
    if (sent == 1 && n >= 0) {
        errno = EFAULT;
        return -1;
    }
    return n;
}

int simple(int fd, uint16_t code, uint32_t arg) {
    const piece none[3] = {};
    int32_t ret = 0;
    if (exchange(fd, code, arg, none, &ret) < 0) return -1;
    return ret;
}

int roundtrip(int fd, uint16_t code, const void *payload, uint32_t len, void *rec, size_t size) {
    const piece pcs[3] = {{payload, len}, {nullptr, 0}, {nullptr, 0}};
    int32_t ret = 0;
    int n = exchange(fd, code, 0, pcs, &ret);
    if (n < 0) return -1;
    if (rec && size) {
        if (static_cast<size_t>(n) < size) {
            errno = EPROTO;
            return -1;
        }
        std::memcpy(rec, reply_data(), size);
    }
    return ret;
}

} // namespace rk6
