// Builds the picture under the display lock, writes the file after it.
#include "snapshot.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "present.h"
#include "rk6d.h"
#include "user_file.h"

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
    // Written whole under a new name and renamed over the old picture: a
    // reader sees the old or the new one, and a link or another user's file
    // at the name is never written through.
    rk6::new_file f(path, 0600);
    char head[64];
    const int hn = std::snprintf(head, sizeof head, "P6\n%d %d\n255\n", w, h);
    f.write(head, static_cast<size_t>(hn));
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[static_cast<size_t>(w) * 3]);
    if (!row) return;
    for (int y = 0; y < h; y++) {
        const uint32_t *s = px.get() + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int x = 0; x < w; x++) {
            row[x * 3 + 0] = static_cast<uint8_t>(s[x] >> 16);
            row[x * 3 + 1] = static_cast<uint8_t>(s[x] >> 8);
            row[x * 3 + 2] = static_cast<uint8_t>(s[x]);
        }
        f.write(row.get(), static_cast<size_t>(w) * 3);
    }
    if (!f.commit()) {
        if (rk6d_verbose) std::fprintf(stderr, "rk6d: snapshot not written to %s: %s\n", path, std::strerror(errno));
        return;
    }
    if (rk6d_verbose) std::fprintf(stderr, "rk6d: snapshot %dx%d -> %s\n", w, h, path);
}
