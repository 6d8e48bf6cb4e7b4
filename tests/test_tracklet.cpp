// tracklet as a user runs it, on modules the tests make. Against a scripted
// server the PCM stream it sends is compared, byte for byte, with the same
// module rendered here at the gain the volume rules give; against a real
// rk6d it plays, ends, and holds the sound output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modplay.h"
#include "support/fake_server.h"
#include "support/server_fixture.h"
#include "support/child.h"
#include "test_tracklet_mod.h"

using namespace rk6test;

namespace {

// Starts the player as a child process against two kinds of server and checks its stream, exit
// status, error text and the pipe and marker it makes under /tmp. With pcm_server the player's
// requests are answered in serve(), which collects the bytes written and calls on_wait in the
// middle of a run; the stream is then compared with expected_stream(), which renders the same
// module in the test process. Settings and hooks have to be in place before start(). Since the
// pipe and marker names are fixed, each test takes fixed_names_lock first and clears the names
// before a run.
const std::string PLAYCTL = "/tmp/.playctl";
const std::string PLAYKIND = "/tmp/.playkind";
// One block is 1024 frames of two 16-bit samples, 1024 * 4 = 4096 bytes, so dividing a stream
// position by this gives the block number.
constexpr size_t BLOCK = 4096;

bool is_fifo(const std::string &p) {
    // lstat does not follow links, so a link to a pipe does not pass for a pipe.
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The fixed names are free before each run, so that a test sees what the
// player made.
void clear_fixed_names() {
    // A name that is not there makes unlink fail, which does no harm here. Where a test has put a
    // link at the name, the link itself goes and its target stays.
    unlink(PLAYCTL.c_str());
    unlink(PLAYKIND.c_str());
}

// What a control message does to the rendering, from a block on.
struct control {
    // 0 is a real gain (silence) and a real sample number, so -1 marks what a message leaves
    // alone. A default control therefore changes nothing.
    int gain = -1;          // new gain, or -1
    int fx_sample = -1;     // sound effect (counted from 0), or -1
    int fx_channel = 0;
    int fx_volume = 0;
};

// The PCM stream tracklet should send for a module: blocks of 1024 frames
// rendered with the end-of-song flag, each scaled by the gain in force.
std::string expected_stream(const std::string &mod, int gain, const std::map<size_t, control> &at_block = {}) {
    modcontext ctx;
    EXPECT_NE(hxcmod_init(&ctx), 0);
    EXPECT_NE(hxcmod_setcfg(&ctx, 22050, 1, 1), 0);
    EXPECT_NE(hxcmod_load(&ctx, mod.data(), long(mod.size())), 0);
    std::string out;
    // The bound ends the loop for a module that does not report its end; a song that does leaves
    // through the break below.
    for (size_t b = 0; b < 100000; ++b) {
        // A change is applied before block b is rendered, so that block is the first to show it. A
        // new gain stays in force for the later blocks, while an effect is started once.
        if (auto it = at_block.find(b); it != at_block.end()) {
            if (it->second.gain >= 0) gain = it->second.gain;
            if (it->second.fx_sample >= 0)
                hxcmod_playsoundeffect(&ctx, uint16_t(it->second.fx_sample), uint16_t(it->second.fx_channel),
                                       uint8_t(it->second.fx_volume), 223);
        }
        int16_t pcm[2048] = {};
        const int ended = hxcmod_fillbuffer(&ctx, pcm, 1024, nullptr, 1);
        // Gain 256 leaves a sample as it is. At gain 136 a sample of 1000 becomes 136000 >> 8 =
        // 531, and -1000 becomes -532, because the shift rounds down; a division would give -531
        // and break the byte comparison.
        for (auto &s : pcm) s = int16_t((int32_t(s) * gain) >> 8);
        // The block in which the song ends is appended whole as well, so the length is a multiple
        // of BLOCK.
        out.append(reinterpret_cast<const char *>(pcm), sizeof pcm);
        if (ended) break;
    }
    hxcmod_unload(&ctx);
    return out;
}

// A scripted sound server: a PCM queue of a given capacity that drains only
// in the waits (to the asked level, or by one block when already there), so
// runs are fast and exactly repeatable. It records the stream and calls a
// hook at each wait, before answering it.
struct pcm_server {
    tmpdir dir;
    // 1 MiB holds the scripted songs whole (the longest, 42 blocks, is 172032 bytes), so writes
    // are partial only where a test sets a smaller capacity.
    uint32_t capacity = 1 << 20;
    bool refuse_wait = false;
    std::function<void(int wait_no, size_t bytes_so_far)> on_wait;

    // Guards the stream, the queue and the other results, which serve() writes while the test is
    // busy with the player. waits is atomic instead, so that a test can poll it without the lock.
    std::mutex m;
    std::string stream;
    uint32_t queued = 0;
    std::atomic<int> waits{0};
    bool opened = false, closed = false;
    // Stays different from 0 until a close arrives, so a check for an empty queue at the close
    // also fails when there was no close.
    uint32_t queued_at_close = 0xffffffff;
    snd_pcm format{};
    // Declared last and so destroyed first, before the members that serve() uses.
    std::unique_ptr<fake_server> fs;

    pcm_server() = default;
    // Set capacity, refuse_wait and on_wait before this call: from here on serve() may read them,
    // and it reads on_wait and refuse_wait without the lock.
    void start() { fs = std::make_unique<fake_server>(dir.file("rk6d.sock"), [this](int fd) { serve(fd); }); }
    std::vector<std::string> env() const { return {"RK6_SOCKET=" + fs->path, "RK6_AUTOSTART=0"}; }

    void serve(int fd) {
        uint16_t code;
        uint32_t arg;
        std::string payload;
        while (fake_read_request(fd, &code, &arg, &payload)) {
            std::unique_lock<std::mutex> l(m);
            switch (code) {
            case REQ_VERSION:
                fake_reply(fd, 0, 0, RK6_VERSION);
                break;
            case REQ_PCMOPEN:
                // A request of another size leaves format zeroed, which a test that checks the
                // rate, channels and bits will notice.
                if (payload.size() == sizeof format) std::memcpy(&format, payload.data(), sizeof format);
                opened = true;
                fake_reply(fd, 0, 0, "");
                break;
            case REQ_PCMWRITE: {
                // Takes what fits and answers with that count, which keeps queued at or below
                // capacity, so the subtraction cannot wrap. With a capacity of 6000, a first block
                // of 4096 goes in whole, the next gets 1904 bytes in, and a further write gets 0.
                const uint32_t n = std::min<uint32_t>(uint32_t(payload.size()), capacity - queued);
                stream.append(payload, 0, n);
                queued += n;
                fake_reply(fd, int32_t(n), 0, "");
                break;
            }
            case REQ_PCMSTAT: {
                const snd_stat st{capacity - queued, queued, 0};
                fake_reply(fd, 0, 0, std::string(reinterpret_cast<const char *>(&st), sizeof st));
                break;
            }
            case REQ_PCMWAIT: {
                const int no = ++waits;
                const size_t so_far = stream.size();
                // With 20000 bytes queued and 8192 asked for, the queue drops to 8192. Asked again
                // for 8192, it loses one block and holds 4096, and once more empties it. This
                // happens for refused waits too, since otherwise a full queue would never have
                // room again and the player could not finish.
                queued = queued > arg ? arg : queued > BLOCK ? queued - uint32_t(BLOCK) : 0;
                // The hook runs without the lock, so it may take the mutex itself; so_far was
                // copied while the lock was held. The answer goes out after the hook, so what the
                // hook did is in place before the player hears that its wait is over.
                l.unlock();
                if (on_wait) on_wait(no, so_far);
                fake_reply(fd, refuse_wait ? -1 : 0, refuse_wait ? EINVAL : 0, "");
                break;
            }
            case REQ_PCMCLOSE:
                closed = true;
                queued_at_close = queued;
                fake_reply(fd, 0, 0, "");
                break;
            default:
                fake_reply(fd, -1, EINVAL, "");
            }
        }
    }
};

std::string write_mod(const tmpdir &d, const std::string &name, const std::string &data) {
    const std::string p = d.file(name);
    write_file(p, data);
    return p;
}

void send_control(const uint8_t *msg, size_t len) {
    // O_NONBLOCK makes the open fail at once when nobody has the pipe open for reading, where a
    // plain open would hang the test. The assertion below leaves only this function; the calling
    // test goes on.
    const int fd = open(PLAYCTL.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "control pipe: " << std::strerror(errno);
    EXPECT_EQ(write(fd, msg, len), ssize_t(len));
    close(fd);
}

std::string volume_message(int32_t a, int32_t b) {
    // Byte 0 is 1 and byte 1 the command, here 4; the two values follow at offsets 4 and 8 in the
    // machine's own byte order, and the remaining bytes are zero.
    uint8_t m[16] = {1, 4};
    std::memcpy(m + 4, &a, 4);
    std::memcpy(m + 8, &b, 4);
    return std::string(reinterpret_cast<char *>(m), 16);
}

// The first block at which two streams differ, for readable failures.
long first_diff_block(const std::string &a, const std::string &b) {
    const auto mm = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    // -1 means equal in content and length. If one stream is merely shorter, the answer is the
    // block where it stops: five blocks against the same five and one more give 5.
    if (mm.first == a.end() && mm.second == b.end()) return -1;
    return long(mm.first - a.begin()) / long(BLOCK);
}

modgen::song short_song() {
    modgen::song s;
    // At 22050 Hz, 240 ms are 5292 frames: five blocks take 5120 of them and the sixth the last
    // 172.
    s.rows = 4;
    s.speed = 3; // 240 ms: six blocks, the last partly the song's
    return s;
}

} // namespace

TEST(Tracklet, StartFailuresMessagesAndNothingLeftBehind) {
    fixed_names_lock lock;
    tmpdir d;
    const std::string good = write_mod(d, "good.mod", modgen::make(short_song()));
    const std::string text = write_mod(d, "notes.txt", "this is plainly not a module, only a line of text\n");
    const std::string empty = write_mod(d, "empty.mod", "");
    const std::string pipe = d.file("pipe.mod");
    // Nothing writes to this pipe, so a plain blocking open for reading would hang; the player has
    // to turn it down without getting stuck.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Refused before any connection: with no server there, a connection
    // attempt would give the device's message instead.
    const std::vector<std::string> no_server = {"RK6_SOCKET=" + d.file("none.sock"), "RK6_AUTOSTART=0"};
    server s;
    ASSERT_TRUE(s.running());
    const std::vector<std::string> env = {"RK6_SOCKET=" + s.sock, "RK6_AUTOSTART=0"};
    struct start_case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string err;
    };
    // The error text is compared whole, so each case also shows how far the start got. The last
    // one has a good module and gets as far as the missing socket; with RK6_AUTOSTART=0 no server
    // is to be started for it.
    const start_case cases[] = {
        {{}, env, "usage: tracklet file.mod [volume] [noloop]\n"},
        {{text, "50", "1"}, env, "tracklet: " + text + " is not a MOD file\n"},
        {{d.file("missing.mod")}, env, d.file("missing.mod") + ": " + std::strerror(ENOENT) + "\n"},
        {{empty, "50", "1"}, env, "tracklet: no room for 0 bytes\n"},
        {{pipe, "50", "1"}, no_server, "tracklet: " + pipe + " is not a regular file\n"},
        {{d.path, "50", "1"}, no_server, "tracklet: " + d.path + " is not a regular file\n"},
        {{good, "50", "1"},
         {"RK6_SOCKET=" + d.file("none.sock"), "RK6_AUTOSTART=0"},
         std::string("/dev/sys: ") + std::strerror(ENOENT) + "\n"},
    };
    for (const auto &c : cases) {
        clear_fixed_names();
        const auto r = run(TRACKLET_PATH, c.args, c.env);
        EXPECT_EQ(r.code, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(exists(PLAYCTL)) << c.err;
        EXPECT_FALSE(exists(PLAYKIND)) << c.err;
    }
    EXPECT_TRUE(s.running());
}

TEST(Tracklet, VolumeGivesTheGainOfTheCurve) {
    fixed_names_lock lock;
    tmpdir d;
    const std::string mod = modgen::make(short_song());
    const std::string path = write_mod(d, "song.mod", mod);
    struct volume_case {
        std::vector<std::string> volume;
        int gain;
    };
    // Values outside 0 to 100 count as the nearer end, and no volume gives the same gain as 89.
    // Volumes 1 and 10 both give 1, so the lowest settings stay audible and only 0 and below are
    // silent.
    const volume_case cases[] = {
        {{}, 136},     {{"150"}, 256}, {{"-5"}, 0}, {{"100"}, 256}, {{"89"}, 136}, {{"80"}, 81},
        {{"70"}, 46},  {{"50"}, 14},   {{"11"}, 2}, {{"10"}, 1},    {{"1"}, 1},    {{"0"}, 0},
    };
    for (const auto &c : cases) {
        const std::string name = c.volume.empty() ? "no volume" : "volume " + c.volume[0];
        clear_fixed_names();
        pcm_server srv;
        srv.start();
        std::vector<std::string> args = {path};
        args.insert(args.end(), c.volume.begin(), c.volume.end());
        if (c.volume.empty()) {
            // Without NOLOOP the song repeats: stop it with SIGINT after a few waits.
            child p(TRACKLET_PATH, args, srv.env());
            // Polls for about a second at most, and stops early if the player has ended.
            for (int i = 0; i < 500 && srv.waits < 8 && p.alive(); ++i) usleep(2000);
            p.signal(SIGINT);
            ASSERT_TRUE(p.wait(5000)) << name;
            EXPECT_EQ(p.code(), 0) << name << ": " << p.err();
            std::lock_guard<std::mutex> l(srv.m);
            // The first pass up to its last block, which the next pass fills up.
            const std::string want = expected_stream(mod, c.gain).substr(0, 5 * BLOCK);
            // One block more than the five compared must have arrived: the sixth, in which the
            // repeat begins.
            ASSERT_GE(srv.stream.size(), want.size() + BLOCK) << name;
            EXPECT_EQ(first_diff_block(srv.stream.substr(0, want.size()), want), -1) << name;
            EXPECT_TRUE(srv.closed) << name;
            continue;
        }
        // The third argument turns repeating off, so the run ends by itself and the whole stream
        // can be compared.
        args.push_back("1");
        const auto r = run(TRACKLET_PATH, args, srv.env());
        EXPECT_EQ(r.code, 0) << name << ": " << r.err;
        std::lock_guard<std::mutex> l(srv.m);
        EXPECT_EQ(srv.format.rate, 22050u);
        EXPECT_EQ(srv.format.channels, 2);
        EXPECT_EQ(srv.format.bits, 16);
        EXPECT_EQ(first_diff_block(srv.stream, expected_stream(mod, c.gain)), -1) << name;
    }
}

TEST(Tracklet, NoLoopEndsAfterTheQueueDrainedWithFilesMadeAndRemoved) {
    fixed_names_lock lock;
    clear_fixed_names();
    tmpdir d;
    const std::string mod = modgen::make(short_song());
    pcm_server srv;
    bool fifo_seen = false;
    std::string marker_seen;
    srv.on_wait = [&](int no, size_t) {
        // The files are looked at during the first wait, while the player is running; by the time
        // run() returns both should be gone again.
        if (no != 1) return;
        fifo_seen = is_fifo(PLAYCTL);
        marker_seen = read_file(PLAYKIND);
    };
    srv.start();
    const auto r = run(TRACKLET_PATH, {write_mod(d, "song.mod", mod), "100", "1"}, srv.env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::lock_guard<std::mutex> l(srv.m);
    EXPECT_TRUE(fifo_seen);
    EXPECT_EQ(marker_seen, "M");
    EXPECT_TRUE(srv.closed);
    EXPECT_EQ(srv.queued_at_close, 0u) << "closed before the last note was played out";
    EXPECT_EQ(srv.stream.size(), 6 * BLOCK);
    EXPECT_EQ(first_diff_block(srv.stream, expected_stream(mod, 256)), -1);
    EXPECT_FALSE(exists(PLAYCTL));
    EXPECT_FALSE(exists(PLAYKIND));
}

TEST(Tracklet, StopSignalsEndPlaybackAndRemoveItsFiles) {
    fixed_names_lock lock;
    tmpdir d;
    const std::string path = write_mod(d, "song.mod", modgen::make(short_song()));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        clear_fixed_names();
        pcm_server srv;
        srv.start();
        child p(TRACKLET_PATH, {path}, srv.env()); // plays the song again and again
        // A second wait shows that playback is under way. A player that has died ends the polling
        // at once instead of after 10 s.
        EXPECT_TRUE(wait_until([&] { return srv.waits >= 2 || !p.alive(); }, 10000));
        EXPECT_TRUE(is_fifo(PLAYCTL));
        EXPECT_EQ(read_file(PLAYKIND), "M");
        p.signal(sig);
        ASSERT_TRUE(p.wait(5000));
        EXPECT_EQ(p.code(), 0) << p.err();
        std::lock_guard<std::mutex> l(srv.m);
        EXPECT_TRUE(srv.closed);
        EXPECT_FALSE(exists(PLAYCTL));
        EXPECT_FALSE(exists(PLAYKIND));
    }
}

TEST(Tracklet, ControlMessagesChangeVolumeAndStartEffects) {
    fixed_names_lock lock;
    tmpdir d;
    modgen::song s;
    s.rows = 16; // 42 blocks
    const std::string mod = modgen::make(s);
    const std::string path = write_mod(d, "song.mod", mod);
    // Both orders have to give 46, the gain of volume 70: the larger of the two values counts.
    const std::string vol_30_70 = volume_message(30, 70);
    const std::string vol_70_30 = volume_message(70, 30);
    // The message counts from one where control counts from zero: sample 1 is expected as 0,
    // channel MODPLAY_FX_CHANNELS as one less, and volume 65 as 64.
    uint8_t fx[16] = {1, 3, 1, MODPLAY_FX_CHANNELS, 65}; // sample 1 on the last channel at volume 64
    uint8_t foreign[16] = {2, 4};
    // Carries the same values as a valid volume message, so a player that ignored the first byte
    // would change its gain to 46 and be found out.
    std::memcpy(foreign + 4, vol_30_70.data() + 4, 8);
    uint8_t unknown[16] = {1, 5, 1, 1, 65};
    struct control_case {
        const char *name;
        std::vector<std::string> messages; // written at the first wait
        control effect;
    };
    // An effect lists the fields of control in order: {46} sets the gain alone, and {} expects the
    // stream to go on as if no message had come.
    const control_case cases[] = {
        {"volume 30 and 70", {vol_30_70}, {46}},
        {"volume 70 and 30", {vol_70_30}, {46}},
        {"volume above 100", {volume_message(-3, 1000)}, {256}},
        {"volume below 0", {volume_message(-3, -9)}, {0}},
        {"sound effect", {std::string(reinterpret_cast<char *>(fx), 16)}, {-1, 0, MODPLAY_FX_CHANNELS - 1, 64}},
        {"first byte not 1, then a short write",
         {std::string(reinterpret_cast<char *>(foreign), 16), vol_30_70.substr(0, 5)},
         {}},
        {"unknown command", {std::string(reinterpret_cast<char *>(unknown), 16)}, {}},
    };
    for (const auto &c : cases) {
        clear_fixed_names();
        pcm_server srv;
        size_t from_block = 0;
        srv.on_wait = [&](int no, size_t so_far) {
            if (no != 1) return;
            // The queue is large enough for whole writes, so this is the number of blocks already
            // sent and also the index of the next one, the first that the message can affect.
            from_block = so_far / BLOCK;
            for (const auto &m : c.messages) send_control(reinterpret_cast<const uint8_t *>(m.data()), m.size());
        };
        srv.start();
        // Volume 89 starts the song at gain 136, which none of the volume messages gives, so each
        // of them shows in the stream.
        const auto r = run(TRACKLET_PATH, {path, "89", "1"}, srv.env());
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        std::lock_guard<std::mutex> l(srv.m);
        // Still 0 if no wait came or if it came before any sound; the comparison below would then
        // not show a change in the middle of a song.
        ASSERT_GT(from_block, 0u) << c.name;
        const std::string want = expected_stream(mod, 136, {{from_block, c.effect}});
        EXPECT_EQ(first_diff_block(srv.stream, want), -1) << c.name << " (messages taken before block " << from_block
                                                           << ")";
        EXPECT_EQ(srv.stream.size(), want.size()) << c.name;
    }
}

TEST(Tracklet, RefusedWaitIsAnnouncedOnceAndPlaybackGoesOn) {
    fixed_names_lock lock;
    tmpdir d;
    const std::string mod = modgen::make(short_song());
    const std::string path = write_mod(d, "song.mod", mod);
    // The error output is compared whole, so a second announcement would fail the test although
    // more than one wait is refused.
    const std::string message = "tracklet: PCMWAIT failed, errno 22 - falling back to a 100ms sleep\n";
    struct wait_case {
        const char *name;
        uint32_t capacity; // a small queue makes writes partial and then full
        bool refuse;
        std::string err;
    };
    // 6000 is not a multiple of 4096, so blocks get split: after one whole block only 1904 bytes
    // of the next fit, and 2192 are left to send later.
    const wait_case cases[] = {
        {"waits answered", 1 << 20, false, ""},
        {"waits refused", 1 << 20, true, message},
        {"small queue, waits answered", 6000, false, ""},
        {"small queue, waits refused", 6000, true, message},
    };
    for (const auto &c : cases) {
        clear_fixed_names();
        pcm_server srv;
        srv.capacity = c.capacity;
        srv.refuse_wait = c.refuse;
        srv.start();
        // Each refused wait costs the player a sleep of 100 ms, so these runs get a limit of 20 s.
        const auto r = run(TRACKLET_PATH, {path, "100", "1"}, srv.env(), 20000);
        EXPECT_EQ(r.code, 0) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        std::lock_guard<std::mutex> l(srv.m);
        EXPECT_GT(srv.waits, 1) << c.name;
        // Equal streams show that the rest of a partial write is sent later, with nothing lost or
        // repeated.
        EXPECT_EQ(first_diff_block(srv.stream, expected_stream(mod, 256)), -1) << c.name;
        EXPECT_EQ(srv.queued_at_close, 0u) << c.name;
    }
}

TEST(Tracklet, MarkerIsWrittenOnlyIntoARegularFile) {
    fixed_names_lock lock;
    tmpdir d;
    const std::string path = write_mod(d, "song.mod", modgen::make(short_song()));
    const std::string victim = write_mod(d, "victim", "keep");
    struct marker_case {
        const char *name;
        std::function<void()> make;
    };
    // Writing through the link would change the victim file. Opening the pipe for writing with no
    // reader could block for good. In both cases the song has to play to its end without the
    // marker.
    const marker_case cases[] = {
        {"link to another file", [&] { ASSERT_EQ(symlink(victim.c_str(), PLAYKIND.c_str()), 0); }},
        {"named pipe", [&] { ASSERT_EQ(mkfifo(PLAYKIND.c_str(), 0600), 0); }},
    };
    for (const auto &c : cases) {
        clear_fixed_names();
        c.make();
        pcm_server srv;
        srv.start();
        const auto r = run(TRACKLET_PATH, {path, "50", "1"}, srv.env());
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(read_file(victim), "keep") << c.name;
        std::lock_guard<std::mutex> l(srv.m);
        EXPECT_TRUE(srv.closed) << c.name;
    }
    // Removes the planted link or pipe, so that nothing run later meets it under the fixed name.
    clear_fixed_names();
}

TEST(Tracklet, SecondPlayerFindsTheSoundOutputInUse) {
    fixed_names_lock lock;
    clear_fixed_names();
    tmpdir d;
    modgen::song s;
    s.rows = 64;
    const std::string path = write_mod(d, "song.mod", modgen::make(s));
    server srv;
    ASSERT_TRUE(srv.running());
    const std::vector<std::string> env = {"RK6_SOCKET=" + srv.sock, "RK6_AUTOSTART=0"};
    conn watch(srv.sock);
    ASSERT_GE(watch.fd, 0);

    child first(TRACKLET_PATH, {path, "50"}, env);
    reply owner;
    // Asks for up to 3 s until the server names the first player as owner. The second must not
    // start earlier, or it might get the output itself.
    for (int i = 0; i < 300; ++i) {
        owner = watch.call(REQ_PCMOWNER);
        if (owner.ret == first.pid) break;
        usleep(10000);
    }
    ASSERT_EQ(owner.ret, first.pid) << "the first player did not open the sound output";
    // The marker may appear after the output has been opened, so it gets about another second.
    for (int i = 0; i < 100 && read_file(PLAYKIND) != "M"; ++i) usleep(10000);
    EXPECT_EQ(read_file(PLAYKIND), "M");
    EXPECT_TRUE(is_fifo(PLAYCTL));

    const auto second = run(TRACKLET_PATH, {path, "50"}, env);
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "tracklet: sound output in use\n");
    EXPECT_FALSE(exists(PLAYCTL)) << "the second player leaves no pipe behind";

    // The first plays on, and stops on SIGINT.
    usleep(300000);
    EXPECT_TRUE(first.alive());
    EXPECT_EQ(watch.call(REQ_PCMOWNER).ret, first.pid);
    first.signal(SIGINT);
    ASSERT_TRUE(first.wait(3000));
    EXPECT_EQ(first.code(), 0) << first.err();
    EXPECT_EQ(first.err(), "");
    EXPECT_FALSE(exists(PLAYKIND));
    // The output is free again once its owner has gone: watch, connected all the while, must no
    // longer be told the first player's pid.
    EXPECT_NE(watch.call(REQ_PCMOWNER).ret, first.pid);
}

TEST(Tracklet, PlaysOutTheSongOnARealServer) {
    fixed_names_lock lock;
    clear_fixed_names();
    tmpdir d;
    modgen::song s;
    s.rows = 8;
    s.speed = 4; // 640 ms
    const std::string path = write_mod(d, "song.mod", modgen::make(s));
    server srv;
    ASSERT_TRUE(srv.running());
    // The clock starts before the player does, so start-up counts as well. The lower bound of 600
    // ms lies just under the song's 640, and the upper one leaves more than two seconds for a busy
    // machine.
    const int64_t t0 = now_us();
    const auto r = run(TRACKLET_PATH, {path, "100", "1"}, {"RK6_SOCKET=" + srv.sock, "RK6_AUTOSTART=0"});
    const int64_t took_ms = (now_us() - t0) / 1000;
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // It ends once the server has played what it was given, not before.
    EXPECT_GE(took_ms, 600);
    EXPECT_LT(took_ms, 3000);
    EXPECT_FALSE(exists(PLAYCTL));
    EXPECT_FALSE(exists(PLAYKIND));
}
