// The keyboard decoder on its own: this file supplies the five host hooks,
// with a fake clock, so nothing of the server takes part.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "device/kbd_decode.h"

namespace {
std::string out;                 // bytes pushed
uint32_t clock_ms;               // what the ticks_ms hook returns
std::vector<std::string> msgs;   // msg hook texts
std::vector<int> leds, led_slots; // set_leds hook calls
std::vector<int> on_keys;        // on_key hook codes

void push(uint8_t b) { out.push_back(static_cast<char>(b)); }
uint32_t ticks_ms() { return clock_ms; }
void msg(const char *t) { msgs.emplace_back(t); }
void set_leds(int slot, int l) {
    led_slots.push_back(slot);
    leds.push_back(l);
}
void on_key(int code) { on_keys.push_back(code); }

constexpr uint8_t LSHIFT = 0x02, RSHIFT = 0x20, LCTRL = 0x01, RCTRL = 0x10, LALT = 0x04, ALTGR = 0x40;

struct layout_ref {
    const char *name;
    const kbd_table *table;
};
constexpr layout_ref kLayouts[] = {{"US", &kbd_layout_us}, {"UK", &kbd_layout_uk}, {"DE", &kbd_layout_de},
                                   {"FR", &kbd_layout_fr}, {"ES", &kbd_layout_es}, {"BE", &kbd_layout_be}};

std::string hex(const std::string &s) {
    std::string r;
    char b[8];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%s%02X", r.empty() ? "" : " ", c);
        r += b;
    }
    return "[" + r + "]";
}

class Kbd : public ::testing::Test {
protected:
    void SetUp() override {
        kbd_set_hooks({push, ticks_ms, msg, set_leds, on_key});
        kbd_init();
        out.clear();
        msgs.clear();
        leds.clear();
        led_slots.clear();
        on_keys.clear();
        clock_ms = 1000;
    }

    static void use(const char *name) {
        for (auto &l : kLayouts)
            if (std::string(l.name) == name) {
                kbd_layout = l.table;
                kbd_layout_name = l.name;
                return;
            }
        FAIL() << "no layout " << name;
    }

    static void report(uint8_t mods, std::initializer_list<uint8_t> keys) {
        uint8_t r[8] = {mods, 0};
        int i = 2;
        for (uint8_t k : keys) r[i++] = k;
        kbd_process_report(r, 8, -1);
    }

    // Bytes of one press of usage u under mods, followed by a release of all.
    static std::string tap(uint8_t mods, uint8_t u) {
        out.clear();
        report(mods, {u});
        std::string got = out;
        report(0, {});
        out.clear();
        return got;
    }

    // Frame ticks of `period` ms (fractional) until `until`, noting the
    // time of every tick that emitted something.
    static std::vector<uint32_t> ticks(double &t, double period, double until) {
        std::vector<uint32_t> when;
        while (t + period <= until) {
            t += period;
            clock_ms = static_cast<uint32_t>(static_cast<uint64_t>(t));
            size_t before = out.size();
            kbd_repeat_check();
            if (out.size() != before) when.push_back(clock_ms);
        }
        return when;
    }
};

std::string bytes(int plain) { return plain ? std::string(1, static_cast<char>(plain)) : std::string(); }

