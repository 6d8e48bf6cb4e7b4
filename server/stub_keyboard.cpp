// Placeholder until the keyboard lands.
#include <cerrno>
#include <cstring>

#include "dispatch.h"
#include "keyboard.h"

// Accepts keyboard input and drops it: nothing is queued, so no key is ever pending or down, and
// requests fail with ENOTTY.
void keyboard_event(int, int) {}
void keyboard_char(uint32_t) {}
int keyboard_pending() { return 0; }
void keyboard_reset() {}
void keyboard_pump() {}
void keyboard_tick() {}
void keyboard_inject(int, int) {}
// The match is exact: "uk" gives -1, and name must not be null.
int keyboard_set_layout(const char *name) { return std::strcmp(name, "UK") == 0 ? 0 : -1; }
const char *keyboard_layout_name() { return "UK"; }
void keyboard_set_log(int) {}
int keyboard_keydown(int) { return 0; }

#define STUB(name) \
    void name(client &, uint32_t, const uint8_t *, uint32_t, reply &r) { fail(r, ENOTTY); }
STUB(req_kbdlayout)
STUB(req_kbddown)
STUB(req_netstatus)
