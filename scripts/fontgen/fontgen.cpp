// fontgen: makes device/fontdata.cpp, the nine built-in fonts, from freely
// licensed fonts installed from Debian's packages:
//   - the X11 "misc-fixed" bitmap fonts (xfonts-base, public domain) for the
//     small sizes, read as PCF through FreeType;
//   - DejaVu Sans Mono and DejaVu Sans Bold (fonts-dejavu-core, Bitstream
//     Vera licence with public-domain DejaVu changes) rendered with FreeType
//     in monochrome for the large ones.
// Each source glyph is placed in the target cell; a glyph whose ink does not
// fit is moved, and if still too tall loses blank or repeated rows.
//
// Usage: fontgen [--preview] > device/fontdata.cpp   (see remake.sh)
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const MISC = "/usr/share/fonts/X11/misc/";
const char *const DEJAVU = "/usr/share/fonts/truetype/dejavu/";

struct font_spec {
    const char *name; // array name in the generated file
    int w, h, first, count;
    const char *file; // source font, relative to its directory
    bool truetype;
    const char *about; // comment line for the generated file
};

const font_spec fonts[] = {
    {"font_console_8x12", 8, 12, 32, 224, "8x13.pcf.gz", false, "console font, misc-fixed 8x13 fitted to 12 rows"},
    {"font_fixed_12x20", 12, 20, 32, 95, "10x20.pcf.gz", false, "misc-fixed 10x20, centred"},
    {"font_mono_16x24", 16, 24, 32, 95, "DejaVuSansMono.ttf", true, "DejaVu Sans Mono, rendered"},
    {"font_fixed_10x16", 10, 16, 32, 224, "9x15.pcf.gz", false, "misc-fixed 9x15, centred"},
    {"font_mono_24x32", 24, 32, 32, 95, "DejaVuSansMono.ttf", true, "DejaVu Sans Mono, rendered"},
    {"font_digits_32x50", 32, 50, 48, 11, "DejaVuSans-Bold.ttf", true, "DejaVu Sans Bold digits and ':', rendered"},
    {"font_fixed_6x8", 6, 8, 32, 96, "5x8.pcf.gz", false, "misc-fixed 5x8"},
    {"font_fixed_4x6", 4, 6, 32, 96, "4x6.pcf.gz", false, "misc-fixed 4x6"},
    {"font_fixed_8x10", 8, 10, 32, 95, "6x10.pcf.gz", false, "misc-fixed 6x10, centred"},
};

FT_Library ft;

[[noreturn]] void die(const std::string &msg) {
    std::fprintf(stderr, "fontgen: %s\n", msg.c_str());
    std::exit(1);
}

// The character each code stands for. Codes 32-126 and 160-255 are ASCII
// and Latin-1; 127 shows a shade block; the C1 controls 128-159 stay blank.
unsigned long char_of(int code) {
    if (code == 127) return 0x2592;
    if (code >= 128 && code < 160) return 0;
    return static_cast<unsigned long>(code);
}

// A glyph as ink pixels on a grid with the baseline at row `base`.
struct ink {
    int left = 0, top = 0; // position of pixel (0, 0) relative to pen and baseline (top: rows above)
    int w = 0, h = 0;
    std::vector<uint8_t> px; // w * h, 1 for ink
    int advance = 0;
    bool empty() const { return std::find(px.begin(), px.end(), 1) == px.end(); }
};

