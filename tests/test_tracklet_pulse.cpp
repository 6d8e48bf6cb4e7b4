// tracklet end to end through a real sound server: a private PulseAudio
// daemon with a null sink, rk6d on its default backends, and a recorder on
// the sink's monitor. The generated module's note must be heard at its
// frequency.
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
#include "test_tools_run.h"
#include "test_tracklet_mod.h"

using namespace rk6test;

namespace {

constexpr int REC_RATE = 44100;
const char *SINK = "rk6sink";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string run_sh(const std::string &env, const std::string &cmd) {
    std::string out;
    FILE *p = popen((env + " " + cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

long sink_latency_us(const std::string &env) {
    const std::string s = run_sh(env, "pactl list sinks");
    const auto at = s.find("Latency: ");
    if (at == std::string::npos) return -1;
    return std::strtol(s.c_str() + at + 9, nullptr, 10);
}

size_t file_size(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

std::vector<int16_t> samples(const std::string &path, size_t from) {
    const std::string all = read_file(path);
    std::vector<int16_t> v;
    for (size_t i = from & ~size_t(1); i + 2 <= all.size(); i += 2) {
        int16_t s;
        std::memcpy(&s, all.data() + i, 2);
        v.push_back(s);
    }
    return v;
}

struct measured {
    double hz = 0;
    int loud = 0;   // frames between the first and last loud sample
    int cycles = 0; // whole cycles measured
};

// Frequency of the loud part from the spacing of rising zero crossings;
// cycles broken by a gap the sound server inserted are left out.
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
    first += REC_RATE / 10;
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
        if (std::fabs(p - median) > 0.05 * median) continue;
        sum += p;
        m.cycles++;
    }
    m.hz = m.cycles ? REC_RATE * m.cycles / sum : 0;
    return m;
}

} // namespace

TEST(TrackletPulse, ModuleIsHeardAtItsNoteFrequency) {
    toolrun::fixed_names_lock lock;
    tmpdir rt;
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + rt.path, "HOME=" + rt.path};
    const std::string shenv = "XDG_RUNTIME_DIR='" + rt.path + "' HOME='" + rt.path + "'";

    toolrun::proc daemon("/usr/bin/pulseaudio",
                         {"--daemonize=no", "-n", "--exit-idle-time=-1",
                          "--load=module-native-protocol-unix auth-anonymous=1",
                          std::string("--load=module-null-sink sink_name=") + SINK},
                         env);
    bool up = false;
    for (int i = 0; i < 100 && daemon.alive() && !up; ++i) {
        up = run_sh(shenv, "pactl info").find(SINK) != std::string::npos;
        if (!up) sleep_ms(50);
    }
    if (!up) GTEST_SKIP() << "PulseAudio cannot start here: " << daemon.err().substr(0, 2000);

    // The recorder first: an idle null sink sleeps in long blocks, so a new
    // stream may stall until the sink has woken to a short latency.
    const std::string rec = rt.file("rec.raw");
    toolrun::proc recorder("/bin/sh",
                           {"-c", std::string("exec parec -d ") + SINK +
                                      ".monitor --raw --format=s16le --rate=44100 --channels=1 --latency-msec=20 > '" +
                                      rec + "'"},
                           env);
    long latency = -1;
    for (int i = 0; i < 100; ++i) {
        latency = sink_latency_us(shenv);
        if (latency >= 0 && latency <= 100000) break;
        sleep_ms(50);
    }
    ASSERT_TRUE(latency >= 0 && latency <= 100000) << "sink latency " << latency << " us";

    server s({}, true, false, env);
    ASSERT_TRUE(s.running());

    modgen::song song;
    song.rows = 12; // 1.44 s
    const std::string mod = rt.file("note.mod");
    {
        const std::string data = modgen::make(song);
        FILE *f = std::fopen(mod.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    const size_t from = file_size(rec);
    auto env_tool = env;
    env_tool.push_back("RK6_SOCKET=" + s.sock);
    env_tool.push_back("RK6_AUTOSTART=0");
    const auto r = toolrun::run(TRACKLET_PATH, {mod, "100", "1"}, env_tool, 10000);
    EXPECT_EQ(r.code, 0) << r.err;
    sleep_ms(300); // what the sink still holds reaches the recorder
    const auto v = samples(rec, from);
    const measured m = measure(v);
    const double want = modgen::note_hz(song);
    std::printf("tracklet: %.3f Hz over %d cycles, %d loud frames (%.3f Hz expected)\n", m.hz, m.cycles, m.loud, want);
    EXPECT_NEAR(m.hz, want, want * 0.01) << m.loud << " loud frames of " << v.size();
    EXPECT_GT(m.loud, REC_RATE) << "the song was cut short";
    EXPECT_GT(m.cycles, int(want / 2)) << "too few clean cycles";
    EXPECT_EQ(s.err().find("into the void"), std::string::npos) << "rk6d did not reach the sound server";
}
