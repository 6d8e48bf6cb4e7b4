// Keyboard layout, key state and network status requests.
#include <cerrno>

#include "dispatch.h"
#include "keyboard.h"
#include "netinfo.h"
#include "rk6proto.h"

void req_kbdlayout(client &, uint32_t, const rk6w_layout &l, payload, reply &r) {
    // keyboard_set_layout reads a C string, so the two bytes get a terminator here. A zero in
    // either byte makes it refuse the name, which the client sees as EINVAL.
    const char name[3] = {l.name[0], l.name[1], 0};
    if (keyboard_set_layout(name) != 0) return reply_error(r, EINVAL);
    reply_value(r, 0);
}

void req_kbddown(client &, uint32_t, const rk6_none &, payload, reply &r) {
    kbd_down d{};
    d.count = static_cast<uint8_t>(keyboard_keydown(0));
    d.mods = static_cast<uint8_t>(keyboard_keydown(7));
    d.locks = static_cast<uint8_t>(keyboard_keydown(8));
    // Index 0 is the count, so key[0] comes from index 1 and key[5] from index 6.
    for (int i = 0; i < 6; i++) d.key[i] = static_cast<uint8_t>(keyboard_keydown(i + 1));
    reply_record(r, d);
}

void req_netstatus(client &, uint32_t, const rk6_none &, payload, reply &r) {
    net_status s;
    netinfo_status(&s);
    reply_record(r, s);
}
