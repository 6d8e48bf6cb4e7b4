/*
 * Starts a private headless sway as an ordinary user and drives it through command-line programs.
 * Commands for that user go through one helper, which puts setpriv in front when the test runs as
 * root. The constructor writes the configuration, gives the runtime directory to the user, starts
 * the compositor and polls that directory until both socket names are known and swaymsg answers.
 * The names then make up env(), through which the client programs find the compositor.
 */
#include "sway.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace rk6test {

uid_t sway_user() { return getuid() == 0 ? 1000 : getuid(); }

namespace {

// The command line (program first) that runs exe as sway_user().
std::vector<std::string> as_sway_user(const std::string &exe, const std::vector<std::string> &args) {
    std::vector<std::string> all;
    if (getuid() == 0) {
        const std::string id = std::to_string(sway_user());
        // As root, "swaymsg nop" becomes "setpriv --reuid=1000 --regid=1000 --clear-groups --
        // swaymsg nop". The group gets the same number as the user, and "--" ends setpriv's own
        // options so that those of exe are left alone.
        all = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    all.push_back(exe);
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

} // namespace

std::unique_ptr<child> start_as_sway_user(const std::string &exe, const std::vector<std::string> &args,
                                          const std::vector<std::string> &env) {
    const std::vector<std::string> cmd = as_sway_user(exe, args);
    return std::make_unique<child>(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), env);
}

result run_as_sway_user(const std::string &exe, const std::vector<std::string> &args,
                        const std::vector<std::string> &env, int timeout_ms) {
    const std::vector<std::string> cmd = as_sway_user(exe, args);
    return run(cmd[0], std::vector<std::string>(cmd.begin() + 1, cmd.end()), env, timeout_ms);
}

const std::string &sway_rk6d() {
    static const std::string path = [] {
        // The check runs as the user, so it also covers the folders on the way to the file; root
        // would pass it regardless. The outcome, even an empty one, is worked out once and kept
        // for the whole program.
        if (run_as_sway_user("test", {"-x", RK6D_PATH}, {}).code == 0) return std::string(RK6D_PATH);
        static const tmpdir copy; // removed when the test program ends
        // Another user needs search permission on the folder to reach the copy in it.
        chmod(copy.path.c_str(), 0755);
        const std::string to = copy.file("rk6d");
        if (!write_file(to, read_file(RK6D_PATH), true)) return std::string();
        return run_as_sway_user("test", {"-x", to}, {}).code == 0 ? to : std::string();
    }();
    return path;
}

std::string sway_unavailable() {
    if (sh("command -v sway && command -v swaymsg && command -v wtype && command -v setpriv").code != 0)
        return "sway, swaymsg, wtype or setpriv is not installed (scripts/setup.sh)";
    // Comes after the check for the tools because, as root, sway_rk6d() itself runs setpriv.
    if (sway_rk6d().empty()) return "no rk6d that uid " + std::to_string(sway_user()) + " can run";
    // The compositor hands keymaps and frames over in POSIX shared memory.
    if (run_as_sway_user("sh", {"-c", "f=/dev/shm/rk6test-$$ && : > $f && rm $f"}, {}).code != 0)
        return "uid " + std::to_string(sway_user()) + " cannot make shared memory in /dev/shm (a chroot without its tmpfs?)";
    return "";
}

bool grim_installed() { return sh("command -v grim").code == 0; }

sway::sway(const std::string &extra) {
    chmod(dir.path.c_str(), 0755);
    // A group of -1 leaves the group unchanged. If the change of owner fails, proc stays null and
    // up() is false.
    if (chown(runtime.path.c_str(), sway_user(), static_cast<gid_t>(-1)) != 0) return;
    // No X server, no bar, no borders: the window alone fills the output.
    const std::string config = dir.file("config");
    // The caller's lines come last, so they can override the defaults before them.
    write_file(config, "xwayland disable\ndefault_border none\ndefault_floating_border none\n" + extra + "\n");
    chmod(config.c_str(), 0644);
    // The names without a value (WAYLAND_DISPLAY, DISPLAY, SWAYSOCK) are unset, so a desktop
    // session around the test does not leak into the compositor.
    proc = start_as_sway_user(
        "sway", {"-c", config},
        std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime.path, "WLR_BACKENDS=headless",
                                 "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "WAYLAND_DISPLAY", "DISPLAY",
                                 "SWAYSOCK", "HOME=" + dir.path});
    proc->stop_signal = SIGTERM;
    // Ready once both its sockets exist and it answers on its IPC socket.
    wait_until(
        [&] {
            // A compositor that has died ends the wait at once instead of using up the 20 s;
            // display is cleared after the wait for that case.
            if (!proc->alive()) return true;
            if (display.empty() || ipc.empty()) {
                DIR *d = opendir(runtime.path.c_str());
                if (!d) return false;
                while (dirent *e = readdir(d)) {
                    const std::string n = e->d_name;
                    // The socket wayland-1 has a wayland-1.lock beside it, which must not be taken
                    // for it. display keeps the bare name, since clients look it up under
                    // XDG_RUNTIME_DIR, while SWAYSOCK needs the full path.
                    if (n.starts_with("wayland-") && !n.ends_with(".lock")) display = n;
                    if (n.starts_with("sway-ipc.")) ipc = runtime.file(n);
                }
                closedir(d);
            }
            // msg() passes ipc on through env(), so it is tried only when both names are known.
            return !display.empty() && !ipc.empty() && msg("nop");
        },
        20000);
    if (!proc->alive()) display.clear();
}

