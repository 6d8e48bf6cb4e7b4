// German, French and UK host keymaps: symbols of each host layout, typed
// with Shift where the layout needs it, and what the Rookwell's layout of
// the same country must type for them (the labels of those keys). Held to
// by the Wayland layer's keymaps alone (test_window_wayland) and by keys
// typed into its window (test_window_sway). Header only: the support
// library links no host library, the tests that use this link xkbcommon.
#pragma once
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace rk6test {

struct host_keymap {
    const char *xkb;    // the host's layout, as xkbcommon names it
    const char *layout; // the Rookwell's layout of that country
    std::vector<const char *> syms;
    std::string want;
};

inline const std::vector<host_keymap> &host_keymaps() {
    static const std::vector<host_keymap> table = {
        {"de", "DE", {"z", "y", "a", "q", "numbersign", "less", "slash", "odiaeresis", "ssharp"}, "zyaq#</\xCD\xC9"},
        {"fr", "FR", {"z", "y", "a", "q", "w", "less", "eacute", "asterisk", "exclam"}, "zyaqw<\xE9*!"},
        {"gb", "UK", {"z", "y", "a", "q", "numbersign", "asciitilde", "backslash", "at", "quotedbl"}, "zyaq#~\\@\""},
    };
    return table;
}

// The keymap of the host layout xkb on a standard PC keyboard.
inline xkb_keymap *host_keymap_of(xkb_context *ctx, const char *xkb) {
    const xkb_rule_names names = {"evdev", "pc105", xkb, "", ""};
    return xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
}

// The first key of the first group that gives the symbol named, plain
// (level 0) or shifted (level 1); false when none does.
inline bool key_of_symbol(xkb_keymap *km, const char *name, xkb_keycode_t *kc, int *level) {
    const xkb_keysym_t sym = xkb_keysym_from_name(name, XKB_KEYSYM_NO_FLAGS);
    for (xkb_keycode_t k = xkb_keymap_min_keycode(km); k <= xkb_keymap_max_keycode(km); k++)
        for (int l = 0; l < 2; l++) {
            const xkb_keysym_t *syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(km, k, 0, static_cast<xkb_level_index_t>(l), &syms) == 1 &&
                syms[0] == sym) {
                *kc = k;
                *level = l;
                return true;
            }
        }
    return false;
}

// A keymap's text as a compositor hands it over: with its closing NUL.
inline std::string keymap_text(xkb_keymap *km) {
    char *text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) return {};
    std::string s(text, std::strlen(text) + 1);
    std::free(text);
    return s;
}

// A file in memory holding data, as keymaps are handed over; -1 on failure.
inline int memory_file(const std::string &data) {
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd >= 0 && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace rk6test
