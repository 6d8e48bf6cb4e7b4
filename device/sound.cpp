// Rookwell sound engines: tone channels and envelopes, music voices, the PCM
// ring, and the choice of source for each block. All state lives here and is
// touched only under the sound lock (the lock hook), by the main thread's
// requests and by the audio thread's sound_fill_block.
#include "sound.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace {

// These five stand in for hooks that sound_init was not given, so the engine can call every member
// of hw without a null check.
int no_lock() { return 0; }
void no_unlock(int) {}
void no_rate(uint32_t) {}
int copy_plain(void *dst, const void *src, uint32_t n) {
    std::memcpy(dst, src, n);
    return 0;
}
int all_alive(uint32_t) { return 1; }

sound_hooks hw = {no_lock, no_unlock, no_rate, copy_plain, all_alive};

// Holds the sound lock for one scope and hands the state returned by lock back to unlock, so every
// early return releases it. The entry points take it and the helpers rely on it being held,
// calling the rate, copy and pid hooks inside it. Copying is deleted because a copy would unlock
// twice.
struct snd_guard {
    int state = hw.lock();
    snd_guard() = default;
    snd_guard(const snd_guard &) = delete;
    snd_guard &operator=(const snd_guard &) = delete;
    ~snd_guard() { hw.unlock(state); }
};

int16_t clamp16(int32_t v) { return int16_t(std::clamp(v, -32768, 32767)); }

// ======================= tone channels =======================

// Phase increments at 22050 Hz for the top octave (pitches 240..287);
// lower octaves shift right. Pitch 89 is 440 Hz.
constexpr std::array<uint32_t, 48> pinc48 = {
    758567337u,  769600953u,  780795057u,  792151982u,  803674098u,  815363807u,
    827223547u,  839255790u,  851463047u,  863847862u,  876412819u,  889160537u,
    902093674u,  915214929u,  928527037u,  942032774u,  955734956u,  969636441u,
    983740128u,  998048957u,  1012565914u, 1027294024u, 1042236360u, 1057396037u,
    1072776216u, 1088380105u, 1104210959u, 1120272077u, 1136566809u, 1153098554u,
    1169870759u, 1186886921u, 1204150589u, 1221665363u, 1239434894u, 1257462890u,
    1275753109u, 1294309365u, 1313135528u, 1332235525u, 1351613336u, 1371273005u,
    1391218630u, 1411454371u, 1431984448u, 1452813141u, 1473944795u, 1495383816u,
};

// Valid for pitches 0 to 255, which both callers ensure; from 288 on the shift count would go
// negative. Pitch 89 gives entry 41 shifted right by 4: 1371273005 >> 4 = 85704562, which is 440
// Hz at 22050 frames a second.
uint32_t pitch_inc(int p) { return pinc48[p % 48] >> (5 - p / 48); }

struct note {
    uint8_t amp; // bit 7: envelope number in bits 0-6; else fixed level 0-15
    uint8_t pitch;
    uint8_t dur;  // 0: 1 cs; 1-254: twentieths of a second; 255: until stopped
    uint8_t sync; // 0, or start together with this many other channels
};

struct schan {
    note q[8];
    // The indexes are masked with 7 only on access. As 256 is a multiple of 8 the wrap is
    // harmless, and a full queue (difference 8) stays distinct from an empty one (0).
    uint8_t qr, qw; // free-running; queued = qw - qr (mod 256)
    uint8_t active;
    uint8_t env; // 0 fixed level, else envelope 1-16
    uint8_t pitch;
    int16_t dur_cs; // centiseconds left, -1 endless
    int16_t level;  // 0-126
    uint32_t phase, inc;
    uint8_t esec;   // pitch section 0-2, 3 finished
    uint8_t ecount; // steps left in the section
    int32_t poff;   // wider than a pitch so long walks cannot wrap
    uint8_t ephase; // 0 attack, 1 decay, 2 sustain, 3 release
    uint8_t tctr;   // centiseconds within the current envelope step
};

// Envelope record bytes.
enum : int {
    E_STEP_LEN = 0, // bits 0-6 centiseconds per step (0 = 1); bit 7 pitch runs once
    E_PDELTA = 1,   // 3 signed
    E_PSTEPS = 4,   // 3 unsigned
    E_ATTACK = 7,
    E_DECAY = 8,
    E_SUSTAIN = 9,
    E_RELEASE = 10,
    E_ATTACK_LEVEL = 11,
    E_DECAY_LEVEL = 12,
    E_SIZE = 13,
};

// Channel 0 is the noise channel, 1 to 3 are square waves.
schan ch[4];
uint8_t envs[17][E_SIZE]; // record 0 unused
// Must never become 0, since the feedback would then stay 0 for good. The two bits above bit 14
// leave within two shifts, after which the state is 15 bits wide.
uint32_t noise_lfsr = 0x1FFFF;
uint8_t noise_ctr = 0;
uint16_t cs_acc = 0; // 100 ticks per 22050 frames

