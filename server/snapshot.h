// The presented picture: as a file (PNG or PPM by its name), written each
// time a client goes, and in pieces as the reply to REQ_SHOT.
#pragma once
#include <cstdint>

struct client;

void snapshot_write(const char *path);
// Answers a REQ_SHOT for rows from first on (see rk6_shot); row 0 takes the
// picture and keeps it with the client until its last row is sent, so the
// pieces make one moment whatever other clients draw in between.
void snapshot_piece(client &c, uint32_t first);
