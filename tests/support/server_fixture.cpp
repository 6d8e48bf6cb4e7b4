/*
 * Runs the server under test as a child process with its socket and logs in a temporary directory,
 * and speaks its wire protocol over raw connections. The server constructor returns once a trial
 * connect succeeds, the process has exited or the tries run out. A connection then sends a header
 * with an optional payload and reads back a header with its payload. Timed reads turn their
 * timeout into one absolute deadline first, so a reply that trickles in cannot stretch it. Sending
 * and receiving are separate steps, which lets a test send a request without waiting for an
 * answer.
 */
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rk6test {

server::server(std::vector<std::string> extra, bool headless, bool null_audio, std::vector<std::string> env) {
    sock = dir.file("rk6d.sock");
    errlog = dir.file("stderr");
    std::vector<std::string> args;
    if (headless) args.push_back("--headless");
    if (null_audio) {
        args.push_back("--audio");
        args.push_back("null");
    }
    args.push_back("--socket");
    args.push_back(sock);
    args.insert(args.end(), extra.begin(), extra.end());
    pid = spawn(RK6D_PATH, args, env, dir.file("stdout"), errlog);
    // Ready once the socket answers.
    for (int i = 0; i < 500 && pid > 0; i++) {
        // A failed socket is not reused; another is made for the next try. With 500 tries 10 ms
        // apart, the wait lasts about 5 s.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (up) break;
        // A server that exits during startup is reaped here, which ends the wait early. Setting
        // pid to -1 keeps running() and stop() from signalling a number the system may have given
        // to another process.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        usleep(10000);
    }
}

bool server::running() const { return pid > 0 && kill(pid, 0) == 0; }

// Returns the raw wait status, or -1 when there is nothing to stop. If the process outlasts the 5
// s wait it is killed and reaped, and the status then shows SIGKILL instead of its own exit.
// Clearing pid makes a second stop(), or the destructor, do nothing.
int server::stop(int sig) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    int st = -1;
    if (!await_pid(pid, 5000, &st)) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    pid = -1;
    return st;
}

server::~server() {
    if (pid > 0) stop(SIGTERM);
}

conn::conn(const std::string &sock, bool say_hello, int32_t pid, int32_t ppid) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        fd = -1;
        return;
    }
    // A pid or ppid of 0 means the test process's own, so a test can pose as another process by
    // passing numbers.
    if (say_hello) hello(pid ? pid : getpid(), ppid ? ppid : getppid());
}

conn::~conn() {
    if (fd >= 0) close(fd);
}

bool conn::send_raw(const void *p, size_t n) {
    auto *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into a false return; otherwise SIGPIPE would end the test program.
        ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool conn::hello(int32_t pid, int32_t ppid, uint32_t version) {
    rk6_hello h{version, pid, ppid};
    return send(REQ_HELLO, 0, &h, sizeof h);
}

// Header and payload in one gathered write, as the client library sends
// them, so the server never sees half a request from a test.
bool conn::send(uint16_t code, uint32_t arg, const void *payload, uint32_t len) {
    rk6_req h{len, code, 0, arg};
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(payload), len}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = len ? 2 : 1;
    ssize_t w;
    do w = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    while (w < 0 && errno == EINTR);
    if (w < 0) return false;
    // A short write is finished with send_raw. If the header and 40 bytes of a 100-byte payload
    // went out, done becomes 40 below and the last 60 follow. If the header itself was cut, its
    // rest goes first and done is set so that the payload starts at 0.
    size_t done = static_cast<size_t>(w);
    if (done < sizeof h) {
        if (!send_raw(reinterpret_cast<uint8_t *>(&h) + done, sizeof h - done)) return false;
        done = sizeof h;
    }
    done -= sizeof h;
    return done >= len || send_raw(static_cast<const uint8_t *>(payload) + done, len - done);
}

