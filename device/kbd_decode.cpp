// Keyboard report decoding: layouts, locks, escape sequences, auto-repeat and
// the key-state snapshot. Reaches the host only through the kbd_hooks.
#include "kbd_decode.h"

const kbd_table *kbd_layout = &kbd_layout_uk;
const char *kbd_layout_name = "UK";
uint16_t kbd_repeat_first = 250;
uint16_t kbd_repeat_next = 50;
volatile int kbd_keydown[7];

namespace {

void no_push(uint8_t) {}
uint32_t no_clock() { return 0; }
void no_msg(const char *) {}
void no_leds(int, int) {}
void no_key(int) {}

kbd_hooks hw = {no_push, no_clock, no_msg, no_leds, no_key};

constexpr uint8_t U_CAPS = 0x39, U_SCROLL = 0x47, U_NUM = 0x53;
constexpr uint8_t U_KP1 = 0x59, U_KP_DOT = 0x63;
constexpr uint8_t U_LAST = 0x64; // the tables end here

// The usages keypad 1-9, 0 and . stand for with Num Lock off (keypad 5: none).
constexpr std::array<uint8_t, 11> nav = {0x4D, 0x51, 0x4E, 0x50, 0x00, 0x4F, 0x4A, 0x52, 0x4B, 0x49, 0x4C};
constexpr char ss3[] = "PQRS";                                        // F1-F4
constexpr std::array<uint8_t, 8> num = {15, 17, 18, 19, 20, 21, 23, 24}; // F5-F12

uint8_t kbd_prev[6];
bool kbd_caps;
bool kbd_num = true;
bool kbd_scroll;
uint8_t kbd_held;
uint8_t kbd_held_mods;
uint32_t kbd_next_repeat;
uint32_t kbd_last_report_ms;
uint32_t last_check;

bool is_lock(int u) { return u == U_CAPS || u == U_SCROLL || u == U_NUM; }

// Times wrap at 2^32; a signed difference orders them.
int32_t since(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }

void push_str(const char *s) {
    while (*s) hw.push(static_cast<uint8_t>(*s++));
}

// Cursor block 0x49-0x52: Insert, Home, Page Up, Delete, End, Page Down,
// Right, Left, Down, Up.
constexpr const char *cursor_seq[10] = {"\033[2~", "\033[H", "\033[5~", "\033[3~", "\033[F",
                                        "\033[6~", "\033[C", "\033[D", "\033[B", "\033[A"};

} // namespace

const uint8_t *kbd_altgr_of(const char *layout_name) {
    switch (layout_name ? layout_name[0] : 0) {
    case 'D': return kbd_altgr_de;
    case 'F': return kbd_altgr_fr;
    case 'E': return kbd_altgr_es;
    case 'B': return kbd_altgr_be;
    default: return nullptr;
    }
}

int kbd_map_code(int u, int mods) {
    const kbd_table &t = *kbd_layout;
    bool shift = (mods & KBD_SHIFT) != 0;
    bool altgr = (mods & KBD_ALTGR) != 0;
    if (is_lock(u)) return 0;
    if (u >= 0x3A && u <= 0x52 && !altgr) return t[2 * u + shift];
    if (u < 4 || u > U_LAST) return 0;
    if (altgr) {
        if (const uint8_t *g = kbd_altgr_of(kbd_layout_name)) {
            for (; g[0]; g += 2)
                if (g[0] == u) return g[1];
        }
    }
    if (u <= 0x1D) {
        if (mods & KBD_CTRL) {
            // The control code of the plain letter. A letter key whose plain
            // value is not a letter (FR and BE ',') has no control code.
            int plain = t[2 * u];
            return plain >= 'a' && plain <= 'z' ? plain - 0x60 : 0;
        }
        return t[2 * u + (shift != kbd_caps)];
    }
    if (u >= 0x54 && u <= 0x63) return t[2 * u + (kbd_num ? 0 : 1)];
    return t[2 * u + shift];
}

void kbd_key(int u, int mods, int slot) {
    bool shift = (mods & KBD_SHIFT) != 0;
    if (is_lock(u)) {
        if (u == U_CAPS) kbd_caps = !kbd_caps;
        else if (u == U_NUM) kbd_num = !kbd_num;
        else kbd_scroll = !kbd_scroll;
        hw.set_leds(slot, (kbd_caps << 1) | (kbd_scroll << 2) | int(kbd_num));
        return;
    }
    if (!kbd_num && u >= U_KP1 && u <= U_KP_DOT) {
        int to = nav[u - U_KP1];
        if (to == 0) {
            int v = kbd_map_code(u, mods);
            if (v > 0) hw.push(static_cast<uint8_t>(v));
            return;
        }
        u = to;
    }
    if (u >= 0x3A && u <= 0x3D) {
        push_str(shift ? "\033[1;2" : "\033O");
        hw.push(static_cast<uint8_t>(ss3[u - 0x3A]));
        return;
    }
    if (u >= 0x3E && u <= 0x45) {
        int n = num[u - 0x3E];
        hw.push(0x1B);
        hw.push('[');
        hw.push(static_cast<uint8_t>('0' + n / 10));
        hw.push(static_cast<uint8_t>('0' + n % 10));
        if (shift) push_str(";2");
        hw.push('~');
        return;
    }
    if (u > U_LAST) return;
    if (u >= 0x49 && u <= 0x52) {
        push_str(cursor_seq[u - 0x49]);
        return;
    }
    int v = kbd_map_code(u, mods);
    if (v > 0) {
        hw.push(static_cast<uint8_t>(v & 0xFF));
        return;
    }
    // Enter, Escape, Backspace, Tab keep a byte even in a table without one.
    constexpr uint8_t fallback[4] = {0x0D, 0x1B, 0x08, 0x09};
    if (u >= 0x28 && u <= 0x2B) hw.push(fallback[u - 0x28]);
}

