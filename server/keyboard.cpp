// Host key translation: window key events (queued by the presenter thread)
// and injected keys become USB boot-keyboard reports for the decoder. Also
// the decoder's host hooks, the layout choice and the key log.
#include "keyboard.h"

#include <time.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "device/kbd_decode.h"
#include "keychan.h"
#include "rk6d.h"
#include "window.h"

namespace {

constexpr int KEY_UNKNOWN = -1; // a key the window kit cannot name
constexpr int KEY_CHAR = -2;    // queue entry carrying a character

struct ev {
    int32_t key;
    int32_t pressed; // for KEY_CHAR: the character
};

// Shared with the presenter thread, under qlock.
std::mutex qlock;
std::array<ev, 128> queue;
int nq;
bool reset_pending;

// Presenter thread only.
int unknown_pending;

// Main thread only. The non-modifier keys held, in the order they went
// down: the report carries the first six, packed, so a released key's slot
// is filled by the keys after it and a key held beyond six enters the
// report as slots free. A key pressed with the table full is dropped.
constexpr int REPORT_KEYS = 6;
constexpr int MAX_HELD = 32;
std::array<uint8_t, MAX_HELD> held;
int nheld;
uint8_t modbits;
int keylog;
// Set on the main thread with the layout, read by the window: the layout
// has no AltGr characters of its own, so the host's AltGr chords type theirs.
std::atomic<bool> altgr_is_hosts{true};
// Set by the window layer when its host sends auto-repeat as release and
// press pairs, which it cannot tell from a real release and press.
std::atomic<bool> repeats_paired{false};

// left_of_enter: the usage under which the layout's tables hold the key left
// of Enter ('#' on a UK keyboard, '*' on a French one, the key whose AltGr
// character is '}' on a Spanish one; backslash on a US one, above Enter).
struct layout_entry {
    const char *name;
    const kbd_table *table;
    uint8_t left_of_enter;
};
constexpr std::array<layout_entry, 6> layouts = {{
    {"US", &kbd_layout_us, 0x31},
    {"UK", &kbd_layout_uk, 0x32},
    {"DE", &kbd_layout_de, 0x31},
    {"FR", &kbd_layout_fr, 0x32},
    {"ES", &kbd_layout_es, 0x31},
    {"BE", &kbd_layout_be, 0x31},
}};

constexpr keyboard_hooks server_hooks = {rk6d_key_byte, kbd_process_report};
const keyboard_hooks *hooks = &server_hooks;

// Window keys that map one to one, outside the letter, digit and function
// key runs handled in usage_of.
struct key_usage {
    int16_t key;
    uint8_t usage;
};
constexpr key_usage named_keys[] = {
    {257, 0x28}, {256, 0x29}, {259, 0x2A}, {258, 0x2B}, {32, 0x2C},   // Enter Escape Backspace Tab Space
    {45, 0x2D},  {61, 0x2E},  {91, 0x2F},  {93, 0x30},                // - = [ ]
    {59, 0x33},  {39, 0x34},  {96, 0x35},  {44, 0x36},  {46, 0x37}, {47, 0x38}, // ; ' ` , . /
    {280, 0x39}, {283, 0x46}, {281, 0x47}, {284, 0x48},               // Caps PrtSc ScrLk Pause
    {260, 0x49}, {268, 0x4A}, {266, 0x4B}, {261, 0x4C}, {269, 0x4D}, {267, 0x4E},
    {262, 0x4F}, {263, 0x50}, {264, 0x51}, {265, 0x52}, {282, 0x53}, // arrows, Num Lock
    {331, 0x54}, {332, 0x55}, {333, 0x56}, {334, 0x57}, {335, 0x58}, // keypad / * - + Enter
    {320, 0x62}, {330, 0x63}, {161, 0x64}, {348, 0x65}, {336, 0x67}, // KP0 KP. World1 Menu KP=
    {341, 0xE0}, {340, 0xE1}, {342, 0xE2}, {343, 0xE3},               // left Ctrl Shift Alt Super
    {345, 0xE4}, {344, 0xE5}, {346, 0xE6}, {347, 0xE7},               // right Ctrl Shift Alt Super
};

// The main thread's half of keyboard_reset. Lock states stay.
void apply_reset() {
    modbits = 0;
    nheld = 0;
    kbd_stop_repeat();
    kbd_clear_state();
}

void take_reset() {
    bool reset;
    {
        std::lock_guard<std::mutex> g(qlock);
        reset = reset_pending;
        reset_pending = false;
    }
    if (reset) apply_reset();
}

const char *updown(int pressed) { return pressed ? "down" : "up"; }

} // namespace

