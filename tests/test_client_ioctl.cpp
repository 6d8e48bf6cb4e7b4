// Device control calls through the client library: every kind of control
// number against a real server, the bytes each converted record puts on the
// wire (a recording fake server), the library's own refusals, short replies,
// and data the program's memory cannot supply.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "rk6.h"
#include "rk6rows.h"
#include "support/fake_server.h"
#include "support/server_fixture.h"

using namespace rk6test;

namespace {

int open_dev() { return rk6_sys_open(); }

uint32_t xy(int x, int y) { return static_cast<uint32_t>(x | y << 10); }

// Value arguments travel as pointer-sized integers, as with the host's ioctl.
void *val(uintptr_t v) { return reinterpret_cast<void *>(v); }

// What a fake server saw of one request.
struct seen {
    uint16_t code;
    uint32_t arg;
    std::string payload;
};

// A fake server that records every request and answers from a script.
struct recorder {
    tmpdir dir;
    std::string sock = dir.file("rec.sock");
    std::mutex m;
    std::vector<seen> log;
    std::function<bool(int fd, const seen &)> answer; // false: default answer
    fake_server fs{sock, [this](int fd) {
                       seen s{};
                       while (fake_read_request(fd, &s.code, &s.arg, &s.payload)) {
                           if (s.code == REQ_VERSION) {
                               fake_reply(fd, 0, 0, "0.8.0");
                               continue;
                           }
                           {
                               std::lock_guard<std::mutex> g(m);
                               log.push_back(s);
                           }
                           if (answer && answer(fd, s)) continue;
                           fake_reply(fd, 0, 0, s.code == REQ_PROBE ? std::string("\3\0\0\0", 4) : "");
                       }
                   }};
    std::vector<seen> take() {
        std::lock_guard<std::mutex> g(m);
        return log;
    }
};

template <class T> std::string bytes_of(const T &v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); }

} // namespace

