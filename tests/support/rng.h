// A small fixed-sequence generator for tests that draw many random cases:
// the same seed gives the same cases on every machine and run. Header only,
// so tests that link nothing but the device code can use it.
#pragma once
#include <cstdint>

namespace rk6test {

struct rng {
    uint32_t seed;
    uint32_t next() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    }
    // A value in [a, b].
    int in(int a, int b) { return a + static_cast<int>(next() % static_cast<uint32_t>(b - a + 1)); }
};

} // namespace rk6test
