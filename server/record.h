// The sound output recorded to a WAV file (--record): 16-bit stereo at the
// output's rate, on the wall clock's timeline from record_open on.
#pragma once
#include <cstdint>

// Creates the file and starts its writer thread; the timeline starts now.
// false with errno when the file cannot be made.
bool record_open(const char *path, uint32_t rate);
// Audio thread: frames as the active output plays them. Never blocks or
// allocates; what finds no room is dropped and counted.
void record_push(const int16_t *frames, uint32_t n);
// Writes what is left, makes the header final and stops the writer; with
// --verbose says how many frames were dropped. Safe without record_open.
void record_close();
