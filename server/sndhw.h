// Host audio output and the sound lock.
#pragma once
#include <cstdint>

int sndhw_init(const char *mode); // "auto" or "null"; negative: no audio at all
void sndhw_lock();                // recursive
void sndhw_unlock();
int sndhw_pcm_ready(uint16_t tok, uint32_t mark);
void sndhw_client_gone(uint16_t tok);
const char *sndhw_backend();
unsigned long sndhw_blocks();
void sndhw_close();

// Seams for in-process tests, which run without a device or clients.
void sndhw_render(int16_t *out, uint32_t frames); // what the data callback plays, 44100 Hz stereo
uint32_t sndhw_want_rate();                      // source rate the sound code last asked for
void sndhw_set_alive(int (*alive)(uint16_t tok)); // replaces the client table's answer; null restores
