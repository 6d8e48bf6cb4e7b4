// The MOD player calls of tracklet: a module loaded from memory, rendered as
// signed 16-bit stereo frames into a caller's block, sound effects started
// on a channel at an Amiga period, and the end of the song reported to the
// caller. A small layer over libxmp.
#pragma once
#include <xmp.h>

#include <cstdint>

// Sound effects play on channels of their own beside the module's, one per
// channel number the caller may name (0 to MODPLAY_FX_CHANNELS - 1).
constexpr int MODPLAY_FX_CHANNELS = 32;

struct modcontext {
    xmp_context xmp = nullptr;
    int rate = 44100;      // output frames per second
    int mix = 50;          // stereo separation for the mixer, in percent
    int interp = XMP_INTERP_LINEAR;
    bool playing = false;  // a module is loaded and its player started
    int samples = 0;       // sample slots of the loaded module
    int loops = 0;         // passes of the song reported so far
    const int16_t *frame = nullptr; // rendered frames not yet handed out
    int frame_left = 0;    // ... how many
};

// Non-zero when the context is ready.
int hxcmod_init(modcontext *ctx);
// Output rate, stereo separation (0 full, 1 half, 2 and more mono) and
// filter (non-zero: interpolated resampling). Non-zero on success. Takes
// effect at the next hxcmod_load.
int hxcmod_setcfg(modcontext *ctx, int samplerate, int stereo_separation, int filter);
// Non-zero when the data is a module that can be played. The layer keeps its
// own copy; the caller's data may go away.
int hxcmod_load(modcontext *ctx, const void *mod_data, long mod_data_size);
// Writes up to nbsample stereo frames (left, right) into out. With
// nolooponend set, a song that passes its end stops the writing there and
// the call returns 1, leaving the rest of out as it was; with it clear the
// song plays on from its start. Returns 0 otherwise. trkbuf is not
// supported and must be null.
int hxcmod_fillbuffer(modcontext *ctx, int16_t *out, unsigned long nbsample, void *trkbuf, int nolooponend);
// Starts the module's sample (counted from 0) on an effect channel at an
// Amiga period, volume 0..64 (more counts as 64). Numbers outside the module
// or the effect channels, and period 0, are ignored.
void hxcmod_playsoundeffect(modcontext *ctx, unsigned short sampleindex, unsigned short channel, unsigned char volume,
                            unsigned short period);
// Releases the module and the context.
void hxcmod_unload(modcontext *ctx);
