// End to end through a real sound server: a private PulseAudio daemon with a
// null sink, rk6d on its default backends, and a recorder on the sink's
// monitor. Each sound is measured in the recording.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/server_fixture.h"

extern char **environ;

using namespace rk6test;

namespace {

constexpr int REC_RATE = 44100;
const char *SINK = "rk6sink";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A helper process with its own environment and output file, stopped by pid.
struct child {
    pid_t pid = -1;
    child(const std::vector<std::string> &args, const std::vector<std::string> &env, const std::string &out) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> envs = env;
        for (char **e = environ; *e; ++e) {
            const std::string s = *e;
            bool replaced = false;
            for (auto &mine : env) replaced |= s.compare(0, mine.find('=') + 1, mine, 0, mine.find('=') + 1) == 0;
            if (!replaced) envs.push_back(s);
        }
        std::vector<char *> envp;
        for (auto &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    bool alive() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    ~child() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) sleep_ms(10);
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::string run(const std::string &env, const std::string &cmd) {
    std::string out;
    FILE *p = popen((env + " " + cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Largest "Latency: N usec" of the sinks, or -1.
long sink_latency_us(const std::string &env) {
    const std::string s = run(env, "pactl list sinks");
    const auto at = s.find("Latency: ");
    if (at == std::string::npos) return -1;
    return std::strtol(s.c_str() + at + 9, nullptr, 10);
}

size_t file_size(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

std::vector<int16_t> samples(const std::string &path, size_t from, size_t to) {
    const std::string all = read_file(path);
    to = std::min(to, all.size()) & ~size_t(1);
    from &= ~size_t(1);
    std::vector<int16_t> v;
    for (size_t i = from; i + 2 <= to; i += 2) {
        int16_t s;
        std::memcpy(&s, all.data() + i, 2);
        v.push_back(s);
    }
    return v;
}

// Frequency of the loud part of a recording, from the spacing of its rising
// zero crossings (interpolated between samples). A busy machine can make the
// sound server insert a few milliseconds of silence; the cycles such a gap
// breaks are left out (and counted), so they do not bias the result.
struct measured {
    double hz = 0;
    int loud = 0;   // frames between the first and last loud sample
    int cycles = 0; // whole cycles measured
    int broken = 0; // cycles left out
};

measured measure(const std::vector<int16_t> &v) {
    measured m;
    size_t first = v.size(), last = 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (std::abs(int(v[i])) > 1500) {
            first = std::min(first, i);
            last = i;
        }
    if (first >= last || last - first < size_t(REC_RATE / 2)) return m;
    m.loud = int(last - first);
    first += REC_RATE / 10; // away from the start and end
    last -= REC_RATE / 10;
    std::vector<double> period;
    double prev = -1;
    for (size_t i = first + 1; i <= last; ++i) {
        if (!(v[i - 1] < 0 && v[i] >= 0)) continue;
        const double t = double(i - 1) + double(-v[i - 1]) / double(v[i] - v[i - 1]);
        if (prev >= 0) period.push_back(t - prev);
        prev = t;
    }
    if (period.empty()) return m;
    std::vector<double> sorted = period;
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0;
    for (double p : period) {
        if (std::fabs(p - median) > 0.05 * median) {
            m.broken++;
            continue;
        }
        sum += p;
        m.cycles++;
    }
    m.hz = m.cycles ? REC_RATE * m.cycles / sum : 0;
    return m;
}

} // namespace

TEST(SoundPulse, TonesMusicAndPcmReachTheSoundServer) {
    tmpdir rt;
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + rt.path, "HOME=" + rt.path};
    const std::string shenv = "XDG_RUNTIME_DIR='" + rt.path + "' HOME='" + rt.path + "'";

    child daemon({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                  "--load=module-native-protocol-unix auth-anonymous=1",
                  std::string("--load=module-null-sink sink_name=") + SINK},
                 env, rt.file("pulse.log"));
    bool up = false;
    for (int i = 0; i < 100 && daemon.alive() && !up; ++i) {
        up = run(shenv, "pactl info").find(SINK) != std::string::npos;
        if (!up) sleep_ms(50);
    }
    if (!up)
        GTEST_SKIP() << "PulseAudio cannot start here: " << read_file(rt.file("pulse.log.err")).substr(0, 2000);

    // The recorder first: an idle null sink sleeps in 2 s blocks, so a new
    // stream may stall until the sink has woken to a short latency.
    const std::string rec = rt.file("rec.raw");
    child recorder({"parec", "-d", std::string(SINK) + ".monitor", "--raw", "--format=s16le", "--rate=44100",
                    "--channels=1", "--latency-msec=20"},
                   env, rec);
    long latency = -1;
    for (int i = 0; i < 100; ++i) {
        latency = sink_latency_us(shenv);
        if (latency >= 0 && latency <= 100000) break;
        sleep_ms(50);
    }
    ASSERT_TRUE(latency >= 0 && latency <= 100000) << "sink latency " << latency << " us";

    server s({}, true, false, env);
    ASSERT_TRUE(s.running());
    conn c(s.sock);
    ASSERT_GE(c.fd, 0);

    struct sound_case {
        const char *name;
        double hz;
        void (*play)(conn &);
    };
    const sound_case cases[] = {
        {"tone of pitch 89", 440.0,
         [](conn &k) {
             const snd_cmd note{1, -15, 89, 24}; // 1.2 s
             EXPECT_EQ(k.call_rec(REQ_SOUND, note).ret, 0);
             sleep_ms(1400);
         }},
        {"music sine", 1000.0,
         [](conn &k) {
             const snd_mmcmd mm{1, 1, 3, 0, 1, 1000000, 40};
             EXPECT_EQ(k.call_rec(REQ_MMCMD, mm).ret, 0);
             sleep_ms(1200);
             EXPECT_EQ(k.call(REQ_MMSTOP).ret, 0);
             sleep_ms(200);
         }},
        {"PCM at 8000 Hz", 1000.0,
         [](conn &k) {
             const snd_pcm open{8000, 1, 16};
             ASSERT_EQ(k.call_rec(REQ_PCMOPEN, open).ret, 0);
             std::vector<int16_t> sine(9600); // 1.2 s
             for (size_t i = 0; i < sine.size(); ++i)
                 sine[i] = int16_t(std::lround(12000 * std::sin(2 * M_PI * 1000 * double(i) / 8000)));
             EXPECT_EQ(k.call(REQ_PCMWRITE, 0, sine.data(), 19200).ret, 19200);
             EXPECT_EQ(k.call(REQ_PCMWAIT, 0, nullptr, 0, 5000).ret, 0);
             sleep_ms(200);
             EXPECT_EQ(k.call(REQ_PCMCLOSE).ret, 0);
         }},
    };
    for (const auto &k : cases) {
        const size_t from = file_size(rec);
        k.play(c);
        sleep_ms(300); // what the sink still holds reaches the recorder
        const auto v = samples(rec, from, file_size(rec));
        const measured m = measure(v);
        std::printf("%s: %.3f Hz over %d cycles, %d broken by gaps, %d loud frames (%.0f Hz expected)\n", k.name,
                    m.hz, m.cycles, m.broken, m.loud, k.hz);
        EXPECT_NEAR(m.hz, k.hz, k.hz * 0.01) << k.name << ", " << m.loud << " loud frames of " << v.size();
        EXPECT_GT(m.loud, REC_RATE) << k.name << " was cut short";
        EXPECT_GT(m.cycles, int(k.hz / 2)) << k.name << ": too few clean cycles";
    }
    EXPECT_EQ(s.err().find("into the void"), std::string::npos) << "rk6d did not reach the sound server";
}
