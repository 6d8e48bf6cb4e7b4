// The client a request comes from, as the device code sees it: the display
// engine keys buffer ownership and user fonts by it, and lets a direct child
// of the buffer owner draw where the owner draws. The server embeds one in
// each connection and passes it with every call that needs the caller.
#pragma once
#include <cstdint>

struct requester {
    requester *parent; // the client that started this one, or null
    int32_t pid;       // host pid from the hello, 0 until then
};
