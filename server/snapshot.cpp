// Builds the picture under the display lock, writes the file or the reply
// after it.
#include "snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "clients.h"
#include "picture_file.h"
#include "present.h"
#include "rk6d.h"

namespace {

// The picture as presented now, w x h pixels; false when there is none or
// no memory for it.
bool take(int &w, int &h, std::unique_ptr<uint32_t[]> &px) {
    std::lock_guard<std::mutex> g(rk6d_display_lock);
    present_size(&w, &h);
    if (w <= 0 || h <= 0) return false;
    px.reset(new (std::nothrow) uint32_t[static_cast<size_t>(w) * static_cast<size_t>(h)]);
    if (!px) return false;
    present_frame(px.get());
    return true;
}

// The client's kept picture, replaced by the one presented now: 0 or an errno.
int keep(client &c) {
    std::free(c.shot);
    c.shot = nullptr;
    int w = 0, h = 0;
    std::unique_ptr<uint32_t[]> px;
    if (!take(w, h, px)) return ENOMEM;
    const size_t row = static_cast<size_t>(w) * 3;
    c.shot = static_cast<uint8_t *>(std::malloc(row * static_cast<size_t>(h)));
    if (!c.shot) return ENOMEM;
    for (int y = 0; y < h; y++)
        picture_rgb_row(px.get() + static_cast<size_t>(y) * static_cast<size_t>(w), w, c.shot + row * static_cast<size_t>(y));
    c.shot_w = w;
    c.shot_h = h;
    return 0;
}

} // namespace

void snapshot_write(const char *path) {
    int w = 0, h = 0;
    std::unique_ptr<uint32_t[]> px;
    if (!take(w, h, px)) return;
    // PNG or PPM by the name's ending, written whole under a new name and
    // renamed over the old picture: a reader sees the old or the new one,
    // and a link or another user's file at the name is never written through.
    if (!picture_write(path, px.get(), w, h)) {
        if (rk6d_verbose) std::fprintf(stderr, "rk6d: snapshot not written to %s: %s\n", path, std::strerror(errno));
        return;
    }
    if (rk6d_verbose) std::fprintf(stderr, "rk6d: snapshot %dx%d -> %s\n", w, h, path);
}

void snapshot_piece(client &c, uint32_t first) {
    if (first == 0) {
        if (const int e = keep(c)) {
            send_reply(c, -1, e, nullptr, 0);
            return;
        }
    }
    if (!c.shot || first >= static_cast<uint32_t>(c.shot_h)) {
        send_reply(c, -1, EINVAL, nullptr, 0);
        return;
    }
    const size_t row = static_cast<size_t>(c.shot_w) * 3;
    const uint32_t rows = std::min<uint32_t>(static_cast<uint32_t>((RK6_MAX_PAYLOAD - sizeof(rk6_shot)) / row),
                                             static_cast<uint32_t>(c.shot_h) - first);
    const size_t len = sizeof(rk6_shot) + row * rows;
    auto *data = static_cast<uint8_t *>(std::malloc(len));
    if (!data) {
        send_reply(c, -1, ENOMEM, nullptr, 0);
        return;
    }
    const rk6_shot head{static_cast<uint32_t>(c.shot_w), static_cast<uint32_t>(c.shot_h), first, rows};
    std::memcpy(data, &head, sizeof head);
    std::memcpy(data + sizeof head, c.shot + row * first, row * rows);
    const bool last = first + rows == static_cast<uint32_t>(c.shot_h);
    if (last) {
        std::free(c.shot);
        c.shot = nullptr;
    }
    send_reply(c, static_cast<int32_t>(rows), 0, data, static_cast<uint32_t>(len));
    std::free(data);
}
