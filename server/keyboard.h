// Host key translation and report synthesis.
#pragma once
#include <cstdint>

// Window side (presenter thread).
void keyboard_event(int key, int pressed);
void keyboard_char(uint32_t code_point);
int keyboard_pending();
void keyboard_reset();

// Main thread.
void keyboard_pump();
void keyboard_tick();
void keyboard_inject(int key, int pressed);
int keyboard_set_layout(const char *name); // 0 accepted, -1 refused
const char *keyboard_layout_name();
void keyboard_set_log(int on);
int keyboard_keydown(int n);
