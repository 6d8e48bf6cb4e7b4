// The Wayland window of a real rk6d under a private headless sway, which
// takes synthetic keys (wtype) and close requests (swaymsg): keys typed
// into the window reach the keyboard channel, and the compositor closing
// the window stops the server as on X11. The compositor refuses to run as
// root, so it, the server and the programs that drive it run as another
// user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/server_fixture.h"
#include "support/sway.h"
#include "support/window_pictures.h"
#include "window.h"
#include "window_wayland.h"

namespace {

using rk6test::call_ok;
using rk6test::child;
using rk6test::claim_keyboard;
using rk6test::conn;
using rk6test::sway;
using rk6test::wait_until;

#define NEED_SWAY()                                                                                          \
    do {                                                                                                     \
        if (!win_wayland) GTEST_SKIP() << "built without Wayland";                                           \
        if (const std::string why = rk6test::sway_unavailable(); !why.empty()) GTEST_SKIP() << why;          \
    } while (0)

// rk6d run as the compositor's user, its window in the compositor, its
// socket in a folder of that user's.
struct in_sway {
    sway wl;
    rk6test::tmpdir d;
    std::string sock = d.file("rk6d.sock");
    std::unique_ptr<child> s;
    explicit in_sway(const std::string &host_layout, std::vector<std::string> args = {}) : wl(host_layout) {
        if (!wl.up() || chown(d.path.c_str(), rk6test::SWAY_USER, rk6test::SWAY_USER) != 0) return;
        args.insert(args.begin(), {"--audio", "null", "--socket", sock, "--verbose"});
        s = std::make_unique<child>("setpriv", rk6test::as_sway_user(RK6D_PATH, args), wl.env());
        s->stop_signal = SIGTERM;
        wait_until([&] { return !s->alive() || conn(sock).fd >= 0; }, 10000);
    }
    bool up() { return s && s->alive(); }
    std::string err() const { return s ? s->err() : "no compositor"; }
    // True once the window is there and has the focus.
    bool focused() const {
        return wait_until([&] { return wl.msg("[title=\"^Rookwell\"] focus"); }, 10000);
    }
};

std::string text(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// A close request from the compositor is the window closed: the server
// stops cleanly, its socket gone and its clients let go.
TEST(SwayWindow, ServerStopsWhenTheCompositorClosesTheWindow) {
    NEED_SWAY();
    in_sway w("us");
    ASSERT_TRUE(w.up()) << w.err();
    ASSERT_TRUE(w.focused()) << w.err();
    conn c(w.sock);
    ASSERT_TRUE(call_ok(c, REQ_PROBE));
    ASSERT_TRUE(w.wl.msg("[title=\"^Rookwell\"] kill"));
    ASSERT_TRUE(w.s->wait(10000)) << "the server outlives its window";
    EXPECT_TRUE(WIFEXITED(w.s->status) && WEXITSTATUS(w.s->status) == 0) << w.s->status;
    EXPECT_NE(w.err().find("rk6d: window closed\n"), std::string::npos) << w.err();
    EXPECT_FALSE(rk6test::exists(w.sock));
    EXPECT_TRUE(c.closed_by_server());
}

// Keys typed into the window reach the program that holds the keyboard.
TEST(SwayWindow, TypedKeysReachTheKeyboardChannel) {
    NEED_SWAY();
    in_sway w("us");
    ASSERT_TRUE(w.up()) << w.err();
    conn ctl(w.sock);
    conn k = claim_keyboard(w.sock, ctl);
    ASSERT_TRUE(w.focused()) << w.err();
    ASSERT_TRUE(w.wl.type({"zy#", "-k", "Return"}));
    EXPECT_EQ(text(k.read_some(3000, 4)), "zy#\n") << w.err();
}

} // namespace
