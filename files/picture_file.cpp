/*
 * Converts between 32-bit pixels and packed RGB rows, and moves whole pictures in and out of PNG
 * and PPM. The two row functions do the pixel conversion for both directions. A PPM is pushed a
 * row at a time through a sink, either a new file or an open stream, while a PNG is first built
 * whole in memory. File output ends in the commit of rk6::new_file, which also reports errors from
 * earlier writes.
 */
#include "picture_file.h"

#include <png.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "user_file.h"

// Each cast keeps the low eight bits, so the top byte of a pixel is dropped: 0x00123456 becomes
// 0x12, 0x34, 0x56.
void picture_rgb_row(const uint32_t *s, int w, uint8_t *d) {
    for (int x = 0; x < w; x++) {
        d[x * 3 + 0] = static_cast<uint8_t>(s[x] >> 16);
        d[x * 3 + 1] = static_cast<uint8_t>(s[x] >> 8);
        d[x * 3 + 2] = static_cast<uint8_t>(s[x]);
    }
}

void picture_pixel_row(const uint8_t *s, int w, uint32_t *d) {
    for (int x = 0; x < w; x++)
        d[x] = static_cast<uint32_t>(s[x * 3]) << 16 | static_cast<uint32_t>(s[x * 3 + 1]) << 8 | s[x * 3 + 2];
}

namespace {

// Returns the length without the terminating null, which is what the sink must be given: 640 x 480
// makes 15 bytes.
int ppm_head(char (&head)[64], int w, int h) { return std::snprintf(head, sizeof head, "P6\n%d %d\n255\n", w, h); }

// The PPM a row at a time into any sink; false when a row buffer cannot be had.
template <typename Sink> bool ppm_to(Sink &&put, const uint32_t *px, int w, int h) {
    char head[64];
    put(head, static_cast<size_t>(ppm_head(head, w, h)));
    // The header has already reached the sink if this fails, so the caller has to discard or
    // report the partial output.
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[static_cast<size_t>(w) * 3]);
    if (!row) {
        errno = ENOMEM;
        return false;
    }
    for (int y = 0; y < h; y++) {
        picture_rgb_row(px + static_cast<size_t>(y) * static_cast<size_t>(w), w, row.get());
        put(row.get(), static_cast<size_t>(w) * 3);
    }
    return true;
}

// The whole PNG in memory through libpng's simplified interface (it reports
// failures in the image record, so no jump leaves this function).
bool png_bytes(const uint32_t *px, int w, int h, std::unique_ptr<uint8_t[]> &out, size_t &n) {
    const size_t stride = static_cast<size_t>(w) * 3;
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[stride * static_cast<size_t>(h)]);
    if (!rgb) return false;
    for (int y = 0; y < h; y++)
        picture_rgb_row(px + static_cast<size_t>(y) * static_cast<size_t>(w), w, rgb.get() + stride * static_cast<size_t>(y));
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = static_cast<png_uint_32>(w);
    img.height = static_cast<png_uint_32>(h);
    img.format = PNG_FORMAT_RGB;
    // Fast compression, into a buffer of the largest size the picture can
    // take: one pass, as the server writes snapshots on its own loop.
    img.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(img);
    out.reset(new (std::nothrow) uint8_t[size]);
    if (!out) return false;
    // size goes in as the buffer's capacity and comes back as the bytes used. The row stride of 0
    // tells libpng that rows are packed without padding, as the loop above laid them out.
    if (!png_image_write_to_memory(&img, out.get(), &size, 0, rgb.get(), 0, nullptr)) return false;
    n = size;
    return true;
}

} // namespace

namespace {

bool name_ends_in(const char *path, const char *ext, bool any_case) {
    const size_t n = std::strlen(path), k = std::strlen(ext);
    // Without this, a path shorter than the extension would make path + n - k point before the
    // string.
    if (n < k) return false;
    return any_case ? strcasecmp(path + n - k, ext) == 0 : std::strcmp(path + n - k, ext) == 0;
}

} // namespace

bool picture_is_png(const char *path) { return name_ends_in(path, ".png", false); }

bool picture_is_ppm(const char *path) { return name_ends_in(path, ".ppm", true); }

bool picture_write(const char *path, const uint32_t *px, int w, int h, bool png) {
    rk6::new_file f(path, 0600);
    if (png) {
        std::unique_ptr<uint8_t[]> bytes;
        size_t n = 0;
        if (!png_bytes(px, w, h, bytes, n)) {
            errno = ENOMEM;
            return false;
        }
        f.write(bytes.get(), n);
    } else if (!ppm_to([&](const void *p, size_t n) { f.write(p, n); }, px, w, h)) {
        // Returning without commit lets the destructor of f remove the partly written file.
        return false;
    }
    return f.commit();
}

bool picture_write(const char *path, const uint32_t *px, int w, int h) {
    return picture_write(path, px, w, h, picture_is_png(path));
}

bool picture_write_ppm(FILE *out, const uint32_t *px, int w, int h) {
    bool written = true;
    // After the first short write nothing more goes to the stream, though the remaining rows are
    // still converted.
    const bool built = ppm_to([&](const void *p, size_t n) { written = written && std::fwrite(p, 1, n, out) == n; },
                              px, w, h);
    // fflush comes first so that it runs whatever happened before; buffered data may only fail
    // here.
    return std::fflush(out) == 0 && built && written;
}

bool picture_read_png(const char *path, std::unique_ptr<uint32_t[]> &px, int &w, int &h) {
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    // Kept to tell whether the failed call set errno itself; if not, the failure becomes EINVAL.
    const int e = errno;
    if (!png_image_begin_read_from_file(&img, path)) {
        // libpng keeps the system's reason when the file could not be opened.
        if (errno == e || errno == 0) errno = EINVAL;
        return false;
    }
    // Set after the header is read, which fills in the file's own format, and before the pixels
    // are: libpng then converts to the three bytes a pixel that stride counts on.
    img.format = PNG_FORMAT_RGB;
    const size_t stride = static_cast<size_t>(img.width) * 3;
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[stride * img.height]);
    px.reset(new (std::nothrow) uint32_t[static_cast<size_t>(img.width) * img.height]);
    if (!rgb || !px) {
        png_image_free(&img);
        errno = ENOMEM;
        return false;
    }
    // libpng releases its read state here on failure too, so png_image_free is needed only on the
    // path above.
    if (!png_image_finish_read(&img, nullptr, rgb.get(), 0, nullptr)) {
        errno = EINVAL;
        return false;
    }
    // w and h change only on success, whereas px has already been replaced by this point.
    w = static_cast<int>(img.width);
    h = static_cast<int>(img.height);
    for (int y = 0; y < h; y++)
        picture_pixel_row(rgb.get() + stride * static_cast<size_t>(y), w, px.get() + static_cast<size_t>(y) * img.width);
    return true;
}
