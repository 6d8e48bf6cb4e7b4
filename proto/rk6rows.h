// The control-number table of rk6proto.h as C++ values, shared by the server,
// the client library, the tests and the fuzzers.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "rk6proto.h"

// No record: what a row's payload or reply carries when it has none.
struct rk6_none {};

namespace rk6 {

// Wire bytes of a record; rk6_none has none.
template <class T> inline constexpr uint32_t wire_size = sizeof(T);
template <> inline constexpr uint32_t wire_size<rk6_none> = 0;

// Reads a record from the start of a payload at any alignment. A payload
// shorter than the record leaves the rest of it zero.
template <class T> T record(const uint8_t *p, size_t len = sizeof(T)) {
    T rec{};
    if constexpr (wire_size<T> != 0)
        if (len) std::memcpy(&rec, p, len < sizeof rec ? len : sizeof rec);
    return rec;
}

struct call_row {
    const char *name; // the ioctl name
    uint16_t number;
    rk6_arg_kind kind;
    uint32_t request_size; // request record bytes; 0 for none
    rk6_len_check check;
    uint32_t reply_size; // reply record bytes; 0 for none
    bool draws;
    bool sounds;
    rk6_oom oom;
};

#define RK6_CALL_ROW(N, n, code, ioc, kind, arg, rq, chk, rp, d, s, oom)                                              \
    call_row{#ioc, code, RK6_ARG_##kind, wire_size<rq>, RK6_LEN_##chk, wire_size<rp>, d != 0, s != 0, RK6_OOM_##oom},
inline constexpr call_row call_rows[] = {RK6_CALLS(RK6_CALL_ROW)};
#undef RK6_CALL_ROW

inline constexpr unsigned last_call = [] {
    unsigned last = 0;
    for (const call_row &r : call_rows) last = r.number > last ? r.number : last;
    return last;
}();

// The row of each number up to last_call; number 0 marks a number without one.
inline constexpr auto call_index = [] {
    std::array<call_row, last_call + 1> t{};
    for (const call_row &r : call_rows) t[r.number] = r;
    return t;
}();

constexpr const call_row *find_call(unsigned number) {
    return number <= last_call && call_index[number].number == number && number != 0 ? &call_index[number] : nullptr;
}

constexpr bool sent(const call_row &r) { return r.kind != RK6_ARG_LOCAL; }
// The library copies the reply record back to the program's argument.
constexpr bool copies_back(const call_row &r) {
    return r.kind == RK6_ARG_BACK || r.kind == RK6_ARG_BACKOPT || r.kind == RK6_ARG_SENDBACK;
}

static_assert(
    [] {
        unsigned prev = 0;
        for (const call_row &r : call_rows) {
            if (r.number <= prev) return false; // rows in rising order, each number once
            if (sent(r) && r.number > REQ_LAST_DEVICE) return false;
            prev = r.number;
        }
        return true;
    }(),
    "control-number rows: rising numbers, requests within the device codes");

} // namespace rk6
