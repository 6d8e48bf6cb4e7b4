// Timed work of the main loop: the frame tick, beaten on an absolute grid
// but only while something needs it (a vsync wait, a repeating key, a
// changed picture to show, a picture asked for); the deadlines of timed vsync waits; the checks
// of PCM waits; and stopping the audio device once sound has been idle.
#pragma once
#include <cstdint>

#include "rk6d.h"

int64_t frame_period(); // microseconds, by the raster kind of the mode shown

// Registers the timers and starts the grid one period from now.
bool frame_start();
// After a request that may change the picture: it is shown at the next tick.
void frame_picture_changed();
// After key events: the tick runs while a key repeats.
void frame_keys_changed();
// After a request that may make sound: the device runs again, and the idle
// check watches it.
void frame_sound_started();
// A request deferred c's reply (a vsync or PCM wait, a picture wanted at
// the next frame boundary); ret is the reply's ret (the time-out of a timed
// vsync wait). A vsync request is a frame boundary for the pictures.
void frame_deferred(client &c, int32_t ret);
