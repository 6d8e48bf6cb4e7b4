// Device control calls: each control number is a row saying how its argument
// travels (a value, a record sent or copied back, a converted record with
// data pieces, or work done here without the server). Data pieces are sent
// straight from the program's memory in one gathered write.
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "rk6.h"
#include "transport.h"

namespace {

using rk6::piece;

enum kind : uint8_t {
    K_NONE,     // no operation: ENOTTY
    K_VALUE,    // arg = low 32 bits of the argument
    K_NOARG,    // arg = 0
    K_U32,      // arg = the u32 the argument points at
    K_SEND,     // record of `size` bytes sent, nothing copied back
    K_SENDBACK, // record sent and copied back
    K_BACK,     // record copied back
    K_CALL,     // converted or local: the row's function
};

using handler = int (*)(int fd, unsigned code, void *arg);

struct row {
    kind k = K_NONE;
    uint8_t size = 0;     // record bytes for K_SEND, K_SENDBACK, K_BACK
    bool null_ok = false; // K_BACK: a null argument sends and copies nothing
    handler fn = nullptr;
};

constexpr unsigned last_number = SYSIOC_RANDOM;

int fail(int e) {
    errno = e;
    return -1;
}

// ---- memory below 4 GiB ----

// The 32-bit address fields of the records can only carry blocks mapped
// below 4 GiB.
constexpr uint64_t addr_limit = uint64_t{1} << 32;

size_t page_round(uint64_t n) { return static_cast<size_t>((n + 4095) & ~uint64_t{4095}); }

void *map_low(uint64_t size) {
    const size_t len = page_round(size);
    if (len == 0 || len >= addr_limit) return nullptr;
    void *p = MAP_FAILED;
#ifdef MAP_32BIT
    p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
#endif
    if (p == MAP_FAILED) {
        // Without MAP_32BIT (or with its 2 GiB full): ask for places below
        // 4 GiB one after another; the kernel takes a hint it can honour.
        for (uint64_t hint = 0x10000000; hint + len <= addr_limit && p == MAP_FAILED; hint += 0x10000000) {
            p = mmap(reinterpret_cast<void *>(hint), len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED && reinterpret_cast<uint64_t>(p) + len > addr_limit) {
                munmap(p, len);
                p = MAP_FAILED;
            }
        }
    }
    if (p == MAP_FAILED) return nullptr;
    const uint64_t at = reinterpret_cast<uint64_t>(p);
    if (at == 0 || at + len > addr_limit) {
        munmap(p, len);
        return nullptr;
    }
    return p;
}

uint32_t addr32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
void *from32(uint32_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

struct block {
    uint32_t addr; // 0: free entry
    uint32_t size; // as the program asked
};
// One table for the process: a block allocated through one descriptor can be
// freed through another, from any thread.
std::array<block, 64> arena{};
pthread_mutex_t arena_lock = PTHREAD_MUTEX_INITIALIZER;
constexpr uint32_t mem_budget = 0x800000;

block *find_block(uint32_t addr) {
    if (addr == 0) return nullptr;
    for (block &b : arena)
        if (b.addr == addr) return &b;
    return nullptr;
}

int mem_alloc(int, unsigned, void *arg) {
    auto *m = static_cast<mem_block *>(arg);
    const rk6::hold g(arena_lock);
    block *slot = nullptr;
    for (block &b : arena)
        if (b.addr == 0) {
            slot = &b;
            break;
        }
    if (!slot || m->size == 0) return fail(ENOMEM);
    void *p = map_low(m->size);
    if (!p) return fail(ENOMEM);
    *slot = {addr32(p), m->size};
    m->addr = slot->addr;
    return 0;
}

int mem_free(int, unsigned, void *arg) {
    const rk6::hold g(arena_lock);
    block *b = find_block(*static_cast<uint32_t *>(arg));
    if (!b) return fail(EINVAL);
    munmap(from32(b->addr), page_round(b->size));
    *b = {};
    return 0;
}

int mem_stat(int, unsigned, void *arg) {
    uint64_t used = 0;
    {
        const rk6::hold g(arena_lock);
        for (const block &b : arena)
            if (b.addr) used += b.size;
    }
    auto *mi = static_cast<mem_info *>(arg);
    mi->total = mem_budget;
    mi->free = used > mem_budget ? 0 : mem_budget - static_cast<uint32_t>(used);
    mi->largest = mi->free;
    return 0;
}

int mem_resize(int, unsigned, void *arg) {
    auto *m = static_cast<mem_block *>(arg);
    const rk6::hold g(arena_lock);
    block *b = find_block(m->addr);
    if (!b) return fail(EINVAL);
    if (m->size == 0) return fail(ENOMEM);
    void *p = map_low(m->size);
    if (!p) return fail(ENOMEM);
    std::memcpy(p, from32(b->addr), m->size < b->size ? m->size : b->size);
    munmap(from32(b->addr), page_round(b->size));
    *b = {addr32(p), m->size};
    m->addr = b->addr;
    return 0;
}

int sys_random(int, unsigned, void *arg) {
    uint32_t v;
    ssize_t n;
    do n = getrandom(&v, sizeof v, 0);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof v)) return fail(EIO);
    std::memcpy(arg, &v, sizeof v);
    return 0;
}