// Each kind of control number, and the conversions, against a real rk6d.
TEST(ClientIoctl, EveryKindAgainstTheServer) {
    server s;
    ASSERT_TRUE(s.running());
    std::string r = in_child(env_for(s.sock), [] {
        int fd = open_dev();
        CHILD_CHECK(fd >= 0);
        // Pointer to a u32, and a record copied back.
        uint32_t mode = 7;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_SETMODE, &mode) == 0);
        gfx_info g{};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_GEOMETRY, &g) == 0);
        CHILD_CHECK(g.width == 320 && g.height == 240 && g.stride == 160 && g.bpp == 4 && g.mode == 7);
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_GEOMETRY, nullptr) == 0);
        uint32_t probe = 0;
        CHILD_CHECK(rk6_sys_ioctl(fd, SYSIOC_PROBE, &probe) == 0 && probe == 3);
        // Values: colour index back, a plotted pixel read back as rgb888.
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_COLOUR, val(0xFF0000)) == 8);
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_PLOT, val(xy(10, 20))) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_GETPIXEL, val(xy(10, 20))) == 0xFF0000);
        // No argument.
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_VSYNC) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_PCMOWNER) == 0);
        // Records sent.
        gfx_rect rc{30, 30, 33, 33};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_RECT, &rc) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_GETPIXEL, val(xy(32, 32))) == 0xFF0000);
        CHILD_CHECK(rk6_sys_ioctl(fd, KBDIOC_LAYOUT, "uk") == 0);
        snd_pcm pcm{22050, 2, 16};
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_PCMOPEN, &pcm) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_PCMOWNER) == getpid());
        // Record sent and copied back.
        gfx_fontinfo fi{};
        fi.font = 2;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTINFO, &fi) == 0);
        CHILD_CHECK(fi.font == 2 && fi.width == 12 && fi.height == 20 && fi.first == 32 && fi.count == 95 &&
                    fi.nfonts == 9);
        fi = {};
        fi.font = 20;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTINFO, &fi) == 0 && fi.width == 0 && fi.nfonts == 9);
        // Copied back: stream state, keys, network.
        snd_stat st{};
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_PCMSTAT, &st) == 0 && st.space > 0 && st.queued == 0);
        kbd_down kd{};
        CHILD_CHECK(rk6_sys_ioctl(fd, KBDIOC_DOWN, &kd) == 0 && kd.count == 0);
        net_status ns{};
        CHILD_CHECK(rk6_sys_ioctl(fd, NETIOC_STATUS, &ns) == 0);
        // Converted: spans and row spans written and read back.
        uint8_t out[4] = {0x12, 0x34, 0x56, 0x78}, in[4] = {};
        gfx_span sp{0, 4, out};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_BLIT, &sp) == 0);
        sp.data = in;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_BLITREAD, &sp) == 0 && !std::memcmp(in, out, 4));
        uint8_t rows[6] = {1, 2, 3, 4, 5, 6}, back[6] = {};
        gfx_rowspan rs{160 * 100 + 8, 3, 2, 160, rows};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_BLITR, &rs) == 0);
        rs.data = back;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_BLITRREAD, &rs) == 0 && !std::memcmp(rows, back, 6));
        // The row span's second row lies one stride on.
        gfx_span one{static_cast<uint16_t>(160 * 101 + 8), 3, in};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_BLITREAD, &one) == 0 && !std::memcmp(in, rows + 3, 3));
        // A span the server refuses: its error, and nothing copied.
        gfx_span bad{40000, 4, in};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_BLITREAD, &bad) == -1 && errno == EINVAL);
        // Bitmap, batches with and without colours, text.
        const uint8_t bit = 0x01; // a one-bit image keeps its bit at the bottom
        gfx_bitmap bm{};
        bm.x = 0;
        bm.y = 50;
        bm.width = 1;
        bm.height = 1;
        bm.scale = 2;
        bm.fg = 0x00FF00;
        bm.bg = -1;
        bm.bits = &bit;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_BITMAP, &bm) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_GETPIXEL, val(xy(1, 51))) == 0x00FF00);
        gfx_pt pts[2] = {{5, 60}, {6, 60}};
        const uint32_t blue[2] = {0x0000FF, 0x0000FF};
        gfx_batch b{2, 0, pts, blue};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_PIXELS, &b) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_GETPIXEL, val(xy(6, 60))) == 0x0000FF);
        b.colours = nullptr; // the current colour, red
        pts[1] = {7, 60};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_PIXELS, &b) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_GETPIXEL, val(xy(7, 60))) == 0xFF0000);
        gfx_rc rcs[1] = {{40, 40, 41, 41}};
        gfx_batch rb{1, 0, rcs, blue};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_RECTS, &rb) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_GETPIXEL, val(xy(41, 41))) == 0x0000FF);
        gfx_text t{};
        t.x = 10;
        t.y = 150;
        t.scale = 2;
        t.font = 1;
        t.fg = 0xFFFFFF;
        t.bg = -1;
        t.len = 2;
        t.s = "AB";
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_TEXT, &t) == 42);
        // Data only: more than the server's limit sends 1 MiB, and the
        // answer is what the stream took.
        snd_buf pb{nullptr, 0};
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_PCMWRITE, &pb) == 0);
        std::vector<uint8_t> big(3 << 20, 0);
        pb = {big.data(), static_cast<uint32_t>(big.size())};
        int took = rk6_sys_ioctl(fd, SNDIOC_PCMWRITE, &pb);
        CHILD_CHECK(took > 0 && took <= (1 << 20));
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_PCMSTAT, &st) == 0 && st.queued > 0);
        snd_buf rb67{big.data(), 1 << 20};
        CHILD_CHECK(rk6_sys_ioctl(fd, SYSIOC_RESERVED67, &rb67) == 0);
        uint8_t r64[102] = {};
        CHILD_CHECK(rk6_sys_ioctl(fd, SYSIOC_RESERVED64, r64) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_PCMCLOSE) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_PCMSTAT, &st) == 0 && st.space == 0);
        return std::string();
    });
    EXPECT_EQ(r, "");
}

