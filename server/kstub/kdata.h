// The current-process slot that the Rookwell device code expects. The server
// points it at the requesting client before every request, so the display
// code can tell whose buffers and fonts a request may touch.
#pragma once
#include <cstdint>

struct p_tab {
    p_tab *p_pptr; // the client that started this one, or null
    int32_t p_pid; // host pid from the hello, 0 until then
};

struct u_data {
    p_tab *u_ptab;
};

extern u_data udata;
