#include "modplay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// libxmp counts notes from C-0; the Amiga period of C-0 in its scale is
// 13696 (C-5, note 60, is period 428). A sound effect's period becomes the
// nearest note of that scale.
int period_note(unsigned period) {
    const double n = 12.0 * std::log2(13696.0 / double(period));
    return std::clamp(int(std::lround(n)), 0, XMP_MAX_KEYS - 1);
}

void stop_player(modcontext *ctx) {
    if (!ctx->playing) return;
    xmp_end_player(ctx->xmp);
    xmp_release_module(ctx->xmp);
    ctx->playing = false;
    ctx->frame = nullptr;
    ctx->frame_left = 0;
}

} // namespace

int hxcmod_init(modcontext *ctx) {
    if (!ctx) return 0;
    *ctx = modcontext{};
    ctx->xmp = xmp_create_context();
    if (!ctx->xmp) return 0;
    // The effect mixer has to exist before a module is loaded.
    if (xmp_start_smix(ctx->xmp, MODPLAY_FX_CHANNELS, 0) != 0) {
        xmp_free_context(ctx->xmp);
        ctx->xmp = nullptr;
        return 0;
    }
    return 1;
}

int hxcmod_setcfg(modcontext *ctx, int samplerate, int stereo_separation, int filter) {
    if (!ctx || !ctx->xmp || samplerate < 8000 || samplerate > XMP_MAX_SRATE || stereo_separation < 0) return 0;
    ctx->rate = samplerate;
    ctx->mix = stereo_separation >= 2 ? 0 : 100 >> stereo_separation;
    ctx->interp = filter ? XMP_INTERP_LINEAR : XMP_INTERP_NEAREST;
    return 1;
}

int hxcmod_load(modcontext *ctx, const void *mod_data, long mod_data_size) {
    if (!ctx || !ctx->xmp || !mod_data || mod_data_size <= 0) return 0;
    stop_player(ctx);
    if (xmp_load_module_from_memory(ctx->xmp, mod_data, mod_data_size) != 0) return 0;
    if (xmp_start_player(ctx->xmp, ctx->rate, 0) != 0) {
        xmp_release_module(ctx->xmp);
        return 0;
    }
    xmp_set_player(ctx->xmp, XMP_PLAYER_MIX, ctx->mix);
    xmp_set_player(ctx->xmp, XMP_PLAYER_INTERP, ctx->interp);
    xmp_module_info mi;
    xmp_get_module_info(ctx->xmp, &mi);
    ctx->samples = mi.mod ? mi.mod->ins : 0;
    ctx->playing = true;
    ctx->loops = 0;
    return 1;
}

int hxcmod_fillbuffer(modcontext *ctx, int16_t *out, unsigned long nbsample, void *, int nolooponend) {
    if (!ctx || !ctx->playing || !out) return 0;
    unsigned long done = 0;
    while (done < nbsample) {
        if (ctx->frame_left == 0) {
            if (xmp_play_frame(ctx->xmp) != 0) return nolooponend ? 1 : 0;
            xmp_frame_info fi;
            xmp_get_frame_info(ctx->xmp, &fi);
            ctx->frame = static_cast<const int16_t *>(fi.buffer);
            ctx->frame_left = fi.buffer_size / 4;
            // The player counts a pass each time the song comes back to a
            // point it has already played. This frame begins the next pass:
            // it is kept for the next call.
            if (fi.loop_count > ctx->loops) {
                ctx->loops = fi.loop_count;
                if (nolooponend) return 1;
            }
            continue;
        }
        const unsigned long n = std::min<unsigned long>(nbsample - done, unsigned(ctx->frame_left));
        std::memcpy(out + done * 2, ctx->frame, n * 4);
        ctx->frame += n * 2;
        ctx->frame_left -= int(n);
        done += n;
    }
    return 0;
}

void hxcmod_playsoundeffect(modcontext *ctx, unsigned short sampleindex, unsigned short channel, unsigned char volume,
                            unsigned short period) {
    if (!ctx || !ctx->playing || sampleindex >= ctx->samples || channel >= MODPLAY_FX_CHANNELS || period == 0) return;
    xmp_smix_play_instrument(ctx->xmp, sampleindex, period_note(period), std::min<int>(volume, 64), channel);
}

void hxcmod_unload(modcontext *ctx) {
    if (!ctx || !ctx->xmp) return;
    stop_player(ctx);
    xmp_end_smix(ctx->xmp);
    xmp_free_context(ctx->xmp);
    ctx->xmp = nullptr;
}