// A user font defined from a memory block, drawn with, and fetched back;
// built-in fonts fetched below 4 GiB.
TEST(ClientIoctl, FontsDefinedAndFetched) {
    server s;
    std::string r = in_child(env_for(s.sock), [] {
        int fd = open_dev();
        CHILD_CHECK(fd >= 0);
        const uint8_t font[12] = {8, 8, 'A', 1, 0xFF, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0xFF};
        mem_block m{sizeof font, 0};
        CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_ALLOC, &m) == 0);
        std::memcpy(reinterpret_cast<void *>(uintptr_t{m.addr}), font, sizeof font);
        gfx_fontaddr def{};
        def.font = 10;
        def.addr = m.addr;
        def.bytes = sizeof font;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTDEF, &def) == 0);
        gfx_text t{};
        t.font = 10;
        t.scale = 1;
        t.fg = 1;
        t.bg = -1;
        t.len = 1;
        t.s = "A";
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_TEXT, &t) == 8);
        gfx_fontaddr fa{};
        fa.font = 10;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTADDR, &fa) == 0);
        CHILD_CHECK(fa.bytes == sizeof font && fa.addr != 0 && fa.addr != m.addr);
        CHILD_CHECK(!std::memcmp(reinterpret_cast<void *>(uintptr_t{fa.addr}), font, sizeof font));

        gfx_fontaddr f1{};
        f1.font = 1;
        f1.pad[1] = 9;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTADDR, &f1) == 0);
        CHILD_CHECK(f1.bytes == 2692 && f1.addr != 0 && f1.pad[1] == 0);
        const auto *data = reinterpret_cast<const uint8_t *>(uintptr_t{f1.addr});
        CHILD_CHECK(data[0] == 8 && data[1] == 12 && data[2] == 32 && data[3] == 224);
        CHILD_CHECK(uint64_t{f1.addr} + f1.bytes <= (uint64_t{1} << 32));
        // A font that does not exist: bytes 0, no address.
        gfx_fontaddr none{};
        none.font = 30;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTADDR, &none) == 0 && none.bytes == 0 && none.addr == 0);
        // The largest definition the server takes: 8 bytes of head and the
        // rest of 1 MiB of font data.
        mem_block big{(1u << 20) - 8, 0};
        CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_ALLOC, &big) == 0);
        std::memcpy(reinterpret_cast<void *>(uintptr_t{big.addr}), font, sizeof font);
        def.font = 11;
        def.addr = big.addr;
        def.bytes = big.size;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTDEF, &def) == 0);
        return std::string();
    });
    EXPECT_EQ(r, "");
}

namespace {

// Bytes of a literal, embedded zeros included.
template <size_t N> std::string raw(const char (&s)[N]) { return std::string(s, N - 1); }

// One call of a converted control number: the program's record, what reaches
// the server (the wire record, then data), the server's answer, and for the
// numbers that copy data back, what the program then reads.
struct converted {
    const char *what;
    unsigned number;
    void *arg;
    std::string wire;
    int32_t ret = 0;
    std::string reply = "";
    std::function<std::string()> held = nullptr;
    std::string want_held = "";
};

} // namespace

