/*
 * Runs a private PulseAudio daemon with a null sink and measures what is played into it. The
 * daemon's state is read through pactl, run with the daemon's own environment. Sound is captured
 * from the sink's monitor in two ways: recorder has parec write raw samples to a file, while
 * monitor_tap reads them in this process and notes when each piece arrived. The analysis then
 * works on mono 16-bit samples: it finds the loud stretch, times its cycles and compares the
 * frequency with the expected one.
 */
#include "pulse.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rk6test {

pulse::pulse(const std::vector<std::string> &extra_env, const std::vector<std::string> &extra_args)
    : env{"XDG_RUNTIME_DIR=" + rt.path, "HOME=" + rt.path} {
    // Started by root, as in CI, the daemon makes its sink's thread
    // realtime by itself and has the kernel kill it after 0.2 s of CPU
    // without a pause, and its load limiter ends it after a busy spell:
    // either would end the daemon halfway through a test on a loaded
    // machine, and the test would judge rk6d by a sound server that is
    // gone. Realtime stays (the timing is the desktop's); the two kill
    // switches go.
    const std::string config = rt.path + "/.config";
    // write_file does not create directories, so both levels must exist before the configuration
    // is written.
    mkdir(config.c_str(), 0700);
    mkdir((config + "/pulse").c_str(), 0700);
    write_file(config + "/pulse/daemon.conf", "rlimit-rttime = 10000000\n");
    env.push_back("XDG_CONFIG_HOME=" + config);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // With -n the daemon skips its default script and gets its modules from these arguments; the
    // negative idle time keeps it running while no client is connected.
    args = {"--daemonize=no", "-n", "--exit-idle-time=-1", "--no-cpu-limit",
            "--load=module-native-protocol-unix auth-anonymous=1",
            std::string("--load=module-null-sink sink_name=") + SINK};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    start();
}

// Also brings the daemon back after kill(), with the same arguments and environment. The new child
// is started before the assignment destroys the old one, so a daemon still running should be
// stopped first.
bool pulse::start() {
    up = false;
    daemon = std::make_unique<child>("pulseaudio", args, env);
    daemon->stop_signal = SIGTERM;
    // Polls until pactl names the sink, which shows that the socket answers and the module is
    // loaded. It gives up after 100 tries, or at once when the daemon has ended.
    for (int i = 0; i < 100 && daemon->alive() && !up; ++i) {
        up = pactl("info").find(SINK) != std::string::npos;
        if (!up) sleep_ms(50);
    }
    return up;
}

void pulse::kill() {
    // The child object stays in place after this, so its error output can still be read for a
    // report.
    daemon->stop(SIGKILL, 5000);
    up = false;
}

std::string pulse::why_not() const {
    if (daemon->pid <= 0 && daemon->status == -1) return "pulseaudio could not be run";
    return daemon->err().substr(0, 2000);
}

std::string pulse::state_report() {
    const std::string err = daemon->err();
    std::string how = "running";
    // alive() collects the wait status as a side effect, so it has to run before status and code()
    // are read.
    if (!daemon->alive())
        how = WIFSIGNALED(daemon->status) ? "killed by signal " + std::to_string(WTERMSIG(daemon->status))
                                          : "ended with status " + std::to_string(daemon->code());
    return "sink state \"" + sink_state() + "\", daemon " + how +
           "\nsink inputs:\n" + pactl("list sink-inputs short") + "source outputs:\n" +
           pactl("list source-outputs short") + "daemon's last messages:\n" +
           err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
}

std::string pulse::pactl(const std::string &args) const { return sh("pactl " + args, env).out; }

// Takes the first latency listed: "Latency: 20000 usec" gives 20000, as strtol starts after the 9
// characters of the label and stops at the blank. The result is -1 when no sink is listed.
long pulse::sink_latency_us() const {
    const std::string s = pactl("list sinks");
    const auto at = s.find("Latency: ");
    if (at == std::string::npos) return -1;
    return std::strtol(s.c_str() + at + 9, nullptr, 10);
}

