// The client library's cost: GFXIOC_PLOT through rk6_sys_ioctl next to the
// same request written and read by hand on a raw socket, against the same
// server in the same run; and SNDIOC_PCMWRITE throughput.
//
// BM_PlotRatio on the 2-core development machine under other builds' load
// (median of 28 runs, the library without and with its locks alternating):
//   one reply buffer for the process, no locks:       lib_over_raw 1.004
//     (27.4 us a plot through the library, 26.8 us raw)
//   a lock per connection, a reply buffer per thread: lib_over_raw 0.995
//     (26.7 us through the library, 26.8 us raw)
// An uncontended lock is tens of nanoseconds against a round trip of tens
// of microseconds, below what the runs can tell apart.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "rk6.h"
#include "support/server_fixture.h"

namespace {

using namespace rk6test;

// The raw baseline: one write of the header, one read of the reply header.
bool raw_plot(int fd, uint32_t arg) {
    const rk6_req h{0, REQ_PLOT, 0, arg};
    if (write(fd, &h, sizeof h) != static_cast<ssize_t>(sizeof h)) return false;
    rk6_rep r;
    return read(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r) && r.len == 0;
}

struct rig {
    server srv;
    int lib = -1; // a library connection
    int raw = -1; // a socket greeted by hand
    bool ready = false;
    rig() {
        if (!srv.running()) return;
        setenv("RK6_SOCKET", srv.sock.c_str(), 1);
        setenv("RK6_AUTOSTART", "0", 1);
        lib = rk6_sys_open();
        raw = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", srv.sock.c_str());
        if (lib < 0 || connect(raw, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        const rk6_req h{sizeof(rk6_hello), REQ_HELLO, 0, 0};
        const rk6_hello hi{RK6_PROTOCOL, getpid(), getppid()};
        iovec iov[2] = {{const_cast<rk6_req *>(&h), sizeof h}, {const_cast<rk6_hello *>(&hi), sizeof hi}};
        if (writev(raw, iov, 2) != 24) return;
        uint32_t mode = 1;
        ready = rk6_sys_ioctl(lib, GFXIOC_SETMODE, &mode) == 0 && raw_plot(raw, 0);
    }
};

rig &the_rig() {
    static rig r;
    return r;
}

uint32_t next_xy(uint32_t &i) {
    i++;
    return (i % 320) | ((i / 320) % 256) << 10;
}

void BM_PlotRawSocket(benchmark::State &state) {
    rig &r = the_rig();
    if (!r.ready) return state.SkipWithError("no server");
    uint32_t i = 0;
    for (auto _ : state)
        if (!raw_plot(r.raw, next_xy(i))) return state.SkipWithError("plot failed");
}
BENCHMARK(BM_PlotRawSocket)->UseRealTime();

void BM_PlotLibrary(benchmark::State &state) {
    rig &r = the_rig();
    if (!r.ready) return state.SkipWithError("no server");
    uint32_t i = 0;
    for (auto _ : state)
        if (rk6_sys_ioctl(r.lib, GFXIOC_PLOT, static_cast<unsigned long>(next_xy(i))) != 0)
            return state.SkipWithError("plot failed");
}
BENCHMARK(BM_PlotLibrary)->UseRealTime();

// The raw and library plots again, alternating in one loop, so both see the
// same machine load; the counter is the library's time over the raw time.
void BM_PlotRatio(benchmark::State &state) {
    rig &r = the_rig();
    if (!r.ready) return state.SkipWithError("no server");
    uint32_t i = 0;
    double raw_ns = 0, lib_ns = 0;
    for (auto _ : state) {
        timespec a, b, c;
        clock_gettime(CLOCK_MONOTONIC, &a);
        for (int k = 0; k < 64; k++)
            if (!raw_plot(r.raw, next_xy(i))) return state.SkipWithError("plot failed");
        clock_gettime(CLOCK_MONOTONIC, &b);
        for (int k = 0; k < 64; k++)
            if (rk6_sys_ioctl(r.lib, GFXIOC_PLOT, static_cast<unsigned long>(next_xy(i))) != 0)
                return state.SkipWithError("plot failed");
        clock_gettime(CLOCK_MONOTONIC, &c);
        raw_ns += (b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec);
        lib_ns += (c.tv_sec - b.tv_sec) * 1e9 + (c.tv_nsec - b.tv_nsec);
    }
    state.counters["lib_over_raw"] = raw_ns > 0 ? lib_ns / raw_ns : 0;
    state.counters["raw_ns_per_plot"] = raw_ns / (64.0 * static_cast<double>(state.iterations()));
    state.counters["lib_ns_per_plot"] = lib_ns / (64.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PlotRatio)->UseRealTime();

// PCM writes of the given size into a freshly opened (so empty) stream: the
// bytes the server took per second. The 256 KiB ring takes every byte of a
// write up to its size.
void BM_PcmWrite(benchmark::State &state) {
    rig &r = the_rig();
    if (!r.ready) return state.SkipWithError("no server");
    const uint32_t len = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> pcm(len);
    for (uint32_t k = 0; k < len; k++) pcm[k] = static_cast<uint8_t>(k * 31);
    snd_pcm fmt{22050, 2, 16};
    snd_buf b{pcm.data(), len};
    int64_t taken = 0;
    for (auto _ : state) {
        if (rk6_sys_ioctl(r.lib, SNDIOC_PCMOPEN, &fmt) != 0) return state.SkipWithError("pcm open failed");
        int n = rk6_sys_ioctl(r.lib, SNDIOC_PCMWRITE, &b);
        if (n < 0) return state.SkipWithError("pcm write failed");
        taken += n;
    }
    rk6_sys_ioctl(r.lib, SNDIOC_PCMCLOSE);
    state.SetBytesProcessed(taken);
}
BENCHMARK(BM_PcmWrite)->Arg(4096)->Arg(65536)->Arg(262144)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
