// The presented picture as a binary PPM file, written each time a client goes.
#pragma once

void snapshot_write(const char *path);
