/*
 * Writes one text line for each traced device call, to standard error or to the file that
 * RK6_TRACE names. Tables built from the RK6_CALLS rows say how records and packed values are
 * printed. For a control call, ioctl marks this thread's pending entry active and runs the call.
 * An exchange made meanwhile is reported to exchanged, which leaves the request and reply there as
 * text, and ioctl joins them into the line afterwards. Opens, closes, reads and keys build their
 * line directly. The functions that write a line put errno back, as the traced call's caller may
 * still look at it.
 */
#include "trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "rk6.h"
#include "rk6rows.h"
#include "user_file.h"

namespace rk6::trace {

// -1 until start has looked at RK6_TRACE, 0 when tracing is off, otherwise the descriptor lines go
// to. Descriptor 0 can therefore never be the target.
std::atomic<int> out{-1};

namespace {

// ---- what the field lists of rk6proto.h say ----

enum show : uint8_t { SHOW_NUM, SHOW_SNUM, SHOW_RGB, SHOW_TEXT, SHOW_HEX, SHOW_IPV4, SHOW_PAD };

struct field {
    const char *name; // null ends a list
    uint16_t off;
    uint16_t size; // the whole field; an array has size / elem elements
    uint16_t elem;
    bool sign;
    show how;
};

struct part {
    const char *name; // null ends a list
    unsigned shift;
    // Applied after the shift, so it starts at bit 0; put_value also takes the width of a signed
    // part from it.
    uint32_t mask;
    show how;
};

// A field that is no array keeps its own type, so elem equals size and it counts as one element.
template <class T> using elem_t = std::remove_extent_t<T>;
#define TRACE_FIELD(rec, f, o, how)                                                                                   \
    field{#f, o, sizeof(rec::f), sizeof(elem_t<decltype(rec::f)>), std::is_signed_v<elem_t<decltype(rec::f)>>,          \
          SHOW_##how},
#define TRACE_PART(f, shift, mask, how) part{#f, shift, mask, SHOW_##how},
#define TRACE_VALUE_VALUE(parg) RK6_VALUE_##parg(TRACE_PART)
#define TRACE_VALUE_U32(parg) RK6_VALUE_##parg(TRACE_PART)
// Kinds whose argument is not a plain 32-bit number expand to nothing, which leaves just the end
// marker in their value list.
#define TRACE_VALUE_NOARG(parg)
#define TRACE_VALUE_SEND(parg)
#define TRACE_VALUE_SENDBACK(parg)
#define TRACE_VALUE_BACK(parg)
#define TRACE_VALUE_BACKOPT(parg)
#define TRACE_VALUE_PIECES(parg)
#define TRACE_VALUE_LOCAL(parg)

// The empty last entry has the null name that stops the printing loops. It also keeps the array
// from having no elements when a row has no fields.
#define TRACE_LISTS(N, n, code, ioc, kind, parg, rq, chk, rp, ...)                                                    \
    constexpr field rq_##n[] = {RK6_FIELDS_##rq(TRACE_FIELD) field{}};                                                 \
    constexpr field rp_##n[] = {RK6_FIELDS_##rp(TRACE_FIELD) field{}};                                                 \
    constexpr part value_##n[] = {TRACE_VALUE_##kind(parg) part{}};
RK6_CALLS(TRACE_LISTS)
#undef TRACE_LISTS

struct row_lists {
    const field *request;
    const field *reply;
    const part *value;
};

// Indexed by control number. Numbers without a row keep null lists, so find_call must have
// succeeded before an entry is used.
constexpr auto lists = [] {
    std::array<row_lists, rk6::last_call + 1> t{};
#define TRACE_ROW(N, n, code, ...) t[code] = {rq_##n, rp_##n, value_##n};
    RK6_CALLS(TRACE_ROW)
#undef TRACE_ROW
    return t;
}();

// ---- one line of text ----

struct text {
    char s[2048];
    size_t n = 0;

    void put(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (n >= sizeof s) return;
        va_list ap;
        va_start(ap, fmt);
        const int k = std::vsnprintf(s + n, sizeof s - n, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what fitted. With n at 2040 and 20
        // characters to add, 7 fit and n stops at 2047, the terminator's place; later calls then
        // add nothing.
        if (k > 0) n += static_cast<size_t>(k) < sizeof s - n ? static_cast<size_t>(k) : sizeof s - n - 1;
    }
};

// Payloads up to this many bytes are shown in full, longer ones by length.
constexpr size_t shown_bytes = 32;

// Goes by length, not by a terminator, so zero bytes show as \x00. Quotes and backslashes are
// escaped to keep the end of the string unambiguous.
void put_quoted(text &t, const uint8_t *p, size_t len) {
    t.put("\"");
    for (size_t i = 0; i < len; i++) {
        const uint8_t c = p[i];
        if (c == '"' || c == '\\')
            t.put("\\%c", c);
        else if (c >= 0x20 && c < 0x7F)
            t.put("%c", c);
        else
            t.put("\\x%02x", c);
    }
    t.put("\"");
}

// When readable is false, p is not touched and the length alone is printed.
void put_data(text &t, const void *p, size_t len, bool readable) {
    if (readable && len <= shown_bytes)
        put_quoted(t, static_cast<const uint8_t *>(p), len);
    else
        t.put("%zu bytes", len);
}

// A colour outside the RGB range, such as -1, is printed in decimal. An address has its first
// number in the top byte: 0x7F000001 gives 127.0.0.1.
void put_number(text &t, int64_t v, show how) {
    if (how == SHOW_RGB && v >= 0 && v <= RK6_RGB_MASK)
        t.put("0x%06llX", static_cast<long long>(v));
    else if (how == SHOW_IPV4)
        t.put("%u.%u.%u.%u", static_cast<unsigned>(v >> 24 & 255), static_cast<unsigned>(v >> 16 & 255),
              static_cast<unsigned>(v >> 8 & 255), static_cast<unsigned>(v & 255));
    else
        t.put("%lld", static_cast<long long>(v));
}

int64_t element(const uint8_t *p, unsigned size, bool sign) {
    uint64_t u = 0;
    std::memcpy(&u, p, size); // the host's byte order, as on the wire
    // Fills the bits above a negative value: a two-byte 0xFFFE has bit 15 set and becomes -2. The
    // size test comes first because shifting a 64-bit value by 64 is undefined.
    if (sign && size < 8 && (u >> (size * 8 - 1) & 1)) u |= ~uint64_t{0} << (size * 8);
    return static_cast<int64_t>(u);
}

void put_field(text &t, const field &f, const uint8_t *p) {
    if (f.how == SHOW_TEXT) return put_quoted(t, p, f.size);
    if (f.how == SHOW_HEX) {
        if (f.size > shown_bytes) return t.put("%u bytes", f.size);
        for (unsigned i = 0; i < f.size; i++) t.put("%02x", p[i]);
        return;
    }
    const unsigned count = f.size / f.elem;
    if (count > 1) t.put("[");
    for (unsigned i = 0; i < count; i++) {
        if (i) t.put(", ");
        put_number(t, element(p + i * f.elem, f.elem, f.sign), f.how);
    }
    if (count > 1) t.put("]");
}

// The fields wholly within len bytes, padding left out.
void put_record(text &t, const field *f, const uint8_t *p, size_t len) {
    t.put("{");
    const char *sep = "";
    for (; f->name; f++) {
        // The sum is computed as int, so it cannot wrap at 16 bits. Skipped fields leave sep
        // alone, and no stray comma appears.
        if (f->how == SHOW_PAD || f->off + f->size > len) continue;
        t.put("%s%s=", sep, f->name);
        put_field(t, *f, p + f->off);
        sep = ", ";
    }
    t.put("}");
}

void put_value(text &t, const part *p, uint32_t v) {
    if (!p->name) return t.put("%u", v);
    for (const char *sep = ""; p->name; p++, sep = ", ") {
        int64_t x = (v >> p->shift) & p->mask;
        // Values above half the mask are negative: with mask 0xFFF, 4094 exceeds 2047 and becomes
        // 4094 - 4096 = -2.
        if (p->how == SHOW_SNUM && x > static_cast<int64_t>(p->mask >> 1)) x -= int64_t{p->mask} + 1;
        t.put("%s%s=", sep, p->name);
        put_number(t, x, p->how);
    }
}

// The error number is passed in because formatting the line may already have changed errno.
void put_result(text &t, long r, int e) {
    t.put(" = %ld", r);
    if (r < 0) {
        const char *name = strerrorname_np(e);
        if (name)
            t.put(" %s", name);
        else
            t.put(" errno %d", e);
    }
}

// ---- the clock and the output ----

pthread_mutex_t start_lock = PTHREAD_MUTEX_INITIALIZER;
// 0 means that no line has been started yet.
std::atomic<int64_t> first_ns{0};

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The head of a line: the time of the call since the program's first.
void put_head(text &t, int64_t at) {
    // The exchange succeeds only while first_ns is still 0, so one thread sets the origin and the
    // others use it.
    int64_t zero = 0;
    first_ns.compare_exchange_strong(zero, at);
    // A thread whose call began just before the first line's is at 0 too.
    const int64_t since = at > first_ns.load() ? at - first_ns.load() : 0;
    // Milliseconds with microseconds as the fraction: 12345678 ns is printed as 12.345.
    t.put("rk6: %lld.%03lld ", static_cast<long long>(since / 1000000), static_cast<long long>(since / 1000 % 1000));
}

// One write per line, so lines of threads and processes never mix.
void emit(text &t) {
    // A full text gives up its last character so that the line still ends in a newline. The write
    // goes by length and needs no terminator.
    if (t.n >= sizeof t.s - 1) t.n = sizeof t.s - 2;
    t.s[t.n++] = '\n';
    const int o = out.load(std::memory_order_relaxed);
    if (o > 0) {
        ssize_t w;
        do w = write(o, t.s, t.n);
        while (w < 0 && errno == EINTR);
    }
}

// ---- the call in progress on this thread ----

struct pending {
    // True only while ioctl runs the call; exchanges made outside one are not recorded.
    bool active;
    bool sent;
    size_t args_len;
    size_t reply_len;
    char args[1024];
    char reply[512];
};
// One per thread, so calls running at the same time on other descriptors cannot mix their texts.
thread_local pending cur;

// Copies without a terminator, so the text must be printed with its length.
void keep(char *dst, size_t cap, size_t &len, const text &t) {
    len = t.n < cap ? t.n : cap;
    std::memcpy(dst, t.s, len);
}

} // namespace

bool start() {
    const int e = errno;
    const rk6::hold g(start_lock);
    // Tested under the lock: a thread that waited here finds the decision made and does not open
    // the file again.
    if (out.load() < 0) {
        // A set-user-id program never appends to a file the user names.
        const char *v = secure_getenv("RK6_TRACE");
        int o = 0;
        // The value 1 means standard error; any other non-empty value is a file name. A failed
        // open stores 0, so the message is not repeated with every call.
        if (v && *v && std::strcmp(v, "1") == 0) {
            o = STDERR_FILENO;
        } else if (v && *v) {
            // Typed keys go there too: never into another user's file.
            o = rk6::open_user_file(v, 0600, true);
            if (o < 0) {
                std::fprintf(stderr, "rk6: RK6_TRACE: cannot open %s: %s\n", v, std::strerror(errno));
                o = 0;
            }
        }
        out.store(o);
    }
    errno = e;
    return out.load() > 0;
}

// Returns to the undecided state, so the next start reads RK6_TRACE again and times count from 0.
// Standard error is left open.
void restart() {
    const rk6::hold g(start_lock);
    const int o = out.exchange(-1);
    if (o > STDERR_FILENO) close(o);
    first_ns.store(0);
}

// Makes the text at once, because the pieces may point at records local to the conversion
// function, which are gone when ioctl prints the line.
void exchanged(const rk6_req &h, const piece (&pieces)[3], bool whole, int n, int32_t ret) {
    pending &c = cur;
    if (!c.active) return;
    c.sent = true;
    const call_row *row = find_call(h.code);
    if (!row) return;
    const row_lists &l = lists[h.code];
    text t;
    int first = 0;
    if (row->kind == RK6_ARG_VALUE || row->kind == RK6_ARG_U32) {
        put_value(t, l.value, h.arg);
    } else if (row->request_size && pieces[0].len >= row->request_size) {
        put_record(t, l.request, static_cast<const uint8_t *>(pieces[0].p), row->request_size);
        first = 1;
    }
    // A first piece already printed as a record is passed over; one too short for the record is
    // shown as plain data.
    for (int i = first; i < 3; i++)
        if (pieces[i].len) {
            if (t.n) t.put(", ");
            put_data(t, pieces[i].p, pieces[i].len, whole);
        }
    keep(c.args, sizeof c.args, c.args_len, t);
    t.n = 0;
    // A failed call leaves t empty, which sets reply_len to 0 and drops the reply part of the
    // line.
    if (n >= 0 && ret >= 0) {
        const uint8_t *d = reply_data();
        size_t at = 0;
        if (row->reply_size && static_cast<size_t>(n) >= row->reply_size && l.reply->name) {
            put_record(t, l.reply, d, row->reply_size);
            at = row->reply_size;
        }
        // Bytes after the record are data: a 20-byte reply with an 8-byte record shows the record
        // and then 12 bytes. Without listed fields, at stays 0 and the whole reply is data.
        if (static_cast<size_t>(n) > at) {
            if (t.n) t.put(", ");
            put_data(t, d + at, static_cast<size_t>(n) - at, true);
        }
    }
    keep(c.reply, sizeof c.reply, c.reply_len, t);
}

int ioctl(int fd, unsigned long request, void *arg, int (*call)(int, unsigned long, void *)) {
    // Taken before the call, so a call that blocks is listed with its starting time, although its
    // line is written after it returns.
    const int64_t at = now_ns();
    pending &c = cur;
    c.active = true;
    c.sent = false;
    c.reply_len = 0;
    const int r = call(fd, request, arg);
    const int e = errno;
    c.active = false;
    // The range is tested on the full unsigned long; narrowed first, a large number could match
    // another call's row.
    const call_row *row = request <= last_call ? find_call(static_cast<unsigned>(request)) : nullptr;
    text t;
    put_head(t, at);
    t.put("fd %d ", fd);
    if (row)
        t.put("%s(", row->name);
    else
        t.put("ioctl(0x%lx", request);
    if (c.sent) {
        t.put("%.*s", static_cast<int>(c.args_len), c.args);
    } else if (row && row->kind == RK6_ARG_VALUE) {
        // Here the argument is the value itself, so it can be shown even though nothing was sent.
        put_value(t, lists[request].value, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
    } else if (row && row->kind != RK6_ARG_NOARG) {
        // Not sent: refused here, or done here. The argument is not read,
        // as the call may have been refused for pointing nowhere.
        t.put(arg ? "..." : "NULL");
    }
    t.put(")");
    put_result(t, r, e);
    if (r >= 0 && c.reply_len) t.put(" => %.*s", static_cast<int>(c.reply_len), c.reply);
    emit(t);
    errno = e;
    return r;
}

void opened(const char *path, int fd) {
    const int e = errno;
    text t;
    put_head(t, now_ns());
    t.put("open(");
    put_quoted(t, reinterpret_cast<const uint8_t *>(path), std::strlen(path));
    t.put(")");
    put_result(t, fd, e);
    emit(t);
    errno = e;
}

void closed(int fd, int r) {
    const int e = errno;
    text t;
    put_head(t, now_ns());
    t.put("fd %d close()", fd);
    put_result(t, r, e);
    emit(t);
    errno = e;
}

// The buffer is looked at only when r is positive, since otherwise no bytes were delivered into
// it.
void read(int fd, const void *buf, ssize_t r) {
    const int e = errno;
    text t;
    put_head(t, now_ns());
    t.put("fd %d read()", fd);
    put_result(t, r, e);
    if (r > 0) {
        t.put(" => ");
        put_data(t, buf, static_cast<size_t>(r), true);
    }
    emit(t);
    errno = e;
}

void key(int b) {
    const int e = errno;
    text t;
    put_head(t, now_ns());
    // A -1 is printed without an error name, because it can simply mean that no key is ready. Byte
    // 27 gives 27 => "\x1b".
    t.put("rk6_rd1() = %d", b);
    if (b >= 0) {
        const uint8_t byte = static_cast<uint8_t>(b);
        t.put(" => ");
        put_quoted(t, &byte, 1);
    }
    emit(t);
    errno = e;
}

} // namespace rk6::trace