// Every converted control number through a recording fake server: the bytes
// of each request, the answer passed on, data copied back and no further,
// and the font cache. A converted row without a case here fails the test.
TEST(ClientIoctl, ConvertedRecordsOnTheWire) {
    gfx_pt pts[2] = {{1, 2}, {3, 4}};
    const uint32_t cols[2] = {0x112233, 0x445566};
    gfx_batch plain_pts{2, 0, pts, nullptr}, coloured_pts{2, 0, pts, cols};
    gfx_rc rcs[2] = {{1, 2, 3, 4}, {-1, -2, 300, 200}};
    gfx_batch coloured_rcs{2, 0, rcs, cols};
    gfx_text t{.x = -5, .y = 7, .scale = 0x12, .font = 3, .fg = 0xABCDEF, .bg = -1, .len = 3, .s = "xyz"};
    const uint8_t bits[3] = {0xF0, 0x0F, 0x3C};
    gfx_bitmap bm{.x = 1, .y = 2, .width = 5, .height = 4, .scale = 3, .fg = 7, .bg = -2, .bits = bits};
    uint8_t d[6] = {1, 2, 3, 4, 5, 6};
    gfx_span sp{65535, 2, d};
    gfx_rowspan rs{70000, 3, 2, 160, d};
    // Read-back buffers one pair of bytes longer than the call asks for.
    uint8_t in[6], rows_in[8];
    std::memset(in, 0xEE, sizeof in);
    std::memset(rows_in, 0xEE, sizeof rows_in);
    gfx_span sp_read{1234, 4, in};
    gfx_rowspan rs_read{70000, 3, 2, 160, rows_in};
    std::vector<uint8_t> pcm(3 << 20, 0);
    snd_buf pb{pcm.data(), static_cast<uint32_t>(pcm.size())};
    snd_buf r67{"\7\10\11", 3};
    // The definition's data sits at a 32-bit address, set in the child.
    const char font[] = "\x08\x08\x41\x01\xFF\x81\x81\xFF";
    gfx_fontaddr def{10, {7, 7, 7}, 0, 8};
    gfx_fontaddr fa{4, {0, 0, 0}, 0, 0};
    const auto at_addr = [&fa] {
        return fa.addr ? std::string(reinterpret_cast<const char *>(uintptr_t{fa.addr}), fa.bytes) : "no address";
    };

    std::vector<converted> cases = {
        {"PIXELS in the current colour", GFXIOC_PIXELS, &plain_pts,
         bytes_of(rk6w_batch{2, 0, 0, 0}) + raw("\1\0\2\0\3\0\4\0")},
        {"PIXELS with colours", GFXIOC_PIXELS, &coloured_pts,
         bytes_of(rk6w_batch{2, 0, 1, 0}) + raw("\1\0\2\0\3\0\4\0") + raw("\x33\x22\x11\0\x66\x55\x44\0")},
        {"RECTS with colours", GFXIOC_RECTS, &coloured_rcs,
         bytes_of(rk6w_batch{2, 0, 1, 0}) + raw("\1\0\2\0\3\0\4\0\xFF\xFF\xFE\xFF\x2C\x01\xC8\0") +
             raw("\x33\x22\x11\0\x66\x55\x44\0")},
        {"TEXT", GFXIOC_TEXT, &t, bytes_of(rk6w_text{-5, 7, 0x12, 3, 0, 0xABCDEF, -1, 3, 0}) + "xyz", 36},
        {"BITMAP", GFXIOC_BITMAP, &bm, bytes_of(rk6w_bitmap{1, 2, 5, 4, 3, 0, 7, -2}) + raw("\xF0\x0F\x3C")},
        {"BLIT", GFXIOC_BLIT, &sp, bytes_of(rk6w_blit{65535, 2}) + raw("\1\2")},
        {"BLITREAD", GFXIOC_BLITREAD, &sp_read, bytes_of(rk6w_blit{1234, 4}), 0, "abcd",
         [&in] { return std::string(reinterpret_cast<const char *>(in), sizeof in); }, "abcd\xEE\xEE"},
        {"BLITR", GFXIOC_BLITR, &rs, bytes_of(rk6w_blitr{70000, 3, 2, 160, 0}) + raw("\1\2\3\4\5\6")},
        {"BLITRREAD, a longer reply", GFXIOC_BLITRREAD, &rs_read, bytes_of(rk6w_blitr{70000, 3, 2, 160, 0}), 0,
         "ABCDEFGH", [&rows_in] { return std::string(reinterpret_cast<const char *>(rows_in), sizeof rows_in); },
         "ABCDEF\xEE\xEE"},
        {"PCMWRITE of 3 MiB sends 1 MiB", SNDIOC_PCMWRITE, &pb, std::string(1 << 20, '\0'), 1 << 20},
        {"RESERVED67", SYSIOC_RESERVED67, &r67, "\7\10\11"},
        {"FONTDEF", GFXIOC_FONTDEF, &def, bytes_of(rk6w_fontdef{10, {0, 0, 0}, 8}) + raw(font)},
        {"FONTADDR", GFXIOC_FONTADDR, &fa, bytes_of(gfx_fontaddr{4, {0, 0, 0}, 0, 0}), 0,
         bytes_of(gfx_fontaddr{4, {0, 0, 0}, 0, 8}) + raw("\x04\x02\x30\x01\xAA\x55\xAA\x55"), at_addr,
         raw("\x04\x02\x30\x01\xAA\x55\xAA\x55")},
    };
    for (const rk6::call_row &row : rk6::call_rows) {
        const auto has_case = [&](const converted &c) { return c.number == row.number; };
        EXPECT_TRUE(row.kind != RK6_ARG_PIECES || std::any_of(cases.begin(), cases.end(), has_case))
            << row.name << " has no case";
    }

    size_t next = 0; // the fake server answers the cases in order
    recorder rec;
    rec.answer = [&](int fd, const seen &) {
        if (next >= cases.size()) return false;
        const converted &c = cases[next++];
        return fake_reply(fd, c.ret, 0, c.reply), true;
    };
    std::string r = in_child(env_for(rec.sock), [&] {
        int fd = open_dev();
        CHILD_CHECK(fd >= 0);
        mem_block m{sizeof font - 1, 0};
        CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_ALLOC, &m) == 0);
        std::memcpy(reinterpret_cast<void *>(uintptr_t{m.addr}), font, sizeof font - 1);
        def.addr = m.addr;
        for (const converted &c : cases) {
            const int ret = rk6_sys_ioctl(fd, c.number, c.arg);
            if (ret != c.ret) return std::string(c.what) + ": returned " + std::to_string(ret);
            if (c.held && c.held() != c.want_held) return std::string(c.what) + ": the program holds " + c.held();
        }
        // The font cache: the second call for font 4 asks nothing.
        const uint32_t first = fa.addr;
        fa = {};
        fa.font = 4;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTADDR, &fa) == 0 && fa.addr == first && fa.bytes == 8);
        // Requests that follow go out as plain records; only the low 32 bits
        // of a value reach the server.
        uint32_t mode = 7;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_SETMODE, &mode) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_PLOT, val((uintptr_t{1} << 40) | xy(3, 4))) == 0);
        const uint8_t env[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_ENVELOPE, env) == 0);
        CHILD_CHECK(rk6_inject_key(fd, 65, 7) == 0);
        return std::string();
    });
    ASSERT_EQ(r, "");
    std::vector<seen> want;
    for (const converted &c : cases) want.push_back({static_cast<uint16_t>(c.number), 0, c.wire});
    want.push_back({REQ_SETMODE, 7, ""});
    want.push_back({REQ_PLOT, xy(3, 4), ""});
    want.push_back({REQ_ENVELOPE, 0, raw("\1\2\3\4\5\6\7\x8\x9\xA\xB\xC\xD\xE")});
    want.push_back({REQ_INJECT, 0, bytes_of(rk6_inject{65, 1, 0})});
    std::vector<seen> log = rec.take();
    ASSERT_EQ(log.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const char *what = i < cases.size() ? cases[i].what : "a plain request";
        EXPECT_EQ(log[i].code, want[i].code) << what;
        EXPECT_EQ(log[i].arg, want[i].arg) << what;
        EXPECT_EQ(log[i].payload.size(), want[i].payload.size()) << what;
        EXPECT_TRUE(log[i].payload == want[i].payload) << "payload of " << what;
    }
}

