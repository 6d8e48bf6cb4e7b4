// Host audio output: the sound lock, a playback device at 44100 Hz whose
// data callback pulls 64-frame blocks from the sound code, and the linear
// resampler from the blocks' source rate to the device rate.
//
// Two outputs can pull the blocks: the real device (the host's sound server
// or card) and a null device that takes them at the same pace and plays
// them nowhere; only the active one pulls, so sound time runs once. The
// real device is opened and closed on a thread of its own, as a sound
// server that stops answering can hold either for ever; the loop posts the
// job and reads its result at a later check. A device just opened is given
// two seconds to start (a sound server waking a suspended card, a sink that
// sleeps in long blocks) and cannot be lost meanwhile; sound that starts
// the outputs waits for its first callback, so a note is heard from its
// start. After that it is watched: when miniaudio reports it stopped, or
// its callbacks stop coming (a sound server that died or restarts, a
// headset unplugged), it is closed and opened again at once. While no real
// device plays, the null device takes over, so notes end and PCM drains as
// before, and the real output is tried again at the next sound request and
// every few seconds while sound plays;
// whenever it calls back it takes over again, so no sound goes into the
// void while it works. After a few seconds of silence both are stopped (the
// real one closed), so the host's sound server can suspend its output.
#include "sndhw.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

// Same feature set as the one translation unit that holds the implementation.
#define MA_NO_DECODING
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#include <miniaudio.h>

#include "../device/sound.h"
#include "record.h"
#include "rk6d.h"

