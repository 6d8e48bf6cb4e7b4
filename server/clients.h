// The client table: accepting connections, assembling each client's
// requests in its own buffer, queueing its replies, and closing it.
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "rk6d.h"

// Unsent replies past this close the client: it has stopped reading.
inline constexpr size_t CLIENT_OUT_CAP = size_t{8} << 20;

// Watches the listening socket for new clients.
bool clients_listen();
// Queues {ret, err, data} for c; -1 when c was closed (write error or cap).
int send_reply(client &c, int32_t ret, int32_t err, const void *data, uint32_t len);
// Answers a deferred request with ret and no data, then goes on with any
// requests the client sent meanwhile.
void reply_deferred(client &c, int32_t ret);
// After c's deferred reply was sent by other means: its requests are read
// and run again, those it sent meanwhile at the end of this pass.
void client_resume(client &c);
void client_close(client &c);
void clients_close_all();
