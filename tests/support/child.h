// Test support for other processes: a program run with its own arguments
// and environment, its output kept in files, waited for with a time limit
// and stopped by its pid; and a piece of the test itself run in a forked
// child, for state that lives for a whole process.
#pragma once
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/common.h"

namespace rk6test {

// The test's environment changed by set: "NAME=value" sets NAME, a bare
// "NAME" removes it. Settings of the user's own that would steer a program
// to another server (RK6_SOCKET, RK6_AUTOSTART, RK6D, RK6_DISPLAY) or a
// window to the user's own compositor (WAYLAND_DISPLAY, WAYLAND_SOCKET) are
// dropped first; each test sets what it needs.
std::vector<std::string> environment(const std::vector<std::string> &set);

// Starts exe (looked up on PATH when it has no slash) with standard input
// from /dev/null and standard output and error into these files; the pid,
// -1 when it could not start.
pid_t spawn(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env,
            const std::string &out_path, const std::string &err_path);
// Waits up to timeout_ms (negative: no limit) for pid to end; true with its
// wait status in *status once it has.
bool await_pid(pid_t pid, int timeout_ms, int *status);

// A running program: exe is looked up on PATH when it has no slash. Standard
// input is /dev/null; standard output and error go to files in dir, standard
// output to out_to instead when one is given.
struct child {
    tmpdir dir;
    pid_t pid = -1;
    int status = -1; // wait status once ended
    std::string out_path;

    child(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env = {},
          const std::string &out_to = "");
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    ~child(); // a child still running is ended by stop_signal

    // True once ended within the time limit (negative: no limit); status
    // holds the wait status.
    bool wait(int timeout_ms);
    bool alive() { return pid > 0 && !wait(0); }
    void signal(int sig);
    // Sends sig, waits up to grace_ms, then SIGKILL; the wait status.
    int stop(int sig, int grace_ms);
    // Exit status, or -1 when it did not exit normally.
    int code() const;
    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(dir.file("err")); }

    int stop_signal = SIGKILL; // a daemon that should tidy up gets SIGTERM
};

struct result {
    int code = -1; // exit status; -1 when killed or timed out
    std::string out, err;
};

// Runs a program to its end (killed after timeout_ms; negative: no limit).
result run(const std::string &exe, const std::vector<std::string> &args, const std::vector<std::string> &env = {},
           int timeout_ms = 10000);
// A shell command line, run as run() runs a program.
result sh(const std::string &cmd, const std::vector<std::string> &env = {}, int timeout_ms = 10000);

// A picture file of any kind ImageMagick reads (PNG, say), decoded by its
// convert: a reader apart from the server's own writer. False unless it
// decodes to a whole picture.
bool read_picture(const std::string &path, picture &out);

// Environment changes made inside a forked child: a null value unsets.
using child_env = std::vector<std::pair<std::string, const char *>>;

// Forks; the child makes the env changes, sends its standard error to
// err_fd when that is given, and ends with _exit(fn()). The pid, -1 when
// fork failed.
pid_t fork_child(const std::function<int()> &fn, const child_env &env = {}, int err_fd = -1);

// fn in a child, waited for: its exit status, or 100 + the signal that
// ended it. Standard error of the child goes to *err when asked for.
int in_child(const child_env &env, const std::function<int()> &fn, std::string *err = nullptr);
// fn returns "" on success, else what went wrong; the result is "" or that
// text (or how the child ended).
std::string in_child(const child_env &env, const std::function<std::string()> &fn, std::string *err = nullptr);

} // namespace rk6test

// Inside a child function: return a message when a condition fails.
#define CHILD_CHECK(cond)                                                                                    \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            return std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond " (errno " +            \
                   std::to_string(errno) + ")";                                                              \
    } while (0)
