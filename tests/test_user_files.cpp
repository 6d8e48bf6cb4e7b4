// The files written for the user in folders others may write to: the
// autostart log, tracklet's marker and the server's snapshot, each met with
// what another user may have left at its name. Each writer runs as a user
// of its own (not root, whom no permission stops), in a sticky folder that
// anyone may write to, as /tmp is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/fake_server.h"
#include "support/server_fixture.h"
#include "test_tracklet_mod.h"

using namespace rk6test;

namespace {

constexpr uid_t USER = 1000;  // the writer
constexpr uid_t OTHER = 65534; // another user

const std::vector<std::string> AS_USER = {"--reuid=1000", "--regid=1000", "--clear-groups", "--"};

// What stands at a name, without opening a pipe or following a link: for a
// file, its owner, links and first n bytes.
std::string describe(const std::string &path, size_t n) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    const std::string owner = " of " + std::to_string(st.st_uid);
    if (S_ISFIFO(st.st_mode)) return "pipe" + owner;
    if (S_ISLNK(st.st_mode)) return "link" + owner;
    if (!S_ISREG(st.st_mode)) return "other";
    return "file" + owner + ", " + std::to_string(st.st_nlink) + " link(s): " + read_file(path).substr(0, n);
}

// The folder the writers share: anyone may add names, only owners remove them.
struct shared_folder {
    tmpdir d;
    shared_folder() { chmod(d.path.c_str(), 01777); }
};

// A writer run as USER: writes its file at path, and returns what stood at
// path while it ran (for one that removes its file when done) or "" to look
// afterwards.
struct writer {
    const char *name;
    std::string content; // the start of what it writes
    std::function<std::string(const shared_folder &, const std::string &path)> run;
};

// The library's autostart, with a server that says one line and exits.
std::string run_log_writer(const shared_folder &f, const std::string &) {
    const std::string server = f.d.file("says-a-line");
    write_file(server, "#!/bin/sh\necho from-the-server\nexit 1\n", true);
    std::vector<std::string> args = AS_USER;
    args.insert(args.end(), {RK6KEY_PATH, "tap", "a"});
    const auto r = run("setpriv", args,
                       {"RK6_SOCKET=" + f.d.file("log.sock"), "XDG_RUNTIME_DIR=" + f.d.path, "RK6_AUTOSTART=1",
                        "RK6D=" + server});
    EXPECT_EQ(r.code, 1) << r.err;
    return "";
}

