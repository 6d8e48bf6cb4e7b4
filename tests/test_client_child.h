// Runs a piece of a client library test in a child process: the library's
// state (connection table, keyboard channel, memory blocks, font cache, the
// server-gone flag) lives for a whole process, so each case starts fresh.
// The child reports the first failed check as text.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace rk6test {

using child_env = std::vector<std::pair<std::string, const char *>>;

// fn returns "" on success, else what went wrong. Standard error of the
// child goes to *err when asked for. Returns "" or the failure text (or how
// the child ended).
inline std::string in_child(const child_env &env, const std::function<std::string()> &fn,
                            std::string *err = nullptr) {
    int pfd[2];
    if (pipe(pfd) != 0) return "pipe";
    char errf[] = "/tmp/rk6child.XXXXXX";
    int efd = mkstemp(errf);
    pid_t pid = fork();
    if (pid == 0) {
        close(pfd[0]);
        for (auto &[k, v] : env) v ? setenv(k.c_str(), v, 1) : unsetenv(k.c_str());
        if (efd >= 0) dup2(efd, 2);
        std::string r = fn();
        if (!r.empty() && write(pfd[1], r.data(), r.size()) < 0) _exit(3);
        _exit(r.empty() ? 0 : 1);
    }
    close(pfd[1]);
    std::string msg;
    char buf[512];
    ssize_t n;
    while ((n = read(pfd[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
    close(pfd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (efd >= 0) {
        if (err) {
            err->clear();
            lseek(efd, 0, SEEK_SET);
            while ((n = read(efd, buf, sizeof buf)) > 0) err->append(buf, static_cast<size_t>(n));
        }
        close(efd);
        unlink(errf);
    }
    if (WIFSIGNALED(st)) return msg + " (child ended by signal " + std::to_string(WTERMSIG(st)) + ")";
    if (WIFEXITED(st) && WEXITSTATUS(st) != 0 && msg.empty())
        return "child exit status " + std::to_string(WEXITSTATUS(st));
    return msg;
}

} // namespace rk6test

// Inside a child function: return a message when a condition fails.
#define CHILD_CHECK(cond)                                                                                    \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond " (errno " +            \
                   std::to_string(errno) + ")";                                                              \
    } while (0)
