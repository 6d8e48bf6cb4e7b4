// Server process: the client table, the event loop's shared state and the
// small lookups that other modules call. Everything here runs on the main
// thread except rk6d_window_closed (presenter thread) and the display lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kstub/kdata.h"

inline constexpr int RK6D_MAX_CLIENTS = 32;
inline constexpr int RK6D_USER_FONTS = 7; // user font slots 10..16

struct client {
    p_tab pt; // first member: a client* is also its p_tab*
    int32_t fd = -1;
    int32_t ppid = 0;
    int32_t hello = 0;
    int32_t mirror = 0;
    int32_t vsync_wait = 0; // 0 none, 1 next tick, 2 next tick or deadline
    int64_t vsync_deadline = 0;
    uint16_t tok = 0;
    int32_t pcm_wait = 0;
    uint32_t pcm_mark = 0;
    uint32_t keychan = 0;
    uint8_t *ufont[RK6D_USER_FONTS] = {};
    uint8_t *buf = nullptr;
    size_t bufcap = 0;
};

struct reply {
    int32_t ret;
    int32_t err;
    const void *data;
    uint32_t len;
    void *owned; // freed with free() after sending
    int32_t defer;
};

extern int rk6d_verbose;
extern std::mutex rk6d_display_lock;

int64_t now_us();
int rk6d_tok_alive(uint16_t tok);
int rk6d_tok_pid(uint16_t tok);
void rk6d_window_closed();

// Key delivery to the keyboard channel.
void rk6d_key_byte(uint8_t byte);
void key_flush();