// The keys that differ between layouts: (plain, shifted) for each layout in
// the order US UK DE FR ES BE; 0 = nothing.
struct varying_row {
    uint8_t usage;
    int v[6][2];
};
// clang-format off
const varying_row kVarying[] = {
    {0x1E, {{0x31,0x21},{0x31,0x21},{0x31,0x21},{0x26,0x31},{0x31,0x21},{0x26,0x31}}},
    {0x1F, {{0x32,0x40},{0x32,0x22},{0x32,0x22},{0xE9,0x32},{0x32,0x22},{0x40,0x32}}},
    {0x20, {{0x33,0x23},{0x33,0x23},{0x33,0xC8},{0x22,0x33},{0x33,0},   {0x22,0x33}}},
    {0x21, {{0x34,0x24},{0x34,0x24},{0x34,0x24},{0x27,0x34},{0x34,0x24},{0x27,0x34}}},
    {0x22, {{0x35,0x25},{0x35,0x25},{0x35,0x25},{0x28,0x35},{0x35,0x25},{0x28,0x35}}},
    {0x23, {{0x36,0x5E},{0x36,0x5E},{0x36,0x26},{0x2D,0x36},{0x36,0x26},{0x24,0x36}}},
    {0x24, {{0x37,0x26},{0x37,0x26},{0x37,0x2F},{0xE8,0x37},{0x37,0x2F},{0x60,0x37}}},
    {0x25, {{0x38,0x2A},{0x38,0x2A},{0x38,0x28},{0x5F,0x38},{0x38,0x28},{0x21,0x38}}},
    {0x26, {{0x39,0x28},{0x39,0x28},{0x39,0x29},{0x87,0x39},{0x39,0x29},{0x7B,0x39}}},
    {0x27, {{0x30,0x29},{0x30,0x29},{0x30,0x3D},{0,0x30},   {0x30,0x3D},{0x7D,0x30}}},
    {0x2D, {{0x2D,0x5F},{0x2D,0x5F},{0xC9,0x3F},{0x29,0},   {0x27,0x3F},{0x29,0}}},
    {0x2E, {{0x3D,0x2B},{0x3D,0x2B},{0xCA,0x60},{0x3D,0x2B},{0,0},      {0x2D,0x5F}}},
    {0x2F, {{0x5B,0x7B},{0x5B,0x7B},{0xCB,0xCC},{0x5E,0xA8},{0,0x5E},   {0x5B,0x5E}}},
    {0x30, {{0x5D,0x7D},{0x5D,0x7D},{0x2B,0x2A},{0x24,0xA3},{0x2B,0x2A},{0x24,0x2A}}},
    {0x31, {{0x5C,0x7C},{0x5C,0x7C},{0x23,0x27},{0,0},      {0,0},      {0,0}}},
    {0x32, {{0x5C,0x7C},{0x23,0x7E},{0x23,0x27},{0x2A,0xB5},{0x5C,0},   {0,0}}},
    {0x33, {{0x3B,0x3A},{0x3B,0x3A},{0xCD,0xCE},{0x6D,0x4D},{0,0},      {0x6D,0x4D}}},
    {0x34, {{0x27,0x22},{0x27,0x40},{0xCF,0xD0},{0xF9,0x25},{0,0},      {0,0x25}}},
    {0x35, {{0x60,0x7E},{0x60,0x7E},{0x5E,0xD1},{0xB2,0},   {0x60,0x60},{0x23,0x7C}}},
    {0x36, {{0x2C,0x3C},{0x2C,0x3C},{0x2C,0x3B},{0x3B,0x2E},{0x2C,0x3B},{0x3B,0x2E}}},
    {0x37, {{0x2E,0x3E},{0x2E,0x3E},{0x2E,0x3A},{0x3A,0x2F},{0x2E,0x3A},{0x3A,0x2F}}},
    {0x38, {{0x2F,0x3F},{0x2F,0x3F},{0x2D,0x5F},{0x21,0xA7},{0x2D,0x5F},{0x3D,0x2B}}},
    {0x64, {{0x5C,0x7C},{0x5C,0x7C},{0x3C,0x3E},{0x3C,0x3E},{0x3C,0x3E},{0x3C,0x3E}}},
};
// clang-format on

TEST_F(Kbd, LayoutRowsPlainAndShifted) {
    for (int l = 0; l < 6; l++) {
        use(kLayouts[l].name);
        for (const auto &row : kVarying) {
            SCOPED_TRACE(std::string(kLayouts[l].name) + " usage " + std::to_string(row.usage));
            EXPECT_EQ(hex(tap(0, row.usage)), hex(bytes(row.v[l][0])));
            EXPECT_EQ(hex(tap(LSHIFT, row.usage)), hex(bytes(row.v[l][1])));
            EXPECT_EQ(hex(tap(RSHIFT, row.usage)), hex(bytes(row.v[l][1])));
        }
    }
}

