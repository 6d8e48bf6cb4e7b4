// Memory blocks and random numbers: control calls the library answers itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "rk6.h"
#include "support/server_fixture.h"
#include "support/child.h"

using namespace rk6test;

namespace {

// Each test passes run() a body that makes control calls through rk6_sys_ioctl on two descriptors
// and returns a string, where an empty one means success. The body runs in a child process against
// a server of its own. Blocks belong to a process, so each test starts with an empty table, and
// the exact free counts and the limit of 64 rely on that.
constexpr uint64_t four_gib = uint64_t{1} << 32;

// Widening the 32-bit address to a pointer gives the right byte because blocks lie below 4 GiB,
// which the tests check before they write.
uint8_t *at(uint32_t addr) { return reinterpret_cast<uint8_t *>(uintptr_t{addr}); }

// The server is a local of the parent, so it outlives the child. The descriptors are opened inside
// the child, as the library's state belongs to the process that uses it.
std::string run(const std::function<std::string(int fd, int fd2)> &fn) {
    server s;
    return in_child(env_for(s.sock), [&] {
        int fd = rk6_sys_open(), fd2 = rk6_sys_open();
        if (fd < 0 || fd2 < 0) return std::string("no connection");
        return fn(fd, fd2);
    });
}

} // namespace

TEST(ClientMemory, BlocksBelowFourGibAndTheBudget) {
    EXPECT_EQ(run([](int fd, int fd2) {
                  mem_block one{1, 0};
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_ALLOC, &one) == 0);
                  // The struct keeps the requested size of 1. The sum is done in 64 bits, because
                  // in 32 bits an address near the top would wrap to a small number and pass.
                  CHILD_CHECK(one.addr != 0 && one.size == 1 && uint64_t{one.addr} + 4096 <= four_gib);
                  at(one.addr)[4095] = 1; // the whole page is the program's
                  mem_info mi{};
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_INFO, &mi) == 0);
                  // The byte asked for is charged, not its page: 8388608 - 1 = 8388607.
                  CHILD_CHECK(mi.total == 0x800000 && mi.free == 8388607 && mi.largest == 8388607);
                  // The budget is only reported: blocks past it still come,
                  // and free then reads 0.
                  mem_block big{6 << 20, 0}, more{3 << 20, 0};
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_ALLOC, &big) == 0);
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_ALLOC, &more) == 0);
                  CHILD_CHECK(uint64_t{big.addr} + big.size <= four_gib && uint64_t{more.addr} + more.size <= four_gib);
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_INFO, &mi) == 0 && mi.free == 0 && mi.largest == 0);
                  // Blocks belong to the process, not to a connection.
                  CHILD_CHECK(rk6_sys_ioctl(fd2, MEMIOC_FREE, &big.addr) == 0);
                  // Freed through fd2, the block must be gone for fd as well.
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_FREE, &big.addr) == -1 && errno == EINVAL);
                  // The 1-byte and 3 MiB blocks remain: 8388608 - 1 - 3145728 = 5242879.
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_INFO, &mi) == 0 && mi.free == 0x800000 - 1 - (3 << 20));
                  return std::string();
              }),
              "");
}

TEST(ClientMemory, SixtyFourBlocksAtMost) {
    EXPECT_EQ(run([](int fd, int) {
                  std::set<uint32_t> addrs;
                  mem_block b{100, 0};
                  for (int i = 0; i < 64; i++) {
                      CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_ALLOC, &b) == 0);
                      CHILD_CHECK(uint64_t{b.addr} + 4096 <= four_gib);
                      addrs.insert(b.addr);
                  }
                  // Fewer distinct addresses would mean that two live blocks overlap.
                  CHILD_CHECK(addrs.size() == 64);
                  mem_block extra{100, 0};
                  // The count is what refuses this one: 64 blocks of 100 bytes use 6400 bytes of
                  // the 8 MiB.
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_ALLOC, &extra) == -1 && errno == ENOMEM && extra.addr == 0);
                  // A freed entry is taken again.
                  uint32_t first = *addrs.begin();
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_FREE, &first) == 0);
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_ALLOC, &extra) == 0);
                  return std::string();
              }),
              "");
}

TEST(ClientMemory, ResizeKeepsTheLeadingBytes) {
    EXPECT_EQ(run([](int fd, int) {
                  mem_block b{10000, 0};
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_ALLOC, &b) == 0);
                  for (uint32_t i = 0; i < 10000; i++) at(b.addr)[i] = static_cast<uint8_t>(i * 7);
                  const uint32_t old = b.addr;
                  b.size = 100;
                  // The address passed in names the block and the one passed back is its new
                  // place. Even shrinking has to move it.
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_RESIZE, &b) == 0 && b.addr != old);
                  for (uint32_t i = 0; i < 100; i++) CHILD_CHECK(at(b.addr)[i] == static_cast<uint8_t>(i * 7));
                  // The old address is no longer a block.
                  uint32_t gone = old;
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_FREE, &gone) == -1 && errno == EINVAL);
                  b.size = 50000;
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_RESIZE, &b) == 0);
                  for (uint32_t i = 0; i < 100; i++) CHILD_CHECK(at(b.addr)[i] == static_cast<uint8_t>(i * 7));
                  at(b.addr)[49999] = 1;
                  mem_info mi{};
                  // Just the new size counts, 8388608 - 50000 = 8338608; an old copy still held
                  // would lower it.
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_INFO, &mi) == 0 && mi.free == 0x800000 - 50000);
                  // A failed resize leaves the block where it was.
                  const uint32_t kept = b.addr;
                  b.size = 0;
                  // Size 0 is an error and does not free the block.
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_RESIZE, &b) == -1 && errno == ENOMEM);
                  CHILD_CHECK(b.addr == kept && at(kept)[99] == static_cast<uint8_t>(99 * 7));
                  // Rounding this size up to a page in 32 bits would wrap to almost nothing.
                  b.size = 0xFFFFFFFF;
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_RESIZE, &b) == -1 && errno == ENOMEM && b.addr == kept);
                  CHILD_CHECK(rk6_sys_ioctl(fd, MEMIOC_FREE, &kept) == 0);
                  return std::string();
              }),
              "");
}

TEST(ClientMemory, RandomNumbers) {
    EXPECT_EQ(run([](int fd, int) {
                  std::set<uint32_t> seen;
                  for (int i = 0; i < 8; i++) {
                      uint32_t v = 0;
                      CHILD_CHECK(rk6_sys_ioctl(fd, SYSIOC_RANDOM, &v) == 0);
                      seen.insert(v);
                  }
                  CHILD_CHECK(seen.size() >= 7); // a repeat among 8 is a 1-in-600-million chance
                  // A null argument is reported as an error, not written through.
                  CHILD_CHECK(rk6_sys_ioctl(fd, SYSIOC_RANDOM, nullptr) == -1 && errno == EFAULT);
                  return std::string();
              }),
              "");
}