ink load(FT_Face face, unsigned long ch, bool mono_hint) {
    ink g;
    if (!ch) return g;
    FT_UInt gi = FT_Get_Char_Index(face, ch);
    if (!gi) return g;
    FT_Int32 flags = FT_LOAD_RENDER | (mono_hint ? FT_LOAD_TARGET_MONO : FT_LOAD_DEFAULT);
    if (FT_Load_Glyph(face, gi, flags)) return g;
    FT_GlyphSlot s = face->glyph;
    if (s->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(s, FT_RENDER_MODE_MONO)) return g;
    const FT_Bitmap &b = s->bitmap;
    g.left = s->bitmap_left;
    g.top = s->bitmap_top;
    g.w = static_cast<int>(b.width);
    g.h = static_cast<int>(b.rows);
    g.advance = static_cast<int>(s->advance.x >> 6);
    g.px.assign(static_cast<size_t>(g.w) * g.h, 0);
    for (int y = 0; y < g.h; y++)
        for (int x = 0; x < g.w; x++) {
            const unsigned char *row = b.buffer + y * b.pitch;
            int on = b.pixel_mode == FT_PIXEL_MODE_MONO ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x] >= 128;
            g.px[static_cast<size_t>(y) * g.w + x] = static_cast<uint8_t>(on);
        }
    return g;
}

// Target cell: rows of w pixels.
using cell = std::vector<std::vector<uint8_t>>;

// Code 127 (delete) shows as a shaded cell.
cell shade_cell(int w, int h) {
    cell out(static_cast<size_t>(h), std::vector<uint8_t>(static_cast<size_t>(w), 0));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) out[y][x] = static_cast<uint8_t>((x + y) & 1);
    return out;
}

// Puts the ink of g into a w x h cell with the pen at (pen_x, baseline).
// Ink that would leave the cell is moved back in; ink taller than the cell
// first loses blank rows, then rows equal to their neighbour.
cell place(const ink &g, int w, int h, int pen_x, int baseline, const char *what) {
    cell out(static_cast<size_t>(h), std::vector<uint8_t>(static_cast<size_t>(w), 0));
    if (g.empty()) return out;
    // Trim to the ink box.
    int x0 = g.w, x1 = -1, y0 = g.h, y1 = -1;
    for (int y = 0; y < g.h; y++)
        for (int x = 0; x < g.w; x++)
            if (g.px[static_cast<size_t>(y) * g.w + x]) {
                x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
            }
    std::vector<std::vector<uint8_t>> rows;
    for (int y = y0; y <= y1; y++)
        rows.emplace_back(g.px.begin() + y * g.w + x0, g.px.begin() + y * g.w + x1 + 1);
    int top = baseline - g.top + y0; // cell row of the first ink row
    int left = pen_x + g.left + x0;
    const int iw = x1 - x0 + 1;
    while (static_cast<int>(rows.size()) > h) {
        // Drop the blank row nearest the middle, else a repeated row, else the thinnest.
        auto blank = [](const std::vector<uint8_t> &r) { return std::find(r.begin(), r.end(), 1) == r.end(); };
        int n = static_cast<int>(rows.size()), pick = -1, best = 1 << 30;
        for (int i = 1; i + 1 < n; i++)
            if (blank(rows[i]) && std::abs(2 * i - n) < best) pick = i, best = std::abs(2 * i - n);
        if (pick < 0)
            for (int i = 1; i < n; i++)
                if (rows[i] == rows[i - 1] && std::abs(2 * i - n) < best) pick = i, best = std::abs(2 * i - n);
        if (pick < 0) {
            std::fprintf(stderr, "fontgen: %s: squeezing a row\n", what);
            pick = n / 2;
            for (int x = 0; x < iw; x++) rows[pick - 1][x] |= rows[pick][x];
        }
        rows.erase(rows.begin() + pick);
    }
    const int ih = static_cast<int>(rows.size());
    top = std::clamp(top, 0, h - ih);
    if (iw > w) std::fprintf(stderr, "fontgen: %s: %d columns cut\n", what, iw - w);
    left = std::clamp(left, 0, std::max(0, w - iw));
    for (int y = 0; y < ih; y++)
        for (int x = 0; x < iw && left + x < w; x++) out[top + y][left + x] = rows[y][x];
    return out;
}

