// Sound request handlers: payload checks, then the sound engines under the
// sound lock. The engines take the same (recursive) lock again inside.
#include <cerrno>

#include "../device/sound.h"
#include "dispatch.h"
#include "rk6proto.h"
#include "sndhw.h"

namespace {

// Holds the sound lock for a scope, so that the early error returns in the handlers release it
// too. Copying is forbidden because a copy would unlock a second time.
struct sound_locked {
    sound_locked() { sndhw_lock(); }
    ~sound_locked() { sndhw_unlock(); }
    sound_locked(const sound_locked &) = delete;
    sound_locked &operator=(const sound_locked &) = delete;
};

} // namespace

void req_sound(client &, uint32_t, const snd_cmd &cmd, payload, reply &r) {
    sound_locked g;
    // The casts keep the bits of signed fields, so -1 arrives as 65535; only amp is passed as it
    // stands. A refusal becomes EAGAIN, which tells the client to try again.
    if (sound_cmd(uint16_t(cmd.chan), cmd.amp, uint16_t(cmd.pitch), uint16_t(cmd.dur)) != 0) reply_error(r, EAGAIN);
}

void req_envelope(client &, uint32_t, const rk6w_envelope &env, payload, reply &) {
    sound_locked g;
    // The engine reads the record as raw bytes, so the layout of rk6w_envelope must not change on
    // its own.
    sound_envelope(reinterpret_cast<const uint8_t *>(&env));
}

void req_quiet(client &, uint32_t, const rk6_none &, payload, reply &) {
    sound_locked g;
    sound_quiet();
}

void req_pcmopen(client &c, uint32_t, const snd_pcm &pcm, payload, reply &r) {
    if (pcm.bits != RK6_PCM_BITS) return reply_error(r, EINVAL);
    sound_locked g;
    // The token ties the stream to this client; writes, closing and waiting pass the same one.
    const int res = sound_pcm_open(pcm.rate, pcm.channels, c.tok);
    if (res == -2)
        reply_error(r, EBUSY);
    else if (res != 0)
        reply_error(r, EINVAL);
}

void req_pcmwrite(client &c, uint32_t, const rk6_none &, payload samples, reply &r) {
    sound_locked g;
    const int n = sound_pcm_write(samples.data(), static_cast<uint32_t>(samples.size()), c.tok);
    if (n < 0) return reply_error(r, EINVAL);
    reply_value(r, n);
}

void req_pcmstat(client &, uint32_t, const rk6_none &, payload, reply &r) {
    uint32_t space, queued, underruns;
    {
        // The inner scope drops the lock before the reply is allocated.
        sound_locked g;
        sound_pcm_stat(&space, &queued, &underruns);
    }
    const snd_stat st{space, queued, underruns};
    reply_record(r, st);
}

void req_pcmclose(client &c, uint32_t, const rk6_none &, payload, reply &) {
    sound_locked g;
    sound_pcm_close(c.tok);
}

void req_pcmowner(client &, uint32_t, const rk6_none &, payload, reply &r) {
    uint16_t t;
    {
        sound_locked g;
        t = sound_pcm_owner();
    }
    // Token 0 means no owner and is answered with 0, without a process lookup.
    reply_value(r, t ? rk6d_tok_pid(t) : 0);
}

void req_mmcmd(client &c, uint32_t, const snd_mmcmd &mm, payload, reply &r) {
    sound_locked g;
    if (sound_mm_cmd(mm.op, mm.a, mm.b, mm.p1, mm.p2, mm.p3, c.tok) != 0) reply_error(r, EBUSY);
}

void req_mmstop(client &, uint32_t, const rk6_none &, payload, reply &) {
    sound_locked g;
    // Takes no token, so a stop from any client reaches the engine.
    sound_mm_stop();
}

// Answered now when the queue is already at or below arg; otherwise the event
// loop answers once sndhw_pcm_ready says the queue has drained that far.
void req_pcmwait(client &c, uint32_t arg, const rk6_none &, payload, reply &r) {
    uint32_t queued = 0;
    sound_locked g;
    if (sound_pcm_queued(c.tok, &queued) != 0) return reply_error(r, EINVAL);
    // With 4000 queued, a mark of 1000 defers the reply and a mark of 4000 is answered now. The
    // lock is held from reading the queue until the mark is stored.
    if (arg < queued) {
        c.pcm_wait = 1;
        c.pcm_mark = arg;
        r.defer = 1;
    }
}