// ---- converted requests ----

// Sends head and pieces; returns ret, or -1 on a transport failure.
int send3(int fd, unsigned code, const piece (&pcs)[3], int *ndata = nullptr) {
    int32_t ret = 0;
    const int n = rk6::exchange(fd, static_cast<uint16_t>(code), 0, pcs, &ret);
    if (n < 0) return -1;
    if (ndata) *ndata = n;
    return ret;
}

// Copies `want` reply bytes to dst once the request has succeeded.
int copy_back(int ret, int n, void *dst, uint32_t want) {
    if (ret < 0) return ret;
    if (static_cast<uint32_t>(n) < want) return fail(EPROTO);
    if (want) std::memcpy(dst, rk6::reply_data(), want);
    return ret;
}

int blit(int fd, unsigned code, void *arg) {
    auto *s = static_cast<gfx_span *>(arg);
    if (!s->data && s->len) return fail(EFAULT);
    const rk6w_blit head{s->offset, s->len};
    const bool read_back = code == GFXIOC_BLITREAD;
    const piece pcs[3] = {{&head, sizeof head}, {s->data, read_back ? 0u : s->len}, {}};
    int n = 0;
    const int ret = send3(fd, code, pcs, &n);
    if (!read_back || ret == -1) return ret;
    return copy_back(ret, n, s->data, s->len);
}

int blitr(int fd, unsigned code, void *arg) {
    auto *s = static_cast<gfx_rowspan *>(arg);
    const uint32_t bytes = uint32_t{s->rows} * s->len; // at most 65535 * 65535
    if (!s->data && bytes) return fail(EFAULT);
    const rk6w_blitr head{s->offset, s->len, s->rows, s->stride, 0};
    const bool read_back = code == GFXIOC_BLITRREAD;
    const piece pcs[3] = {{&head, sizeof head}, {s->data, read_back ? 0u : bytes}, {}};
    int n = 0;
    const int ret = send3(fd, code, pcs, &n);
    if (!read_back || ret == -1) return ret;
    return copy_back(ret, n, s->data, bytes);
}

int bitmap(int fd, unsigned code, void *arg) {
    auto *b = static_cast<gfx_bitmap *>(arg);
    if (b->width == 0 || b->height == 0 || b->scale == 0 || !b->bits) return fail(EINVAL);
    const rk6w_bitmap head{b->x, b->y, b->width, b->height, b->scale, 0, b->fg, b->bg};
    const piece pcs[3] = {{&head, sizeof head}, {b->bits, (uint32_t{b->width} * b->height + 7) / 8}, {}};
    return send3(fd, code, pcs);
}

