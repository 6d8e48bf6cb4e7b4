// Finding the server: socket path, autostart, hello and the once-per-process
// version check.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rk6.h"
#include "transport.h"

namespace {

// Set by the first open of the process, whichever thread makes it.
std::atomic<bool> version_checked{false};

bool env_is(const char *name, const char *a, const char *b, const char *c = nullptr) {
    const char *v = std::getenv(name);
    if (!v) return false;
    return !std::strcmp(v, a) || !std::strcmp(v, b) || (c && !std::strcmp(v, c));
}

void socket_path(char (&out)[4096]) {
    const char *s = std::getenv("RK6_SOCKET");
    const char *x = std::getenv("XDG_RUNTIME_DIR");
    if (s && *s)
        std::snprintf(out, sizeof out, "%s", s);
    else if (x && *x)
        std::snprintf(out, sizeof out, "%s/%s", x, "rk6d.sock");
    else
        std::snprintf(out, sizeof out, "/tmp/rk6d-%u.sock", static_cast<unsigned>(getuid()));
}

// -1: cannot connect; -2: the socket answers but belongs to another user.
int try_connect(const sockaddr_un &a) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    ucred cr{};
    socklen_t l = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &l) < 0 || (cr.uid != getuid() && cr.uid != 0)) {
        close(fd);
        return -2;
    }
    return fd;
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

void log_path(char (&out)[4096]) {
    const char *x = std::getenv("XDG_RUNTIME_DIR");
    if (x && *x)
        std::snprintf(out, sizeof out, "%s/rk6d.log", x);
    else
        std::snprintf(out, sizeof out, "/tmp/rk6d-%u.log", static_cast<unsigned>(getuid()));
}

// Opens the autostart log without following a link, and only when it is the
// user's own regular file; otherwise the server's output goes nowhere.
int open_log(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() || ftruncate(fd, 0) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Starts a server in a new session, its output in the log. Returns the read
// end of a pipe whose write end only the server holds, across its exec: end
// of file there means the server has exited (or never ran). -1 when no such
// pipe could be made; the caller then only has its retries.
int start_server(const char *log) {
    char prog[4096];
    const char *env = std::getenv("RK6D");
    if (env && *env) {
        std::snprintf(prog, sizeof prog, "%s", env);
    } else {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 8);
        bool found = false;
        if (n > 0) {
            self[n] = 0;
            char *slash = std::strrchr(self, '/');
            if (slash) {
                std::memcpy(slash, "/rk6d", 6);
                std::memcpy(prog, self, static_cast<size_t>(slash - self) + 6);
                found = access(prog, X_OK) == 0;
            }
        }
        if (!found) std::snprintf(prog, sizeof prog, "rk6d");
    }
    int alive[2] = {-1, -1};
    if (pipe2(alive, O_CLOEXEC) < 0) alive[0] = alive[1] = -1;
    pid_t pid = fork();
    if (pid < 0) {
        if (alive[0] >= 0) {
            close(alive[0]);
            close(alive[1]);
        }
        return -1;
    }
    if (pid == 0) {
        pid_t second = fork();
        if (second != 0) _exit(0);
        setsid();
        // The write end stays open across the exec; one among the standard
        // descriptors is copied above them first, as those are replaced.
        if (alive[1] > 2)
            fcntl(alive[1], F_SETFD, 0);
        else if (alive[1] >= 0)
            fcntl(alive[1], F_DUPFD, 3);
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) {
            dup2(in, 0);
            if (in > 2) close(in);
        }
        int out = open_log(log);
        if (out < 0) out = open("/dev/null", O_WRONLY);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
            if (out > 2) close(out);
        }
        execlp(prog, prog, static_cast<char *>(nullptr));
        const char *parts[] = {"rk6: cannot run ", prog, "\n"};
        for (const char *p : parts)
            if (write(2, p, std::strlen(p)) < 0) break;
        _exit(127);
    }
    if (alive[1] >= 0) close(alive[1]);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return alive[0];
}

// Starts a server and connects to it: up to 60 tries 50 ms apart, ended
// early once the server has exited (one last try then, since a server that
// found another already listening exits too). Result as try_connect.
int autostart(const sockaddr_un &a) {
    char log[4096];
    log_path(log);
    int alive = start_server(log);
    int fd = -1;
    for (int i = 0; i < 60 && fd == -1; i++) {
        bool gone = false;
        if (alive >= 0) {
            pollfd p{alive, POLLIN, 0};
            gone = poll(&p, 1, 50) > 0;
        } else {
            sleep_ms(50);
        }
        fd = try_connect(a);
        if (gone && fd == -1) {
            std::fprintf(stderr, "rk6: the display server exited at start; its messages are in %s\n", log);
            break;
        }
    }
    if (alive >= 0) close(alive);
    return fd;
}

void check_version(int fd) {
    static const char mine[] = RK6_VERSION;
    const rk6::piece none[3] = {};
    int32_t ret = 0;
    int n = rk6::exchange(fd, REQ_VERSION, 0, none, &ret);
    if (n < 0 || ret < 0) {
        std::fprintf(stderr,
                     "rk6: the display server running is older than this program (%s); stop it (pkill rk6d) "
                     "and run again\n",
                     mine);
        return;
    }
    char theirs[64];
    size_t k = static_cast<size_t>(n) < 63 ? static_cast<size_t>(n) : 63;
    if (k) std::memcpy(theirs, rk6::reply_data(), k);
    theirs[k] = 0;
    if (std::strcmp(theirs, mine))
        std::fprintf(stderr,
                     "rk6: the display server running is %s, this program is %s; stop it (pkill rk6d) and "
                     "run again\n",
                     theirs, mine);
}

} // namespace

namespace rk6 {

bool display_off() { return env_is("RK6_DISPLAY", "off", "0", "none"); }

int connect_no_start() {
    char path[4096];
    socket_path(path);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof a.sun_path) return -1;
    std::memcpy(a.sun_path, path, std::strlen(path));
    int fd = try_connect(a);
    return fd < 0 ? -1 : fd;
}

int send_hello(int fd) {
    rk6_req h{sizeof(rk6_hello), REQ_HELLO, 0, 0};
    rk6_hello hi{RK6_PROTOCOL, static_cast<int32_t>(getpid()), static_cast<int32_t>(getppid())};
    iovec iov[2] = {{&h, sizeof h}, {&hi, sizeof hi}};
    return writev(fd, iov, 2) == static_cast<ssize_t>(sizeof h + sizeof hi) ? 0 : -1;
}

} // namespace rk6

extern "C" int rk6_sys_open(void) {
    if (rk6::display_off()) {
        errno = ENOENT;
        return -1;
    }
    char path[4096];
    socket_path(path);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof a.sun_path) {
        std::fprintf(stderr, "rk6: socket path too long (at most %zu characters): %s\n",
                     sizeof a.sun_path - 1, path);
        errno = ENOENT;
        return -1;
    }
    std::memcpy(a.sun_path, path, std::strlen(path));

    int fd = try_connect(a);
    if (fd == -1) {
        if (env_is("RK6_AUTOSTART", "0", "off")) {
            errno = ENOENT;
            return -1;
        }
        fd = autostart(a);
    }
    if (fd == -2) {
        std::fprintf(stderr, "rk6: the server on %s belongs to another user; not using it\n", path);
        errno = ENOENT;
        return -1;
    }
    if (fd < 0) {
        errno = ENOENT;
        return -1;
    }

    if (rk6::send_hello(fd) < 0) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    signal(SIGPIPE, SIG_IGN);
    rk6::register_fd(fd);
    if (!version_checked.exchange(true)) check_version(fd);
    return fd;
}
