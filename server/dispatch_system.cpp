// Keyboard layout, key state and network status requests.
#include <cerrno>

#include "dispatch.h"
#include "keyboard.h"
#include "netinfo.h"
#include "rk6proto.h"

void req_kbdlayout(client &, uint32_t, const uint8_t *p, uint32_t len, reply &r) {
    if (len < 2) return fail(r, EFAULT);
    const char name[3] = {static_cast<char>(p[0]), static_cast<char>(p[1]), 0};
    if (keyboard_set_layout(name) != 0) return fail(r, EINVAL);
    ok(r, 0);
}

void req_kbddown(client &, uint32_t, const uint8_t *, uint32_t, reply &r) {
    kbd_down d{};
    d.count = static_cast<uint8_t>(keyboard_keydown(0));
    d.mods = static_cast<uint8_t>(keyboard_keydown(7));
    d.locks = static_cast<uint8_t>(keyboard_keydown(8));
    for (int i = 0; i < 6; i++) d.key[i] = static_cast<uint8_t>(keyboard_keydown(i + 1));
    put(r, &d, sizeof d); // without memory: ret 0 and no data
}

void req_netstatus(client &, uint32_t, const uint8_t *, uint32_t, reply &r) {
    net_status s;
    netinfo_status(&s);
    if (!put(r, &s, sizeof s)) fail(r, ENOMEM);
}
