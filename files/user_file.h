// Files written for the user in folders other users may write to as well
// (/tmp, say): never through a link, never into a pipe that would block,
// never into a file of another user's. The library, the server and the tools
// write their files through these.
#pragma once
#include <sys/types.h>

#include <cstddef>

namespace rk6 {

// Opens path for writing in place (a log, a marker), creating it with mode
// when missing: a link is not followed and a pipe without a reader does not
// block. It is kept, and emptied (appended to, with append), only when it is
// a regular file of this user's with one link. The descriptor
// (close-on-exec), or -1 with nothing written and errno telling why: the
// open's own error (ELOOP for a link, ENXIO for a pipe without a reader),
// ENOTSUP for another kind of file, EACCES for another user's file, EMLINK
// for a file with another name. Only async-signal-safe calls, so a child may
// use it after fork.
int open_user_file(const char *path, mode_t mode, bool append = false);

// A whole file written under a new name in the same folder and renamed over
// path once complete: a reader never sees half of it, a failure leaves the
// old file, and whatever stood at path (a link, a pipe, a file with more
// names) is replaced rather than written through. Where the folder does not
// let this user replace path (another user's file in /tmp), nothing changes.
class new_file {
public:
    new_file(const char *path, mode_t mode);
    ~new_file(); // an uncommitted new file is removed
    new_file(const new_file &) = delete;
    new_file &operator=(const new_file &) = delete;

    // Appends n bytes; after a failure further writes do nothing.
    void write(const void *p, size_t n);
    // Closes and renames over path: true when the whole file is in place,
    // else false with errno telling the first failure.
    bool commit();

private:
    int fd_ = -1;
    int err_ = 0;
    char path_[4096] = {};
    char tmp_[4096] = {};
};

} // namespace rk6
