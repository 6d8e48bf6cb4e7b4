// Small four-channel "M.K." modules made by the tests themselves: one looped
// sample holding whole cycles of a sine, one note on channel 1, and a
// pattern break that ends the song after a chosen number of rows. And the
// lock that tests running tracklet take turns by.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace modgen {

struct song {
    int rows = 16;          // rows played before the song ends (1..64)
    int speed = 6;          // ticks per row (at 125 bpm, 20 ms each)
    int period = 214;       // Amiga period of the note
    int cycle = 32;         // sample bytes per sine cycle (even)
    int cycles = 4;         // cycles in the sample
    int amplitude = 100;    // peak of the sample, of 127
    int volume = 64;        // sample volume, 0..64
    int note_channel = 0;   // channel of the note (0..3), -1 for none
    bool chord = false;     // notes on all four channels (periods 214, 254, 320, 428)
};

// Frequency at which the note sounds: the PAL Amiga's sample rate at that
// period, divided by the sample bytes per cycle.
inline double note_hz(const song &s) { return 3546894.6 / s.period / s.cycle; }

inline void put16be(std::string &m, size_t at, int v) {
    m[at] = char((v >> 8) & 0xff);
    m[at + 1] = char(v & 0xff);
}

inline std::string make(const song &s) {
    const int smp_len = s.cycle * s.cycles; // bytes
    std::string m(1084 + 1024 + size_t(smp_len), '\0');
    m.replace(0, 8, "rk6 test");
    // Sample 1: name, length in words, finetune 0, volume, loop over all of it.
    const size_t h = 20;
    m.replace(h, 6, "sine-1");
    put16be(m, h + 22, smp_len / 2);
    m[h + 25] = char(s.volume);
    put16be(m, h + 26, 0);
    put16be(m, h + 28, smp_len / 2);
    for (int i = 1; i < 31; ++i) put16be(m, h + size_t(i) * 30 + 28, 1); // unused samples: loop length 1
    m[950] = 1;   // song length: one position
    m[951] = 127; // restart byte as trackers write it
    m[952] = 0;   // position 0 plays pattern 0
    m.replace(1080, 4, "M.K.");
    auto cell = [&](int row, int chn, int smp, int period, int fx, int param) {
        const size_t at = 1084 + size_t(row) * 16 + size_t(chn) * 4;
        m[at] = char((smp & 0xf0) | ((period >> 8) & 0x0f));
        m[at + 1] = char(period & 0xff);
        m[at + 2] = char(((smp & 0x0f) << 4) | (fx & 0x0f));
        m[at + 3] = char(param);
    };
    if (s.chord) {
        const int periods[4] = {214, 254, 320, 428};
        for (int c = 0; c < 4; ++c) cell(0, c, 1, periods[c], 0, 0);
    } else if (s.note_channel >= 0) {
        cell(0, s.note_channel, 1, s.period, 0, 0);
    }
    // The speed rides on channel 4's first cell, beside any note there.
    m[1084 + 12 + 2] = char((m[1084 + 12 + 2] & 0xf0) | 0xF);
    m[1084 + 12 + 3] = char(s.speed);
    if (s.rows < 64) cell(s.rows - 1, 2, 0, 0, 0xD, 0); // break to the next position: the end
    for (int i = 0; i < smp_len; ++i) {
        const double ph = 2 * M_PI * double(i) / s.cycle;
        m[1084 + 1024 + size_t(i)] = char(int8_t(std::lround(s.amplitude * std::sin(ph))));
    }
    return m;
}

} // namespace modgen

// tracklet's control pipe and marker have fixed names in /tmp: tests that
// run it hold this lock, so that test processes running side by side take
// turns.
struct fixed_names_lock {
    int fd;
    fixed_names_lock() : fd(open("/tmp/rk6test-tracklet.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666)) {
        if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~fixed_names_lock() {
        if (fd >= 0) close(fd);
    }
    fixed_names_lock(const fixed_names_lock &) = delete;
    fixed_names_lock &operator=(const fixed_names_lock &) = delete;
};