namespace {
bool read_timed(int fd, void *p, size_t n, int64_t deadline_us) {
    auto *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        int64_t left = (deadline_us - now_us()) / 1000;
        if (left < 0) return false;
        pollfd pf{fd, POLLIN, 0};
        // left is rounded down to whole milliseconds, so one is added: with 300 us to go, poll
        // waits 1 ms and does not spin on a zero timeout.
        int pr = poll(&pf, 1, static_cast<int>(left) + 1);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        ssize_t r = ::read(fd, b, n);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file in the middle of a record counts as failure, so true means that all n bytes
        // are in place.
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
} // namespace

reply conn::recv(int timeout_ms) {
    reply r;
    int64_t deadline = now_us() + static_cast<int64_t>(timeout_ms) * 1000;
    rk6_rep h;
    if (!read_timed(fd, &h, sizeof h, deadline)) return r;
    r.ret = h.ret;
    r.err = h.err;
    // The length is checked before the buffer is sized, so a corrupt header cannot cause a huge
    // allocation. The payload stays unread, so the connection is out of step for later replies.
    if (h.len > RK6_MAX_PAYLOAD) return r;
    r.data.resize(h.len);
    if (h.len && !read_timed(fd, r.data.data(), h.len, deadline)) return r;
    r.ok = true;
    return r;
}

reply conn::call(uint16_t code, uint32_t arg, const void *payload, uint32_t len, int timeout_ms) {
    if (!send(code, arg, payload, len)) return reply{};
    return recv(timeout_ms);
}

// Reads and drops whatever arrives until the connection ends, so replies still pending are lost. A
// reset counts as closed too, as do other read errors except EINTR and EAGAIN.
bool conn::closed_by_server(int timeout_ms) {
    int64_t deadline = now_us() + static_cast<int64_t>(timeout_ms) * 1000;
    for (;;) {
        int64_t left = (deadline - now_us()) / 1000;
        if (left < 0) return false;
        pollfd pf{fd, POLLIN, 0};
        int pr = poll(&pf, 1, static_cast<int>(left) + 1);
        if (pr <= 0) {
            if (pr < 0 && errno == EINTR) continue;
            return false;
        }
        char junk[4096];
        ssize_t r = ::read(fd, junk, sizeof junk);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
        if (r < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

std::vector<uint8_t> conn::read_some(int timeout_ms, size_t max) {
    std::vector<uint8_t> out;
    int64_t deadline = now_us() + static_cast<int64_t>(timeout_ms) * 1000;
    while (out.size() < max) {
        int64_t left = (deadline - now_us()) / 1000;
        if (left < 0) break;
        pollfd pf{fd, POLLIN, 0};
        int pr = poll(&pf, 1, static_cast<int>(left) + 1);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        uint8_t b[256];
        // Keeps the result within max: with max 300 and 256 bytes already read, this asks for at
        // most 44.
        ssize_t r = ::read(fd, b, std::min(sizeof b, max - out.size()));
        if (r <= 0) break;
        out.insert(out.end(), b, b + r);
    }
    return out;
}

conn claim_keyboard(const std::string &sock, conn &sync) {
    conn k(sock);
    EXPECT_TRUE(k.call(REQ_PROBE).ok);
    // Only sent, with no reply read here; the round trip on sync is what shows that the server has
    // got to it.
    EXPECT_TRUE(k.send(REQ_KEYBOARD));
    EXPECT_TRUE(sync.call(REQ_PROBE).ok);
    return k;
}

std::string held_keys(conn &c) {
    kbd_down d{};
    reply r = c.call(REQ_KBDDOWN);
    // The size is checked before the copy, and the odd text keeps a missing snapshot from passing
    // for "no keys held", which is an empty string.
    if (r.data.size() != sizeof d) return "(no snapshot)";
    std::memcpy(&d, r.data.data(), sizeof d);
    return std::string(d.key, d.key + std::min<int>(d.count, 6));
}

} // namespace rk6test
