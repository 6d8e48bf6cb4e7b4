// rk6d: options, the listening socket, start-up, the main loop and shutdown.
// The loop (evloop), the client table (clients), the timed work (frame) and
// key delivery (keychan) are modules of their own.
#include "rk6d.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../device/display.h"
#include "clients.h"
#include "crash.h"
#include "disphw.h"
#include "frame.h"
#include "keyboard.h"
#include "keychan.h"
#include "present.h"
#include "presenter.h"
#include "record.h"
#include "rk6proto.h"
#include "sndhw.h"
#include "window.h"
#include "window_wayland.h"

rk6d_server srv;
int rk6d_verbose = 0;
std::mutex rk6d_display_lock;

namespace {

bool scale_given = false; // --scale chose the scale, not the screen
bool keymap_given = false; // --keymap chose the layout, not the host
const char *record_path = nullptr; // --record

constexpr const char *USAGE =
    "usage: rk6d [--headless] [--window auto|x11|wayland] [--socket PATH] [--scale 1-4] [--scaling fit|integer|sharp] [--snapshot FILE.ppm] "
    "[--keymap UK|US|DE|FR|ES|BE] [--keylog] [--audio auto|null] [--record FILE.wav] [--verbose]\n";

constexpr const char *HELP =
    "   or: rk6d [--socket PATH] [--verbose] --kill\n"
    "\n"
    "Display server for Rookwell programs: shows their console in a window, takes\n"
    "keys from it and plays their sound. Programs linked with librk6client start\n"
    "it when none runs.\n"
    "\n"
    "  --headless           no window; everything else works the same\n"
    "  --window LAYER       auto (Wayland when WAYLAND_DISPLAY works, else X11, the\n"
    "                       default), x11 or wayland\n"
    "  --socket PATH        listen on PATH (default $RK6_SOCKET,\n"
    "                       $XDG_RUNTIME_DIR/rk6d.sock or /tmp/rk6d-UID.sock)\n"
    "  --scale 1-4          scale of the 640 x 480 picture (default: the largest\n"
    "                       that fits the screen; 2 when headless)\n"
    "  --scaling MODE       how the picture fills a window of another size: fit (as\n"
    "                       large as fits, the default), integer (whole multiples\n"
    "                       only) or sharp (as fit, every pixel the same size)\n"
    "  --fullscreen         start with the window full screen\n"
    "  --snapshot FILE.ppm  write the picture to FILE each time a program goes\n"
    "                       (PNG when FILE ends in .png)\n"
    "  --keymap NAME        keyboard layout: UK, US, DE, FR, ES or BE (default: the\n"
    "                       host keyboard's layout, else UK)\n"
    "  --keylog             print every decoded key byte on standard error\n"
    "  --audio auto|null    host audio output (default), or a silent one\n"
    "  --record FILE.wav    write all sound played to FILE, silences included,\n"
    "                       on the wall clock's time from the server's start;\n"
    "                       a full file (6.76 hours) goes on in FILE.1.wav ...\n"
    "  -v, --verbose        informational messages on standard error\n"
    "  --kill               stop the server on the socket (as --socket, RK6_SOCKET\n"
    "                       or the default name it) and wait until it has gone;\n"
    "                       status 1 when none answers there\n"
    "  --help               print this help and exit\n"
    "  --version            print the version and exit\n"
    "\n"
    "Exit status: 0 after a stop by signal or window, 1 when the server cannot\n"
    "start, 2 for a usage error. See rk6d(1).\n";

void copy_path(char *dst, const char *src) {
    std::snprintf(dst, 4096, "%s", src);
}

void socket_default() {
    if (srv.sock_path[0]) return;
    const char *s = std::getenv("RK6_SOCKET");
    if (s && *s) {
        copy_path(srv.sock_path, s);
        return;
    }
    const char *x = std::getenv("XDG_RUNTIME_DIR");
    if (x && *x) {
        std::snprintf(srv.sock_path, sizeof srv.sock_path, "%s/%s", x, "rk6d.sock");
        return;
    }
    std::snprintf(srv.sock_path, sizeof srv.sock_path, "/tmp/rk6d-%u.sock", (unsigned)getuid());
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

// rk6d --kill: stops the server on the socket this one would use (as the
// library finds it): one that answers as rk6d, with a process of this user
// behind it, is sent SIGTERM and waited for. 0 once it has gone, 1 when none
// answers there or it does not go.
int kill_server() {
    socket_default();
    const char *path = srv.sock_path;
    sockaddr_un a;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !make_addr(a, path) || connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) < 0) {
        std::fprintf(stderr, "rk6d: no server answers on %s\n", path);
        return 1;
    }
    ucred cr{};
    socklen_t cl = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &cl) < 0 || cr.pid <= 0) {
        std::fprintf(stderr, "rk6d: cannot tell which process answers on %s\n", path);
        return 1;
    }
    if (cr.uid != getuid()) {
        std::fprintf(stderr, "rk6d: the server on %s is not this user's (uid %u)\n", path, static_cast<unsigned>(cr.uid));
        return 1;
    }
    // It must answer as rk6d does before it is sent anything else.
    signal(SIGPIPE, SIG_IGN);
    struct RK6_PACKED {
        rk6_req hello_head;
        rk6_hello hello;
        rk6_req version;
    } ask{{sizeof(rk6_hello), REQ_HELLO, 0, 0}, {RK6_PROTOCOL, getpid(), getppid()}, {0, REQ_VERSION, 0, 0}};
    rk6_rep rep{};
    size_t got = 0;
    bool answered = write(fd, &ask, sizeof ask) == static_cast<ssize_t>(sizeof ask);
    while (answered && got < sizeof rep) {
        pollfd p{fd, POLLIN, 0};
        ssize_t r = -1;
        if (poll(&p, 1, 3000) > 0) r = read(fd, reinterpret_cast<char *>(&rep) + got, sizeof rep - got);
        if (r <= 0) answered = false;
        else got += static_cast<size_t>(r);
    }
    if (!answered || rep.ret < 0) {
        std::fprintf(stderr, "rk6d: what listens on %s does not answer as rk6d\n", path);
        return 1;
    }
    // Known by a pidfd where the kernel has them: the signal then reaches
    // that process and no other that took its number.
    int pfd = -1;