int batch(int fd, unsigned code, void *arg) {
    auto *b = static_cast<gfx_batch *>(arg);
    if (b->count == 0) return 0;
    if (b->count > 1024 || b->flags != 0 || !b->items) return fail(EINVAL);
    const uint32_t item = code == GFXIOC_PIXELS ? sizeof(gfx_pt) : sizeof(gfx_rc);
    const rk6w_batch head{b->count, 0, static_cast<uint16_t>(b->colours ? 1 : 0), 0};
    const piece pcs[3] = {{&head, sizeof head},
                          {b->items, b->count * item},
                          {b->colours, b->colours ? b->count * 4u : 0u}};
    return send3(fd, code, pcs);
}

int text(int fd, unsigned code, void *arg) {
    auto *t = static_cast<gfx_text *>(arg);
    if (t->len == 0) return 0;
    if (t->len > 256 || !t->s) return fail(EINVAL);
    rk6w_text head{};
    head.x = t->x;
    head.y = t->y;
    head.scale = t->scale;
    head.font = t->font;
    head.fg = t->fg;
    head.bg = t->bg;
    head.len = t->len;
    const piece pcs[3] = {{&head, sizeof head}, {t->s, t->len}, {}};
    return send3(fd, code, pcs);
}

int data_only(int fd, unsigned code, void *arg) {
    auto *b = static_cast<snd_buf *>(arg);
    if (!b->data && b->len) return fail(EFAULT);
    // One call never carries more than the server takes in one request.
    const uint32_t len = b->len < RK6_MAX_PAYLOAD ? b->len : RK6_MAX_PAYLOAD;
    const piece pcs[3] = {{b->data, len}, {}, {}};
    return send3(fd, code, pcs);
}

int fontdef(int fd, unsigned code, void *arg) {
    auto *f = static_cast<gfx_fontaddr *>(arg);
    if (f->bytes < 4 || f->addr == 0) return fail(EFAULT);
    const rk6w_fontdef head{f->font, {0, 0, 0}, f->bytes};
    // The transport refuses a definition the server would cut off before any
    // of it is read from the address.
    const piece pcs[3] = {{&head, sizeof head}, {from32(f->addr), f->bytes}, {}};
    return send3(fd, code, pcs);
}

struct cached_font {
    int font;
    const uint8_t *data;
    uint32_t bytes;
};
// font_lock guards the cache and is never held across an exchange.
std::array<cached_font, 16> fontcache{};
int nfontcache = 0;
pthread_mutex_t font_lock = PTHREAD_MUTEX_INITIALIZER;

// The caller holds font_lock; true when the font was answered from the cache.
bool from_cache(gfx_fontaddr *f) {
    for (int i = 0; i < nfontcache; i++)
        if (fontcache[i].font == f->font) {
            std::memset(f->pad, 0, sizeof f->pad);
            f->addr = addr32(fontcache[i].data);
            f->bytes = fontcache[i].bytes;
            return true;
        }
    return false;
}

int fontaddr(int fd, unsigned code, void *arg) {
    auto *f = static_cast<gfx_fontaddr *>(arg);
    {
        const rk6::hold g(font_lock);
        if (from_cache(f)) return 0;
    }
    const piece pcs[3] = {{f, sizeof *f}, {}, {}};
    int n = 0;
    const int ret = send3(fd, code, pcs, &n);
    if (ret < 0) return ret;
    if (n < static_cast<int>(sizeof(gfx_fontaddr))) return fail(EPROTO);
    gfx_fontaddr got;
    std::memcpy(&got, rk6::reply_data(), sizeof got);
    std::memset(f->pad, 0, sizeof f->pad);
    f->addr = 0;
    f->bytes = got.bytes;
    if (got.bytes == 0 || static_cast<uint64_t>(n) < sizeof got + uint64_t{got.bytes}) return ret;
    auto *copy = static_cast<uint8_t *>(map_low(got.bytes));
    if (!copy) return ret;
    std::memcpy(copy, rk6::reply_data() + sizeof got, got.bytes);
    const rk6::hold g(font_lock);
    // Another thread may have fetched the font meanwhile: the program sees
    // one copy per font.
    if (from_cache(f)) {
        munmap(copy, page_round(got.bytes));
        return ret;
    }
    f->addr = addr32(copy);
    if (nfontcache < static_cast<int>(fontcache.size())) fontcache[nfontcache++] = {f->font, copy, got.bytes};
    return ret;
}

