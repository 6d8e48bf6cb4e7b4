// Host keys by position: XKB key names to window key codes, and the host's
// layout as a Rookwell layout.
#include "keynames.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>

#include "window.h"

namespace {

struct position_key {
    char name[5];
    int16_t key;
};

// The 105 keys of an ISO keyboard, rows from the top, then the names some
// keycode sets give a few of them instead.
constexpr position_key kPositions[] = {
    {"ESC", 256},  {"FK01", 290}, {"FK02", 291}, {"FK03", 292}, {"FK04", 293}, {"FK05", 294},
    {"FK06", 295}, {"FK07", 296}, {"FK08", 297}, {"FK09", 298}, {"FK10", 299}, {"FK11", 300},
    {"FK12", 301}, {"PRSC", 283}, {"SCLK", 281}, {"PAUS", 284},
    // ` 1 2 3 4 5 6 7 8 9 0 - = Backspace
    {"TLDE", 96},  {"AE01", 49},  {"AE02", 50},  {"AE03", 51},  {"AE04", 52},  {"AE05", 53},
    {"AE06", 54},  {"AE07", 55},  {"AE08", 56},  {"AE09", 57},  {"AE10", 48},  {"AE11", 45},
    {"AE12", 61},  {"BKSP", 259},
    // Tab Q W E R T Y U I O P [ ] and the key above Enter or left of it
    {"TAB", 258},  {"AD01", 81},  {"AD02", 87},  {"AD03", 69},  {"AD04", 82},  {"AD05", 84},
    {"AD06", 89},  {"AD07", 85},  {"AD08", 73},  {"AD09", 79},  {"AD10", 80},  {"AD11", 91},
    {"AD12", 93},  {"BKSL", WIN_KEY_LEFT_OF_ENTER},
    // Caps Lock A S D F G H J K L ; ' Enter
    {"CAPS", 280}, {"AC01", 65},  {"AC02", 83},  {"AC03", 68},  {"AC04", 70},  {"AC05", 71},
    {"AC06", 72},  {"AC07", 74},  {"AC08", 75},  {"AC09", 76},  {"AC10", 59},  {"AC11", 39},
    {"RTRN", 257},
    // left Shift, the extra key beside it, Z X C V B N M , . /, right Shift
    {"LFSH", 340}, {"LSGT", 161}, {"AB01", 90},  {"AB02", 88},  {"AB03", 67},  {"AB04", 86},
    {"AB05", 66},  {"AB06", 78},  {"AB07", 77},  {"AB08", 44},  {"AB09", 46},  {"AB10", 47},
    {"RTSH", 344},
    // Ctrl, Super, Alt, Space, AltGr, Super, Menu, Ctrl
    {"LCTL", 341}, {"LWIN", 343}, {"LALT", 342}, {"SPCE", 32},  {"RALT", 346}, {"RWIN", 347},
    {"COMP", 348}, {"RCTL", 345},
    {"INS", 260},  {"HOME", 268}, {"PGUP", 266}, {"DELE", 261}, {"END", 269},  {"PGDN", 267},
    {"UP", 265},   {"LEFT", 263}, {"DOWN", 264}, {"RGHT", 262},
    {"NMLK", 282}, {"KPDV", 331}, {"KPMU", 332}, {"KPSU", 333}, {"KP7", 327},  {"KP8", 328},
    {"KP9", 329},  {"KPAD", 334}, {"KP4", 324},  {"KP5", 325},  {"KP6", 326},  {"KP1", 321},
    {"KP2", 322},  {"KP3", 323},  {"KPEN", 335}, {"KP0", 320},  {"KPDL", 330},
    {"AC12", WIN_KEY_LEFT_OF_ENTER},  {"MENU", 348}, {"LMTA", 343}, {"RMTA", 347}, {"ALGR", 346},
};

struct host_layout {
    char xkb[4];          // an XKB layout name
    const char *described; // how a keymap names that layout's group
    char keymap[3];
};
constexpr host_layout kHostLayouts[] = {
    {"us", "English (US)", "US"}, {"gb", "English (UK)", "UK"}, {"de", "German", "DE"},
    {"fr", "French", "FR"},       {"es", "Spanish", "ES"},      {"be", "Belgian", "BE"},
};

} // namespace

int win_key_of_position(const char *name) {
    for (const position_key &p : kPositions)
        if (std::strncmp(p.name, name, 4) == 0) return p.key;
    return -1;
}

void key_positions_load(_XDisplay *dpy, key_positions &out) {
    out.fill(-1);
    XkbDescPtr desc = XkbGetMap(dpy, 0, XkbUseCoreKbd);
    if (!desc) return;
    if (XkbGetNames(dpy, XkbKeyNamesMask, desc) == Success && desc->names && desc->names->keys)
        for (int kc = desc->min_key_code; kc <= desc->max_key_code; kc++)
            out[static_cast<size_t>(kc)] = static_cast<int16_t>(win_key_of_position(desc->names->keys[kc].name));
    XkbFreeKeyboard(desc, 0, True);
}

const char *keymap_of_xkb_layout(const char *layouts) {
    if (!layouts) return nullptr;
    const size_t n = std::strcspn(layouts, ",");
    for (const host_layout &l : kHostLayouts)
        if (n == std::strlen(l.xkb) && std::strncmp(layouts, l.xkb, n) == 0) return l.keymap;
    return nullptr;
}

const char *keymap_of_xkb_group_name(const char *name) {
    if (!name) return nullptr;
    for (const host_layout &l : kHostLayouts)
        if (!std::strcmp(name, l.described)) return l.keymap;
    return nullptr;
}

const char *host_keymap(Display *dpy) {
    // Rules, model, layout, variant, options: NUL-separated strings.
    const Atom names = XInternAtom(dpy, "_XKB_RULES_NAMES", True);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    const char *keymap = nullptr;
    if (names != None &&
        XGetWindowProperty(dpy, DefaultRootWindow(dpy), names, 0, 1024, False, XA_STRING, &type, &format, &count,
                           &after, &data) == Success &&
        data && type == XA_STRING && format == 8) {
        // Xlib ends the data with a NUL of its own, so the last string ends too.
        const char *p = reinterpret_cast<const char *>(data), *end = p + count;
        for (int field = 0; field < 2 && p < end; field++) p += std::strlen(p) + 1;
        if (p < end) keymap = keymap_of_xkb_layout(p);
    }
    if (data) XFree(data);
    return keymap;
}
