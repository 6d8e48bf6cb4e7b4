// Host key translation in-process: window key codes to usages, report
// synthesis, the event queue with its pairing rule, the character path,
// layouts, the key log and the reset handed to the main thread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/kbd_decode.h"
#include "keyboard.h"
#include "support/key_sequences.h"
#include "window.h"

namespace {

using report = std::array<uint8_t, 8>;
std::vector<report> reports;
std::string bytes;

void record_byte(uint8_t b) { bytes.push_back(static_cast<char>(b)); }
void record_report(const uint8_t *r, int len, int slot) {
    report a{};
    for (int i = 0; i < 8 && i < len; i++) a[i] = r[i];
    reports.push_back(a);
    kbd_process_report(r, len, slot);
}
constexpr keyboard_hooks recorder = {record_byte, record_report};

report keys(uint8_t mods, std::initializer_list<uint8_t> k) {
    report r{mods, 0};
    int i = 2;
    for (uint8_t u : k) r[i++] = u;
    return r;
}

// Window key codes used below.
constexpr int K_A = 65, K_B = 66, K_C = 67, K_D = 68, K_E = 69, K_F = 70, K_G = 71, K_LSHIFT = 340, K_RALT = 346,
              K_BACKSLASH = 92, K_UNKNOWN = -1, K_ENTER = 257;

class Keyboard : public ::testing::Test {
protected:
    void SetUp() override {
        keyboard_set_hooks(&recorder);
        keyboard_set_log(0);
        keyboard_reset();
        keyboard_pump(); // applies the reset
        kbd_init();
        reports.clear();
        bytes.clear();
    }
    void TearDown() override {
        keyboard_set_log(0);
        keyboard_set_hooks(nullptr);
    }
    static void tap(int key) {
        keyboard_inject(key, 1);
        keyboard_inject(key, 0);
    }
};

TEST(KeyboardUsage, WindowKeysMapToHidUsages) {
    const struct {
        int key;
        uint8_t usage;
    } cases[] = {
        {65, 0x04},  {90, 0x1D},  {49, 0x1E},  {57, 0x26},  {48, 0x27},  {257, 0x28}, {256, 0x29}, {259, 0x2A},
        {258, 0x2B}, {32, 0x2C},  {45, 0x2D},  {61, 0x2E},  {91, 0x2F},  {93, 0x30},  {59, 0x33},  {39, 0x34},
        {96, 0x35},  {44, 0x36},  {46, 0x37},  {47, 0x38},  {280, 0x39}, {290, 0x3A}, {301, 0x45}, {283, 0x46},
        {281, 0x47}, {284, 0x48}, {260, 0x49}, {268, 0x4A}, {266, 0x4B}, {261, 0x4C}, {269, 0x4D}, {267, 0x4E},
        {262, 0x4F}, {263, 0x50}, {264, 0x51}, {265, 0x52}, {282, 0x53}, {331, 0x54}, {332, 0x55}, {333, 0x56},
        {334, 0x57}, {335, 0x58}, {321, 0x59}, {329, 0x61}, {320, 0x62}, {330, 0x63}, {161, 0x64}, {348, 0x65},
        {336, 0x67}, {302, 0x68}, {313, 0x73}, {341, 0xE0}, {340, 0xE1}, {342, 0xE2}, {343, 0xE3}, {345, 0xE4},
        {344, 0xE5}, {346, 0xE6}, {347, 0xE7},
        // Keys without a usage.
        {162, 0}, {314, 0}, {-1, 0}, {0, 0}, {64, 0}, {349, 0}, {100000, 0}, {-100000, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(usage_of(c.key), c.usage) << "key " << c.key;
}

// Injected backslash is the UK keyboard's extra key under UK and the US
// backslash key under every other layout.
TEST_F(Keyboard, BackslashFollowsLayout) {
    ASSERT_EQ(keyboard_set_layout("UK"), 0);
    EXPECT_EQ(usage_of(K_BACKSLASH), 0x64);
    for (const char *l : {"US", "DE", "FR", "ES", "BE"}) {
        ASSERT_EQ(keyboard_set_layout(l), 0);
        EXPECT_EQ(usage_of(K_BACKSLASH), 0x31) << l;
    }
}

// The window's key left of Enter types what each layout's keyboard has
// there, plainly or with AltGr; injected, its code is no key at all.
TEST_F(Keyboard, KeyLeftOfEnterFollowsLayout) {
    const struct {
        const char *layout;
        uint8_t usage;
        bool altgr;
        std::string want;
    } cases[] = {
        {"US", 0x31, false, "\\"}, {"UK", 0x32, false, "#"}, {"DE", 0x31, false, "#"},
        {"FR", 0x32, false, "*"},   {"ES", 0x31, true, "}"},  {"BE", 0x31, true, "`"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.layout);
        ASSERT_EQ(keyboard_set_layout(c.layout), 0);
        EXPECT_EQ(usage_of_window_key(WIN_KEY_LEFT_OF_ENTER), c.usage);
        EXPECT_EQ(usage_of(WIN_KEY_LEFT_OF_ENTER), 0);
        bytes.clear();
        if (c.altgr) keyboard_event(K_RALT, 1);
        keyboard_event(WIN_KEY_LEFT_OF_ENTER, 1);
        keyboard_event(WIN_KEY_LEFT_OF_ENTER, 0);
        if (c.altgr) keyboard_event(K_RALT, 0);
        keyboard_pump();
        EXPECT_EQ(bytes, c.want);
    }
}

TEST_F(Keyboard, ReportsFollowHeldKeys) {
    keyboard_inject(K_A, 1);
    keyboard_inject(K_B, 1);
    keyboard_inject(K_A, 0);
    keyboard_inject(K_B, 1); // already held: no report
    keyboard_inject(K_LSHIFT, 1);
    keyboard_inject(K_LSHIFT, 0);
    keyboard_inject(K_RALT, 1);
    keyboard_inject(K_B, 0);
    keyboard_inject(K_RALT, 0);
    keyboard_inject(K_UNKNOWN, 1); // usage 0: nothing at all
    keyboard_inject(162, 1);
    const std::vector<report> want = {
        keys(0, {0x04}),    keys(0, {0x04, 0x05}), keys(0, {0x05}), keys(0x02, {0x05}),
        keys(0, {0x05}), keys(0x40, {0x05}), keys(0x40, {}), keys(0, {}),
    };
    EXPECT_EQ(reports, want);
    EXPECT_EQ(bytes, "ab");
}

// The snapshot's keys, newest first, as the decoder keeps them.
std::string snapshot() {
    std::string s;
    for (int i = 1; i <= keyboard_keydown(0); i++) s.push_back(static_cast<char>(keyboard_keydown(i)));
    return s;
}

TEST_F(Keyboard, KeySequencesInjected) {
    ASSERT_EQ(keyboard_set_layout("UK"), 0);
    for (const auto &seq : rk6test::key_sequences()) {
        SCOPED_TRACE(seq.name);
        keyboard_reset();
        keyboard_pump();
        reports.clear();
        bytes.clear();
        for (const auto &st : seq.steps) keyboard_inject(st.key, st.action != rk6test::KEY_UP);
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), std::to_array(seq.report));
        EXPECT_EQ(snapshot(), seq.held);
        EXPECT_EQ(bytes, seq.typed);
    }
}

// Keys held beyond the six a report carries wait their turn in press order;
// one released before its turn never shows.
TEST_F(Keyboard, KeysBeyondSixWaitTheirTurn) {
    for (int k : {K_A, K_B, K_C, K_D, K_E, K_F, K_G, 72}) keyboard_inject(k, 1);
    EXPECT_EQ(reports.back(), keys(0, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09}));
    keyboard_inject(K_G, 0); // not yet in the report
    keyboard_inject(K_A, 0);
    EXPECT_EQ(reports.back(), keys(0, {0x05, 0x06, 0x07, 0x08, 0x09, 0x0B})) << "H, not G, enters";
    keyboard_inject(K_G, 1); // back, behind the others
    keyboard_inject(K_B, 0);
    EXPECT_EQ(reports.back(), keys(0, {0x06, 0x07, 0x08, 0x09, 0x0B, 0x0A}));
    EXPECT_EQ(bytes, "abcdefhg");
}

