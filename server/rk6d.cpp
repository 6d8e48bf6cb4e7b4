// rk6d: options, the listening socket, the client table and the single-
// threaded poll loop with its frame tick, deferred replies, key delivery to
// the keyboard channel, client close-down with the snapshot, and shutdown.
#include "rk6d.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <memory>

#include "../device/display.h"
#include "crash.h"
#include "dispatch.h"
#include "disphw.h"
#include "keyboard.h"
#include "keynames.h"
#include "present.h"
#include "presenter.h"
#include "rk6proto.h"
#include "sndhw.h"
#include "window.h"

int rk6d_verbose = 0;
std::mutex rk6d_display_lock;

namespace {

client clients[RK6D_MAX_CLIENTS];
int listen_fd = -1;
char sock_path[4096];
int headless = 0;
bool scale_given = false;
const char *audio_mode = "auto";
bool keymap_given = false; // --keymap chose the layout, not the host
// Set by the signal handlers and by the presenter thread when the window
// goes; a lock-free atomic serves both (a volatile int is safe for signals,
// not between threads).
std::atomic<int> stopping{0};
static_assert(std::atomic<int>::is_always_lock_free);
unsigned long frames = 0;
int wake_r = -1, wake_w = -1;
int64_t next_tick = 0;
char snap_path[4096];
uint16_t tok_last = 0;

// Key delivery state (main thread only).
uint8_t keyout[64];
int keyout_n = 0;
uint8_t keyring[64];
int keyring_n = 0;
uint32_t keychan_seq = 0;

constexpr const char *USAGE =
    "usage: rk6d [--headless] [--socket PATH] [--scale 1-4] [--snapshot FILE.ppm] "
    "[--keymap UK|US|DE|FR|ES|BE] [--keylog] [--audio auto|null] [--verbose]\n";

constexpr const char *HELP =
    "\n"
    "Display server for Rookwell programs: shows their console in a window, takes\n"
    "keys from it and plays their sound. Programs linked with librk6client start\n"
    "it when none runs.\n"
    "\n"
    "  --headless           no window; everything else works the same\n"
    "  --socket PATH        listen on PATH (default $RK6_SOCKET,\n"
    "                       $XDG_RUNTIME_DIR/rk6d.sock or /tmp/rk6d-UID.sock)\n"
    "  --scale 1-4          scale of the 640 x 480 picture (default: the largest\n"
    "                       that fits the screen; 2 when headless)\n"
    "  --fullscreen         start with the window full screen\n"
    "  --snapshot FILE.ppm  write the picture to FILE each time a program goes\n"
    "  --keymap NAME        keyboard layout: UK, US, DE, FR, ES or BE (default: the\n"
    "                       host keyboard's layout, else UK)\n"
    "  --keylog             print every decoded key byte on standard error\n"
    "  --audio auto|null    host audio output (default), or a silent one\n"
    "  -v, --verbose        informational messages on standard error\n"
    "  --help               print this help and exit\n"
    "  --version            print the version and exit\n"
    "\n"
    "Exit status: 0 after a stop by signal or window, 1 when the server cannot\n"
    "start, 2 for a usage error. See rk6d(1).\n";

int64_t frame_period() { return disphw_raster() == 1 ? 14272 : 16800; }

void copy_path(char *dst, const char *src) {
    std::snprintf(dst, 4096, "%s", src);
}

void socket_default() {
    if (sock_path[0]) return;
    const char *s = std::getenv("RK6_SOCKET");
    if (s && *s) {
        copy_path(sock_path, s);
        return;
    }
    const char *x = std::getenv("XDG_RUNTIME_DIR");
    if (x && *x) {
        std::snprintf(sock_path, sizeof sock_path, "%s/%s", x, "rk6d.sock");
        return;
    }
    std::snprintf(sock_path, sizeof sock_path, "/tmp/rk6d-%u.sock", (unsigned)getuid());
}

// Fills a socket address; refuses a path that the address cannot hold
// rather than cutting it to some other path.
bool make_addr(sockaddr_un &a, const char *path) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path, std::strlen(path));
    return true;
}

void on_signal(int) { stopping = 1; }
void on_exit_alarm(int) { _exit(0); }

// Client sockets are non-blocking: a client that stops sending in the middle
// of a request, or stops reading its replies, would otherwise hold the whole
// loop. Each transfer may wait for its peer, but only while the peer keeps
// making progress: IO_STALL_MS without a byte moving closes the client.
constexpr int IO_STALL_MS = 1000;