FT_Face open_face(const font_spec &f) {
    std::string path = std::string(f.truetype ? DEJAVU : MISC) + f.file;
    FT_Face face;
    if (FT_New_Face(ft, path.c_str(), 0, &face)) die("cannot open " + path);
    if (FT_Select_Charmap(face, FT_ENCODING_UNICODE)) die("no Unicode map in " + path);
    return face;
}

std::vector<cell> make_bitmap_font(const font_spec &f) {
    FT_Face face = open_face(f);
    if (face->num_fixed_sizes < 1 || FT_Select_Size(face, 0)) die(std::string("no bitmap strike in ") + f.file);
    const int sw = static_cast<int>(face->size->metrics.max_advance >> 6);
    const int ascent = static_cast<int>(face->size->metrics.ascender >> 6);
    const int descent = static_cast<int>(-face->size->metrics.descender >> 6);
    const int sh = ascent + descent;
    // Centre the source cell; a source taller than the target loses its top
    // row first (blank in every ASCII glyph of these fonts).
    const int pen_x = (f.w - sw) / 2;
    const int baseline = f.h >= sh ? ascent + (f.h - sh + 1) / 2 : ascent - (sh - f.h);
    std::vector<cell> glyphs;
    for (int i = 0; i < f.count; i++) {
        char what[64];
        std::snprintf(what, sizeof what, "%s code %d", f.name, f.first + i);
        if (f.first + i == 127)
            glyphs.push_back(shade_cell(f.w, f.h));
        else
            glyphs.push_back(place(load(face, char_of(f.first + i), false), f.w, f.h, pen_x, baseline, what));
    }
    FT_Done_Face(face);
    return glyphs;
}

// Scalable fonts: the largest pixel height at which all glyphs fit the
// cell's rows, and the largest width (up to 1.4 times the height) at which
// each glyph's ink leaves at least one blank column.
std::vector<cell> make_outline_font(const font_spec &f) {
    FT_Face face = open_face(f);
    int best_h = 0, best_top = 0;
    for (int ph = f.h / 2; ph < 3 * f.h; ph++) {
        FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(ph), static_cast<FT_UInt>(ph));
        int above = 0, below = 0;
        for (int i = 0; i < f.count; i++) {
            ink g = load(face, char_of(f.first + i), true);
            if (g.empty()) continue;
            above = std::max(above, g.top);
            below = std::max(below, g.h - g.top);
        }
        if (above + below > f.h) break;
        best_h = ph;
        best_top = above + (f.h - above - below) / 2;
    }
    if (!best_h) die(std::string("nothing fits for ") + f.name);
    int best_w = 0;
    for (int pw = best_h / 2; pw <= best_h * 14 / 10; pw++) {
        FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(pw), static_cast<FT_UInt>(best_h));
        bool fits = true;
        for (int i = 0; i < f.count && fits; i++) {
            ink g = load(face, char_of(f.first + i), true);
            if (g.empty()) continue;
            int x0 = g.w, x1 = -1;
            for (int y = 0; y < g.h; y++)
                for (int x = 0; x < g.w; x++)
                    if (g.px[static_cast<size_t>(y) * g.w + x]) x0 = std::min(x0, x), x1 = std::max(x1, x);
            if (x1 - x0 + 1 > f.w - 2) fits = false;
        }
        if (fits) best_w = pw;
    }
    if (!best_w) die(std::string("nothing fits across for ") + f.name);
    FT_Set_Pixel_Sizes(face, static_cast<FT_UInt>(best_w), static_cast<FT_UInt>(best_h));
    std::fprintf(stderr, "fontgen: %s from %s at %dx%d pixels\n", f.name, f.file, best_w, best_h);
    std::vector<cell> glyphs;
    for (int i = 0; i < f.count; i++) {
        ink g = load(face, char_of(f.first + i), true);
        char what[64];
        std::snprintf(what, sizeof what, "%s code %d", f.name, f.first + i);
        // Centre the ink box across the cell; keep the common baseline.
        int x0 = g.w, x1 = -1;
        for (int y = 0; y < g.h; y++)
            for (int x = 0; x < g.w; x++)
                if (g.px[static_cast<size_t>(y) * g.w + x]) x0 = std::min(x0, x), x1 = std::max(x1, x);
        int pen_x = x1 < 0 ? 0 : (f.w - (x1 - x0 + 1)) / 2 - g.left - x0;
        glyphs.push_back(place(g, f.w, f.h, pen_x, best_top, what));
    }
    FT_Done_Face(face);
    return glyphs;
}