// The library's own answers: nothing is sent for any of them.
TEST(ClientIoctl, RefusalsAreMadeWithoutARequest) {
    recorder rec;
    std::string r = in_child(env_for(rec.sock), [] {
        int fd = open_dev();
        CHILD_CHECK(fd >= 0);
        static uint8_t buf[16];
        // Numbers without an operation.
        for (unsigned long n : {0ul, 1ul, 9ul, 23ul, 28ul, 32ul, 38ul, 43ul, 45ul, 48ul, 55ul, 69ul, 0x10000ul,
                                 ULONG_MAX}) {
            errno = 0;
            if (rk6_sys_ioctl(fd, n, buf) != -1 || errno != ENOTTY) return "number " + std::to_string(n);
        }
        // A null record for every number that reads or writes one.
        for (unsigned long n : {2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 18, 19, 20, 21, 26, 29, 33, 34, 35, 49, 50, 53, 54,
                                57, 58, 59, 64, 65, 67, 68}) {
            errno = 0;
            if (rk6_sys_ioctl(fd, n, nullptr) != -1 || errno != EFAULT) return "null for " + std::to_string(n);
        }
        struct refusal {
            const char *what;
            unsigned long n;
            void *arg;
            int err;
        };
        gfx_span nodata{0, 4, nullptr};
        gfx_rowspan norows{0, 4, 2, 80, nullptr};
        gfx_rowspan huge{0, 65535, 65535, 65535, buf};   // 4 GiB of rows
        gfx_rowspan over{0, 1024, 1024, 1024, buf};      // 1 MiB of rows and a head
        snd_buf nopcm{nullptr, 5};
        gfx_fontaddr fshort{10, {0, 0, 0}, 0x10000, 3};
        gfx_fontaddr fnoaddr{10, {0, 0, 0}, 0, 100};
        gfx_fontaddr fover{10, {0, 0, 0}, 0x10000, (1u << 20) - 7}; // head + data one past 1 MiB
        gfx_fontaddr fwrap{10, {0, 0, 0}, 0x10000, 0xFFFFFFF8};      // head + data wraps to 0 in 32 bits
        gfx_bitmap bm0{}, bm1{}, bm2{}, bm3{};
        bm0.width = 0, bm0.height = 1, bm0.scale = 1, bm0.bits = buf;
        bm1.width = 1, bm1.height = 0, bm1.scale = 1, bm1.bits = buf;
        bm2.width = 1, bm2.height = 1, bm2.scale = 0, bm2.bits = buf;
        bm3.width = 1, bm3.height = 1, bm3.scale = 1, bm3.bits = nullptr;
        gfx_pt pts[1] = {};
        gfx_batch many{1025, 0, pts, nullptr}, flagged{1, 1, pts, nullptr}, noitems{1, 0, nullptr, nullptr};
        gfx_text long_text{}, no_s{};
        long_text.len = 257, long_text.s = "x", long_text.scale = 1;
        no_s.len = 1, no_s.s = nullptr, no_s.scale = 1;
        uint32_t zero = 0, unknown = 0x1000;
        mem_block none{0, 0}, stranger{16, 0x2000};
        const refusal table[] = {
            {"BLIT without data", GFXIOC_BLIT, &nodata, EFAULT},
            {"BLITREAD without data", GFXIOC_BLITREAD, &nodata, EFAULT},
            {"BLITR without data", GFXIOC_BLITR, &norows, EFAULT},
            {"BLITRREAD without data", GFXIOC_BLITRREAD, &norows, EFAULT},
            {"PCMWRITE without data", SNDIOC_PCMWRITE, &nopcm, EFAULT},
            {"RESERVED67 without data", SYSIOC_RESERVED67, &nopcm, EFAULT},
            {"FONTDEF of 3 bytes", GFXIOC_FONTDEF, &fshort, EFAULT},
            {"FONTDEF at 0", GFXIOC_FONTDEF, &fnoaddr, EFAULT},
            {"BLITR of 4 GiB", GFXIOC_BLITR, &huge, EINVAL},
            {"BLITR past 1 MiB", GFXIOC_BLITR, &over, EINVAL},
            {"FONTDEF past 1 MiB", GFXIOC_FONTDEF, &fover, EINVAL},
            {"FONTDEF wrapping 32 bits", GFXIOC_FONTDEF, &fwrap, EINVAL},
            {"BITMAP width 0", GFXIOC_BITMAP, &bm0, EINVAL},
            {"BITMAP height 0", GFXIOC_BITMAP, &bm1, EINVAL},
            {"BITMAP scale 0", GFXIOC_BITMAP, &bm2, EINVAL},
            {"BITMAP without bits", GFXIOC_BITMAP, &bm3, EINVAL},
            {"PIXELS 1025", GFXIOC_PIXELS, &many, EINVAL},
            {"RECTS 1025", GFXIOC_RECTS, &many, EINVAL},
            {"PIXELS with flags", GFXIOC_PIXELS, &flagged, EINVAL},
            {"RECTS without items", GFXIOC_RECTS, &noitems, EINVAL},
            {"TEXT of 257", GFXIOC_TEXT, &long_text, EINVAL},
            {"TEXT without characters", GFXIOC_TEXT, &no_s, EINVAL},
            {"FREE of 0", MEMIOC_FREE, &zero, EINVAL},
            {"FREE of a stranger", MEMIOC_FREE, &unknown, EINVAL},
            {"RESIZE of a stranger", MEMIOC_RESIZE, &stranger, EINVAL},
            {"ALLOC of 0 bytes", MEMIOC_ALLOC, &none, ENOMEM},
        };
        for (const refusal &c : table) {
            errno = 0;
            if (rk6_sys_ioctl(fd, c.n, c.arg) != -1 || errno != c.err)
                return std::string(c.what) + ": errno " + std::to_string(errno);
        }
        // Empty batches and texts succeed without a request.
        gfx_batch empty{0, 7, nullptr, nullptr};
        gfx_text nothing{};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_PIXELS, &empty) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_RECTS, &empty) == 0);
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_TEXT, &nothing) == 0);
        // The connection is still in step.
        uint32_t probe = 0;
        CHILD_CHECK(rk6_sys_ioctl(fd, SYSIOC_PROBE, &probe) == 0);
        return std::string();
    });
    ASSERT_EQ(r, "");
    std::vector<seen> log = rec.take();
    ASSERT_EQ(log.size(), 1u) << "only the closing probe may reach the server";
    EXPECT_EQ(log[0].code, REQ_PROBE);
}

