// CPU used by tracklet per second of music (the goal is below 2% of one
// core), and by the server while it plays, beside the server idle for as
// long. The music is a generated four-channel module with a note sounding on
// every channel.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modplay.h"
#include "support/server_fixture.h"
#include "test_tracklet_mod.h"

namespace {

constexpr int RATE = 22050;

double cpu_now_s() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU time of every thread of a process, in seconds (nanosecond counts of
// the scheduler).
double process_cpu_s(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double sum = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string s = rk6test::read_file(dir + "/" + e->d_name + "/schedstat");
        sum += double(std::strtoull(s.c_str(), nullptr, 10)) * 1e-9;
    }
    closedir(d);
    return sum;
}

modgen::song chord_song(int rows) {
    modgen::song s;
    s.rows = rows;
    s.chord = true;
    return s;
}

double song_seconds(const modgen::song &s) { return s.rows * s.speed * 0.02; }

// The rendering of tracklet's loop alone: one second of music per iteration,
// in blocks of 1024 frames, scaled by the default gain.
void BM_RenderSecond(benchmark::State &state) {
    const std::string mod = modgen::make(chord_song(64));
    modcontext ctx;
    hxcmod_init(&ctx);
    hxcmod_setcfg(&ctx, RATE, 1, 1);
    if (!hxcmod_load(&ctx, mod.data(), long(mod.size()))) {
        state.SkipWithError("module not loaded");
        return;
    }
    static int16_t pcm[2048];
    const double cpu0 = cpu_now_s();
    for (auto _ : state) {
        for (int frames = 0; frames < RATE; frames += 1024) {
            std::memset(pcm, 0, sizeof pcm);
            hxcmod_fillbuffer(&ctx, pcm, 1024, nullptr, 0);
            for (auto &s : pcm) s = int16_t((int32_t(s) * 136) >> 8);
            benchmark::DoNotOptimize(pcm);
        }
    }
    state.counters["cpu_pct_per_music_s"] = (cpu_now_s() - cpu0) / double(state.iterations()) * 100.0;
    hxcmod_unload(&ctx);
}
BENCHMARK(BM_RenderSecond)->Unit(benchmark::kMillisecond);

// tracklet playing into a real rk6d (headless, null audio device that plays
// in real time), from start to the end of the song. Its own CPU comes from
// wait4; the server's from its threads' scheduler counts over the same time.
void BM_TrackletPlaying(benchmark::State &state) {
    rk6test::tmpdir d;
    const modgen::song song = chord_song(64); // 7.68 s
    const std::string path = d.file("chord.mod");
    if (!rk6test::write_file(path, modgen::make(song))) {
        state.SkipWithError("cannot write the module");
        return;
    }
    rk6test::server srv;
    if (!srv.running()) {
        state.SkipWithError("rk6d did not start");
        return;
    }
    const std::vector<std::string> env = {"RK6_SOCKET=" + srv.sock, "RK6_AUTOSTART=0"};

    double tracklet_cpu = 0, server_cpu = 0, wall = 0;
    for (auto _ : state) {
        const double srv0 = process_cpu_s(srv.pid);
        const int64_t t0 = rk6test::now_us();
        const pid_t pid = rk6test::spawn(TRACKLET_PATH, {path, "100", "1"}, env, "/dev/null", d.file("err"));
        if (pid < 0) {
            state.SkipWithError("tracklet did not start");
            return;
        }
        int st = 0;
        rusage ru{};
        wait4(pid, &st, 0, &ru);
        wall += double(rk6test::now_us() - t0) * 1e-6;
        server_cpu += process_cpu_s(srv.pid) - srv0;
        tracklet_cpu += double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError(("tracklet failed: " + rk6test::read_file(d.file("err"))).c_str());
            return;
        }
    }
    const double music = song_seconds(song) * double(state.iterations());
    state.counters["music_s"] = music;
    state.counters["wall_s"] = wall;
    state.counters["tracklet_cpu_pct"] = tracklet_cpu / music * 100.0;
    state.counters["server_cpu_pct"] = server_cpu / wall * 100.0;
}
BENCHMARK(BM_TrackletPlaying)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The same server doing nothing for as long: the server's share without
// music.
void BM_ServerIdle(benchmark::State &state) {
    rk6test::server srv;
    if (!srv.running()) {
        state.SkipWithError("rk6d did not start");
        return;
    }
    double server_cpu = 0, wall = 0;
    for (auto _ : state) {
        const double srv0 = process_cpu_s(srv.pid);
        const int64_t t0 = rk6test::now_us();
        usleep(useconds_t(song_seconds(chord_song(64)) * 1e6));
        wall += double(rk6test::now_us() - t0) * 1e-6;
        server_cpu += process_cpu_s(srv.pid) - srv0;
    }
    state.counters["server_cpu_pct"] = server_cpu / wall * 100.0;
}
BENCHMARK(BM_ServerIdle)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