TEST_F(Kbd, LettersFollowEachLayout) {
    // Usages whose letter moves between layouts, then what each layout types.
    const uint8_t usages[] = {0x04, 0x05, 0x10, 0x14, 0x1A, 0x1C, 0x1D};
    const struct {
        const char *layout, *plain, *shifted;
    } cases[] = {
        {"US", "abmqwyz", "ABMQWYZ"}, {"UK", "abmqwyz", "ABMQWYZ"}, {"ES", "abmqwyz", "ABMQWYZ"},
        {"DE", "abmqwzy", "ABMQWZY"}, {"FR", "qb,azyw", "QB?AZYW"}, {"BE", "qb,azyw", "QB?AZYW"},
    };
    for (const auto &c : cases) {
        use(c.layout);
        std::string plain, shifted;
        for (uint8_t u : usages) {
            plain += tap(0, u);
            shifted += tap(LSHIFT, u);
        }
        EXPECT_EQ(plain, c.plain) << c.layout;
        EXPECT_EQ(shifted, c.shifted) << c.layout;
    }
}

TEST_F(Kbd, SharedRowsInEveryLayout) {
    const struct {
        uint8_t u;
        int plain, shifted;
    } rows[] = {
        {0x28, 0x0A, 0x0A}, {0x29, 0x1B, 0x1B}, {0x2A, 0x08, 0x08}, {0x2C, 0x20, 0x20}, {0x46, 0x9D, 0xBD},
        {0x48, 0x9E, 0x9E}, {0x54, 0x2F, 0x2F}, {0x55, 0x2A, 0x2A}, {0x56, 0x2D, 0x2D}, {0x57, 0x2B, 0x2B},
        {0x58, 0x0A, 0x0A}, {0x00, 0, 0},       {0x03, 0, 0},       {0x65, 0, 0},       {0x73, 0, 0},
    };
    for (auto &l : kLayouts) {
        use(l.name);
        for (auto &r : rows) {
            SCOPED_TRACE(std::string(l.name) + " usage " + std::to_string(r.u));
            EXPECT_EQ(hex(tap(0, r.u)), hex(bytes(r.plain)));
            EXPECT_EQ(hex(tap(LSHIFT, r.u)), hex(bytes(r.shifted)));
        }
        // Shift+Tab is 0x9F except in BE.
        EXPECT_EQ(hex(tap(0, 0x2B)), hex("\x09"));
        EXPECT_EQ(hex(tap(LSHIFT, 0x2B)), hex(std::string(l.name) == "BE" ? "\x09" : "\x9F"));
    }
}

