// The program's console descriptors: the table of server connections, the
// keyboard channel with the one-byte key read, key injection, and the
// program's own directory.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "rk6.h"
#include "trace.h"
#include "transport.h"

namespace {

// Server connections opened by rk6_sys_open, each with the lock under which
// its calls take turns; fd -1 marks a free entry, order has no meaning. A
// connection beyond the 16th works but is an ordinary descriptor here.
// out_of_step is guarded by the lock.
struct conn_entry {
    std::atomic<int> fd{-1};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool out_of_step = false;
};
conn_entry ours[16];

conn_entry *find_conn(int fd) {
    if (fd < 0) return nullptr;
    for (conn_entry &c : ours)
        if (c.fd.load(std::memory_order_acquire) == fd) return &c;
    return nullptr;
}

// Locks the descriptor's entry into *held; nullptr when it has none. The
// entry may be closed, and taken by another connection, while we wait for
// its lock: then the search starts again.
conn_entry *take_turn(int fd, rk6::hold *held) {
    while (conn_entry *c = find_conn(fd)) {
        rk6::hold h(c->lock);
        if (c->fd.load(std::memory_order_relaxed) == fd) {
            *held = std::move(h);
            return c;
        }
    }
    return nullptr;
}

// The keyboard channel, which the program never sees. key_lock guards keyfd,
// key_retry, the bytes taken in and the mark, and is never held across a
// wait.
pthread_mutex_t key_lock = PTHREAD_MUTEX_INITIALIZER;
int keyfd = -1;
time_t key_retry = 0;                 // wall-clock second of the last attempt, 0 for none
std::atomic<bool> stdin_eof{false};   // standard input (not a terminal) has ended

// Bytes read from the channel and not yet handed out, oldest first; room
// for a whole read of key_room bytes and the mark's answer besides.
constexpr int key_room = 256;
uint8_t key_in[key_room + sizeof(rk6_rep)];
int key_in_at = 0, key_in_n = 0;

// The claim is followed by a request whose answer (a reply header: 12 bytes,
// the first of them 0) the server sends after the bytes it kept for the
// claim. Key bytes are never 0, so the answer's first byte marks where those
// end; mark_left counts the answer's bytes still to be left out.
int mark_left = 0;
bool mark_seen = false;
int64_t mark_until_ms = 0; // monotonic time up to which reads wait for the answer

// The keyboard channel: a connection of its own that claims the keyboard and
// from then on only receives key bytes. Never starts a server. The caller
// holds key_lock.
int key_open() {
    if (keyfd >= 0) return keyfd;
    if (rk6::display_off()) return -1;
    const time_t now = time(nullptr);
    if (key_retry != 0 && key_retry == now) return -1;
    key_retry = now;
    int fd = rk6::connect_no_start();
    if (fd < 0) return -1;
    // The claim, then a request that does nothing and is answered without
    // data: its answer follows the kept bytes.
    const rk6_req claim[2] = {{0, REQ_KEYBOARD, 0, 0}, {0, REQ_RESERVED66, 0, 0}};
    if (rk6::send_hello(fd) < 0 || write(fd, claim, sizeof claim) != static_cast<ssize_t>(sizeof claim)) {
        close(fd);
        return -1;
    }
    signal(SIGPIPE, SIG_IGN);
    keyfd = fd;
    key_in_at = key_in_n = 0;
    mark_left = sizeof(rk6_rep);
    mark_seen = false;
    mark_until_ms = rk6::monotonic_ms() + 500;
    return fd;
}

int key_channel() {
    const rk6::hold g(key_lock);
    return key_open();
}

// Takes in what the channel holds now, leaving out the mark's answer. The
// caller holds key_lock. false when the server has gone: the channel is
// dropped (so the next call may try again) and *err tells why.
bool take_in(int *err) {
    if (key_in_at > 0) {
        std::memmove(key_in, key_in + key_in_at, static_cast<size_t>(key_in_n));
        key_in_at = 0;
    }
    if (key_in_n >= key_room) return true;
    uint8_t got[key_room + sizeof(rk6_rep)];
    ssize_t r;
    do r = recv(keyfd, got, static_cast<size_t>(key_room - key_in_n + mark_left), MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (r <= 0) {
        *err = r < 0 ? errno : EPIPE;
        close(keyfd);
        keyfd = -1;
        key_retry = 0;
        key_in_n = 0;
        mark_left = 0;
        return false;
    }
    for (ssize_t i = 0; i < r; i++) {
        if (mark_left > 0 && (mark_seen || got[i] == 0)) {
            mark_seen = true;
            mark_left--;
            continue;
        }
        key_in[key_in_at + key_in_n++] = got[i];
    }
    return true;
}

// One key byte from the keyboard channel kfd: one taken in before, else one
// the channel holds now. Another thread's read may have taken the byte, or
// dropped the channel, since poll found it ready: then there is none.
int key_byte(int kfd) {
    int b = -1, e = 0;
    bool gone = false;
    {
        const rk6::hold g(key_lock);
        if (keyfd != kfd) return -1;
        if (key_in_n == 0 && !take_in(&e)) gone = true;
        if (key_in_n > 0) {
            b = key_in[key_in_at++];
            key_in_n--;
        }
    }
    if (gone) {
        rk6::server_gone();
        errno = e;
        return -1;
    }
    if (b == 3) {
        raise(SIGINT); // the interrupt key
        return -1;
    }
    return b;
}

// Until the mark's first byte has come, the bytes the server kept for the
// claim may still be on their way: waits for it, up to half a second after
// the channel opened, so that the first read after opening gives the keys
// that were waiting. True when bytes are taken in.
bool await_mark(int kfd) {
    for (;;) {
        int64_t left_ms;
        {
            const rk6::hold g(key_lock);
            if (keyfd != kfd) return false;
            left_ms = mark_until_ms - rk6::monotonic_ms();
            if (mark_seen || mark_left == 0 || left_ms <= 0) return key_in_n > 0;
        }
        pollfd p{kfd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left_ms));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        int e = 0;
        bool gone = false;
        {
            const rk6::hold g(key_lock);
            if (keyfd != kfd) return false;
            gone = !take_in(&e);
        }
        if (gone) {
            rk6::server_gone();
            errno = e;
            return false;
        }
    }
}

int stdin_byte() {
    uint8_t b;
    ssize_t r = read(0, &b, 1);
    if (r == 1) return b;
    if (r == 0 && !isatty(0)) stdin_eof = true;
    return -1;
}

// Milliseconds to wait for standard input: the terminal's VMIN/VTIME, or no
// wait when it is no terminal; -1 waits without limit.
int stdin_wait_ms() {
    termios t;
    if (!isatty(0) || tcgetattr(0, &t) != 0) return 0;
    if (t.c_cc[VTIME] != 0 || t.c_cc[VMIN] == 0) return t.c_cc[VTIME] * 100;
    return -1;
}

constexpr short ready_mask = POLLIN | POLLERR | POLLHUP;

} // namespace

