// --help and --version of rk6d and the tools: their text on standard
// output with status 0, and nothing started or made on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "rk6proto.h"
#include "support/child.h"

using rk6test::run;
using rk6test::tmpdir;

TEST(CommandLine, HelpAndVersionOnStandardOutput) {
    const struct {
        const char *name;
        const char *path;
        std::string usage;
    } programs[] = {
        {"rk6d", RK6D_PATH,
         "usage: rk6d [--headless] [--window auto|x11|wayland] [--socket PATH] [--scale 1-4] [--scaling fit|integer|sharp] [--snapshot FILE.ppm] "
         "[--keymap UK|US|DE|FR|ES|BE] [--keylog] [--audio auto|null] [--record FILE.wav] [--verbose]\n"},
        {"rk6key", RK6KEY_PATH, "usage: rk6key press|release|tap KEY...   |   rk6key type TEXT\n"},
        {"rk6shot", RK6SHOT_PATH, "usage: rk6shot [FILE]\n"},
        {"rk6-run", RK6RUN_PATH, "usage: rk6-run [OPTIONS] [--] COMMAND [ARGS...]\n"},
        {"tracklet", TRACKLET_PATH, "usage: tracklet file.mod [volume] [noloop]\n"},
    };
    // A socket path of its own and no autostart: a program that went on
    // past the option would show as a server listening there.
    tmpdir d;
    const std::vector<std::string> env = {"RK6_SOCKET=" + d.file("s.sock"), "RK6_AUTOSTART=0"};
    for (const auto &p : programs) {
        SCOPED_TRACE(p.name);
        const auto v = run(p.path, {"--version"}, env, 5000);
        EXPECT_EQ(v.code, 0);
        EXPECT_EQ(v.out, std::string(p.name) + " " RK6_VERSION "\n");
        EXPECT_EQ(v.err, "");

        const auto h = run(p.path, {"--help"}, env, 5000);
        EXPECT_EQ(h.code, 0);
        EXPECT_EQ(h.err, "");
        ASSERT_EQ(h.out.compare(0, p.usage.size(), p.usage), 0) << h.out;
        // Every option of the usage line, and the two asked here, are
        // explained below it; the manual page is named.
        const std::string body = h.out.substr(p.usage.size());
        std::string opts = p.usage + " --help --version";
        for (size_t at = opts.find("--"); at != std::string::npos; at = opts.find("--", at + 2)) {
            const std::string opt = opts.substr(at, opts.find_first_of(" ]", at) - at);
            EXPECT_NE(body.find(" " + opt + " "), std::string::npos) << opt << " not explained in\n" << h.out;
        }
        EXPECT_NE(body.find(std::string(p.name) + "(1)"), std::string::npos) << h.out;
    }
    EXPECT_NE(access(d.file("s.sock").c_str(), F_OK), 0);
}
