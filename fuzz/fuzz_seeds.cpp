// Writes the seed corpora of the fuzz targets into <dir>/<target>/: the
// requests, reports and replies the tests use, in each target's input
// format, so that fuzzing starts from inputs that reach deep into the code.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/input_steps.h"
#include "fuzz/steps.h"
#include "proto/rk6proto.h"
#include "proto/rk6rows.h"

using namespace rk6fuzz;
using bytes = std::vector<uint8_t>;

namespace {

std::string root;
int written = 0;

bool save(const std::string &target, const std::string &name, const bytes &b) {
    const std::string dir = root + "/" + target;
    mkdir(root.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    FILE *f = std::fopen((dir + "/" + name).c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    written += ok;
    return std::fclose(f) == 0 && ok;
}

template <class T> bytes with(const T &rec, const bytes &tail = {}) {
    const auto *p = reinterpret_cast<const uint8_t *>(&rec);
    bytes b(p, p + sizeof rec);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

void req(bytes &out, uint8_t sel, uint16_t code, uint32_t arg, const bytes &p = {}) {
    put_step(out, sel, code, arg, p.data(), p.size());
}

// An 8x8 font of 96 glyphs, as a program would define it.
bytes font8x8() {
    bytes f = {8, 8, 32, 96};
    for (int g = 0; g < 96; g++)
        for (int r = 0; r < 8; r++) f.push_back(static_cast<uint8_t>(g * 7 + r * 13));
    return f;
}

bool dispatch_seeds() {
    bool ok = true;
    const std::string t = "fuzz_dispatch";
    {
        bytes s; // every request row: its record whole with data after it, then one byte short
        for (const rk6::call_row &row : rk6::call_rows) {
            if (!rk6::sent(row)) continue;
            bytes rec(row.request_size + 64);
            for (size_t i = 0; i < rec.size(); i++) rec[i] = static_cast<uint8_t>(row.number + i * 5);
            req(s, 0, row.number, row.number * 0x01010101u, rec);
            if (row.request_size) req(s, 0, row.number, 0, bytes(rec.begin(), rec.begin() + row.request_size - 1));
        }
        ok &= save(t, "rows", s);
    }
    {
        bytes s; // every mode, geometry, a pixel, a rectangle
        for (uint32_t m : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 255u, 6u}) {
            req(s, 0, REQ_SETMODE, m);
            req(s, 0, REQ_GEOMETRY, 0);
            req(s, 0, REQ_COLOUR, 0xFF0000);
            req(s, 0, REQ_PLOT, 10 | 20 << 10);
            req(s, 0, REQ_GETPIXEL, 10 | 20 << 10);
            req(s, 0 | SEL_TICK, REQ_RECT, 0, with(gfx_rect{-5, -5, 700, 300}));
        }
        ok &= save(t, "modes", s);
    }
    {
        bytes s; // blits in every form, at the edges of display memory
        req(s, 0, REQ_SETMODE, 2);
        req(s, 0, REQ_BLIT, 0, with(rk6w_blit{20470, 10}, bytes(10, 0x5A)));
        req(s, 0, REQ_BLIT, 0, with(rk6w_blit{20470, 11}, bytes(11, 0x5A)));
        req(s, 0, REQ_BLIT, 0, with(rk6w_blit{16, 0xFFFFFFF8}));
        req(s, 0, REQ_BLITREAD, 0, with(rk6w_blit{0, 20480}));
        req(s, 0, REQ_BLITR, 0, with(rk6w_blitr{0, 8, 4, 80, 0}, bytes(32, 0xA5)));
        req(s, 0, REQ_BLITR, 0, with(rk6w_blitr{20400, 80, 2, 80, 0}, bytes(160, 1)));
        req(s, 0, REQ_BLITRREAD, 0, with(rk6w_blitr{0, 80, 256, 80, 0}));
        req(s, 0, REQ_BLITRREAD, 0, with(rk6w_blitr{4, 8, 1, 4, 0}));
        req(s, 0, REQ_SETMODE, 1);
        req(s, 0, REQ_BLIT, 0, with(rk6w_blit{0, 40960}, bytes(40960, 0x12)));
        ok &= save(t, "blits", s);
    }
    {
        bytes s; // text, bitmaps, batches in a 4-bit mode and the console
        for (uint32_t m : {1u, 255u}) {
            req(s, 0, REQ_SETMODE, m);
            for (uint8_t scale : {0x01, 0x12, 0x23, 0x34, 0x4F, 0x50})
                req(s, 0, REQ_TEXT, 0, with(rk6w_text{100, 100, scale, 0, 0, 0xFFFFFF, -1, 5, 0}, bytes(5, 'W')));
            req(s, 0, REQ_BITMAP, 0, with(rk6w_bitmap{-32768, 100, 255, 255, 255, 0, 1, 2}, bytes(8129, 0xF0)));
            req(s, 0, REQ_BITMAP, 0, with(rk6w_bitmap{3, 3, 3, 3, 1, 0, 1, -1}, bytes(2, 0xFF)));
            bytes pts;
            for (int i = 0; i < 16; i++) {
                const gfx_pt p{static_cast<int16_t>(i * 40 - 20), static_cast<int16_t>(i * 30 - 10)};
                const bytes b = with(p);
                pts.insert(pts.end(), b.begin(), b.end());
            }
            req(s, 0, REQ_PIXELS, 0, with(rk6w_batch{16, 0, 0, 0}, pts));
            bytes rcs = with(gfx_rc{0, 0, 50, 50});
            const bytes r2 = with(gfx_rc{-100, 200, 900, 100});
            rcs.insert(rcs.end(), r2.begin(), r2.end());
            rcs.insert(rcs.end(), 8, 0x33);
            req(s, 0, REQ_RECTS, 0, with(rk6w_batch{2, 0, 1, 0}, rcs));
            req(s, 0, REQ_FONTINFO, 0, with(gfx_fontinfo{3, 0, 0, 0, 0, 0}));
            req(s, 0, REQ_FONTADDR, 0, with(gfx_fontaddr{9, {}, 0, 0}));
        }
        ok &= save(t, "text", s);
    }
    {
        bytes s; // user fonts: defined, used, replaced, read back, left behind
        const bytes f = font8x8();
        req(s, 1, REQ_FONTDEF, 0, with(rk6w_fontdef{10, {}, static_cast<uint32_t>(f.size())}, f));
        req(s, 1, REQ_TEXT, 0, with(rk6w_text{0, 0, 0x01, 10, 0, 1, 0, 4, 0}, bytes{'a', 'b', 'c', 'd'}));
        req(s, 1, REQ_FONTDEF, 0, with(rk6w_fontdef{10, {}, static_cast<uint32_t>(f.size())}, f));
        req(s, 1, REQ_FONTDEF, 0, with(rk6w_fontdef{16, {}, static_cast<uint32_t>(f.size())}, f));
        req(s, 1, REQ_FONTADDR, 0, with(gfx_fontaddr{16, {}, 0, 0}));
        req(s, 2, REQ_TEXT, 0, with(rk6w_text{0, 0, 0x01, 10, 0, 1, 0, 1, 0}, bytes{'a'}));
        req(s, 1 | SEL_GONE, REQ_FONTINFO, 0, with(gfx_fontinfo{10, 0, 0, 0, 0, 0}));
        req(s, 1, REQ_TEXT, 0, with(rk6w_text{0, 0, 0x01, 10, 0, 1, 0, 1, 0}, bytes{'a'}));
        ok &= save(t, "fonts", s);
    }
    {
        bytes s; // off-screen buffers: claim, select, draw, copy, merge, go
        req(s, 0, REQ_SETMODE, 1);
        req(s, 0, REQ_FBOPEN, 1 | 1 << 8);
        req(s, 0, REQ_FBOPEN, 1 | 2 << 8);
        req(s, 1, REQ_FBOPEN, 1 | 1 << 8);
        req(s, 0, REQ_FBSELECT, 1);
        req(s, 0, REQ_RECT, 0, with(gfx_rect{0, 0, 100, 100}));
        req(s, 1 | SEL_CHILD, REQ_RECT, 0, with(gfx_rect{0, 0, 10, 10}));
        req(s, 3 | SEL_CHILD, REQ_RECT, 0, with(gfx_rect{5, 5, 10, 10}));
        req(s, 0, REQ_FBCOPY, 1 << 4 | 2);
        req(s, 0, REQ_FBMERGE, 3);
        req(s, 0, REQ_FBSELECT, 7);
        req(s, 0 | SEL_TICK, REQ_BLITREAD, 0, with(rk6w_blit{0, 40960}));
        req(s, 0, REQ_SCROLL, 0xFE00FF00);
        req(s, 0, REQ_SCROLL2, 0, with(gfx_scroll2{3, -7, -2}));
        req(s, 0 | SEL_GONE, REQ_FBSELECT, 2);
        req(s, 1, REQ_FBOPEN, 1 | 2 << 8);
        req(s, 1, REQ_FBOPEN, 0 | 2 << 8);
        ok &= save(t, "buffers", s);
    }
    {
        bytes s; // palettes and remaps
        req(s, 0, REQ_SETMODE, 7);
        req(s, 0, REQ_PALETTE, 3 << 8 | 12);
        req(s, 0, REQ_REMAP, 5u << 24 | 0x123456);
        req(s, 0, REQ_REMAPAPPLY, 0);
        req(s, 0 | SEL_TICK, REQ_REMAPAPPLY, 1);
        req(s, 0, REQ_SCROLL2, 0, with(gfx_scroll2{-32768, 32767, 0xFFFFFF}));
        req(s, 0, REQ_SETMODE, 0);
        req(s, 0, REQ_REMAP, 1u << 24);
        ok &= save(t, "palettes", s);
    }
    {
        bytes s; // tones, envelopes, music
        req(s, 0 | SEL_RENDER, REQ_SOUND, 0, with(snd_cmd{0x11, -15, 100, 20}));
        req(s, 0 | SEL_RENDER, REQ_SOUND, 0, with(snd_cmd{0x0301, 1, 53, 255}));
        req(s, 0, REQ_ENVELOPE, 0, bytes{1, 1, 2, 3, 4, 10, 10, 10, 126, 0, 0, 130, 126, 126});
        req(s, 0 | SEL_RENDER, REQ_SOUND, 0, with(snd_cmd{2, 1, 200, 5}));
        req(s, 1 | SEL_RENDER, REQ_MMCMD, 0, with(snd_mmcmd{1, 0, 1, 0, 440, 100, 200}));
        req(s, 1 | SEL_RENDER, REQ_MMCMD, 0, with(snd_mmcmd{2, 3, 2, 0, -1, 0x7FFFFFFF, 5}));
        req(s, 2, REQ_PCMOPEN, 0, with(snd_pcm{44100, 2, 16}));
        req(s, 1 | SEL_GONE | SEL_RENDER, REQ_PCMOWNER, 0);
        req(s, 0, REQ_QUIET, 0);
        req(s, 0, REQ_MMSTOP, 0);
        ok &= save(t, "tones", s);
    }
    {
        bytes s; // a PCM stream: open, fed, waited on, taken over, closed
        req(s, 2, REQ_PCMOPEN, 0, with(snd_pcm{22050, 1, 16}));
        req(s, 2 | SEL_RENDER, REQ_PCMWRITE, 0, bytes(4000, 0x40));
        req(s, 2 | SEL_RENDER, REQ_PCMSTAT, 0);
        req(s, 2, REQ_PCMWAIT, 100);
        req(s, 2, REQ_PCMWAIT, 100000);
        req(s, 3, REQ_PCMOPEN, 0, with(snd_pcm{44100, 2, 16}));
        req(s, 3, REQ_PCMWAIT, 0);
        req(s, 2, REQ_PCMOWNER, 0);
        req(s, 2, REQ_PCMWRITE, 0, bytes(3, 1));
        req(s, 2, REQ_PCMCLOSE, 0);
        req(s, 3, REQ_PCMOPEN, 0, with(snd_pcm{8000, 2, 16}));
        req(s, 3 | SEL_RENDER | SEL_GONE, REQ_PCMWRITE, 0, bytes(65535, 0x7F));
        req(s, 3, REQ_PCMOPEN, 0, with(snd_pcm{48000, 2, 8}));
        ok &= save(t, "pcm", s);
    }
    {
        bytes s; // waits, keyboard, odd codes and the reserved rows
        req(s, 0 | SEL_TICK, REQ_VSYNC, 0);
        req(s, 0 | SEL_TICK, REQ_VSYNCTIMED, 0);
        req(s, 0, REQ_VSYNCTIMED, 99999);
        req(s, 0, REQ_KBDLAYOUT, 0, bytes{'d', 'e'});
        req(s, 0 | SEL_KEY, 1, 340);
        req(s, 0 | SEL_KEY, 1, 65);
        req(s, 0 | SEL_KEY | SEL_TICK, 0, 65);
        req(s, 0 | SEL_KEY, 0, 340);
        req(s, 0 | SEL_KEY, 1, 282);
        req(s, 0, REQ_KBDDOWN, 0);
        req(s, 0, REQ_KBDLAYOUT, 0, bytes{'x'});
        req(s, 0, REQ_PROBE, 0);
        req(s, 0, REQ_MIRROR, 0);
        req(s, 0, REQ_RESERVED64, 0, bytes(100, 1));
        req(s, 0, 9, 0);
        req(s, 0, RAW_CODE | 0x7FFF, 0);
        req(s, 0, RAW_CODE | 0x7FFD, 0, bytes(12));
        ok &= save(t, "misc", s);
    }
    return ok;
}

void report(bytes &s, uint8_t mods, std::initializer_list<uint8_t> keys) {
    s.push_back(0);
    s.push_back(mods);
    s.push_back(0);
    int n = 0;
    for (uint8_t k : keys) {
        s.push_back(k);
        n++;
    }
    for (; n < 6; n++) s.push_back(0);
}

void wait_ms(bytes &s, uint16_t ms) {
    s.push_back(1);
    s.push_back(static_cast<uint8_t>(ms));
    s.push_back(static_cast<uint8_t>(ms >> 8));
}

bool kbd_seeds() {
    bool ok = true;
    const std::string t = "fuzz_kbd";
    {
        bytes s; // letters, shift, caps lock, ctrl
        report(s, 0, {0x04});
        report(s, 0, {});
        report(s, 0x02, {0x05});
        report(s, 0, {});
        report(s, 0, {0x39});
        report(s, 0, {0x06});
        report(s, 0x01, {0x07});
        report(s, 0, {});
        ok &= save(t, "letters", s);
    }
    {
        bytes s; // function and cursor keys, keypad with num lock off
        report(s, 0, {0x3A});
        report(s, 0x20, {0x3E});
        report(s, 0, {0x52, 0x50});
        report(s, 0, {0x53});
        report(s, 0, {0x59, 0x5D, 0x63});
        report(s, 0, {});
        ok &= save(t, "specials", s);
    }
    {
        bytes s; // a held key repeating, a stall, 30 s of silence, the wrap
        report(s, 0, {0x04});
        for (int i = 0; i < 10; i++) wait_ms(s, 60);
        wait_ms(s, 400);
        wait_ms(s, 20);
        s.push_back(1 | 4);
        s.push_back(1);
        s.push_back(0);
        for (int i = 0; i < 4; i++) wait_ms(s, 16);
        report(s, 0, {});
        ok &= save(t, "repeat", s);
    }
    {
        bytes s; // layouts with AltGr, roll-over, short reports
        s.push_back(3 | 2 << 2);
        report(s, 0x40, {0x14, 0x24});
        s.push_back(3 | 3 << 2 | 0x20);
        s.push_back(10);
        s.push_back(5);
        report(s, 0x40, {0x1F, 0x2E});
        report(s, 0, {0x01, 0x01, 0x01, 0x01, 0x01, 0x01});
        s.push_back(2 | 7 << 2);
        s.insert(s.end(), {0, 0, 4, 5, 6, 7, 8});
        report(s, 0xFF, {0x64, 0x65, 0xFF, 0xE0, 0x87, 0x2B});
        ok &= save(t, "layouts", s);
    }
    return ok;
}

void reply(bytes &s, uint32_t len, int32_t ret, int32_t err, const bytes &data = {}) {
    const bytes h = with(rk6_rep{len, ret, err});
    s.insert(s.end(), h.begin(), h.end());
    s.insert(s.end(), data.begin(), data.end());
}

bool client_seeds() {
    bool ok = true;
    const std::string t = "fuzz_client";
    {
        bytes s = {0, 1, 2 | 8 << 2, 2 | 12 << 2}; // simple, exchange, roundtrips of 8 and 12 bytes
        reply(s, 4, 0, 0, {3, 0, 0, 0});
        reply(s, 5, 0, 0, {'0', '.', '8', '.', '0'});
        reply(s, 8, 0, 0, bytes(8, 7));
        reply(s, 8, 0, 0, bytes(8, 7));
        ok &= save(t, "answers", s);
    }
    {
        bytes s = {0, 1, 2 | 4 << 2, 0}; // failures with and without err
        reply(s, 0, -1, 22);
        reply(s, 0, -1, 0);
        reply(s, 0, -1, 14);
        reply(s, 0, -5, 0);
        ok &= save(t, "errors", s);
    }
    {
        bytes s = {1, 1, 1, 1}; // the largest reply, then one too large
        reply(s, RK6_MAX_PAYLOAD + 1, 0, 0);
        ok &= save(t, "too_large", s);
        bytes cut = {2, 2, 2, 2};
        reply(cut, 100, 0, 0, bytes(50, 1)); // data cut short
        ok &= save(t, "cut_data", cut);
        for (uint8_t pick = 0; pick < 12; pick++) {
            bytes dev = {static_cast<uint8_t>(3 | pick << 2), 0, 0, 0}; // a device call, data after it
            reply(dev, 64, 0, 0, bytes(64, 9));
            ok &= save(t, "ioctl_" + std::to_string(pick), dev);
        }
        // fuzz_client's device call picks 0-5 are the rows whose record the
        // library copies back, in table order: a reply of exactly that record
        // for each, and one a byte short.
        uint8_t pick = 0;
        for (const rk6::call_row &row : rk6::call_rows) {
            if (!rk6::copies_back(row)) continue;
            const uint8_t op = static_cast<uint8_t>(3 | pick++ << 2);
            bytes dev = {op, 0, 0, 0};
            reply(dev, row.reply_size, 0, 0, bytes(row.reply_size, static_cast<uint8_t>(row.number)));
            ok &= save(t, "reply_" + std::to_string(row.number), dev);
            bytes shorter = {op, 0, 0, 0};
            reply(shorter, row.reply_size - 1, 0, 0, bytes(row.reply_size - 1, 1));
            ok &= save(t, "short_" + std::to_string(row.number), shorter);
        }
        bytes head = {0, 0, 0, 0};
        head.insert(head.end(), {4, 0, 0});
        ok &= save(t, "cut_header", head);
    }
    return ok;
}

// A client's requests laid end to end, sent in one step.
void send_requests(bytes &s, int client, const std::vector<bytes> &reqs) {
    bytes wire;
    for (const bytes &r : reqs) wire.insert(wire.end(), r.begin(), r.end());
    input::put_send(s, client, wire.data(), wire.size());
}

bytes request(uint16_t code, uint32_t arg = 0, const bytes &payload = {}, uint32_t len_said = 0) {
    bytes w;
    input::add_request(w, code, arg, payload.data(), static_cast<uint32_t>(payload.size()), len_said);
    return w;
}

bool input_seeds() {
    using namespace input;
    bool ok = true;
    const std::string t = "fuzz_input";
    const bytes probe = request(REQ_PROBE), vsync = request(REQ_VSYNC);
    const bytes huge = request(REQ_PROBE, 0, {}, 0xFFFFFFFFu);
    {
        bytes s; // a round trip
        put(s, HELLO);
        send_requests(s, 0, {probe});
        put(s, {PASSES, READ});
        ok &= save(t, "probe", s);
    }
    {
        bytes s; // a length past the limit behind a full batch, and behind a vsync
        put(s, HELLO);
        send_requests(s, 0, {probe, probe, probe, probe, probe, probe, probe, probe, huge});
        put(s, HELLO, 1);
        send_requests(s, 1, {vsync, huge});
        put(s, {PASS, TICK, PASSES, READ});
        put(s, READ, 1);
        ok &= save(t, "oversized_behind_a_stop", s);
    }
    {
        bytes s; // requests behind waits, answered by deadline and by tick
        put(s, HELLO);
        put(s, HELLO, 1);
        send_requests(s, 0, {vsync, probe, request(REQ_VERSION)});
        send_requests(s, 1, {request(REQ_VSYNCTIMED, 5000), probe});
        put(s, {PASS, READ, TICK, PASSES, READ});
        put(s, READ, 1);
        ok &= save(t, "deferred", s);
    }
    {
        bytes s; // a request trickled byte by byte, then a hang-up inside one
        put(s, HELLO);
        const bytes fi = request(REQ_FONTINFO, 0, bytes(sizeof(gfx_fontinfo), 1));
        for (uint8_t b : fi) {
            put_send(s, 0, &b, 1);
            put(s, PASS);
        }
        put(s, READ);
        put_send(s, 0, fi.data(), fi.size() - 3);
        put(s, {PASS, HANGUP, PASSES});
        ok &= save(t, "trickle", s);
    }
    {
        bytes s; // the keyboard claimed on one connection, a key injected on another, one side shut
        put(s, HELLO);
        put(s, HELLO, 1);
        send_requests(s, 0, {request(REQ_KEYBOARD)});
        put(s, PASSES);
        send_requests(s, 1, {request(REQ_INJECT, 0, with(rk6_inject{65, 1, 0})),
                             request(REQ_INJECT, 0, with(rk6_inject{65, 0, 0})), probe});
        put(s, SHUT, 1);
        put(s, {PASSES, TICK, READ});
        put(s, READ, 1);
        ok &= save(t, "keyboard", s);
    }
    {
        bytes s; // every request row with its record whole, four to a step
        put(s, HELLO);
        std::vector<bytes> batch;
        for (const rk6::call_row &row : rk6::call_rows) {
            if (!rk6::sent(row)) continue;
            bytes rec(row.request_size + 16);
            for (size_t i = 0; i < rec.size(); i++) rec[i] = static_cast<uint8_t>(row.number + i * 5);
            batch.push_back(request(row.number, row.number * 0x01010101u, rec));
            if (batch.size() == 4) {
                send_requests(s, 0, batch);
                batch.clear();
                put(s, {PASSES, TICK, READ});
            }
        }
        send_requests(s, 0, batch);
        put(s, {PASSES, READ});
        ok &= save(t, "rows", s);
    }
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: fuzz_seeds DIR\n", stderr);
        return 2;
    }
    root = argv[1];
    const bool ok = dispatch_seeds() && input_seeds() && kbd_seeds() && client_seeds();
    std::printf("fuzz_seeds: %d seed files in %s\n", written, root.c_str());
    return ok ? 0 : 1;
}
