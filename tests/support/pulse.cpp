#include "pulse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rk6test {

pulse::pulse(const std::vector<std::string> &extra_env, const std::vector<std::string> &extra_args)
    : env{"XDG_RUNTIME_DIR=" + rt.path, "HOME=" + rt.path} {
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args = {"--daemonize=no", "-n", "--exit-idle-time=-1", "--load=module-native-protocol-unix auth-anonymous=1",
            std::string("--load=module-null-sink sink_name=") + SINK};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    start();
}

bool pulse::start() {
    up = false;
    daemon = std::make_unique<child>("pulseaudio", args, env);
    daemon->stop_signal = SIGTERM;
    for (int i = 0; i < 100 && daemon->alive() && !up; ++i) {
        up = pactl("info").find(SINK) != std::string::npos;
        if (!up) sleep_ms(50);
    }
    return up;
}

void pulse::kill() {
    daemon->stop(SIGKILL, 5000);
    up = false;
}

std::string pulse::why_not() const {
    if (daemon->pid <= 0 && daemon->status == -1) return "pulseaudio could not be run";
    return daemon->err().substr(0, 2000);
}

std::string pulse::pactl(const std::string &args) const { return sh("pactl " + args, env).out; }

long pulse::sink_latency_us() const {
    const std::string s = pactl("list sinks");
    const auto at = s.find("Latency: ");
    if (at == std::string::npos) return -1;
    return std::strtol(s.c_str() + at + 9, nullptr, 10);
}

recorder::recorder(const pulse &p) {
    proc = std::make_unique<child>("parec",
                                   std::vector<std::string>{"-d", std::string(pulse::SINK) + ".monitor", "--raw",
                                                            "--format=s16le", "--rate=" + std::to_string(REC_RATE),
                                                            "--channels=1", "--latency-msec=20"},
                                   p.env);
    proc->stop_signal = SIGTERM;
    path = proc->out_path;
}

long recorder::settle(const pulse &p) const {
    long latency = -1;
    for (int i = 0; i < 100 && p.up; ++i) {
        latency = p.sink_latency_us();
        if (latency >= 0 && latency <= 100000) break;
        sleep_ms(50);
    }
    return latency;
}

std::vector<int16_t> recorder::samples(size_t from, size_t to) const {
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

long recorder::first_loud(size_t from) const {
    const std::vector<int16_t> v = samples(from);
    for (size_t i = 0; i < v.size(); ++i)
        if (std::abs(int(v[i])) > REC_LOUD) return long((from & ~size_t(1)) / 2 + i);
    return -1;
}

measured measure(const std::vector<int16_t> &v) {
    measured m;
    size_t first = v.size(), last = 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (std::abs(int(v[i])) > REC_LOUD) {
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

void expect_heard(const std::string &name, const std::vector<int16_t> &v, double hz) {
    const measured m = measure(v);
    std::printf("%s: %.3f Hz over %d cycles, %d broken by gaps, %d loud frames (%.3f Hz expected)\n", name.c_str(),
                m.hz, m.cycles, m.broken, m.loud, hz);
    EXPECT_NEAR(m.hz, hz, hz * 0.01) << name << ", " << m.loud << " loud frames of " << v.size();
    EXPECT_GT(m.loud, REC_RATE) << name << " was cut short";
    EXPECT_GT(m.cycles, int(hz / 2)) << name << ": too few clean cycles";
}

} // namespace rk6test
