// Host keys by position: every key of a 105-key keyboard, by its XKB name,
// becomes the window key of the key in that place on a US keyboard, each a
// key of its own with a HID usage of its own; and the host's XKB layout
// names the Rookwell layout to start with.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "keyboard.h"
#include "window.h"
#include "keynames.h"

namespace {

struct position {
    std::string name;
    int key;
};

// The main block by the US labels of its rows: printable keys have their
// upper-case character as window key code.
void add_row(std::vector<position> &out, char row, const std::string &labels) {
    for (size_t i = 0; i < labels.size(); i++) {
        const std::string n = std::to_string(i + 1);
        out.push_back({std::string("A") + row + (n.size() < 2 ? "0" : "") + n, labels[i]});
    }
}

std::vector<position> keyboard105() {
    std::vector<position> k;
    add_row(k, 'E', "1234567890-=");
    add_row(k, 'D', "QWERTYUIOP[]");
    add_row(k, 'C', "ASDFGHJKL;'");
    add_row(k, 'B', "ZXCVBNM,./");
    const std::vector<position> others = {
        {"ESC", 256},  {"PRSC", 283}, {"SCLK", 281}, {"PAUS", 284}, {"TLDE", '`'},  {"BKSP", 259}, {"TAB", 258},
        {"BKSL", WIN_KEY_LEFT_OF_ENTER}, {"CAPS", 280}, {"RTRN", 257}, {"LFSH", 340}, {"LSGT", 161}, {"RTSH", 344}, {"LCTL", 341},
        {"LWIN", 343}, {"LALT", 342}, {"SPCE", ' '},  {"RALT", 346}, {"RWIN", 347}, {"COMP", 348}, {"RCTL", 345},
        {"INS", 260},  {"HOME", 268}, {"PGUP", 266}, {"DELE", 261}, {"END", 269},  {"PGDN", 267}, {"UP", 265},
        {"LEFT", 263}, {"DOWN", 264}, {"RGHT", 262}, {"NMLK", 282}, {"KPDV", 331}, {"KPMU", 332}, {"KPSU", 333},
        {"KPAD", 334}, {"KPEN", 335}, {"KPDL", 330}, {"KP0", 320},
    };
    k.insert(k.end(), others.begin(), others.end());
    for (int i = 1; i <= 12; i++) k.push_back({"FK" + std::string(i < 10 ? "0" : "") + std::to_string(i), 289 + i});
    for (int i = 1; i <= 9; i++) k.push_back({"KP" + std::to_string(i), 320 + i});
    return k;
}

TEST(KeyNames, EveryPositionOfA105KeyKeyboard) {
    const std::vector<position> k = keyboard105();
    ASSERT_EQ(k.size(), 105u);
    ASSERT_EQ(keyboard_set_layout("US"), 0);
    std::set<int> keys, usages;
    for (const position &p : k) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(win_key_of_position(p.name.c_str()), p.key);
        keys.insert(p.key);
        EXPECT_NE(usage_of_window_key(p.key), 0);
        usages.insert(usage_of_window_key(p.key));
    }
    EXPECT_EQ(keys.size(), 105u) << "two positions share a window key";
    EXPECT_EQ(usages.size(), 105u) << "two positions share a usage";
}

TEST(KeyNames, OtherNames) {
    // Names some keycode sets use for keys of the 105, read as four bytes
    // without a terminating NUL as the X server sends them.
    const position aliases[] = {{"AC12", WIN_KEY_LEFT_OF_ENTER}, {"MENU", 348}, {"LMTA", 343}, {"RMTA", 347}, {"ALGR", 346}};
    for (const position &p : aliases) EXPECT_EQ(win_key_of_position(p.name.c_str()), p.key) << p.name;
    const char unterminated[6] = {'A', 'C', '0', '1', 'X', 'Y'};
    EXPECT_EQ(win_key_of_position(unterminated), 'A');
    // Keys of no fixed place, left to their symbols.
    for (const char *n : {"LVL3", "MUTE", "I248", "FK13", "AC1", "", "ac01"})
        EXPECT_EQ(win_key_of_position(n), -1) << n;
}

TEST(KeyNames, HostLayoutToRookwellLayout) {
    const struct {
        const char *xkb, *want;
    } cases[] = {
        {"us", "US"}, {"gb", "UK"}, {"de", "DE"}, {"fr", "FR"}, {"es", "ES"}, {"be", "BE"},
        {"de,us", "DE"}, {"us,de", "US"}, {"ru", nullptr}, {"uk", nullptr}, {"deu", nullptr},
        {"d", nullptr}, {"", nullptr}, {",de", nullptr},
    };
    for (const auto &c : cases) {
        const char *got = keymap_of_xkb_layout(c.xkb);
        EXPECT_STREQ(got, c.want) << c.xkb;
    }
    EXPECT_EQ(keymap_of_xkb_layout(nullptr), nullptr);
}

} // namespace
