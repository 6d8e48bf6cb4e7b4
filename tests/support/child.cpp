/*
 * Runs programs and forked functions as child processes and collects how they ended and what they
 * wrote. Programs go through spawn, which sends stdout and stderr to files; a child object holds
 * the pid until wait has reaped it, and run reads those files back once the process is gone.
 * Functions go through fork_child instead, and come back as an exit status or, through a pipe, as
 * text.
 */
#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char **environ;

namespace rk6test {

// Copies this process's environment without the dropped names and without those in set, then
// appends the entries of set. An entry without '=' only removes: {"A=1", "B"} gives A=1 and no B.
std::vector<std::string> environment(const std::vector<std::string> &set) {
    static const char *const dropped[] = {"RK6_SOCKET=",      "RK6_AUTOSTART=",  "RK6D=",
                                          "RK6_DISPLAY=",     "WAYLAND_DISPLAY=", "WAYLAND_SOCKET="};
    // The '=' put back makes the prefix test match whole names, so "A" doesn't remove "AB=1".
    const auto name_of = [](const std::string &s) { return s.substr(0, s.find('=')) + "="; };
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string s = *e;
        bool keep = true;
        for (const char *d : dropped) keep &= s.rfind(d, 0) != 0;
        for (const auto &mine : set) keep &= s.rfind(name_of(mine), 0) != 0;
        if (keep) env.push_back(s);
    }
    for (const auto &mine : set)
        if (mine.find('=') != std::string::npos) env.push_back(mine);
    return env;
}

pid_t spawn(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env,
            const std::string &out_path, const std::string &err_path) {
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into the strings of all, which must not change until the spawn is done; envp
    // depends on envs the same way.
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = environment(env);
    std::vector<char *> envp;
    for (auto &e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawnp(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// A negative timeout blocks in waitpid; otherwise it polls about every 2 ms. The deadline is
// tested after waitpid, so a timeout of 0 still reaps a child that has already ended.
bool await_pid(pid_t pid, int timeout_ms, int *status) {
    const int64_t end = now_us() + int64_t{timeout_ms} * 1000;
    for (;;) {
        const pid_t r = waitpid(pid, status, timeout_ms < 0 ? 0 : WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        if (timeout_ms >= 0 && now_us() > end) return false;
        if (r == 0) usleep(2000);
    }
}

child::child(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env,
             const std::string &out_to)
    : out_path(out_to.empty() ? dir.file("out") : out_to) {
    pid = spawn(exe, args, env, out_path, dir.file("err"));
}

bool child::wait(int timeout_ms) {
    // Nothing left to reap: true if an earlier wait stored a status.
    if (pid <= 0) return status != -1;
    int st;
    if (!await_pid(pid, timeout_ms, &st)) return false;
    status = st;
    // Once reaped, the pid may be reused by the system; -1 keeps signal() from reaching a
    // stranger.
    pid = -1;
    return true;
}

void child::signal(int sig) {
    if (pid > 0) kill(pid, sig);
}

int child::stop(int sig, int grace_ms) {
    signal(sig);
    if (!wait(grace_ms)) {
        signal(SIGKILL);
        wait(-1);
    }
    return status;
}

// Death by a signal gives -1, as does a status still at -1.
int child::code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

child::~child() {
    if (pid > 0) stop(stop_signal, 2000);
}

result run(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env,
           int timeout_ms) {
    child c(exe, args, env);
    result r;
    if (c.wait(timeout_ms)) r.code = c.code();
    // Does nothing after a normal end; after a timeout it kills and reaps the child before its
    // output is read.
    c.stop(SIGKILL, 0);
    r.out = c.out();
    r.err = c.err();
    return r;
}

result sh(const std::string &cmd, const std::vector<std::string> &env, int timeout_ms) {
    return run("/bin/sh", {"-c", cmd}, env, timeout_ms);
}

bool read_picture(const std::string &path, picture &out) {
    const result r = run("convert", {path, "-depth", "8", "ppm:-"});
    return r.code == 0 && parse_ppm(r.out, out);
}

pid_t fork_child(const std::function<int()> &fn, const child_env &env, int err_fd) {
    const pid_t pid = fork();
    if (pid == 0) {
        // A null value unsets the variable.
        for (auto &[k, v] : env) v ? setenv(k.c_str(), v, 1) : unsetenv(k.c_str());
        if (err_fd >= 0) dup2(err_fd, 2);
        // _exit skips exit handlers and stdio flushing, so output buffered before the fork isn't
        // written twice.
        _exit(fn());
    }
    return pid;
}

int in_child(const child_env &env, const std::function<int()> &fn, std::string *err) {
    tmpdir d;
    const int efd = open(d.file("err").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = fork_child(fn, env, efd);
    if (efd >= 0) close(efd);
    if (pid < 0) return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (err) *err = read_file(d.file("err"));
    // Signals map above 100: SIGSEGV (11) gives 111.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

// An empty string from fn means success.
std::string in_child(const child_env &env, const std::function<std::string()> &fn, std::string *err) {
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) return "pipe";
    // The child's failure text travels back through the pipe.
    const int rc = in_child(
        env,
        [&] {
            const std::string r = fn();
            if (!r.empty() && write(pfd[1], r.data(), r.size()) < 0) return 3;
            return r.empty() ? 0 : 1;
        },
        err);
    // With this write end still open, the read loop would never see end of file.
    close(pfd[1]);
    std::string msg;
    char buf[512];
    ssize_t n;
    while ((n = read(pfd[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
    close(pfd[0]);
    if (rc > 100) return msg + " (child ended by signal " + std::to_string(rc - 100) + ")";
    if (rc != 0 && msg.empty()) return "child exit status " + std::to_string(rc);
    return msg;
}

} // namespace rk6test
