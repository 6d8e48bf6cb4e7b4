// Test support for the window: a private Xvfb, stopped by pid, and the
// Rookwell window as the X tools (xdotool, xwininfo, xprop) see it.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/server_fixture.h"

extern char **environ;

namespace rk6x11 {

// ---- a private X server ---------------------------------------------------------

// Xvfb on a display number it picks itself (-displayfd), stopped by pid;
// its screen is 1600 x 1200 unless told (WxHxDEPTH).
struct xvfb {
    pid_t pid = -1;
    std::string display;

    explicit xvfb(const std::vector<std::string> &extra = {}, const std::string &screen = "1600x1200x24") {
        int p[2];
        if (pipe(p) != 0) return;
        std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", screen,
                                         "-nolisten", "tcp", "-noreset"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addclose(&fa, p[0]);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[1]);
        // The display number arrives once the server accepts connections.
        std::string num;
        pollfd pf{p[0], POLLIN, 0};
        while (pid > 0 && poll(&pf, 1, 10000) > 0) {
            char c;
            if (read(p[0], &c, 1) != 1 || c == '\n') break;
            num.push_back(c);
        }
        close(p[0]);
        if (!num.empty()) display = ":" + num;
    }
    ~xvfb() { stop(); }
    bool up() const { return !display.empty(); }
    std::string env() const { return "DISPLAY=" + display; }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Runs a shell command line against this display; its standard output.
    std::string sh(const std::string &cmd) const {
        std::string out;
        FILE *f = popen(("DISPLAY=" + display + " " + cmd + " 2>/dev/null").c_str(), "r");
        if (!f) return out;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
        return out;
    }
};

inline bool wait_until(const std::function<bool()> &ok, int timeout_ms) {
    const int64_t end = rk6test::now_us() + int64_t{timeout_ms} * 1000;
    for (;;) {
        if (ok()) return true;
        if (rk6test::now_us() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- the window as the X tools see it -------------------------------------------

struct wininfo {
    unsigned long id = 0;
    int x = 0, y = 0, w = 0, h = 0;
    std::string title;
};

inline int field(const std::string &text, const std::string &name) {
    const size_t at = text.find(name);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

// The visible window whose title begins "Rookwell", if there is one.
inline wininfo rookwell_window(const xvfb &x) {
    wininfo wi;
    std::istringstream ids(x.sh("xdotool search --onlyvisible --name '^Rookwell'"));
    if (!(ids >> wi.id)) return wi;
    const std::string id = std::to_string(wi.id);
    const std::string geo = x.sh("xwininfo -id " + id);
    wi.x = field(geo, "Absolute upper-left X: ");
    wi.y = field(geo, "Absolute upper-left Y: ");
    wi.w = field(geo, "Width: ");
    wi.h = field(geo, "Height: ");
    const std::string name = x.sh("xprop -id " + id + " WM_NAME");
    const size_t q1 = name.find('"'), q2 = name.rfind('"');
    if (q1 != std::string::npos && q2 > q1) wi.title = name.substr(q1 + 1, q2 - q1 - 1);
    return wi;
}

// Waits for a window of this size and title (any title when empty).
inline wininfo await_window(const xvfb &x, int w, int h, const std::string &title, int timeout_ms = 5000) {
    wininfo wi;
    wait_until(
        [&] {
            wi = rookwell_window(x);
            return wi.w == w && wi.h == h && (title.empty() || wi.title == title);
        },
        timeout_ms);
    return wi;
}

} // namespace rk6x11
