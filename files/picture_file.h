// A picture of 0x00RRGGBB pixels as a PNG or binary PPM file. The server's
// snapshots and rk6shot both write through this, each choosing the kind by
// the name its own way.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>

// One row of w pixels as 8-bit RGB triples (3 w bytes at rgb).
void picture_rgb_row(const uint32_t *px, int w, uint8_t *rgb);

// One row of w 8-bit RGB triples as pixels.
void picture_pixel_row(const uint8_t *rgb, int w, uint32_t *px);

// The server's snapshot: PNG when the name ends in ".png", PPM otherwise.
bool picture_is_png(const char *path);

// rk6shot's file: PPM when the name ends in ".ppm" in any case, PNG
// otherwise.
bool picture_is_ppm(const char *path);

// Writes w x h pixels, row by row, to path as PNG or PPM: the file appears
// whole or not at all (written beside it and renamed over it, see
// rk6::new_file). False with errno telling why when it could not be written.
bool picture_write(const char *path, const uint32_t *px, int w, int h, bool png);

// The same, PNG or PPM as picture_is_png says.
bool picture_write(const char *path, const uint32_t *px, int w, int h);

// The pixels as a binary PPM on an open stream (standard output, say).
bool picture_write_ppm(FILE *out, const uint32_t *px, int w, int h);

// Reads a PNG file into w x h pixels (allocated here): false with errno
// (EINVAL for a file that is no PNG libpng can read) when it cannot.
bool picture_read_png(const char *path, std::unique_ptr<uint32_t[]> &px, int &w, int &h);
