// Placeholder until the sound engines land: no output, requests refused.
#include <cerrno>
#include <mutex>

#include "dispatch.h"
#include "sndhw.h"

static std::recursive_mutex stub_lock;
int sndhw_init(const char *) { return 0; }
void sndhw_lock() { stub_lock.lock(); }
void sndhw_unlock() { stub_lock.unlock(); }
int sndhw_pcm_ready(uint16_t, uint32_t) { return 1; }
void sndhw_client_gone(uint16_t) {}
const char *sndhw_backend() { return "null"; }
unsigned long sndhw_blocks() { return 0; }
void sndhw_close() {}

#define STUB(name) \
    void name(client &, uint32_t, const uint8_t *, uint32_t, reply &r) { fail(r, ENOTTY); }
STUB(req_sound)
STUB(req_envelope)
STUB(req_quiet)
STUB(req_pcmopen)
STUB(req_pcmwrite)
STUB(req_pcmstat)
STUB(req_pcmclose)
STUB(req_pcmowner)
STUB(req_mmcmd)
STUB(req_mmstop)
STUB(req_pcmwait)
