// Key delivery never blocks the loop: bytes the keyboard channel's socket
// does not take at once are dropped.
#include "keychan.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "clients.h"

namespace {

constexpr int KEY_BYTES = 64; // each buffer; more are dropped

struct key_state {
    uint8_t out[KEY_BYTES]; // produced since the last flush
    int out_n = 0;
    uint8_t ring[KEY_BYTES]; // kept while no client holds the keyboard, oldest first
    int ring_n = 0;
    uint32_t seq = 0; // last claim number
};
key_state keys;

// The newest claim among live clients holds the keyboard.
client *key_owner() {
    client *best = nullptr;
    for (auto &c : srv.clients)
        if (c.fd >= 0 && c.keychan && (!best || c.keychan > best->keychan)) best = &c;
    return best;
}

} // namespace

void rk6d_key_byte(uint8_t byte) {
    if (keys.out_n < KEY_BYTES) keys.out[keys.out_n++] = byte;
}

void key_flush() {
    if (keys.out_n == 0) return;
    client *owner = key_owner();
    if (owner) {
        // Behind queued replies the bytes would be out of order: dropped,
        // as on a full channel.
        if (!owner->out_len) {
            const ssize_t w = write(owner->fd, keys.out, static_cast<size_t>(keys.out_n));
            // A full channel drops this flush; a broken one loses its owner.
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) client_close(*owner);
        }
    } else {
        for (int i = 0; i < keys.out_n && keys.ring_n < KEY_BYTES; i++) keys.ring[keys.ring_n++] = keys.out[i];
    }
    keys.out_n = 0;
}

void keychan_claim(client &c) {
    c.keychan = ++keys.seq; // the socket is already non-blocking
    if (rk6d_verbose) std::fprintf(stderr, "rk6d: pid %d takes the keyboard\n", c.pt.pid);
    for (int i = 0; i < keys.ring_n; i++)
        if (write(c.fd, &keys.ring[i], 1) != 1) break;
    keys.ring_n = 0;
}
