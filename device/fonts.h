// The nine built-in fonts: their metrics and the data the server links in
// (server/fontdata.cpp). Font data is a 4-byte header (width, height, first
// code, glyph count) followed by the glyphs, width x height bits each, rows
// packed back to back, most significant bit first.
#pragma once
#include <array>
#include <cstdint>

struct font_metrics {
    uint8_t w, h, first, count;
    uint16_t bytes; // header included
};

inline constexpr int font_bytes(int w, int h, int count) { return 4 + w * h / 8 * count; }

// Indexed by font number - 1.
inline constexpr std::array<font_metrics, 9> font_metric_table = {{
    {8, 12, 32, 224, font_bytes(8, 12, 224)},  // 1: console font, 32-255
    {12, 20, 32, 95, font_bytes(12, 20, 95)},  // 2
    {16, 24, 32, 95, font_bytes(16, 24, 95)},  // 3
    {10, 16, 32, 224, font_bytes(10, 16, 224)}, // 4: 32-255
    {24, 32, 32, 95, font_bytes(24, 32, 95)},  // 5
    {32, 50, 48, 11, font_bytes(32, 50, 11)},  // 6: '0'-'9' and ':'
    {6, 8, 32, 96, font_bytes(6, 8, 96)},      // 7: 32-127
    {4, 6, 32, 96, font_bytes(4, 6, 96)},      // 8: 32-127
    {8, 10, 32, 95, font_bytes(8, 10, 95)},    // 9
}};
static_assert(font_metric_table[0].bytes == 2692 && font_metric_table[1].bytes == 2854 &&
              font_metric_table[2].bytes == 4564 && font_metric_table[3].bytes == 4484 &&
              font_metric_table[4].bytes == 9124 && font_metric_table[5].bytes == 2204 &&
              font_metric_table[6].bytes == 580 && font_metric_table[7].bytes == 292 &&
              font_metric_table[8].bytes == 954);

extern const uint8_t font1[2692];
extern const uint8_t Misc_12x20_LE[2854];
extern const uint8_t Hom_16x24_LE[4564];
extern const uint8_t Fnt_10x16[4484];
extern const uint8_t Inconsola[9124];
extern const uint8_t ArialNumFontPlus[2204];
extern const uint8_t F_6x8_LE[580];
extern const uint8_t TinyFont[292];
extern const uint8_t font8x10[954];

// font_table[n - 1] is built-in font n.
extern const uint8_t *const font_table[9];
