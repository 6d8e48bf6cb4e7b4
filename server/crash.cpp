// Crash report: version, fault and raw return addresses on standard error,
// written with async-signal-safe calls only; then the fault is delivered
// again with its default action so the process ends as the signal would
// have ended it.
#include "crash.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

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

// "  0x...\n" without printf, which is not async-signal-safe.
void put_addr(void *p) {
    char buf[64];
    auto v = reinterpret_cast<uintptr_t>(p);
    char hex[2 * sizeof v];
    int n = 0;
    do {
        hex[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v);
    int k = 0;
    buf[k++] = ' ';
    buf[k++] = ' ';
    buf[k++] = '0';
    buf[k++] = 'x';
    while (n) buf[k++] = hex[--n];
    buf[k++] = '\n';
    buf[k] = 0;
    put(buf);
}

void on_crash(int sig) {
    put("\nrk6d 0.8.0: ");
    put(signame(sig));
    put("\nbacktrace (addr2line -e rk6d ...):\n");
    void *addrs[48];
    int n = backtrace(addrs, 48);
    for (int i = 0; i < n; i++) put_addr(addrs[i]);
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

void crash_handlers() {
    // backtrace() loads its unwinder on first use; do that now, outside any
    // signal handler, so the report itself never allocates.
    void *warm[1];
    backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_handler = on_crash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(s, &sa, nullptr);
}
