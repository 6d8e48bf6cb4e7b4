// Finding the server: socket path, autostart, hello and the once-per-process
// version check.
#include <endian.h>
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
#include <sys/xattr.h>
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

// The name in /proc through which fd's file is reached again, also for
// calls that take no descriptor (an O_PATH descriptor has few).
struct fd_name {
    char path[32];
    explicit fd_name(int fd) { std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
};

// The access ACL of the file behind fd (an O_PATH descriptor will do) gives
// write to a named user or group other than this user and the user's own
// group, and its mask lets that through. The mode's group bits then show
// only the mask, so this is the one place such a writer is seen. A list
// that cannot be read or understood counts as giving write.
bool acl_lets_others_write(int fd) {
    // The stored form: a 4-byte version, then 8-byte entries of tag,
    // permissions and id, little-endian.
    constexpr uint32_t ACL_VERSION = 2;
    constexpr uint16_t TAG_USER = 0x02, TAG_GROUP = 0x08, TAG_MASK = 0x10, PERM_WRITE = 0x02;
    unsigned char acl[4 + 8 * 128];
    const ssize_t n = getxattr(fd_name(fd).path, "system.posix_acl_access", acl, sizeof acl);
    if (n < 0) return errno != ENODATA && errno != ENOTSUP;
    uint32_t version;
    if (n < 4 || (n - 4) % 8 != 0) return true;
    std::memcpy(&version, acl, 4);
    if (le32toh(version) != ACL_VERSION) return true;
    bool named_write = false, mask_write = true;
    for (ssize_t at = 4; at < n; at += 8) {
        uint16_t tag, perm;
        uint32_t id;
        std::memcpy(&tag, acl + at, 2);
        std::memcpy(&perm, acl + at + 2, 2);
        std::memcpy(&id, acl + at + 4, 4);
        const bool write = le16toh(perm) & PERM_WRITE;
        switch (le16toh(tag)) {
        case TAG_USER: named_write |= write && le32toh(id) != getuid(); break;
        case TAG_GROUP: named_write |= write && !private_group(le32toh(id)); break;
        case TAG_MASK: mask_write = write; break;
        default: break;
        }
    }
    return named_write && mask_write;
}

bool owned_by_user_or_root(const struct stat &st) { return st.st_uid == getuid() || st.st_uid == 0; }

// Another user may write to the file or folder st describes, fd being it:
// through its mode (group write counts unless the group is the user's own)
// or an ACL.
bool others_may_write(int fd, const struct stat &st) {
    return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !private_group(st.st_gid)) ||
           acl_lets_others_write(fd);
}