std::string pulse::sink_state() const {
    const std::string s = pactl("list sinks short");
    const auto at = s.find(SINK);
    if (at == std::string::npos) return "";
    const auto end = s.find('\n', at);
    // The state is the last tab-separated column of the sink's line, so a line ending in "\tIDLE"
    // gives "IDLE". A tab found before the name belongs to an earlier column and counts as no
    // state.
    const auto last = s.rfind('\t', end);
    return last == std::string::npos || last < at ? "" : s.substr(last + 1, end == std::string::npos ? end : end - last - 1);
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

// Waits for the sink's latency to fall to 100 ms or less. When the tries run out the last reading
// is returned, however high, so the caller has to judge it; -1 means none was read.
long recorder::settle(const pulse &p) {
    long latency = -1;
    for (int i = 0; i < 100 && p.up; ++i) {
        latency = p.sink_latency_us();
        if (latency >= 0 && latency <= 100000) break;
        sleep_ms(50);
    }
    return latency;
}

// Both limits are byte offsets into the file, rounded down to whole samples: from 5 to 11 reads
// bytes 4 to 9, which are three samples. The limit is also cut to what has been written so far,
// since the recording may still be growing.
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

// Takes a byte offset but returns a frame number counted from the start of the file: from 201
// begins at frame 100, so a loud sample 7 frames later gives 107.
long recorder::first_loud(size_t from) const {
    const std::vector<int16_t> v = samples(from);
    for (size_t i = 0; i < v.size(); ++i)
        if (std::abs(int(v[i])) > REC_LOUD) return long((from & ~size_t(1)) / 2 + i);
    return -1;
}

// Measures the frequency from the distances between upward zero crossings. Cycles that stray from
// the median length are counted as broken and left out of the average, so dropouts do not distort
// the pitch.
measured measure(const std::vector<int16_t> &v) {
    measured m;
    size_t first = v.size(), last = 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (std::abs(int(v[i])) > REC_LOUD) {
            first = std::min(first, i);
            last = i;
        }
    // Silence leaves first at v.size() and last at 0, so the first test must come before the
    // unsigned subtraction. Requiring half a second also leaves at least about 0.3 s once a tenth
    // is trimmed from both ends.
    if (first >= last || last - first < size_t(REC_RATE / 2)) return m;
    m.loud = int(last - first);
    first += REC_RATE / 10; // away from the start and end
    last -= REC_RATE / 10;
    std::vector<double> period;
    double prev = -1;
    for (size_t i = first + 1; i <= last; ++i) {
        if (!(v[i - 1] < 0 && v[i] >= 0)) continue;
        // Places the crossing between two samples by linear interpolation: -300 followed by 100
        // crosses 0.75 of a frame after the first. The divisor is positive because the samples lie
        // on either side of zero.
        const double t = double(i - 1) + double(-v[i - 1]) / double(v[i] - v[i - 1]);
        if (prev >= 0) period.push_back(t - prev);
        prev = t;
    }
    if (period.empty()) return m;
    std::vector<double> sorted = period;
    // The median serves as the yardstick because a few very long cycles around gaps would pull a
    // mean away.
    std::nth_element(sorted.begin(), sorted.begin() + long(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    double sum = 0;
    for (double p : period) {
        // With a median of 100 frames, a cycle of 104 is kept and one of 94 is broken.
        if (std::fabs(p - median) > 0.05 * median) {
            m.broken++;
            continue;
        }
        sum += p;
        m.cycles++;
    }
    // This is the rate divided by the mean length of the clean cycles: 10 cycles over 1000 frames
    // give REC_RATE / 100.
    m.hz = m.cycles ? REC_RATE * m.cycles / sum : 0;
    return m;
}

// The checks do not stop the test, so one failure still lets the others report. Besides a pitch
// within 1 %, the tone must span more than a second and have more clean cycles than half a second
// of it holds.
void expect_heard(const std::string &name, const std::vector<int16_t> &v, double hz) {
    const measured m = measure(v);
    std::printf("%s: %.3f Hz over %d cycles, %d broken by gaps, %d loud frames (%.3f Hz expected)\n", name.c_str(),
                m.hz, m.cycles, m.broken, m.loud, hz);
    EXPECT_NEAR(m.hz, hz, hz * 0.01) << name << ", " << m.loud << " loud frames of " << v.size();
    EXPECT_GT(m.loud, REC_RATE) << name << " was cut short";
    EXPECT_GT(m.cycles, int(hz / 2)) << name << ": too few clean cycles";
}

} // namespace rk6test

// ---- monitor_tap ----

namespace rk6test {

// The few entry points of the client library the tap uses, with its handles
// opaque and its records and numbers as the library's ABI has them.
struct monitor_tap::lib {
    // Passed to the library by pointer, so the order and types of the fields must stay as they
    // are.
    struct sample_spec {
        int format;
        uint32_t rate;
        uint8_t channels;
    };
    struct buffer_attr {
        uint32_t maxlength, tlength, prebuf, minreq, fragsize;
    };
    static constexpr int SAMPLE_S16LE = 3;
    static constexpr int CONTEXT_NOAUTOSPAWN = 1;
    static constexpr int CONTEXT_READY = 4, CONTEXT_FAILED = 5;
    static constexpr int STREAM_READY = 2, STREAM_FAILED = 3;
    static constexpr unsigned STREAM_ADJUST_LATENCY = 0x2000, STREAM_DONT_INHIBIT_AUTO_SUSPEND = 0x8000;

    void *so = nullptr;
    void *(*mainloop_new)();
    void *(*mainloop_get_api)(void *);
    int (*mainloop_iterate)(void *, int, int *);
    void (*mainloop_wakeup)(void *);
    void (*mainloop_free)(void *);
    void *(*context_new)(void *, const char *);
    int (*context_connect)(void *, const char *, int, const void *);
    int (*context_get_state)(void *);
    void (*context_disconnect)(void *);
    void (*context_unref)(void *);
    void *(*stream_new)(void *, const char *, const sample_spec *, const void *);
    int (*stream_connect_record)(void *, const char *, const buffer_attr *, unsigned);
    int (*stream_get_state)(void *);
    int (*stream_peek)(void *, const void **, size_t *);
    int (*stream_drop)(void *);
    int (*stream_disconnect)(void *);
    void (*stream_unref)(void *);

    template <class F> bool get(F &f, const char *name) {
        f = reinterpret_cast<F>(dlsym(so, name));
        return f != nullptr;
    }
    // The chain stops at the first missing symbol and leaves the later pointers unset, so nothing
    // may be called through them unless this returned true.
    bool load() {
        so = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        return so && get(mainloop_new, "pa_mainloop_new") && get(mainloop_get_api, "pa_mainloop_get_api") &&
               get(mainloop_iterate, "pa_mainloop_iterate") && get(mainloop_wakeup, "pa_mainloop_wakeup") &&
               get(mainloop_free, "pa_mainloop_free") && get(context_new, "pa_context_new") &&
               get(context_connect, "pa_context_connect") && get(context_get_state, "pa_context_get_state") &&
               get(context_disconnect, "pa_context_disconnect") && get(context_unref, "pa_context_unref") &&
               get(stream_new, "pa_stream_new") && get(stream_connect_record, "pa_stream_connect_record") &&
               get(stream_get_state, "pa_stream_get_state") && get(stream_peek, "pa_stream_peek") &&
               get(stream_drop, "pa_stream_drop") && get(stream_disconnect, "pa_stream_disconnect") &&
               get(stream_unref, "pa_stream_unref");
    }
    ~lib() {
        if (so) dlclose(so);
    }
};

monitor_tap::monitor_tap(const pulse &p) : pa(std::make_unique<lib>()) {
    if (!p.up || !pa->load() || !(loop = pa->mainloop_new())) return;
    // The library's cookie and runtime files go beside this daemon's, not
    // into the user's home; the settings hold while the tap listens.
    setenv("PULSE_COOKIE", p.rt.file("cookie").c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", p.rt.file("pulse").c_str(), 1);
    // The thread starts after both variables are set, because changing the environment while
    // another thread reads it is a data race.
    reader = std::thread(&monitor_tap::run, this, "unix:" + p.rt.path + "/pulse/native");
    // run() sets quit when it cannot connect, which ends this wait early. The constructor may
    // therefore return without ready being set.
    wait_until([&] { return ready || quit; }, 5000);
}

monitor_tap::~monitor_tap() {
    // quit is set before the wakeup, so the reader sees it once its blocking iterate returns. The
    // loop is freed after the join because the reader uses it until then.
    quit = true;
    if (reader.joinable()) {
        pa->mainloop_wakeup(loop);
        reader.join();
    }
    if (loop) pa->mainloop_free(loop);
    unsetenv("PULSE_COOKIE");
    unsetenv("PULSE_RUNTIME_PATH");
}

// Runs on the reader thread: it connects the context, opens the record stream, then copies pieces
// until told to quit or the stream fails. Any failure falls through to the shared cleanup at the
// end.
void monitor_tap::run(std::string server) {
    void *ctx = pa->context_new(pa->mainloop_get_api(loop), "rk6 test tap");
    void *st = nullptr;
    if (ctx && pa->context_connect(ctx, server.c_str(), lib::CONTEXT_NOAUTOSPAWN, nullptr) == 0) {
        while (!quit && pa->context_get_state(ctx) != lib::CONTEXT_READY &&
               pa->context_get_state(ctx) != lib::CONTEXT_FAILED)
            pa->mainloop_iterate(loop, 1, nullptr);
        const lib::sample_spec fmt{lib::SAMPLE_S16LE, REC_RATE, 1};
        const uint32_t piece = REC_RATE / 100 * 2; // 10 ms
        // UINT32_MAX leaves a field to the server's default; the fragment size is the one set
        // here, to get small pieces and so fine arrival times.
        const lib::buffer_attr attr{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, piece};
        if (pa->context_get_state(ctx) == lib::CONTEXT_READY && (st = pa->stream_new(ctx, "monitor", &fmt, nullptr)))
            if (pa->stream_connect_record(st, (std::string(pulse::SINK) + ".monitor").c_str(), &attr,
                                          lib::STREAM_ADJUST_LATENCY | lib::STREAM_DONT_INHIBIT_AUTO_SUSPEND) != 0) {
                pa->stream_unref(st);
                st = nullptr;
            }
    }
    while (st && !quit && pa->stream_get_state(st) != lib::STREAM_FAILED) {
        pa->mainloop_iterate(loop, 1, nullptr);
        if (pa->stream_get_state(st) == lib::STREAM_READY) ready = true;
        const void *data = nullptr;
        size_t n = 0;
        // A size of 0 means nothing is waiting. A null pointer with a size is a hole, which must
        // be dropped like data or the same piece would be returned again.
        while (pa->stream_peek(st, &data, &n) == 0 && n > 0) {
            // Read before the lock is taken, so waiting for another thread does not delay the
            // recorded arrival.
            const int64_t t = now_us();
            std::lock_guard<std::mutex> g(m);
            // Pairs the piece's first frame number with its time, so it must come before rec
            // grows. Entries end up in ascending order, which the search in loud_at() depends on.
            arrivals.emplace_back(rec.size(), t);
            const size_t at = rec.size();
            rec.resize(at + n / 2); // a hole in the stream is silence
            if (data) std::memcpy(rec.data() + at, data, n / 2 * 2);
            pa->stream_drop(st);
        }
    }
    quit = true;
    if (st) {
        pa->stream_disconnect(st);
        pa->stream_unref(st);
    }
    if (ctx) {
        pa->context_disconnect(ctx);
        pa->context_unref(ctx);
    }
}

size_t monitor_tap::frames() const {
    std::lock_guard<std::mutex> g(m);
    return rec.size();
}

// Returns when the piece holding the first loud frame arrived, not the exact time of that frame;
// -1 when there is none.
int64_t monitor_tap::loud_at(size_t from) const {
    std::lock_guard<std::mutex> g(m);
    for (size_t i = from; i < rec.size(); ++i)
        if (std::abs(int(rec[i])) > REC_LOUD) {
            // Finds the first piece that starts after frame i; the one before it holds the frame.
            // With pieces starting at 0, 480 and 960, frame 500 finds 960 and steps back to 480.
            auto piece = std::upper_bound(arrivals.begin(), arrivals.end(), std::make_pair(i, INT64_MAX));
            return std::prev(piece)->second;
        }
    return -1;
}

// Returns a copy made under the lock, as the reader may move the buffer while it grows.
std::vector<int16_t> monitor_tap::samples(size_t from) const {
    std::lock_guard<std::mutex> g(m);
    return from < rec.size() ? std::vector<int16_t>(rec.begin() + long(from), rec.end()) : std::vector<int16_t>{};
}

} // namespace rk6test
