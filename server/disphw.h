// Display hardware shim: what the display engine expects of its host.
#pragma once

// Gives the display engine its hooks and its power-on memory; once at start.
void disphw_init();
// Raster kind of the current mode; 1 selects the 14272 us frame period.
int disphw_raster();
