// Test support for the Wayland window under a compositor that takes
// synthetic keys and close requests: a private headless sway, run as an
// ordinary user (it refuses root), with the programs that talk to it (the
// rk6d under test, swaymsg, wtype) run as that user too. Stopped by pid.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"

namespace rk6test {

// The user the compositor and its clients run as: the test's own, or
// uid 1000 when that is root.
uid_t sway_user();

// Why the compositor cannot run here ("" when it can): sway, wtype or
// setpriv missing, no rk6d the user can run, or no shared memory for it.
std::string sway_unavailable();

// Whether grim, which takes the compositor's screenshots, is installed.
bool grim_installed();

// The rk6d that sway_user() runs: the build's own, or, where the build is
// out of that user's reach (a clone under /root), a copy of it in a folder
// of its own.
const std::string &sway_rk6d();

// exe run as sway_user() (through setpriv when the test runs as root).
std::unique_ptr<child> start_as_sway_user(const std::string &exe, const std::vector<std::string> &args,
                                          const std::vector<std::string> &env);
result run_as_sway_user(const std::string &exe, const std::vector<std::string> &args,
                        const std::vector<std::string> &env, int timeout_ms = 10000);

struct sway {
    tmpdir dir;     // the config; reachable by the user
    tmpdir runtime; // its XDG_RUNTIME_DIR, the user's own

    // One headless output and a seat with no keyboard: a client that makes
    // one hands over its keymap (wtype, the test's own). config: lines
    // added to the configuration ("output * mode 1600x1000", say).
    explicit sway(const std::string &config = "");
    ~sway();
    bool up() const { return proc && proc->pid > 0 && !display.empty() && !ipc.empty(); }
    // What a client needs to find it; DISPLAY unset.
    std::vector<std::string> env() const;
    // A program run to its end as the user, with env().
    result as_user(const std::string &exe, const std::vector<std::string> &args, int timeout_ms = 10000) const;
    // A command to the compositor (swaymsg); true when it took it.
    bool msg(const std::string &command) const;
    // wtype with these arguments, keys to the focused window.
    bool type(const std::vector<std::string> &args) const;
    // The whole output as the compositor last drew it (grim); false without one.
    bool screenshot(picture &out) const;
    // Where the compositor puts the window of the app rk6d, in the output's
    // pixels (its rect in swaymsg -t get_tree); false when it has none.
    struct rect {
        int x, y, w, h;
        bool operator==(const rect &) const = default;
    };
    bool window_rect(rect &out) const;
    pid_t pid() const { return proc ? proc->pid : -1; }
    void stop();

  private:
    std::unique_ptr<child> proc;
    std::string display, ipc; // the sockets' names, once up
};

} // namespace rk6test
