// What an idle rk6d costs, tried as a user would: a window on a private Xvfb,
// a private PulseAudio with a null sink that suspends when idle, and a
// program that draws, plays a note and leaves. Over the following idle
// period it reports the server's CPU ticks, the wake-ups of all its threads
// (context switches), whether the sink suspends and when; then how long a
// new note takes from its request to its first loud sample on the sink's
// monitor. The same figures follow for a headless server on the null device.
//
// bench_idle [SECONDS]   (idle period, default 10)
#include <dirent.h>
#include <unistd.h>

#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/pulse.h"
#include "support/server_fixture.h"
#include "support/xvfb.h"

using namespace rk6test;

namespace {

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
    const std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = s.rfind(')');
    if (paren == std::string::npos) return -1;
    // Fields after the command: state is field 3; utime and stime are 14 and 15.
    const char *p = s.c_str() + paren + 2;
    long utime = 0, stime = 0;
    for (int field = 3; field <= 15 && *p; ++field) {
        if (field == 14) utime = std::strtol(p, nullptr, 10);
        if (field == 15) stime = std::strtol(p, nullptr, 10);
        p = std::strchr(p, ' ');
        if (!p) break;
        ++p;
    }
    return utime + stime;
}

// Voluntary and involuntary context switches of each thread of a process,
// by thread id.
std::map<long, long> switches(pid_t pid) {
    std::map<long, long> by_thread;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return by_thread;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string st = read_file(dir + "/" + e->d_name + "/status");
        long sum = 0;
        for (const char *key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            const size_t at = st.find(std::string("\n") + key);
            if (at != std::string::npos) sum += std::strtol(st.c_str() + at + 1 + std::strlen(key), nullptr, 10);
        }
        by_thread[std::strtol(e->d_name, nullptr, 10)] = sum;
    }
    closedir(d);
    return by_thread;
}

// Switches between two readings: the total, and each thread's in order of
// thread id (threads that came or went count from or to 0).
long switches_between(const std::map<long, long> &a, const std::map<long, long> &b, std::string *each) {
    long sum = 0;
    std::map<long, long> diff;
    for (auto &[tid, n] : b) diff[tid] = n - (a.count(tid) ? a.at(tid) : 0);
    for (auto &[tid, n] : a)
        if (!b.count(tid)) diff[tid] = 0;
    for (auto &[tid, n] : diff) {
        sum += n;
        *each += (each->empty() ? "" : " ") + std::to_string(n);
    }
    return sum;
}

// A program's life: draw a little, play a short note, leave.
bool draw_play_leave(const std::string &sock) {
    conn c(sock);
    if (c.fd < 0) return false;
    if (c.call(REQ_SETMODE, 1).ret != 0) return false;
    for (int16_t i = 0; i < 20; ++i) {
        const gfx_rect r{int16_t(i * 4), int16_t(i * 4), int16_t(i * 4 + 30), int16_t(i * 4 + 30)};
        c.call_rec(REQ_RECT, r);
    }
    const snd_cmd note{1, -15, 89, 6}; // 0.3 s
    const bool ok = c.call_rec(REQ_SOUND, note).ret == 0;
    sleep_ms(400); // the note plays out before the program goes
    return ok;
}

struct idle_figures {
    long ticks = -1, sw = -1, sound_ticks = -1;
    std::string sw_each; // per thread
    double suspended_after = -1; // seconds after the idle period began; -1: never
};

