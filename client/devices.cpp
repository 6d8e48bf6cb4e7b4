// Table of the program's server connections.
#include <cstdint>

namespace {
int ours[16];
int nours = 0;
} // namespace

extern "C" void rk6_register_fd(int fd) {
    if (nours < 16) ours[nours++] = fd;
}