// Replies shorter than the record the call fills, and server errors.
TEST(ClientIoctl, ShortRepliesFailWithEproto) {
    recorder rec;
    rec.answer = [](int fd, const seen &s) {
        switch (s.code) {
        case REQ_GEOMETRY: return fake_reply(fd, 0, 0, "\1\2\3\4"), true;         // 4 of 8 bytes
        case REQ_FONTINFO: return fake_reply(fd, 0, 0, ""), true;                  // none of 8
        case REQ_PCMSTAT: return fake_reply(fd, -1, EBUSY, ""), true;              // a failure: no data
        case REQ_NETSTATUS: return fake_reply(fd, 0, 0, std::string(35, 'n')), true;
        case REQ_BLITREAD: return fake_reply(fd, 0, 0, "ab"), true;                 // 2 of 4
        case REQ_BLITRREAD: return fake_reply(fd, -1, EINVAL, ""), true;
        case REQ_FONTADDR:
            if (s.payload[0] == 1) return fake_reply(fd, 0, 0, std::string(11, '\0')), true;
            if (s.payload[0] == 2) {
                gfx_fontaddr fa{2, {0, 0, 0}, 0, 100}; // announces 100 bytes, brings 10
                return fake_reply(fd, 0, 0, bytes_of(fa) + std::string(10, 'f')), true;
            }
            return fake_reply(fd, -1, ENOMEM, ""), true;
        default: return false;
        }
    };
    std::string r = in_child(env_for(rec.sock), [] {
        int fd = open_dev();
        CHILD_CHECK(fd >= 0);
        gfx_info g{};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_GEOMETRY, &g) == -1 && errno == EPROTO);
        gfx_fontinfo fi{};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTINFO, &fi) == -1 && errno == EPROTO);
        snd_stat st{};
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_PCMSTAT, &st) == -1 && errno == EPROTO);
        net_status ns{};
        CHILD_CHECK(rk6_sys_ioctl(fd, NETIOC_STATUS, &ns) == -1 && errno == EPROTO);
        uint8_t in[4] = {9, 9, 9, 9};
        gfx_span sp{0, 4, in};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_BLITREAD, &sp) == -1 && errno == EPROTO && in[0] == 9);
        gfx_rowspan rs{0, 2, 2, 80, in};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_BLITRREAD, &rs) == -1 && errno == EINVAL);
        gfx_fontaddr fa{};
        fa.font = 1;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTADDR, &fa) == -1 && errno == EPROTO);
        fa = {};
        fa.font = 2;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTADDR, &fa) == 0 && fa.addr == 0 && fa.bytes == 100);
        fa = {};
        fa.font = 3;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTADDR, &fa) == -1 && errno == ENOMEM);
        // Neither failure went into the cache: font 2 is asked for again.
        fa = {};
        fa.font = 2;
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_FONTADDR, &fa) == 0 && fa.addr == 0);
        return std::string();
    });
    ASSERT_EQ(r, "");
    EXPECT_EQ(rec.take().size(), 10u);
}

