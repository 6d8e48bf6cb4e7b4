// Presenter thread: keeps the window in step with display memory.
//
// The main thread marks the display dirty after requests. A client that asks
// for vsync has finished its frame: when the picture changed since the last
// present, the thread is woken at once to show it, so a finished frame does
// not wait for the next tick. The tick wakes the thread for what is left
// (programs that never ask for vsync); when an early present already took
// the picture, it wakes nobody. A window that takes a frame only when its
// compositor asks gets, when it asks, the newest finished picture. The thread expands display memory into its own picture
// under rk6d_display_lock and shows that picture with the lock released, so
// a slow window system never holds up a request. In between it sleeps on the
// display connection and its wake descriptor: window events (host key
// presses among them) wake it, and it tells the main loop through its wake
// pipe when keyboard events are waiting. Idle, it costs nothing; so does a
// window that takes no frames (hidden).
#include "presenter.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "keyboard.h"
#include "present.h"
#include "rk6d.h"
#include "window.h"

namespace {

pthread_t thr;
bool running = false;

int wake_ev = -1; // eventfd: a frame tick or a stop; kept across restarts
std::atomic<bool> stop_req{false};

// Set by the main thread after a request, cleared by the presenter before it
// takes the display lock: a mark made while a frame is built is never lost.
std::atomic<int> dirty{1};
int wake_fd = -1;

uint32_t *frame = nullptr; // the presenter's picture; only grows
size_t frame_cap = 0;      // in pixels
int last_w = 0, last_h = 0;   // the window's size
int last_rw = 0, last_rh = 0; // the raster the window was last given in frame
char last_title[64];

std::atomic<uint64_t> presents{0}, present_us{0}, pumps{0};

// Early presents, main thread only: at most EARLY_PER_SPAN in any span of
// EARLY_SPAN_US (about a frame), so several clients each get their finished
// frame shown at once, while a client that spins on short timed vsync waits
// cannot keep the thread presenting; past the budget the tick shows it.
constexpr uint64_t EARLY_SPAN_US = 14000;
constexpr int EARLY_PER_SPAN = 4;
uint64_t early_span_start = 0;
int early_in_span = 0;

// When the oldest finished frame not yet shown was finished (a vsync
// request), 0 for none; and how long finished frames waited until their
// picture was handed to the window, in bins of FINISH_BIN_US, the last bin
// holding every longer wait.
std::atomic<uint64_t> finished_at{0};
constexpr uint64_t FINISH_BIN_US = 50;
std::array<std::atomic<uint32_t>, 2000> finish_bins{};

uint64_t mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void poke() {
    const uint64_t one = 1;
    ssize_t n = write(wake_ev, &one, sizeof one);
    (void)n;
}

// Sleeps until the main thread wakes us or window events arrive; true when
// the main thread woke us (a frame tick or a stop).
bool wait_for_work() {
    const win_layer &win = win_active();
    if (!win.pending()) {
        pollfd pf[2] = {{wake_ev, POLLIN, 0}, {win.fd(), POLLIN, 0}};
        while (poll(pf, pf[1].fd >= 0 ? 2 : 1, -1) < 0 && errno == EINTR) {
        }
    }
    uint64_t ticks = 0;
    return read(wake_ev, &ticks, sizeof ticks) == sizeof ticks;
}

// The picture last built from display memory, until the window has it.
struct built_picture {
    int w = 0, h = 0;   // the window's size for the picture: the scaled picture's
    int rw = 0, rh = 0; // the raster's: what goes to the display server, which scales it
    char title[64] = "";
    uint64_t asked = 0;    // when the oldest finished frame in it was finished; 0 none
    uint64_t build_us = 0; // its expansion
};
built_picture built;
// The picture was built when a client finished its frame while the window
// took none (a compositor that has not asked for the next): the window's
// next frame shows it, not a later picture that may be half drawn.
bool captured = false;
// A client finished a frame since the last present (set with the wake).
std::atomic<bool> finish_req{false};

// Expands display memory into frame; false when there is nothing to show
// (no raster, or no memory for it: the next mark tries again). A capture
// rewrites frame while the window still holds it (a window may read it
// again before its next present), so it is made only at the raster size
// the window was given; a picture of another size waits for that present.
bool build(bool capture = false) {
    const uint64_t t0 = mono_us();
    // Taken before the dirty mark: a frame finished from here on waits for
    // the next present, and is counted there.
    const uint64_t asked = finished_at.exchange(0);
    finish_req = false;
    dirty = 0;
    std::lock_guard<std::mutex> g(rk6d_display_lock);
    int rw = 0, rh = 0;
    present_raster_size(&rw, &rh);
    if (capture && (rw != last_rw || rh != last_rh)) {
        uint64_t none = 0;
        finished_at.compare_exchange_strong(none, asked);
        dirty = 1;
        return false;
    }
    built.asked = asked;
    built.rw = rw;
    built.rh = rh;
    present_size(&built.w, &built.h);
    if (built.w <= 0 || built.h <= 0 || built.rw <= 0 || built.rh <= 0) return false;
    const size_t need = static_cast<size_t>(built.rw) * static_cast<size_t>(built.rh);
    if (frame_cap < need) {
        auto *bigger = static_cast<uint32_t *>(std::realloc(frame, need * sizeof *frame));
        if (!bigger) return false;
        frame = bigger;
        frame_cap = need;
    }
    present_raster(frame);
    std::snprintf(built.title, sizeof built.title, "%s", present_mode_name());
    built.build_us = mono_us() - t0;
    return true;
}

// Shows the picture: the one captured for the window, else one built now.
// -1 when the window is gone or cannot be opened; 0 otherwise, also when
// the frame had to be dropped.
int present_once() {
    const win_layer &win = win_active();
    if (!captured && !build()) return 0;
    captured = false;
    const uint64_t t0 = mono_us();
    uint64_t opening = 0; // making a window is not part of showing a frame
    if (built.w != last_w || built.h != last_h) {
        const uint64_t t = mono_us();
        if (win.open(built.w, built.h) < 0) return -1;
        opening = mono_us() - t;
        last_w = built.w;
        last_h = built.h;
        last_title[0] = '\0'; // the new window gets its title
    }
    if (std::strcmp(built.title, last_title) != 0) {
        win.title(built.title);
        std::memcpy(last_title, built.title, sizeof built.title);
    }
    if (win.present(frame, built.rw, built.rh) < 0) return -1;
    last_rw = built.rw;
    last_rh = built.rh;
    const uint64_t t1 = mono_us();
    presents.fetch_add(1, std::memory_order_relaxed);
    present_us.fetch_add(built.build_us + (t1 - t0 - opening), std::memory_order_relaxed);
    if (built.asked) {
        const uint64_t bin = std::min<uint64_t>((t1 - built.asked) / FINISH_BIN_US, finish_bins.size() - 1);
        finish_bins[bin].fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

void *run(void *) {
    const win_layer &win = win_active();
    // A new thread starts without a window: the first frame opens one.
    last_w = last_h = last_rw = last_rh = 0;
    last_title[0] = '\0';
    dirty = 1;
    captured = false;
    bool woken = true;
    bool held = false; // a frame waits for the window to take one
    for (;;) {
        if (stop_req) {
            win.close();
            return nullptr;
        }
        // A window that does not take a frame now (a compositor that has
        // not asked for the next, or hides the window) is sent nothing: the
        // frame waits, and the window's next event shows the latest; a frame
        // a client finished meanwhile is expanded then (captured), so that
        // it, and not a later half-drawn one, is what the window shows.
        const bool due = (dirty || captured) && (woken || held);
        held = due && !win.ready();
        if (due && !held) {
            if (present_once() < 0) break;
        } else {
            if (held && dirty && finish_req.exchange(false)) captured = build(true);
            if (win.pump() < 0) break;
            pumps.fetch_add(1, std::memory_order_relaxed);
        }
        if (keyboard_pending() && wake_fd >= 0) {
            // The pipe is non-blocking; a full pipe already wakes the loop.
            ssize_t n = write(wake_fd, "k", 1);
            (void)n;
        }
        // A held frame the window now takes goes at once.
        woken = held && win.ready() ? false : wait_for_work();
    }
    // The window is gone (the layer has released it) or could not be opened.
    rk6d_window_closed();
    return nullptr;
}

} // namespace

int presenter_start(int wake_write_fd) {
    if (running) return 0;
    wake_fd = wake_write_fd;
    if (wake_ev < 0) wake_ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ev < 0) return -1;
    uint64_t stale;
    while (read(wake_ev, &stale, sizeof stale) == sizeof stale) {
    }
    stop_req = false;
    // The window's connection is opened on the thread; the environment it
    // needs is set here, before the thread exists.
    win_use_builtin_input_method();
    // The server's signals interrupt the main loop's poll, not this thread's wait.
    sigset_t old;
    rk6d_block_loop_signals(&old);
    const int rc = pthread_create(&thr, nullptr, run, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) return -1;
    running = true;
    return 0;
}

void presenter_mark_dirty() { dirty = 1; }

void presenter_wake() {
    if (running && dirty) poke();
}

void presenter_frame_done() {
    if (!running || !dirty) return;
    const uint64_t now = mono_us();
    uint64_t none = 0;
    finished_at.compare_exchange_strong(none, now);
    finish_req = true;
    if (now - early_span_start >= EARLY_SPAN_US) {
        early_span_start = now;
        early_in_span = 0;
    }
    if (early_in_span >= EARLY_PER_SPAN) return;
    early_in_span++;
    poke();
}

bool presenter_stop(int limit_ms) {
    if (!running) return true;
    stop_req = true;
    poke();
    if (limit_ms < 0) {
        pthread_join(thr, nullptr);
    } else {
        // An X server that has stopped answering holds the thread in a
        // round trip; it is then left behind, for the process to end.
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += limit_ms / 1000;
        until.tv_nsec += static_cast<long>(limit_ms % 1000) * 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        if (pthread_timedjoin_np(thr, nullptr, &until) != 0) return false;
    }
    running = false;
    return true;
}

uint64_t presenter_stats(uint64_t *us, uint64_t *idle_pumps) {
    if (us) *us = present_us.load(std::memory_order_relaxed);
    if (idle_pumps) *idle_pumps = pumps.load(std::memory_order_relaxed);
    return presents.load(std::memory_order_relaxed);
}

uint64_t presenter_finish_median_us() {
    uint64_t total = 0;
    for (const auto &b : finish_bins) total += b.load(std::memory_order_relaxed);
    if (total == 0) return 0;
    uint64_t seen = 0;
    for (size_t i = 0; i < finish_bins.size(); i++) {
        seen += finish_bins[i].load(std::memory_order_relaxed);
        if (2 * seen >= total) return i * FINISH_BIN_US + FINISH_BIN_US / 2;
    }
    return 0;
}
