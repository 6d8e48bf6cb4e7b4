// Raster expansion: display memory into 32-bit 0x00RRGGBB host pixels.
#pragma once
#include <cstdint>

void present_set_scale(int n); // kept within 1..4
void present_size(int *w, int *h);
void present_frame(uint32_t *pixels); // w x h pixels, row by row
const char *present_mode_name();