// Watches the server (and the sound server, when there is one) for the idle
// period; the same figures for its second half, when the audio device should
// stand, go to *late.
idle_figures watch_idle(pid_t pid, const pulse *pa, int seconds, idle_figures *late) {
    const pid_t sound_pid = pa ? pa->daemon->pid : -1;
    idle_figures f;
    const long t0 = cpu_ticks(pid), p0 = sound_pid > 0 ? cpu_ticks(sound_pid) : 0;
    const auto s0 = switches(pid);
    const int64_t start = now_us(), end = start + int64_t{seconds} * 1000000, half = start + (end - start) / 2;
    long th = -1, ph = 0;
    std::map<long, long> sh;
    while (now_us() < end) {
        if (th < 0 && now_us() >= half) {
            th = cpu_ticks(pid);
            sh = switches(pid);
            ph = sound_pid > 0 ? cpu_ticks(sound_pid) : 0;
        }
        // The time the query began: pactl may take a while on a busy machine.
        const int64_t asked = now_us();
        if (pa && f.suspended_after < 0 && pa->pactl("list short sinks").find("SUSPENDED") != std::string::npos)
            f.suspended_after = double(asked - start) / 1e6;
        sleep_ms(pa ? 250 : 100);
    }
    const auto s1 = switches(pid);
    f.ticks = cpu_ticks(pid) - t0;
    f.sw = switches_between(s0, s1, &f.sw_each);
    late->ticks = cpu_ticks(pid) - th;
    late->sw = switches_between(sh, s1, &late->sw_each);
    if (sound_pid > 0) {
        f.sound_ticks = cpu_ticks(sound_pid) - p0;
        late->sound_ticks = cpu_ticks(sound_pid) - ph;
    }
    return f;
}

// with_sink: say whether and when the sink suspended.
void print_idle(const char *what, const idle_figures &f, double seconds, bool with_sink) {
    std::printf("%s: %ld CPU ticks in %.0f s (%.2f%% of a core), %.1f wake-ups/s (threads: %s)", what, f.ticks,
                seconds, 100.0 * double(f.ticks) / double(sysconf(_SC_CLK_TCK)) / seconds, double(f.sw) / seconds,
                f.sw_each.c_str());
    if (f.sound_ticks >= 0) std::printf(", sound server %ld ticks", f.sound_ticks);
    if (with_sink) {
        if (f.suspended_after >= 0)
            std::printf(", sink SUSPENDED after %.1f s", f.suspended_after);
        else
            std::printf(", sink never SUSPENDED");
    }
    std::printf("\n");
}

// Milliseconds from a note's request to its first loud sample as the
// monitor recording shows it (read by polling the file, so an upper bound).
double note_latency_ms(const std::string &sock, const recorder &rec) {
    conn c(sock);
    if (c.fd < 0) return -1;
    const size_t from = rec.bytes();
    const int64_t t0 = now_us();
    const snd_cmd note{1, -15, 89, 6};
    if (c.call_rec(REQ_SOUND, note).ret != 0) return -1;
    while (now_us() - t0 < 3000000) {
        if (rec.first_loud(from) >= 0) return double(now_us() - t0) / 1000.0;
        sleep_ms(2);
    }
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const long hz = sysconf(_SC_CLK_TCK);
    std::printf("idle period %d s, %ld ticks per second\n", seconds, hz);

    // ---- with a window and a real sound server ----
    {
        xvfb x;
        const pulse pa({x.env()}, {"--load=module-suspend-on-idle"});
        if (!x.up() || !pa.up) {
            std::printf("window and sound server: cannot start Xvfb (%d) or PulseAudio (%d); skipped\n", x.up(), pa.up);
        } else {
            server s({}, false, false, pa.env);
            if (!s.running() || !draw_play_leave(s.sock)) {
                std::printf("window: rk6d did not start or play: %s\n", s.err().c_str());
                return 1;
            }
            idle_figures late;
            const idle_figures f = watch_idle(s.pid, &pa, seconds, &late);
            print_idle("window, PulseAudio", f, seconds, true);
            print_idle("  its second half", late, seconds / 2.0, false);

            // The recorder keeps the sink awake; let it settle to a short
            // latency, as a listening user's sink would be.
            const recorder rec(pa);
            sleep_ms(1500);
            const double ms = note_latency_ms(s.sock, rec);
            std::printf("window, PulseAudio: note request to first loud sample on the monitor: %.0f ms%s\n", ms,
                        ms < 0 ? " (no sound)" : "");
        }
    }

    // ---- headless on the null device ----
    {
        server s;
        if (!s.running() || !draw_play_leave(s.sock)) {
            std::printf("headless: rk6d did not start or play: %s\n", s.err().c_str());
            return 1;
        }
        idle_figures late;
        print_idle("headless, null audio", watch_idle(s.pid, nullptr, seconds, &late), seconds, false);
        print_idle("  its second half", late, seconds / 2.0, false);
    }
    return 0;
}
