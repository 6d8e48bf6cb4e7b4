// Raster expansion: display memory into 32-bit 0x00RRGGBB host pixels.
#pragma once
#include <cstdint>

#include "rk6proto.h"

inline constexpr int PRESENT_MAX_SCALE = RK6_SHOT_MAX_SCALE;

void present_set_scale(int n); // kept within 1..PRESENT_MAX_SCALE
// The picture of the 640 x 480 raster at scale s (the console, mode 7).
void present_scaled_size(int s, int *w, int *h);
void present_size(int *w, int *h);
void present_frame(uint32_t *pixels); // w x h pixels, row by row
// The raster alone, at no scale: 640 x 480 for the console and mode 7,
// 1024 x 768 for the 256-line modes. The window shows this and leaves the
// scaling to the X server.
void present_raster_size(int *w, int *h);
void present_raster(uint32_t *pixels);
const char *present_mode_name();