// Opens the folder dir (an absolute path with no link in it, as
// /proc/self/exe gives) a step at a time from "/", each step checked on
// the folder opened: an O_PATH descriptor of it, or -1 unless every folder
// on the way is owned by this user or root and written to by no one else.
// A folder above dir may also be one that others may write to but that is
// sticky (/tmp), since no one else can then rename what the user or root
// keeps in it; anywhere else, another user could swap a folder on the way
// for one of their own.
int open_trusted_folder(const char *dir) {
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char *p = dir;
    for (;;) {
        if (fd < 0) return -1;
        while (*p == '/') p++;
        struct stat st;
        const bool last = !*p;
        if (fstat(fd, &st) < 0 || !owned_by_user_or_root(st) ||
            (others_may_write(fd, st) && (last || !(st.st_mode & S_ISVTX))))
            break;
        if (last) return fd;
        char name[NAME_MAX + 1];
        const size_t len = std::strcspn(p, "/");
        if (len > NAME_MAX || (len == 2 && p[0] == '.' && p[1] == '.')) break;
        std::memcpy(name, p, len);
        name[len] = 0;
        p += len;
        const int next = openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    close(fd);
    return -1;
}

// The rk6d beside the running program, opened once (O_PATH) and checked
// through that descriptor, which the server is then run from: an executable
// regular file that only this user or root could have put there, in a
// folder opened as open_trusted_folder does. The descriptor (close-on-exec),
// with its path in out for the server's name, or -1. A program in a folder
// anyone may write to (/tmp) so never runs a server another user left
// beside it, nor one swapped in after the check.
int server_beside_program(char (&out)[4096]) {
    char exe_dir[4096];
    if (rk6_exe_dir(exe_dir, sizeof exe_dir) < 0 || exe_dir[0] != '/') return -1;
    const int dir = open_trusted_folder(exe_dir);
    if (dir < 0) return -1;
    const int fd = openat(dir, "rk6d", O_PATH | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || !owned_by_user_or_root(st) ||
        others_may_write(fd, st) || access(fd_name(fd).path, X_OK) < 0 ||
        std::snprintf(out, sizeof out, "%s/rk6d", exe_dir[1] ? exe_dir : "") >= static_cast<int>(sizeof out)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives the exec'd server a start of its own: every signal at its default
// action and none blocked, so that SIGTERM, SIGINT and SIGHUP stop it
// whatever the program had set; and no descriptor of the program's but the
// standard ones, keep, which goes to 3, and exe, which goes to 4 (a script
// run from a descriptor is read by its interpreter through it). Both must
// be above 4 when given. False when exe could not be put in place.
// Async-signal-safe calls only.
bool clean_start(int keep, int exe) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; s++)
        if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
    if (keep < 0 || dup2(keep, 3) != 3) close(3);
    const bool exe_placed = exe >= 0 && dup2(exe, 4) == 4;
    if (!exe_placed) close(4);
    // A standard descriptor opened into its own place kept its close-on-exec.
    for (int fd = 0; fd < 3; fd++) fcntl(fd, F_SETFD, 0);
    constexpr int FIRST_CLOSED = 5;
    if (close_range(FIRST_CLOSED, ~0U, 0) < 0) {
        rlimit lim{};
        const long top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                             ? static_cast<long>(lim.rlim_cur)
                             : 65536;
        for (long fd = FIRST_CLOSED; fd < top; fd++) close(static_cast<int>(fd));
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    return exe < 0 || exe_placed;
}

// A started server as its starter sees it, through a pipe whose write end
// only the server holds, across its exec: first the fate of its log, then
// end of file once it has exited (or never ran).
struct started_server {
    int alive = -1;   // the read end; -1 when no pipe could be made
    int log_err = -1; // 0: its output goes to the log; an errno: the log could not be opened; -1: not told
};

// Waits until the monotonic clock reaches until_ms, or until the server has
// exited; a signal cuts no wait short. True when it has exited.
bool wait_until_ms(started_server &s, int64_t until_ms) {
    for (int64_t left; (left = until_ms - rk6::monotonic_ms()) > 0;) {
        if (s.alive < 0) {
            timespec ts{left / 1000, (left % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
            continue;
        }
        pollfd p{s.alive, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        int told;
        const ssize_t n = read(s.alive, &told, sizeof told);
        if (n == sizeof told)
            s.log_err = told;
        else if (n == 0 || (n < 0 && errno != EINTR))
            return true;
    }
    return false;
}

// Starts a server in a new session, its output in the log.
started_server start_server(const char *log) {
    char prog[4096];
    const char *env = secure_getenv("RK6D");
    int beside = -1;
    if (env && *env)
        std::snprintf(prog, sizeof prog, "%s", env);
    else if ((beside = server_beside_program(prog)) < 0)
        std::snprintf(prog, sizeof prog, "rk6d");
    int alive[2] = {-1, -1};
    if (pipe2(alive, O_CLOEXEC) < 0) alive[0] = alive[1] = -1;
    pid_t pid = fork();
    if (pid == 0) {
        pid_t second = fork();
        if (second != 0) _exit(0);
        setsid();
        // The pipe's write end and the server's file stay open across the
        // exec; they are moved clear of the standard descriptors and of the
        // places clean_start puts them, as those are replaced.
        const int keep = alive[1] >= 0 ? fcntl(alive[1], F_DUPFD_CLOEXEC, 5) : -1;
        const int exe = beside >= 0 ? fcntl(beside, F_DUPFD_CLOEXEC, 5) : -1;
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0) dup2(in, 0);
        int out = rk6::open_user_file(log, 0600);
        const int log_err = out < 0 ? errno : 0;
        if (out < 0) out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (keep >= 0 && write(keep, &log_err, sizeof log_err) < 0) {
            // The starter then names no log.
        }
        if (clean_start(keep, exe)) {
            char *const argv[] = {prog, nullptr};
            if (beside >= 0)
                fexecve(4, argv, environ);
            else
                execvp(prog, argv);
        }
        const char *parts[] = {"rk6: cannot run ", prog, "\n"};
        for (const char *p : parts)
            if (write(2, p, std::strlen(p)) < 0) break;
        _exit(127);
    }
    if (beside >= 0) close(beside);
    if (alive[1] >= 0) close(alive[1]);
    if (pid < 0) {
        if (alive[0] >= 0) close(alive[0]);
        return {};
    }
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return {alive[0]};
}

// Why a server that exited at start said nothing here: its log, when it
// was written, or why it was not.
void tell_start_failure(const char *log, int log_err) {
    if (log_err == 0)
        std::fprintf(stderr, "rk6: the display server exited at start; its messages are in %s\n", log);
    else if (log_err > 0)
        std::fprintf(stderr, "rk6: the display server exited at start; its messages were lost (cannot write %s: %s)\n",
                     log, std::strerror(log_err));
    else
        std::fputs("rk6: the display server could not be started\n", stderr);
}

// Starts a server and connects to it: a try every 50 ms for 3 s of the
// monotonic clock, ended early once the server has exited (one last try
// then, since a server that found another already listening exits too).
// Result as try_connect. A server that exited is reported once per process,
// however many devices the program goes on to open.
int autostart(const sockaddr_un &a) {
    char log[4096];
    log_path(log);
    started_server s = start_server(log);
    int fd = -1;
    const int64_t start = rk6::monotonic_ms();
    for (int64_t next = start + RETRY_MS; fd == -1 && next <= start + RETRY_FOR_MS; next += RETRY_MS) {
        const bool gone = wait_until_ms(s, next);
        fd = try_connect(a);
        if (gone && fd == -1) {
            if (!start_failure_told.exchange(true)) tell_start_failure(log, s.log_err);
            break;
        }
    }
    if (s.alive >= 0) close(s.alive);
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