// The window's host tells repeats apart, so a release and a press of one key
// in a batch are a real double press; only a host that sends its repeats as
// such pairs has them dropped.
TEST_F(Keyboard, PumpKeepsDoublePressesUnlessRepeatsArePaired) {
    keyboard_set_log(1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; i++) {
        keyboard_event(K_A, 1);
        keyboard_event(K_A, 0);
    }
    keyboard_pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kbd: key 65 down usage 0x04\n"
                                                      "kbd: -> 0x61 'a'\n"
                                                      "kbd: key 65 up usage 0x04\n"
                                                      "kbd: key 65 down usage 0x04\n"
                                                      "kbd: -> 0x61 'a'\n"
                                                      "kbd: key 65 up usage 0x04\n");
    EXPECT_EQ(bytes, "aa");

    keyboard_host_repeats_paired(true);
    bytes.clear();
    reports.clear();
    testing::internal::CaptureStderr();
    keyboard_event(K_A, 1);
    keyboard_event(K_A, 0); // a host repeat: the pair goes without a trace
    keyboard_event(K_A, 1);
    keyboard_event(K_A, 0);
    keyboard_event(K_B, 1); // a release and another key's press are both kept
    keyboard_pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kbd: key 65 down usage 0x04\n"
                                                      "kbd: -> 0x61 'a'\n"
                                                      "kbd: key 65 up usage 0x04\n"
                                                      "kbd: key 66 down usage 0x05\n"
                                                      "kbd: -> 0x62 'b'\n");
    keyboard_host_repeats_paired(false);
    EXPECT_EQ(bytes, "ab");
    EXPECT_EQ(reports.back(), keys(0, {0x05}));
}

