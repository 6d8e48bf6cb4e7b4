// The program's device-open path: console device names and the descriptors
// they give go to the library, everything else to the host.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "rk6.h"
#include "trace.h"
#include "transport.h"

namespace {

constexpr const char *console_names[] = {RK6_DEV_SYS, RK6_DEV_GFX, RK6_DEV_KBD, RK6_DEV_SND, RK6_DEV_NET};

// Key bytes for a read of a console descriptor.
ssize_t key_bytes(void *buf, size_t count) {
    if (count == 0) return 0;
    auto *out = static_cast<uint8_t *>(buf);
    int b = rk6::read_key(true);
    if (b < 0) {
        errno = EAGAIN;
        return -1;
    }
    size_t n = 0;
    out[n++] = static_cast<uint8_t>(b);
    // The rest of an escape sequence, or of a burst of typing, is ready now.
    while (n < count && (b = rk6::read_key(false)) >= 0) out[n++] = static_cast<uint8_t>(b);
    return static_cast<ssize_t>(n);
}

} // namespace

extern "C" {

int rk6_is_console(const char *path) {
    if (!path) return 0;
    for (const char *n : console_names)
        if (!std::strcmp(path, n)) return 1;
    return 0;
}

int rk6_open(const char *path, int flags, ...) {
    if (rk6_is_console(path)) {
        const int fd = rk6_sys_open();
        if (rk6::trace::on()) rk6::trace::opened(path, fd);
        // The keyboard is claimed as it is opened: keys typed once the open
        // has returned are kept for this program's reads.
        if (fd >= 0 && !std::strcmp(path, RK6_DEV_KBD)) rk6::claim_keyboard();
        return fd;
    }
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open(path, flags, mode);
}

ssize_t rk6_read(int fd, void *buf, size_t count) {
    if (!rk6_sys_isfd(fd)) return read(fd, buf, count);
    const ssize_t r = key_bytes(buf, count);
    if (rk6::trace::on()) rk6::trace::read(fd, buf, r);
    return r;
}

int rk6_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return rk6::ioctl_call(fd, request, arg);
}

int rk6_close(int fd) {
    if (!rk6::trace::on() || !rk6_sys_isfd(fd)) return rk6_sys_close(fd);
    const int r = rk6_sys_close(fd);
    rk6::trace::closed(fd, r);
    return r;
}

} // extern "C"