TEST_F(Kbd, AltGrPairs) {
    const struct {
        const char *layout;
        uint8_t u;
        int byte;
    } pairs[] = {
        {"DE", 0x24, 0x7B}, {"DE", 0x25, 0x5B}, {"DE", 0x26, 0x5D}, {"DE", 0x27, 0x7D}, {"DE", 0x2D, 0x5C},
        {"DE", 0x14, 0x40}, {"DE", 0x64, 0x7C}, {"DE", 0x30, 0x7E}, {"FR", 0x1F, 0x7E}, {"FR", 0x20, 0x23},
        {"FR", 0x21, 0x7B}, {"FR", 0x22, 0x5B}, {"FR", 0x23, 0x7C}, {"FR", 0x24, 0x60}, {"FR", 0x25, 0x5C},
        {"FR", 0x26, 0x5E}, {"FR", 0x27, 0x40}, {"FR", 0x2D, 0x5D}, {"FR", 0x2E, 0x7D}, {"ES", 0x35, 0x5C},
        {"ES", 0x1E, 0x7C}, {"ES", 0x08, 0},    {"ES", 0x1F, 0x40}, {"ES", 0x20, 0x23}, {"ES", 0x21, 0},
        {"ES", 0x2F, 0x5B}, {"ES", 0x30, 0x5D}, {"ES", 0x31, 0x7D}, {"ES", 0x34, 0x7B}, {"BE", 0x64, 0x5C},
        {"BE", 0x20, 0x23}, {"BE", 0x2F, 0x5B}, {"BE", 0x30, 0x5D}, {"BE", 0x31, 0x60}, {"BE", 0x34, 0x27},
        {"BE", 0x38, 0x7E},
    };
    for (const auto &c : pairs) {
        use(c.layout);
        SCOPED_TRACE(std::string(c.layout) + " usage " + std::to_string(c.u));
        EXPECT_EQ(hex(tap(ALTGR, c.u)), hex(bytes(c.byte)));
        EXPECT_EQ(hex(tap(ALTGR | LSHIFT, c.u)), hex(bytes(c.byte))) << "Shift does not change an AltGr byte";
    }
    // Keys not in the table, and layouts without a table, type as usual.
    const struct {
        const char *layout;
        uint8_t mods, u;
        const char *want;
    } others[] = {
        {"DE", ALTGR, 0x04, "a"}, {"DE", ALTGR | LSHIFT, 0x04, "A"}, {"US", ALTGR, 0x14, "q"},
        {"UK", ALTGR | LSHIFT, 0x1F, "\""}, {"FR", ALTGR, 0x14, "a"}, {"DE", LALT, 0x14, "q"},
    };
    for (const auto &c : others) {
        use(c.layout);
        SCOPED_TRACE(std::string(c.layout) + " usage " + std::to_string(c.u));
        EXPECT_EQ(hex(tap(c.mods, c.u)), hex(c.want));
    }
}

TEST_F(Kbd, CapsAndCtrlRules) {
    const struct {
        const char *layout;
        bool caps;
        uint8_t mods, u;
        const char *want;
    } cases[] = {
        {"UK", true, LSHIFT, 0x04, "a"},   {"UK", true, 0, 0x04, "A"},       {"UK", true, LSHIFT, 0x1E, "!"},
        {"UK", true, 0, 0x1E, "1"},        {"UK", true, 0, 0x36, ","},       {"UK", false, LCTRL, 0x06, "\x03"},
        {"UK", false, RCTRL, 0x1D, "\x1A"}, {"UK", true, LCTRL | LSHIFT, 0x04, "\x01"},
        {"FR", false, LCTRL, 0x04, "\x11"}, {"DE", false, LCTRL, 0x1C, "\x1A"},
        // Ctrl touches letters only.
        {"UK", false, LCTRL, 0x1E, "1"},   {"UK", false, LCTRL, 0x28, "\x0A"},
        // FR and BE have ',' on a letter key: it has no control code.
        {"FR", false, LCTRL, 0x10, ""},
    };
    for (const auto &c : cases) {
        kbd_init();
        use(c.layout);
        if (c.caps) tap(0, 0x39);
        SCOPED_TRACE(std::string(c.layout) + " usage " + std::to_string(c.u));
        EXPECT_EQ(hex(tap(c.mods, c.u)), hex(c.want));
    }
}

