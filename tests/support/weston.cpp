/*
 * Runs a private headless weston whose socket lies in a temporary runtime directory. The
 * constructor waits until a client gets an answer there or the process dies, and env() leads other
 * programs to the same socket.
 */
#include "weston.h"

#include <dirent.h>
#include <unistd.h>

#include <csignal>

namespace rk6test {

bool weston_installed() { return sh("command -v weston && command -v weston-screenshooter").code == 0; }

weston::weston(int w, int h, int scale) {
    // --debug lets an ordinary client take screenshots, and --idle-time=0 keeps the output from
    // blanking when nothing happens.
    proc = std::make_unique<child>(
        "weston",
        std::vector<std::string>{"--backend=headless-backend.so", "--use-pixman", "--socket=" + socket,
                                 "--width=" + std::to_string(w), "--height=" + std::to_string(h),
                                 "--scale=" + std::to_string(scale), "--debug", "--idle-time=0"},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY", "DISPLAY"});
    proc->stop_signal = SIGTERM;
    // Ready once its socket exists and a client's round trip answers.
    wait_until([&] { return !proc->alive() || (exists(runtime.file(socket)) && sh("weston-info", env(), 5000).code == 0); },
               20000);
}

weston::~weston() { stop(); }

void weston::stop() {
    if (proc && proc->pid > 0) proc->stop(SIGTERM, 5000);
}

std::vector<std::string> weston::env(const std::string &x11) const {
    // A bare DISPLAY unsets the variable, so a client cannot fall back to the X server of the
    // test's surroundings.
    return {"XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY=" + socket, x11.empty() ? "DISPLAY" : "DISPLAY=" + x11};
}

bool weston::screenshot(picture &out) const {
    // The screenshooter writes a PNG named by the time into its directory.
    tmpdir d;
    // The program writes to its current directory. That is a new one for this shot, so the PNG
    // found there is the one just taken.
    if (sh("cd '" + d.path + "' && weston-screenshooter", env(), 10000).code != 0) return false;
    DIR *dir = opendir(d.path.c_str());
    if (!dir) return false;
    std::string png;
    while (dirent *e = readdir(dir))
        if (std::string(e->d_name).ends_with(".png")) png = d.file(e->d_name);
    closedir(dir);
    return !png.empty() && read_picture(png, out);
}

} // namespace rk6test
