// rk6shot: the picture a running rk6d presents now, as a PNG or PPM file
// written with the user's own rights. The server sends it in pieces of whole
// rows, all of one moment; nothing is started when no server runs.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>

#include "picture_file.h"
#include "rk6.h"
#include "tool_info.h"

namespace {

constexpr int REPLY_WAIT_MS = 10000; // a server that never answers
constexpr const char *DEFAULT_FILE = "rk6shot.png";

constexpr const char *USAGE = "usage: rk6shot [FILE]\n"
                              "       rk6shot --expect REFERENCE.png [--timeout SECONDS] [--diff DIFF.png]\n";

constexpr const char *HELP =
    "\n"
    "Writes the picture the running rk6d shows at its next finished frame (a\n"
    "program's vsync request, or the frame tick) to FILE: PNG, or binary PPM\n"
    "when FILE ends in .ppm, or PPM on standard output when FILE is -. The\n"
    "default FILE is rk6shot.png. A file appears whole or not at all. No server\n"
    "is ever started.\n"
    "\n"
    "  --expect REFERENCE.png  take the picture each frame until it equals the\n"
    "                          PNG picture REFERENCE.png (status 0) or the\n"
    "                          time-out passes (status 1, and the number of\n"
    "                          pixels that differ); a size no mode can show\n"
    "                          fails at once\n"
    "  --timeout SECONDS       how long --expect waits (default 5)\n"
    "  --diff DIFF.png         when --expect fails, the picture with the\n"
    "                          differing pixels in red over the rest dimmed\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 when the picture was written, 1 when there is no server, it\n"
    "cannot send the picture or the file cannot be written, 2 for a usage error.\n"
    "See rk6shot(1).\n";

// Reads n bytes, waiting at most REPLY_WAIT_MS for each part: false on end,
// error or time-out.
bool read_all(int fd, void *buf, size_t n) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        pollfd pf{fd, POLLIN, 0};
        const int r = poll(&pf, 1, REPLY_WAIT_MS);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void *buf, size_t n) {
    const auto *p = static_cast<const uint8_t *>(buf);
    while (n) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// One piece of the picture from row first into px (made once the size is
// known): the rows it held, or -1 when the server does not send it.
long piece(int fd, uint32_t first, std::unique_ptr<uint32_t[]> &px, rk6_shot &size) {
    const rk6_req q{0, REQ_SHOT, 0, first};
    rk6_rep r;
    if (!write_all(fd, &q, sizeof q) || !read_all(fd, &r, sizeof r) || r.ret <= 0 || r.len < sizeof(rk6_shot))
        return -1;
    rk6_shot s;
    if (!read_all(fd, &s, sizeof s)) return -1;
    const size_t row = static_cast<size_t>(s.width) * 3;
    if (s.width == 0 || s.height == 0 || s.width > 65535 || s.height > 65535 || s.first != first ||
        s.rows != static_cast<uint32_t>(r.ret) || s.rows > s.height - first || r.len != sizeof s + row * s.rows)
        return -1;
    if (first == 0) {
        size = s;
        px.reset(new (std::nothrow) uint32_t[static_cast<size_t>(s.width) * s.height]);
        if (!px) return -1;
    } else if (s.width != size.width || s.height != size.height) {
        return -1;
    }
    std::unique_ptr<uint8_t[]> rgb(new (std::nothrow) uint8_t[row]);
    if (!rgb) return -1;
    for (uint32_t y = first; y < first + s.rows; y++) {
        if (!read_all(fd, rgb.get(), row)) return -1;
        picture_pixel_row(rgb.get(), static_cast<int>(s.width), px.get() + static_cast<size_t>(y) * s.width);
    }
    return s.rows;
}

// The whole picture of one moment, piece by piece; false when the server
// does not send it.
bool take_picture(int fd, std::unique_ptr<uint32_t[]> &px, rk6_shot &size) {
    for (uint32_t y = 0; y == 0 || y < size.height;) {
        const long n = piece(fd, y, px, size);
        if (n <= 0) return false;
        y += static_cast<uint32_t>(n);
    }
    return true;
}

constexpr const char *NO_PICTURE =
    "rk6shot: the display server sent no picture (an rk6d older than this tool does not know how)\n";

constexpr double EXPECT_SECONDS = 5;
constexpr uint32_t DIFF_MARK = 0xFF0000;
constexpr int FRAME_MS = 20; // between pictures when the server cannot wait for a frame

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Whether the server showing a picture of size now can show one of w x h in
// some mode: 1024 x 768, or the 640 x 480 raster at its scale (any scale
// while the picture shown does not tell it).
bool size_can_come(const rk6_shot &now, int w, int h) {
    if (w == RK6_SHOT_WIDE_W && h == RK6_SHOT_WIDE_H) return true;
    for (int s = 1; s <= RK6_SHOT_MAX_SCALE; s++) {
        if (w != RK6_SHOT_VGA_W * s || h != RK6_SHOT_VGA_H * s) continue;
        const bool scale_shown = now.width != RK6_SHOT_WIDE_W || now.height != RK6_SHOT_WIDE_H;
        return !scale_shown || (now.width == static_cast<uint32_t>(w) && now.height == static_cast<uint32_t>(h));
    }
    return false;
}

// A connection to the running server (none is started for a picture), or
// -1 with the message given.
int open_server() {
    setenv("RK6_AUTOSTART", "0", 1);
    const int fd = rk6_sys_open();
    if (fd < 0) std::fputs("rk6shot: no display server\n", stderr);
    return fd;
}

// rk6shot --expect REFERENCE [--timeout SECONDS] [--diff FILE].
int expect(int argc, char **argv) {
    const char *ref = nullptr, *diff = nullptr;
    double seconds = EXPECT_SECONDS;
    // Every option takes a value: the loop steps over both.
    for (int i = 1; i < argc; i += 2) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        char *end = nullptr;
        if (v && !std::strcmp(a, "--expect")) {
            ref = v;
        } else if (v && !std::strcmp(a, "--diff")) {
            diff = v;
        } else if (v && !std::strcmp(a, "--timeout") && (seconds = std::strtod(v, &end), *v && !*end) &&
                   seconds >= 0 && seconds < 1e6) {
        } else {
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    if (!ref) { // "--diff --expect": --expect was taken as the value of --diff
        std::fputs(USAGE, stderr);
        return 2;
    }
    std::unique_ptr<uint32_t[]> want;
    int rw = 0, rh = 0;
    if (!picture_read_png(ref, want, rw, rh)) {
        std::fprintf(stderr, "rk6shot: %s: %s\n", ref, errno == EINVAL ? "not a PNG picture" : std::strerror(errno));
        return 1;
    }
    const int fd = open_server();
    if (fd < 0) return 1;
    const double deadline = now_s() + seconds;
    std::unique_ptr<uint32_t[]> px;
    rk6_shot size{};
    size_t differ = 0;
    for (;;) {
        size = {};
        if (!take_picture(fd, px, size)) {
            std::fputs(NO_PICTURE, stderr);
            return 1;
        }
        // A program that has just started may not be in its last mode yet,
        // so a picture of another size is waited out like any difference,
        // unless no mode of this server can show a picture of that size.
        const bool same_size = size.width == static_cast<uint32_t>(rw) && size.height == static_cast<uint32_t>(rh);
        if (!same_size && !size_can_come(size, rw, rh)) {
            std::fprintf(stderr, "rk6shot: the picture is %ux%u, %s is %dx%d\n", size.width, size.height, ref, rw, rh);
            return 1;
        }
        if (same_size) {
            const size_t n = static_cast<size_t>(rw) * static_cast<size_t>(rh);
            differ = 0;
            for (size_t i = 0; i < n; i++) differ += px[i] != want[i];
            if (differ == 0) return 0;
        }
        if (now_s() >= deadline) {
            if (same_size) break;
            std::fprintf(stderr, "rk6shot: the picture is %ux%u, %s is %dx%d\n", size.width, size.height, ref, rw, rh);
            return 1;
        }
        // The next frame: the server answers at its tick.
        if (rk6_sys_ioctl(fd, GFXIOC_VSYNC) < 0) usleep(FRAME_MS * 1000);
    }
    std::fprintf(stderr, "rk6shot: the picture differs from %s in %zu pixels\n", ref, differ);
    if (diff) {
        // The differing pixels in red over the picture at a quarter of its
        // brightness, where no red that strong can stand.
        const size_t n = static_cast<size_t>(rw) * static_cast<size_t>(rh);
        for (size_t i = 0; i < n; i++) px[i] = px[i] != want[i] ? DIFF_MARK : (px[i] >> 2) & 0x3F3F3F;
        if (!picture_write(diff, px.get(), rw, rh, !picture_is_ppm(diff)))
            std::fprintf(stderr, "rk6shot: %s: %s\n", diff, std::strerror(errno));
    }
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    if (tool_info(argc, argv, "rk6shot", USAGE, HELP)) return 0;
    for (int i = 1; i < argc; i++)
        if (!std::strcmp(argv[i], "--expect")) return expect(argc, argv);
    if (argc > 2 || (argc == 2 && (!argv[1][0] || (argv[1][0] == '-' && argv[1][1])))) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    const char *file = argc == 2 ? argv[1] : DEFAULT_FILE;
    const int fd = open_server();
    if (fd < 0) return 1;
    std::unique_ptr<uint32_t[]> px;
    rk6_shot size{};
    if (!take_picture(fd, px, size)) {
        std::fputs(NO_PICTURE, stderr);
        return 1;
    }
    rk6_sys_close(fd);
    const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
    if (std::strcmp(file, "-") == 0) {
        if (!picture_write_ppm(stdout, px.get(), w, h)) {
            std::fprintf(stderr, "rk6shot: standard output: %s\n", std::strerror(errno));
            return 1;
        }
        return 0;
    }
    if (!picture_write(file, px.get(), w, h, !picture_is_ppm(file))) {
        std::fprintf(stderr, "rk6shot: %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    return 0;
}