// Empties the queues by moving each read index up to the write index. Music and PCM call it when
// they take the output; the tone channels do not advance meanwhile, so old notes would otherwise
// sound once the output came back.
void tone_silence() {
    for (schan &c : ch) {
        c.qr = c.qw;
        c.active = 0;
        c.level = 0;
    }
}

// Loads a note into a channel without touching its phase, so the wave runs on from where it stood.
// The caller advances the queue.
void start_note(schan &c, const note &n) {
    c.pitch = n.pitch;
    // A twentieth of a second is 5 centiseconds: a duration of 20 becomes 100, one second.
    c.dur_cs = n.dur == 255 ? -1 : n.dur == 0 ? 1 : int16_t(n.dur * 5);
    c.esec = c.ecount = c.ephase = c.tctr = 0;
    c.poff = 0;
    if (n.amp & 0x80) {
        c.env = uint8_t(std::clamp(n.amp & 0x7F, 1, 16));
        c.level = 0;
        // env_pitch_step loads a step count only when it changes section, so the count for section
        // 0 has to be set here.
        c.ecount = envs[c.env][E_PSTEPS];
    } else {
        c.env = 0;
        // Fixed levels run from 0 to 120 in steps of 8, below the ceiling of 126 that envelopes
        // may reach.
        c.level = int16_t(std::min<int>(n.amp, 15) * 8);
    }
    c.active = 1;
    c.inc = pitch_inc(c.pitch);
}

bool waiting_with(const schan &c, uint8_t sync) {
    return !c.active && c.qw != c.qr && c.q[c.qr & 7].sync == sync;
}

// Starts the head notes that may start: sync 0 at once, sync S once more
// than S idle channels have a sync-S note at their heads.
void try_dequeue() {
    for (schan &c : ch) {
        if (c.active || c.qw == c.qr) continue;
        const note &head = c.q[c.qr & 7];
        if (head.sync == 0) {
            start_note(c, head);
            c.qr++;
            continue;
        }
        const uint8_t s = head.sync;
        int ready = 0;
        for (const schan &o : ch) ready += waiting_with(o, s);
        // The count includes c itself. With sync 1 two waiting channels are enough; with sync 3
        // all four must wait. Every channel that matches starts, even when there are more than
        // needed.
        if (ready <= s) continue;
        for (schan &o : ch) {
            if (!waiting_with(o, s)) continue;
            start_note(o, o.q[o.qr & 7]);
            o.qr++;
        }
    }
}

// One step of the pitch walk. A repeating envelope whose three sections
// have no steps would restart for ever; one full round without a step ends
// the walk for this envelope step (the pitch stays where it is).
void env_pitch_step(schan &c, const uint8_t *e) {
    // Set once the sections have wrapped in this call, so that a second wrap without a step
    // returns instead of looping.
    bool restarted = false;
    while (c.esec <= 2) {
        if (c.ecount > 0) {
            c.ecount--;
            c.poff += int8_t(e[E_PDELTA + c.esec]);
            // Only the sum is clamped. poff keeps its true value, so a walk that went past pitch
            // 255 needs as many steps back before the pitch moves again.
            c.inc = pitch_inc(std::clamp(c.pitch + c.poff, 0, 255));
            return;
        }
        if (++c.esec < 3) {
            c.ecount = e[E_PSTEPS + c.esec];
            continue;
        }
        // esec stays at 3 here, so later calls skip the loop and the last pitch holds.
        if (e[E_STEP_LEN] & 0x80) return; // sections run once: finished
        // On a repeat the offset goes back to 0 and the loop goes on, so the first step of the new
        // round is taken in this same call.
        c.esec = 0;
        c.ecount = e[E_PSTEPS];
        if (restarted) return;
        restarted = true;
        c.poff = 0;
    }
}

// Moves the level by the signed delta of the current phase. Attack and decay end by reaching their
// target level, sustain ends only when tone_tick runs out of duration, and release frees the
// channel at level 0. The level is kept within 0 to 126 throughout.
void env_level_step(schan &c, const uint8_t *e) {
    int level = c.level;
    switch (c.ephase) {
    case 0: {
        const int top = e[E_ATTACK_LEVEL] & 0x7F;
        level += int8_t(e[E_ATTACK]);
        // The target also caps the overshoot: from level 100 with a delta of 50 and a target of
        // 120 the level becomes 120, and decay starts at the next step.
        if (level >= top) {
            c.ephase = 1;
            level = std::min(top, 126);
        } else if (level < 0) {
            level = 0;
        }
        break;
    }
    case 1: {
        const int bottom = e[E_DECAY_LEVEL] & 0x7F;
        level += int8_t(e[E_DECAY]);
        if (level <= bottom) {
            c.ephase = 2;
            level = std::min(bottom, 126);
        } else {
            level = std::min(level, 126);
        }
        break;
    }
    case 2:
        level = std::clamp(level + int8_t(e[E_SUSTAIN]), 0, 126);
        break;
    default:
        level += int8_t(e[E_RELEASE]);
        level = std::clamp(level, 0, 126);
        if (level == 0) c.active = 0;
        break;
    }
    c.level = int16_t(level);
}

