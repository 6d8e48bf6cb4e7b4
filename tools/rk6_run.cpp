// rk6-run: a program under a private headless rk6d of its own, for CI. The
// server gets a socket in a fresh private folder and no sound card, the
// program finds it through RK6_SOCKET and never starts another, and the
// server goes when the program ends or rk6-run is interrupted; rk6-run ends
// with the program's status.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rk6.h"
#include "tool_info.h"
#include "user_file.h"

namespace {

constexpr int LISTEN_WAIT_MS = 10000; // a server slower than this to listen has failed
constexpr int STOP_WAIT_MS = 5000;    // then it is killed
constexpr int POLL_MS = 10;

constexpr const char *USAGE = "usage: rk6-run [OPTIONS] [--] COMMAND [ARGS...]\n";

constexpr const char *HELP =
    "\n"
    "Runs COMMAND under a private headless rk6d: its socket in a new private\n"
    "folder, no sound card, RK6_SOCKET set and autostart off for COMMAND. The\n"
    "server is stopped when COMMAND ends, and when rk6-run gets SIGINT, SIGTERM\n"
    "or SIGHUP (which COMMAND gets too).\n"
    "\n"
    "  --record FILE.wav   passed to rk6d: record the sound\n"
    "  --snapshot FILE     passed to rk6d: the picture each time a client goes\n"
    "  --keymap LAYOUT     passed to rk6d: the keyboard layout\n"
    "  --scale N           passed to rk6d: the picture's enlargement\n"
    "  --keylog, --verbose passed to rk6d\n"
    "  --server-log FILE   keep the server's messages in FILE\n"
    "  --                  ends the options: COMMAND follows\n"
    "  --help              print this help and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "Exit status: COMMAND's, or 128 + the signal that ended it; 1 when the\n"
    "server does not start, 126 when COMMAND cannot be run and 127 when it\n"
    "is not found, 2 for a usage error. See rk6-run(1).\n";

// rk6d's options that rk6-run passes on, with whether they take a value.
struct passed {
    const char *name;
    bool value;
};
constexpr passed server_options[] = {{"--record", true}, {"--snapshot", true}, {"--keymap", true},
                                     {"--scale", true},  {"--keylog", false},  {"--verbose", false}};

volatile sig_atomic_t command_pid = 0;
volatile sig_atomic_t got_signal = 0;

// A signal sent to rk6-run goes on to the command. One the terminal sent
// (the interrupt key, a hang-up) reached the command already, as it shares
// rk6-run's process group.
void on_signal(int sig, siginfo_t *info, void *) {
    got_signal = sig;
    if (command_pid > 0 && (info->si_code == SI_USER || info->si_code == SI_QUEUE)) kill(command_pid, sig);
}

void sleep_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

// The server's program: rk6d beside this one, else rk6d on PATH.
std::string server_program() {
    char dir[PATH_MAX];
    if (rk6_exe_dir(dir, sizeof dir) == 0) {
        const std::string beside = std::string(dir) + "/rk6d";
        if (access(beside.c_str(), X_OK) == 0) return beside;
    }
    return "rk6d";
}

bool listening(const std::string &sock) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Waits up to ms for pid; true with its wait status once it has ended.
bool wait_for(pid_t pid, int ms, int *status) {
    for (int waited = 0;; waited += POLL_MS) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (waited >= ms) return false;
        sleep_ms(POLL_MS);
    }
}

