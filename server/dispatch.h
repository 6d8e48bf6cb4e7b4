// Request dispatch: the control-number table (proto/rk6proto.h) checks each
// payload's length once, then hands its record to the request's handler.
#pragma once
#include <cstdint>
#include <span>

#include "rk6d.h"
#include "rk6rows.h"

void rk6d_dispatch(client &c, uint16_t code, uint32_t arg, const uint8_t *p, uint32_t len, reply &r);
bool request_draws(uint16_t code);
bool request_makes_sound(uint16_t code); // tone, music, PCM open and write
void rk6d_client_gone(client &c);

// Reply helpers shared by the handler files.
void reply_error(reply &r, int err);
void reply_value(reply &r, int32_t value);
// Makes a malloc'd block the reply data; the event loop frees it after sending.
void reply_block(reply &r, void *block, uint32_t len);
// Marks the reply data as not to be had; the request's row decides the answer.
void reply_no_memory(reply &r);
// Copies a record into a fresh block and makes it the reply data.
void reply_record(reply &r, const void *rec, uint32_t size);
template <class T> void reply_record(reply &r, const T &rec) { reply_record(r, &rec, sizeof rec); }

// The payload after the request's record.
using payload = std::span<const uint8_t>;

// One handler per request row, named after the row: req_<name>(client, arg,
// the request record, the bytes after it, reply). The length of the record
// has been checked when the row asks for it.
#define RK6D_HANDLER(N, n, code, ioc, kind, parg, rq, ...)                                                         \
    RK6_SENT_##kind(void req_##n(client &, uint32_t, const rq &, payload, reply &);)
RK6_CALLS(RK6D_HANDLER)
#undef RK6D_HANDLER

// Releases the display engine's and font table's holdings of a client.
void display_client_gone(client &c);
