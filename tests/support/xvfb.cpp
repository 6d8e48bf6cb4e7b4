/*
 * Starts an X server as a child process and learns its display number through a pipe. An empty
 * display string means the start failed. The window queries run command line tools against that
 * display and pick numbers and the title out of their printed text, so each look at the window
 * costs several processes.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace rk6test {

xvfb::xvfb(const std::vector<std::string> &extra, const std::string &screen,
           const std::vector<std::string> &launcher) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    // Only the write end loses close-on-exec, so it survives into the server while the read end
    // does not.
    fcntl(p[1], F_SETFD, 0); // Xvfb writes its display number here
    std::vector<std::string> args = {"-displayfd", std::to_string(p[1]), "-screen", "0", screen,
                                     "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string program = "Xvfb";
    if (!launcher.empty()) {
        // Both inserts go to the front, so the later one ends up first: launcher {"unshare",
        // "--ipc"} runs unshare with --ipc Xvfb -displayfd and so on.
        args.insert(args.begin(), program);
        args.insert(args.begin(), launcher.begin() + 1, launcher.end());
        program = launcher.front();
    }
    proc = std::make_unique<child>(program, args);
    proc->stop_signal = SIGTERM;
    // With this copy open, a server that died early would never give end of file, and the loop
    // below would sit out its timeout.
    close(p[1]);
    // The display number arrives once the server accepts connections; a
    // machine busy with disk writes may hold its start up for many seconds.
    std::string num;
    pollfd pf{p[0], POLLIN, 0};
    // The 60 s limit applies to each byte, not to the whole number.
    while (proc->pid > 0 && poll(&pf, 1, 60000) > 0) {
        char c;
        if (read(p[0], &c, 1) != 1 || c == '\n') break;
        num.push_back(c);
    }
    close(p[0]);
    if (!num.empty()) display = ":" + num;
}

xvfb::~xvfb() { stop(); }

void xvfb::stop() {
    if (proc && proc->pid > 0) proc->stop(SIGTERM, 5000);
}

void xvfb::signal(int sig) {
    if (proc && proc->pid > 0) proc->signal(sig);
}

std::string xvfb::sh(const std::string &cmd) const { return rk6test::sh(cmd, {env()}).out; }

namespace {
// Reads the number after the first occurrence of the label: "Width: 640" gives 640, a missing
// label -1.
int field(const std::string &text, const std::string &name) {
    const size_t at = text.find(name);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}
} // namespace

wininfo rookwell_window(const xvfb &x) {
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
    // The outermost quotes delimit the title, so quotes inside it are kept.
    const size_t q1 = name.find('"'), q2 = name.rfind('"');
    if (q1 != std::string::npos && q2 > q1) wi.title = name.substr(q1 + 1, q2 - q1 - 1);
    return wi;
}

// After a timeout this returns the last look, matching or not, so callers must check the result
// themselves.
wininfo await_window(const xvfb &x, int w, int h, const std::string &title, int timeout_ms) {
    wininfo wi;
    wait_until(
        [&] {
            wi = rookwell_window(x);
            return wi.w == w && wi.h == h && (title.empty() || wi.title == title);
        },
        timeout_ms);
    return wi;
}

} // namespace rk6test
