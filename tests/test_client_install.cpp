// The library as programs get it: installed into a prefix, found through
// pkg-config alone, used from C (shared and static) and C++; the demo built
// that way runs against a server; the demo script's headless path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/server_fixture.h"

using namespace rk6test;

namespace {

// Runs a shell command; returns its exit status, output and errors in *out.
int sh(const std::string &cmd, std::string *out = nullptr) {
    const result r = rk6test::sh("(" + cmd + ") 2>&1", {}, -1);
    if (out) *out = r.out;
    return r.code;
}

// The installed tree, made once for the cases below.
struct installed {
    tmpdir dir;
    std::string prefix = dir.file("prefix");
    std::string libdir, pcpath, log;
    int status = -1;
    installed() {
        // The library's two packages: the shared library, then what building a program takes.
        const std::string install = "cmake --install '" RK6_BUILD_DIR "' --prefix '" + prefix + "' --component ";
        status = sh(install + "lib && " + install + "dev", &log);
        std::string found;
        sh("dirname \"$(find '" + prefix + "' -name rk6client.pc)\"", &found);
        while (!found.empty() && found.back() == '\n') found.pop_back();
        pcpath = found;
        libdir = found.substr(0, found.rfind('/'));
    }
    std::string pkg(const std::string &what) const {
        return "PKG_CONFIG_PATH='" + pcpath + "' pkg-config " + what + " rk6client";
    }
};

installed &tree() {
    static installed t;
    return t;
}

} // namespace

TEST(ClientInstall, HeaderLibrariesAndPkgConfigInPlace) {
    installed &t = tree();
    ASSERT_EQ(t.status, 0) << t.log;
    EXPECT_TRUE(exists(t.prefix + "/include/rk6.h"));
    EXPECT_TRUE(exists(t.libdir + "/librk6client.a"));
    EXPECT_TRUE(exists(t.libdir + "/librk6client.so"));
    std::string out;
    ASSERT_EQ(sh(t.pkg("--modversion"), &out), 0) << out;
    EXPECT_EQ(out, "0.8.0\n");
    ASSERT_EQ(sh(t.pkg("--cflags --libs"), &out), 0) << out;
    // The paths follow the tree wherever it was installed.
    ASSERT_EQ(out.rfind("-I", 0), 0u) << out;
    EXPECT_TRUE(exists(out.substr(2, out.find(' ') - 2) + "/rk6.h")) << out;
    EXPECT_NE(out.find("-lrk6client"), std::string::npos) << out;
    // One header: it stands alone, from C and from C++.
    std::string hdr = read_file(t.prefix + "/include/rk6.h");
    EXPECT_EQ(hdr.find("#include \"rk6proto.h\""), std::string::npos);
    const std::string cxx = t.dir.file("use.cpp");
    ASSERT_TRUE(write_file(cxx, "#include <rk6.h>\n"
                                "int main() { gfx_info g{}; snd_buf b{nullptr, 0}; return rk6_sys_isfd(-1) + g.width + "
                                "int(b.len) + GFXIOC_PLOT - REQ_PLOT; }\n"));
    EXPECT_EQ(sh("c++ -std=c++17 -Wall -Wextra -Werror -o '" + t.dir.file("use") + "' '" + cxx + "' $(" +
                     t.pkg("--cflags --libs") + ")",
                 &out),
              0)
        << out;
}

// A sanitizer build's libraries carry the sanitizer's calls; a program
// linking them must take the same runtime, first in its library list.
#ifdef __SANITIZE_ADDRESS__
constexpr const char *san_extra = " -fsanitize=address,undefined";
#else
constexpr const char *san_extra = "";
#endif

TEST(ClientInstall, DemoBuildsThroughPkgConfigAndRuns) {
    installed &t = tree();
    ASSERT_EQ(t.status, 0) << t.log;
    const std::string demo = t.dir.file("rk6demo"), demo_static = t.dir.file("rk6demo-static");
    std::string out;
    ASSERT_EQ(sh("cc -std=c11 -Wall -Wextra -Werror -o '" + demo + "' '" RK6_SOURCE_DIR "/examples/demo.c' $(" +
                     t.pkg("--cflags --libs") + ")" + san_extra,
                 &out),
              0)
        << out;
    // The static archive needs nothing beyond the C library.
    ASSERT_EQ(sh("cc -std=c11 -o '" + demo_static + "' '" RK6_SOURCE_DIR "/examples/demo.c' $(" +
                     t.pkg("--cflags") + ") '" + t.libdir + "/librk6client.a'" + san_extra,
                 &out),
              0)
        << out;

    const std::string snap = t.dir.file("snap.ppm");
    server s({"--snapshot", snap});
    ASSERT_TRUE(s.running());
    for (const std::string &prog : {demo, demo_static}) {
        ASSERT_EQ(sh("LD_LIBRARY_PATH='" + t.libdir + "' RK6_SOCKET='" + s.sock + "' RK6_AUTOSTART=0 '" + prog +
                         "' --fast --type 'Hi 42' </dev/null",
                     &out),
                  0)
            << out;
        // The typed keys come back through the keyboard channel.
        std::string keys;
        for (size_t at = out.find('\''); at != std::string::npos && at + 2 < out.size();
             at = out.find('\'', at + 3))
            keys += out[at + 1];
        EXPECT_EQ(keys, "Hi 42") << out;
    }
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(read_file(snap).rfind("P6\n", 0), 0u) << "a snapshot of the last card";
}

TEST(ClientInstall, DemoScriptWithoutDisplayWritesAPicture) {
    std::string out;
    if (sh("command -v convert", &out) != 0) GTEST_SKIP() << "no ImageMagick";
    tmpdir d;
    ASSERT_EQ(sh("env -u DISPLAY BUILD_DIR='" RK6_BUILD_DIR "' RK6_DEMO_NOBUILD=1 RK6_DEMO_OUT='" + d.path +
                     "' sh '" RK6_SOURCE_DIR "/scripts/demo.sh'",
                 &out),
              0)
        << out;
    const std::string png = d.file("rk6demo.png");
    EXPECT_NE(out.find("demo: the picture is in " + png), std::string::npos) << out;
    EXPECT_EQ(read_file(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}
