// Test support: a real rk6d on a private socket, and raw connections to it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rk6proto.h"
#include "support/child.h"
#include "support/common.h"

namespace rk6test {

// A record followed by more bytes, as one request payload. Sized once and
// filled: GCC 12 at -O2 and above misreads a vector insert after a
// fixed-size start as a copy out of bounds.
template <class T> std::vector<uint8_t> with(const T &head, const std::vector<uint8_t> &tail = {}) {
    std::vector<uint8_t> b(sizeof head + tail.size());
    std::memcpy(b.data(), &head, sizeof head);
    if (!tail.empty()) std::memcpy(b.data() + sizeof head, tail.data(), tail.size());
    return b;
}

// rk6d started as `rk6d --headless --audio null --socket <dir>/rk6d.sock <extra...>`
// (pass headless=false / own --audio in extra to change that).
struct server {
    tmpdir dir;
    std::string sock;
    std::string errlog; // the server's standard error goes here
    pid_t pid = -1;

    explicit server(std::vector<std::string> extra = {}, bool headless = true, bool null_audio = true,
                    std::vector<std::string> env = {});
    ~server();
    bool running() const;
    // Sends a signal and waits for the exit; returns the wait status.
    int stop(int sig = 15);
    std::string err() const { return read_file(errlog); }
};

struct reply {
    int32_t ret = 0;
    int32_t err = 0;
    std::vector<uint8_t> data;
    bool ok = false; // a whole reply arrived in time
};

// A raw connection speaking the wire protocol directly.
struct conn {
    int fd = -1;
    conn() = default;
    explicit conn(const std::string &sock, bool say_hello = true, int32_t pid = 0, int32_t ppid = 0);
    ~conn();
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;
    conn(conn &&o) noexcept : fd(o.fd) { o.fd = -1; }

    bool hello(int32_t pid, int32_t ppid, uint32_t version = RK6_PROTOCOL);
    bool send(uint16_t code, uint32_t arg = 0, const void *payload = nullptr, uint32_t len = 0);
    bool send_raw(const void *p, size_t n);
    reply recv(int timeout_ms = 3000);
    reply call(uint16_t code, uint32_t arg = 0, const void *payload = nullptr, uint32_t len = 0,
               int timeout_ms = 3000);
    template <class T> reply call_rec(uint16_t code, const T &rec, uint32_t arg = 0) {
        return call(code, arg, &rec, sizeof rec);
    }
    // True when the server has closed this connection (EOF seen within timeout).
    bool closed_by_server(int timeout_ms = 2000);
    // Reads whatever bytes arrive within timeout (keyboard channel).
    std::vector<uint8_t> read_some(int timeout_ms, size_t max = 4096);
};

// A client's environment in a forked child: this server, no autostart.
inline child_env env_for(const std::string &sock) { return {{"RK6_SOCKET", sock.c_str()}, {"RK6_AUTOSTART", "0"}}; }

// A connection that has claimed the keyboard. Its own round trip first makes
// sure the server polls it; the round trip on `sync` after the claim then
// makes sure the server has seen the claim, since both were ready in the
// same pass of its loop at the latest.
conn claim_keyboard(const std::string &sock, conn &sync);

// The keys the server's keyboard snapshot holds down, newest first.
std::string held_keys(conn &c);

} // namespace rk6test
