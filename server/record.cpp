// The recorder: the audio thread copies each callback's frames into a ring
// made at start-up (one producer, one consumer, indices only), and a writer
// thread appends them to the file. The timeline is the wall clock's: when
// the output's callbacks come after a pause (the idle output stopped, the
// start), the audio thread notes where its next frames belong, and the
// writer puts silence before them; while no callbacks come at all, the
// writer adds that silence as time passes. The header's sizes follow what
// has been written at every pass of the writer (a few times a second), so
// a killed server leaves a playable file.
#include "record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "rk6d.h"
#include "user_file.h"

namespace {

constexpr uint32_t RING_FRAMES = 1u << 17;   // about 3 s at 44100 Hz
constexpr uint32_t MARKS = 64;               // pending timeline jumps
constexpr int64_t LATE_US = 100000;          // callbacks this late mean a pause
constexpr int64_t IDLE_LAG_US = 200000;      // the writer fills silence this far behind the clock
constexpr auto PASS = std::chrono::milliseconds(50);
constexpr uint32_t HEAD = 44;                // canonical WAV header
constexpr uint32_t FRAME_BYTES = 4;          // 16-bit stereo
constexpr uint64_t MAX_FRAMES = (0xFFFFFFFFull - HEAD) / FRAME_BYTES; // what a WAV file can hold

// A jump of the timeline: the frame at ring index `at` belongs at frame `pos`.
struct mark {
    uint64_t at;
    uint64_t pos;
};

struct recorder {
    int fd = -1;
    uint32_t rate = 0;
    int64_t t0 = 0;
    // The ring: the audio thread writes frames at w, the writer reads at r.
    int16_t ring[RING_FRAMES * 2];
    std::atomic<uint64_t> w{0}, r{0};
    mark marks[MARKS];
    std::atomic<uint64_t> mw{0}, mr{0};
    // Audio thread only: where its next frame belongs on the timeline.
    uint64_t next_pos = 0;
    bool started = false;
    std::atomic<int64_t> last_push_us{0};
    std::atomic<uint64_t> dropped{0}; // frames the ring had no room for
    // Writer only.
    uint64_t written = 0;      // frames in the file
    uint64_t lost = 0;         // frames the file did not take
    uint64_t head_frames = ~0ull;
    std::thread th;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
};

recorder *rec = nullptr; // made once, at start-up; never freed while the audio thread may run

uint64_t frames_at(int64_t us) { return static_cast<uint64_t>(us - rec->t0) * rec->rate / 1000000; }

void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }

void header(uint8_t (&h)[HEAD], uint32_t rate, uint64_t frames) {
    const auto data = static_cast<uint32_t>(frames * FRAME_BYTES);
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1); // PCM
    put16(h + 22, 2);
    put32(h + 24, rate);
    put32(h + 28, rate * FRAME_BYTES);
    put16(h + 32, FRAME_BYTES);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data);
}

// Appends bytes; frames the file does not take are counted as lost.
void append(const void *p, uint64_t frames) {
    recorder &R = *rec;
    const uint64_t room = MAX_FRAMES - std::min(MAX_FRAMES, R.written);
    const uint64_t n = std::min(frames, room);
    R.lost += frames - n;
    const auto *b = static_cast<const uint8_t *>(p);
    size_t left = n * FRAME_BYTES;
    while (left) {
        const ssize_t k = pwrite(R.fd, b, left, static_cast<off_t>(HEAD + R.written * FRAME_BYTES));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        // Whole frames only: a part frame is written again with the next ones.
        const uint64_t whole = static_cast<uint64_t>(k) / FRAME_BYTES;
        R.written += whole;
        b += whole * FRAME_BYTES;
        left -= whole * FRAME_BYTES;
        if (static_cast<uint64_t>(k) % FRAME_BYTES) break;
    }
    R.lost += left / FRAME_BYTES + (left % FRAME_BYTES ? 1 : 0);
}

void silence_to(uint64_t pos) {
    static const int16_t zeros[4096 * 2] = {};
    while (rec->written + rec->lost < pos) {
        const uint64_t n = std::min<uint64_t>(pos - rec->written - rec->lost, 4096);
        append(zeros, n);
    }
}

