// Rookwell sound: four tone channels with envelopes (22050 Hz), four music
// voices with a test tone (44100 Hz), and one PCM stream at the rate its
// owner chose. Each block of 64 stereo frames comes from exactly one of them.
// Reaches the host only through the sound_hooks given to sound_init.
//
// Every entry point takes the sound lock itself; the lock is recursive, so
// callers that already hold it (the dispatcher, the audio callback) may call
// in freely. Owners are client tokens (16-bit, non-zero).
#pragma once
#include <cstdint>

// ---- host hooks ----
// A null member takes its default: no lock (one thread), rate ignored,
// copyin a plain copy, every owner alive.
struct sound_hooks {
    int (*lock)();                // takes the sound lock; returns a state for unlock
    void (*unlock)(int state);
    void (*rate)(uint32_t rate);  // source rate of the blocks from the next callback on
    int (*copyin)(void *dst, const void *src, uint32_t n); // request bytes into sound memory
    int (*pid_alive)(uint32_t token); // non-zero while the client with token & 0xFFFF is connected
};

// Sets the hooks. Before the audio thread starts: the audio thread reads
// them without the lock.
void sound_init(const sound_hooks &hooks);

// ---- block source ----
inline constexpr int SOUND_BLOCK_FRAMES = 64;
inline constexpr uint32_t SOUND_TONE_RATE = 22050;
inline constexpr uint32_t SOUND_MUSIC_RATE = 44100;

// Fills 64 interleaved stereo frames (128 samples) from the PCM stream, else
// the music voices, else the tone channels. Only the chosen source advances.
void sound_fill_block(int16_t *block);
// The host calls this at the start of each callback, before it looks at the
// source rate: changes of source that a block asked for within the last
// callback (music gone quiet hands back to the tones) take effect here.
void sound_settle();
// 1 while a block could hold sound or time could matter: a tone channel
// sounds or has notes queued, the music voices play, or a PCM stream is
// open. While 0 every block is silence and nothing advances but the
// sub-centisecond tone clock, so the host may stop pulling blocks.
int sound_busy();

// ---- tone channels ----
// chan: bits 0-1 channel, bit 4 flush first, bits 8-9 sync count.
// amp: 1..16 envelope (above 16 is 16), 0..-15 fixed level, -16 and below 15.
// Returns 0 when queued, -1 when the channel's queue of 8 is full.
int sound_cmd(uint16_t chan, int16_t amp, uint16_t pitch, uint16_t dur);
// rec[0] is the envelope number 1..16; rec[1..13] its definition.
void sound_envelope(const uint8_t *rec);
void sound_quiet();

// ---- music voices ----
// Returns 0, or -2 while a PCM stream plays.
int sound_mm_cmd(uint8_t op, uint8_t a, uint8_t b, int32_t p1, int32_t p2, int32_t p3, uint16_t token);
void sound_mm_stop();
void sound_mm_owner_gone(uint16_t token);

// ---- PCM stream ----
inline constexpr uint32_t SOUND_PCM_RING = 0x40000; // bytes

// 0 opened; -1 bad rate/channels or no ring; -2 music plays or another owns it.
int sound_pcm_open(uint32_t rate, uint32_t channels, uint16_t token);
// Bytes taken (whole frames only), or -1 unless token owns the open stream.
int sound_pcm_write(const void *data, uint32_t len, uint16_t token);
// 0 and the queued byte count when a stream is open under token (0: any owner).
int sound_pcm_queued(uint16_t token, uint32_t *queued);
void sound_pcm_stat(uint32_t *space, uint32_t *queued, uint32_t *underruns);
void sound_pcm_close(uint16_t token);
// Token holding the sound output (music owner, else stream owner), or 0.
uint16_t sound_pcm_owner();

// Power-on state for in-process tests: channels, envelopes, voices, gain and
// stream all as at start (the ring and noise table stay allocated).
void sound_reset();
