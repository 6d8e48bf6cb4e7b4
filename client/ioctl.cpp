// Device control calls: each control number's row of the table in
// rk6proto.h says how its argument travels (a value, a record sent or copied
// back, a converted record with data pieces, or work done here without the
// server). Data pieces are sent straight from the program's memory in one
// gathered write.
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "rk6.h"
#include "rk6rows.h"
#include "trace.h"
#include "transport.h"

namespace {

using rk6::piece;

using handler = int (*)(int fd, unsigned code, void *arg);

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

int call_memalloc(int, unsigned, void *arg) {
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

int call_memfree(int, unsigned, void *arg) {
    const rk6::hold g(arena_lock);
    block *b = find_block(*static_cast<uint32_t *>(arg));
    if (!b) return fail(EINVAL);
    munmap(from32(b->addr), page_round(b->size));
    *b = {};
    return 0;
}

int call_meminfo(int, unsigned, void *arg) {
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

int call_memresize(int, unsigned, void *arg) {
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

int call_random(int, unsigned, void *arg) {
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

int call_bitmap(int fd, unsigned code, void *arg) {
    auto *b = static_cast<gfx_bitmap *>(arg);
    if (b->width == 0 || b->height == 0 || b->scale == 0 || !b->bits) return fail(EINVAL);
    const rk6w_bitmap head{b->x, b->y, b->width, b->height, b->scale, 0, b->fg, b->bg};
    const piece pcs[3] = {{&head, sizeof head}, {b->bits, rk6_bitmap_bytes(b->width, b->height)}, {}};
    return send3(fd, code, pcs);
}

int batch(int fd, unsigned code, void *arg) {
    auto *b = static_cast<gfx_batch *>(arg);
    if (b->count == 0) return 0;
    if (b->count > RK6_BATCH_MAX || b->flags != 0 || !b->items) return fail(EINVAL);
    const uint32_t item = code == GFXIOC_PIXELS ? sizeof(gfx_pt) : sizeof(gfx_rc);
    const rk6w_batch head{b->count, 0, static_cast<uint16_t>(b->colours ? 1 : 0), 0};
    const piece pcs[3] = {{&head, sizeof head},
                          {b->items, b->count * item},
                          {b->colours, b->colours ? b->count * uint32_t{sizeof(uint32_t)} : 0u}};
    return send3(fd, code, pcs);
}

int call_text(int fd, unsigned code, void *arg) {
    auto *t = static_cast<gfx_text *>(arg);
    if (t->len == 0) return 0;
    if (t->len > RK6_TEXT_MAX || !t->s) return fail(EINVAL);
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

int call_fontdef(int fd, unsigned code, void *arg) {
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
// One entry per font number a program may ask for; font_lock guards the
// cache and is never held across an exchange.
std::array<cached_font, RK6_FONT_LAST> fontcache{};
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

int call_fontaddr(int fd, unsigned code, void *arg) {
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

// Numbers that share a conversion.
constexpr handler call_blit = blit, call_blitread = blit;
constexpr handler call_blitr = blitr, call_blitrread = blitr;
constexpr handler call_pixels = batch, call_rects = batch;
constexpr handler call_pcmwrite = data_only, call_reserved67 = data_only;

// Converted and local numbers have a function of their own, call_<name>.
#define ROW_FN_VALUE(n) nullptr
#define ROW_FN_NOARG(n) nullptr
#define ROW_FN_U32(n) nullptr
#define ROW_FN_SEND(n) nullptr
#define ROW_FN_SENDBACK(n) nullptr
#define ROW_FN_BACK(n) nullptr
#define ROW_FN_BACKOPT(n) nullptr
#define ROW_FN_PIECES(n) call_##n
#define ROW_FN_LOCAL(n) call_##n

constexpr auto make_functions() {
    std::array<handler, rk6::last_call + 1> t{};
#define ROW_FN(N, n, code, ioc, kind, ...) t[code] = ROW_FN_##kind(n);
    RK6_CALLS(ROW_FN)
#undef ROW_FN
    return t;
}

constexpr auto functions = make_functions();

int device_ioctl(int fd, unsigned long request, void *arg) {
    const rk6::call_row *r = request <= rk6::last_call ? rk6::find_call(static_cast<unsigned>(request)) : nullptr;
    if (!r) return fail(ENOTTY);
    const auto code = static_cast<uint16_t>(request);
    switch (r->kind) {
    case RK6_ARG_VALUE:
        return rk6::simple(fd, code, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
    case RK6_ARG_NOARG:
        return rk6::simple(fd, code, 0);
    case RK6_ARG_U32: {
        if (!arg) return fail(EFAULT);
        uint32_t v;
        std::memcpy(&v, arg, sizeof v);
        return rk6::simple(fd, code, v);
    }
    case RK6_ARG_SEND:
        if (!arg) return fail(EFAULT);
        return rk6::roundtrip(fd, code, arg, r->request_size, nullptr, 0);
    case RK6_ARG_SENDBACK:
        if (!arg) return fail(EFAULT);
        return rk6::roundtrip(fd, code, arg, r->request_size, arg, r->reply_size);
    case RK6_ARG_BACK:
    case RK6_ARG_BACKOPT:
        if (!arg && r->kind == RK6_ARG_BACK) return fail(EFAULT);
        return rk6::roundtrip(fd, code, nullptr, 0, arg, arg ? r->reply_size : 0);
    case RK6_ARG_PIECES:
    case RK6_ARG_LOCAL:
        if (!arg) return fail(EFAULT);
        return functions[request](fd, code, arg);
    }
    return fail(ENOTTY);
}

} // namespace

namespace rk6 {

int ioctl_call(int fd, unsigned long request, void *arg) {
    if (!rk6_sys_isfd(fd)) return ::ioctl(fd, request, arg);
    if (trace::on()) return trace::ioctl(fd, request, arg, device_ioctl);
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