#ifdef SYS_pidfd_open
    pfd = static_cast<int>(syscall(SYS_pidfd_open, cr.pid, 0));
#endif
    int sent = -1;
#ifdef SYS_pidfd_send_signal
    if (pfd >= 0) sent = static_cast<int>(syscall(SYS_pidfd_send_signal, pfd, SIGTERM, nullptr, 0));
#endif
    if (sent < 0) sent = kill(cr.pid, SIGTERM);
    if (sent < 0) {
        std::fprintf(stderr, "rk6d: cannot stop pid %d on %s: %s\n", static_cast<int>(cr.pid), path,
                     std::strerror(errno));
        return 1;
    }
    // Gone: the pidfd readable, or no such process (a zombie counts as gone).
    auto gone = [&] {
        if (pfd >= 0) {
            pollfd p{pfd, POLLIN, 0};
            return poll(&p, 1, 0) > 0;
        }
        char stat_path[64], buf[256] = {};
        std::snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", static_cast<int>(cr.pid));
        FILE *f = std::fopen(stat_path, "r");
        if (!f) return true;
        const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        const char *close_paren = std::strrchr(buf, ')');
        return n == 0 || (close_paren && close_paren[1] == ' ' && close_paren[2] == 'Z');
    };
    // Its shutdown is bounded by a 2-second alarm of its own.
    for (int i = 0; i < 500; i++) {
        if (gone()) {
            if (rk6d_verbose) std::fprintf(stderr, "rk6d: stopped pid %d on %s\n", static_cast<int>(cr.pid), path);
            return 0;
        }
        usleep(10000);
    }
    std::fprintf(stderr, "rk6d: pid %d on %s did not stop\n", static_cast<int>(cr.pid), path);
    return 1;
}

void release_socket();

