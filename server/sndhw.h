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
