// Display hardware shim: what the display engine expects of its host.
#pragma once

// Fills the console colour planes and clears the three buffers; once at start.
void disphw_init();
// Raster kind of the current mode; 1 selects the 14272 us frame period.
int disphw_raster();
