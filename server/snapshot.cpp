// Builds the picture under the display lock, writes the file after it.
#include "snapshot.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "picture_file.h"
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
    // PNG or PPM by the name's ending, written whole under a new name and
    // renamed over the old picture: a reader sees the old or the new one,
    // and a link or another user's file at the name is never written through.
    if (!picture_write(path, px.get(), w, h)) {
        if (rk6d_verbose) std::fprintf(stderr, "rk6d: snapshot not written to %s: %s\n", path, std::strerror(errno));
        return;
    }
    if (rk6d_verbose) std::fprintf(stderr, "rk6d: snapshot %dx%d -> %s\n", w, h, path);
}
