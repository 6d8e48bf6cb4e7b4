/*
 * Gives the tests timing, scratch directories, file access and picture decoding. Failures come
 * back as return values rather than exceptions or test assertions, so callers must check them.
 * Waiting is built on the monotonic clock, so a change of the wall clock does not move a deadline.
 * Decoding runs from the file's bytes through the header check to packed pixels.
 */
#include "common.h"

#include <ftw.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rk6test {

int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so a retry sleeps the remainder, not the whole
    // span again.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// The condition is tried before the deadline is looked at, so it runs at least once even with a
// timeout of 0.
bool wait_until(const std::function<bool()> &ok, int timeout_ms) {
    const int64_t end = now_us() + int64_t{timeout_ms} * 1000;
    for (;;) {
        if (ok()) return true;
        if (now_us() > end) return false;
        sleep_ms(20);
    }
}

tmpdir::tmpdir() {
    char tmpl[] = "/tmp/rk6test.XXXXXX";
    char *p = mkdtemp(tmpl);
    path = p ? p : "/tmp";
}

tmpdir::~tmpdir() {
    // When mkdtemp failed, path is plain /tmp; this prefix test keeps the destructor from emptying
    // it.
    if (path.rfind("/tmp/rk6test.", 0) != 0) return;
    // Deepest first, links removed rather than followed.
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, FTW *) {
            std::remove(p);
            return 0;
        }, 16,
        FTW_DEPTH | FTW_PHYS);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &data, bool executable) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool whole = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose flushes buffered data, so a full disk may show up only here.
    if (std::fclose(f) != 0 || !whole) return false;
    return !executable || chmod(path.c_str(), 0755) == 0;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

size_t file_size(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

long proc_status_kib(int pid, const char *field) {
    std::ifstream f(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
    const std::string key = std::string(field) + ":";
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

std::vector<uint32_t> rgb_pixels(const std::string &rgb, size_t from) {
    std::vector<uint32_t> px;
    // The min keeps the unsigned subtraction from wrapping when from lies past the end.
    px.reserve((rgb.size() - std::min(from, rgb.size())) / 3);
    for (size_t i = from; i + 3 <= rgb.size(); i += 3)
        px.push_back(uint32_t{uint8_t(rgb[i])} << 16 | uint32_t{uint8_t(rgb[i + 1])} << 8 | uint8_t(rgb[i + 2]));
    return px;
}

bool read_ppm(const std::string &path, picture &out) { return parse_ppm(read_file(path), out); }

bool parse_ppm(const std::string &s, picture &out) {
    int w, h, n = 0;
    // %n is not counted in sscanf's result; n still 0 means the text after the sizes did not
    // match.
    if (std::sscanf(s.c_str(), "P6\n%d %d\n255\n%n", &w, &h, &n) != 2 || n == 0) return false;
    if (s.size() != static_cast<size_t>(n) + static_cast<size_t>(w) * h * 3) return false;
    out = {w, h, rgb_pixels(s, static_cast<size_t>(n))};
    return true;
}

} // namespace rk6test
