// The presented picture as a file (PNG or PPM by its name), written each
// time a client goes.
#pragma once

void snapshot_write(const char *path);
