// Takes the picture under the display lock; replies and files are made from
// it after.
#include "snapshot.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "clients.h"
#include "picture_file.h"
#include "present.h"
#include "rk6d.h"

namespace {

// The last picture taken, while a client or the writer holds it: an equal
// one taken later is this one again.
std::weak_ptr<const shot_picture> last_taken;
// The frame period (srv.frames) whose picture the waiting clients got.
unsigned long taken_frame = ULONG_MAX;

bool same_picture(const shot_picture &a, const shot_picture &b) {
    return a.w == b.w && a.h == b.h && a.raster_w == b.raster_w && a.raster_h == b.raster_h &&
           a.scale == b.scale &&
           std::memcmp(a.rgb.get(), b.rgb.get(),
                       static_cast<size_t>(a.raster_w) * static_cast<size_t>(a.raster_h) * 3) == 0;
}

// The piece of c's picture from row first on, as the reply: the most whole
// rows one reply carries. The picture goes with its last row.
void send_piece(client &c, uint32_t first) {
    if (!c.shot || first >= static_cast<uint32_t>(c.shot->h)) {
        send_reply(c, -1, EINVAL, nullptr, 0);
        return;
    }
    const shot_picture &p = *c.shot;
    const size_t row = static_cast<size_t>(p.w) * 3;
    const uint32_t rows = std::min<uint32_t>(static_cast<uint32_t>((RK6_MAX_PAYLOAD - sizeof(rk6_shot)) / row),
                                             static_cast<uint32_t>(p.h) - first);
    const size_t len = sizeof(rk6_shot) + row * rows;
    auto *data = static_cast<uint8_t *>(std::malloc(len));
    if (!data) {
        send_reply(c, -1, ENOMEM, nullptr, 0);
        return;
    }
    const rk6_shot head{static_cast<uint32_t>(p.w), static_cast<uint32_t>(p.h), first, rows};
    std::memcpy(data, &head, sizeof head);
    snapshot_rows(p, first, rows, data + sizeof head);
    if (first + rows == static_cast<uint32_t>(p.h)) c.shot.reset();
    send_reply(c, static_cast<int32_t>(rows), 0, data, static_cast<uint32_t>(len));
    std::free(data);
}

// The snapshot writer: one thread, started with the first snapshot, that
// writes the newest picture handed to it. Only `next`, `path` and the flags
// are shared, under the mutex. Pictures are numbered as they are asked for;
// `written` is the number of the last one in its file (or failed), and the
// one of a picture dropped for a newer is passed with the newer. The thread
// counts it up and then wakes the loop through `done_fd`.
struct snapshot_writer {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<const shot_picture> next; // not yet started
    uint64_t next_seq = 0;
    std::string path;
    bool busy = false, stop = false;
    bool closing = false; // the server is going: `next` is left to snapshot_finish
    uint64_t asked = 0;   // main thread only
    std::atomic<uint64_t> written{0};
    int done_fd = -1;
    // Made once and not destroyed at exit: a std::exit while it runs must
    // not end in std::terminate.
    std::thread *thr = nullptr;
};
snapshot_writer &writer() {
    static auto *w = new snapshot_writer;
    return *w;
}

void write_file(const std::string &path, const shot_picture &p) {
    const size_t n = static_cast<size_t>(p.w) * static_cast<size_t>(p.h);
    std::unique_ptr<uint32_t[]> px(new (std::nothrow) uint32_t[n]);
    if (!px) return;
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[static_cast<size_t>(p.w) * 3]);
    if (!row) return;
    for (int y = 0; y < p.h; y++) {
        snapshot_rows(p, static_cast<uint32_t>(y), 1, row.get());
        uint32_t *d = px.get() + static_cast<size_t>(y) * static_cast<size_t>(p.w);
        picture_pixel_row(row.get(), p.w, d);
    }
    // PNG or PPM by the name's ending, written whole under a new name and
    // renamed over the old picture: a reader sees the old or the new one,
    // and a link or another user's file at the name is never written through.
    if (!picture_write(path.c_str(), px.get(), p.w, p.h)) {
        if (rk6d_verbose)
            std::fprintf(stderr, "rk6d: snapshot not written to %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    if (rk6d_verbose) std::fprintf(stderr, "rk6d: snapshot %dx%d -> %s\n", p.w, p.h, path.c_str());
}

void run_writer() {
    snapshot_writer &w = writer();
    std::unique_lock<std::mutex> l(w.m);
    for (;;) {
        w.cv.wait(l, [&] { return (w.next && !w.closing) || w.stop; });
        if (w.stop) return;
        const std::shared_ptr<const shot_picture> p = std::move(w.next);
        const uint64_t seq = w.next_seq;
        const std::string path = w.path;
        w.busy = true;
        l.unlock();
        write_file(path, *p);
        w.written = seq;
        const uint64_t one = 1;
        ssize_t n = write(w.done_fd, &one, sizeof one);
        (void)n; // a full counter has woken the loop already
        l.lock();
        w.busy = false;
        w.cv.notify_all();
    }
}

// The clients that came while pictures were being written wait for them:
// whatever they do comes after the picture of every client that went
// before, as when the file was written on the loop.
void on_written(int fd, short, void *) {
    uint64_t n;
    ssize_t r = read(fd, &n, sizeof n);
    (void)r;
    const uint64_t done = writer().written;
    for (client &c : srv.clients)
        if (c.fd >= 0 && c.snap_seq && c.snap_seq <= done) {
            c.snap_seq = 0;
            client_resume(c);
        }
}

// The thread keeps the server's signals off it, so that they interrupt the
// loop's poll. False when it cannot be started.
bool start_writer(snapshot_writer &w) {
    w.done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w.done_fd < 0) return false;
    if (!ev_watch(srv.loop, w.done_fd, POLLIN, on_written, nullptr)) {
        close(w.done_fd);
        w.done_fd = -1;
        return false;
    }
    sigset_t old;
    rk6d_block_loop_signals(&old);
    try {
        w.thr = new std::thread(run_writer);
    } catch (...) {
        w.thr = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!w.thr) {
        ev_unwatch(srv.loop, w.done_fd);
        close(w.done_fd);
        w.done_fd = -1;
    }
    return w.thr != nullptr;
}

} // namespace

