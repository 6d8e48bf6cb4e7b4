// Test support for sound end to end: a private PulseAudio daemon with a null
// sink, in a runtime directory of its own; a recorder on the sink's monitor;
// and the frequency of what the recording holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"

namespace rk6test {

constexpr int REC_RATE = 44100; // the recorder's frames per second (mono, s16le)
constexpr int REC_LOUD = 1500;  // a sample above this is sound, not noise

struct pulse {
    static constexpr const char *SINK = "rk6sink";
    tmpdir rt;
    // What a program needs to reach this daemon: its runtime directory and
    // home, and whatever the caller added (a DISPLAY, say).
    std::vector<std::string> env;
    std::unique_ptr<child> daemon;
    bool up = false; // the sink answers
    std::vector<std::string> args; // the daemon's

    // extra_env joins env; extra_args go to the daemon (another module).
    explicit pulse(const std::vector<std::string> &extra_env = {}, const std::vector<std::string> &extra_args = {});
    // The daemon dies at once (SIGKILL), as a crashed sound server does.
    void kill();
    // Starts the daemon again in the same runtime directory; true once the
    // sink answers.
    bool start();
    // pactl with these arguments against this daemon; its standard output.
    std::string pactl(const std::string &args) const;
    // The first sink's "Latency: N usec", or -1.
    long sink_latency_us() const;
    // The sink's state as pactl names it: "SUSPENDED", "IDLE", "RUNNING";
    // empty when the daemon does not answer.
    std::string sink_state() const;
    // What a failed check needs to tell a dead daemon from a busy sink: the
    // sink's state, the streams on it, whether the daemon runs, its errors.
    std::string state_report();
    // Why it did not come up: the start of the daemon's errors.
    std::string why_not() const;
};

// parec on the sink's monitor, writing raw samples to a file of its own.
struct recorder {
    std::unique_ptr<child> proc;
    std::string path;
    explicit recorder(const pulse &p);
    // Waits (up to 5 s) for the sink to wake to a short latency; the
    // latency last seen, in microseconds (-1: none).
    static long settle(const pulse &p);
    size_t bytes() const { return file_size(path); }
    // The samples recorded between two byte offsets.
    std::vector<int16_t> samples(size_t from, size_t to = SIZE_MAX) const;
    // Index (in samples) of the first sample louder than REC_LOUD at or
    // after byte offset from; -1 when there is none yet.
    long first_loud(size_t from) const;
};

// A listener on the sink's monitor inside the test, through the sound
// server's client library loaded at run time (the tests build without its
// headers). Unlike parec it does not hold the sink awake: the sink suspends
// when idle as if nobody listened, and its monitor carries sound again once
// a stream wakes it. Every piece of sound is kept with the time it arrived.
struct monitor_tap {
    explicit monitor_tap(const pulse &p);
    ~monitor_tap();
    monitor_tap(const monitor_tap &) = delete;
    monitor_tap &operator=(const monitor_tap &) = delete;
    bool listening() const { return ready; }
    size_t frames() const;
    // When the first sample louder than REC_LOUD at or after frame from
    // arrived (now_us), -1 while there is none.
    int64_t loud_at(size_t from) const;
    std::vector<int16_t> samples(size_t from) const;

  private:
    struct lib;
    std::unique_ptr<lib> pa;
    void *loop = nullptr;
    std::atomic<bool> ready{false}, quit{false};
    std::thread reader;
    mutable std::mutex m;
    std::vector<int16_t> rec;                             // under m
    std::vector<std::pair<size_t, int64_t>> arrivals;     // under m: first frame of each piece, its time
    void run(std::string server);
};

// A daemon with a recorder on its monitor, started first: an idle null sink
// sleeps in long blocks, so a new stream may stall until the sink has woken
// to a short latency.
struct pulse_recording {
    pulse pa;
    recorder rec{pa};
    long latency = rec.settle(pa);
    bool awake() const { return latency >= 0 && latency <= 100000; }
};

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
measured measure(const std::vector<int16_t> &v);

// Expects the recording v to hold a sound of hz (within 1 %) for over a
// second, in enough clean cycles; prints what was measured under name.
void expect_heard(const std::string &name, const std::vector<int16_t> &v, double hz);

} // namespace rk6test
