/*
 * Plays the server's end of the protocol on a Unix socket, one connection at a time on a
 * background thread. The thread accepts, reads one request and hands the descriptor to the
 * callback if that was a hello; afterwards it closes the descriptor itself, so the callback must
 * not. The callback answers through the request and reply helpers.
 */
#include "fake_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "rk6proto.h"
#include "server_fixture.h"

namespace rk6test {

namespace {
// A stream socket may deliver fewer bytes than asked for, hence the loop; an end of stream before
// n bytes is a failure.
bool read_n(int fd, void *p, size_t n) {
    auto *b = static_cast<char *>(p);
    while (n) {
        ssize_t r = ::read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
} // namespace

bool fake_read_request(int fd, uint16_t *code, uint32_t *arg, std::string *payload) {
    rk6_req h;
    if (!read_n(fd, &h, sizeof h)) return false;
    std::string p(h.len, '\0');
    if (h.len && !read_n(fd, p.data(), h.len)) return false;
    if (code) *code = h.code;
    if (arg) *arg = h.arg;
    if (payload) *payload = p;
    return true;
}

// A nonzero len_override goes into the header in place of the real size, so a reply can announce
// more or less than it carries.
bool fake_reply(int fd, int32_t ret, int32_t err, const std::string &data, uint32_t len_override) {
    rk6_rep h{len_override ? len_override : static_cast<uint32_t>(data.size()), ret, err};
    std::string all(reinterpret_cast<char *>(&h), sizeof h);
    all += data;
    size_t off = 0;
    while (off < all.size()) {
        ssize_t w = ::send(fd, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

fake_server::fake_server(const std::string &sock_path, std::function<void(int fd)> on_conn) : path(sock_path) {
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // A socket file left at this path would make bind fail.
    unlink(path.c_str());
    if (bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(listen_fd, 8) < 0) return;
    int lfd = listen_fd;
    th = std::thread([lfd, on_conn] {
        for (;;) {
            pollfd pf{lfd, POLLIN, 0};
            if (poll(&pf, 1, 100) < 0) return;
            if (!(pf.revents & POLLIN)) {
                if (pf.revents) return;
                continue;
            }
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            uint16_t code = 0;
            if (fake_read_request(fd, &code, nullptr, nullptr) && code == REQ_HELLO) on_conn(fd);
            close(fd);
        }
    });
}

fake_server::~fake_server() {
    // Shutdown wakes the thread's poll; the descriptor is closed after the join so that the thread
    // never polls a reused number.
    if (listen_fd >= 0) shutdown(listen_fd, SHUT_RDWR);
    if (th.joinable()) th.join();
    if (listen_fd >= 0) close(listen_fd);
    unlink(path.c_str());
}

} // namespace rk6test