std::shared_ptr<const shot_picture> snapshot_take() {
    auto p = std::make_shared<shot_picture>();
    std::unique_ptr<uint32_t[]> px;
    {
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        present_size(&p->w, &p->h);
        present_raster_size(&p->raster_w, &p->raster_h);
        if (p->w <= 0 || p->h <= 0) return nullptr;
        const bool scaled = p->raster_w > 0 && p->raster_h > 0 && p->w % p->raster_w == 0 &&
                            p->h % p->raster_h == 0 && p->w / p->raster_w == p->h / p->raster_h;
        if (scaled) {
            p->scale = p->w / p->raster_w;
        } else {
            p->raster_w = p->w;
            p->raster_h = p->h;
            p->scale = 1;
        }
        const size_t n = static_cast<size_t>(p->raster_w) * static_cast<size_t>(p->raster_h);
        px.reset(new (std::nothrow) uint32_t[n]);
        if (!px) return nullptr;
        if (scaled)
            present_raster(px.get());
        else
            present_frame(px.get());
    }
    const size_t row = static_cast<size_t>(p->raster_w) * 3;
    p->rgb.reset(new (std::nothrow) uint8_t[row * static_cast<size_t>(p->raster_h)]);
    if (!p->rgb) return nullptr;
    for (int y = 0; y < p->raster_h; y++)
        picture_rgb_row(px.get() + static_cast<size_t>(y) * static_cast<size_t>(p->raster_w), p->raster_w,
                        p->rgb.get() + row * static_cast<size_t>(y));
    if (auto before = last_taken.lock(); before && same_picture(*before, *p)) return before;
    last_taken = p;
    return p;
}

