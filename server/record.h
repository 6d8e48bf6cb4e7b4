// The sound output recorded to a WAV file (--record): 16-bit stereo at the
// output's rate, on the wall clock's timeline from record_open on.
#pragma once
#include <cstdint>

// The most frames one WAV file holds (its sizes are 32-bit): 6.76 hours at
// 44100 Hz. A recording that reaches it goes on in a new file.
inline constexpr uint64_t RECORD_WAV_FRAMES = (0xFFFFFFFFull - 44) / 4;

// Creates the file and starts its writer thread; the timeline starts now.
// false with errno when the file cannot be made. A file is full at
// file_frames (lowered by tests); the recording then goes on in FILE.1.wav,
// FILE.2.wav ... (FILE.wav's name with the number before ".wav", or after
// the whole name when it has no ".wav"), said once per file on standard
// error.
bool record_open(const char *path, uint32_t rate, uint64_t file_frames = RECORD_WAV_FRAMES);
// Audio thread: frames as the active output plays them. Never blocks or
// allocates; what finds no room is dropped and counted, and its place on the
// timeline stays silent, so the frames after it are where the clock says.
void record_push(const int16_t *frames, uint32_t n);
// Writes what is left, makes the header final and stops the writer; with
// --verbose says how many frames were dropped. Safe without record_open and
// more than once.
void record_close();
