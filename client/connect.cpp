// Finding the server: socket path, autostart, hello and the once-per-process
// version check.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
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
#include "user_file.h"

namespace {

// Set by the first open of the process, whichever thread makes it.
std::atomic<bool> version_checked{false};
// Set once the process has been told that a server it started exited.
std::atomic<bool> start_failure_told{false};

// Autostart tries to connect this often, for this long in all.
constexpr int RETRY_MS = 50;
constexpr int RETRY_FOR_MS = 60 * RETRY_MS;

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

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Waits until the monotonic clock reaches until_ms, or until alive (when
// it is a descriptor) reports the end of file; a signal cuts no wait short.
// True when alive has ended.
bool wait_until_ms(int alive, long until_ms) {
    for (long left; (left = until_ms - now_ms()) > 0;) {
        if (alive >= 0) {
            pollfd p{alive, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) > 0) return true;
        } else {
            timespec ts{left / 1000, (left % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
    return false;
}

void log_path(char (&out)[4096]) {
    const char *x = std::getenv("XDG_RUNTIME_DIR");
    if (x && *x)
        std::snprintf(out, sizeof out, "%s/rk6d.log", x);
    else
        std::snprintf(out, sizeof out, "/tmp/rk6d-%u.log", static_cast<unsigned>(getuid()));
}

// The user's own private group: the user's primary group, named as the
// user and listing no one else (the default for a new user on many
// systems, whose files are then often writable by that group).
bool private_group(gid_t gid) {
    if (gid != getgid()) return false;
    passwd pw, *pwp = nullptr;
    group gr, *grp = nullptr;
    char pbuf[4096], gbuf[4096];
    if (getpwuid_r(getuid(), &pw, pbuf, sizeof pbuf, &pwp) != 0 || !pwp) return false;
    if (getgrgid_r(gid, &gr, gbuf, sizeof gbuf, &grp) != 0 || !grp) return false;
    if (std::strcmp(gr.gr_name, pw.pw_name) != 0) return false;
    for (char **m = gr.gr_mem; *m; m++)
        if (std::strcmp(*m, pw.pw_name) != 0) return false;
    return true;
}

// Owned by this user or root and writable by no one else.
bool trusted(const struct stat &st) {
    return (st.st_uid == getuid() || st.st_uid == 0) && !(st.st_mode & S_IWOTH) &&
           (!(st.st_mode & S_IWGRP) || private_group(st.st_gid));
}

// The rk6d beside the running program, as a path with no link left in it,
// when it is an executable regular file that only this user or root could
// have put there: the file and its folder trusted. A program in a folder
// anyone may write to (/tmp) so never runs a server another user left
// beside it.
bool server_beside_program(char (&out)[4096]) {
    char exe_dir[4096], self[4096 + 8];
    if (rk6_exe_dir(exe_dir, sizeof exe_dir) < 0) return false;
    std::snprintf(self, sizeof self, "%s/rk6d", exe_dir);
    char real[PATH_MAX];
    if (!realpath(self, real) || std::strlen(real) >= sizeof out) return false;
    struct stat file, dir;
    if (stat(real, &file) < 0 || !S_ISREG(file.st_mode) || !trusted(file) || access(real, X_OK) < 0) return false;
    std::snprintf(out, sizeof out, "%s", real);
    *std::strrchr(real, '/') = 0;
    return stat(real[0] ? real : "/", &dir) == 0 && trusted(dir);
}

// Gives the exec'd server a start of its own: every signal at its default
// action and none blocked, so that SIGTERM, SIGINT and SIGHUP stop it
// whatever the program had set; and no descriptor of the program's but the
// standard ones and keep, which goes to 3. Async-signal-safe calls only.
void clean_start(int keep) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; s++)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
    int first_closed = 3;
    if (keep >= 0 && dup2(keep, 3) == 3 && fcntl(3, F_SETFD, 0) == 0) first_closed = 4;
    // A standard descriptor opened into its own place kept its close-on-exec.
    for (int fd = 0; fd < 3; fd++) fcntl(fd, F_SETFD, 0);
    if (close_range(static_cast<unsigned>(first_closed), ~0U, 0) < 0) {
        rlimit lim{};
        const long top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                             ? static_cast<long>(lim.rlim_cur)
                             : 65536;
        for (long fd = first_closed; fd < top; fd++) close(static_cast<int>(fd));
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Starts a server in a new session, its output in the log. Returns the read
// end of a pipe whose write end only the server holds, across its exec: end
// of file there means the server has exited (or never ran). -1 when no such
// pipe could be made; the caller then only has its retries.
int start_server(const char *log) {
    char prog[4096];
    const char *env = secure_getenv("RK6D");
    bool search = true;
    if (env && *env)
        std::snprintf(prog, sizeof prog, "%s", env);
    else if (server_beside_program(prog))
        search = false;
    else
        std::snprintf(prog, sizeof prog, "rk6d");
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
        // The write end of the pipe stays open across the exec; it is moved
        // above the standard descriptors first, as those are replaced.
        const int keep = alive[1] >= 0 ? fcntl(alive[1], F_DUPFD_CLOEXEC, 3) : -1;
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0) dup2(in, 0);
        int out = rk6::open_user_file(log, 0600);
        if (out < 0) out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        clean_start(keep);
        if (search)
            execlp(prog, prog, static_cast<char *>(nullptr));
        else
            execl(prog, prog, static_cast<char *>(nullptr));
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

// Starts a server and connects to it: a try every 50 ms for 3 s of the
// monotonic clock, ended early once the server has exited (one last try
// then, since a server that found another already listening exits too).
// Result as try_connect. A server that exited is reported once per process,
// however many devices the program goes on to open.
int autostart(const sockaddr_un &a) {
    char log[4096];
    log_path(log);
    int alive = start_server(log);
    int fd = -1;
    const long start = now_ms();
    for (long next = start + RETRY_MS; fd == -1 && next <= start + RETRY_FOR_MS; next += RETRY_MS) {
        const bool gone = wait_until_ms(alive, next);
        fd = try_connect(a);
        if (gone && fd == -1) {
            if (!start_failure_told.exchange(true))
                std::fprintf(stderr, "rk6: the display server exited at start; its messages are in %s\n", log);
            break;
        }
    }
    if (alive >= 0) close(alive);
    return fd;
}

// False when the server closed the connection instead of answering (it
// does not speak this program's protocol, or has no room for it): the open
// then fails, where a later request would have met the server-gone rule.
bool check_version(int fd) {
    static const char mine[] = RK6_VERSION;
    const rk6::piece none[3] = {};
    int32_t ret = 0;
    bool closed = false;
    int n = rk6::exchange(fd, REQ_VERSION, 0, none, &ret, &closed);
    if (n < 0 || ret < 0) {
        std::fprintf(stderr,
                     "rk6: the display server running is older than this program (%s); stop it (pkill rk6d) "
                     "and run again\n",
                     mine);
        return !closed;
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
    return true;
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
    // A server that closes the connection shows as a write error, never as
    // a signal, from this first write on.
    signal(SIGPIPE, SIG_IGN);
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
    rk6::register_fd(fd);
    if (!version_checked.exchange(true) && !check_version(fd)) {
        // The next open asks again.
        version_checked = false;
        rk6_sys_close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}
