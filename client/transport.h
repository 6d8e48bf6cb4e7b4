// Request transport of the client runtime library: one request, one reply,
// over a connection to rk6d. Process-wide state, no locks.
#pragma once
#include <cstddef>
#include <cstdint>

namespace rk6 {

struct piece {
    const void *p;
    uint32_t len;
};

int read_full(int fd, void *buf, size_t n);
// Sends a request without payload; reply data goes to the reply buffer.
int simple(int fd, uint16_t code, uint32_t arg);
// Sends header and pieces in one gathered write; returns the number of reply
// data bytes now in the reply buffer (ret stored in *ret), or -1.
int exchange(int fd, uint16_t code, uint32_t arg, const piece (&pieces)[3], int32_t *ret);
// One payload piece; copies size leading reply bytes into rec (EPROTO when the
// reply carries fewer).
int roundtrip(int fd, uint16_t code, const void *payload, uint32_t len, void *rec, size_t size);
void server_gone();
const uint8_t *reply_data();

// Shared flag with the device layer: set once the server-gone reaction ran.
extern int gone_done;

} // namespace rk6
