// The recorder: the audio thread copies each callback's frames into a ring
// made at start-up (one producer, one consumer, indices only), and a writer
// thread puts them into the file, each at its place on the timeline. The
// timeline is the wall clock's. The audio thread leaves the writer a mark
// where the frames stop following on from the ones before: after frames
// the ring had no room for (silence of their length), and when callbacks
// come late (the idle output started again, the start, or a hiccup). A late
// callback's frames belong where the clock says, unless the output then
// catches up on the time it missed (as the silent output does after a
// hiccup): the writer decides once it has seen what follows.
// While no callbacks come at all, the writer adds silence as time passes. Silence is a
// hole in the file (the file's length grows, nothing is written), so what a
// full disk could not take is silence too, and the frames after it still go
// to their own place. The header's sizes follow the timeline at every pass
// of the writer (a few times a second), so a killed server leaves a
// playable file.
#include "record.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "rk6d.h"
#include "user_file.h"

namespace {

constexpr uint32_t RING_FRAMES = 1u << 17;   // about 3 s at 44100 Hz
constexpr uint32_t MARKS = 64;               // pending timeline jumps
constexpr int64_t LATE_US = 100000;          // callbacks this late mean a pause
constexpr int64_t IDLE_LAG_US = 200000;      // the writer fills silence this far behind the clock
constexpr int64_t DECIDE_US = 300000;        // a late callback is judged on what follows it this long
constexpr auto PASS = std::chrono::milliseconds(50);
constexpr uint32_t HEAD = 44;                // canonical WAV header
constexpr uint32_t FRAME_BYTES = 4;          // 16-bit stereo
static_assert(RECORD_WAV_FRAMES == (0xFFFFFFFFull - HEAD) / FRAME_BYTES, "a WAV file's size fits its 32-bit field");
constexpr size_t PATH_MAX_LEN = 4096;
constexpr uint64_t NONE = ~0ull;

// Where the frame at ring index `at` belongs: after a late callback (late),
// where the clock put it (`clock`, seen at `t_us`, with `pushed` frames
// pushed before it) unless the output caught up; then `skip` frames of
// silence for frames dropped after that.
struct mark {
    uint64_t at = 0;
    uint64_t skip = 0;
    bool late = false;
    uint64_t clock = 0;
    int64_t t_us = 0;
    uint64_t pushed = 0;
};

struct recorder {
    uint32_t rate = 0;
    int64_t t0 = 0;
    uint64_t file_frames = 0; // what one file holds
    char path[PATH_MAX_LEN] = {};
    // The ring: the audio thread writes frames at w, the writer reads at r.
    int16_t ring[RING_FRAMES * 2];
    std::atomic<uint64_t> w{0}, r{0};
    mark marks[MARKS];
    std::atomic<uint64_t> mw{0}, mr{0};
    // Audio thread only: the mark the next frames need, if any.
    mark pending;
    bool started = false;
    std::atomic<uint64_t> pushed{0}; // frames pushed, kept or dropped
    std::atomic<int64_t> last_push_us{0};
    std::atomic<uint64_t> dropped{0}; // frames the ring had no room for
    // Writer only (and record_open, record_close around it).
    int fd = -1;
    unsigned part = 0;         // 0 the file named, n its n-th follower
    bool ended = false;        // a follower could not be made: nothing more is written
    uint64_t pos = 0;          // timeline frames behind the writer: written, silent or lost
    uint64_t idle_from = NONE; // where the silence added while no callbacks came began
    uint64_t base = 0;         // the timeline frame at the file's start
    uint64_t extent = 0;       // frames the file's length covers
    uint64_t head_frames = ~0ull;
    uint64_t lost = 0;         // frames the file did not take
    std::thread th;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
};

// Made once, at start-up, and never freed: the audio thread may push to it
// until the process ends, and no destructor of a running thread's state
// runs at exit.
recorder *rec = nullptr;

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

// The name of file n of the recording: "F.wav", then "F.1.wav", "F.2.wav"
// ...; a name without ".wav" gets the number at its end. False when it
// does not fit.
bool part_name(char (&out)[PATH_MAX_LEN], const char *path, unsigned n) {
    if (n == 0) return std::snprintf(out, sizeof out, "%s", path) < static_cast<int>(sizeof out);
    const size_t len = std::strlen(path);
    const bool wav = len > 4 && strcasecmp(path + len - 4, ".wav") == 0;
    const int stem = static_cast<int>(wav ? len - 4 : len);
    return std::snprintf(out, sizeof out, "%.*s.%u%s", stem, path, n, wav ? path + stem : "") <
           static_cast<int>(sizeof out);
}

// The file's length and header cover the timeline up to the writer.
void settle() {
    recorder &R = *rec;
    if (R.fd < 0) return;
    const uint64_t have = R.pos - R.base;
    if (R.extent < have && ftruncate(R.fd, static_cast<off_t>(HEAD + have * FRAME_BYTES)) == 0) R.extent = have;
    if (R.extent != R.head_frames) {
        uint8_t h[HEAD];
        header(h, R.rate, R.extent);
        if (pwrite(R.fd, h, HEAD, 0) == HEAD) R.head_frames = R.extent;
    }
}

// The file is full: the recording goes on in the next one, said once.
void next_file() {
    recorder &R = *rec;
    settle();
    if (R.fd >= 0) close(R.fd);
    R.fd = -1;
    R.base += R.file_frames;
    R.extent = 0;
    R.head_frames = ~0ull;
    if (R.ended) return;
    char full[PATH_MAX_LEN], next[PATH_MAX_LEN];
    part_name(full, R.path, R.part);
    R.part++;
    // The time a file holds as h:mm:ss.s, tenths cut.
    const uint64_t tenths = R.file_frames * 10 / R.rate;
    const unsigned h = static_cast<unsigned>(tenths / 36000), m = static_cast<unsigned>(tenths / 600 % 60);
    const double sec = static_cast<double>(tenths % 600) / 10;
    if (!part_name(next, R.path, R.part)) {
        errno = ENAMETOOLONG;
    } else {
        R.fd = rk6::open_user_file(next, 0644);
        if (R.fd >= 0) {
            std::fprintf(stderr, "rk6d: %s is full (%u:%02u:%04.1f, the most a WAV file holds); the recording goes on in %s\n",
                         full, h, m, sec, next);
            settle();
            return;
        }
    }
    std::fprintf(stderr, "rk6d: %s is full (%u:%02u:%04.1f, the most a WAV file holds) and the recording cannot go on in %s: %s; it stops\n",
                 full, h, m, sec, next, std::strerror(errno));
    R.ended = true;
}

// Frames at the writer's place; what the file does not take stays a hole
// (silence) and is counted as lost.
void put(const int16_t *p, uint64_t frames) {
    recorder &R = *rec;
    while (frames) {
        if (R.pos - R.base >= R.file_frames) next_file();
        const uint64_t at = R.pos - R.base;
        const uint64_t n = std::min(frames, R.file_frames - at);
        const auto *b = reinterpret_cast<const uint8_t *>(p);
        const size_t len = n * FRAME_BYTES;
        size_t done = 0;
        while (R.fd >= 0 && done < len) {
            const ssize_t k = pwrite(R.fd, b + done, len - done, static_cast<off_t>(HEAD + at * FRAME_BYTES + done));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            done += static_cast<size_t>(k);
        }
        // A short write stops at a block of the disk, and those fall on
        // frames (the header and the blocks are multiples of 4 bytes).
        const uint64_t whole = done / FRAME_BYTES;
        R.extent = std::max(R.extent, at + whole);
        R.lost += n - whole;
        R.pos += n;
        R.idle_from = NONE;
        p += n * 2;
        frames -= n;
    }
}

// Silence up to timeline frame `to`: nothing written, the length grows at
// the next settle.
void silence_to(uint64_t to) {
    recorder &R = *rec;
    while (R.pos < to) {
        if (R.pos - R.base >= R.file_frames) next_file();
        R.pos = std::min(to, R.base + R.file_frames);
    }
}

// Places the frames of a late callback: where the clock put them, less
// what the output delivered beyond the clock's pace after them when that is
// half of the lag or more (it caught up on the time it missed: nothing was
// lost). A started output's first burst (filling its buffer) is far less
// than that and leaves the jump whole. Silence the writer added meanwhile
// because no callbacks came (the whole process stopped, say) holds nothing
// yet, so the frames may go back into it.
void place_late(const mark &k) {
    recorder &R = *rec;
    const uint64_t from = R.idle_from != NONE && R.idle_from >= R.base ? R.idle_from : R.pos;
    R.idle_from = NONE;
    uint64_t to = from;
    if (k.clock > from) {
        const uint64_t lag = k.clock - from;
        const uint64_t since = static_cast<uint64_t>(now_us() - k.t_us) * R.rate / 1000000;
        const uint64_t pushed = R.pushed.load(std::memory_order_acquire) - k.pushed;
        const uint64_t extra = pushed > since ? pushed - since : 0;
        to = from + (extra >= lag / 2 ? (extra >= lag ? 0 : lag - extra) : lag);
    }
    if (to < R.pos)
        R.pos = to;
    else
        silence_to(to);
}

// One pass: the ring's frames in order with the silences the marks ask
// for, then silence up to the clock when no callbacks come, then the length
// and the header.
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
                if (k.late && !last && now_us() - k.t_us < DECIDE_US) break; // judged at a later pass
                if (k.late) place_late(k);
                silence_to(R.pos + k.skip);
                R.mr.store(mr + 1, std::memory_order_release);
                continue;
            }
            end = std::min(end, k.at);
        }
        const uint64_t i = r % RING_FRAMES;
        const uint64_t n = std::min<uint64_t>(end - r, RING_FRAMES - i);
        put(R.ring + i * 2, n);
        r += n;
        R.r.store(r, std::memory_order_release);
    }
    const int64_t now = now_us();
    if (!last && r == w && now - R.last_push_us.load(std::memory_order_relaxed) > IDLE_LAG_US &&
        now - R.t0 > IDLE_LAG_US) {
        if (R.idle_from == NONE) R.idle_from = R.pos;
        silence_to(frames_at(now - IDLE_LAG_US));
    }
    settle();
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

