// Fuzzes the keyboard report decoder on its own: any 8-byte reports, short
// reports, clock steps (across the 2^32 wrap too) with repeat checks, layout
// and repeat-timing changes. The fuzzer supplies the decoder's host hooks,
// with a clock it steps itself.
//
// Input: a run of operations, each one byte (low two bits the kind) and
// what that kind takes:
//   0  report: 8 bytes
//   1  clock step: 2 bytes of milliseconds (times 65536 when bit 2 is set),
//      then a repeat check
//   2  short report of (op >> 2) & 7 bytes (taken from the next 7)
//   3  settings: layout (op >> 2) % 6, and with bit 5 the repeat delays from
//      the next 2 bytes; with bit 6 the snapshot is cleared, bit 7 the
//      repeat stopped
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/kbd_decode.h"
#include "fuzz/check.h"

namespace {

uint32_t clock_ms;
unsigned pushed;   // bytes pushed since the counter was cleared
unsigned msgs;
int last_leds = -1;

struct layout_entry {
    const char *name;
    const kbd_table *table;
};
const layout_entry layouts[6] = {{"US", &kbd_layout_us}, {"UK", &kbd_layout_uk}, {"DE", &kbd_layout_de},
                                 {"FR", &kbd_layout_fr}, {"ES", &kbd_layout_es}, {"BE", &kbd_layout_be}};

// The longest output of one key: "\033[15;2~".
constexpr unsigned MAX_KEY_BYTES = 7;

void check_snapshot() {
    const int n = kbd_keydown_read(0);
    CHECK(n >= 0 && n <= 6);
    for (int i = 1; i <= 7; i++) {
        const int v = kbd_keydown_read(i);
        CHECK(v >= 0 && v <= 255); // the snapshot travels as bytes
    }
    const int locks = kbd_keydown_read(8);
    CHECK(locks >= 0 && locks <= 7);
    CHECK(kbd_keydown_read(9) == 0 && kbd_keydown_read(-1) == n);
}

void push(uint8_t) { pushed++; }
uint32_t ticks_ms() { return clock_ms; }
void msg(const char *text) {
    CHECK(text && std::strlen(text) < 200);
    msgs++;
}
void set_leds(int slot, int leds) {
    CHECK(slot == -1);
    CHECK(leds >= 0 && leds <= 7);
    last_leds = leds;
}
void on_key(int code) { CHECK(code != 0); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kbd_set_hooks({push, ticks_ms, msg, set_leds, on_key});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kbd_init();
    clock_ms = 0;
    bool released = true; // the last full report held no key
    size_t at = 0;
    while (at < size) {
        const uint8_t op = data[at++];
        switch (op & 3) {
        case 0: {
            if (size - at < 8) return 0;
            uint8_t report[8];
            std::memcpy(report, data + at, 8);
            at += 8;
            pushed = 0;
            kbd_process_report(report, 8, -1);
            // Each new key emits one key's bytes at most.
            CHECK(pushed <= 6 * MAX_KEY_BYTES);
            released = true;
            for (int i = 2; i < 8; i++) released = released && report[i] == 0;
            if (released) CHECK(kbd_keydown_read(0) == 0);
            break;
        }
        case 1: {
            if (size - at < 2) return 0;
            uint32_t step = static_cast<uint32_t>(data[at] | data[at + 1] << 8);
            at += 2;
            if (op & 4) step <<= 16;
            clock_ms += step;
            pushed = 0;
            kbd_repeat_check();
            // At most one repeat per check, and none with every key up.
            CHECK(pushed <= MAX_KEY_BYTES);
            if (released) CHECK(pushed == 0);
            break;
        }
        case 2: {
            const int len = (op >> 2) & 7;
            if (size - at < 7) return 0;
            int before[7];
            for (int i = 0; i < 7; i++) before[i] = kbd_keydown[i];
            uint8_t *shortrep = static_cast<uint8_t *>(std::malloc(len ? len : 1));
            std::memcpy(shortrep, data + at, static_cast<size_t>(len));
            at += 7;
            pushed = 0;
            kbd_process_report(shortrep, len, -1); // read past len would be caught
            std::free(shortrep);
            CHECK(pushed == 0);
            for (int i = 0; i < 7; i++) CHECK(before[i] == kbd_keydown[i]);
            break;
        }
        default: {
            const layout_entry &l = layouts[(op >> 2) % 6];
            kbd_layout = l.table;
            kbd_layout_name = l.name;
            if (op & 0x20) {
                if (size - at < 2) return 0;
                kbd_repeat_first = data[at];
                kbd_repeat_next = data[at + 1];
                at += 2;
            }
            if (op & 0x40) kbd_clear_state();
            if (op & 0x80) kbd_stop_repeat();
            break;
        }
        }
        check_snapshot();
    }
    (void)msgs;
    (void)last_leds;
    return 0;
}
