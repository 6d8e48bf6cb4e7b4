// Replies the library cannot take: one longer than the limit and one whose
// data finds no memory. The call fails, and the connection never answers a
// later call with what is left of that reply. Each case runs in a child
// process against a scripted server, since the library's state lives for a
// whole process.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>

#include "rk6.h"
#include "support/fake_server.h"
#include "support/server_fixture.h"
#include "transport.h"

using namespace rk6test;
using rk6::piece;

namespace {

// What a reply's data holds: a width and a height.
struct size2 {
    uint32_t w, h;
};

// The answer every well-formed call gets.
constexpr size2 right{7, 9};

// n bytes of data made of whole small replies that all say 999 x 888: read
// as replies, they give a wrong answer that looks right.
std::string false_replies(size_t n) {
    const rk6_rep h{sizeof(size2), 0, 0};
    const size2 wrong{999, 888};
    std::string one(reinterpret_cast<const char *>(&h), sizeof h);
    one.append(reinterpret_cast<const char *>(&wrong), sizeof wrong);
    std::string all;
    while (all.size() + one.size() <= n) all += one;
    all.resize(n, '\0');
    return all;
}

// Request arguments that choose the fake server's answer.
enum : uint32_t { ANSWER_RIGHT, ANSWER_OVER_LIMIT, ANSWER_LARGEST };

void script(int fd) {
    uint16_t code;
    uint32_t arg;
    while (fake_read_request(fd, &code, &arg, nullptr)) {
        bool ok;
        if (code == REQ_VERSION)
            ok = fake_reply(fd, 0, 0, RK6_VERSION);
        else if (arg == ANSWER_OVER_LIMIT)
            ok = fake_reply(fd, 0, 0, false_replies(2u << 20));
        else if (arg == ANSWER_LARGEST)
            ok = fake_reply(fd, 0, 0, false_replies(RK6_MAX_PAYLOAD));
        else
            ok = fake_reply(fd, 0, 0, std::string(reinterpret_cast<const char *>(&right), sizeof right));
        if (!ok) return; // the client has gone without reading
    }
}

// One call on fd: "" when it got the right answer.
std::string call_right(int fd) {
    size2 got{};
    const piece none[3] = {};
    int32_t ret = -1;
    const int n = rk6::exchange(fd, 200, ANSWER_RIGHT, none, &ret);
    if (n < 0) return std::string("failed: ") + std::strerror(errno);
    if (n != sizeof got) return "data of " + std::to_string(n) + " bytes";
    std::memcpy(&got, rk6::reply_data(), sizeof got);
    if (got.w != right.w || got.h != right.h)
        return "answered " + std::to_string(got.w) + " x " + std::to_string(got.h);
    return "";
}

// A call that asks for an answer it cannot take: -1 and its errno.
int call_failing(int fd, uint32_t answer) {
    const piece none[3] = {};
    int32_t ret;
    return rk6::exchange(fd, 200, answer, none, &ret);
}

// Runs body in a child process on a connection to the scripted server that
// has given one right answer; "" or what went wrong.
std::string on_fake(const std::function<std::string(int fd)> &body) {
    tmpdir d;
    const std::string sock = d.file("fake.sock");
    fake_server fs(sock, script);
    return in_child(env_for(sock), [&] {
        const int fd = rk6_sys_open();
        CHILD_CHECK(fd >= 0);
        CHILD_CHECK(call_right(fd) == "");
        return body(fd);
    });
}

} // namespace

// Past the limit the data is not read (it need not even end): the call fails
// with EPROTO and every later call on that descriptor with EIO, while a new
// connection works.
TEST(ClientReplies, ReplyOverTheLimitFailsTheConnection) {
    EXPECT_EQ(on_fake([](int fd) {
                  CHILD_CHECK(call_failing(fd, ANSWER_OVER_LIMIT) == -1 && errno == EPROTO);
                  for (int i = 0; i < 3; i++)
                      CHILD_CHECK(call_right(fd) == "failed: " + std::string(std::strerror(EIO)));
                  CHILD_CHECK(rk6_sys_close(fd) == 0);
                  // The fake server serves one connection at a time.
                  const int again = rk6_sys_open();
                  CHILD_CHECK(again >= 0);
                  CHILD_CHECK(call_right(again) == "");
                  return std::string();
              }),
              "");
}

// A reply within the limit whose data finds no memory is read and dropped:
// the call fails with ENOMEM, the next call gets its own answer.
TEST(ClientReplies, ReplyWithoutMemoryIsDropped) {
    if (sanitized) GTEST_SKIP() << "a sanitizer ends the process when an allocation fails";
    EXPECT_EQ(on_fake([](int fd) {
                  // Address space for what the process has and a little
                  // more; then all that is left, and any free memory of the
                  // heap, is taken in blocks and two are given back: room
                  // for small allocations, never for the largest reply.
                  const long have = proc_status_kib(0, "VmSize");
                  CHILD_CHECK(have > 0);
                  const rlim_t cap = static_cast<rlim_t>(have) * 1024 + (8u << 20);
                  const rlimit lim{cap, cap};
                  CHILD_CHECK(setrlimit(RLIMIT_AS, &lim) == 0);
                  static void *blocks[1 << 16];
                  size_t n = 0;
                  while (n < std::size(blocks) && (blocks[n] = std::malloc(64 << 10))) n++;
                  CHILD_CHECK(n >= 2 && n < std::size(blocks));
                  std::free(blocks[--n]);
                  std::free(blocks[--n]);
                  const int got = call_failing(fd, ANSWER_LARGEST);
                  CHILD_CHECK(got == -1 && errno == ENOMEM);
                  while (n) std::free(blocks[--n]);
                  for (int i = 0; i < 3; i++) CHILD_CHECK(call_right(fd) == "");
                  return std::string();
              }),
              "");
}
