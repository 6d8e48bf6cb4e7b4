// The call trace: with RK6_TRACE set ("1" for standard error, anything else
// names a file the lines are appended to) every console device call of the
// program writes one line: the milliseconds since the program's first call,
// the descriptor, the call by its name, its arguments decoded by the field
// lists of rk6proto.h, and its result. Without the variable a call pays one
// load and compare.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "rk6proto.h"
#include "transport.h"

namespace rk6::trace {

// -1 not yet looked at, 0 off, else the descriptor the lines go to.
extern std::atomic<int> out;
bool start();
inline bool on() {
    const int o = out.load(std::memory_order_relaxed);
    return o > 0 || (o < 0 && start());
}

// Looks at RK6_TRACE again and starts the clock anew (the tests change it
// within one process).
void restart();

// A device control call made through the library, traced around the call.
int ioctl(int fd, unsigned long request, void *arg, int (*call)(int, unsigned long, void *));
// What the transport sent and got for the traced call in progress on this
// thread: the request's pieces (their bytes shown only when the write took
// them whole), the reply's ret and its n data bytes (n < 0: no reply).
void exchanged(const rk6_req &h, const piece (&pieces)[3], bool whole, int n, int32_t ret);
// A console device opened by name, closed, or read from.
void opened(const char *path, int fd);
void closed(int fd, int r);
void read(int fd, const void *buf, ssize_t r);
// A key byte taken by rk6_rd1 (-1 for none).
void key(int b);

} // namespace rk6::trace