// The loop may sleep without a time-out: the byte on the wake pipe ends
// that sleep, so the flag is seen at once.
void on_signal(int) {
    const int saved = errno;
    srv.stopping = 1;
    if (srv.wake_w >= 0) {
        ssize_t w = write(srv.wake_w, "s", 1);
        (void)w;
    }
    errno = saved;
}
void on_exit_alarm(int) { _exit(0); }

// The presenter's byte says that keyboard events wait; a signal's only wakes.
void on_wake(int fd, short, void *) {
    char junk[64];
    while (read(fd, junk, sizeof junk) > 0) {
    }
    if (srv.headless) return;
    keyboard_pump();
    key_flush();
    frame_keys_changed();
}

[[noreturn]] void shutdown_server() {
    release_socket();
    // One guard over the rest: a window system or an audio output that no
    // longer answers must not keep the process alive. The presenter gets a
    // shorter limit of its own, so that the clients are still closed.
    struct sigaction sa {};
    sa.sa_handler = on_exit_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(2);
    const bool presenter_ended = presenter_stop(1000);
    clients_close_all();
    sndhw_close();
    record_close();
    alarm(0);
    if (rk6d_verbose) {
        uint64_t us = 0;
        uint64_t np = presenter_stats(&us, nullptr);
        double each = np ? static_cast<double>(us) / static_cast<double>(np) / 1000.0 : 0.0;
        const double finished = static_cast<double>(presenter_finish_median_us()) / 1000.0;
        std::fprintf(stderr,
                     "rk6d: %lu frames, %lu presented (%.1f ms each), a finished frame shown after %.1f ms "
                     "(median), %lu sound blocks, exiting\n",
                     srv.frames, static_cast<unsigned long>(np), each, finished, sndhw_blocks());
    }
    if (!presenter_ended) { // its thread must not see the statics destroyed
        std::fflush(nullptr);
        _exit(0);
    }
    std::exit(0);
}

// The socket path is owned through a lock file beside it (PATH.lock), held
// for the server's life: of servers started at the same moment exactly one
// gets it and binds, and the path is only ever removed or replaced by the
// lock's holder. The lock file holds its holder's pid, for messages. The
// socket is also known by its device and inode, so that a server whose
// socket was replaced (by hand, by a server of an older kind that takes no
// lock, or by a server that took the path over) leaves the new one alone
// at exit.
struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
};
char lock_path[sizeof srv.sock_path + 8];
int lock_fd = -1;
file_id lock_id, sock_id;
bool sock_bound = false;

constexpr int START_WAIT_MS = 1000; // a holder of the lock answers within this, or is taken over
constexpr int TAKE_OVERS = 3;       // holders in a row that may not answer before this server gives up

bool names(const char *path, const file_id &id) {
    struct stat st;
    return lstat(path, &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

// Takes the lock without waiting: 1 taken, 0 held by another server (the
// file it holds in *held), -1 when the lock file cannot be used (said on
// standard error).
int try_lock(file_id *held = nullptr) {
    // A holder that is exiting removes the file: a lock taken on a file the
    // path no longer names is worth nothing, and the next round opens anew.
    for (int round = 0; round < 16; round++) {
        const int fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "rk6d: cannot open %s: %s\n", lock_path, std::strerror(errno));
            return -1;
        }
        struct stat st;
        if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            std::fprintf(stderr, "rk6d: %s is not a file of this user's\n", lock_path);
            close(fd);
            return -1;
        }
        const file_id id{st.st_dev, st.st_ino};
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            const int e = errno;
            close(fd);
            if (e == EWOULDBLOCK) {
                if (held) *held = id;
                return 0;
            }
            std::fprintf(stderr, "rk6d: cannot lock %s: %s\n", lock_path, std::strerror(e));
            return -1;
        }
        if (names(lock_path, id)) {
            lock_fd = fd;
            lock_id = id;
            char pid[16];
            const int n = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
            const bool named = ftruncate(fd, 0) == 0 && pwrite(fd, pid, static_cast<size_t>(n), 0) == n;
            (void)named; // the pid only names the holder in messages
            return 1;
        }
        close(fd);
    }
    std::fprintf(stderr, "rk6d: cannot lock %s: it keeps being replaced\n", lock_path);
    return -1;
}