// Runs once per centisecond. Durations count down here in centiseconds whatever the step length of
// the envelope; a fixed-level note ends at 0, while an envelope note moves on to its release
// phase.
void tone_tick() {
    for (schan &c : ch) {
        if (!c.active) continue;
        if (c.env == 0) {
            if (c.dur_cs > 0 && --c.dur_cs == 0) c.active = 0;
            continue;
        }
        const uint8_t *e = envs[c.env];
        const int step_len = (e[E_STEP_LEN] & 0x7F) ? (e[E_STEP_LEN] & 0x7F) : 1;
        // >= rather than ==: an envelope redefined mid-note with a shorter
        // step must not wait for the byte counter to wrap.
        if (++c.tctr >= step_len) {
            c.tctr = 0;
            env_pitch_step(c, e);
            env_level_step(c, e);
        }
        if (c.dur_cs > 0 && --c.dur_cs == 0) {
            if (c.ephase < 3)
                c.ephase = 3;
            else
                c.active = 0;
        }
    }
    // Comes after the loop so that channels that fall idle in the same tick are all seen as idle,
    // and notes that wait for each other can start together.
    try_dequeue();
}

// Square wave of +-level, with the samples next to each edge (0 and 2^31)
// scaled down by their distance from it so that the edges do not click.
int32_t square_sample(uint32_t phase, uint32_t inc, int32_t level) {
    int32_t v = phase < 0x80000000u ? -level : level;
    const uint32_t h = phase & 0x7FFFFFFFu;
    const uint32_t d = std::min(h, 0x80000000u - h);
    // Distances are measured in 1/256 of a phase step. The test for 0 below guards the division,
    // and n can still pass 255 because this shift rounds down.
    const uint32_t unit = inc >> 8;
    if (d < inc && unit != 0) {
        const uint32_t n = d / unit;
        if (n <= 255) {
            const int32_t k = 256 - int32_t(n);
            // Takes (k/256) squared off the sample. Right on the edge k is 256 and the result is
            // 0; half a step away k is 128, a quarter goes, and a level of 120 becomes 90.
            v -= (k * k * v) >> 16;
        }
    }
    return v;
}

// Renders one block from the four channels, with the envelope clock driven by the frames
// themselves, so note timing depends on frames produced and not on when the block is asked for.
void tone_block(int16_t *out) {
    for (int f = 0; f < SOUND_BLOCK_FRAMES; ++f) {
        // A tick is due every 220.5 frames. Carrying the remainder makes the gaps alternate
        // between 221 and 220 frames, so the clock does not drift.
        if (cs_acc + 100 >= 22050) {
            cs_acc = uint16_t(cs_acc + 100 - 22050);
            tone_tick();
        } else {
            cs_acc += 100;
        }
        int32_t mix = 0;
        for (int i = 1; i < 4; ++i) {
            schan &c = ch[i];
            if (!c.active || c.level == 0) continue;
            c.phase += c.inc;
            mix += square_sample(c.phase, c.inc, c.level);
        }
        schan &nz = ch[0];
        if (nz.active && nz.level != 0) {
            // The low two bits of the pitch choose how many frames each noise bit lasts: 2, 4, 8
            // or 16.
            if (++noise_ctr >= (2 << (nz.pitch & 3))) {
                noise_ctr = 0;
                noise_lfsr = (noise_lfsr >> 1) | (((noise_lfsr ^ (noise_lfsr >> 1)) & 1) << 14);
            }
            mix += (noise_lfsr & 1) ? nz.level : -nz.level;
        }
        // Four channels at 126 give 504 * 64 = 32256, so a full mix still fits in 16 bits.
        const int16_t s = clamp16(mix * 64);
        out[2 * f] = s;
        out[2 * f + 1] = s;
    }
}

// ======================= music voices =======================