// tracklet against a server that takes everything; the marker is looked at
// when the player closes its PCM channel, before it removes its files.
std::string run_marker_writer(const shared_folder &f, const std::string &path) {
    modgen::song s;
    s.rows = 2;
    s.speed = 1;
    const std::string mod = f.d.file("song.mod");
    write_file(mod, modgen::make(s));
    std::mutex m;
    std::string seen = "never closed";
    fake_server fs(f.d.file("pcm.sock"), [&](int fd) {
        uint16_t code;
        std::string payload;
        while (fake_read_request(fd, &code, nullptr, &payload)) {
            if (code == REQ_VERSION) {
                fake_reply(fd, 0, 0, RK6_VERSION);
                continue;
            }
            if (code == REQ_PCMCLOSE) {
                std::lock_guard<std::mutex> l(m);
                seen = describe(path, 1);
            }
            fake_reply(fd, code == REQ_PCMWRITE ? int32_t(payload.size()) : 0, 0, std::string(64, '\0'));
        }
    });
    chmod(fs.path.c_str(), 0777);
    std::vector<std::string> args = AS_USER;
    args.insert(args.end(), {TRACKLET_PATH, mod, "50", "1"});
    const auto r = run("setpriv", args, {"RK6_SOCKET=" + fs.path, "RK6_AUTOSTART=0"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::lock_guard<std::mutex> l(m);
    return seen;
}

// rk6d writing its picture when a client goes.
std::string run_snapshot_writer(const shared_folder &f, const std::string &path) {
    const std::string sock = f.d.file("snap.sock");
    std::vector<std::string> args = AS_USER;
    args.insert(args.end(), {RK6D_PATH, "--headless", "--audio", "null", "--socket", sock, "--snapshot", path,
                             "--verbose"});
    child server("setpriv", args);
    server.stop_signal = SIGTERM;
    // A program comes and goes as soon as the server listens.
    EXPECT_TRUE(wait_until([&] { return conn(sock).fd >= 0; }, 10000)) << server.err();
    EXPECT_TRUE(wait_until([&] { return server.err().find("rk6d: snapshot") != std::string::npos; }, 10000))
        << server.err();
    return "";
}

} // namespace

TEST(UserFiles, NoWriterBlocksOrWritesThroughALinkOrIntoAnotherUsersFile) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    std::vector<std::string> probe = AS_USER;
    probe.insert(probe.end(), {"test", "-x", RK6D_PATH});
    if (run("setpriv", probe).code != 0) GTEST_SKIP() << "the build is out of reach of uid " << USER;
    fixed_names_lock lock; // the marker's name is fixed
    const writer writers[] = {
        {"log", "from-the-server\n", run_log_writer},
        {"marker", "M", run_marker_writer},
        {"snapshot", "P6\n", run_snapshot_writer},
    };
    // What stands at the name before the writer runs; whether the writer's
    // file is expected there after (else the name is as it was).
    struct situation {
        const char *what;
        std::function<void(const std::string &path, const std::string &victim)> make;
        bool log, marker, snapshot;
    };
    const situation situations[] = {
        {"missing", [](const std::string &, const std::string &) {}, true, true, true},
        {"the user's own",
         [](const std::string &p, const std::string &) {
             write_file(p, "old picture");
             ASSERT_EQ(chown(p.c_str(), USER, USER), 0);
         },
         true, true, true},
        {"another user's, writable by all",
         [](const std::string &p, const std::string &) {
             write_file(p, "theirs");
             ASSERT_EQ(chown(p.c_str(), OTHER, OTHER), 0);
             ASSERT_EQ(chmod(p.c_str(), 0666), 0);
         },
         false, false, false},
        {"another user's pipe with no reader",
         [](const std::string &p, const std::string &) {
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
             ASSERT_EQ(chown(p.c_str(), OTHER, OTHER), 0);
         },
         false, false, false},
        {"another user's link to the user's file",
         [](const std::string &p, const std::string &victim) {
             ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
             ASSERT_EQ(lchown(p.c_str(), OTHER, OTHER), 0);
         },
         false, false, false},
        // A second name of the user's file: written in place, the file would
        // change; replaced, only the name does.
        {"a hard link to the user's file",
         [](const std::string &p, const std::string &victim) { ASSERT_EQ(link(victim.c_str(), p.c_str()), 0); },
         false, false, true},
    };
    for (const auto &w : writers) {
        for (const auto &s : situations) {
            SCOPED_TRACE(std::string(w.name) + ", " + s.what);
            shared_folder f;
            const std::string path = w.name == std::string("marker") ? "/tmp/.playkind"
                                     : w.name == std::string("log") ? f.d.file("rk6d.log")
                                                                     : f.d.file("shot.ppm");
            unlink(path.c_str());
            // The user's own file elsewhere, that a link at the name reaches.
            const std::string victim = f.d.file("victim");
            write_file(victim, "keep");
            ASSERT_EQ(chown(victim.c_str(), USER, USER), 0);
            s.make(path, victim);
            const size_t n = w.content.size();
            const std::string before = describe(path, n);

            const int64_t t0 = now_us();
            std::string seen = w.run(f, path);
            EXPECT_LT(now_us() - t0, 20000000) << "a writer was held up";
            if (seen.empty()) seen = describe(path, n);
            const bool expect_written = w.name == std::string("log")      ? s.log
                                        : w.name == std::string("marker") ? s.marker
                                                                          : s.snapshot;
            EXPECT_EQ(seen, expect_written ? "file of 1000, 1 link(s): " + w.content : before);
            if (!expect_written) {
                EXPECT_EQ(describe(path, n), before) << "the name must stay as it was";
            }
            EXPECT_EQ(read_file(victim), "keep");
            unlink(path.c_str());
        }
    }
}

// A picture the file system cannot take (here: over the file size limit,
// as a full disk would refuse it) leaves the old one whole, and --verbose
// says so.
TEST(UserFiles, SnapshotThatCannotBeStoredLeavesTheOldPicture) {
    tmpdir d;
    const std::string shot = d.file("shot.ppm"), sock = d.file("s.sock");
    ASSERT_TRUE(write_file(shot, "old picture"));
    child server("/bin/sh", {"-c", "ulimit -f 2; trap '' XFSZ; exec " RK6D_PATH
                                   " --headless --audio null --verbose --socket " + sock + " --snapshot " + shot});
    server.stop_signal = SIGTERM;
    ASSERT_TRUE(wait_until([&] { return conn(sock).fd >= 0; }, 10000)) << server.err();
    const std::string told = "rk6d: snapshot not written to " + shot + ": " + std::strerror(EFBIG) + "\n";
    EXPECT_TRUE(wait_until([&] { return server.err().find(told) != std::string::npos; }, 10000)) << server.err();
    EXPECT_EQ(read_file(shot), "old picture");
    // The new file is made beside the old one, named after it.
    const auto left = sh("ls -A " + d.path + " | grep shot.ppm");
    EXPECT_EQ(left.out, "shot.ppm\n") << "the unfinished file must go";
}