// One pass: the ring's frames in order with the silences the marks ask
// for, then silence up to the clock when no callbacks come, then the header.
void pass(bool last) {
    recorder &R = *rec;
    const uint64_t w = R.w.load(std::memory_order_acquire);
    uint64_t r = R.r.load(std::memory_order_relaxed);
    while (r < w) {
        uint64_t end = w;
        const uint64_t mr = R.mr.load(std::memory_order_relaxed);
        if (mr < R.mw.load(std::memory_order_acquire)) {
            const mark &k = R.marks[mr % MARKS];
            if (k.at <= r) {
                silence_to(k.pos);
                R.mr.store(mr + 1, std::memory_order_release);
                continue;
            }
            end = std::min(end, k.at);
        }
        const uint64_t i = r % RING_FRAMES;
        const uint64_t n = std::min<uint64_t>(end - r, RING_FRAMES - i);
        append(R.ring + i * 2, n);
        r += n;
        R.r.store(r, std::memory_order_release);
    }
    const int64_t now = now_us();
    if (!last && now - R.last_push_us.load(std::memory_order_relaxed) > IDLE_LAG_US &&
        now - R.t0 > IDLE_LAG_US)
        silence_to(frames_at(now - IDLE_LAG_US));
    if (R.written != R.head_frames) {
        uint8_t h[HEAD];
        header(h, R.rate, R.written);
        if (pwrite(R.fd, h, HEAD, 0) == HEAD) R.head_frames = R.written;
    }
}

void run_writer() {
    std::unique_lock<std::mutex> g(rec->m);
    while (!rec->stop) {
        g.unlock();
        pass(false);
        g.lock();
        rec->cv.wait_for(g, PASS, [] { return rec->stop; });
    }
}

} // namespace

bool record_open(const char *path, uint32_t rate) {
    const int fd = rk6::open_user_file(path, 0644);
    if (fd < 0) return false;
    static recorder the;
    rec = &the;
    rec->fd = fd;
    rec->rate = rate;
    rec->t0 = now_us();
    rec->last_push_us = rec->t0;
    pass(false); // the header, for a file with nothing in it yet
    rec->th = std::thread(run_writer);
    return true;
}

void record_push(const int16_t *frames, uint32_t n) {
    if (!rec || !n) return;
    recorder &R = *rec;
    const int64_t now = now_us();
    const int64_t prev = R.last_push_us.load(std::memory_order_relaxed);
    R.last_push_us.store(now, std::memory_order_relaxed);
    const uint64_t w = R.w.load(std::memory_order_relaxed);
    // After a pause, or at the first callback, these frames belong where
    // the clock says.
    if (!R.started || now - prev > LATE_US) {
        const uint64_t pos = frames_at(now);
        const uint64_t mw = R.mw.load(std::memory_order_relaxed);
        if (pos > R.next_pos && mw - R.mr.load(std::memory_order_acquire) < MARKS) {
            R.marks[mw % MARKS] = {w, pos};
            R.mw.store(mw + 1, std::memory_order_release);
            R.next_pos = pos;
        }
        R.started = true;
    }
    const uint64_t room = RING_FRAMES - (w - R.r.load(std::memory_order_acquire));
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, room));
    for (uint32_t done = 0; done < k;) {
        const uint64_t i = (w + done) % RING_FRAMES;
        const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(k - done, RING_FRAMES - i));
        std::memcpy(R.ring + i * 2, frames + done * 2, part * FRAME_BYTES);
        done += part;
    }
    R.w.store(w + k, std::memory_order_release);
    R.next_pos += k;
    if (k < n) R.dropped.fetch_add(n - k, std::memory_order_relaxed);
}

void record_close() {
    if (!rec || rec->fd < 0) return;
    {
        std::lock_guard<std::mutex> g(rec->m);
        rec->stop = true;
    }
    rec->cv.notify_all();
    if (rec->th.joinable()) rec->th.join();
    pass(true);
    silence_to(frames_at(now_us())); // the file ends at the clock's time
    pass(true);                      // and its header says so
    close(rec->fd);
    rec->fd = -1;
    const uint64_t dropped = rec->dropped.load() + rec->lost;
    if (rk6d_verbose)
        std::fprintf(stderr, "rk6d: recorded %.1f s, %llu frames dropped\n",
                     static_cast<double>(rec->written) / rec->rate, static_cast<unsigned long long>(dropped));
}
