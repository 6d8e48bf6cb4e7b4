// A tiny scripted server on a Unix socket, for the client's reactions to
// answers a real rk6d never gives.
#pragma once
#include <functional>
#include <string>
#include <thread>

namespace rk6test {

struct fake_server {
    std::string path;
    int listen_fd = -1;
    std::thread th;
    // Called with each accepted connection after its hello was read; the
    // function answers as it likes and returns when done with it.
    explicit fake_server(const std::string &sock_path, std::function<void(int fd)> on_conn);
    ~fake_server();
};

// Reads one request header and its payload; false on EOF.
bool fake_read_request(int fd, uint16_t *code, uint32_t *arg, std::string *payload);
// Sends a reply header with data.
bool fake_reply(int fd, int32_t ret, int32_t err, const std::string &data, uint32_t len_override = 0);

} // namespace rk6test