// What the user is told when a file cannot be written, and the kind of
// picture rk6shot writes: each case a command, what it prints on standard
// error, word for word, and the start of the file it writes, if any. In
// the texts {dir} stands for the case's folder and {sock} for a running
// server's socket.
TEST(UserFiles, MessagesSayWhatHappened) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
    fixed_names_lock lock; // the log in /tmp has a fixed name
    // A user with no account, whose log name in /tmp no one else uses.
    const std::string nobody_else = "4242", their_log = "/tmp/rk6d-" + nobody_else + ".log";
    if (exists(their_log)) GTEST_SKIP() << their_log << " is there already";
    struct remove_at_end {
        std::string path;
        ~remove_at_end() { unlink(path.c_str()); }
    } tidy{their_log};
    struct message_case {
        const char *what;
        std::function<void(const std::string &dir)> make;
        std::vector<std::string> command, env;
        std::string told, file, starts;
    };
    const auto theirs = [](const std::string &path) {
        write_file(path, "theirs");
        ASSERT_EQ(chown(path.c_str(), OTHER, OTHER), 0);
        ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    };
    const std::vector<std::string> record = {RK6D_PATH, "--headless", "--audio", "null", "--socket", "{dir}/r.sock",
                                             "--record"};
    const auto with = [](std::vector<std::string> v, const std::vector<std::string> &more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    const std::vector<std::string> autostart = {"RK6_SOCKET={dir}/s.sock", "RK6_AUTOSTART=1", "RK6D={dir}/says-a-line"};
    const std::string exited = "rk6: the display server exited at start; ", no_server = "rk6key: no display server\n";
    const std::string png = "\x89PNG", ppm = "P6\n";
    const message_case cases[] = {
        {"recording into another user's file", [&](const std::string &d) { theirs(d + "/other.wav"); },
         with(record, {"{dir}/other.wav"}), {}, "rk6d: cannot record to {dir}/other.wav: Permission denied\n", "", ""},
        {"recording into a second name of a file",
         [](const std::string &d) {
             write_file(d + "/first.wav", "keep");
             ASSERT_EQ(link((d + "/first.wav").c_str(), (d + "/second.wav").c_str()), 0);
         },
         with(record, {"{dir}/second.wav"}), {}, "rk6d: cannot record to {dir}/second.wav: Too many links\n", "", ""},
        {"autostart with its log", nullptr, {RK6KEY_PATH, "tap", "a"}, with(autostart, {"XDG_RUNTIME_DIR={dir}"}),
         exited + "its messages are in {dir}/rk6d.log\n" + no_server, "{dir}/rk6d.log", "from-the-server\n"},
        {"autostart with an XDG_RUNTIME_DIR that is not there", nullptr, {RK6KEY_PATH, "tap", "a"},
         with(autostart, {"XDG_RUNTIME_DIR={dir}/missing"}),
         exited + "its messages were lost (cannot write {dir}/missing/rk6d.log: No such file or directory)\n" +
             no_server,
         "", ""},
        {"autostart with another user's log in /tmp", [&](const std::string &) { theirs(their_log); },
         {"setpriv", "--reuid=" + nobody_else, "--regid=" + nobody_else, "--clear-groups", "--", RK6KEY_PATH, "tap",
          "a"},
         with(autostart, {"XDG_RUNTIME_DIR"}),
         exited + "its messages were lost (cannot write " + their_log + ": Permission denied)\n" + no_server,
         their_log, "theirs"},
        {"picture named without an extension", nullptr, {RK6SHOT_PATH, "{dir}/s1noext"}, {"RK6_SOCKET={sock}"}, "",
         "{dir}/s1noext", png},
        {"picture named .PNG", nullptr, {RK6SHOT_PATH, "{dir}/shot.PNG"}, {"RK6_SOCKET={sock}"}, "", "{dir}/shot.PNG",
         png},
        {"picture named .ppm", nullptr, {RK6SHOT_PATH, "{dir}/shot.ppm"}, {"RK6_SOCKET={sock}"}, "", "{dir}/shot.ppm",
         ppm},
        {"picture named .PPM", nullptr, {RK6SHOT_PATH, "{dir}/shot.PPM"}, {"RK6_SOCKET={sock}"}, "", "{dir}/shot.PPM",
         ppm},
    };
    server s;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tmpdir d;
        ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
        write_file(d.file("says-a-line"), "#!/bin/sh\necho from-the-server\nexit 1\n", true);
        const auto fill = [&](std::string text) {
            for (const auto &[name, value] : {std::pair{std::string("{dir}"), d.path}, std::pair{std::string("{sock}"), s.sock}})
                for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
            return text;
        };
        if (c.make) c.make(d.path);
        std::vector<std::string> command, env;
        for (const auto &a : c.command) command.push_back(fill(a));
        for (const auto &e : c.env) env.push_back(fill(e));
        const auto r = run(command[0], {command.begin() + 1, command.end()}, env);
        EXPECT_EQ(r.err, fill(c.told));
        EXPECT_EQ(r.code, c.told.empty() ? 0 : 1);
        if (!c.file.empty()) {
            EXPECT_EQ(read_file(fill(c.file)).substr(0, c.starts.size()), c.starts);
        }
    }
}