bool wait_io(int fd, short what) {
    for (;;) {
        pollfd pf{fd, what, 0};
        int r = poll(&pf, 1, IO_STALL_MS);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (pf.revents & (what | POLLHUP | POLLERR));
    }
}

int read_full(int fd, void *p, size_t n) {
    auto *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        ssize_t r = read(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_io(fd, POLLIN)) return -1;
            continue;
        }
        if (r <= 0) return -1;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

// Writes iov in full; EINTR and a stalled reader fail the write.
int write_iov(int fd, iovec *iov, int n) {
    while (n > 0) {
        ssize_t w = writev(fd, iov, n);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_io(fd, POLLOUT)) return -1;
            continue;
        }
        if (w < 0) return -1;
        auto done = static_cast<size_t>(w);
        while (n > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return 0;
}

// Header and data go out in one gathered write; the rest of a short write
// follows until done.
int send_reply(client &c, int32_t ret, int32_t err, const void *data, uint32_t len) {
    if (!data) len = 0;
    rk6_rep h{len, ret, err};
    iovec iov[2] = {{&h, sizeof h}, {const_cast<void *>(data), len}};
    return write_iov(c.fd, iov, len >= 1 ? 2 : 1);
}

void snapshot() {
    int w = 0, h = 0;
    std::unique_ptr<uint32_t[]> px;
    {
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        present_size(&w, &h);
        if (w <= 0 || h <= 0) return;
        px.reset(new (std::nothrow) uint32_t[static_cast<size_t>(w) * static_cast<size_t>(h)]);
        if (!px) return;
        present_frame(px.get());
    }
    FILE *f = std::fopen(snap_path, "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[static_cast<size_t>(w) * 3]);
    if (row) {
        for (int y = 0; y < h; y++) {
            const uint32_t *s = px.get() + static_cast<size_t>(y) * static_cast<size_t>(w);
            for (int x = 0; x < w; x++) {
                row[x * 3 + 0] = static_cast<uint8_t>(s[x] >> 16);
                row[x * 3 + 1] = static_cast<uint8_t>(s[x] >> 8);
                row[x * 3 + 2] = static_cast<uint8_t>(s[x]);
            }
            std::fwrite(row.get(), 3, static_cast<size_t>(w), f);
        }
    }
    std::fclose(f);
    if (rk6d_verbose) std::fprintf(stderr, "rk6d: snapshot %dx%d -> %s\n", w, h, snap_path);
}

void client_close(client &c) {
    if (c.fd < 0) return;
    if (rk6d_verbose) std::fprintf(stderr, "rk6d: pid %d gone\n", c.pt.p_pid);
    if (snap_path[0]) snapshot();
    rk6d_client_gone(c);
    for (auto &o : clients)
        if (o.fd >= 0 && o.pt.p_pptr == &c.pt) o.pt.p_pptr = nullptr;
    close(c.fd);
    std::free(c.buf);
    c.buf = nullptr;
    c.bufcap = 0;
    c.fd = -1;
}

uint16_t tok_next() {
    for (;;) {
        uint16_t cand = static_cast<uint16_t>(tok_last + 1);
        tok_last = cand;
        if (cand == 0) continue;
        if (!rk6d_tok_alive(cand)) return cand;
    }
}

// Only the server's own user and root may talk to it.
bool peer_allowed(int fd) {
    ucred cr{};
    socklen_t l = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &l) < 0) return false;
    return cr.uid == getuid() || cr.uid == 0;
}

void client_new() {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (!peer_allowed(fd)) {
        close(fd);
        return;
    }
    for (auto &c : clients) {
        if (c.fd >= 0) continue;
        c = client{};
        c.fd = fd;
        c.mirror = 1;
        c.tok = tok_next();
        return;
    }
    close(fd);
}

client *client_by_pid(int32_t pid) {
    for (auto &c : clients)
        if (c.fd >= 0 && c.hello && c.pt.p_pid == pid) return &c;
    return nullptr;
}

client *key_owner() {
    client *best = nullptr;
    for (auto &c : clients)
        if (c.fd >= 0 && c.keychan && (!best || c.keychan > best->keychan)) best = &c;
    return best;
}

void keyring_flush(client &c) {
    for (int i = 0; i < keyring_n; i++)
        if (write(c.fd, &keyring[i], 1) != 1) break;
    keyring_n = 0;
}

