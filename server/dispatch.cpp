// rk6d_dispatch: the request rows of the control-number table. The payload's
// length is checked against the row's record here, once; each handler then
// gets the record and the bytes after it, checks what else it needs and
// calls an engine. The handlers for the display, sound and keyboard/network
// live beside their engines' host sides.
#include "dispatch.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../device/display.h"
#include "rk6proto.h"
#include "sndhw.h"

void reply_error(reply &r, int err) {
    r.ret = -1;
    r.err = err;
}

void reply_value(reply &r, int32_t value) {
    r.ret = value;
    r.err = 0;
}

void reply_block(reply &r, void *block, uint32_t len) {
    r.data = block;
    r.owned = block;
    r.len = len;
}

void reply_no_memory(reply &r) { r.no_memory = 1; }

void reply_record(reply &r, const void *rec, uint32_t size) {
    void *b = std::malloc(size ? size : 1);
    if (!b) return reply_no_memory(r);
    std::memcpy(b, rec, size);
    reply_block(r, b, size);
}

void req_vsync(client &c, uint32_t, const rk6_none &, payload, reply &r) {
    c.vsync_wait = 1;
    r.defer = 1;
}

void req_vsynctimed(client &c, uint32_t arg, const rk6_none &, payload, reply &r) {
    c.vsync_wait = 2;
    r.defer = 1;
    r.ret = static_cast<int32_t>(arg > RK6_VSYNC_WAIT_MAX ? RK6_VSYNC_WAIT_MAX : arg);
}

void req_probe(client &, uint32_t, const rk6_none &, payload, reply &r) {
    constexpr uint32_t answer = RK6_PROBE_ANSWER;
    reply_record(r, answer);
}

void req_mirror(client &c, uint32_t arg, const rk6_none &, payload, reply &) { c.mirror = arg != 0 ? 1 : 0; }

// Accepted and ignored, payload included.
void req_reserved64(client &, uint32_t, const rk6w_reserved64 &, payload, reply &) {}
void req_reserved66(client &, uint32_t, const rk6_none &, payload, reply &) {}
void req_reserved67(client &, uint32_t, const rk6_none &, payload, reply &) {}

namespace {

using raw_handler = void (*)(client &, uint32_t, const uint8_t *, uint32_t, reply &);

// Copies the row's record out of the payload and calls its handler.
template <class T, void (*fn)(client &, uint32_t, const T &, payload, reply &)>
void typed(client &c, uint32_t arg, const uint8_t *p, uint32_t len, reply &r) {
    const uint32_t head = len < rk6::wire_size<T> ? len : rk6::wire_size<T>;
    fn(c, arg, rk6::record<T>(p, head), payload(p ? p + head : p, len - head), r);
}

constexpr auto make_table() {
    std::array<raw_handler, REQ_LAST_DEVICE + 1> t{};
#define RK6D_ROW(N, n, code, ioc, kind, parg, rq, ...) RK6_SENT_##kind(t[code] = typed<rq, req_##n>;)
    RK6_CALLS(RK6D_ROW)
#undef RK6D_ROW
    return t;
}

constexpr auto table = make_table();

// The row of a request code the server answers.
const rk6::call_row *request_row(uint16_t code) {
    const rk6::call_row *row = rk6::find_call(code);
    return row && rk6::sent(*row) ? row : nullptr;
}

} // namespace

// Codes without a request count as drawing, as any unknown change would.
bool request_draws(uint16_t code) {
    const rk6::call_row *row = request_row(code);
    return !row || row->draws;
}

bool request_makes_sound(uint16_t code) {
    const rk6::call_row *row = request_row(code);
    return row && row->sounds;
}

void rk6d_dispatch(client &c, uint16_t code, uint32_t arg, const uint8_t *p, uint32_t len, reply &r) {
    r = reply{};
    display_fb_enter(&c.pt);
    const rk6::call_row *row = request_row(code);
    if (!row) return reply_error(r, ENOTTY);
    if (row->check == RK6_LEN_LEN && len < row->request_size) return reply_error(r, EFAULT);
    table[code](c, arg, p, len, r);
    if (!r.no_memory) return;
    if (row->oom == RK6_OOM_EMPTY)
        reply_value(r, 0);
    else
        reply_error(r, ENOMEM);
}

void rk6d_client_gone(client &c) {
    display_client_gone(c); // buffers, then fonts, then the client's font copies
    sndhw_client_gone(c.tok);
}