// Stopping here, in the destructor's body, ends the compositor before the members that hold its
// directories are destroyed.
sway::~sway() { stop(); }

void sway::stop() {
    if (proc && proc->pid > 0) proc->stop(SIGTERM, 5000);
}

std::vector<std::string> sway::env() const {
    return {"XDG_RUNTIME_DIR=" + runtime.path, "WAYLAND_DISPLAY=" + display, "SWAYSOCK=" + ipc, "DISPLAY"};
}

result sway::as_user(const std::string &exe, const std::vector<std::string> &args, int timeout_ms) const {
    return run_as_sway_user(exe, args, env(), timeout_ms);
}

bool sway::msg(const std::string &command) const { return as_user("swaymsg", {command}).code == 0; }

bool sway::type(const std::vector<std::string> &args) const { return as_user("wtype", args).code == 0; }

bool sway::screenshot(picture &out) const {
    // The "-" makes grim write the image to standard output, from which it is parsed without a
    // file.
    const result r = as_user("grim", {"-t", "ppm", "-"}, 15000);
    return r.code == 0 && parse_ppm(r.out, out);
}

namespace {

// The number after "key": at or after from in pretty-printed JSON; false
// when there is none.
bool json_int(const std::string &json, size_t from, const char *key, int &out) {
    const size_t at = json.find(std::string("\"") + key + "\": ", from);
    if (at == std::string::npos) return false;
    char *end = nullptr;
    // For "x": 40, at is the opening quote and num points to the 4; strtol stops at the comma. If
    // no digit follows, end equals num and out is left alone.
    const char *num = json.c_str() + json.find(": ", at) + 2;
    const long v = std::strtol(num, &end, 10);
    if (end == num) return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

bool sway::window_rect(rect &out) const {
    const result r = as_user("swaymsg", {"-t", "get_tree"});
    if (r.code != 0) return false;
    // A window's node has no nodes of its own: its rect is the last one
    // before its app_id.
    const size_t app = r.out.find("\"app_id\": \"rk6d\"");
    if (app == std::string::npos) return false;
    // The opening quote in the pattern keeps "window_rect" and "deco_rect" from matching. The four
    // numbers are then searched forwards from this point; on a false return, out may be partly
    // filled.
    const size_t at = r.out.rfind("\"rect\": {", app);
    return at != std::string::npos && json_int(r.out, at, "x", out.x) && json_int(r.out, at, "y", out.y) &&
           json_int(r.out, at, "width", out.w) && json_int(r.out, at, "height", out.h);
}

} // namespace rk6test