void claim_keyboard(client &c) {
    c.keychan = ++keychan_seq; // the socket is already non-blocking
    if (rk6d_verbose) std::fprintf(stderr, "rk6d: pid %d takes the keyboard\n", c.pt.p_pid);
    if (keyring_n > 0) keyring_flush(c);
    keyring_n = 0;
}

void reply_now(client &c, int32_t ret) {
    if (send_reply(c, ret, 0, nullptr, 0) < 0) client_close(c);
}

void serve(client &c, short revents) {
    if ((revents & (POLLHUP | POLLERR | POLLNVAL)) && !(revents & POLLIN)) {
        client_close(c);
        return;
    }
    rk6_req h{};
    if (read_full(c.fd, &h, sizeof h) < 0 || h.len > RK6_MAX_PAYLOAD) {
        client_close(c);
        return;
    }
    if (c.bufcap < h.len) {
        void *nb = std::realloc(c.buf, h.len);
        if (!nb) {
            client_close(c);
            return;
        }
        c.buf = static_cast<uint8_t *>(nb);
        c.bufcap = h.len;
    }
    if (h.len > 0 && read_full(c.fd, c.buf, h.len) < 0) {
        client_close(c);
        return;
    }
    if (h.code == REQ_HELLO) {
        if (h.len < sizeof(rk6_hello)) {
            client_close(c);
            return;
        }
        rk6_hello hi;
        std::memcpy(&hi, c.buf, sizeof hi);
        if (hi.version != RK6_PROTOCOL) {
            std::fprintf(stderr, "rk6d: client speaks protocol %u, this is %u\n", hi.version,
                         static_cast<unsigned>(RK6_PROTOCOL));
            client_close(c);
            return;
        }
        c.hello = 1;
        c.pt.p_pid = hi.pid;
        c.ppid = hi.ppid;
        client *parent = client_by_pid(hi.ppid);
        c.pt.p_pptr = parent ? &parent->pt : nullptr;
        if (rk6d_verbose)
            std::fprintf(stderr, "rk6d: pid %d connected%s\n", hi.pid,
                         parent ? " (child of a client)" : "");
        return;
    }
    if (!c.hello) {
        client_close(c);
        return;
    }
    switch (h.code) {
    case REQ_KEYBOARD:
        claim_keyboard(c);
        return;
    case REQ_INJECT: {
        if (h.len < sizeof(rk6_inject)) {
            client_close(c);
            return;
        }
        rk6_inject in;
        std::memcpy(&in, c.buf, sizeof in);
        keyboard_inject(in.key, in.pressed);
        key_flush();
        if (c.fd >= 0) reply_now(c, 0);
        return;
    }
    case REQ_VERSION:
        if (send_reply(c, 0, 0, RK6_VERSION, 5) < 0) client_close(c);
        return;
    default:
        break;
    }
    reply r{};
    {
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        rk6d_dispatch(c, h.code, h.arg, c.buf, h.len, r);
    }
    if (!headless && draws(h.code)) presenter_mark_dirty();
    if (r.defer) {
        if (c.vsync_wait == 2) c.vsync_deadline = now_us() + r.ret;
        return;
    }
    int rc = send_reply(c, r.ret, r.err, r.data, r.len);
    std::free(r.owned);
    if (rc < 0) client_close(c);
}

void tick() {
    frames++;
    keyboard_tick();
    key_flush();
    for (auto &c : clients) {
        if (c.fd < 0 || !c.vsync_wait) continue;
        int ret = c.vsync_wait == 2 ? 1 : 0;
        c.vsync_wait = 0;
        reply_now(c, ret);
    }
    if (!headless) presenter_wake();
    next_tick += frame_period();
    int64_t now = now_us();
    if (next_tick < now) next_tick = now + frame_period();
}

[[noreturn]] void shutdown_server() {
    if (listen_fd >= 0) close(listen_fd);
    listen_fd = -1;
    unlink(sock_path);
    presenter_stop();
    for (auto &c : clients) client_close(c);
    struct sigaction sa {};
    sa.sa_handler = on_exit_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(2);
    sndhw_close();
    alarm(0);
    if (rk6d_verbose) {
        uint64_t us = 0;
        uint64_t np = presenter_stats(&us, nullptr);
        double each = np ? static_cast<double>(us) / static_cast<double>(np) / 1000.0 : 0.0;
        std::fprintf(stderr, "rk6d: %lu frames, %lu presented (%.1f ms each), %lu sound blocks, exiting\n",
                     frames, static_cast<unsigned long>(np), each, sndhw_blocks());
    }
    std::exit(0);
}