void snapshot_rows(const shot_picture &p, uint32_t first, uint32_t rows, uint8_t *out) {
    const size_t row = static_cast<size_t>(p.w) * 3, raster_row = static_cast<size_t>(p.raster_w) * 3;
    const uint32_t s = static_cast<uint32_t>(p.scale);
    for (uint32_t i = 0; i < rows; i++) {
        const uint32_t y = first + i;
        uint8_t *d = out + row * i;
        if (i > 0 && y % s != 0) { // a row of the same raster line
            std::memcpy(d, d - row, row);
            continue;
        }
        const uint8_t *src = p.rgb.get() + raster_row * (y / s);
        if (s == 1) {
            std::memcpy(d, src, row);
            continue;
        }
        for (int x = 0; x < p.raster_w; x++, src += 3)
            for (uint32_t k = 0; k < s; k++, d += 3) {
                d[0] = src[0];
                d[1] = src[1];
                d[2] = src[2];
            }
    }
}

void snapshot_request(client &c, uint32_t first) {
    if (first != 0) return send_piece(c, first);
    c.shot.reset();
    c.shot_wait = 1;
    c.shot_frame = srv.frames;
}

void snapshot_boundary(bool tick) {
    bool waits[RK6D_MAX_CLIENTS] = {};
    bool any = false, overdue = false;
    for (int i = 0; i < RK6D_MAX_CLIENTS; i++) {
        const client &c = srv.clients[i];
        waits[i] = c.fd >= 0 && c.shot_wait == 1;
        any |= waits[i];
        overdue |= waits[i] && tick && srv.frames - c.shot_frame >= 2;
    }
    if (!any || (!tick && taken_frame == srv.frames)) return;
    // A program whose vsync wait ended at the last tick and that has not
    // asked again is drawing its frame: its request is the boundary. One
    // that has not asked for a whole period is taken as it is, and so is
    // any at the second tick after the picture was asked for, so that
    // programs drawing by turns keep no one waiting.
    if (!overdue)
        for (const client &c : srv.clients)
            if (c.fd >= 0 && !c.vsync_wait && c.vsync_frame && srv.frames - c.vsync_frame <= 1) return;
    taken_frame = srv.frames;
    const std::shared_ptr<const shot_picture> p = snapshot_take();
    // Only those that waited before the picture was taken: a client that
    // asks again while it is answered waits for the next boundary.
    for (int i = 0; i < RK6D_MAX_CLIENTS; i++) {
        client &c = srv.clients[i];
        if (!waits[i] || c.fd < 0 || c.shot_wait != 1) continue;
        c.shot_wait = 0;
        if (p) {
            c.shot = p;
            send_piece(c, 0);
        } else {
            send_reply(c, -1, ENOMEM, nullptr, 0);
        }
        if (c.fd >= 0) client_resume(c);
    }
}

void snapshot_write(const char *path) {
    const std::shared_ptr<const shot_picture> p = snapshot_take();
    if (!p) return;
    snapshot_writer &w = writer();
    {
        std::lock_guard<std::mutex> g(w.m);
        if (w.closing || w.thr || start_writer(w)) {
            w.next = p;
            w.next_seq = ++w.asked;
            w.path = path;
            w.cv.notify_all();
            return;
        }
    }
    write_file(path, *p); // no thread to be had: written here, as it always was
}

uint64_t snapshot_unwritten() {
    const snapshot_writer &w = writer();
    return w.written < w.asked ? w.asked : 0;
}

void snapshot_closing() {
    snapshot_writer &w = writer();
    std::lock_guard<std::mutex> g(w.m);
    w.closing = true;
}

void snapshot_finish() {
    snapshot_writer &w = writer();
    std::unique_lock<std::mutex> l(w.m);
    w.closing = true;
    w.cv.wait(l, [&] { return !w.busy; });
    const std::shared_ptr<const shot_picture> last = std::move(w.next);
    const std::string path = w.path;
    w.stop = true;
    w.cv.notify_all();
    l.unlock();
    if (w.thr) {
        w.thr->join();
        delete w.thr;
        w.thr = nullptr;
        ev_unwatch(srv.loop, w.done_fd);
        close(w.done_fd);
        w.done_fd = -1;
    }
    if (last) write_file(path, *last);
}
