// tracklet: plays a MOD module through the Rookwell sound device, as a
// Rookwell program would. The module is loaded into device memory, rendered
// at 22050 Hz in stereo, scaled by a volume curve and streamed to the
// server's PCM channel; the player keeps the server's queue topped up and
// sleeps in the server's PCM wait in between. Other programs steer it
// through a named pipe; a marker file says what kind of player runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modplay.h"
#include "rk6.h"
#include "tool_info.h"
#include "user_file.h"

namespace {

constexpr int RATE = 22050;
constexpr int BLOCK_FRAMES = 1024;
constexpr uint32_t BLOCK_BYTES = BLOCK_FRAMES * 4;
constexpr uint32_t REFILL_MAX = 8191;     // top up while the queue holds at most this
constexpr unsigned long WAIT_LEVEL = 4096; // sleep until the queue has drained to this
constexpr unsigned short FX_PERIOD = 223;
constexpr int DEFAULT_GAIN = 136;          // that of volume 89
constexpr const char *PLAYCTL = "/tmp/.playctl";
constexpr const char *PLAYKIND = "/tmp/.playkind";

// Volume 0..100 to gain in 1/256 units: 0.5 dB a step, unity at 100, at
// least 1 above volume 0.
std::array<int16_t, 101> vol_gain;
int gain = DEFAULT_GAIN;
int16_t pcm[BLOCK_FRAMES * 2];
modcontext modctx;
volatile sig_atomic_t stopping = 0;
int warned = 0;

void fill_vol_gain() {
    vol_gain[0] = 0;
    for (int v = 1; v <= 100; ++v)
        vol_gain[size_t(v)] = int16_t(std::max(1L, std::lround(256.0 * std::pow(10.0, (v - 100) / 40.0))));
}

int gain_of(long volume) { return vol_gain[size_t(std::clamp(volume, 0L, 100L))]; }

void on_stop(int) { stopping = 1; }

// A value argument of a device call travels where a pointer would: the
// library takes every argument as one.
void *value_arg(unsigned long v) { return reinterpret_cast<void *>(uintptr_t(v)); }

void pause_100ms() {
    const timespec ts{0, 100 * 1000000L};
    nanosleep(&ts, nullptr); // a signal may cut it short; the loop checks stopping next
}

// The control pipe, or -1 to play without one. The name is made anew; what
// is opened must be the FIFO this user just made there, never a file that
// replaced it (a link is not followed).
int open_control() {
    unlink(PLAYCTL);
    if (mkfifo(PLAYCTL, 0666) != 0) return -1;
    // Read and write, without blocking: the open does not wait for a writer
    // and reads never block.
    const int fd = open(PLAYCTL, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes "M" into the marker file, created or emptied, when it is this
// user's own: true when it was, so that it is removed at the end.
bool write_marker() {
    const int fd = rk6::open_user_file(PLAYKIND, 0644);
    if (fd < 0) return false;
    const ssize_t w = write(fd, "M", 1);
    (void)w;
    close(fd);
    return true;
}

// Takes every whole 16-byte message waiting in the pipe (host byte order).
void take_control(int ctl) {
    uint8_t msg[16];
    while (read(ctl, msg, sizeof msg) == ssize_t(sizeof msg)) {
        if (msg[0] != 1) continue;
        if (msg[1] == 3) {
            // Sample and channel are counted from 1, the volume byte is one more
            // than the volume.
            hxcmod_playsoundeffect(&modctx, uint16_t(msg[2] - 1), uint16_t(msg[3] - 1),
                                   uint8_t(msg[4] - 1), FX_PERIOD);
        } else if (msg[1] == 4) {
            int32_t a, b;
            std::memcpy(&a, msg + 4, 4);
            std::memcpy(&b, msg + 8, 4);
            gain = gain_of(std::max(a, b));
        }
    }
}

// Renders the next block into pcm at the current gain; true when the song
// passed its end (with noloop set).
bool render_block(int noloop) {
    std::memset(pcm, 0, sizeof pcm);
    const bool ended = hxcmod_fillbuffer(&modctx, pcm, BLOCK_FRAMES, nullptr, noloop) == 1;
    for (auto &s : pcm) s = int16_t((int32_t(s) * gain) >> 8);
    return ended;
}

// Hands the block to the server, waiting while its queue is full. A failing
// write ends playback.
void write_block(int fd) {
    uint32_t off = 0;
    while (!stopping && off < BLOCK_BYTES) {
        snd_buf b{reinterpret_cast<const uint8_t *>(pcm) + off, BLOCK_BYTES - off};
        const int r = rk6_sys_ioctl(fd, SNDIOC_PCMWRITE, &b);
        if (r < 0) {
            stopping = 1;
            break;
        }
        if (r == 0) {
            if (rk6_sys_ioctl(fd, SNDIOC_PCMWAIT, value_arg(WAIT_LEVEL)) < 0) pause_100ms();
            continue;
        }
        // Never more than was offered, whatever the answer says.
        off += std::min(uint32_t(r), BLOCK_BYTES - off);
    }
}

void play(int fd, int ctl, int noloop) {
    bool ended = false;
    for (;;) {
        if (stopping) return;
        if (ctl >= 0) take_control(ctl);
        snd_stat st{};
        if (rk6_sys_ioctl(fd, SNDIOC_PCMSTAT, &st) < 0) return;
        if (st.queued <= REFILL_MAX) {
            for (;;) {
                if (stopping || ended) {
                    if (ended && st.queued == 0) return;
                    break;
                }
                ended = render_block(noloop);
                write_block(fd);
                if (rk6_sys_ioctl(fd, SNDIOC_PCMSTAT, &st) < 0) {
                    stopping = 1;
                    continue;
                }
                if (st.queued > REFILL_MAX) break;
            }
        }
        // Once the song has ended only the drain is left: wait for an empty
        // queue rather than ask again and again as it drains below the level.
        if (rk6_sys_ioctl(fd, SNDIOC_PCMWAIT, value_arg(ended ? 0 : WAIT_LEVEL)) < 0) {
            if (!warned) {
                std::fprintf(stderr, "tracklet: PCMWAIT failed, errno %d - falling back to a 100ms sleep\n", errno);
                warned = 1;
            }
            pause_100ms();
        }
    }
}

constexpr const char *USAGE = "usage: tracklet file.mod [volume] [noloop]\n";

constexpr const char *HELP =
    "\n"
    "Plays a MOD module through the Rookwell sound device of rk6d, starting the\n"
    "server when none runs.\n"
    "\n"
    "  volume     0-100, half a decibel a step (default 89)\n"
    "  noloop     non-zero: stop at the end of the song; 0 or none: play it again\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "While it plays, the named pipe /tmp/.playctl takes volume and sound-effect\n"
    "messages. Exit status: 0 at the end of the song or on SIGINT, SIGTERM or\n"
    "SIGHUP, 1 on any failure. See tracklet(1).\n";

} // namespace

int main(int argc, char **argv) {
    if (tool_info(argc, argv, "tracklet", USAGE, HELP)) return 0;
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return 1;
    }
    fill_vol_gain();
    const char *path = argv[1];
    if (argc > 2) gain = gain_of(std::strtol(argv[2], nullptr, 10));
    const int noloop = argc > 3 && std::strtol(argv[3], nullptr, 10) != 0;

    // Not waiting on a pipe, and kept from any server this may start.
    const int mod_fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (mod_fd < 0) {
        std::perror(path);
        return 1;
    }
    struct stat mod_st;
    if (fstat(mod_fd, &mod_st) != 0 || !S_ISREG(mod_st.st_mode)) {
        std::fprintf(stderr, "tracklet: %s is not a regular file\n", path);
        return 1;
    }
    FILE *f = fdopen(mod_fd, "rb");
    if (!f) {
        std::perror(path);
        return 1;
    }
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);