void kbd_process_report(const uint8_t *report, int len, int slot) {
    if (!report || len < 8) return;
    uint32_t now = hw.ticks_ms();
    kbd_last_report_ms = now;
    uint8_t mods = report[0];
    const uint8_t *keys = report + 2;

    auto in = [](const uint8_t *set, uint8_t k) {
        for (int i = 0; i < 6; i++)
            if (set[i] == k) return true;
        return false;
    };
    for (int i = 0; i < 6; i++) {
        uint8_t k = keys[i];
        if (k == 0 || k == 1 || in(kbd_prev, k)) continue;
        kbd_key(k, mods, slot);
        if (int v = kbd_map_code(k, mods)) hw.on_key(v);
        if (!is_lock(k)) {
            kbd_held = k;
            kbd_held_mods = mods;
            kbd_next_repeat = now + kbd_repeat_first;
            // The checks run only while a key is held: they count from here,
            // so the first one does not take the idle time for a stall.
            last_check = now;
        }
    }
    if (kbd_held && !in(keys, kbd_held)) kbd_held = 0;
    for (int i = 0; i < 6; i++) kbd_prev[i] = keys[i];

    // Roll-over and error codes: the report says nothing reliable about
    // which keys are down, so the snapshot keeps its old contents.
    int count = 0;
    for (int i = 0; i < 6; i++) {
        if (keys[i] >= 1 && keys[i] <= 3) return;
        if (keys[i]) count++;
    }
    for (int i = 0; i < 6; i++) {
        int v = 0;
        if (i < count) {
            uint8_t c = keys[count - 1 - i];
            v = c ? kbd_map_code(c, mods) : 0;
        }
        kbd_keydown[i] = v;
    }
    // HID bit of each key, in the Rookwell's bit order.
    constexpr uint8_t hid_bit[8] = {2, 0, 3, 1, 6, 4, 7, 5};
    int rook = 0;
    for (int b = 0; b < 8; b++)
        if (mods & (1 << hid_bit[b])) rook |= 1 << b;
    kbd_keydown[6] = rook;
}

void kbd_repeat_check() {
    uint32_t now = hw.ticks_ms();
    uint32_t prev = last_check;
    last_check = now;
    if (!kbd_held) return;
    if (now - kbd_last_report_ms > 30000) {
        // The host only reports changes, so this is a key held for 30 s.
        kbd_held = 0;
        hw.msg("USB: keyboard silent while repeating - repeat stopped\n");
        return;
    }
    if (now - prev > 150) {
        // The checks were stalled: resume, but without a burst of repeats.
        if (since(kbd_next_repeat - 50, now) < 0) kbd_next_repeat = now + 50;
        return;
    }
    if (since(now, kbd_next_repeat) >= 0) {
        kbd_key(kbd_held, kbd_held_mods, -1);
        if (int v = kbd_map_code(kbd_held, kbd_held_mods)) hw.on_key(v);
        kbd_next_repeat = now + kbd_repeat_next;
    }
}

int kbd_keydown_read(int n) {
    if (n <= 0) {
        int count = 0;
        for (int i = 0; i < 6; i++)
            if (kbd_keydown[i]) count++;
        return count;
    }
    if (n <= 7) return kbd_keydown[n - 1];
    if (n == 8) return int(kbd_caps) | (kbd_num << 1) | (kbd_scroll << 2);
    return 0;
}

void kbd_stop_repeat() { kbd_held = 0; }

bool kbd_repeating() { return kbd_held != 0; }

void kbd_clear_state() {
    for (auto &b : kbd_prev) b = 0;
    for (int i = 0; i < 7; i++) kbd_keydown[i] = 0;
}

void kbd_set_hooks(const kbd_hooks &hooks) {
    hw = {hooks.push ? hooks.push : no_push, hooks.ticks_ms ? hooks.ticks_ms : no_clock, hooks.msg ? hooks.msg : no_msg,
          hooks.set_leds ? hooks.set_leds : no_leds, hooks.on_key ? hooks.on_key : no_key};
}

void kbd_init() {
    kbd_layout = &kbd_layout_uk;
    kbd_layout_name = "UK";
    kbd_repeat_first = 250;
    kbd_repeat_next = 50;
    kbd_caps = false;
    kbd_num = true;
    kbd_scroll = false;
    kbd_held = 0;
    kbd_held_mods = 0;
    kbd_next_repeat = 0;
    kbd_last_report_ms = 0;
    last_check = 0;
    kbd_clear_state();
}