// Whether something listens on a: a probe that never waits, so a listener
// whose queue is full (a server that is stopped or stuck) answers too
// rather than holding this start up for good.
bool answers(const sockaddr_un &a) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    const bool ok = connect(probe, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0 || errno == EAGAIN;
    close(probe);
    return ok;
}

// "pid N" of the lock file's holder as it wrote it, or "a process" when it
// wrote none (a server of an older kind).
void holder_name(int fd, char (&out)[32]) {
    char b[16] = {};
    const ssize_t n = pread(fd, b, sizeof b - 1, 0);
    const int pid = n > 0 ? std::atoi(b) : 0;
    if (pid > 0)
        std::snprintf(out, sizeof out, "pid %d", pid);
    else
        std::snprintf(out, sizeof out, "a process");
}

// The lock's holder lives (it keeps its lock) but has not answered on the
// socket for the whole start-up wait: its socket was removed, or it hangs.
// The path is taken over: the lock file is replaced by one of this
// server's, and the old holder, left with a lock on a file the path no
// longer names, leaves the new socket and lock alone when it ends. Takers
// queue on a record lock of the old file (apart from its holder's flock),
// so that one of them replaces it and the others then wait for that one.
// `waited` is the file whose holder did not answer. 1 taken, 0 the lock
// file was replaced meanwhile (its new holder gets the whole wait), -1
// refused (said on standard error).
int take_over(const sockaddr_un &a, const file_id &waited) {
    const int fd = open(lock_path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? 0 : try_lock();
    struct flock queue {};
    queue.l_type = F_WRLCK;
    queue.l_whence = SEEK_SET;
    int e = 0;
    for (int i = 0; fcntl(fd, F_OFD_SETLK, &queue) < 0; i++) {
        e = errno;
        if ((e != EAGAIN && e != EACCES) || i == 100) break;
        usleep(10000);
        e = 0;
    }
    struct stat st;
    int got;
    char who[32];
    holder_name(fd, who);
    if (fstat(fd, &st) < 0 || st.st_dev != waited.dev || st.st_ino != waited.ino ||
        !names(lock_path, waited)) {
        got = 0; // replaced: a new holder is starting
    } else if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // The holder has ended meanwhile: the lock is free, and taken the
        // usual way.
        queue.l_type = F_UNLCK;
        fcntl(fd, F_OFD_SETLK, &queue);
        close(fd);
        return try_lock();
    } else if (answers(a)) {
        got = 0; // it answers after all: the caller sees that
    } else if (e || unlink(lock_path) < 0) {
        std::fprintf(stderr, "rk6d: %s is held by %s, which does not answer on %s; it cannot be taken over: %s\n",
                     lock_path, who, srv.sock_path, std::strerror(e ? e : errno));
        got = -1;
    } else {
        got = try_lock();
        if (got == 1)
            std::fprintf(stderr, "rk6d: %s is held by %s, which does not answer on %s; this server takes the socket over\n",
                         lock_path, who, srv.sock_path);
    }
    close(fd); // and with it the record lock: the next taker finds the file replaced
    return got;
}

// Gives up the socket path: the socket only while the path still names the
// one this server bound, then the lock file likewise.
void release_socket() {
    if (srv.listen_fd >= 0) close(srv.listen_fd);
    srv.listen_fd = -1;
    if (sock_bound && names(srv.sock_path, sock_id)) unlink(srv.sock_path);
    sock_bound = false;
    if (lock_fd < 0) return;
    if (names(lock_path, lock_id)) unlink(lock_path);
    close(lock_fd);
    lock_fd = -1;
}

// Nothing but the socket and its lock is open or running yet: the exit
// gives them up and ends with status 1.
[[noreturn]] void refuse_start() {
    release_socket();
    std::exit(1);
}

[[noreturn]] void listen_failed(const char *what) {
    std::perror(what);
    refuse_start();
}