TEST_F(Keyboard, QueueHolds128AndPendingTellsThePresenter) {
    EXPECT_EQ(keyboard_pending(), 0);
    keyboard_event(K_UNKNOWN, 1); // never queued
    EXPECT_EQ(keyboard_pending(), 0);
    for (int i = 0; i < 70; i++) {
        keyboard_event(K_A, 1); // 70 presses
        keyboard_event(K_B, 1);
    }
    EXPECT_EQ(keyboard_pending(), 1);
    keyboard_pump();
    EXPECT_EQ(keyboard_pending(), 0);
    EXPECT_EQ(reports.size(), 2u) << "repeated presses of held keys send nothing";
    reports.clear();
    for (int i = 0; i < 40; i++) { // 160 events, none of them a pair
        keyboard_event(K_C, 1);
        keyboard_event(K_D, 1);
        keyboard_event(K_C, 0);
        keyboard_event(K_D, 0);
    }
    keyboard_pump();
    EXPECT_EQ(reports.size(), 128u) << "events past 128 are dropped";
}

TEST_F(Keyboard, CharactersOnlyAfterUnnamedKeys) {
    keyboard_event(K_UNKNOWN, 1);
    keyboard_char(233); // outside 32-126
    keyboard_char('#'); // the unknown press was used up
    keyboard_event(K_UNKNOWN, 1);
    keyboard_char('#');
    keyboard_event(K_UNKNOWN, 0);
    keyboard_char('$'); // after a release: not taken
    keyboard_char('%'); // no unknown key at all
    keyboard_event(K_ENTER, 1);
    keyboard_char('\r');
    keyboard_set_log(1);
    testing::internal::CaptureStderr();
    keyboard_pump();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bytes, "#\n");
    EXPECT_EQ(reports.size(), 1u) << "the character bypasses the report";
    EXPECT_EQ(log, "kbd: unnamed key, char '#'\n"
                   "kbd: -> 0x23 '#'\n"
                   "kbd: key 257 down usage 0x28\n"
                   "kbd: -> 0x0a\n");
}