// ---- decoder host hooks ----

namespace {

void push_byte(uint8_t byte) {
    if (keylog) {
        if (byte >= 32 && byte <= 126) std::fprintf(stderr, "kbd: -> 0x%02x '%c'\n", byte, byte);
        else std::fprintf(stderr, "kbd: -> 0x%02x\n", byte);
    }
    hooks->key_byte(byte);
}

uint32_t ticks_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

void print_msg(const char *text) { std::fputs(text, stderr); }

// The host has no keyboard LEDs to set and nothing to do per key.
constexpr kbd_hooks decoder_hooks = {push_byte, ticks_ms, print_msg, nullptr, nullptr};

} // namespace

void keyboard_set_hooks(const keyboard_hooks *h) {
    hooks = h ? h : &server_hooks;
    kbd_set_hooks(decoder_hooks);
}

// ---- report synthesis ----

uint8_t usage_of(int key) {
    if (key >= 65 && key <= 90) return static_cast<uint8_t>(key - 61);   // A-Z
    if (key >= 49 && key <= 57) return static_cast<uint8_t>(key - 19);   // 1-9
    if (key == 48) return 0x27;                                          // 0
    if (key >= 290 && key <= 301) return static_cast<uint8_t>(key - 290 + 0x3A); // F1-F12
    if (key >= 302 && key <= 313) return static_cast<uint8_t>(key - 302 + 0x68); // F13-F24
    if (key >= 321 && key <= 329) return static_cast<uint8_t>(key - 321 + 0x59); // keypad 1-9
    // Injected backslash sits where a UK keyboard has its extra key.
    if (key == 92) return kbd_layout_name && kbd_layout_name[0] == 'U' && kbd_layout_name[1] == 'K' ? 0x64 : 0x31;
    for (const auto &k : named_keys)
        if (k.key == key) return k.usage;
    return 0;
}

// Keys from the window: as usage_of, and the key left of Enter as the usage
// the layout's own keyboards send there. Injected keys never take this path,
// so an injected code means what it always meant.
uint8_t usage_of_window_key(int key) {
    if (key != WIN_KEY_LEFT_OF_ENTER) return usage_of(key);
    for (const auto &l : layouts)
        if (l.table == kbd_layout) return l.left_of_enter;
    return 0x31;
}

void report_held_keys() {
    uint8_t report[2 + REPORT_KEYS] = {modbits, 0};
    for (int i = 0; i < REPORT_KEYS && i < nheld; i++) report[2 + i] = held[i];
    hooks->report(report, sizeof report, -1);
}

void apply_key_change(uint8_t usage, int down) {
    if (usage <= 3) return; // no key, or a HID error code
    if (usage >= 0xE0) {
        uint8_t bit = static_cast<uint8_t>(1u << (usage & 0x1F)); // 0 beyond right GUI
        modbits = static_cast<uint8_t>(down ? modbits | bit : modbits & ~bit);
        report_held_keys();
        return;
    }
    int at = 0;
    while (at < nheld && held[at] != usage) at++;
    if (down) {
        if (at < nheld) return;
        if (nheld < MAX_HELD) held[nheld++] = usage;
    } else if (at < nheld) {
        for (int i = at + 1; i < nheld; i++) held[i - 1] = held[i];
        nheld--;
    }
    report_held_keys();
}

// ---- window side (presenter thread) ----