namespace rk6 {

void register_fd(int fd) {
    // An entry left by a plain close() of an earlier connection with this
    // number now stands for the new one.
    hold held;
    if (conn_entry *c = take_turn(fd, &held)) {
        c->out_of_step = false;
        return;
    }
    for (conn_entry &c : ours) {
        int free_entry = -1;
        if (c.fd.compare_exchange_strong(free_entry, fd)) return;
    }
}

conn_turn lock_conn(int fd) {
    conn_turn t;
    if (conn_entry *c = take_turn(fd, &t.held)) t.out_of_step = &c->out_of_step;
    return t;
}

bool claim_keyboard() {
    const int kfd = key_channel();
    if (kfd < 0) return false;
    await_mark(kfd);
    return true;
}

// rk6_rd1 with an optional "no waiting" for the bytes after the first one
// that rk6_read takes.
int read_key(bool wait) {
    const int kfd = key_channel();
    // Bytes taken in before (those kept for the claim among them) go first.
    if (kfd >= 0 && await_mark(kfd)) return key_byte(kfd);
    if (stdin_eof) {
        if (kfd < 0) return -1;
        pollfd k{kfd, POLLIN, 0};
        if (poll(&k, 1, 0) > 0 && (k.revents & ready_mask)) return key_byte(kfd);
        return -1;
    }
    const int timeout = wait ? stdin_wait_ms() : 0;
    pollfd pf[2] = {{0, POLLIN, 0}, {kfd, POLLIN, 0}};
    const nfds_t n = kfd >= 0 ? 2 : 1;
    if (poll(pf, n, timeout) <= 0) return -1;
    if (n == 2 && (pf[1].revents & ready_mask)) return key_byte(kfd);
    if (pf[0].revents & ready_mask) return stdin_byte();
    return -1;
}

} // namespace rk6

extern "C" {

int rk6_sys_isfd(int fd) { return find_conn(fd) ? 1 : 0; }

int rk6_sys_close(int fd) {
    // A call in progress on the descriptor ends first; later ones find it
    // gone from the table.
    rk6::hold held;
    if (conn_entry *c = take_turn(fd, &held)) {
        c->out_of_step = false;
        c->fd.store(-1, std::memory_order_release);
    }
    return close(fd);
}

int rk6_key_ready(void) { return key_channel() >= 0; }

int rk6_rd1(void) {
    const int b = rk6::read_key(true);
    if (rk6::trace::on()) rk6::trace::key(b);
    return b;
}

int rk6_inject_key(int fd, int key, int pressed) {
    if (!rk6_sys_isfd(fd)) {
        errno = EBADF;
        return -1;
    }
    const rk6_inject ev{key, pressed ? 1 : 0, 0};
    return rk6::roundtrip(fd, REQ_INJECT, &ev, sizeof ev, nullptr, 0);
}

int rk6_exe_dir(char *buf, size_t size) {
    if (!buf || size < 2) return -1;
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    // A link that fills the buffer may have been cut short: its directory
    // would be the wrong one.
    if (n <= 0 || static_cast<size_t>(n) >= size - 1) return -1;
    buf[n] = 0;
    char *slash = std::strrchr(buf, '/');
    if (!slash) return -1;
    // A program in "/" keeps the "/": an empty directory would mean the
    // current one in PATH.
    slash[slash == buf ? 1 : 0] = 0;
    return 0;
}

void rk6_path_prepend(void) {
    char dir[4096];
    if (rk6_exe_dir(dir, sizeof dir) < 0) return;
    const size_t dl = std::strlen(dir);
    const char *old = std::getenv("PATH");
    if (old && std::strncmp(old, dir, dl) == 0 && (old[dl] == ':' || old[dl] == 0)) return;
    if (!old || !*old) {
        // An empty PATH is treated like an unset one: "dir:" would add the
        // current directory.
        setenv("PATH", dir, 1);
        return;
    }
    const size_t ol = std::strlen(old);
    auto *path = static_cast<char *>(std::malloc(dl + 1 + ol + 1));
    if (!path) return;
    std::memcpy(path, dir, dl);
    path[dl] = ':';
    std::memcpy(path + dl + 1, old, ol + 1);
    setenv("PATH", path, 1);
    std::free(path);
}

} // extern "C"
