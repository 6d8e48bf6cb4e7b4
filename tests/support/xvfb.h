// Test support for the window: a private Xvfb, stopped by pid, and the
// Rookwell window as the X tools (xdotool, xwininfo, xprop) see it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"

namespace rk6test {

// Xvfb on a display number it picks itself (-displayfd), stopped by pid;
// its screen is 1600 x 1200 unless told (WxHxDEPTH). A launcher runs it
// through a command that then executes it in its place ("unshare --ipc").
struct xvfb {
    std::string display;

    explicit xvfb(const std::vector<std::string> &extra = {}, const std::string &screen = "1600x1200x24",
                  const std::vector<std::string> &launcher = {});
    ~xvfb();
    bool up() const { return !display.empty(); }
    std::string env() const { return "DISPLAY=" + display; }
    void stop();
    // Sends a signal to the X server (SIGSTOP freezes it, SIGCONT resumes).
    void signal(int sig);
    // The X server's process, -1 when it is not running (for its CPU time).
    pid_t pid() const { return proc ? proc->pid : -1; }
    // Runs a shell command line against this display; its standard output.
    std::string sh(const std::string &cmd) const;

  private:
    std::unique_ptr<child> proc;
};

struct wininfo {
    unsigned long id = 0;
    int x = 0, y = 0, w = 0, h = 0;
    std::string title;
};

// The visible window whose title begins "Rookwell", if there is one.
wininfo rookwell_window(const xvfb &x);

// Waits for a window of this size and title (any title when empty).
wininfo await_window(const xvfb &x, int w, int h, const std::string &title, int timeout_ms = 5000);

} // namespace rk6test
