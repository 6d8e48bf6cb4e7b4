// Sound request rows: payload checks, then the sound engines under the sound
// lock. The engines take the same (recursive) lock again inside.
#include <cerrno>
#include <cstring>

#include "../device/sound.h"
#include "dispatch.h"
#include "rk6proto.h"
#include "sndhw.h"

namespace {

struct sound_locked {
    sound_locked() { sndhw_lock(); }
    ~sound_locked() { sndhw_unlock(); }
    sound_locked(const sound_locked &) = delete;
    sound_locked &operator=(const sound_locked &) = delete;
};

// Payloads sit at any alignment in the receive buffer.
template <class T> T record(const uint8_t *p) {
    T rec;
    std::memcpy(&rec, p, sizeof rec);
    return rec;
}

} // namespace

void req_sound(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(snd_cmd)) return fail(r, EFAULT);
    const auto cmd = record<snd_cmd>(p);
    sound_locked g;
    if (sound_cmd(uint16_t(cmd.chan), cmd.amp, uint16_t(cmd.pitch), uint16_t(cmd.dur)) != 0) fail(r, EAGAIN);
}

void req_envelope(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < 14) return fail(r, EFAULT);
    sound_locked g;
    sound_envelope(p);
}

void req_quiet(client &, uint32_t, const uint8_t *, uint32_t, reply &) {
    sound_locked g;
    sound_quiet();
}

void req_pcmopen(client &c, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(snd_pcm)) return fail(r, EFAULT);
    const auto pcm = record<snd_pcm>(p);
    if (pcm.bits != 16) return fail(r, EINVAL);
    sound_locked g;
    const int res = sound_pcm_open(pcm.rate, pcm.channels, c.tok);
    if (res == -2)
        fail(r, EBUSY);
    else if (res != 0)
        fail(r, EINVAL);
}

void req_pcmwrite(client &c, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    sound_locked g;
    const int n = sound_pcm_write(p, len, c.tok);
    if (n < 0) return fail(r, EINVAL);
    ok(r, n);
}

void req_pcmstat(client &, uint32_t, const uint8_t *, uint32_t, reply &r) {
    uint32_t space, queued, underruns;
    {
        sound_locked g;
        sound_pcm_stat(&space, &queued, &underruns);
    }
    const snd_stat st{space, queued, underruns};
    if (!put(r, &st, sizeof st)) fail(r, ENOMEM);
}

void req_pcmclose(client &c, uint32_t, const uint8_t *, uint32_t, reply &) {
    sound_locked g;
    sound_pcm_close(c.tok);
}

void req_pcmowner(client &, uint32_t, const uint8_t *, uint32_t, reply &r) {
    uint16_t t;
    {
        sound_locked g;
        t = sound_pcm_owner();
    }
    ok(r, t ? rk6d_tok_pid(t) : 0);
}

void req_mmcmd(client &c, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < sizeof(snd_mmcmd)) return fail(r, EFAULT);
    const auto mm = record<snd_mmcmd>(p);
    sound_locked g;
    if (sound_mm_cmd(mm.op, mm.a, mm.b, mm.p1, mm.p2, mm.p3, c.tok) != 0) fail(r, EBUSY);
}

void req_mmstop(client &, uint32_t, const uint8_t *, uint32_t, reply &) {
    sound_locked g;
    sound_mm_stop();
}

// Answered now when the queue is already at or below arg; otherwise the event
// loop answers once sndhw_pcm_ready says the queue has drained that far.
void req_pcmwait(client &c, uint32_t arg, const uint8_t *, uint32_t, reply &r) {
    uint32_t queued = 0;
    sound_locked g;
    if (sound_pcm_queued(c.tok, &queued) != 0) return fail(r, EINVAL);
    if (arg < queued) {
        c.pcm_wait = 1;
        c.pcm_mark = arg;
        r.defer = 1;
    }
}