namespace {

constexpr uint32_t DEV_RATE = 44100;
constexpr uint32_t STAGE_FRAMES = 4096;
constexpr int64_t IDLE_STOP_US = 3000000;  // silence before the outputs stop
constexpr int64_t CHECK_US = 100000;       // checks while an output is open
constexpr int64_t LOST_US = 500000;        // a running device silent this long is lost
constexpr int64_t START_US = 2000000;      // an opened device may take this long to run steadily
constexpr int64_t STEADY_US = 200000;      // callbacks this long after its first: it runs
constexpr int64_t CHECK_SOON_US = 10000;   // checks while the device thread works
constexpr int64_t RETRY_US = 3000000;      // retries of a failed output while sound plays
constexpr int64_t RETRY_SOON_US = 1000000; // retries at sound requests, at least this apart
constexpr auto START_WAIT = std::chrono::seconds(2); // start-up waits this long for the real device

// Taken by the main thread around every sound request and by the audio
// threads for their whole callback; recursive because the sound code takes
// it again inside. Ready from static initialisation, so the hooks work from
// sndhw_attach on, with or without a device.
std::recursive_mutex lock;

ma_resampler rs;
int have_rs = 0;

// Under the lock.
uint32_t want_rate = SOUND_TONE_RATE; // asked for by the sound code
uint32_t src_rate = SOUND_TONE_RATE;  // the current source rate of the stage
int16_t stage[STAGE_FRAMES * 2];      // blocks made but not yet played
uint32_t stage_i = 0, stage_n = 0;    // first unplayed frame, unplayed frames
unsigned long blocks = 0;
const ma_device *active = nullptr; // the output whose callbacks pull blocks

// The real device: the device thread opens and closes it; its callbacks
// count themselves, and take over the blocks while real_may_pull is set.
ma_context ctx;
ma_device dev;
std::atomic<uint64_t> real_calls{0};
std::atomic<bool> real_stopped{false}; // miniaudio reported it stopped
std::atomic<bool> real_may_pull{false};
// The sound was idle and the real output not playing at the last steer: the
// null device gives silence without asking the sound code, so a sound that
// starts now is not eaten by it before steer decides where it plays.
std::atomic<bool> null_waits{false};

// The null device: main thread.
ma_context null_ctx;
ma_device null_dev;
bool have_null = false, null_running = false;

// The device thread and its one job slot, under jlock.
enum job_kind { JOB_NONE, JOB_OPEN, JOB_CLOSE, JOB_QUIT };
std::mutex jlock;
std::condition_variable jcv;
job_kind job = JOB_NONE;  // posted, not yet done
job_kind done = JOB_NONE; // done, not yet collected
int done_rc = 0;
const char *done_backend = nullptr;
std::thread device_thread;

// Main thread only.
enum real_state { REAL_NONE, REAL_OPENING, REAL_UP, REAL_CLOSING };
real_state real = REAL_NONE;
bool auto_mode = false;
bool falling_back = false; // the real output failed or was lost and is not back
int64_t open_at = 0, last_try = 0;
uint64_t open_calls = 0; // the real device's callbacks when it was opened
uint64_t seen_calls = 0; // the real device's callbacks at seen_at
int64_t seen_at = 0;     // its last callback seen, or its open
int64_t first_seen_at = 0; // its first callback seen
int64_t hold_until = 0;  // sound time may wait this long for the real device
int64_t job_at = 0;      // when the device thread was given its last job
int64_t idle_since = 0; // when the sound code was first seen idle; 0 while busy
bool outputs_inited = false; // between sndhw_init and sndhw_close
bool outputs_on = false;     // not stopped for silence
const char *backend = "none";

int (*alive_hook)(uint16_t) = nullptr;

int rs_open() {
    ma_resampler_config cfg =
        ma_resampler_config_init(ma_format_s16, 2, src_rate, DEV_RATE, ma_resample_algorithm_linear);
    if (ma_resampler_init(&cfg, nullptr, &rs) != MA_SUCCESS) return -1;
    have_rs = 1;
    return 0;
}

void refill() {
    if (stage_i && stage_n) std::memmove(stage, stage + 2 * stage_i, sizeof(int16_t) * 2 * stage_n);
    stage_i = 0;
    sound_fill_block(stage + 2 * stage_n);
    stage_n += SOUND_BLOCK_FRAMES;
    blocks++;
}

// Fills frames of 44100 Hz stereo output. Caller holds the lock. A new
// source rate begins once the frames staged at the old one have played, so
// the last frames of a closing stream are heard.
void render(int16_t *out, uint32_t frames) {
    sound_settle();
    uint32_t done_frames = 0;
    while (done_frames < frames) {
        if (want_rate != src_rate && stage_n == 0) {
            src_rate = want_rate;
            stage_i = 0;
            if (src_rate != DEV_RATE && have_rs) ma_resampler_set_rate(&rs, src_rate, DEV_RATE);
        }
        const bool draining = want_rate != src_rate; // the stage plays out; no new blocks
        const uint32_t remaining = frames - done_frames;
        if (src_rate != DEV_RATE && have_rs) {
            ma_uint64 need = 0;
            if (!draining && ma_resampler_get_required_input_frame_count(&rs, remaining, &need) != MA_SUCCESS)
                need = 0;
            while (stage_n < need && stage_n + SOUND_BLOCK_FRAMES <= STAGE_FRAMES) refill();
            ma_uint64 in = stage_n, made = remaining;
            const ma_result r =
                ma_resampler_process_pcm_frames(&rs, stage + 2 * stage_i, &in, out + 2 * done_frames, &made);
            if (r == MA_SUCCESS && (in || made)) {
                stage_i += uint32_t(in);
                stage_n -= uint32_t(in);
                done_frames += uint32_t(made);
                continue;
            }
            if (draining) { // what the resampler cannot take is left; the new rate begins
                stage_n = 0;
                continue;
            }
            std::memset(out + 2 * done_frames, 0, sizeof(int16_t) * 2 * remaining);
            return;
        }
        if (stage_n == 0) refill();
        const uint32_t n = remaining < stage_n ? remaining : stage_n;
        std::memcpy(out + 2 * done_frames, stage + 2 * stage_i, sizeof(int16_t) * 2 * n);
        stage_i += n;
        stage_n -= n;
        done_frames += n;
    }
}

void data_cb(ma_device *d, void *output, const void *, ma_uint32 frames) {
    auto *out = static_cast<int16_t *>(output);
    if (d == &dev) real_calls.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::recursive_mutex> g(lock);
    if (d == &dev && active != d && real_may_pull.load(std::memory_order_relaxed)) active = d;
    if (d != active) {
        std::memset(out, 0, sizeof(int16_t) * 2 * frames);
        return;
    }
    if (d == &null_dev && null_waits.load(std::memory_order_relaxed))
        std::memset(out, 0, sizeof(int16_t) * 2 * frames);
    else
        render(out, frames);
    record_push(out, frames);
}

void on_notice(const ma_device_notification *n) {
    if (n->pDevice == &dev && n->type == ma_device_notification_type_stopped) real_stopped = true;
}

// libasound reports every failed lookup of a missing card on standard error
// by itself; on a machine without sound hardware that is a page of noise in
// front of our one-line message. miniaudio loaded the library at run time,
// so reach its error hook the same way.
void quiet_alsa_errors(const char *, int, const char *, int, const char *, ...) {}
void silence_alsa() {
    void *lib = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) return;
    using set_handler = int (*)(decltype(&quiet_alsa_errors));
    if (auto set = reinterpret_cast<set_handler>(dlsym(lib, "snd_lib_error_set_handler"))) set(quiet_alsa_errors);
    dlclose(lib);
}

