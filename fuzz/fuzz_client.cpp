// Fuzzes the client library's reply reading: the library's end of a socket
// pair makes up to four calls (simple, exchange, roundtrip with a result
// record of some size) while the other end has already written the fuzz
// bytes and closed for writing. Each call's outcome is checked against the
// reply as the bytes describe it: data, ret, errno, EPROTO for oversized or
// short replies, and the server-gone reaction exactly when a reply header
// is cut short.
//
// Input: 4 bytes, one per call (low two bits the kind, the rest the size of
// roundtrip's result record), then the bytes the server sends. Kind 3 is a
// device control call through rk6_sys_ioctl (the rest of the byte picks
// which of the calls that read reply data); the library may answer some of
// those from its own caches, so the calls stop after it.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/rk6.h"
#include "client/transport.h"
#include "fuzz/check.h"
#include "proto/rk6proto.h"
#include "proto/rk6rows.h"

namespace {

volatile sig_atomic_t reactions; // SIGINT or SIGTERM raised by the library

void on_reaction(int) { reactions = reactions + 1; }

// The rows whose reply record the library copies back, from the table.
constexpr size_t ncopy_back = [] {
    size_t n = 0;
    for (const rk6::call_row &row : rk6::call_rows) n += rk6::copies_back(row);
    return n;
}();
constexpr auto copy_back_rows = [] {
    std::array<rk6::call_row, ncopy_back> t{};
    size_t n = 0;
    for (const rk6::call_row &row : rk6::call_rows)
        if (rk6::copies_back(row)) t[n++] = row;
    return t;
}();

// Device control calls whose replies carry data, with an argument of the
// shape each takes. Returns the call's result.
int device_call(int fd, uint8_t pick) {
    static uint8_t buf[40960];
    static uint8_t rec[64];
    static gfx_fontaddr fa;
    static gfx_span span;
    static gfx_rowspan rows;
    switch (pick % 12) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: {
        const rk6::call_row &row = copy_back_rows[pick % ncopy_back];
        static_assert(sizeof rec >= sizeof(net_status) && sizeof rec >= sizeof(gfx_fontinfo));
        std::memset(rec, 0, sizeof rec);
        rec[0] = static_cast<uint8_t>(pick >> 4); // the font GFXIOC_FONTINFO asks about
        const bool none = row.kind == RK6_ARG_BACKOPT && (pick & 0x80);
        return rk6_sys_ioctl(fd, row.number, none ? nullptr : rec);
    }
    case 7:
        // A real server has fonts 1-16 only; the library caches each.
        fa = gfx_fontaddr{static_cast<uint8_t>(1 + (pick >> 4)), {}, 0, 0};
        return rk6_sys_ioctl(fd, GFXIOC_FONTADDR, &fa);
    case 8:
        span = gfx_span{0, static_cast<uint16_t>(pick * 160), buf};
        return rk6_sys_ioctl(fd, GFXIOC_BLITREAD, &span);
    case 9:
        rows = gfx_rowspan{0, 80, static_cast<uint16_t>(pick >> 2), 80, buf};
        return rk6_sys_ioctl(fd, GFXIOC_BLITRREAD, &rows);
    case 10: return rk6_sys_ioctl(fd, GFXIOC_VSYNCTIMED, static_cast<uintptr_t>(pick));
    default: return rk6_sys_ioctl(fd, 69 + pick, nullptr);
    }
}