    const int fd = rk6_sys_open();
    if (fd < 0) {
        std::perror("/dev/sys");
        return 1;
    }

    // Device memory holds 32-bit sizes: a file that does not fit gets no room.
    mem_block mb{uint32_t(size), 0};
    if (size < 0 || size > long(UINT32_MAX) || rk6_sys_ioctl(fd, MEMIOC_ALLOC, &mb) < 0) {
        std::fprintf(stderr, "tracklet: no room for %ld bytes\n", size);
        return 1;
    }
    void *data = reinterpret_cast<void *>(uintptr_t(mb.addr));
    if (std::fread(data, 1, size_t(size), f) != size_t(size)) {
        std::fputs("tracklet: short read\n", stderr);
        return 1;
    }
    std::fclose(f);

    if (!hxcmod_init(&modctx) || !hxcmod_setcfg(&modctx, RATE, 1, 1) || !hxcmod_load(&modctx, data, size)) {
        std::fprintf(stderr, "tracklet: %s is not a MOD file\n", path);
        return 1;
    }

    // Stopped by the user, the terminal or the system alike, from the moment
    // the pipe is made: the pipe and the marker go with the player.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

    const int ctl = open_control();

    snd_pcm fmt{RATE, 2, 16};
    if (rk6_sys_ioctl(fd, SNDIOC_PCMOPEN, &fmt) < 0) {
        std::fputs("tracklet: sound output in use\n", stderr);
        if (ctl >= 0) unlink(PLAYCTL);
        return 1;
    }
    const bool marked = write_marker();

    play(fd, ctl, noloop);

    rk6_sys_ioctl(fd, SNDIOC_PCMCLOSE, nullptr);
    if (ctl >= 0) unlink(PLAYCTL);
    if (marked) unlink(PLAYKIND);
    return 0;
}
