// The input format of fuzz_input, shared with the seed writer: a run of
// steps, each an op byte (the client in the low two bits, the action in the
// three above); a send step goes on with a 16-bit length and that many bytes
// (an input that ends early cuts them short).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "proto/rk6proto.h"

namespace rk6fuzz::input {

inline constexpr int CLIENTS = 4;

enum action : uint8_t {
    SEND,   // the bytes go to the server on the client's socket, as far as it takes them
    PASS,   // one pass of the server's loop
    TICK,   // a frame tick, the timed vsync deadlines and the PCM checks, after a period of audio
    READ,   // the client reads the replies that have come
    HANGUP, // the client's connection closes and a new one connects
    HELLO,  // a send of a well-formed hello
    SHUT,   // the client sends nothing more (and still reads)
    PASSES, // passes until the loop has nothing left to do at once (at most 8)
};

inline uint8_t op(action a, int client) { return static_cast<uint8_t>(a << 2 | (client & 3)); }

inline void put(std::vector<uint8_t> &out, action a, int client = 0) { out.push_back(op(a, client)); }

// Steps of one client, in order.
inline void put(std::vector<uint8_t> &out, std::initializer_list<action> as, int client = 0) {
    for (action a : as) put(out, a, client);
}

inline void put_send(std::vector<uint8_t> &out, int client, const void *p, size_t n) {
    out.push_back(op(SEND, client));
    const uint16_t len = static_cast<uint16_t>(n);
    const auto *l = reinterpret_cast<const uint8_t *>(&len);
    out.insert(out.end(), l, l + sizeof len);
    const auto *b = static_cast<const uint8_t *>(p);
    if (len) out.insert(out.end(), b, b + len);
}

// Requests laid end to end, as a client sends them in one write.
inline void add_request(std::vector<uint8_t> &wire, uint16_t code, uint32_t arg, const void *payload = nullptr,
                        uint32_t len = 0, uint32_t len_said = 0) {
    const rk6_req h{len_said ? len_said : len, code, 0, arg};
    const auto *hb = reinterpret_cast<const uint8_t *>(&h);
    wire.insert(wire.end(), hb, hb + sizeof h);
    const auto *p = static_cast<const uint8_t *>(payload);
    if (len) wire.insert(wire.end(), p, p + len);
}

} // namespace rk6fuzz::input
