// The input format of fuzz_dispatch, shared with the seed writer: a run of
// steps, each a 9-byte head and up to len payload bytes (an input that ends
// early cuts the last payload short).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rk6fuzz {

inline constexpr int CLIENTS = 4;

// Bits of step::sel.
inline constexpr uint8_t SEL_CLIENT = 0x03;   // which of the fake clients asks
inline constexpr uint8_t SEL_RENDER = 0x04;   // afterwards the audio side renders a period
inline constexpr uint8_t SEL_GONE = 0x08;     // afterwards the client goes and a new one takes its slot
inline constexpr uint8_t SEL_CHILD = 0x10;    // the client is a child of the next client
inline constexpr uint8_t SEL_KEY = 0x20;      // inject key `arg`, pressed = code & 1, instead of a request
inline constexpr uint8_t SEL_TICK = 0x40;     // afterwards a frame tick: keyboard repeats, the picture expanded

// Codes below 0x8000 are taken modulo 72, so most steps hit a real row; the
// others go to the dispatcher unchanged.
inline constexpr uint16_t RAW_CODE = 0x8000;

#pragma pack(push, 1)
struct step {
    uint8_t sel;
    uint16_t code;
    uint32_t arg;
    uint16_t len;
};
#pragma pack(pop)
static_assert(sizeof(step) == 9);

inline void put_step(std::vector<uint8_t> &out, uint8_t sel, uint16_t code, uint32_t arg,
                     const void *payload = nullptr, size_t len = 0) {
    step s{sel, code, arg, static_cast<uint16_t>(len)};
    const auto *h = reinterpret_cast<const uint8_t *>(&s);
    out.insert(out.end(), h, h + sizeof s);
    const auto *p = static_cast<const uint8_t *>(payload);
    if (len) out.insert(out.end(), p, p + len);
}

template <class T> void put_rec(std::vector<uint8_t> &out, uint8_t sel, uint16_t code, const T &rec,
                                uint32_t arg = 0) {
    put_step(out, sel, code, arg, &rec, sizeof rec);
}

} // namespace rk6fuzz