// Data that ends in memory the program cannot read: the call fails with
// EFAULT and the connection stays usable.
TEST(ClientIoctl, UnreadableDataKeepsTheConnectionInStep) {
    server s;
    std::string r = in_child(env_for(s.sock), [] {
        int fd = open_dev();
        CHILD_CHECK(fd >= 0);
        const size_t len = 1 << 20;
        auto *m = static_cast<uint8_t *>(mmap(nullptr, len + 4096, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        CHILD_CHECK(m != MAP_FAILED);
        CHILD_CHECK(mprotect(m + len - 4096, 8192, PROT_NONE) == 0);
        snd_pcm pcm{22050, 2, 16};
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_PCMOPEN, &pcm) == 0);
        // The last page of the samples cannot be read: most of the request
        // has gone out before that is found.
        snd_buf pb{m, static_cast<uint32_t>(len)};
        CHILD_CHECK(rk6_sys_ioctl(fd, SNDIOC_PCMWRITE, &pb) == -1 && errno == EFAULT);
        uint32_t probe = 0;
        CHILD_CHECK(rk6_sys_ioctl(fd, SYSIOC_PROBE, &probe) == 0 && probe == 3);
        // A small span that cannot be read at all.
        gfx_span sp{0, 100, m + len - 4096};
        CHILD_CHECK(rk6_sys_ioctl(fd, GFXIOC_BLIT, &sp) == -1 && errno == EFAULT);
        probe = 0;
        CHILD_CHECK(rk6_sys_ioctl(fd, SYSIOC_PROBE, &probe) == 0 && probe == 3);
        return std::string();
    });
    EXPECT_EQ(r, "");
    EXPECT_TRUE(s.running());
}

