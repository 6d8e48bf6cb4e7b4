// Host key translation and report synthesis.
#pragma once
#include <cstdint>

// Window side (presenter thread).
void keyboard_event(int key, int pressed);
void keyboard_char(uint32_t code_point);
int keyboard_pending();
// True while the Rookwell layout has no AltGr characters (US, UK): a key the
// host's AltGr gives a character then types that character.
bool keyboard_altgr_is_hosts();
// Whether the host sends auto-repeat as release and press pairs (a window
// system without detectable repeat). Only then does the pump drop such a
// pair; otherwise it is a real double press. Off until the window says.
void keyboard_host_repeats_paired(bool paired);
void keyboard_reset();

// Main thread.
void keyboard_pump();
void keyboard_tick();
void keyboard_inject(int key, int pressed);
int keyboard_set_layout(const char *name); // 0 accepted, -1 refused
const char *keyboard_layout_name();
void keyboard_set_log(int on);
int keyboard_keydown(int n);

// Steps of report synthesis (main thread): the HID usage of a window key
// (0 = none), one key going down or up, and the report of the keys now held.
uint8_t usage_of(int key);
uint8_t usage_of_window_key(int key); // keys from the window, not injected
void apply_key_change(uint8_t usage, int down); // updates the held keys, then reports them
void report_held_keys();

// Where the keyboard's output goes: decoded bytes to the key delivery
// (rk6d_key_byte) and built reports to the decoder (kbd_process_report).
// Tests put recorders here; nullptr restores the server's own. Also gives
// the decoder its host hooks, so the server calls it once at start.
struct keyboard_hooks {
    void (*key_byte)(uint8_t byte);
    void (*report)(const uint8_t *report, int len, int slot);
};
void keyboard_set_hooks(const keyboard_hooks *h);
