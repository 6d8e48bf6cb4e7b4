// Host audio output: the sound lock, a miniaudio playback device at 44100 Hz
// whose data callback pulls 64-frame blocks from the sound code, and the
// linear resampler from the blocks' source rate to the device rate. The
// device stops once the sound code has been idle for a while, so that the
// host's sound server can suspend its output, and starts again when a
// request makes sound.
#include "sndhw.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>

// Same feature set as the one translation unit that holds the implementation.
#define MA_NO_DECODING
#define MA_NO_ENCODING
#define MA_NO_GENERATION
#include <miniaudio.h>

#include "../device/sound.h"
#include "rk6d.h"

namespace {

constexpr uint32_t DEV_RATE = 44100;
constexpr uint32_t STAGE_FRAMES = 4096;
constexpr int64_t IDLE_STOP_US = 3000000; // silence before the device stops
constexpr int64_t BUSY_CHECK_US = 500000; // checks while sound plays

// Taken by the main thread around every sound request and by the audio
// thread for its whole callback; recursive because the sound code takes it
// again inside. Ready from static initialisation, so the hooks work from
// sndhw_attach on, with or without a device.
std::recursive_mutex lock;

ma_context ctx;
ma_device dev;
ma_resampler rs;
int have_ctx = 0, have_dev = 0, have_rs = 0;

uint32_t want_rate = SOUND_TONE_RATE; // asked for by the sound code
uint32_t src_rate = SOUND_TONE_RATE;  // the callback's current source rate
int16_t stage[STAGE_FRAMES * 2];      // blocks made but not yet played
uint32_t stage_i = 0, stage_n = 0;    // first unplayed frame, unplayed frames
const char *backend = "none";
unsigned long blocks = 0;

// Main thread only: starting and stopping wait for the data callback, which
// takes the lock, so neither happens with the lock held.
bool dev_running = false;
int64_t idle_since = 0; // when the sound code was first seen idle; 0 while busy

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

// Fills frames of 44100 Hz stereo output. Caller holds the lock.
void render(int16_t *out, uint32_t frames) {
    if (want_rate != src_rate) {
        src_rate = want_rate;
        stage_n = stage_i = 0;
        if (src_rate != DEV_RATE && have_rs) ma_resampler_set_rate(&rs, src_rate, DEV_RATE);
    }
    uint32_t done = 0;
    while (done < frames) {
        const uint32_t remaining = frames - done;
        if (src_rate != DEV_RATE && have_rs) {
            ma_uint64 need = 0;
            if (ma_resampler_get_required_input_frame_count(&rs, remaining, &need) != MA_SUCCESS) need = 0;
            while (stage_n < need && stage_n + SOUND_BLOCK_FRAMES <= STAGE_FRAMES) refill();
            ma_uint64 in = stage_n, made = remaining;
            const ma_result r =
                ma_resampler_process_pcm_frames(&rs, stage + 2 * stage_i, &in, out + 2 * done, &made);
            if (r == MA_SUCCESS && (in || made)) {
                stage_i += uint32_t(in);
                stage_n -= uint32_t(in);
                done += uint32_t(made);
                continue;
            }
            std::memset(out + 2 * done, 0, sizeof(int16_t) * 2 * remaining);
            return;
        }
        if (stage_n == 0) refill();
        const uint32_t n = remaining < stage_n ? remaining : stage_n;
        std::memcpy(out + 2 * done, stage + 2 * stage_i, sizeof(int16_t) * 2 * n);
        stage_i += n;
        stage_n -= n;
        done += n;
    }
}

void data_cb(ma_device *, void *output, const void *, ma_uint32 frames) {
    std::lock_guard<std::recursive_mutex> g(lock);
    render(static_cast<int16_t *>(output), frames);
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

int open_device(const ma_backend *backends, ma_uint32 count) {
    if (ma_context_init(backends, count, nullptr, &ctx) != MA_SUCCESS) return -1;
    have_ctx = 1;
    if (ctx.backend == ma_backend_alsa) silence_alsa();
    ma_device_config cfg = ma_device_config_init(ma_device_type_playback);
    cfg.playback.format = ma_format_s16;
    cfg.playback.channels = 2;
    cfg.sampleRate = DEV_RATE;
    cfg.dataCallback = data_cb;
    cfg.periodSizeInMilliseconds = 10;
    if (ma_device_init(&ctx, &cfg, &dev) != MA_SUCCESS) {
        ma_context_uninit(&ctx);
        have_ctx = 0;
        return -1;
    }
    have_dev = 1;
    dev_running = true;
    if (ma_device_start(&dev) != MA_SUCCESS) {
        ma_device_uninit(&dev);
        ma_context_uninit(&ctx);
        have_dev = have_ctx = 0;
        dev_running = false;
        return -1;
    }
    backend = ma_get_backend_name(ctx.backend);
    return 0;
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

int sndhw_init(const char *mode) {
    sndhw_attach();
    if (!have_rs) rs_open(); // without it, blocks play unconverted
    const bool null_only = mode && std::strcmp(mode, "null") == 0;
    if (!null_only) {
        if (open_device(nullptr, 0) == 0) return 0;
        std::fputs("rk6d: no audio device; sound plays into the void\n", stderr);
    }
    const ma_backend null_backend[] = {ma_backend_null};
    return open_device(null_backend, 1);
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

// Nothing is lost while the device stands: the sound code is idle, so every
// block it would make is silence, and no PCM stream (with its drain and
// underrun count) is open.
void sndhw_wake() {
    if (!have_dev) return;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        if (!sound_busy()) return;
        idle_since = 0;
    }
    if (dev_running) return;
    if (ma_device_start(&dev) == MA_SUCCESS) {
        dev_running = true;
        if (rk6d_verbose) std::fputs("rk6d: audio device started\n", stderr);
    }
}

int64_t sndhw_idle_check(int64_t now) {
    if (!have_dev || !dev_running) return 0;
    {
        std::lock_guard<std::recursive_mutex> g(lock);
        if (sound_busy()) {
            idle_since = 0;
            return now + BUSY_CHECK_US;
        }
    }
    if (!idle_since) idle_since = now;
    if (now - idle_since < IDLE_STOP_US) return idle_since + IDLE_STOP_US;
    if (ma_device_stop(&dev) == MA_SUCCESS) {
        dev_running = false;
        if (rk6d_verbose) std::fputs("rk6d: audio device stopped (idle)\n", stderr);
    }
    idle_since = 0;
    return dev_running ? now + BUSY_CHECK_US : 0;
}

const char *sndhw_backend() { return backend; }

unsigned long sndhw_blocks() {
    std::lock_guard<std::recursive_mutex> g(lock);
    return blocks;
}

// Not under the lock: uninitialising the device waits for its callback,
// which takes the lock.
void sndhw_close() {
    if (have_dev) ma_device_uninit(&dev);
    if (have_ctx) ma_context_uninit(&ctx);
    if (have_rs) ma_resampler_uninit(&rs, nullptr);
    have_dev = have_ctx = have_rs = 0;
    dev_running = false;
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
