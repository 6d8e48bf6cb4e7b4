// Running the tools as the user would: a child process with its own
// arguments and environment, its output kept in files, waited for with a
// time limit and stopped by its pid.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/server_fixture.h"

extern char **environ;

namespace toolrun {

// Settings of the user's own environment that would steer the tools
// elsewhere are dropped; each test sets what it needs.
inline std::vector<std::string> environment(const std::vector<std::string> &set) {
    static const char *const dropped[] = {"RK6_SOCKET=", "RK6_AUTOSTART=", "RK6D=", "RK6_DISPLAY="};
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string s = *e;
        bool keep = true;
        for (const char *d : dropped) keep &= s.rfind(d, 0) != 0;
        for (const auto &mine : set) keep &= s.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) != 0;
        if (keep) env.push_back(s);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

struct proc {
    rk6test::tmpdir dir;
    pid_t pid = -1;
    int status = -1; // wait status once ended

    proc(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env) {
        std::vector<std::string> all = {exe};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const std::vector<std::string> envs = environment(env);
        std::vector<char *> envp;
        for (auto &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    proc(const proc &) = delete;
    proc &operator=(const proc &) = delete;

    // True once ended within the time limit; status holds the wait status.
    bool wait(int timeout_ms) {
        if (pid <= 0) return status != -1;
        const int64_t end = rk6test::now_us() + int64_t(timeout_ms) * 1000;
        for (;;) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                status = st;
                pid = -1;
                return true;
            }
            if (rk6test::now_us() > end) return false;
            usleep(2000);
        }
    }
    bool alive() { return pid > 0 && !wait(0); }
    void signal(int sig) {
        if (pid > 0) kill(pid, sig);
    }
    // Exit status, or -1 when it did not exit normally.
    int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    std::string err() const { return rk6test::read_file(dir.file("err")); }
    ~proc() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct result {
    int code = -1; // exit status; -1 when killed or timed out
    std::string err;
    std::string out;
};

inline result run(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env,
                  int timeout_ms = 10000) {
    proc p(exe, args, env);
    result r;
    if (p.wait(timeout_ms)) r.code = p.code();
    r.err = p.err();
    r.out = rk6test::read_file(p.dir.file("out"));
    return r;
}

// tracklet's control pipe and marker have fixed names in /tmp: tests that
// run it hold this lock, so that test processes running side by side take
// turns.
struct fixed_names_lock {
    int fd;
    fixed_names_lock() : fd(open("/tmp/rk6test-tracklet.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666)) {
        if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~fixed_names_lock() {
        if (fd >= 0) close(fd);
    }
};

} // namespace toolrun
