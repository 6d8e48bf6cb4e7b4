// The Rookwell's keyboard decoder: USB boot-keyboard reports in, the bytes a
// program reads from its keyboard out. National layouts, lock keys, escape
// sequences, auto-repeat and the snapshot of keys down. Main thread only.
#pragma once
#include <array>
#include <cstdint>

// Two values per HID usage 0x00-0x64: entry 2u is the plain value, 2u + 1 the
// shifted one (keypad 0x54-0x63: Num Lock on / off). 0 = nothing; 0x80 and
// up are the Rookwell's codes for special keys and non-ASCII characters.
inline constexpr int KBD_TABLE_LEN = 202;
using kbd_table = std::array<int32_t, KBD_TABLE_LEN>;

extern const kbd_table kbd_layout_us;
extern const kbd_table kbd_layout_uk;
extern const kbd_table kbd_layout_de;
extern const kbd_table kbd_layout_fr;
extern const kbd_table kbd_layout_es;
extern const kbd_table kbd_layout_be;

// AltGr tables: (usage, byte) pairs ended by usage 0; byte 0 yields nothing.
extern const uint8_t kbd_altgr_de[17];
extern const uint8_t kbd_altgr_fr[23];
extern const uint8_t kbd_altgr_es[21];
extern const uint8_t kbd_altgr_be[15];

// The AltGr table of a layout by its name (its first letter decides), or
// nullptr for a layout without AltGr characters (US, UK).
const uint8_t *kbd_altgr_of(const char *layout_name);

// Active layout, set by the host side; the AltGr table follows the first
// letter of the name.
extern const kbd_table *kbd_layout;
extern const char *kbd_layout_name;

// Repeat timing in milliseconds.
extern uint16_t kbd_repeat_first;
extern uint16_t kbd_repeat_next;

// Entries 0-5: layout values of the keys down, most recently listed first;
// entry 6: modifiers in the Rookwell's order (bit 0 left Alt, 1 left Ctrl,
// 2 left GUI, 3 left Shift, 4 right Alt, 5 right Ctrl, 6 right GUI,
// 7 right Shift).
extern volatile int kbd_keydown[7];

// HID modifier masks of a report's first byte.
inline constexpr uint8_t KBD_SHIFT = 0x22;
inline constexpr uint8_t KBD_CTRL = 0x11;
inline constexpr uint8_t KBD_ALTGR = 0x40;

// One report of len bytes (8 expected; shorter ones are ignored). slot is
// passed to the LED hook.
void kbd_process_report(const uint8_t *report, int len, int slot);
// Once per frame tick while kbd_repeating: emits due repeats.
void kbd_repeat_check();
// True while a held key will repeat.
bool kbd_repeating();
// n <= 0: keys listed in the snapshot; 1-7: kbd_keydown[n - 1]; 8: lock bits
// (bit 0 Caps, 1 Num, 2 Scroll). Anything else: 0.
int kbd_keydown_read(int n);
void kbd_stop_repeat();
// Forgets the previous report and the snapshot; locks and layout stay.
void kbd_clear_state();
// Back to the start state: UK layout, Num Lock on, nothing held, clocks 0.
void kbd_init();

// Layout value of usage u under the HID modifier byte mods.
int kbd_map_code(int u, int mods);
// Emits the bytes of one key press.
void kbd_key(int u, int mods, int slot);

// Host hooks: the decoder's only way out, given by kbd_set_hooks. A null
// member does nothing (ticks_ms returns 0).
struct kbd_hooks {
    void (*push)(uint8_t byte);
    uint32_t (*ticks_ms)();
    void (*msg)(const char *text);
    void (*set_leds)(int slot, int leds); // HID order: bit 0 Num, 1 Caps, 2 Scroll
    void (*on_key)(int code);
};
void kbd_set_hooks(const kbd_hooks &hooks);
