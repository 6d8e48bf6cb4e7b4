// Latency from REQ_INJECT to the key byte arriving at the keyboard channel,
// next to a plain request round trip on the same server in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "support/server_fixture.h"

namespace {

using namespace rk6test;

struct rig {
    server srv;
    conn ctl{srv.sock};
    conn chan{srv.sock};
    bool ready = false;
    rig() {
        if (!srv.running() || !ctl.call(REQ_PROBE).ok || !chan.call(REQ_PROBE).ok) return;
        chan.send(REQ_KEYBOARD);
        ready = ctl.call(REQ_PROBE).ok;
    }
};

rig &the_rig() {
    static rig r;
    return r;
}

void BM_RequestRoundTrip(benchmark::State &state) {
    rig &r = the_rig();
    if (!r.ready) return state.SkipWithError("no server");
    for (auto _ : state) {
        reply rep = r.ctl.call(REQ_PROBE);
        if (!rep.ok) return state.SkipWithError("probe failed");
    }
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

// Times the press only, from sending it to its byte being read on the
// channel; the reply and the release are taken outside the timed part.
void BM_InjectToChannel(benchmark::State &state) {
    rig &r = the_rig();
    if (!r.ready) return state.SkipWithError("no server");
    const rk6_inject down{65, 1, 0}, up{65, 0, 0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!r.ctl.send(REQ_INJECT, 0, &down, sizeof down)) return state.SkipWithError("send failed");
        uint8_t b = 0;
        if (read(r.chan.fd, &b, 1) != 1 || b != 'a') return state.SkipWithError("no byte on the channel");
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (!r.ctl.recv().ok || !r.ctl.call(REQ_INJECT, 0, &up, sizeof up).ok)
            return state.SkipWithError("inject failed");
    }
}
BENCHMARK(BM_InjectToChannel)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
