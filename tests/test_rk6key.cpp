// rk6key as a user runs it: the exact key events a server receives for each
// command line, its messages and exit status, no server without autostart,
// and typed text arriving at a real server's keyboard channel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_server.h"
#include "support/server_fixture.h"
#include "support/child.h"

using namespace rk6test;

namespace {

struct event {
    int key, pressed;
    bool operator==(const event &) const = default;
};

std::ostream &operator<<(std::ostream &o, const event &e) { return o << "{" << e.key << (e.pressed ? " down}" : " up}"); }

// A server that answers the version query and records every injected key
// event; refuse makes it answer injections with EINVAL.
struct inject_recorder {
    tmpdir dir;
    std::mutex m;
    std::vector<event> events;
    bool nonzero_mods = false;
    bool refuse = false;
    fake_server fs;

    explicit inject_recorder(bool refuse_injections = false)
        : refuse(refuse_injections), fs(dir.file("rk6d.sock"), [this](int fd) { serve(fd); }) {}

    void serve(int fd) {
        uint16_t code;
        std::string payload;
        while (fake_read_request(fd, &code, nullptr, &payload)) {
            if (code == REQ_VERSION) {
                fake_reply(fd, 0, 0, RK6_VERSION);
            } else if (code == REQ_INJECT && payload.size() == sizeof(rk6_inject)) {
                rk6_inject in;
                std::memcpy(&in, payload.data(), sizeof in);
                {
                    std::lock_guard<std::mutex> l(m);
                    events.push_back({in.key, in.pressed});
                    nonzero_mods |= in.mods != 0;
                }
                fake_reply(fd, refuse ? -1 : 0, refuse ? EINVAL : 0, "");
            } else {
                fake_reply(fd, -1, EINVAL, "");
            }
        }
    }
    std::vector<event> got() {
        std::lock_guard<std::mutex> l(m);
        return events;
    }
    std::vector<std::string> env() const { return {"RK6_SOCKET=" + fs.path}; }
};

constexpr int SHIFT = 340;
const char *const USAGE = "usage: rk6key press|release|tap KEY...   |   rk6key type TEXT\n";

std::vector<event> taps(std::initializer_list<int> keys) {
    std::vector<event> v;
    for (int k : keys) {
        v.push_back({k, 1});
        v.push_back({k, 0});
    }
    return v;
}

} // namespace

TEST(Rk6Key, EventsMessagesAndStatusForEachCommandLine) {
    struct key_case {
        std::vector<std::string> args;
        std::vector<event> events;
        int code;
        std::string err;
    };
    const key_case cases[] = {
        // A single letter names the key, in either case.
        {{"tap", "a"}, taps({65}), 0, ""},
        {{"tap", "A"}, taps({65}), 0, ""},
        {{"press", "7"}, {{55, 1}}, 0, ""},
        // Function keys by number, read as far as the digits go.
        {{"press", "f12"}, {{301, 1}}, 0, ""},
        {{"press", "F25"}, {{314, 1}}, 0, ""},
        {{"press", "F1"}, {{290, 1}}, 0, ""},
        {{"press", "f1x"}, {{290, 1}}, 0, ""},
        {{"press", "F26"}, {}, 1, "rk6key: no key called F26\n"},
        {{"press", "F0"}, {}, 1, "rk6key: no key called F0\n"},
        {{"press", "F99999999999999999999"}, {}, 1, "rk6key: no key called F99999999999999999999\n"},
        // Keypad digits: only the character after KP_ counts.
        {{"tap", "kp_7"}, taps({327}), 0, ""},
        {{"press", "KP_09"}, {{320, 1}}, 0, ""},
        {{"press", "KP_x"}, {}, 1, "rk6key: no key called KP_x\n"},
        // Table names regardless of case; a lone symbol is no name.
        {{"release", "enter"}, {{257, 0}}, 0, ""},
        {{"tap", "BackSlash", "left_shift", "Grave_Accent"}, taps({92, 340, 96}), 0, ""},
        {{"press", "SPACE", "page_down", "NUM_LOCK", "right_alt"}, {{32, 1}, {267, 1}, {282, 1}, {346, 1}}, 0, ""},
        {{"press", "-"}, {}, 1, "rk6key: no key called -\n"},
        {{"press", ""}, {}, 1, "rk6key: no key called \n"},
        // Every name is checked before anything is sent: no key is left held.
        {{"press", "a", "zz", "b"}, {}, 1, "rk6key: no key called zz\n"},
        {{"press", "A", "bogus"}, {}, 1, "rk6key: no key called bogus\n"},
        // The key name is resolved before the action word is looked at.
        {{"hold", "a"}, {}, 2, "rk6key: hold?\n"},
        {{"hold", "zz"}, {}, 1, "rk6key: no key called zz\n"},
        {{"Press", "a"}, {}, 2, "rk6key: Press?\n"},
        // Typing.
        {{"type", "Hi 2"}, {{SHIFT, 1}, {72, 1}, {72, 0}, {SHIFT, 0}, {73, 1}, {73, 0}, {32, 1}, {32, 0}, {50, 1}, {50, 0}},
         0, ""},
        {{"type", "a-b"}, {}, 1, "rk6key: cannot type '-'\n"},
        {{"type", "x\ny\r"}, taps({88, 257, 89, 257}), 0, ""},
        {{"type", "ok", "ignored"}, taps({79, 75}), 0, ""},
        {{"type", ""}, {}, 0, ""},
        {{"type", "\xe9"}, {}, 1, "rk6key: cannot type '\xe9'\n"},
        // Usage.
        {{}, {}, 2, USAGE},
        {{"tap"}, {}, 2, USAGE},
        {{"type"}, {}, 2, USAGE},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += " [" + a + "]";
        inject_recorder srv;
        const auto r = run(RK6KEY_PATH, c.args, srv.env());
        EXPECT_EQ(r.code, c.code) << line;
        EXPECT_EQ(r.err, c.err) << line;
        EXPECT_EQ(srv.got(), c.events) << line;
        EXPECT_FALSE(srv.nonzero_mods) << line;
    }
}