TEST_F(Keyboard, InjectionMatchesWindowTyping) {
    keyboard_event(K_LSHIFT, 1);
    keyboard_event(K_A, 1);
    keyboard_event(K_A, 0);
    keyboard_event(K_LSHIFT, 0);
    keyboard_pump();
    auto window = reports;
    auto window_bytes = bytes;
    reports.clear();
    bytes.clear();
    keyboard_set_log(1);
    testing::internal::CaptureStderr();
    keyboard_inject(K_LSHIFT, 1);
    keyboard_inject(K_A, 7); // any non-zero flag is a press
    keyboard_inject(K_A, 0);
    keyboard_inject(K_LSHIFT, 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reports, window);
    EXPECT_EQ(bytes, window_bytes);
    EXPECT_EQ(bytes, "A");
    EXPECT_EQ(log, "kbd: inject 340 down usage 0xe1\n"
                   "kbd: inject 65 down usage 0x04\n"
                   "kbd: -> 0x41 'A'\n"
                   "kbd: inject 65 up usage 0x04\n"
                   "kbd: inject 340 up usage 0xe1\n");
}

TEST_F(Keyboard, LayoutNames) {
    const struct {
        const char *name;
        int rc;
        const char *active;
    } cases[] = {
        {"de", 0, "DE"},  {"Uk", 0, "UK"}, {"UKX", 0, "UK"}, {"us", 0, "US"}, {"fR", 0, "FR"},
        {"es", 0, "ES"},  {"BE", 0, "BE"}, {"u", -1, "BE"},  {"", -1, "BE"},  {"XX", -1, "BE"},
        {nullptr, -1, "BE"}, {"D\x05", -1, "BE"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(keyboard_set_layout(c.name), c.rc) << (c.name ? c.name : "(null)");
        EXPECT_STREQ(keyboard_layout_name(), c.active);
    }
    keyboard_set_layout("de");
    tap(90); // the window's Z: usage 0x1D, y on a German keyboard
    EXPECT_EQ(bytes, "y");
}

TEST_F(Keyboard, ResetIsAppliedOnTheMainThread) {
    tap(280); // Caps Lock on
    keyboard_inject(K_LSHIFT, 1);
    keyboard_inject(K_A, 1);
    EXPECT_EQ(bytes, "a");
    EXPECT_EQ(keyboard_keydown(0), 1);
    keyboard_event(K_B, 1); // queued before the reset: dropped
    std::thread([] { keyboard_reset(); }).join();
    EXPECT_EQ(keyboard_pending(), 1) << "the presenter wakes the loop for the reset";
    reports.clear();
    keyboard_pump();
    EXPECT_TRUE(reports.empty()) << "a reset sends no report";
    EXPECT_EQ(keyboard_keydown(0), 0);
    EXPECT_EQ(keyboard_keydown(7), 0);
    EXPECT_EQ(keyboard_keydown(8), 3) << "lock states are kept";
    // Shift and A are forgotten: pressing A types again, unshifted.
    keyboard_inject(K_A, 1);
    EXPECT_EQ(reports.back(), keys(0, {0x04}));
    EXPECT_EQ(bytes, "aA");
    keyboard_inject(K_A, 0);
    // An injection applies a pending reset first as well.
    keyboard_inject(K_LSHIFT, 1);
    keyboard_reset();
    keyboard_inject(K_B, 1);
    EXPECT_EQ(reports.back(), keys(0, {0x05}));
}

TEST_F(Keyboard, ResetRacesWithPump) {
    // The window thread queues and resets while the main thread pumps and
    // injects; nothing may tear (run under the thread sanitizer to see).
    std::atomic<bool> stop{false};
    std::thread window([&] {
        for (int i = 0; i < 20000 && !stop; i++) {
            keyboard_event(K_A + i % 6, i & 1);
            if (i % 97 == 0) keyboard_reset();
            keyboard_pending();
        }
        stop = true;
    });
    while (!stop) {
        keyboard_pump();
        keyboard_inject(K_G, 1);
        keyboard_inject(K_G, 0);
        keyboard_tick();
        bytes.clear();
        reports.clear();
    }
    window.join();
    keyboard_reset();
    keyboard_pump();
    reports.clear();
    keyboard_inject(K_A, 1);
    EXPECT_EQ(reports.back(), keys(0, {0x04}));
}

} // namespace
