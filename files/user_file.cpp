#include "user_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rk6 {

int open_user_file(const char *path, mode_t mode, bool append) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0), mode);
    if (fd < 0) return -1;
    struct stat st;
    int refused = 0;
    if (fstat(fd, &st) < 0)
        refused = errno;
    else if (!S_ISREG(st.st_mode))
        refused = ENOTSUP; // a pipe or a device: "Operation not supported"
    else if (st.st_uid != geteuid())
        refused = EACCES; // another user's file: "Permission denied"
    else if (st.st_nlink != 1)
        refused = EMLINK; // a second name of a file: "Too many links"
    else if (!append && ftruncate(fd, 0) < 0)
        refused = errno;
    if (refused) {
        close(fd);
        errno = refused;
        return -1;
    }
    return fd;
}

namespace {

// Distinguishes the new files of one process's threads.
std::atomic<unsigned> new_file_serial{0};

} // namespace

new_file::new_file(const char *path, mode_t mode) {
    if (std::snprintf(path_, sizeof path_, "%s", path) >= static_cast<int>(sizeof path_)) {
        err_ = ENAMETOOLONG;
        return;
    }
    // ".NAME.PID-N" in the folder of path.
    const char *slash = std::strrchr(path, '/');
    const int dir_len = slash ? static_cast<int>(slash - path) + 1 : 0;
    const char *base = path + dir_len;
    for (int tries = 0; tries < 100; tries++) {
        const unsigned serial = new_file_serial++;
        if (std::snprintf(tmp_, sizeof tmp_, "%.*s.%s.%ld-%u", dir_len, path, base, static_cast<long>(getpid()),
                          serial) >= static_cast<int>(sizeof tmp_)) {
            err_ = ENAMETOOLONG;
            return;
        }
        fd_ = open(tmp_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) err_ = errno;
}

new_file::~new_file() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(tmp_);
    }
}

void new_file::write(const void *p, size_t n) {
    auto *b = static_cast<const char *>(p);
    while (!err_ && n > 0) {
        const ssize_t w = ::write(fd_, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err_ = w < 0 ? errno : EIO;
            break;
        }
        b += w;
        n -= static_cast<size_t>(w);
    }
}

bool new_file::commit() {
    if (fd_ >= 0) {
        // close reports what the file system could not store after all.
        if (close(fd_) < 0 && !err_) err_ = errno;
        if (!err_ && rename(tmp_, path_) < 0) err_ = errno;
        if (err_) unlink(tmp_);
        fd_ = -1;
    }
    errno = err_;
    return err_ == 0;
}

} // namespace rk6
