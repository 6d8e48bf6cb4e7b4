// A small event loop: descriptors with a callback each and one-shot timers,
// served by one ppoll whose time-out comes from the nearest armed timer.
// With no timer armed the loop sleeps until a descriptor is ready. It knows
// nothing of what the events mean. Main thread only.
#pragma once
#include <cstdint>

inline constexpr int EV_MAX_FDS = 40;
inline constexpr int EV_MAX_TIMERS = 8;

using ev_io_fn = void (*)(int fd, short revents, void *arg);
using ev_timer_fn = void (*)(int64_t now_us, void *arg);

struct ev_timer {
    ev_timer_fn fn = nullptr;
    void *arg = nullptr;
    int64_t when = 0; // monotonic microseconds
    bool armed = false;
};

struct ev_io {
    int fd = -1; // -1: free entry
    short events = 0;
    uint32_t gen = 0; // tells a re-used entry from the one a poll result belongs to
    ev_io_fn fn = nullptr;
    void *arg = nullptr;
};

struct ev_loop {
    ev_io io[EV_MAX_FDS];
    ev_timer *timers[EV_MAX_TIMERS] = {};
    int ntimers = 0;
    uint32_t gen = 0;
};

// Watches fd for events (POLLIN, POLLOUT; hang-up and errors always) and
// calls fn with what was reported. Descriptors are served in table order;
// a late one goes after every other of the same pass. false when the table
// is full.
bool ev_watch(ev_loop &l, int fd, short events, ev_io_fn fn, void *arg, bool late = false);
// Changes the events watched on fd.
void ev_events(ev_loop &l, int fd, short events);
// Stops watching fd; a result of the current pass for it is dropped.
void ev_unwatch(ev_loop &l, int fd);

// Registers a timer (unarmed); false when the table is full.
bool ev_timer_add(ev_loop &l, ev_timer &t);
// The timer fires once, at the first pass at or after when.
inline void ev_arm(ev_timer &t, int64_t when) {
    t.when = when;
    t.armed = true;
}
inline void ev_disarm(ev_timer &t) { t.armed = false; }

// One pass: waits for a descriptor or the nearest timer, calls the
// descriptors' callbacks in table order, then the timers that are due.
// 0, or -1 when the wait failed other than by a signal (errno says why).
int ev_run_once(ev_loop &l, int64_t (*clock_us)());
