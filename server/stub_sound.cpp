// Placeholder until the sound engines land: no output, requests refused.
#include <cerrno>
#include <mutex>

#include "dispatch.h"
#include "sndhw.h"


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
