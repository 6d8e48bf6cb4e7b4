// Request transport of the client runtime library: one request, one reply,
// over a connection to rk6d. Safe from any thread: each connection's
// exchanges take turns under that connection's lock, and reply data lands in
// a buffer of the calling thread.
#pragma once
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace rk6 {

// Milliseconds on the monotonic clock, for waits with a deadline.
inline int64_t monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// A pthread mutex held for a scope. The library keeps to the C library (its
// static archive links into C programs), which std::mutex would not.
class hold {
public:
    hold() = default;
    explicit hold(pthread_mutex_t &m) : m_(&m) { pthread_mutex_lock(m_); }
    hold(hold &&o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    hold &operator=(hold &&o) noexcept {
        if (this != &o) {
            release();
            m_ = o.m_;
            o.m_ = nullptr;
        }
        return *this;
    }
    hold(const hold &) = delete;
    hold &operator=(const hold &) = delete;
    ~hold() { release(); }

private:
    void release() {
        if (m_) pthread_mutex_unlock(m_);
        m_ = nullptr;
    }
    pthread_mutex_t *m_ = nullptr;
};

struct piece {
    const void *p;
    uint32_t len;
};

int read_full(int fd, void *buf, size_t n);
// Sends a request without payload; reply data goes to the reply buffer.
int simple(int fd, uint16_t code, uint32_t arg);
// Sends header and pieces in one gathered write; returns the number of reply
// data bytes now in the reply buffer (ret stored in *ret), or -1. Only on a
// descriptor of the connection table, under its lock: any other one, also
// one closed while the call waited for its turn, fails with EBADF before
// anything is sent. A reply that cannot be taken fails the call (EPROTO past
// the limit, ENOMEM when the buffer cannot grow) and never desynchronises
// the connection: its data is read and dropped, or, where that cannot be
// done, the connection fails every later call with EIO. A request
// whose payload would pass the server's limit is refused with EINVAL before
// anything is sent. A piece that cannot be read part-way through the send is
// completed with zero bytes, so the connection stays in step; the reply is
// then read and the call fails with EFAULT. A server found gone runs the
// server-gone rule, or only sets *gone when that is given.
int exchange(int fd, uint16_t code, uint32_t arg, const piece (&pieces)[3], int32_t *ret, bool *gone = nullptr);
// One payload piece; copies size leading reply bytes into rec (EPROTO when the
// reply carries fewer).
int roundtrip(int fd, uint16_t code, const void *payload, uint32_t len, void *rec, size_t size);
void server_gone();
// The data of the calling thread's last reply; valid until its next exchange.
const uint8_t *reply_data();

// Shared flag with the device layer: set once the server-gone reaction ran.
extern std::atomic<int> gone_done;

// Connection helpers shared by the device opens and the keyboard channel
// (connect.cpp).
bool display_off();                 // RK6_DISPLAY is "off", "0" or "none"
int connect_no_start();             // connects to the socket path, or -1
int send_hello(int fd);             // the 24-byte hello in one write; 0 or -1

// Table of the program's server connections and the key read (devices.cpp);
// wait false takes a byte only when one is ready at once.
void register_fd(int fd);
int read_key(bool wait);
// Claims the keyboard for the program and waits until the server has taken
// the claim; false when there is no keyboard channel.
bool claim_keyboard();
// A call's turn on one of the program's connections: the connection's own
// lock held, so that calls on one descriptor from two threads take turns, and
// the connection's flag that a reply was left part-read (every later call
// then fails with EIO). out_of_step is null, and no lock is held, when the
// descriptor is not in the table (never opened, or closed while waiting).
struct conn_turn {
    hold held;
    bool *out_of_step = nullptr;
};
conn_turn lock_conn(int fd);

// A device control call on any descriptor (ioctl.cpp).
int ioctl_call(int fd, unsigned long request, void *arg);

} // namespace rk6