bool record_open(const char *path, uint32_t rate, uint64_t file_frames) {
    if (rec) {
        errno = EBUSY;
        return false;
    }
    if (std::strlen(path) >= PATH_MAX_LEN) {
        errno = ENAMETOOLONG;
        return false;
    }
    const int fd = rk6::open_user_file(path, 0644);
    if (fd < 0) return false;
    auto *R = new recorder;
    std::memcpy(R->path, path, std::strlen(path) + 1);
    R->fd = fd;
    R->rate = rate;
    R->file_frames = std::max<uint64_t>(1, std::min(file_frames, RECORD_WAV_FRAMES));
    R->t0 = now_us();
    R->last_push_us = R->t0;
    rec = R;
    settle(); // the header, for a file with nothing in it yet
    try {
        R->th = std::thread(run_writer);
    } catch (const std::system_error &e) {
        close(R->fd);
        R->fd = -1;
        R->ended = true;
        errno = e.code().value();
        return false;
    }
    return true;
}

void record_push(const int16_t *frames, uint32_t n) {
    if (!rec || !n) return;
    recorder &R = *rec;
    const int64_t now = now_us();
    const int64_t prev = R.last_push_us.load(std::memory_order_relaxed);
    R.last_push_us.store(now, std::memory_order_relaxed);
    const uint64_t w = R.w.load(std::memory_order_relaxed);
    const uint64_t pushed = R.pushed.load(std::memory_order_relaxed);
    // After a pause, or at the first callback, these frames belong where
    // the clock says; the clock's place covers frames dropped before them.
    if ((!R.started || now - prev > LATE_US) && !R.pending.late)
        R.pending = {0, 0, true, frames_at(now), now, pushed};
    R.started = true;
    const uint64_t room = RING_FRAMES - (w - R.r.load(std::memory_order_acquire));
    const bool marked = R.pending.late || R.pending.skip;
    const uint64_t mw = R.mw.load(std::memory_order_relaxed);
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, room));
    // The writer must learn the place before it reads the frames; with no
    // room for the mark, they are dropped too, and a later callback tries.
    if (marked && mw - R.mr.load(std::memory_order_acquire) >= MARKS) k = 0;
    if (marked && k) {
        R.pending.at = w;
        R.marks[mw % MARKS] = R.pending;
        R.mw.store(mw + 1, std::memory_order_release);
        R.pending = {};
    }
    for (uint32_t done = 0; done < k;) {
        const uint64_t i = (w + done) % RING_FRAMES;
        const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(k - done, RING_FRAMES - i));
        std::memcpy(R.ring + i * 2, frames + done * 2, part * FRAME_BYTES);
        done += part;
    }
    R.w.store(w + k, std::memory_order_release);
    if (k < n) {
        R.pending.skip += n - k;
        R.dropped.fetch_add(n - k, std::memory_order_relaxed);
    }
    R.pushed.store(pushed + n, std::memory_order_release);
}

void record_close() {
    if (!rec || !rec->th.joinable()) return;
    {
        std::lock_guard<std::mutex> g(rec->m);
        rec->stop = true;
    }
    rec->cv.notify_all();
    rec->th.join();
    pass(true);
    silence_to(frames_at(now_us())); // the file ends at the clock's time
    settle();                        // and its header says so
    if (rec->fd >= 0) close(rec->fd);
    rec->fd = -1;
    const uint64_t dropped = rec->dropped.load() + rec->lost;
    if (rk6d_verbose)
        std::fprintf(stderr, "rk6d: recorded %.1f s, %llu frames dropped\n",
                     static_cast<double>(rec->pos) / rec->rate, static_cast<unsigned long long>(dropped));
}
