/* Loaded into rk6d by the recording tests (LD_PRELOAD): a disk that stops
 * answering for a while. RK6TEST_STALL="AFTER_MS:FOR_MS": the first pwrite
 * begun AFTER_MS or more after the process started waits FOR_MS, then
 * writes; every other one writes at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long long start_ms, after_ms = -1, for_ms;
static atomic_int stalled;

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

__attribute__((constructor)) static void read_plan(void) {
    start_ms = now_ms();
    const char *plan = getenv("RK6TEST_STALL");
    if (!plan || sscanf(plan, "%lld:%lld", &after_ms, &for_ms) != 2) after_ms = -1;
}

static void maybe_stall(void) {
    if (after_ms < 0 || now_ms() - start_ms < after_ms || atomic_exchange(&stalled, 1)) return;
    struct timespec left = {(time_t)(for_ms / 1000), (long)(for_ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

ssize_t pwrite(int fd, const void *b, size_t n, off_t at) {
    static ssize_t (*real)(int, const void *, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    maybe_stall();
    return real(fd, b, n, at);
}

ssize_t pwrite64(int fd, const void *b, size_t n, off_t at) {
    static ssize_t (*real)(int, const void *, size_t, off_t);
    if (!real) real = (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
    maybe_stall();
    return real(fd, b, n, at);
}