// Sine over 4096 steps for the music tables, built at compile time.
constexpr double quarter_sin(double x) { // x in [0, pi/2]
    // Taylor series, each term derived from the one before. It is written out because the tables
    // are built at compile time; within a quarter turn 16 terms are ample for integer table
    // entries.
    double term = x, sum = x;
    for (int k = 1; k < 16; ++k) {
        term *= -x * x / double((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

constexpr std::array<uint16_t, 4096> make_sine() {
    constexpr double pi = 3.14159265358979323846;
    std::array<uint16_t, 4096> t{};
    for (int i = 0; i < 4096; ++i) {
        const int half = i & 2047;
        // Folds each half wave onto the quarter that quarter_sin covers. Entry 1500 reads the
        // angle of 2048 - 1500 = 548 and gives 3416, as asserted below.
        const int j = half <= 1024 ? half : 2048 - half;
        double s = quarter_sin(pi * j / 2048.0);
        if (i >= 2048) s = -s;
        // Centres the wave on 2000 with a swing of 1900. The value stays positive, so adding 0.5
        // before the cast rounds to nearest.
        const double v = 2000.0 + 1900.0 * s + 0.5;
        t[i] = uint16_t(int(v));
    }
    return t;
}

constexpr std::array<uint16_t, 4096> make_triangle() {
    std::array<uint16_t, 4096> t{};
    for (int i = 0; i < 4096; ++i) {
        const int k = i < 1024 ? i : i < 3072 ? 2046 - i : i - 4096;
        const int num = k * 1900;
        // Integer division truncates toward zero, so negative values are rounded down by hand:
        // entry 4095 has k = -1, -1900 / 1024 becomes -2, and the table holds 1998.
        const int q = num >= 0 ? num / 1024 : -((-num + 1023) / 1024); // floor
        t[i] = uint16_t(2000 + q);
    }
    return t;
}

constexpr std::array<uint16_t, 4096> SineTable = make_sine();
constexpr std::array<uint16_t, 4096> triangletable = make_triangle();
static_assert(SineTable[0] == 2000 && SineTable[1] == 2003 && SineTable[512] == 3344 &&
              SineTable[1024] == 3900 && SineTable[1500] == 3416 && SineTable[3072] == 100 &&
              SineTable[4095] == 1997);
static_assert(triangletable[0] == 2000 && triangletable[1023] == 3898 && triangletable[2046] == 2000 &&
              triangletable[3071] == 98 && triangletable[4095] == 1998);

// Volume index -> amplitude factor out of 2000.
constexpr std::array<int, 101> mapping = {
    0,    4,    11,   18,   25,   33,   41,   49,   57,   66,   75,   84,   93,   103,  113,
    123,  134,  145,  156,  167,  179,  191,  203,  216,  228,  241,  255,  268,  282,  296,
    311,  325,  340,  355,  371,  387,  403,  419,  436,  453,  470,  487,  505,  523,  541,
    560,  578,  597,  617,  636,  656,  676,  697,  718,  738,  760,  781,  803,  825,  847,
    870,  893,  916,  940,  963,  987,  1012, 1036, 1061, 1086, 1111, 1137, 1163, 1189, 1216,
    1242, 1269, 1297, 1324, 1352, 1380, 1408, 1437, 1466, 1495, 1525, 1554, 1584, 1615, 1645,
    1676, 1707, 1739, 1770, 1802, 1834, 1867, 1900, 1933, 1966, 2000,
};

// 2^24, so that phase >> 12 is an index from 0 to 4095 into the wave tables.
constexpr int64_t CYCLE = 1 << 24; // phase units per cycle
// Volume moves one index each 44 frames, about a millisecond at 44100 Hz, so a full swing from 0
// to 100 takes about a tenth of a second.
constexpr int RAMP_FRAMES = 44;
// Release needs more than this, which is 220500 frames or 5 seconds at 44100 Hz.
constexpr uint32_t QUIET_RELEASE = 220499; // frames of silence before self-release

struct mmvoice {
    uint8_t type; // 0 off, 1 sine, 2 square, 3 triangle, 4 saw, 5 periodic noise, 6 white
    int64_t phase, phinc;
    int vol, vol_target; // indexes into mapping, 0-100
    int64_t dwell;
    int noiseval;
};

mmvoice mmv[4][2]; // [voice][0 left, 1 right]
// Allocated when a voice first asks for type 5 and kept from then on, through releases and
// sound_reset.
uint16_t *mms_noisetable = nullptr;
int64_t mms_tone_inc[2], mms_tone_ph[2];
// Otherwise the frames left to play. While it is not -2 the tone replaces the voices, whose phases
// stand still.
int64_t mms_tone_left = -2; // -1 endless, -2 none
// Gain in 1/256, applied to the final mix; it survives a release.
int mms_gain = 205;
uint8_t mms_active = 0;
uint16_t mms_owner = 0;
uint32_t mms_quiet_frames = 0;
// Music went quiet inside a block: the release (and with it the source
// rate) waits for the host's next callback, so that the rest of the
// current one is not played at the wrong rate.
uint8_t mms_release_due = 0;
// A xorshift generator stays at 0 once it gets there, so the seed must not be 0.
uint32_t mms_rand_state = 0x2545F491;
int ramp = 0;

int mms_draw() {
    uint32_t x = mms_rand_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    mms_rand_state = x;
    // Values from 100 to 3899, centred like the wave tables, so the same subtraction of 2000
    // applies.
    return int((x & 0x7FFFFFFF) % 3800 + 100);
}

// Frequency in thousandths of a hertz to a phase step. Kept within one
// cycle per frame, so the phase stays a valid table position.
int64_t mm_step(int32_t mhz) {
    // 64 bits are needed for the product. 440 Hz arrives as 440000 and gives a step of 167391;
    // negative input becomes 0, which holds the phase still.
    const int64_t s = int64_t(mhz) * CYCLE / 44100000;
    return std::clamp<int64_t>(s, 0, CYCLE - 1);
}

int64_t advance(int64_t phase, int64_t step) {
    // Phase and step are both below one cycle, so a single subtraction is enough to wrap.
    phase += step;
    if (phase > CYCLE - 1) phase -= CYCLE;
    return phase;
}

// The same edge curve as in square_sample, with d the distance to the edge. Half a step away three
// quarters of the sample remain, 1900 becoming 1425. The caller must ensure that phinc is above
// 255, or the divisor is 0.
int32_t soften(int32_t s, int64_t d, int64_t phinc) {
    const int64_t n = d / (phinc >> 8);
    if (n > 255) return s;
    const int64_t k = 256 - n;
    return int32_t(int64_t(s) * (65536 - k * k) / 65536);
}

int32_t mms_sample(mmvoice &v) {
    const int idx = int(v.phase >> 12);
    int32_t s;
    switch (v.type) {
    case 1:
        s = SineTable[idx] - 2000;
        break;
    case 2:
        s = idx < 2048 ? -1900 : 1900;
        if (v.phinc > 255) {
            // A square wave has an edge at mid-cycle and one at the wrap; the wrap is approached
            // from both sides, hence three cases.
            const int64_t mid = v.phase - CYCLE / 2;
            const int64_t dmid = mid < 0 ? -mid : mid;
            if (v.phase < v.phinc)
                s = soften(s, v.phase, v.phinc);
            else if (v.phinc > CYCLE - v.phase)
                s = soften(s, CYCLE - v.phase, v.phinc);
            else if (dmid < v.phinc)
                s = soften(s, dmid, v.phinc);
        }
        break;
    case 3:
        s = triangletable[idx] - 2000;
        break;
    case 4:
        s = idx * 3800 / 4096 + 100 - 2000;
        // The ramp runs from -1900 up to 1899 and drops at the wrap. Near the drop each side is
        // pulled toward 0 by up to 1900, the most right at the edge.
        if (v.phinc > 255) {
            if (v.phase < v.phinc) {
                const int64_t n = v.phase / (v.phinc >> 8);
                if (n <= 255) s += int32_t(((256 - n) * (256 - n) * 1900) >> 16);
            } else if (v.phinc > CYCLE - v.phase) {
                const int64_t n = (CYCLE - v.phase) / (v.phinc >> 8);
                if (n <= 255) s -= int32_t(((256 - n) * (256 - n) * 1900) >> 16);
            }
        }
        break;
    case 5:
        if (!mms_noisetable) return 0;
        s = mms_noisetable[idx] - 2000;
        break;
    case 6:
        if (v.dwell <= 0) {
            // One random value is held for phinc >> 12 frames, at least 1: the 440 Hz step of
            // 167391 holds it for 40. The phase is not used for this type.
            v.dwell = std::max<int64_t>(1, v.phinc >> 12);
            v.noiseval = mms_draw();
        }
        v.dwell--;
        return (v.noiseval - 2000) * mapping[v.vol] / 2000;
    default:
        return 0;
    }
    v.phase = advance(v.phase, v.phinc);
    return s * mapping[v.vol] / 2000;
}

// Cuts all voices at once, without a volume ramp, and gives the output back to the tone channels,
// restoring their rate. Needs the lock held.
void mms_release() {
    for (auto &voice : mmv)
        for (mmvoice &h : voice) {
            h.type = 0;
            h.vol = 0;
            h.vol_target = 0;
        }
    mms_active = 0;
    mms_release_due = 0;
    mms_tone_left = -2;
    mms_owner = 0;
    hw.rate(SOUND_TONE_RATE);
}

void music_block(int16_t *out) {
    for (int f = 0; f < SOUND_BLOCK_FRAMES; ++f) {
        if (++ramp >= RAMP_FRAMES) {
            ramp = 0;
            // Each comparison yields 0 or 1, so the volume moves one index toward its target and
            // stops there.
            for (auto &voice : mmv)
                for (mmvoice &h : voice) h.vol += (h.vol < h.vol_target) - (h.vol > h.vol_target);
        }
        int32_t side[2] = {0, 0};
        if (mms_tone_left == -2) {
            for (auto &voice : mmv)
                for (int k = 0; k < 2; ++k)
                    if (voice[k].type != 0) side[k] += mms_sample(voice[k]);
            // One voice at full volume reaches 1900 * 16 = 30400 before the gain. Four of them at
            // the top gain of 512 still fit in 32 bits until the clamp.
            side[0] *= 16;
            side[1] *= 16;
        } else {
            for (int k = 0; k < 2; ++k) {
                side[k] = 16 * (SineTable[size_t(mms_tone_ph[k] >> 12)] - 2000);
                mms_tone_ph[k] = advance(mms_tone_ph[k], mms_tone_inc[k]);
            }
            if (mms_tone_left > 0 && --mms_tone_left == 0) mms_tone_left = -2;
        }
        // Four loud voices can exceed 16 bits: saturate rather than wrap.
        out[2 * f] = clamp16((side[0] * mms_gain) >> 8);
        out[2 * f + 1] = clamp16((side[1] * mms_gain) >> 8);
    }
    if (mms_tone_left != -2) {
        mms_quiet_frames = 0;
        return;
    }
    // A voice that is switched on counts as sound even at volume 0, and one switched off counts
    // until its volume has ramped down to 0.
    for (auto &voice : mmv)
        for (const mmvoice &h : voice)
            if (h.type != 0 || h.vol != 0) {
                mms_quiet_frames = 0;
                return;
            }
    mms_quiet_frames += SOUND_BLOCK_FRAMES;
    if (mms_quiet_frames > QUIET_RELEASE) mms_release_due = 1;
}

// ======================= PCM stream =======================

constexpr uint32_t RING_MASK = SOUND_PCM_RING - 1;

uint8_t *pcm_ring = nullptr;
// The difference is the number of bytes queued, also across a wrap of the counters; masking with
// RING_MASK gives the place in the ring.
uint32_t pcm_head = 0, pcm_tail = 0; // free-running byte counters
uint32_t pcm_underruns = 0;
uint8_t pcm_active = 0, pcm_started = 0;
uint8_t pcm_channels = 2;
uint16_t pcm_owner = 0;

// Drops whatever is still queued and returns to the tone rate. The ring itself stays allocated for
// the next stream.
void pcm_end() {
    pcm_active = 0;
    pcm_owner = 0;
    pcm_head = pcm_tail = 0;
    hw.rate(SOUND_TONE_RATE);
}

// A stream whose owner has disconnected is reclaimed by the next check.
void pcm_reap() {
    if (pcm_active && !hw.pid_alive(pcm_owner)) pcm_end();
}

// Outside a callback (the main thread's entry points) a due release is
// made at once: the rate it sets takes effect at the next callback.
void owner_check() {
    pcm_reap();
    if (mms_active && (mms_release_due || !hw.pid_alive(mms_owner))) mms_release();
}

// Copies in two parts where the data runs over the end of the ring. The caller must not ask for
// more than is queued.
void pcm_take(uint8_t *dst, uint32_t n) {
    const uint32_t at = pcm_tail & RING_MASK;
    const uint32_t first = std::min(n, SOUND_PCM_RING - at);
    std::memcpy(dst, pcm_ring + at, first);
    if (n > first) std::memcpy(dst + first, pcm_ring, n - first);
    pcm_tail += n;
}

void pcm_block(int16_t *out) {
    const uint32_t q = pcm_head - pcm_tail;
    const uint32_t want = pcm_channels == 2 ? 4 * SOUND_BLOCK_FRAMES : 2 * SOUND_BLOCK_FRAMES;
    // Rounds down to whole frames, 4 bytes in stereo and 2 in mono, so the channels cannot slip
    // out of step.
    const uint32_t n = std::min(q, want) & (pcm_channels == 2 ? ~3u : ~1u);
    // A short block is cleared first, so the frames past the data play as silence.
    if (n < want) std::memset(out, 0, 4 * SOUND_BLOCK_FRAMES);
    if (n == 0) {
        // Counts only blocks with no data at all, and only after the first data has played, so a
        // client that opens early is not charged for the wait.
        if (pcm_started) pcm_underruns++;
        return;
    }
    pcm_started = 1;
    if (pcm_channels == 2) {
        pcm_take(reinterpret_cast<uint8_t *>(out), n);
        return;
    }
    int16_t mono[SOUND_BLOCK_FRAMES];
    pcm_take(reinterpret_cast<uint8_t *>(mono), n);
    for (uint32_t i = 0; i < n / 2; ++i) out[2 * i] = out[2 * i + 1] = mono[i];
}

} // namespace

// ======================= entry points =======================

void sound_fill_block(int16_t *block) {
    // PCM goes before music and music before tones. No owner is checked and no release made here,
    // so the rate cannot change in the middle of a host callback.
    snd_guard g;
    if (pcm_active)
        pcm_block(block);
    else if (mms_active)
        music_block(block);
    else
        tone_block(block);
}

void sound_settle() {
    snd_guard g;
    if (mms_active && mms_release_due) mms_release();
}

int sound_busy() {
    snd_guard g;
    // Comes first so that a stream or music session left by a dead client does not count as busy.
    owner_check();
    if (pcm_active || mms_active) return 1;
    for (const schan &c : ch)
        if (c.active || c.qw != c.qr) return 1;
    return 0;
}

// chan carries the channel in bits 0-1, a flush flag in bit 4 and the sync count in bits 8-9.
// Returns -1 when the queue is full. While PCM or music has the output, notes are still accepted
// but do not advance.
int sound_cmd(uint16_t chan, int16_t amp, uint16_t pitch, uint16_t dur) {
    snd_guard g;
    pcm_reap();
    schan &c = ch[chan & 3];
    // Flushing before the room check means that a flushing command always finds space.
    if (chan & 0x10) {
        c.qr = c.qw;
        c.active = 0;
    }
    uint8_t a;
    // A positive amp names an envelope, at most 16; 0 to -15 is a fixed level, so -10 is stored as
    // 10 and plays at level 80.
    if (amp >= 1)
        a = uint8_t(0x80 | std::min<int>(amp, 16));
    else
        a = uint8_t(amp <= -16 ? 15 : -amp);
    if (uint8_t(c.qw - c.qr) > 7) return -1;
    c.q[c.qw & 7] = {a, uint8_t(pitch & 0xFF), uint8_t(std::min<int>(dur, 255)), uint8_t((chan >> 8) & 3)};
    c.qw++;
    // Lets an idle channel start its note now instead of at the next centisecond tick.
    try_dequeue();
    return 0;
}

// rec holds the envelope number and then E_SIZE bytes, so 14 bytes must be readable. Numbers
// outside 1 to 16 are ignored. A note already using the envelope follows the new record from its
// next tick.
void sound_envelope(const uint8_t *rec) {
    const int n = rec[0];
    if (n < 1 || n > 16) return;
    snd_guard g;
    std::memcpy(envs[n], rec + 1, E_SIZE);
}

void sound_quiet() {
    snd_guard g;
    tone_silence();
}

int sound_mm_cmd(uint8_t op, uint8_t a, uint8_t b, int32_t p1, int32_t p2, int32_t p3, uint16_t token) {
    snd_guard g;
    // Must come before the test of mms_active: a release that is due is made first, and the
    // command then claims the output afresh and sets the music rate again.
    owner_check();
    if (pcm_active) return -2;
    if (mms_active) {
        // Ownership passes to the latest caller, so only that client's exit ends the music.
        mms_owner = token;
    } else {
        tone_silence();
        hw.rate(SOUND_MUSIC_RATE);
        mms_owner = token;
        mms_quiet_frames = 0;
        mms_active = 1;
    }
    switch (op) {
    case 1: {
        if (a < 1 || a > 4) break;
        if (p1 == 5 && !mms_noisetable) {
            mms_noisetable = new (std::nothrow) uint16_t[4096];
            if (mms_noisetable)
                for (int i = 0; i < 4096; ++i) mms_noisetable[i] = uint16_t(mms_draw());
        }
        const uint8_t type = uint8_t(p1 & 0xFF);
        // 41/25 maps 0..61 onto the 101 volume indexes; outside that, clamp.
        const int target = type == 0 ? 0 : int(std::clamp<int64_t>(int64_t(41) * p3 / 25, 0, 100));
        for (int side = 0; side < 2; ++side) {
            // Bit 0 of b selects the left side and bit 1 the right; a side that is not selected
            // keeps its settings.
            if (!(b & (1 << side))) continue;
            mmvoice &h = mmv[a - 1][side];
            h.phinc = mm_step(p2);
            // Forces a new random value on the next sample instead of finishing the old hold.
            if (p1 == 6) h.dwell = 0;
            h.type = type;
            // Only the target is set; music_block ramps the volume toward it.
            h.vol_target = target;
            if (h.phase > CYCLE - 1) h.phase = 0;
        }
        break;
    }
    case 2:
        mms_tone_ph[0] = mms_tone_ph[1] = 0;
        mms_tone_inc[0] = mm_step(p1);
        mms_tone_inc[1] = mm_step(p2);
        // A count of 0 ends the tone and a negative one plays until replaced; otherwise it is in
        // frames.
        mms_tone_left = p3 == 0 ? -2 : p3 < 0 ? -1 : p3;
        break;
    case 4:
        // One gain serves both sides, taken from the louder setting. 100 gives 2000 * 256 / 1000 =
        // 512, twice unity, and 50 gives 167.
        mms_gain = mapping[size_t(std::clamp(std::max(p1, p2), 0, 100))] * 256 / 1000;
        break;
    default:
        break;
    }
    return 0;
}

void sound_mm_stop() {
    snd_guard g;
    if (mms_active) mms_release();
}

void sound_mm_owner_gone(uint16_t token) {
    snd_guard g;
    // The token is compared because another client may have taken the music over since.
    if (mms_active && token == mms_owner) mms_release();
}

// Returns -1 for bad arguments or no memory and -2 while the output is taken. The owner of a
// stream may open it again, which drops its queued data and restarts the underrun count.
int sound_pcm_open(uint32_t rate, uint32_t channels, uint16_t token) {
    if (rate < 8000 || rate > 48000 || (channels != 1 && channels != 2)) return -1;
    snd_guard g;
    owner_check();
    if (mms_active || (pcm_active && pcm_owner != token)) return -2;
    if (!pcm_ring) {
        pcm_ring = new (std::nothrow) uint8_t[SOUND_PCM_RING];
        if (!pcm_ring) return -1;
    }
    tone_silence();
    pcm_channels = uint8_t(channels);
    pcm_head = pcm_tail = 0;
    pcm_underruns = 0;
    pcm_started = 0;
    hw.rate(rate);
    pcm_owner = token;
    pcm_active = 1;
    return 0;
}

int sound_pcm_write(const void *data, uint32_t len, uint16_t token) {
    snd_guard g;
    if (!pcm_active || pcm_owner != token) return -1;
    // Free bytes in the ring; unsigned arithmetic keeps this right when the counters wrap.
    const uint32_t space = pcm_tail + SOUND_PCM_RING - pcm_head;
    // Takes what fits in whole frames and returns that count, so the caller must send the rest
    // again: 10 bytes of stereo with room to spare store 8. A full ring gives 0, not an error.
    const uint32_t n = std::min(len, space) & (pcm_channels == 2 ? ~3u : ~1u);
    if (n == 0) return 0;
    const uint32_t at = pcm_head & RING_MASK;
    const uint32_t first = std::min(n, SOUND_PCM_RING - at);
    const uint8_t *src = static_cast<const uint8_t *>(data);
    hw.copyin(pcm_ring + at, src, first);
    if (n > first) hw.copyin(pcm_ring, src + first, n - first);
    pcm_head += n;
    return int(n);
}

int sound_pcm_queued(uint16_t token, uint32_t *queued) {
    snd_guard g;
    // Token 0 asks about the current stream whoever owns it.
    if (!pcm_active || (token != 0 && token != pcm_owner)) return -1;
    *queued = pcm_head - pcm_tail;
    return 0;
}

// The underrun count outlives the stream and is cleared at the next open or by sound_reset.
void sound_pcm_stat(uint32_t *space, uint32_t *queued, uint32_t *underruns) {
    snd_guard g;
    *space = pcm_active ? pcm_tail + SOUND_PCM_RING - pcm_head : 0;
    *queued = pcm_head - pcm_tail;
    *underruns = pcm_underruns;
}

void sound_pcm_close(uint16_t token) {
    snd_guard g;
    if (pcm_active && pcm_owner == token) pcm_end();
}

uint16_t sound_pcm_owner() {
    snd_guard g;
    owner_check();
    // Reports the music owner too, not only that of a PCM stream; 0 means that neither is active.
    if (mms_active) return mms_owner;
    if (pcm_active) return pcm_owner;
    return 0;
}

void sound_init(const sound_hooks &hooks) {
    // Written without the lock, because the lock hook itself is being replaced; no other thread
    // may be inside the engine during this call. Sound state is left as it is.
    hw = {hooks.lock ? hooks.lock : no_lock, hooks.unlock ? hooks.unlock : no_unlock, hooks.rate ? hooks.rate : no_rate,
          hooks.copyin ? hooks.copyin : copy_plain, hooks.pid_alive ? hooks.pid_alive : all_alive};
}

// Puts all state back to its start values but keeps the hooks, the PCM ring and the noise table,
// so nothing is allocated or freed.
void sound_reset() {
    snd_guard g;
    for (schan &c : ch) c = schan{};
    std::memset(envs, 0, sizeof envs);
    noise_lfsr = 0x1FFFF;
    noise_ctr = 0;
    cs_acc = 0;
    for (auto &voice : mmv)
        for (mmvoice &h : voice) h = mmvoice{};
    mms_tone_inc[0] = mms_tone_inc[1] = mms_tone_ph[0] = mms_tone_ph[1] = 0;
    mms_tone_left = -2;
    mms_gain = 205;
    mms_active = 0;
    mms_owner = 0;
    mms_quiet_frames = 0;
    mms_release_due = 0;
    mms_rand_state = 0x2545F491;
    ramp = 0;
    pcm_head = pcm_tail = 0;
    pcm_underruns = 0;
    pcm_active = pcm_started = 0;
    pcm_channels = 2;
    pcm_owner = 0;
    hw.rate(SOUND_TONE_RATE);
}