// libFuzzer installs its own SIGINT handler after LLVMFuzzerInitialize, so
// ours goes in on the first input.
void take_signals() {
    static bool done = false;
    if (done) return;
    done = true;
    struct sigaction sa {};
    sa.sa_handler = on_reaction;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// The reply as the stream describes it, read the way the wire defines.
struct expect {
    bool header = false; // 12 bytes were there
    bool whole = false;  // and the data it announces
    rk6_rep h{};
    const uint8_t *data = nullptr;
};

expect describe(const uint8_t *p, size_t n) {
    expect e;
    if (n < sizeof(rk6_rep)) return e;
    e.header = true;
    std::memcpy(&e.h, p, sizeof e.h);
    e.data = p + sizeof e.h;
    e.whole = e.h.len <= RK6_MAX_PAYLOAD && n - sizeof e.h >= e.h.len;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4 || size > 100000) return 0;
    take_signals();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return 0;
    int sndbuf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    const uint8_t *stream = data + 4;
    size_t left = size - 4;
    // Everything the "server" says goes out before the calls; what does not
    // fit in the socket is not sent at all, and the model knows it.
    size_t sent = 0;
    while (sent < left) {
        ssize_t w = send(sv[1], stream + sent, left - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
    }
    shutdown(sv[1], SHUT_WR);
    left = sent;

    rk6::gone_done = 0;
    reactions = 0;
    rk6::register_fd(sv[0]);
    const uint8_t payload[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    uint8_t rec[64];
    bool out_of_step = false;
    for (int call = 0; call < 4; call++) {
        const uint8_t op = data[call];
        const expect e = describe(stream, left);
        const int before = reactions;
        errno = 0;
        int32_t ret = 0x5a5a5a5a;
        int got;
        size_t recsize = 0;
        switch (op & 3) {
        case 0:
            got = rk6::simple(sv[0], REQ_PROBE, op);
            ret = got;
            break;
        case 1: {
            const rk6::piece pcs[3] = {{payload, 4}, {nullptr, 0}, {payload + 4, static_cast<uint32_t>(op >> 4)}};
            got = rk6::exchange(sv[0], REQ_BLIT, 0, pcs, &ret);
            break;
        }
        case 3: {
            got = device_call(sv[0], static_cast<uint8_t>(op >> 2));
            CHECK(got >= -1 || (e.whole && got == e.h.ret));
            call = 4; // the stream may be out of step with the model now
            continue;
        }
        default:
            recsize = (op >> 2) % (sizeof rec + 1);
            got = rk6::roundtrip(sv[0], REQ_GEOMETRY, payload, 8, recsize ? rec : nullptr, recsize);
            ret = got;
            break;
        }
        const int raised = reactions - before;

        if (out_of_step) {
            // A reply was left part-read: the connection answers nothing more.
            CHECK(got == -1 && errno == EIO && raised == 0);
            continue;
        }
        if (!e.header) {
            // A header cut short by the end of the stream: the server has gone.
            CHECK(got == -1 && errno == EPIPE);
            CHECK(raised == 1); // the first time in this input, since it stops here
            CHECK(rk6::gone_done == 1);
            break;
        }
        CHECK(raised == 0);
        if (e.h.len > RK6_MAX_PAYLOAD) {
            CHECK(got == -1 && errno == EPROTO);
            out_of_step = true; // the data was not read
            continue;
        }
        if (!e.whole) {
            CHECK(got == -1 && errno == EPIPE);
            out_of_step = true;
            continue;
        }
        // A whole reply: its data is in the reply buffer.
        if (e.h.len) CHECK(!std::memcmp(rk6::reply_data(), e.data, e.h.len));
        if ((op & 3) == 1) {
            CHECK(got == static_cast<int>(e.h.len));
            CHECK(ret == e.h.ret);
        } else if ((op & 3) >= 2 && recsize > e.h.len) {
            CHECK(got == -1 && errno == EPROTO);
        } else {
            CHECK(got == e.h.ret);
            if ((op & 3) >= 2 && recsize) CHECK(!std::memcmp(rec, e.data, recsize));
        }
        if (e.h.ret < 0 && !((op & 3) >= 2 && recsize > e.h.len))
            CHECK(errno == (e.h.err ? e.h.err : EIO));
        stream += sizeof(rk6_rep) + e.h.len;
        left -= sizeof(rk6_rep) + e.h.len;
    }
    rk6_sys_close(sv[0]);
    close(sv[1]);
    // The reaction happens once per process at most.
    CHECK(reactions <= 1);
    return 0;
}