TEST(Rk6Key, RefusedInjectionEndsAtOnce) {
    inject_recorder srv(true);
    const auto r = run(RK6KEY_PATH, {"tap", "a", "b"}, srv.env());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("rk6key: inject: ") + std::strerror(EINVAL) + "\n");
    EXPECT_EQ(srv.got(), (std::vector<event>{{65, 1}}));
}

TEST(Rk6Key, StartsNoServerUnlessTheUserAllowsIt) {
    // The server program named by RK6D only leaves a mark that it was started.
    tmpdir d;
    const std::string fake_rk6d = d.file("rk6d-mark");
    const std::string mark = d.file("started");
    ASSERT_TRUE(write_file(fake_rk6d, "#!/bin/sh\necho started > '" + mark + "'\n", true));
    struct autostart_case {
        const char *name;
        std::vector<std::string> env;
        bool starts;
        std::string err;
    };
    const std::string none = "rk6key: no display server\n";
    const autostart_case cases[] = {
        {"RK6_AUTOSTART unset", {}, false, none},
        {"RK6_AUTOSTART off", {"RK6_AUTOSTART=off"}, false, none},
        // The started program exits at once, and the library says so.
        {"RK6_AUTOSTART 1", {"RK6_AUTOSTART=1"}, true,
         "rk6: the display server exited at start; its messages are in " + d.file("rk6d.log") + "\n" + none},
    };
    for (const auto &c : cases) {
        std::remove(mark.c_str());
        std::vector<std::string> env = {"RK6_SOCKET=" + d.file("none.sock"), "RK6D=" + fake_rk6d,
                                        "XDG_RUNTIME_DIR=" + d.path};
        env.insert(env.end(), c.env.begin(), c.env.end());
        const int64_t t0 = now_us();
        const auto r = run(RK6KEY_PATH, {"tap", "a"}, env);
        const int64_t took_ms = (now_us() - t0) / 1000;
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        usleep(200000); // an autostarted program runs detached
        EXPECT_EQ(access(mark.c_str(), F_OK) == 0, c.starts) << c.name;
        if (!c.starts) {
            EXPECT_LT(took_ms, 1000) << c.name << ": waited for a server";
        }
    }
}

TEST(Rk6Key, TypedTextReachesTheKeyboardChannel) {
    server s;
    ASSERT_TRUE(s.running());
    conn kb(s.sock);
    ASSERT_GE(kb.fd, 0);
    ASSERT_TRUE(kb.send(REQ_KEYBOARD));
    const auto r = run(RK6KEY_PATH, {"type", "Hi 2"}, {"RK6_SOCKET=" + s.sock});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto got = kb.read_some(2000, 4);
    EXPECT_EQ(std::string(got.begin(), got.end()), "Hi 2");
    EXPECT_TRUE(kb.read_some(100).empty());
}