std::vector<uint8_t> pack(const font_spec &f, const std::vector<cell> &glyphs) {
    std::vector<uint8_t> out = {static_cast<uint8_t>(f.w), static_cast<uint8_t>(f.h), static_cast<uint8_t>(f.first),
                                static_cast<uint8_t>(f.count)};
    for (const cell &c : glyphs) {
        std::vector<uint8_t> bytes(static_cast<size_t>(f.w * f.h / 8), 0);
        int bit = 0;
        for (int y = 0; y < f.h; y++)
            for (int x = 0; x < f.w; x++, bit++)
                if (c[y][x]) bytes[bit >> 3] |= static_cast<uint8_t>(0x80 >> (bit & 7));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

std::string label(int code) {
    if (code == '\\') return "'\\\\'";
    if (code > 32 && code < 127) return std::string("'") + static_cast<char>(code) + "'";
    char b[16];
    std::snprintf(b, sizeof b, "%d", code);
    return b;
}

void emit(const font_spec &f, const std::vector<uint8_t> &data) {
    std::printf("\n// %s: %dx%d, codes %d-%d; %s.\n", f.name, f.w, f.h, f.first, f.first + f.count - 1, f.about);
    std::printf("const uint8_t %s[%zu] = {\n    %d, %d, %d, %d,\n", f.name, data.size(), data[0], data[1], data[2],
                data[3]);
    const size_t gb = static_cast<size_t>(f.w * f.h / 8);
    for (int i = 0; i < f.count; i++) {
        std::printf("    ");
        for (size_t k = 0; k < gb; k++) std::printf("0x%02x,%s", data[4 + i * gb + k], k + 1 < gb ? " " : "");
        std::printf(" // %s\n", label(f.first + i).c_str());
    }
    std::printf("};\n");
}

void preview(const font_spec &f, const std::vector<cell> &glyphs) {
    std::fprintf(stderr, "== %s\n", f.name);
    for (size_t i = 0; i < glyphs.size(); i++) {
        if (f.first + static_cast<int>(i) >= 127 && f.first + static_cast<int>(i) < 160) continue;
        std::fprintf(stderr, "-- %d\n", f.first + static_cast<int>(i));
        for (const auto &row : glyphs[i]) {
            for (uint8_t p : row) std::fputc(p ? '#' : '.', stderr);
            std::fputc('\n', stderr);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    bool show = argc > 1 && !std::strcmp(argv[1], "--preview");
    if (FT_Init_FreeType(&ft)) die("cannot start FreeType");
    std::printf("// The nine built-in fonts. Generated by scripts/fontgen/fontgen.cpp; do not edit.\n"
                "// Remake with: sh scripts/fontgen/remake.sh\n"
                "// Sources: X11 misc-fixed bitmap fonts (xfonts-base, public domain) and\n"
                "// DejaVu Sans Mono / DejaVu Sans Bold (fonts-dejavu-core, Bitstream Vera licence);\n"
                "// their notices are in scripts/fontgen/FONT-LICENCES.\n"
                "#include \"fonts.h\"\n");
    for (const font_spec &f : fonts) {
        std::vector<cell> glyphs = f.truetype ? make_outline_font(f) : make_bitmap_font(f);
        if (show) preview(f, glyphs);
        emit(f, pack(f, glyphs));
    }
    FT_Done_FreeType(ft);
    return 0;
}