// A context over these backends and a playback device on it, not started.
int open_output(ma_context &c, ma_device &d, const ma_backend *backends, ma_uint32 count) {
    if (ma_context_init(backends, count, nullptr, &c) != MA_SUCCESS) return -1;
    if (c.backend == ma_backend_alsa) silence_alsa();
    ma_device_config cfg = ma_device_config_init(ma_device_type_playback);
    cfg.playback.format = ma_format_s16;
    cfg.playback.channels = 2;
    cfg.sampleRate = DEV_RATE;
    cfg.dataCallback = data_cb;
    cfg.notificationCallback = on_notice;
    cfg.periodSizeInMilliseconds = 10;
    if (ma_device_init(&c, &cfg, &d) != MA_SUCCESS) {
        ma_context_uninit(&c);
        return -1;
    }
    return 0;
}

// Stopped first: uninitialising a running device waits for its thread,
// which a backend that lost its server may never wake by itself.
void close_output(ma_context &c, ma_device &d) {
    ma_device_stop(&d);
    ma_device_uninit(&d);
    ma_context_uninit(&c);
}

// ---- the device thread ----

// Every backend miniaudio has here but the null one.
ma_uint32 real_backends(ma_backend *out) {
    ma_backend all[MA_BACKEND_COUNT];
    size_t n = 0;
    if (ma_get_enabled_backends(all, MA_BACKEND_COUNT, &n) != MA_SUCCESS) return 0;
    ma_uint32 k = 0;
    for (size_t i = 0; i < n; i++)
        if (all[i] != ma_backend_null && all[i] != ma_backend_custom) out[k++] = all[i];
    return k;
}

void run_device_thread() {
    bool open = false;
    for (;;) {
        job_kind j;
        {
            std::unique_lock<std::mutex> g(jlock);
            jcv.wait(g, [] { return job != JOB_NONE; });
            j = job;
        }
        int rc = 0;
        const char *name = nullptr;
        if (j == JOB_OPEN && !open) {
            ma_backend list[MA_BACKEND_COUNT];
            const ma_uint32 n = real_backends(list);
            rc = n && open_output(ctx, dev, list, n) == 0 ? 0 : -1;
            if (rc == 0 && ma_device_start(&dev) != MA_SUCCESS) {
                close_output(ctx, dev);
                rc = -1;
            }
            open = rc == 0;
            if (open) name = ma_get_backend_name(ctx.backend);
        } else if (j != JOB_OPEN && open) {
            close_output(ctx, dev);
            open = false;
        }
        {
            std::lock_guard<std::mutex> g(jlock);
            if (job == j) job = JOB_NONE; // a quit posted meanwhile stays
            done = j;
            done_rc = rc;
            done_backend = name;
        }
        jcv.notify_all();
        if (j == JOB_QUIT) return;
    }
}

void post(job_kind j) {
    job_at = now_us();
    {
        std::lock_guard<std::mutex> g(jlock);
        job = j;
        done = JOB_NONE;
    }
    jcv.notify_all();
}

// ---- main thread: steering the outputs ----

void fall_back(const char *why) {
    if (!falling_back && rk6d_verbose)
        std::fprintf(stderr, "rk6d: audio output %s; sound plays into the void until it is back\n", why);
    falling_back = true;
}

// Sound that starts after silence (starting) waits for the real device, a
// bounded time, so it is heard from its start; sound already playing into
// the void plays on until the real device's first callback takes over.
void post_open(int64_t now, bool starting) {
    real_stopped = false;
    real_may_pull = true;
    post(JOB_OPEN);
    real = REAL_OPENING;
    open_at = last_try = seen_at = now;
    open_calls = seen_calls = real_calls.load(std::memory_order_relaxed);
    if (starting || !null_running) hold_until = now + START_US;
}