bool keyboard_altgr_is_hosts() { return altgr_is_hosts.load(std::memory_order_relaxed); }

void keyboard_host_repeats_paired(bool paired) { repeats_paired.store(paired, std::memory_order_relaxed); }

void keyboard_event(int key, int pressed) {
    if (key == KEY_UNKNOWN) {
        unknown_pending = pressed;
        return;
    }
    std::lock_guard<std::mutex> g(qlock);
    if (nq < static_cast<int>(queue.size())) queue[nq++] = {key, pressed};
}

// Only a character that follows the press of an unnamed key is taken: named
// keys arrive as key events and go through the layout.
void keyboard_char(uint32_t code_point) {
    if (!unknown_pending) return;
    unknown_pending = 0;
    if (code_point < 32 || code_point > 126) return;
    std::lock_guard<std::mutex> g(qlock);
    if (nq < static_cast<int>(queue.size())) queue[nq++] = {KEY_CHAR, static_cast<int32_t>(code_point)};
}

int keyboard_pending() {
    std::lock_guard<std::mutex> g(qlock);
    return nq > 0 || reset_pending ? 1 : 0;
}

// Runs on the presenter thread while the held keys and the decoder belong to
// the main thread. So the reset only empties the queue and leaves a note under
// qlock; the main thread applies the rest (held keys, modifiers, decoder) at
// the start of its next pump, tick or injection, before any later event.
// keyboard_pending reports the note, so the presenter wakes the loop for it.
void keyboard_reset() {
    {
        std::lock_guard<std::mutex> g(qlock);
        nq = 0;
        reset_pending = true;
    }
    unknown_pending = 0;
}

// ---- main thread ----

void keyboard_pump() {
    std::array<ev, 128> batch;
    int n;
    bool reset;
    {
        std::lock_guard<std::mutex> g(qlock);
        n = nq;
        for (int i = 0; i < n; i++) batch[i] = queue[i];
        nq = 0;
        reset = reset_pending;
        reset_pending = false;
    }
    if (reset) apply_reset();
    for (int i = 0; i < n; i++) {
        const ev &e = batch[i];
        if (e.key == KEY_CHAR) {
            if (keylog) std::fprintf(stderr, "kbd: unnamed key, char '%c'\n", static_cast<char>(e.pressed));
            push_byte(static_cast<uint8_t>(e.pressed));
            continue;
        }
        // A host that sends its auto-repeat as release+press pairs: the
        // decoder repeats by itself, so a pair within one batch is dropped.
        // Where repeats come as presses alone, a pair is a real double press.
        if (repeats_paired.load(std::memory_order_relaxed) && !e.pressed && i + 1 < n && batch[i + 1].pressed &&
            batch[i + 1].key == e.key) {
            i++;
            continue;
        }
        uint8_t u = usage_of_window_key(e.key);
        if (keylog) std::fprintf(stderr, "kbd: key %d %s usage 0x%02x\n", e.key, updown(e.pressed), u);
        apply_key_change(u, e.pressed);
    }
}

void keyboard_tick() {
    take_reset();
    kbd_repeat_check();
}

void keyboard_inject(int key, int pressed) {
    take_reset();
    uint8_t u = usage_of(key);
    if (keylog) std::fprintf(stderr, "kbd: inject %d %s usage 0x%02x\n", key, updown(pressed), u);
    apply_key_change(u, pressed != 0);
}

int keyboard_set_layout(const char *name) {
    if (!name || !name[0] || !name[1]) return -1;
    for (const auto &l : layouts) {
        if ((name[0] | 0x20) == (l.name[0] | 0x20) && (name[1] | 0x20) == (l.name[1] | 0x20)) {
            kbd_layout_name = l.name;
            kbd_layout = l.table;
            altgr_is_hosts = kbd_altgr_of(l.name) == nullptr;
            return 0;
        }
    }
    return -1;
}

const char *keyboard_layout_name() { return kbd_layout_name; }
void keyboard_set_log(int on) { keylog = on; }
int keyboard_keydown(int n) { return kbd_keydown_read(n); }
