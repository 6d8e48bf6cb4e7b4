// Test support for the Wayland window: a private headless compositor
// (software rendering, its screenshooter allowed), stopped by pid.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/child.h"

namespace rk6test {

struct weston {
    tmpdir runtime; // its XDG_RUNTIME_DIR, and its clients'
    std::string socket = "rk6-wayland";

    // One output of w x h logical units at an integer scale (so w * scale
    // pixels wide).
    weston(int w, int h, int scale = 1);
    ~weston();
    bool up() const { return proc && proc->pid > 0 && exists(runtime.file(socket)); }
    // What a client needs to find it; DISPLAY unset unless x11 names one.
    std::vector<std::string> env(const std::string &x11 = "") const;
    // The whole output as the compositor last drew it; false without one.
    bool screenshot(picture &out) const;
    pid_t pid() const { return proc ? proc->pid : -1; }
    void stop();

  private:
    std::unique_ptr<child> proc;
};

// Whether the compositor is installed (tests that need it skip without).
bool weston_installed();

} // namespace rk6test