// The real device stops pulling at once; the device thread closes it. Sound
// time no longer waits for it: the null device takes over at once.
void close_real() {
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        real_may_pull = false;
        if (active == &dev) active = nullptr;
    }
    post(JOB_CLOSE);
    real = REAL_CLOSING;
    hold_until = 0;
}

// The device thread's last result, if there is one.
void collect() {
    job_kind j;
    int rc;
    const char *name;
    {
        std::lock_guard<std::mutex> g(jlock);
        j = done;
        rc = done_rc;
        name = done_backend;
        done = JOB_NONE;
    }
    if (j == JOB_OPEN && real == REAL_OPENING) {
        if (rc != 0) {
            real = REAL_NONE;
            fall_back("cannot be opened");
            return;
        }
        real = REAL_UP;
        backend = name;
    } else if (j == JOB_CLOSE && real == REAL_CLOSING) {
        real = REAL_NONE;
    }
}

// The null device pulls from now on; the real one, while open, takes over
// again at its next callback.
void start_null() {
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        active = &null_dev;
    }
    if (null_running) return;
    if (!have_null) {
        const ma_backend null_backend[] = {ma_backend_null};
        if (open_output(null_ctx, null_dev, null_backend, 1) != 0) return;
        have_null = true;
    }
    null_running = ma_device_start(&null_dev) == MA_SUCCESS;
}

// Not under the lock: stopping waits for the callback, which takes it.
void stop_null() {
    if (!null_running) return;
    ma_device_stop(&null_dev);
    null_running = false;
    std::lock_guard<std::recursive_mutex> g(lock);
    if (active == &null_dev) active = nullptr;
}

// Moves the outputs toward what the sound code wants now. At a sound
// request (request) a lost output is tried again sooner.
void steer(int64_t now, bool request) {
    collect();
    // The real device plays while its callbacks come. For START_US after
    // its open (a sound server waking a suspended card, a sink that sleeps
    // in long blocks), until its callbacks have come for STEADY_US, it is
    // starting and cannot be lost; after that it is lost once they stop for
    // LOST_US, counted from its last callback (or its open, when none
    // came), or when miniaudio says it stopped. A lost device is closed and
    // tried again at once.
    bool flowing = false;
    if (real == REAL_OPENING || real == REAL_UP) {
        const uint64_t calls = real_calls.load(std::memory_order_relaxed);
        if (calls != seen_calls) {
            if (seen_calls == open_calls) first_seen_at = now;
            seen_calls = calls;
            seen_at = now;
        }
        const bool heard = seen_calls != open_calls;
        const bool starting = now - open_at < START_US && !(heard && seen_at - first_seen_at >= STEADY_US);
        flowing = real == REAL_UP && heard && now - seen_at < LOST_US;
        if (flowing) {
            if (falling_back && rk6d_verbose) std::fprintf(stderr, "rk6d: audio output back (%s)\n", backend);
            falling_back = false;
        } else if (real == REAL_UP && (real_stopped || (!starting && now - seen_at >= LOST_US))) {
            close_real();
            fall_back(heard ? "lost" : "does not answer");
            last_try = now - RETRY_US;
        } else if (!starting) {
            fall_back("does not answer");
        }
    }
    const bool was_idle = idle_since != 0;
    bool busy;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        busy = sound_busy() != 0;
    }
    if (busy)
        idle_since = 0;
    else if (!idle_since)
        idle_since = now;
    if (idle_since && now - idle_since >= IDLE_STOP_US) {
        if (real == REAL_UP) close_real();
        stop_null();
        if (outputs_on && rk6d_verbose) std::fputs("rk6d: audio device stopped (idle)\n", stderr);
        outputs_on = false;
        return;
    }
    if (!outputs_on) {
        if (rk6d_verbose) std::fputs("rk6d: audio device started\n", stderr);
        outputs_on = true;
    }
    const int64_t gap = !falling_back ? 0 : request ? RETRY_SOON_US : RETRY_US;
    if (auto_mode && busy && real == REAL_NONE && now - last_try >= gap) post_open(now, was_idle);
    if (flowing || (real != REAL_NONE && now < hold_until))
        stop_null();
    else
        start_null();
    // Only now that the null device is stopped or meant to play: a sound
    // that starts after silence waits for the real output, and the null
    // device must not have played its start into the void meanwhile.
    null_waits.store(auto_mode && !busy && !flowing, std::memory_order_relaxed);
}

