// Request round trip through rk6d next to a bare Unix-socket ping-pong of
// the same sizes (12-byte request, 12 + 4-byte reply), and the total rate of
// 32 clients at once next to one. Then one client's round trips at --scale 4
// with nothing else going on, beside a client keeping eight screenshots in
// flight (first pieces only, or whole pictures), and beside a client coming
// and going with --snapshot to a PNG; and the server's memory with 31
// clients that ask for seven pictures each and read nothing.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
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

// What goes on beside the measured client.
enum beside_load { NOTHING, FIRST_PIECES, WHOLE_PICTURES, COMING_AND_GOING };

// Eight requests for pictures in flight on c, asked again as each reply
// comes: all for row 0 (a new picture each), or a whole picture's rows in
// turn.
void shoot(conn &c, bool whole, const std::atomic<bool> &done) {
    const reply first = c.call(REQ_SHOT, 0);
    rk6_shot size{};
    if (!first.ok || first.data.size() < sizeof size) return;
    std::memcpy(&size, first.data.data(), sizeof size);
    uint32_t next = 0;
    auto ask = [&] {
        const bool ok = c.send(REQ_SHOT, next);
        next = whole && next + size.rows < size.height ? next + size.rows : 0;
        return ok;
    };
    for (int i = 0; i < 8; i++)
        if (!ask()) return;
    while (!done)
        if (!c.recv(5000).ok || !ask()) return;
}

void BM_RoundTripBeside(benchmark::State &st) {
    const auto load = static_cast<beside_load>(st.range(0));
    tmpdir dir;
    std::vector<std::string> args = {"--scale", "4"};
    if (load == COMING_AND_GOING) args.insert(args.end(), {"--snapshot", dir.file("snap.png")});
    server s(args);
    std::atomic<bool> done{false};
    std::thread other([&] {
        if (load == FIRST_PIECES || load == WHOLE_PICTURES) {
            conn c(s.sock);
            shoot(c, load == WHOLE_PICTURES, done);
        }
        while (load == COMING_AND_GOING && !done) {
            conn c(s.sock);
            c.call(REQ_PROBE);
        }
    });
    conn c(s.sock);
    usleep(200000);
    // Three seconds of round trips, one a millisecond: a server held up
    // by the other client answers few of them.
    std::vector<int64_t> trips;
    for (auto _ : st)
        for (const int64_t end = now_us() + 3000000; now_us() < end;) {
            const int64_t t0 = now_us();
            if (!c.call(REQ_VERSION, 0, nullptr, 0, 10000).ok) {
                st.SkipWithError("round trip failed");
                break;
            }
            trips.push_back(now_us() - t0);
            usleep(1000);
        }
    done = true;
    other.join();
    std::sort(trips.begin(), trips.end());
    int64_t sum = 0;
    for (int64_t t : trips) sum += t;
    const size_t n = trips.size();
    st.counters["trips"] = static_cast<double>(n);
    st.counters["mean_ms"] = n ? static_cast<double>(sum) / static_cast<double>(n) / 1000 : 0;
    st.counters["p99_ms"] = n ? static_cast<double>(trips[n * 99 / 100]) / 1000 : 0;
    st.counters["worst_ms"] = n ? static_cast<double>(trips.back()) / 1000 : 0;
}
BENCHMARK(BM_RoundTripBeside)
    ->ArgName("load")
    ->Arg(NOTHING)
    ->Arg(FIRST_PIECES)
    ->Arg(WHOLE_PICTURES)
    ->Arg(COMING_AND_GOING)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 31 clients each ask for seven pictures of a moment of their own and read
// nothing: what the server holds for them.
void BM_UnreadPicturesMemory(benchmark::State &st) {
    for (auto _ : st) {
        server s({"--scale", "4"});
        conn painter(s.sock);
        painter.call(REQ_PROBE);
        const long before = proc_status_kib(s.pid, "VmRSS");
        std::vector<conn> takers;
        for (int i = 0; i < 31; i++) {
            painter.call(REQ_COLOUR, 0xFFFFFF);
            painter.call(REQ_PLOT, static_cast<uint32_t>(i * 8 | 100 << 10));
            takers.emplace_back(s.sock);
            for (int k = 0; k < 7; k++) takers.back().send(REQ_SHOT, 0);
            painter.call(REQ_VSYNC);
            painter.call(REQ_VSYNC);
        }
        st.counters["extra_MB"] = static_cast<double>(proc_status_kib(s.pid, "VmRSS") - before) / 1024;
    }
}
BENCHMARK(BM_UnreadPicturesMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
