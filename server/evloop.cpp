// One pass of the loop: a ppoll over the watched descriptors with the
// nearest timer's time-out, then the callbacks.
#include "evloop.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

bool ev_watch(ev_loop &l, int fd, short events, ev_io_fn fn, void *arg, bool late) {
    for (int k = 0; k < EV_MAX_FDS; k++) {
        // Late entries fill the table from the top, the others from the bottom: in an empty table
        // a late one gets slot 39, a normal one slot 0.
        ev_io &e = l.io[late ? EV_MAX_FDS - 1 - k : k];
        if (e.fd >= 0) continue;
        // The new number tells this entry from an earlier one, even if the system hands out the
        // same descriptor number again.
        e = ev_io{fd, events, ++l.gen, fn, arg};
        return true;
    }
    return false;
}

void ev_events(ev_loop &l, int fd, short events) {
    for (ev_io &e : l.io)
        if (e.fd == fd) e.events = events;
}

void ev_unwatch(ev_loop &l, int fd) {
    for (ev_io &e : l.io)
        if (e.fd == fd) e.fd = -1;
}

bool ev_timer_add(ev_loop &l, ev_timer &t) {
    if (l.ntimers >= EV_MAX_TIMERS) return false;
    // Only the pointer is kept, so the timer must outlive its use by the loop.
    l.timers[l.ntimers++] = &t;
    return true;
}

int ev_run_once(ev_loop &l, int64_t (*clock_us)()) {
    pollfd pfd[EV_MAX_FDS];
    int slot[EV_MAX_FDS];
    uint32_t gen[EV_MAX_FDS];
    nfds_t n = 0;
    for (int i = 0; i < EV_MAX_FDS; i++) {
        const ev_io &e = l.io[i];
        if (e.fd < 0) continue;
        pfd[n] = {e.fd, e.events, 0};
        slot[n] = i;
        gen[n++] = e.gen;
    }

    int64_t now = clock_us();
    const ev_timer *next = nullptr;
    for (int i = 0; i < l.ntimers; i++)
        if (l.timers[i]->armed && (!next || l.timers[i]->when < next->when)) next = l.timers[i];
    timespec ts{}, *timeout = nullptr; // no timer: sleep until a descriptor wakes us
    if (next) {
        // An overdue timer gives a zero time-out, so ppoll only polls. With 1500000 us left, ts
        // becomes 1 s and 500000000 ns.
        const int64_t left = next->when > now ? next->when - now : 0;
        ts.tv_sec = static_cast<time_t>(left / 1000000);
        ts.tv_nsec = static_cast<long>(left % 1000000) * 1000;
        timeout = &ts;
    }
    const int pr = ppoll(pfd, n, timeout, nullptr);
    // After a signal pr stays negative: the descriptor loop is skipped, but due timers still run.
    if (pr < 0 && errno != EINTR) return -1;

    for (nfds_t k = 0; pr > 0 && k < n; k++) {
        if (!pfd[k].revents) continue;
        const ev_io &e = l.io[slot[k]];
        // Closed (and perhaps re-used) by an earlier callback of this pass.
        if (e.fd != pfd[k].fd || e.gen != gen[k]) continue;
        e.fn(e.fd, pfd[k].revents, e.arg);
    }

    // Read again, since the wait and the callbacks took time.
    now = clock_us();
    for (int i = 0; i < l.ntimers; i++) {
        ev_timer &t = *l.timers[i];
        if (!t.armed || t.when > now) continue;
        // Disarmed before the call, so that the callback can arm its own timer again; that one is
        // looked at in the next pass.
        t.armed = false;
        t.fn(now, t.arg);
    }
    return 0;
}