namespace {

// Known bytes for a row's records: the request's and the reply's differ.
std::string pattern(unsigned number, uint32_t size, uint8_t salt) {
    std::string b(size, '\0');
    for (uint32_t i = 0; i < size; i++) b[i] = static_cast<char>(number * 3 + i * 7 + salt);
    return b;
}

uint32_t value_for(unsigned number) { return 0x10000u * number + 0x55; }

} // namespace

// Every row that travels as a value, a bare request or a plain record, with
// known values: the fake server reads each request with the same table and
// answers the row's reply record, and the bytes on both sides are the
// records'. Converted rows have their cases in ConvertedRecordsOnTheWire;
// library-local rows send nothing.
TEST(ClientIoctl, EveryRowRoundTripsThroughTheTable) {
    recorder rec;
    rec.answer = [](int fd, const seen &s) {
        const rk6::call_row *row = rk6::find_call(s.code);
        if (!row || row->reply_size == 0) return false;
        return fake_reply(fd, 0, 0, pattern(s.code, row->reply_size, 1)), true;
    };
    const auto plain = [](const rk6::call_row &row) {
        return row.kind != RK6_ARG_PIECES && row.kind != RK6_ARG_LOCAL;
    };
    std::string r = in_child(env_for(rec.sock), [&] {
        int fd = open_dev();
        CHILD_CHECK(fd >= 0);
        for (const rk6::call_row &row : rk6::call_rows) {
            const unsigned n = row.number;
            std::string buf(64, '\0');
            int ret = 0;
            switch (row.kind) {
            case RK6_ARG_VALUE:
                ret = rk6_sys_ioctl(fd, n, val((uintptr_t{1} << 40) | value_for(n)));
                break;
            case RK6_ARG_NOARG:
                ret = rk6_sys_ioctl(fd, n, val(value_for(n)));
                break;
            case RK6_ARG_U32: {
                uint32_t v = value_for(n);
                ret = rk6_sys_ioctl(fd, n, &v);
                break;
            }
            case RK6_ARG_SEND:
            case RK6_ARG_SENDBACK:
                buf.replace(0, row.request_size, pattern(n, row.request_size, 0));
                ret = rk6_sys_ioctl(fd, n, buf.data());
                break;
            case RK6_ARG_BACK:
            case RK6_ARG_BACKOPT:
                ret = rk6_sys_ioctl(fd, n, buf.data());
                break;
            case RK6_ARG_LOCAL:
                rk6_sys_ioctl(fd, n, buf.data()); // answered here, whatever the answer
                continue;
            case RK6_ARG_PIECES:
                continue;
            }
            CHILD_CHECK(ret == 0);
            if (row.reply_size) CHILD_CHECK(buf.compare(0, row.reply_size, pattern(n, row.reply_size, 1)) == 0);
        }
        return std::string();
    });
    ASSERT_EQ(r, "");
    std::vector<seen> want;
    for (const rk6::call_row &row : rk6::call_rows) {
        if (!plain(row)) continue;
        const bool by_value = row.kind == RK6_ARG_VALUE || row.kind == RK6_ARG_U32;
        const bool sends = row.kind == RK6_ARG_SEND || row.kind == RK6_ARG_SENDBACK;
        want.push_back({row.number, by_value ? value_for(row.number) : 0,
                        sends ? pattern(row.number, row.request_size, 0) : ""});
    }
    const std::vector<seen> log = rec.take();
    ASSERT_EQ(log.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(log[i].code, want[i].code) << "request " << i;
        EXPECT_EQ(log[i].arg, want[i].arg) << "code " << want[i].code;
        EXPECT_TRUE(log[i].payload == want[i].payload) << "payload of code " << want[i].code;
    }
}

// The installed header's request table lists every row, in order, and
// nothing else.
TEST(ClientIoctl, InstalledHeaderListsEveryRow) {
    std::ifstream in(RK6_BUILD_DIR "/include/rk6.h");
    ASSERT_TRUE(in.good());
    std::vector<std::string> listed;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string star, name;
        unsigned number = 0;
        if (line.rfind(" *   ", 0) == 0 && words >> star >> number >> name) listed.push_back(std::to_string(number) + " " + name);
    }
    std::vector<std::string> rows;
    for (const rk6::call_row &row : rk6::call_rows) rows.push_back(std::to_string(row.number) + " " + row.name);
    EXPECT_EQ(listed, rows);
}
