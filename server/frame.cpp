// The frame tick and the deferred replies. The grid is absolute: the next
// tick is one period after the last one, also across periods in which the
// tick was not armed, so vsync replies keep their phase however long the
// server slept. A tick that runs late because the loop was held up
// resynchronises instead of running the missed ticks back to back.
#include "frame.h"

#include "device/kbd_decode.h"
#include "clients.h"
#include "disphw.h"
#include "keyboard.h"
#include "keychan.h"
#include "presenter.h"
#include "snapshot.h"
#include "sndhw.h"

namespace {

// PCM space frees on the audio thread, which does not wake the loop.
constexpr int64_t PCM_CHECK_US = 2000;

bool tick_needed() {
    if (srv.picture_changed || kbd_repeating()) return true;
    for (const auto &c : srv.clients)
        if (c.fd >= 0 && (c.vsync_wait || c.shot_wait == 1)) return true;
    return false;
}

void need_tick() {
    if (srv.tick.armed) return;
    const int64_t now = now_us(), period = frame_period();
    if (srv.next_tick <= now) {
        // Grid points passed while nobody needed the tick.
        const int64_t missed = (now - srv.next_tick) / period + 1;
        srv.next_tick += missed * period;
        srv.frames += static_cast<unsigned long>(missed);
    }
    ev_arm(srv.tick, srv.next_tick);
}

void arm_deadline() {
    bool any = false;
    int64_t first = 0;
    for (const auto &c : srv.clients)
        if (c.fd >= 0 && c.vsync_wait == 2 && (!any || c.vsync_deadline < first)) {
            first = c.vsync_deadline;
            any = true;
        }
    if (any)
        ev_arm(srv.vsync_deadline, first);
    else
        ev_disarm(srv.vsync_deadline);
}

void on_tick(int64_t now, void *) {
    srv.frames++;
    // The grid moves first: a client answered below may wait again at once.
    const int64_t period = frame_period();
    srv.next_tick += period;
    if (srv.next_tick < now) srv.next_tick = now + period;
    keyboard_tick();
    key_flush();
    // Pictures first: the clients waiting for this tick have finished their
    // frames, and none has been told to draw the next.
    snapshot_boundary(true);
    for (auto &c : srv.clients) {
        if (c.fd < 0 || !c.vsync_wait) continue;
        const int32_t ret = c.vsync_wait == 2 ? 1 : 0;
        c.vsync_wait = 0;
        c.vsync_frame = srv.frames;
        reply_deferred(c, ret);
    }
    if (srv.picture_changed && !srv.headless) presenter_wake();
    srv.picture_changed = false;
    if (tick_needed()) need_tick();
}

// A timed wait whose deadline passed before the tick is answered 0; one
// whose deadline passes together with an overdue tick is the tick's.
void on_deadline(int64_t now, void *) {
    for (auto &c : srv.clients)
        if (c.fd >= 0 && c.vsync_wait == 2 && c.vsync_deadline <= now && now < srv.next_tick) {
            c.vsync_wait = 0;
            c.vsync_frame = srv.frames;
            reply_deferred(c, 0);
        }
    arm_deadline();
}

void on_pcm_check(int64_t now, void *) {
    bool more = false;
    for (auto &c : srv.clients) {
        if (c.fd < 0 || !c.pcm_wait) continue;
        if (sndhw_pcm_ready(c.tok, c.pcm_mark)) {
            c.pcm_wait = 0;
            reply_deferred(c, 0);
        } else {
            more = true;
        }
    }
    if (more && !srv.pcm_check.armed) ev_arm(srv.pcm_check, now + PCM_CHECK_US);
}

void on_audio_idle(int64_t now, void *) {
    if (const int64_t next = sndhw_idle_check(now)) ev_arm(srv.audio_idle, next);
}

} // namespace

int64_t frame_period() { return disphw_raster() == 1 ? 14272 : 16800; }

bool frame_start() {
    srv.tick = {on_tick, nullptr};
    srv.vsync_deadline = {on_deadline, nullptr};
    srv.pcm_check = {on_pcm_check, nullptr};
    srv.audio_idle = {on_audio_idle, nullptr};
    for (ev_timer *t : {&srv.tick, &srv.vsync_deadline, &srv.pcm_check, &srv.audio_idle})
        if (!ev_timer_add(srv.loop, *t)) return false;
    const int64_t now = now_us();
    srv.next_tick = now + frame_period();
    on_audio_idle(now, nullptr);
    return true;
}

void frame_picture_changed() {
    if (srv.headless) return;
    presenter_mark_dirty();
    srv.picture_changed = true;
    need_tick();
}

void frame_keys_changed() {
    if (kbd_repeating()) need_tick();
}

// The idle check restarts from now: one armed for later, when the device
// had been idle, would stop it late.
void frame_sound_started() {
    sndhw_wake();
    on_audio_idle(now_us(), nullptr);
}

void frame_deferred(client &c, int32_t ret) {
    if (c.shot_wait == 1) need_tick();
    if (c.vsync_wait) {
        // A program that asks for vsync has finished drawing its frame.
        snapshot_boundary(false);
        need_tick();
        presenter_frame_done();
        if (c.vsync_wait == 2) {
            c.vsync_deadline = now_us() + ret;
            arm_deadline();
        }
    }
    // Checked at the end of this pass, as the space may be there already.
    if (c.pcm_wait && !srv.pcm_check.armed) ev_arm(srv.pcm_check, now_us());
}