// Refuses to start beside a running server; then binds the socket so that
// no other user can reach it, not even between bind and chmod.
void listen_on() {
    sockaddr_un a;
    if (!make_addr(a, sock_path)) {
        std::fprintf(stderr, "rk6d: socket path too long (at most %zu characters): %s\n",
                     sizeof a.sun_path - 1, sock_path);
        std::exit(1);
    }
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        if (connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            close(probe);
            std::fprintf(stderr, "rk6d: a server is already listening on %s\n", sock_path);
            std::exit(1);
        }
        close(probe);
    }
    unlink(sock_path);
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) {
        std::perror("rk6d: socket");
        std::exit(1);
    }
    mode_t old = umask(0177);
    int b = bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    umask(old);
    if (b < 0) {
        std::perror("rk6d: bind");
        close(listen_fd);
        std::exit(1);
    }
    chmod(sock_path, 0600);
    if (listen(listen_fd, 8) < 0) {
        std::perror("rk6d: listen");
        close(listen_fd);
        unlink(sock_path);
        std::exit(1);
    }
}

void parse_args(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                std::fputs(USAGE, stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (!std::strcmp(a, "--version")) {
            std::printf("rk6d %s\n", RK6_VERSION);
            std::exit(0);
        } else if (!std::strcmp(a, "--help")) {
            std::fputs(USAGE, stdout);
            std::fputs(HELP, stdout);
            std::exit(0);
        } else if (!std::strcmp(a, "--headless")) {
            headless = 1;
        } else if (!std::strcmp(a, "--verbose") || !std::strcmp(a, "-v")) {
            rk6d_verbose = 1;
        } else if (!std::strcmp(a, "--socket")) {
            copy_path(sock_path, value());
        } else if (!std::strcmp(a, "--scale")) {
            present_set_scale(std::atoi(value()));
            scale_given = true;
        } else if (!std::strcmp(a, "--fullscreen")) {
            win_set_fullscreen(true);
        } else if (!std::strcmp(a, "--snapshot")) {
            copy_path(snap_path, value());
        } else if (!std::strcmp(a, "--keymap")) {
            const char *name = value();
            if (keyboard_set_layout(name) != 0) {
                std::fprintf(stderr, "rk6d: no keyboard layout %s (US UK DE FR ES BE)\n", name);
                std::exit(2);
            }
            keymap_given = true;
        } else if (!std::strcmp(a, "--keylog")) {
            keyboard_set_log(1);
        } else if (!std::strcmp(a, "--audio")) {
            const char *m = value();
            if (std::strcmp(m, "auto") && std::strcmp(m, "null")) {
                std::fputs("rk6d: --audio auto|null\n", stderr);
                std::exit(2);
            }
            audio_mode = m;
        } else {
            std::fputs(USAGE, stderr);
            std::exit(2);
        }
    }
}

// Without --scale, a window is given the largest scale at which the console's
// picture fits the screen's work area.
void choose_scale() {
    int aw, ah;
    if (headless || scale_given || win_work_area(&aw, &ah) < 0) return;
    int s = PRESENT_MAX_SCALE;
    for (; s > 1; s--) {
        int w, h;
        present_scaled_size(s, &w, &h);
        if (w <= aw && h <= ah) break;
    }
    present_set_scale(s);
}

} // namespace

int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int rk6d_tok_alive(uint16_t tok) {
    for (auto &c : clients)
        if (c.fd >= 0 && c.tok == tok) return 1;
    return 0;
}

int rk6d_tok_pid(uint16_t tok) {
    for (auto &c : clients)
        if (c.fd >= 0 && c.tok == tok) return c.pt.p_pid;
    return 0;
}

void rk6d_window_closed() {
    if (rk6d_verbose) std::fputs("rk6d: window closed\n", stderr);
    stopping = 1;
    if (wake_w >= 0) {
        ssize_t w = write(wake_w, "x", 1);
        (void)w;
    }
}

void rk6d_key_byte(uint8_t byte) {
    if (keyout_n < 64) keyout[keyout_n++] = byte;
}