void stop_server(pid_t server) {
    int status;
    kill(server, SIGTERM);
    if (!wait_for(server, STOP_WAIT_MS, &status)) {
        kill(server, SIGKILL);
        while (waitpid(server, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void show_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stderr);
    std::fclose(f);
}

int status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (tool_info(argc, argv, "rk6-run", USAGE, HELP)) return 0;
    std::vector<const char *> server_args;
    const char *server_log = nullptr;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (!std::strcmp(a, "--")) {
            i++;
            break;
        }
        if (!std::strcmp(a, "--server-log") && i + 1 < argc) {
            server_log = argv[++i];
            continue;
        }
        const passed *p = nullptr;
        for (const passed &o : server_options)
            if (!std::strcmp(a, o.name)) p = &o;
        if (!p || (p->value && i + 1 >= argc)) {
            std::fprintf(stderr, "rk6-run: %s?\n", a);
            std::fputs(USAGE, stderr);
            return 2;
        }
        server_args.push_back(a);
        if (p->value) server_args.push_back(argv[++i]);
    }
    if (i >= argc) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    char **command = argv + i;

    // Signals from now on stop the server before rk6-run goes.
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/rk6-run.XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::fprintf(stderr, "rk6-run: cannot make a folder in %s: %s\n", tmp && *tmp ? tmp : "/tmp",
                     std::strerror(errno));
        return 1;
    }
    const std::string sock = dir + "/rk6d.sock";
    const std::string own_log = dir + "/rk6d.log";
    const std::string log = server_log ? server_log : own_log;
    auto clean_up = [&] {
        unlink(sock.c_str());
        unlink(own_log.c_str());
        rmdir(dir.c_str());
    };
    if (sock.size() >= sizeof(sockaddr_un{}.sun_path)) {
        std::fprintf(stderr, "rk6-run: the folder %s is too deep for a socket\n", dir.c_str());
        clean_up();
        return 1;
    }

    const std::string program = server_program();
    std::vector<const char *> args = {program.c_str(), "--headless", "--audio", "null", "--socket", sock.c_str()};
    args.insert(args.end(), server_args.begin(), server_args.end());
    args.push_back(nullptr);
    const int log_fd = rk6::open_user_file(log.c_str(), 0600);
    if (log_fd < 0) {
        std::fprintf(stderr, "rk6-run: %s: %s\n", log.c_str(), std::strerror(errno));
        clean_up();
        return 1;
    }
    const pid_t server = fork();
    if (server == 0) {
        // A process group of its own: a terminal's interrupt reaches the
        // command, and the server is stopped after it.
        setpgid(0, 0);
        const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        execvp(args[0], const_cast<char **>(args.data()));
        std::fprintf(stderr, "rk6-run: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    close(log_fd);
    if (server < 0) {
        std::fprintf(stderr, "rk6-run: fork: %s\n", std::strerror(errno));
        clean_up();
        return 1;
    }

    int status = 0;
    bool up = false, ended = false;
    for (int waited = 0; waited < LISTEN_WAIT_MS && !got_signal; waited += POLL_MS) {
        if (listening(sock)) {
            up = true;
            break;
        }
        if ((ended = waitpid(server, &status, WNOHANG) == server)) break;
        sleep_ms(POLL_MS);
    }
    if (!up) {
        if (!ended) stop_server(server); // a reaped pid may be another process's by now
        if (!got_signal) {
            std::fprintf(stderr, "rk6-run: the display server (%s) did not start\n", program.c_str());
            if (!server_log) show_file(own_log);
        }
        clean_up();
        return got_signal ? 128 + got_signal : 1;
    }

    const pid_t cmd = fork();
    if (cmd == 0) {
        setenv("RK6_SOCKET", sock.c_str(), 1);
        setenv("RK6_AUTOSTART", "0", 1);
        execvp(command[0], command);
        const int e = errno;
        std::fprintf(stderr, "rk6-run: cannot run %s: %s\n", command[0], std::strerror(e));
        _exit(e == ENOENT ? 127 : 126);
    }
    if (cmd < 0) {
        std::fprintf(stderr, "rk6-run: fork: %s\n", std::strerror(errno));
        stop_server(server);
        clean_up();
        return 1;
    }
    command_pid = cmd;
    // A signal that came between the fork and the line above is passed on now.
    if (got_signal) kill(cmd, got_signal);
    while (waitpid(cmd, &status, 0) < 0)
        if (errno != EINTR) {
            status = 1 << 8;
            break;
        }
    command_pid = 0;
    stop_server(server);
    clean_up();
    return status_of(status);
}