// Refuses to start beside a running server, and on a path that is something
// else than a socket; then binds the socket so that no other user can reach
// it, not even between bind and chmod. Called before anything else is
// started or opened for writing, so that a refused start touches nothing.
void listen_on() {
    sockaddr_un a;
    if (!make_addr(a, srv.sock_path)) {
        std::fprintf(stderr, "rk6d: socket path too long (at most %zu characters): %s\n",
                     sizeof a.sun_path - 1, srv.sock_path);
        std::exit(1);
    }
    std::snprintf(lock_path, sizeof lock_path, "%s.lock", srv.sock_path);
    // A server that holds the lock is about to listen, or listens: this one
    // leaves once it answers, so that a program whose autostart started this
    // one finds a server when it sees this one go. Should the holder end
    // instead, the lock is free again; should it live without answering,
    // the path is taken over.
    file_id held, waited;
    int got = try_lock(&held);
    for (int round = 0; got == 0 && round < TAKE_OVERS; round++) {
        // Each holder gets the whole wait: the time starts again when the
        // lock file is replaced.
        waited = held;
        for (int i = 0; got == 0 && i < START_WAIT_MS / 10; i++) {
            if (answers(a)) break;
            usleep(10000);
            got = try_lock(&held);
            if (got == 0 && (held.dev != waited.dev || held.ino != waited.ino)) {
                waited = held;
                i = 0;
            }
        }
        if (got == 0 && !answers(a)) got = take_over(a, waited);
        if (got == 0 && answers(a)) break;
    }
    if (got < 0) std::exit(1);
    // An answer with the lock ours comes from a server that takes none. A
    // server that was only slow, and whose lock another server took over
    // meanwhile, gives the path up instead of removing that one's socket.
    if (got == 0 || answers(a) || !names(lock_path, lock_id)) {
        std::fprintf(stderr, "rk6d: a server is already listening on %s\n", srv.sock_path);
        refuse_start();
    }
    struct stat st;
    if (lstat(srv.sock_path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "rk6d: %s exists and is not a socket\n", srv.sock_path);
        refuse_start();
    }
    // Left by a server that ended without tidying up, or by the holder that
    // no longer answers.
    unlink(srv.sock_path);
    srv.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (srv.listen_fd < 0) listen_failed("rk6d: socket");
    mode_t old = umask(0177);
    int b = bind(srv.listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    umask(old);
    if (b < 0) listen_failed("rk6d: bind");
    if (lstat(srv.sock_path, &st) < 0) listen_failed("rk6d: bind");
    sock_id = {st.st_dev, st.st_ino};
    sock_bound = true;
    chmod(srv.sock_path, 0600);
    if (listen(srv.listen_fd, 8) < 0) listen_failed("rk6d: listen");
}

void parse_args(int argc, char **argv) {
    bool kill_wanted = false; // --kill, after every option (--socket may follow it)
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
            srv.headless = 1;
        } else if (!std::strcmp(a, "--verbose") || !std::strcmp(a, "-v")) {
            rk6d_verbose = 1;
        } else if (!std::strcmp(a, "--socket")) {
            copy_path(srv.sock_path, value());
        } else if (!std::strcmp(a, "--scale")) {
            present_set_scale(std::atoi(value()));
            scale_given = true;
        } else if (!std::strcmp(a, "--scaling")) {
            if (win_set_scaling(value()) != 0) {
                std::fputs("rk6d: --scaling fit|integer|sharp\n", stderr);
                std::exit(2);
            }
        } else if (!std::strcmp(a, "--window")) {
            if (win_set_layer(value()) != 0) {
                std::fputs(win_wayland ? "rk6d: --window auto|x11|wayland\n"
                                       : "rk6d: --window auto|x11 (built without Wayland)\n",
                           stderr);
                std::exit(2);
            }
        } else if (!std::strcmp(a, "--fullscreen")) {
            win_set_fullscreen(true);
        } else if (!std::strcmp(a, "--record")) {
            record_path = value();
        } else if (!std::strcmp(a, "--snapshot")) {
            copy_path(srv.snap_path, value());
        } else if (!std::strcmp(a, "--keymap")) {
            const char *name = value();
            if (keyboard_set_layout(name) != 0) {
                std::fprintf(stderr, "rk6d: no keyboard layout %s (US UK DE FR ES BE)\n", name);
                std::exit(2);
            }
            keymap_given = true;
        } else if (!std::strcmp(a, "--kill")) {
            kill_wanted = true;
        } else if (!std::strcmp(a, "--keylog")) {
            keyboard_set_log(1);
        } else if (!std::strcmp(a, "--audio")) {
            const char *m = value();
            if (std::strcmp(m, "auto") && std::strcmp(m, "null")) {
                std::fputs("rk6d: --audio auto|null\n", stderr);
                std::exit(2);
            }
            srv.audio_mode = m;
        } else {
            std::fputs(USAGE, stderr);
            std::exit(2);
        }
    }
    if (kill_wanted) std::exit(kill_server());
}

