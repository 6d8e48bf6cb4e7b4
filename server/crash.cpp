// Crash report: version, fault and raw return addresses on standard error,
// written with async-signal-safe calls only; then the fault is delivered
// again with its default action so the process ends as the signal would
// have ended it.
//
// rk6d is a position-independent executable: its runtime addresses mean
// nothing to addr2line until the load address is taken off. The report
// therefore ends with a command line, ready to run, that names the
// executable and gives each of its addresses as an offset in the file.
#include "crash.h"

#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "rk6proto.h"

namespace {

// Where the executable lies in memory, and its file; found at start-up,
// since nothing that finds them is safe in a signal handler.
uintptr_t exe_bias = 0, exe_lo = 0, exe_hi = 0;
char exe_path[4096];

// Room for the report when the fault is a stack overflow.
alignas(16) char crash_stack[64 * 1024];

void put(const char *s) {
    ssize_t w = write(2, s, std::strlen(s));
    (void)w;
}

const char *signame(int sig) {
    switch (sig) {
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic)";
    case SIGSEGV: return "SIGSEGV (bad memory access)";
    default: return "signal";
    }
}

// "0x..." of v, without printf, which is not async-signal-safe.
void put_hex(uintptr_t v) {
    char hex[2 * sizeof v];
    int n = 0;
    do {
        hex[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    char buf[4 + 2 * sizeof v];
    int k = 0;
    buf[k++] = '0';
    buf[k++] = 'x';
    while (n) buf[k++] = hex[--n];
    buf[k] = 0;
    put(buf);
}

void on_crash(int sig) {
    put("\nrk6d " RK6_VERSION ": ");
    put(signame(sig));
    put("\nbacktrace (addr2line -e rk6d ...):\n");
    void *addrs[48];
    const int n = backtrace(addrs, 48);
    for (int i = 0; i < n; i++) {
        put("  ");
        put_hex(reinterpret_cast<uintptr_t>(addrs[i]));
        put("\n");
    }
    if (exe_path[0]) {
        put("rk6d loaded at ");
        put_hex(exe_bias);
        put("; its addresses as source lines:\n  addr2line -f -C -e ");
        put(exe_path);
        for (int i = 0; i < n; i++) {
            const auto a = reinterpret_cast<uintptr_t>(addrs[i]);
            if (a < exe_lo || a >= exe_hi) continue;
            put(" ");
            put_hex(a - exe_bias);
        }
        put("\n");
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// The first object listed is the executable itself.
int find_exe(dl_phdr_info *info, size_t, void *) {
    exe_bias = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t lo = exe_bias + ph.p_vaddr, hi = lo + ph.p_memsz;
        if (!exe_lo || lo < exe_lo) exe_lo = lo;
        if (hi > exe_hi) exe_hi = hi;
    }
    return 1;
}

} // namespace

void crash_handlers() {
    // backtrace() loads its unwinder on first use; do that now, outside any
    // signal handler, so the report itself never allocates.
    void *warm[1];
    backtrace(warm, 1);
    dl_iterate_phdr(find_exe, nullptr);
    const ssize_t n = readlink("/proc/self/exe", exe_path, sizeof exe_path - 1);
    exe_path[n > 0 ? n : 0] = 0;
    stack_t alt{};
    alt.ss_sp = crash_stack;
    alt.ss_size = sizeof crash_stack;
    sigaltstack(&alt, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_crash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(s, &sa, nullptr);
}