TEST_F(Kbd, EscapeSequences) {
    const struct {
        uint8_t u;
        const char *plain, *shifted;
    } cases[] = {
        {0x3A, "\033OP", "\033[1;2P"},   {0x3B, "\033OQ", "\033[1;2Q"},   {0x3C, "\033OR", "\033[1;2R"},
        {0x3D, "\033OS", "\033[1;2S"},   {0x3E, "\033[15~", "\033[15;2~"}, {0x3F, "\033[17~", "\033[17;2~"},
        {0x40, "\033[18~", "\033[18;2~"}, {0x41, "\033[19~", "\033[19;2~"}, {0x42, "\033[20~", "\033[20;2~"},
        {0x43, "\033[21~", "\033[21;2~"}, {0x44, "\033[23~", "\033[23;2~"}, {0x45, "\033[24~", "\033[24;2~"},
        {0x49, "\033[2~", "\033[2~"},    {0x4A, "\033[H", "\033[H"},      {0x4B, "\033[5~", "\033[5~"},
        {0x4C, "\033[3~", "\033[3~"},    {0x4D, "\033[F", "\033[F"},      {0x4E, "\033[6~", "\033[6~"},
        {0x4F, "\033[C", "\033[C"},      {0x50, "\033[D", "\033[D"},      {0x51, "\033[B", "\033[B"},
        {0x52, "\033[A", "\033[A"},
    };
    for (auto &l : kLayouts) {
        use(l.name);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(l.name) + " usage " + std::to_string(c.u));
            EXPECT_EQ(hex(tap(0, c.u)), hex(c.plain));
            EXPECT_EQ(hex(tap(RSHIFT, c.u)), hex(c.shifted));
            // Ctrl, left Alt and AltGr change nothing here.
            EXPECT_EQ(hex(tap(LCTRL | LALT, c.u)), hex(c.plain));
            EXPECT_EQ(hex(tap(ALTGR, c.u)), hex(c.plain));
        }
    }
}

TEST_F(Kbd, KeypadWithNumLock) {
    const struct {
        uint8_t u;
        const char *on, *off;
    } cases[] = {
        {0x59, "1", "\033[F"}, {0x5A, "2", "\033[B"},  {0x5B, "3", "\033[6~"}, {0x5C, "4", "\033[D"},
        {0x5D, "5", "5"},      {0x5E, "6", "\033[C"},  {0x5F, "7", "\033[H"},  {0x60, "8", "\033[A"},
        {0x61, "9", "\033[5~"}, {0x62, "0", "\033[2~"}, {0x63, ".", "\033[3~"}, {0x54, "/", "/"},
        {0x58, "\x0A", "\x0A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.u));
        EXPECT_EQ(hex(tap(0, c.u)), hex(c.on));
        EXPECT_EQ(hex(tap(LSHIFT, c.u)), hex(c.on)) << "Shift does not matter on the keypad";
    }
    EXPECT_EQ(tap(0, 0x53), "");
    EXPECT_EQ(kbd_keydown_read(8), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.u));
        EXPECT_EQ(hex(tap(0, c.u)), hex(c.off));
    }
    // The snapshot and the key hook see the Num Lock off values.
    on_keys.clear();
    report(0, {0x60});
    EXPECT_EQ(kbd_keydown_read(1), 0x80);
    EXPECT_EQ(on_keys, std::vector<int>{0x80});
}

TEST_F(Kbd, LockKeysToggleLedsAndEmitNothing) {
    EXPECT_EQ(kbd_keydown_read(8), 2) << "Num Lock starts on";
    const struct {
        uint8_t u;
        int leds, locks;
    } steps[] = {
        {0x39, 0x3, 0x3}, // Caps on
        {0x47, 0x7, 0x7}, // Scroll on
        {0x53, 0x6, 0x5}, // Num off
        {0x39, 0x4, 0x4}, // Caps off
    };
    for (const auto &s : steps) {
        report(0, {s.u});
        EXPECT_EQ(out, "");
        EXPECT_EQ(leds.back(), s.leds);
        EXPECT_EQ(kbd_keydown_read(8), s.locks);
        // No repeat starts: a long hold emits nothing.
        double t = clock_ms;
        EXPECT_TRUE(ticks(t, 16.8, t + 600).empty());
        report(0, {});
    }
    EXPECT_EQ(led_slots, std::vector<int>(4, -1));
    EXPECT_TRUE(on_keys.empty());
    // Locks survive clear_state and stop_repeat.
    kbd_clear_state();
    kbd_stop_repeat();
    EXPECT_EQ(kbd_keydown_read(8), 4);
    // Caps held with a letter in one report: the lock toggles, the letter types.
    report(0, {0x39, 0x04});
    EXPECT_EQ(out, "A");
}

