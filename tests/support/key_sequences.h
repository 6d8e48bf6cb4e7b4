// Key sequences and what the keyboard must make of them under the UK
// layout, run injected (test_keyboard) and typed into the window through
// X (test_window), so both roads are held to the same table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace rk6test {

enum key_action {
    KEY_DOWN,
    KEY_UP,
    // The key, already down, repeats: injected as a further press; in the
    // window the host's own auto-repeat makes the presses while it waits.
    KEY_REPEAT,
};

struct key_step {
    key_action action;
    int key;           // window key code
    const char *xname; // the same key for xdotool, on a host with the gb layout
};

struct key_sequence {
    const char *name;
    std::vector<key_step> steps;
    uint8_t report[8];  // the last report sent
    std::string held;   // the snapshot's keys, newest first
    std::string typed;  // the bytes the decoder made (its own repeats aside)
};

inline const std::vector<key_sequence> &key_sequences() {
    constexpr int A = 65, B = 66, C = 67, D = 68, E = 69, F = 70, G = 71, FOUR = 52, ALTGR = 346;
    static const std::vector<key_sequence> table = {
        {"A, B, release A: B stays listed",
         {{KEY_DOWN, A, "a"}, {KEY_DOWN, B, "b"}, {KEY_UP, A, "a"}},
         {0, 0, 0x05, 0, 0, 0, 0, 0},
         "b",
         "ab"},
        {"seven keys, then one of the first six released: the seventh enters",
         {{KEY_DOWN, A, "a"},
          {KEY_DOWN, B, "b"},
          {KEY_DOWN, C, "c"},
          {KEY_DOWN, D, "d"},
          {KEY_DOWN, E, "e"},
          {KEY_DOWN, F, "f"},
          {KEY_DOWN, G, "g"},
          {KEY_UP, C, "c"}},
         {0, 0, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0A},
         "gfedba",
         "abcdefg"},
        {"a repeated press", {{KEY_DOWN, A, "a"}, {KEY_REPEAT, A, "a"}}, {0, 0, 0x04, 0, 0, 0, 0, 0}, "a", "a"},
        {"a release without a press", {{KEY_UP, A, "a"}}, {0, 0, 0, 0, 0, 0, 0, 0}, "", ""},
        {"AltGr pressed while 4 repeats: 4 comes up",
         {{KEY_DOWN, FOUR, "4"},
          {KEY_REPEAT, FOUR, "4"},
          {KEY_DOWN, ALTGR, "ISO_Level3_Shift"},
          {KEY_REPEAT, FOUR, "4"},
          {KEY_UP, FOUR, "4"},
          {KEY_UP, ALTGR, "ISO_Level3_Shift"}},
         {0, 0, 0, 0, 0, 0, 0, 0},
         "",
         "4"},
    };
    return table;
}

} // namespace rk6test
