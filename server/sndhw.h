// Host audio output and the sound lock.
#pragma once
#include <cstdint>

// Gives the sound code its hooks (the lock, the rate, the client table);
// sndhw_init does it too. In-process users without a device call it first.
void sndhw_attach();
int sndhw_init(const char *mode); // "auto" or "null"; negative: no audio at all
void sndhw_lock();                // recursive
void sndhw_unlock();
int sndhw_pcm_ready(uint16_t tok, uint32_t mark);
void sndhw_client_gone(uint16_t tok);
// Main thread. After a request that may make sound: starts an output if the
// sound code has something to play, and tries a lost real output again
// (at most once a second). Sound that starts the outputs waits for the real
// device's first callback (2 s at most), so it is heard from its start. The
// main thread never waits for the host's sound server.
void sndhw_wake();
// Main thread, from the loop's audio timer: watches the real output (given
// 2 s to start after an open, then lost when its callbacks stop), falls back
// to the null device while it is lost and tries it again at once and every
// few seconds while sound plays, and stops the outputs once the sound code
// has been idle for 3 s. The time of the next check, or 0 while the outputs
// stand.
int64_t sndhw_idle_check(int64_t now_us);
const char *sndhw_backend();
uint32_t sndhw_rate(); // frames a second the outputs play
unsigned long sndhw_blocks();
void sndhw_close();

// Seams for in-process tests, which run without a device or clients.
void sndhw_render(int16_t *out, uint32_t frames); // what the data callback plays, 44100 Hz stereo
uint32_t sndhw_want_rate();                      // source rate the sound code last asked for
void sndhw_set_alive(int (*alive)(uint16_t tok)); // replaces the client table's answer; null restores
