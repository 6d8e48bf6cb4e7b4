// Builds the picture under the display lock, writes the file after it.
#include "snapshot.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "present.h"
#include "rk6d.h"

void snapshot_write(const char *path) {
    int w = 0, h = 0;
    std::unique_ptr<uint32_t[]> px;
    {
        std::lock_guard<std::mutex> g(rk6d_display_lock);
        present_size(&w, &h);
        if (w <= 0 || h <= 0) return;
        px.reset(new (std::nothrow) uint32_t[static_cast<size_t>(w) * static_cast<size_t>(h)]);
        if (!px) return;
        present_frame(px.get());
    }
    FILE *f = std::fopen(path, "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%d %d\n255\n", w, h);
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[static_cast<size_t>(w) * 3]);
    if (row) {
        for (int y = 0; y < h; y++) {
            const uint32_t *s = px.get() + static_cast<size_t>(y) * static_cast<size_t>(w);
            for (int x = 0; x < w; x++) {
                row[x * 3 + 0] = static_cast<uint8_t>(s[x] >> 16);
                row[x * 3 + 1] = static_cast<uint8_t>(s[x] >> 8);
                row[x * 3 + 2] = static_cast<uint8_t>(s[x]);
            }
            std::fwrite(row.get(), 3, static_cast<size_t>(w), f);
        }
    }
    std::fclose(f);
    if (rk6d_verbose) std::fprintf(stderr, "rk6d: snapshot %dx%d -> %s\n", w, h, path);
}
