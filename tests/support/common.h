// Test support used everywhere: the clock, sleeping, waiting for a
// condition, private directories and whole files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rk6test {

// Sanitizer builds: quarantine and shadow memory make memory figures of
// their own, and an allocation that fails ends the process.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

// Microseconds of the monotonic clock.
int64_t now_us();

// Sleeps the whole time even when a signal arrives.
void sleep_ms(int ms);

// Asks ok() every 20 ms until it is true (true) or timeout_ms have passed (false).
bool wait_until(const std::function<bool()> &ok, int timeout_ms);

// A private temporary directory, removed with everything in it.
struct tmpdir {
    std::string path;
    tmpdir();
    ~tmpdir();
    tmpdir(const tmpdir &) = delete;
    tmpdir &operator=(const tmpdir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
// Writes data as the whole file (mode 0755 when executable); false on failure.
bool write_file(const std::string &path, const std::string &data, bool executable = false);
// True when the path names anything; a link counts without being followed.
bool exists(const std::string &path);
// Its size in bytes; 0 when it does not exist.
size_t file_size(const std::string &path);
// A kibibyte figure of /proc/PID/status (field "VmRSS", "VmPeak", ...) of
// pid (0: this process); -1 when it cannot be read.
long proc_status_kib(int pid, const char *field);

// 8-bit RGB triples as 0xRRGGBB pixels.
std::vector<uint32_t> rgb_pixels(const std::string &rgb, size_t from = 0);

// A binary PPM (P6, maxval 255) as 0xRRGGBB pixels, row by row.
struct picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)]; }
};
// False unless the file is a whole, well-formed PPM.
bool read_ppm(const std::string &path, picture &out);
// The same from the file's bytes.
bool parse_ppm(const std::string &bytes, picture &out);

} // namespace rk6test