constexpr std::array<row, last_number + 1> make_rows() {
    std::array<row, last_number + 1> t{};
    for (unsigned n : {15, 16, 17, 22, 24, 27, 30, 31, 51, 52, 56, 62, 63}) t[n].k = K_VALUE;
    for (unsigned n : {8, 25, 36, 37, 60, 66}) t[n].k = K_NOARG;
    for (unsigned n : {3, 4}) t[n].k = K_U32;
    const struct {
        unsigned n;
        uint8_t size;
    } sent[] = {{2, 2}, {6, 8}, {7, 14}, {18, 8}, {33, 8}, {53, 8}, {59, 16}, {64, 102}};
    for (auto s : sent) t[s.n] = {K_SEND, s.size, false, nullptr};
    t[29] = {K_SENDBACK, sizeof(gfx_fontinfo), false, nullptr};
    t[14] = {K_BACK, sizeof(gfx_info), true, nullptr};
    t[35] = {K_BACK, sizeof(snd_stat), false, nullptr};
    t[44] = {K_BACK, 4, true, nullptr};
    t[61] = {K_BACK, sizeof(kbd_down), true, nullptr};
    t[65] = {K_BACK, sizeof(net_status), false, nullptr};
    const struct {
        unsigned n;
        handler fn;
    } calls[] = {{5, blit},        {50, blit},      {57, blitr},       {58, blitr},      {19, bitmap},
                 {20, batch},      {21, batch},     {26, text},        {34, data_only},  {67, data_only},
                 {54, fontdef},    {49, fontaddr},  {10, mem_alloc},   {11, mem_free},   {12, mem_stat},
                 {13, mem_resize}, {68, sys_random}};
    for (auto c : calls) t[c.n] = {K_CALL, 0, false, c.fn};
    return t;
}

constexpr auto rows = make_rows();

int device_ioctl(int fd, unsigned long request, void *arg) {
    if (request > last_number || rows[request].k == K_NONE) return fail(ENOTTY);
    const row &r = rows[request];
    const auto code = static_cast<uint16_t>(request);
    switch (r.k) {
    case K_VALUE:
        return rk6::simple(fd, code, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
    case K_NOARG:
        return rk6::simple(fd, code, 0);
    case K_U32: {
        if (!arg) return fail(EFAULT);
        uint32_t v;
        std::memcpy(&v, arg, sizeof v);
        return rk6::simple(fd, code, v);
    }
    case K_SEND:
        if (!arg) return fail(EFAULT);
        return rk6::roundtrip(fd, code, arg, r.size, nullptr, 0);
    case K_SENDBACK:
        if (!arg) return fail(EFAULT);
        return rk6::roundtrip(fd, code, arg, r.size, arg, r.size);
    case K_BACK:
        if (!arg && !r.null_ok) return fail(EFAULT);
        return rk6::roundtrip(fd, code, nullptr, 0, arg, arg ? r.size : 0);
    case K_CALL:
        if (!arg) return fail(EFAULT);
        return r.fn(fd, code, arg);
    case K_NONE:
        break;
    }
    return fail(ENOTTY);
}

} // namespace

namespace rk6 {

int ioctl_call(int fd, unsigned long request, void *arg) {
    if (!rk6_sys_isfd(fd)) return ::ioctl(fd, request, arg);
    return device_ioctl(fd, request, arg);
}

} // namespace rk6

extern "C" int rk6_sys_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    // Like the host's ioctl: one argument, an integer or a pointer, taken
    // as a pointer-sized value.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return rk6::ioctl_call(fd, request, arg);
}