void key_flush() {
    if (keyout_n == 0) return;
    client *owner = key_owner();
    if (owner) {
        ssize_t w = write(owner->fd, keyout, static_cast<size_t>(keyout_n));
        // A full channel drops this flush; a broken one loses its owner.
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) client_close(*owner);
    } else {
        for (int i = 0; i < keyout_n && keyring_n < 64; i++) keyring[keyring_n++] = keyout[i];
    }
    keyout_n = 0;
}

int rk6d_main(int argc, char **argv) {
    crash_handlers();
    parse_args(argc, argv);
    // Without a display, refuse before the socket exists, so that a program
    // that started this server is not left connected to one about to stop.
    if (!headless && win_display_check() < 0) return 1;
    choose_scale();
    socket_default();
    for (auto &c : clients) c.fd = -1;
    disphw_init();
    display_gfx_mode(255);
    if (sndhw_init(audio_mode) < 0) std::fputs("rk6d: no audio at all; sound requests will hang\n", stderr);
    listen_on();

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a signal interrupts poll
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // A window's keys arrive by position: the layout of the keyboard the
    // user has is the one that types its labels.
    if (!headless && !keymap_given)
        if (const char *host = host_keymap()) keyboard_set_layout(host);
    if (rk6d_verbose)
        std::fprintf(stderr, "rk6d %s: listening on %s%s, keyboard layout %s, audio %s\n", RK6_VERSION,
                     sock_path, headless ? " (headless)" : "", keyboard_layout_name(), sndhw_backend());
    next_tick = now_us() + frame_period();

    if (!headless) {
        int p[2];
        if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
            wake_r = p[0];
            wake_w = p[1];
        }
        if (presenter_start(wake_w) < 0) {
            std::fputs("rk6d: cannot start the presenter thread\n", stderr);
            shutdown_server();
        }
    }

    pollfd pfd[RK6D_MAX_CLIENTS + 2];
    int owner_of[RK6D_MAX_CLIENTS + 2];
    for (;;) {
        if (stopping) shutdown_server();
        int n = 0;
        pfd[n] = {listen_fd, POLLIN, 0};
        owner_of[n++] = -1;
        bool pcm_pending = false;
        for (int i = 0; i < RK6D_MAX_CLIENTS; i++) {
            client &c = clients[i];
            if (c.fd < 0) continue;
            bool waiting = c.vsync_wait || c.pcm_wait;
            if (c.pcm_wait) pcm_pending = true;
            pfd[n] = {c.fd, static_cast<short>(waiting ? 0 : POLLIN), 0};
            owner_of[n++] = i;
        }
        int wake_idx = -1;
        if (wake_r >= 0) {
            wake_idx = n;
            pfd[n] = {wake_r, POLLIN, 0};
            owner_of[n++] = -1;
        }

        int64_t now = now_us();
        int64_t left = next_tick - now;
        if (left > 2000 && pcm_pending)
            left = 2000;
        else if (left < 0)
            left = 0;
        for (auto &c : clients)
            if (c.fd >= 0 && c.vsync_wait == 2) {
                int64_t d = c.vsync_deadline - now;
                if (d < 0) d = 0;
                if (d < left) left = d;
            }
        int timeout = static_cast<int>((left + 999) / 1000);

        int pr = poll(pfd, static_cast<nfds_t>(n), timeout);
        if (pr < 0 && errno != EINTR) {
            std::perror("rk6d: poll");
            shutdown_server();
        }
        if (pr > 0) {
            if (wake_idx >= 0 && (pfd[wake_idx].revents & POLLIN)) {
                char junk[64];
                while (read(wake_r, junk, sizeof junk) > 0) {
                }
            }
            if (pfd[0].revents & POLLIN) client_new();
            for (int k = 1; k < n; k++) {
                if (owner_of[k] < 0 || !pfd[k].revents) continue;
                client &c = clients[owner_of[k]];
                // The slot may have been closed (and even retaken) during this pass.
                if (c.fd != pfd[k].fd) continue;
                serve(c, pfd[k].revents);
            }
        }

        now = now_us();
        for (auto &c : clients)
            if (c.fd >= 0 && c.vsync_wait == 2 && c.vsync_deadline <= now && now < next_tick) {
                c.vsync_wait = 0;
                reply_now(c, 0);
            }
        for (auto &c : clients)
            if (c.fd >= 0 && c.pcm_wait && sndhw_pcm_ready(c.tok, c.pcm_mark)) {
                c.pcm_wait = 0;
                reply_now(c, 0);
            }
        if (!headless) {
            keyboard_pump();
            key_flush();
        }
        if (now_us() >= next_tick) tick();
    }
}