TEST_F(Kbd, ReportsAndSnapshot) {
    // A report equal to the previous one emits nothing.
    report(LSHIFT, {0x04});
    EXPECT_EQ(out, "A");
    report(LSHIFT, {0x04});
    EXPECT_EQ(out, "A");
    // Several new keys in one report emit in report order.
    report(0, {0x04, 0x05, 0x06, 0x07});
    EXPECT_EQ(out, "Abcd") << "A was already down";
    // Snapshot: keys listed last first, modifiers in the Rookwell's order.
    report(RSHIFT | LALT, {0x04, 0x05, 0x06});
    EXPECT_EQ(kbd_keydown_read(0), 3);
    EXPECT_EQ(kbd_keydown_read(1), 'C') << "mapped with the report's Shift";
    EXPECT_EQ(kbd_keydown_read(2), 'B');
    EXPECT_EQ(kbd_keydown_read(3), 'A');
    EXPECT_EQ(kbd_keydown_read(4), 0);
    EXPECT_EQ(kbd_keydown_read(7), 0x80 | 0x01);
    // Each HID modifier bit lands on the Rookwell's bit for that key.
    const uint8_t rook_bit[8] = {0x02, 0x08, 0x01, 0x04, 0x20, 0x80, 0x10, 0x40};
    for (int b = 0; b < 8; b++) {
        report(static_cast<uint8_t>(1 << b), {0x04, 0x05, 0x06});
        EXPECT_EQ(kbd_keydown_read(7), rook_bit[b]) << "HID bit " << b;
    }
    report(LCTRL, {0x04, 0x05, 0x06});
    EXPECT_EQ(kbd_keydown_read(1), 0x03) << "Ctrl+C";
    EXPECT_EQ(kbd_keydown_read(9), 0);
    EXPECT_EQ(kbd_keydown_read(-3), 3);
    // B held in the second slot alone: one key counted, but read from slot 0.
    report(0, {0x00, 0x05});
    EXPECT_EQ(kbd_keydown_read(1), 0);
    EXPECT_EQ(kbd_keydown_read(0), 0);
    // Roll-over: new keys still type, the snapshot stays.
    report(0, {0x04});
    EXPECT_EQ(kbd_keydown_read(1), 'a');
    out.clear();
    report(0, {0x04, 0x07, 0x02});
    EXPECT_EQ(out, "d");
    EXPECT_EQ(kbd_keydown_read(0), 1);
    EXPECT_EQ(kbd_keydown_read(1), 'a');
    report(LCTRL, {0x01, 0x01, 0x01, 0x01, 0x01, 0x01});
    EXPECT_EQ(out, "d");
    EXPECT_EQ(kbd_keydown_read(1), 'a');
    EXPECT_EQ(kbd_keydown_read(7), 0);
    // Short reports are ignored entirely.
    uint8_t r[8] = {0, 0, 0x08};
    out.clear();
    kbd_process_report(r, 7, -1);
    kbd_process_report(nullptr, 8, -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(kbd_keydown_read(1), 'a');
    // clear_state forgets the previous report: a held key types again.
    kbd_clear_state();
    EXPECT_EQ(kbd_keydown_read(0), 0);
    report(0, {0x04, 0x07, 0x02});
    EXPECT_EQ(out, "ad");
}

TEST_F(Kbd, RepeatTiming) {
    double t = clock_ms;
    ticks(t, 16.8, t + 100); // the frame tick is running before the press
    uint32_t press = clock_ms;
    report(0, {0x04});
    EXPECT_EQ(out, "a");
    auto when = ticks(t, 16.8, press + 400);
    EXPECT_EQ(out, "aaaa");
    ASSERT_EQ(when.size(), 3u);
    EXPECT_GE(when[0] - press, 250u);
    EXPECT_LT(when[0] - press, 250u + 17);
    for (size_t i = 1; i < when.size(); i++) {
        EXPECT_GE(when[i] - when[i - 1], 50u);
        EXPECT_LT(when[i] - when[i - 1], 50u + 17);
    }
    // Release: no more repeats.
    report(0, {});
    out.clear();
    EXPECT_TRUE(ticks(t, 16.8, t + 500).empty());
    EXPECT_TRUE(msgs.empty());
}

TEST_F(Kbd, RepeatKeepsPressModifiersAndFollowsLastKey) {
    double t = clock_ms;
    ticks(t, 10, t + 50);
    report(LSHIFT, {0x3E}); // Shift+F5
    report(0, {0x3E});      // Shift released: the repeat goes on unchanged
    out.clear();
    ticks(t, 10, t + 280);
    EXPECT_EQ(out, "\033[15;2~");
    // Two new keys in one report: the last one repeats.
    report(0, {});
    report(0, {0x04, 0x05});
    out.clear();
    on_keys.clear();
    ticks(t, 10, t + 280);
    EXPECT_EQ(out, "b");
    EXPECT_EQ(on_keys, std::vector<int>{'b'});
    // Releasing another key does not stop it; releasing it does.
    report(0, {0x05});
    out.clear();
    ticks(t, 10, t + 60);
    EXPECT_EQ(out, "b");
    report(0, {});
    out.clear();
    ticks(t, 10, t + 300);
    EXPECT_EQ(out, "");
    // kbd_stop_repeat ends it too.
    report(0, {0x04, 0x06});
    kbd_stop_repeat();
    out.clear();
    ticks(t, 10, t + 300);
    EXPECT_EQ(out, "");
}

TEST_F(Kbd, StalledChecksDoNotBurst) {
    double t = clock_ms;
    ticks(t, 16, t + 48);
    uint32_t press = clock_ms;
    report(0, {0x04});
    out.clear();
    ticks(t, 16, press + 200);
    EXPECT_EQ(out, "");
    // No check for 400 ms: the repeat that fell due in the gap is not
    // released at once, and not as a burst.
    t += 400;
    clock_ms = static_cast<uint32_t>(t);
    kbd_repeat_check();
    EXPECT_EQ(out, "");
    uint32_t resume = clock_ms;
    auto when = ticks(t, 16, resume + 130);
    ASSERT_EQ(when.size(), 2u);
    EXPECT_GE(when[0] - resume, 50u);
    EXPECT_GE(when[1] - when[0], 50u);
    // A stall before the first repeat is due leaves the due time alone.
    report(0, {});
    report(0, {0x05});
    press = clock_ms;
    out.clear();
    t += 160;
    clock_ms = static_cast<uint32_t>(t);
    kbd_repeat_check();
    when = ticks(t, 16, press + 270);
    ASSERT_EQ(when.size(), 1u);
    EXPECT_LT(when[0] - press, 250u + 16);
}

TEST_F(Kbd, SilenceStopsRepeatWithMessage) {
    double t = clock_ms;
    ticks(t, 16.8, t + 50);
    uint32_t press = clock_ms;
    report(0, {0x04});
    ticks(t, 16.8, press + 29990);
    EXPECT_TRUE(msgs.empty());
    ticks(t, 16.8, press + 30100);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "USB: keyboard silent while repeating - repeat stopped\n");
    out.clear();
    ticks(t, 16.8, press + 31000);
    EXPECT_EQ(out, "");
    EXPECT_EQ(msgs.size(), 1u);
}

TEST_F(Kbd, RepeatAcrossClockWrap) {
    clock_ms = 0xFFFFFF00u;
    double t = clock_ms;
    ticks(t, 16, t + 32);
    report(0, {0x2C});
    out.clear();
    ticks(t, 16, static_cast<double>(0xFFFFFF00u) + 32 + 400);
    EXPECT_EQ(out, "   ");
    EXPECT_TRUE(msgs.empty());
}

} // namespace

TEST_F(Kbd, WithoutHooksDecodingKeepsItsStateAndReachesNothing) {
    kbd_set_hooks({});
    report(0, {0x39}); // Caps Lock
    report(0, {});
    report(LSHIFT, {0x04});
    kbd_repeat_check();
    report(0, {});
    EXPECT_EQ(kbd_keydown_read(8), 3) << "Caps and Num Lock on";
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(leds.empty());
    EXPECT_TRUE(on_keys.empty());
}
