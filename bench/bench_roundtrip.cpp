// Request round trip through rk6d next to a bare Unix-socket ping-pong of
// the same sizes (12-byte request, 12 + 4-byte reply), and the total rate of
// 32 clients at once next to one.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "support/server_fixture.h"

using namespace rk6test;

namespace {

server &shared_server() {
    static server s;
    return s;
}

bool read_n(int fd, void *p, size_t n) {
    auto *b = static_cast<uint8_t *>(p);
    while (n) {
        ssize_t r = read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One request and one reply on a connected socket, with the client's own
// framing: a 12-byte header out, a 12-byte header and 4 data bytes back.
inline bool probe_once(int fd) {
    rk6_req h{0, REQ_PROBE, 0, 0};
    if (write(fd, &h, sizeof h) != sizeof h) return false;
    uint8_t rep[16];
    return read_n(fd, rep, sizeof rep);
}

void BM_ServerRoundTrip(benchmark::State &st) {
    conn c(shared_server().sock);
    for (auto _ : st)
        if (!probe_once(c.fd)) st.SkipWithError("round trip failed");
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ServerRoundTrip)->UseRealTime();

// Baseline: the same bytes bounced by a thread that does nothing else.
void BM_BarePingPong(benchmark::State &st) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread echo([fd = sv[1]] {
        uint8_t req[12];
        uint8_t rep[16] = {4};
        while (read_n(fd, req, sizeof req))
            if (write(fd, rep, sizeof rep) != sizeof rep) break;
    });
    for (auto _ : st) {
        uint8_t req[12] = {};
        uint8_t rep[16];
        if (write(sv[0], req, sizeof req) != sizeof req || !read_n(sv[0], rep, sizeof rep))
            st.SkipWithError("ping-pong failed");
    }
    close(sv[0]);
    echo.join();
    close(sv[1]);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BarePingPong)->UseRealTime();

// N clients, each on its own thread, probing as fast as they can; the
// reported rate is the total over all clients.
void BM_ServerClients(benchmark::State &st) {
    const int n = static_cast<int>(st.range(0));
    std::vector<std::unique_ptr<conn>> cs;
    for (int i = 0; i < n; i++) cs.push_back(std::make_unique<conn>(shared_server().sock));
    for (auto _ : st) {
        constexpr int per = 200;
        std::vector<std::thread> th;
        for (int i = 0; i < n; i++)
            th.emplace_back([&, i] {
                for (int k = 0; k < per; k++) probe_once(cs[i]->fd);
            });
        for (auto &t : th) t.join();
        st.counters["requests"] += n * per;
    }
    st.counters["requests"] = benchmark::Counter(st.counters["requests"], benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerClients)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

// Prints the two ratios the goals are about after the usual table.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    struct ratios : benchmark::ConsoleReporter {
        double server_ns = 0, bare_ns = 0, one = 0, many = 0;
        void ReportRuns(const std::vector<Run> &runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (auto &r : runs) {
                std::string name = r.benchmark_name();
                if (name.rfind("BM_ServerRoundTrip", 0) == 0) server_ns = r.GetAdjustedRealTime();
                if (name.rfind("BM_BarePingPong", 0) == 0) bare_ns = r.GetAdjustedRealTime();
                auto it = r.counters.find("requests");
                if (it != r.counters.end()) {
                    if (name.find("/1/") != std::string::npos) one = it->second;
                    if (name.find("/32/") != std::string::npos) many = it->second;
                }
            }
        }
    } rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    if (rep.bare_ns > 0)
        std::printf("round trip: server %.2f us, bare ping-pong %.2f us, ratio %.2f (goal <= 1.5)\n",
                    rep.server_ns / 1000, rep.bare_ns / 1000, rep.server_ns / rep.bare_ns);
    if (rep.one > 0)
        std::printf("request rate: 1 client %.0f/s, 32 clients %.0f/s, ratio %.2f (goal >= 1)\n", rep.one, rep.many,
                    rep.many / rep.one);
    benchmark::Shutdown();
    return 0;
}