// Without --scale, a window is given the largest scale at which the console's
// picture fits the screen's work area.
void choose_scale(const win_host &host) {
    int s = PRESENT_MAX_SCALE;
    for (; s > 1; s--) {
        int w, h;
        present_scaled_size(s, &w, &h);
        if (w <= host.work_w && h <= host.work_h) break;
    }
    present_set_scale(s);
}

} // namespace

int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void rk6d_block_loop_signals(sigset_t *old) {
    sigset_t block;
    sigemptyset(&block);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGPIPE}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, old);
}

void rk6d_window_closed() {
    if (rk6d_verbose) std::fputs("rk6d: window closed\n", stderr);
    srv.stopping = 1;
    if (srv.wake_w >= 0) {
        ssize_t w = write(srv.wake_w, "x", 1);
        (void)w;
    }
}

int rk6d_main(int argc, char **argv) {
    crash_handlers();
    parse_args(argc, argv);
    // Without a display, refuse before the socket exists, so that a program
    // that started this server is not left connected to one about to stop.
    if (!srv.headless) {
        win_host host;
        if (win_host_probe(host) < 0) return 1;
        if (!scale_given) choose_scale(host);
        // A window's keys arrive by position: the layout of the keyboard the
        // user has is the one that types its labels.
        if (!keymap_given && host.keymap) keyboard_set_layout(host.keymap);
    }
    socket_default();
    keyboard_set_hooks(nullptr);
    disphw_init();
    display_gfx_mode(255);
    // The socket first: a start refused beside a running server leaves that
    // server's files alone (its recording above all) and has no thread to
    // stop. From the recording's writer on, every exit is shutdown_server.
    listen_on();
    // A stop asked for once the socket answers ends through the loop.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a signal interrupts the wait
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (record_path && !record_open(record_path, sndhw_rate())) {
        std::fprintf(stderr, "rk6d: cannot record to %s: %s\n", record_path, std::strerror(errno));
        refuse_start();
    }
    if (sndhw_init(srv.audio_mode) < 0) std::fputs("rk6d: no audio at all; sound requests will hang\n", stderr);

    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0) {
        srv.wake_r = p[0];
        srv.wake_w = p[1];
    }

    if (rk6d_verbose)
        std::fprintf(stderr, "rk6d %s: listening on %s%s%s, keyboard layout %s, audio %s\n", RK6_VERSION,
                     srv.sock_path, srv.headless ? " (headless)" : ", window on ",
                     srv.headless ? "" : win_active().name, keyboard_layout_name(), sndhw_backend());
    if (!clients_listen() || !frame_start() ||
        (srv.wake_r >= 0 && !ev_watch(srv.loop, srv.wake_r, POLLIN, on_wake, nullptr))) {
        std::fputs("rk6d: cannot set up the event loop\n", stderr);
        shutdown_server();
    }
    if (!srv.headless && presenter_start(srv.wake_w) < 0) {
        std::fputs("rk6d: cannot start the presenter thread\n", stderr);
        shutdown_server();
    }

    for (;;) {
        if (srv.stopping) shutdown_server();
        if (ev_run_once(srv.loop, now_us) < 0) {
            std::perror("rk6d: poll");
            shutdown_server();
        }
    }
}
