// Server process: the client record, the server's state in one place, and
// the small lookups that other modules call. Everything here runs on the
// main thread except rk6d_window_closed (presenter thread), the stopping
// flag (signal handlers too) and the display lock.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <signal.h>

#include "evloop.h"
#include "../device/requester.h"
#include "rk6proto.h"

inline constexpr int RK6D_MAX_CLIENTS = 32;
inline constexpr int RK6D_USER_FONTS = RK6_FONT_LAST - RK6_FONT_USER_FIRST + 1;

struct shot_picture; // snapshot.cpp

struct client {
    requester pt; // first member: a client* is also its requester*
    int32_t fd = -1;
    int32_t ppid = 0;
    int32_t hello = 0;
    int32_t mirror = 0;
    int32_t vsync_wait = 0; // 0 none, 1 next tick, 2 next tick or deadline
    int64_t vsync_deadline = 0;
    unsigned long vsync_frame = 0; // srv.frames when its last vsync wait ended; 0 never
    uint16_t tok = 0;
    int32_t pcm_wait = 0;
    uint32_t pcm_mark = 0;
    uint32_t keychan = 0;
    uint8_t *ufont[RK6D_USER_FONTS] = {};
    // Input: bytes received and not yet dispatched, requests in order; the
    // buffer only grows, to the largest request seen.
    uint8_t *buf = nullptr;
    size_t bufcap = 0;
    size_t have = 0;
    // Output: replies the socket has not taken yet, from out + out_at.
    uint8_t *out = nullptr;
    size_t outcap = 0, out_at = 0, out_len = 0;
    // REQ_SHOT: 0 none; 1 a first piece waits for the next frame boundary;
    // 2 the next piece waits until the replies before it are in the socket,
    // so that a client that reads nothing holds no more than one piece.
    int32_t shot_wait = 0;
    unsigned long shot_frame = 0; // srv.frames when the picture was asked for
    // A --snapshot picture still being written when this client came: it is
    // not served until that is in the file (see snapshot_unwritten).
    uint64_t snap_seq = 0;
    // The picture being sent, shared by the clients that asked for one at
    // the same frame boundary, until its last row is sent.
    std::shared_ptr<const shot_picture> shot;
};

struct reply {
    int32_t ret;
    int32_t err;
    const void *data;
    uint32_t len;
    void *owned; // freed with free() after sending
    int32_t defer;
    int32_t no_memory; // the reply data could not be had; the request's row says what to answer
};

// The server's state: the loop, the client table and the timed work.
struct rk6d_server {
    ev_loop loop;
    client clients[RK6D_MAX_CLIENTS];
    int listen_fd = -1;
    int wake_r = -1, wake_w = -1; // woken by signals and by the presenter
    int headless = 0;
    const char *audio_mode = "auto";
    char sock_path[4096] = {};
    char snap_path[4096] = {};
    uint16_t tok_last = 0;
    // Set by signal handlers and by the presenter thread when the window goes.
    std::atomic<int> stopping{0};

    // Frame tick: an absolute grid, beaten only while someone needs it.
    unsigned long frames = 0;
    int64_t next_tick = 0; // grid time of the next tick, also while unarmed
    bool picture_changed = false;
    ev_timer tick, vsync_deadline, pcm_check, audio_idle;
    ev_timer more_input; // clients with complete requests left in their buffers
};
static_assert(std::atomic<int>::is_always_lock_free);

extern rk6d_server srv;
extern int rk6d_verbose;
extern std::mutex rk6d_display_lock;

int64_t now_us();
int rk6d_tok_alive(uint16_t tok);
int rk6d_tok_pid(uint16_t tok);
void rk6d_window_closed();
// Blocks, on the calling thread, the signals the main loop handles (stop
// requests, the exit alarm, SIGPIPE), into old: a thread started meanwhile
// inherits that mask, so they interrupt the main loop and not the thread.
// Faults stay open, so a crash on any thread is still reported.
void rk6d_block_loop_signals(sigset_t *old);