// ---- hooks of the sound code ----

int lock_sound() {
    lock.lock();
    return 0;
}

void unlock_sound(int) { lock.unlock(); }

void set_rate(uint32_t rate) {
    std::lock_guard<std::recursive_mutex> g(lock);
    want_rate = rate;
}

int token_alive(uint32_t token) {
    const uint16_t t = uint16_t(token & 0xFFFF);
    return alive_hook ? alive_hook(t) : rk6d_tok_alive(t);
}

} // namespace

// ---- server side ----

void sndhw_attach() {
    static bool attached = false; // main thread; never again once the audio thread may run
    if (attached) return;
    sound_init({lock_sound, unlock_sound, set_rate, nullptr, token_alive});
    attached = true;
}

// The real device is waited for here, a bounded time: the loop does not run
// yet, and the banner names the backend in use.
int sndhw_init(const char *mode) {
    sndhw_attach();
    if (!have_rs) rs_open(); // without it, blocks play unconverted
    auto_mode = !(mode && std::strcmp(mode, "null") == 0);
    const int64_t now = now_us();
    idle_since = 0;
    falling_back = false;
    outputs_on = outputs_inited = true;
    if (auto_mode) {
        if (!device_thread.joinable()) device_thread = std::thread(run_device_thread);
        post_open(now, true);
        {
            std::unique_lock<std::mutex> g(jlock);
            jcv.wait_for(g, START_WAIT, [] { return done != JOB_NONE; });
        }
        collect();
        if (real == REAL_UP) return 0;
        std::fputs("rk6d: no audio device; sound plays into the void\n", stderr);
        falling_back = true; // said once, without --verbose
    }
    start_null();
    if (!null_running) return -1;
    backend = ma_get_backend_name(ma_backend_null);
    return 0;
}

void sndhw_lock() { lock.lock(); }
void sndhw_unlock() { lock.unlock(); }

int sndhw_pcm_ready(uint16_t tok, uint32_t mark) {
    std::lock_guard<std::recursive_mutex> g(lock);
    uint32_t queued = 0;
    if (sound_pcm_queued(tok, &queued) != 0) return 1;
    return mark >= queued ? 1 : 0;
}

void sndhw_client_gone(uint16_t tok) {
    std::lock_guard<std::recursive_mutex> g(lock);
    sound_pcm_close(tok);
    sound_mm_owner_gone(tok);
}

// Nothing is lost while the outputs stand: the sound code is idle, so every
// block it would make is silence, and no PCM stream (with its drain and
// underrun count) is open.
void sndhw_wake() {
    if (!outputs_inited) return;
    steer(now_us(), true);
}

int64_t sndhw_idle_check(int64_t now) {
    if (!outputs_inited) return 0;
    steer(now, false);
    // The device thread's answer is taken soon, unless it hangs on a sound
    // server that does not answer.
    if ((real == REAL_OPENING || real == REAL_CLOSING) && now - job_at < START_US) return now + CHECK_SOON_US;
    return real != REAL_NONE || null_running ? now + CHECK_US : 0;
}

const char *sndhw_backend() { return backend; }
uint32_t sndhw_rate() { return DEV_RATE; }

unsigned long sndhw_blocks() {
    std::lock_guard<std::recursive_mutex> g(lock);
    return blocks;
}

// Not under the lock: closing a device waits for its callback, which takes
// the lock. A device thread held by a sound server that does not answer
// holds this too; the server guards it with its exit alarm.
void sndhw_close() {
    stop_null();
    if (have_null) close_output(null_ctx, null_dev);
    have_null = false;
    if (device_thread.joinable()) {
        close_real();
        post(JOB_QUIT);
        device_thread.join();
    }
    real = REAL_NONE;
    falling_back = outputs_inited = false;
    if (have_rs) ma_resampler_uninit(&rs, nullptr);
    have_rs = 0;
}

// ---- seams for in-process tests ----

void sndhw_render(int16_t *out, uint32_t frames) {
    std::lock_guard<std::recursive_mutex> g(lock);
    if (!have_rs) rs_open();
    render(out, frames);
}

uint32_t sndhw_want_rate() {
    std::lock_guard<std::recursive_mutex> g(lock);
    return want_rate;
}

void sndhw_set_alive(int (*alive)(uint16_t tok)) {
    std::lock_guard<std::recursive_mutex> g(lock);
    alive_hook = alive;
}
